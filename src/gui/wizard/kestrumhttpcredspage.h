#pragma once

#include "abstractcredswizardpage.h"

class QProgressIndicator;

namespace KZM {

class KestrumWizard;
class Ui_KestrumHttpCredsPage;

/** Sign-in with user name and password; Next first tests the login, then moves on once the test passed. */
class KestrumHttpCredsPage : public AbstractCredentialsWizardPage
{
    Q_OBJECT
public:
    explicit KestrumHttpCredsPage(QWidget *parent = nullptr);
    ~KestrumHttpCredsPage() override;

    AbstractCredentials *getCredentials() const override;

    void initializePage() override;
    void cleanupPage() override;
    bool validatePage() override;
    int nextId() const override;
    void setConnected();
    void setErrorString(const QString &err);

Q_SIGNALS:
    void connectToKZUrl(const QString &url);

public Q_SLOTS:
    void setupCustomization();

private:
    void startSpinner();
    void stopSpinner();

    Ui_KestrumHttpCredsPage *_ui;
    bool _connected = false;
    QProgressIndicator *_progressIndi;
    KestrumWizard *_kzWizard;
};

} // namespace KZM
