#pragma once

#include "account.h"
#include "wizard/kestrumwizard.h"

#include <QJsonObject>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QUrl>

namespace KZM {

class AccountState;

/**
 * Runs the account setup wizard: finds the server for the typed address, tests the sign-in, creates the local
 * and remote folders, and at the end registers the account with its first sync folder. One at a time.
 */
class KestrumSetupWizard : public QObject
{
    Q_OBJECT
public:
    /** Starts the wizard, or brings a running one to the front; @p slot receives kestrumWizardDone(int). */
    static void runWizard(QObject *obj, const char *amember, QWidget *parent = nullptr);
    static bool bringWizardToFrontIfVisible();

    /** The running controller, if any. */
    static KestrumSetupWizard *instance();
    KestrumWizard *wizard() const { return _kzWizard; }

Q_SIGNALS:
    void kestrumWizardDone(int);

private Q_SLOTS:
    void slotCheckServer(const QString &urlString);
    void slotSystemProxyLookupDone(const QNetworkProxy &proxy);
    void slotFindServer();
    void slotFindServerBehindRedirect();
    void slotFoundServer(const QUrl &url, const QJsonObject &info);
    void slotNoServerFound(QNetworkReply *reply);
    void slotNoServerFoundTimeout(const QUrl &url);

    void slotDetermineAuthType();

    void slotConnectToKZUrl(const QString &url);
    void slotAuthError();

    void slotCreateLocalAndRemoteFolders(const QString &localFolder, const QString &remoteFolder);
    void slotRemoteFolderExists(QNetworkReply *reply);
    void slotCreateRemoteFolderFinished(QNetworkReply::NetworkError error);
    void slotAssistantFinished(int result);
    void slotSkipFolderConfiguration();

private:
    explicit KestrumSetupWizard(QObject *parent = nullptr);
    ~KestrumSetupWizard() override;

    void startWizard();
    void testKestrumConnect();
    void createRemoteFolder();
    void finalizeSetup(bool success);
    bool ensureStartFromScratch(const QString &localFolder);
    AccountState *applyAccountChanges();
    bool checkDowngradeAdvised(QNetworkReply *reply);

    KestrumWizard *_kzWizard;
    QString _initLocalFolder;
    QString _remoteFolder;
};

/** The product server application's version from a status reply, packed like a server version; 0 when missing. */
int productServerVersion(const QJsonObject &info);

/** The address typed on the server page as the URL that is probed: no scheme typed means https. */
QUrl setupUrlFromUserInput(const QString &typed);

} // namespace KZM
