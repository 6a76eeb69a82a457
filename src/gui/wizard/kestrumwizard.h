#pragma once

#include "account.h"
#include "determineauthtypejob.h"

#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>
#include <QWizard>

namespace KZM {

Q_DECLARE_LOGGING_CATEGORY(lcWizard)

class AbstractCredentials;
class AbstractCredentialsWizardPage;
class KestrumSetupPage;
class KestrumHttpCredsPage;
class KestrumOAuthCredsPage;
class Flow2AuthCredsPage;
class KestrumAdvancedSetupPage;
class KestrumWizardResultPage;
class WebViewPage;

/**
 * The account setup dialog: holds the pages, forwards their requests to the setup controller, keeps what the
 * pages share (the account being set up, an imported client certificate, the setup log) and picks the
 * sign-in page from the server's authentication type.
 */
class KestrumWizard : public QWizard
{
    Q_OBJECT
public:
    enum PageId {
        Page_ServerSetup = 0,
        Page_HttpCreds = 1,
        Page_OAuthCreds = 3,
        Page_Flow2AuthCreds = 4,
        Page_WebView = 5,
        Page_AdvancedSetup = 6,
        Page_Result = 7,
    };

    enum LogType {
        LogPlain,
        LogParagraph,
    };

    explicit KestrumWizard(QWidget *parent = nullptr);
    ~KestrumWizard() override;

    void setAccount(AccountPtr account);
    AccountPtr account() const;
    void setKZUrl(const QString &url);
    QString kzUrl() const;
    QString localFolder() const;
    QStringList selectiveSyncBlacklist() const;
    bool isConfirmBigFolderChecked() const;

    void enableFinishOnResultWidget(bool enable);
    void displayError(const QString &msg, bool retryHTTPonly);
    /** A new credentials object from the chosen sign-in page, owned by the caller; none before the type is known. */
    AbstractCredentials *getCredentials() const;

    /** Everything appended to the setup log so far. */
    QStringList setupLog() const { return _setupLog; }

    // Set by the server page when the user imports a client certificate (PKCS#12).
    QSslKey clientKey;
    QSslCertificate clientCertificate;
    QList<QSslCertificate> clientCaCertificates;

    // Set by the server page from a login typed into the address ("https://user:password@host"), which the
    // address keeps no part of; the user and password page offers them.
    QString addressUser;
    QString addressPassword;

public Q_SLOTS:
    void setAuthType(KZM::DetermineAuthTypeJob::AuthType type);
    void setRemoteFolder(const QString &remoteFolder);
    void appendToConfigurationLog(const QString &msg, KZM::KestrumWizard::LogType type = LogParagraph);
    void slotCurrentPageChanged(int id);
    void successfulStep();

Q_SIGNALS:
    void clearPendingRequests();
    void determineAuthType(const QString &url);
    void connectToKZUrl(const QString &url);
    void createLocalAndRemoteFolders(const QString &localFolder, const QString &remoteFolder);
    void basicSetupFinished(int result);
    void skipFolderConfiguration();

protected:
    bool event(QEvent *event) override;

private:
    void keepBackDisabledAfterBrowserLogin();
    /** Widens the banner, and with it the window, to what the current page needs. */
    void fitBannerToPage();

    AccountPtr _account;
    KestrumSetupPage *_setupPage;
    KestrumHttpCredsPage *_httpCredsPage;
    KestrumOAuthCredsPage *_browserCredsPage;
    Flow2AuthCredsPage *_flow2CredsPage;
    KestrumAdvancedSetupPage *_advancedSetupPage;
    KestrumWizardResultPage *_resultPage;
    WebViewPage *_webViewPage;
    AbstractCredentialsWizardPage *_credentialsPage = nullptr;
    QStringList _setupLog;

    friend class KestrumSetupWizard;
};

} // namespace KZM
