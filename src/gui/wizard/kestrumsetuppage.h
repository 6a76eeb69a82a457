#pragma once

#include "determineauthtypejob.h"

#include <QByteArray>
#include <QSslCertificate>
#include <QWizardPage>

class QLabel;
class QHBoxLayout;
class QProgressIndicator;

namespace KZM {

class AddCertificateDialog;
class KestrumWizard;
class PostfixLineEdit;
class Ui_KestrumSetupPage;

/**
 * The wizard's first page: the server address. Cleans a pasted WebDAV or "index.php" tail off the address,
 * completes a missing scheme with https, and asks the setup controller to probe the server; the controller
 * answers with the authentication type (which picks the sign-in page) or an error text.
 */
class KestrumSetupPage : public QWizardPage
{
    Q_OBJECT
public:
    explicit KestrumSetupPage(QWidget *parent = nullptr);
    ~KestrumSetupPage() override;

    void initializePage() override;
    bool validatePage() override;
    bool isComplete() const override;
    int nextId() const override;

    void setServerUrl(const QString &url);
    void setAuthType(KZM::DetermineAuthTypeJob::AuthType type);
    /** The address as it will be probed: typed text and postfix, whitespace simplified. */
    QString url() const;
    bool urlHasChanged() const;

    /**
     * Loads a PKCS#12 file into the wizard's client certificate and puts it on the account's TLS
     * configuration; false when the file cannot be read or is no PKCS#12 with that password.
     */
    bool importClientCertificate(const QString &path, const QByteArray &password);

    AddCertificateDialog *certificateDialog() const { return _addCertDial; }

public Q_SLOTS:
    void setErrorString(const QString &err, bool retryHTTPonly);
    void startSpinner();
    void stopSpinner();
    void slotCertificateAccepted();

Q_SIGNALS:
    void determineAuthType(const QString &url);

protected:
    /** The address field takes the keyboard focus whenever the page comes on screen. */
    void showEvent(QShowEvent *event) override;

protected Q_SLOTS:
    void slotUrlChanged(const QString &text);
    void slotUrlEditFinished();
    void setupCustomization();

private:
    KestrumWizard *kzWizard() const;
    /** Moves a user name and password typed into the address over to the wizard. */
    void takeLoginOutOfAddress();

    Ui_KestrumSetupPage *_ui;
    QString _kzUrl;
    bool _authTypeKnown = false;
    bool _checking = false;
    DetermineAuthTypeJob::AuthType _authType = DetermineAuthTypeJob::AuthBasic;
    QProgressIndicator *_progressIndi;
    AddCertificateDialog *_addCertDial = nullptr;
    KestrumWizard *_kzWizard;
};

/** The certificate's subject entries for @p attribute, joined with "/". */
QString subjectInfoHelper(const QSslCertificate &cert, const QByteArray &qa);

} // namespace KZM
