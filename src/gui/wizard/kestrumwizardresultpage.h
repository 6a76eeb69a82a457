#pragma once

#include <QWizardPage>

namespace KZM {

class Ui_KestrumWizardResultPage;

/** The setup wizard's last page: open the server in the browser or the new local folder. */
class KestrumWizardResultPage : public QWizardPage
{
    Q_OBJECT
public:
    KestrumWizardResultPage();
    ~KestrumWizardResultPage() override;

    bool isComplete() const override;
    void initializePage() override;
    void setRemoteFolder(const QString &remoteFolder);
    QString remoteFolder() const { return _remoteFolder; }

public Q_SLOTS:
    void setComplete(bool complete);

protected Q_SLOTS:
    void slotOpenLocal();
    void slotOpenServer();

private:
    void setupCustomization();

    bool _complete = false;
    QString _remoteFolder;
    Ui_KestrumWizardResultPage *_ui;
};

} // namespace KZM
