/*
 * Drives the account setup dialog from a typed address to a registered account. Server discovery,
 * the login test and the remote folder check each start a network job whose signal leads to the
 * next slot, so control passes through the event loop rather than one call chain. The steps share
 * the account held by the dialog: discovery rewrites its URL, the login test gives it credentials,
 * and applyAccountChanges() hands it to the account manager. The remote path travels beside it in
 * _remoteFolder, from startWizard() to the folder definition. The controller deletes itself once
 * the dialog has finished.
 */
#include "kestrumsetupwizard.h"

#include "abstractcredentials.h"
#include "accountmanager.h"
#include "accountstate.h"
#include "checkserverjob.h"
#include "clientproxy.h"
#include "creds/credentialsfactory.h"
#include "filesystembase.h"
#include "folder.h"
#include "folderman.h"
#include "guiutility.h"
#include "kestrumgui.h"
#include "networkjobs.h"
#include "simplenetworkjob.h"
#include "theme.h"
#include "utility.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QTextDocument>
#include <QUuid>

#include <memory>

namespace KZM {

namespace {
    // A QPointer turns null by itself when the controller is destroyed, which is what lets
    // runWizard() start a fresh one later. A plain pointer would dangle after deleteLater().
    QPointer<KestrumSetupWizard> wiz;

    // Lowest product version slotFoundServer() accepts, here 3.2.0. A server reporting 3.1.9 is
    // turned away before the login step.
    const int minimumProductMajor = 3;
    const int minimumProductMinor = 2;
    const int minimumProductPatch = 0;

    // Milliseconds for one server probe. Callers pass the account's current URL, so if a redirect
    // moved the account from http to https, the second probe gets 30 seconds instead of 10.
    int probeTimeout(const QUrl &url)
    {
        return url.scheme() == QLatin1String("https") ? 30000 : 10000;
    }
}

// Reads up to three dot-separated numbers; further parts are ignored. "3.2" counts as 3.2.0 and
// "3.2.0-beta" as 3.2.0 too, because toInt() gives 0 for a part that is not a plain number. A
// missing value splits into one empty part and yields 0.0.0, which fails the minimum version
// check.
int productServerVersion(const QJsonObject &info)
{
    const QStringList parts = info.value(QStringLiteral("brn_version")).toString().split(QLatin1Char('.'));
    auto part = [&parts](int i) { return i < parts.size() ? parts.at(i).toInt(nullptr, 10) : 0; };
    return Account::makeServerVersion(part(0), part(1), part(2));
}

QUrl setupUrlFromUserInput(const QString &input)
{
    // Trimmed first, because a pasted leading blank would hide the prefixes tested below.
    const QString typed = input.trimmed();
    // "//host" names the host without a scheme; fromUserInput would take it for a local path.
    if (typed.startsWith(QLatin1String("//")))
        return QUrl(QLatin1String("https:") + typed);
    QUrl url = QUrl::fromUserInput(typed);
    // fromUserInput would pick http for a bare host name; the wizard tries https.
    if (!typed.startsWith(QLatin1String("http://")) && !typed.startsWith(QLatin1String("https://")))
        url.setScheme(QStringLiteral("https"));
    return url;
}

// The dialog is created without a parent, so this object owns it and releases it in the
// destructor. The dialog never calls the controller directly; the signals connected here are its
// way in.
KestrumSetupWizard::KestrumSetupWizard(QObject *parent)
    : QObject(parent)
    , _kzWizard(new KestrumWizard)
{
    connect(_kzWizard, &KestrumWizard::determineAuthType, this, &KestrumSetupWizard::slotCheckServer);
    connect(_kzWizard, &KestrumWizard::connectToKZUrl, this, &KestrumSetupWizard::slotConnectToKZUrl);
    connect(_kzWizard, &KestrumWizard::createLocalAndRemoteFolders,
        this, &KestrumSetupWizard::slotCreateLocalAndRemoteFolders);
    // The wizard ends as accepted from inside its page switch; register the account once that is over.
    connect(_kzWizard, &KestrumWizard::basicSetupFinished, this, &KestrumSetupWizard::slotAssistantFinished,
        Qt::QueuedConnection);
    // Queued as well, so that the deletion never overtakes slotAssistantFinished(), whatever delivers
    // deferred deletions early.
    connect(_kzWizard, &QDialog::finished, this, &QObject::deleteLater, Qt::QueuedConnection);
    connect(_kzWizard, &KestrumWizard::skipFolderConfiguration, this, &KestrumSetupWizard::slotSkipFolderConfiguration);
}

KestrumSetupWizard::~KestrumSetupWizard()
{
    // Deferred, so that dialog code still on the call stack can return before the dialog is
    // destroyed.
    _kzWizard->deleteLater();
}

KestrumSetupWizard *KestrumSetupWizard::instance()
{
    return wiz.data();
}

// A call made while a wizard is running only raises that wizard: its obj and amember are not
// connected and the sync state is left alone. The connection is string based, so amember has to
// come from the SLOT() or SIGNAL() macro, and a wrong signature shows only at run time.
void KestrumSetupWizard::runWizard(QObject *obj, const char *amember, QWidget *parent)
{
    if (!wiz.isNull()) {
        bringWizardToFrontIfVisible();
        return;
    }

    // As a child of the given widget, the controller also goes away when that widget is destroyed;
    // wiz is then null again.
    wiz = new KestrumSetupWizard(parent);
    connect(wiz, SIGNAL(kestrumWizardDone(int)), obj, amember);
    // No syncing while the account is being set up; the receiver switches it on again.
    FolderMan::instance()->setSyncEnabled(false);
    wiz->startWizard();
}

// The result says only that a controller exists, not that its dialog was visible.
bool KestrumSetupWizard::bringWizardToFrontIfVisible()
{
    if (wiz.isNull())
        return false;
    kestrumGui::raiseDialog(wiz->_kzWizard);
    return true;
}

// Fills the dialog before showing it. The account goes in first because the later steps fetch it
// from there, and the start page is set before restart(), which jumps to that page.
void KestrumSetupWizard::startWizard()
{
    AccountPtr account = AccountManager::createAccount();
    // Placeholder credentials; slotConnectToKZUrl() replaces them with what the user entered.
    account->setCredentials(CredentialsFactory::create(QStringLiteral("dummy")));
    account->setUrl(QUrl::fromUserInput(Theme::instance()->overrideServerUrl()));
    _kzWizard->setAccount(account);
    _kzWizard->setKZUrl(account->url().toString());

    _remoteFolder = Theme::instance()->defaultServerFolder();

    QString localFolder = Theme::instance()->defaultClientFolder();
    // A relative default such as "Files" becomes "Files" below the home directory; an absolute one
    // is used as it is.
    if (!QDir(localFolder).isAbsolute())
        localFolder = QDir::homePath() + QDir::separator() + localFolder;
    // finalizeSetup() reads the path back under this property name, so both places must use the
    // same string. The folder that is finally added takes its path from localFolder() instead.
    _kzWizard->setProperty("localFolder", localFolder);

    _kzWizard->setRemoteFolder(_remoteFolder);

    _kzWizard->setStartId(KestrumWizard::Page_ServerSetup);
    _kzWizard->restart();
    // open() returns at once instead of running its own loop, so the outcome arrives later through
    // the signals connected in the constructor.
    _kzWizard->open();
    _kzWizard->raise();
}

// ---- server discovery ----

void KestrumSetupWizard::slotCheckServer(const QString &urlString)
{
    // First step after the server page. The URL is stored in the account before anything else,
    // because the proxy lookup and both probes read it from there.
    const QUrl url = setupUrlFromUserInput(urlString);
    AccountPtr account = _kzWizard->account();
    account->setUrl(url);

    // Forget a proxy an earlier lookup left behind.
    account->networkAccessManager()->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));

    // Both branches end in slotFindServer(): with the system proxy setting through
    // slotSystemProxyLookupDone(), otherwise through a queued call.
    if (ClientProxy::isUsingSystemDefault()) {
        qCDebug(lcWizard) << "Trying to look up system proxy";
        ClientProxy::lookupSystemProxyAsync(account->url(), this, SLOT(slotSystemProxyLookupDone(QNetworkProxy)));
    } else {
        // DefaultProxy makes the access manager follow the proxy set for the whole application.
        account->networkAccessManager()->setProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
        // Queued, so this slot returns to the dialog before the probe starts. The method is looked
        // up by name at run time, so renaming slotFindServer() without changing this string still
        // compiles but no longer starts the probe.
        QMetaObject::invokeMethod(this, "slotFindServer", Qt::QueuedConnection);
    }
}

void KestrumSetupWizard::slotSystemProxyLookupDone(const QNetworkProxy &proxy)
{
    if (proxy.type() != QNetworkProxy::NoProxy)
        qCInfo(lcWizard) << "Setting QNAM proxy to be system proxy" << printQNetworkProxy(proxy);
    else
        qCInfo(lcWizard) << "No system proxy set by OS";
    _kzWizard->account()->networkAccessManager()->setProxy(proxy);
    slotFindServer();
}

void KestrumSetupWizard::slotFindServer()
{
    // First probe of the typed address. It ends in one of three ways: found, not found, which
    // leads to one more attempt behind a redirect, or timed out, which is reported straight away.
    AccountPtr account = _kzWizard->account();
    // New credentials mean a new access manager: the probes use the application-wide proxy.
    account->setCredentials(CredentialsFactory::create(QStringLiteral("dummy")));

    auto *job = new CheckServerJob(account, this);
    // Only placeholder credentials are set at this point, so a credential failure would say
    // nothing about the user's login.
    job->setIgnoreCredentialFailure(true);
    // No login yet: the user signs in to wherever the server says it is.
    job->setAdoptAnyMove(true);
    connect(job, &CheckServerJob::instanceFound, this, &KestrumSetupWizard::slotFoundServer);
    // Not final yet. The second probe connects the same signal to slotNoServerFound(), which keeps
    // the redirect search to one round per check.
    connect(job, &CheckServerJob::instanceNotFound, this, &KestrumSetupWizard::slotFindServerBehindRedirect);
    connect(job, &CheckServerJob::timeout, this, &KestrumSetupWizard::slotNoServerFoundTimeout);
    job->setTimeout(probeTimeout(account->url()));
    job->start();
}

void KestrumSetupWizard::slotFindServerBehindRedirect()
{
    AccountPtr account = _kzWizard->account();
    // A plain GET of the base address tells whether the server moved for good.
    auto *redirectCheckJob = account->sendRequest("GET", account->url());
    // Capped at two seconds, or less if the job's own timeout is shorter, since this request only
    // serves to find a better address for the second probe.
    redirectCheckJob->setTimeout(qMin(2000ll, redirectCheckJob->timeoutMsec()));

    // Only an unbroken run of permanent redirects from the start is adopted.
    auto permanentRedirects = std::make_shared<int>(0);
    // The lambda runs after this function has returned, so the counter lives in a shared pointer
    // and the account is captured by value.
    connect(redirectCheckJob, &AbstractNetworkJob::redirected, this,
        [permanentRedirects, account](QNetworkReply *reply, const QUrl &targetUrl, int count) {
            const int httpCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            // count is the index of the redirect, starting at 0, and must equal the number adopted
            // so far. For 301, 302, 301 the first is adopted and the counter becomes 1; the 302 at
            // index 1 leaves it there; the last one has index 2, no longer matches, and is
            // ignored. The account stays at the first target.
            if (count == *permanentRedirects && (httpCode == 301 || httpCode == 308)) {
                qCInfo(lcWizard) << account->url() << " was redirected to" << targetUrl;
                account->setUrl(targetUrl);
                *permanentRedirects += 1;
            }
        });

    // The outcome of the GET itself is not looked at. The second probe uses whatever URL the
    // account has now, changed by the handler above or not.
    connect(redirectCheckJob, &SimpleNetworkJob::finishedSignal, this, [this, account] {
        auto *job = new CheckServerJob(account, this);
        job->setIgnoreCredentialFailure(true);
        job->setAdoptAnyMove(true);
        connect(job, &CheckServerJob::instanceFound, this, &KestrumSetupWizard::slotFoundServer);
        // Here "not found" is final and goes to the user.
        connect(job, &CheckServerJob::instanceNotFound, this, &KestrumSetupWizard::slotNoServerFound);
        connect(job, &CheckServerJob::timeout, this, &KestrumSetupWizard::slotNoServerFoundTimeout);
        job->setTimeout(probeTimeout(account->url()));
        job->start();
    });
}

// Common end of both probes. The version check comes before the new URL is adopted, so a server
// that is too old leaves the account URL as it was and never reaches the login step.
void KestrumSetupWizard::slotFoundServer(const QUrl &url, const QJsonObject &info)
{
    const QString serverVersion = CheckServerJob::version(info);
    AccountPtr account = _kzWizard->account();

    // The log text is markup, so values from the server are escaped. All four go into a single
    // arg() call, which keeps a "%1" inside one value from being taken for a placeholder.
    _kzWizard->appendToConfigurationLog(tr("<font color=\"green\">Successfully connected to %1: %2 version %3 (%4)</font><br/><br/>")
                                            .arg(Utility::escape(url.toString()),
                                                Utility::escape(Theme::instance()->appNameGUI()),
                                                Utility::escape(CheckServerJob::versionString(info)),
                                                Utility::escape(serverVersion)));

    account->setServerVersion(serverVersion);

    if (productServerVersion(info)
        < Account::makeServerVersion(minimumProductMajor, minimumProductMinor, minimumProductPatch)) {
        qCInfo(lcWizard) << "QMR server version is too old.";
        _kzWizard->displayError(tr("Please update to the latest server and restart the client."), false);
        return;
    }

    // The address where the server was really found replaces the one probed, so that the jobs that
    // follow go there directly.
    if (url != account->url()) {
        account->setUrl(url);
        qCInfo(lcWizard) << " was redirected to" << url.toString();
    }

    slotDetermineAuthType();
}

void KestrumSetupWizard::slotNoServerFound(QNetworkReply *reply)
{
    // sender() is valid only while the signal is being delivered. If it is not a CheckServerJob,
    // the message falls back to the reply's own error text.
    auto *job = qobject_cast<CheckServerJob *>(sender());
    AccountPtr account = _kzWizard->account();

    const int resultCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString contentType = reply->header(QNetworkRequest::ContentTypeHeader).toString();

    // Build the message before any dialog: the job and its reply are gone once a nested loop ran.
    QString msg;
    if (!account->url().isValid()) {
        msg = tr("Invalid URL");
    } else {
        msg = tr("Failed to connect to %1 at %2:<br/>%3")
                  .arg(Utility::escape(Theme::instance()->appNameGUI()),
                      Utility::escape(account->url().toString()),
                      Utility::escape(job ? tr(job->errorString().toUtf8().constData()) : reply->errorString()));
    }
    const bool isDowngradeAdvised = checkDowngradeAdvised(reply);

    // Without any HTTP answer the status is 0 and the content type is empty, so this block is
    // skipped and only the general message appears.
    if (resultCode != 200 && contentType.startsWith(QLatin1String("text/"))) {
        // Show the server's own error page; peek so that the body stays readable.
        const QByteArray peeked = reply->peek(20 * 1024);
        // At most 20480 bytes are looked at. qstrnlen() cuts the text at the first zero byte and
        // otherwise stops at the array's size, so it does not read beyond the peeked data.
        const QString serverError = QString::fromUtf8(peeked.constData(), qstrnlen(peeked.constData(), peeked.size()));
        qCDebug(lcWizard) << serverError;
        QMessageBox messageBox(_kzWizard);
        messageBox.setText(tr("The server reported the following error:"));
        // Shown as written: the page's markup would otherwise load its images and open its links.
        messageBox.setInformativeText(Qt::convertFromPlainText(serverError, Qt::WhiteSpaceNormal));
        messageBox.addButton(QMessageBox::Ok);
        messageBox.setTextFormat(Qt::RichText);
        messageBox.exec();
    }

    _kzWizard->displayError(msg, isDowngradeAdvised);

    // Ask about a declined certificate again when the same address is tried once more.
    account->resetRejectedCertificates();
}

void KestrumSetupWizard::slotNoServerFoundTimeout(const QUrl &url)
{
    // A timeout arrives with a URL but no reply, so there is nothing checkDowngradeAdvised() could
    // judge, and no plain retry is offered.
    _kzWizard->displayError(tr("Timeout while trying to connect to %1 at %2.")
                                .arg(Utility::escape(Theme::instance()->appNameGUI()), Utility::escape(url.toString())),
        false);
}

// Decides whether the error may come with the offer to retry over plain http. That makes sense
// only for a failed https request, hence the scheme test first.
bool KestrumSetupWizard::checkDowngradeAdvised(QNetworkReply *reply)
{
    if (reply->url().scheme() != QLatin1String("https"))
        return false;

    // In these cases http would not help: the server already answered over https, or the host name
    // did not resolve. Other errors go on to the header test. A refused connection, for example,
    // has no headers at all, so the result is true.
    switch (reply->error()) {
    case QNetworkReply::NoError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::AuthenticationRequiredError:
    case QNetworkReply::HostNotFoundError:
        return false;
    default:
        break;
    }

    // A server that demands https must not be offered a plain retry.
    return !reply->hasRawHeader("Strict-Transport-Security");
}

void KestrumSetupWizard::slotDetermineAuthType()
{
    auto *job = new DetermineAuthTypeJob(_kzWizard->account(), this);
    // The answer goes straight to the dialog. This controller is next involved when the dialog
    // emits connectToKZUrl.
    connect(job, &DetermineAuthTypeJob::authType, _kzWizard, &KestrumWizard::setAuthType);
    job->start();
}

// ---- connection test ----

void KestrumSetupWizard::slotConnectToKZUrl(const QString &url)
{
    qCInfo(lcWizard) << "Connect to url: " << url;
    // May be null, in which case the placeholder credentials are used so that the account still
    // has some for the test.
    AbstractCredentials *creds = _kzWizard->getCredentials();
    if (!creds)
        creds = CredentialsFactory::create(QStringLiteral("dummy"));
    _kzWizard->account()->setCredentials(creds);
    _kzWizard->setField(QStringLiteral("KZUrl"), url);
    _kzWizard->appendToConfigurationLog(tr("Trying to connect to %1 at %2 ...")
                                            .arg(Theme::instance()->appNameGUI())
                                            .arg(url));
    testKestrumConnect();
}

// Tests the login with a request on the WebDAV root. Success goes directly to the dialog's
// successfulStep(), failure to slotAuthError(), which calls this method again after adopting a new
// base path.
void KestrumSetupWizard::testKestrumConnect()
{
    AccountPtr account = _kzWizard->account();
    auto *job = new PropfindJob(account, QStringLiteral("/"), this);
    job->setIgnoreCredentialFailure(true);
    // Redirects are judged in slotAuthError().
    job->setFollowRedirects(false);
    // One small property is enough, as the answer's content is not used, only the fact that the
    // request succeeded.
    job->setProperties(QList<QByteArray>() << "getlastmodified");
    connect(job, &PropfindJob::result, _kzWizard, &KestrumWizard::successfulStep);
    connect(job, &PropfindJob::finishedWithError, this, &KestrumSetupWizard::slotAuthError);
    job->start();
}

// Sorts out why the login test failed. The redirect case has to come first: with redirects not
// followed, Qt reports such a reply without an error, so it would otherwise end up in the last
// branch as an invalid response.
void KestrumSetupWizard::slotAuthError()
{
    QString errorMsg;

    // Needs the failed job as sender, because the reply is read from it; calling this slot
    // directly only logs a warning.
    auto *job = qobject_cast<PropfindJob *>(sender());
    if (!job) {
        qCWarning(lcWizard) << "Can't check for authed redirects. This slot should be invoked from PropfindJob!";
        return;
    }
    QNetworkReply *reply = job->reply();
    AccountPtr account = _kzWizard->account();

    const QUrl redirectUrl = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (!redirectUrl.isEmpty()) {
        qCInfo(lcWizard) << "Authed request was redirected to" << redirectUrl.toString();

        // The WebDAV root under another base path: adopt that base path and test again.
        static const QString expectedPath = QLatin1Char('/') + account->davPath();
        // The redirect target may be relative, so it is resolved against the URL of the request
        // before host, scheme or path are judged.
        const QUrl resolved = reply->url().resolved(redirectUrl);
        // Checked before the path, so that a target the account may not move to is refused even
        // when its path looks right, and the login test is not repeated there.
        if (!account->mayMoveTo(resolved)) {
            qCWarning(lcWizard) << "Not following the authenticated redirect from" << account->url().toString()
                                << "to another server or to plain http:" << resolved.toString();
            errorMsg = tr("The authenticated request to the server was redirected to '%1', another server or an "
                          "address without encryption. Your credentials were not sent there.")
                           .arg(Utility::escape(resolved.toString()));
        } else if (resolved.path().endsWith(expectedPath)) {
            QUrl redirectedBase = resolved;
            QString path = redirectedBase.path();
            // Cuts the WebDAV part off again to get the base. If davPath() were "dav/", a target
            // path of "/new/dav/" would end in "/dav/" and leave "/new" as the new base path.
            path.chop(expectedPath.size());
            redirectedBase.setPath(path);
            // A query belongs to the redirect target, not to the server's base address.
            redirectedBase.setQuery(QString());

            qCInfo(lcWizard) << "Setting account url to" << redirectedBase.toString();
            account->setUrl(redirectedBase);
            // Starts a new job whose result is reported separately, so this call must return
            // without showing an error.
            testKestrumConnect();
            return;
        } else {
            errorMsg = tr("The authenticated request to the server was redirected to '%1'. The URL is bad, the server is misconfigured.")
                           .arg(Utility::escape(redirectUrl.toString()));
        }

    } else if (reply->error() == QNetworkReply::ContentNotFoundError) {
        // A WebDAV root that answers 404 still took the login.
        _kzWizard->successfulStep();
        return;

    } else if (reply->error() != QNetworkReply::NoError) {
        // Separates a refused login, which gets a link to check access in the browser, from other
        // failures, which show the server's text.
        if (!account->credentials()->stillValid(reply)) {
            errorMsg = tr("Access forbidden by server. To verify that you have proper access, <a href=\"%1\">click here</a> to access the service with your browser.")
                           .arg(Utility::escape(account->url().toString()));
        } else {
            // The server's own words, reason phrase and message, are shown as written.
            errorMsg = Utility::escape(job->errorStringParsingBody());
        }

    } else {
        // The job reported a failure although the reply has neither a redirect nor a network
        // error, so the content of the answer was not what the request expects.
        errorMsg = tr("There was an invalid response to an authenticated webdav request");
    }

    // Back from the browser logins to where the user can act on the message.
    _kzWizard->show();
    // The page change has to come before displayError() below, which reads currentId() again: the
    // plain http retry is offered only on the server page.
    if (_kzWizard->currentId() == KestrumWizard::Page_OAuthCreds
        || _kzWizard->currentId() == KestrumWizard::Page_Flow2AuthCreds) {
        _kzWizard->back();
    }
    _kzWizard->displayError(errorMsg,
        _kzWizard->currentId() == KestrumWizard::Page_ServerSetup && checkDowngradeAdvised(reply));
}

// ---- folders ----

void KestrumSetupWizard::slotCreateLocalAndRemoteFolders(const QString &localFolder, const QString &remoteFolder)
{
    qCInfo(lcWizard) << "Setup local sync folder for new kZ connection " << localFolder;
    const QDir fi(localFolder);

    // Stays true unless the local folder cannot be created. In that case the setup is finalized as
    // failed and the server is not asked about the remote folder.
    bool nextStep = true;
    if (fi.exists()) {
        FileSystem::setFolderMinimumPermissions(localFolder);
        Utility::setupFavLink(localFolder);
        _kzWizard->appendToConfigurationLog(
            tr("Local sync folder %1 already exists, setting it up for sync.<br/><br/>").arg(Utility::escape(localFolder)));
    } else {
        QString res = tr("Creating local sync folder %1 ...").arg(localFolder);
        // mkpath() also creates missing parent directories.
        if (fi.mkpath(localFolder)) {
            FileSystem::setFolderMinimumPermissions(localFolder);
            Utility::setupFavLink(localFolder);
            res += tr("ok");
        } else {
            res += tr("failed.");
            qCWarning(lcWizard) << "Failed to create " << fi.path();
            _kzWizard->displayError(tr("Could not create local folder %1").arg(Utility::escape(localFolder)), false);
            nextStep = false;
        }
        _kzWizard->appendToConfigurationLog(res);
    }
    if (!nextStep) {
        finalizeSetup(false);
        return;
    }

    AccountPtr account = _kzWizard->account();
    qCInfo(lcWizard) << "Sanitize got URL path:"
                     << QString(account->url().toString() + QLatin1Char('/') + account->davPath() + remoteFolder);

    // Strips all slashes at both ends, so the parts can be joined with exactly one. With a WebDAV
    // path of "/dav/" and a remote folder "/Docs/" the result is "dav/Docs"; a remote folder of
    // "/" becomes empty and gives "dav/".
    auto trimSlashes = [](QString s) {
        while (s.startsWith(QLatin1Char('/')))
            s.remove(0, 1);
        while (s.endsWith(QLatin1Char('/')))
            s.chop(1);
        return s;
    };
    const QString davPath = trimSlashes(account->davPath());
    const QString remote = trimSlashes(remoteFolder);
    // An empty part must not leave a doubled or a trailing-only separator.
    QString newDavPath = remote.isEmpty() ? davPath + QLatin1Char('/') : davPath + QLatin1Char('/') + remote;
    qCInfo(lcWizard) << "Sanitized to URL path:" << account->url().toString() + QLatin1Char('/') + newDavPath;

    auto *job = new EntityExistsJob(account, newDavPath, this);
    // The receiver gets failed replies through this signal as well and tells the cases apart by
    // the reply's error.
    connect(job, &EntityExistsJob::exists, this, &KestrumSetupWizard::slotRemoteFolderExists);
    job->start();
}

void KestrumSetupWizard::slotRemoteFolderExists(QNetworkReply *reply)
{
    auto *job = qobject_cast<AbstractNetworkJob *>(sender());
    bool ok = true;
    QString error;
    const QNetworkReply::NetworkError errId = reply->error();

    if (errId == QNetworkReply::NoError) {
        qCInfo(lcWizard) << "Remote folder found, all cool!";
    } else if (errId == QNetworkReply::ContentNotFoundError) {
        // A missing folder can be created only if there is a name for it; without one the step
        // fails.
        if (_remoteFolder.isEmpty()) {
            error = tr("No remote folder specified!");
            ok = false;
        } else {
            createRemoteFolder();
        }
    } else {
        error = tr("Error: %1").arg(job ? job->errorString() : reply->errorString());
        ok = false;
    }

    if (!ok)
        _kzWizard->displayError(Utility::escape(error), false);

    finalizeSetup(ok);
}

void KestrumSetupWizard::createRemoteFolder()
{
    _kzWizard->appendToConfigurationLog(tr("creating folder on Corbelle: %1").arg(_remoteFolder));

    auto *job = new MkColJob(_kzWizard->account(), _remoteFolder, this);
    // Connected by signature text, so both strings must match the declarations, including the
    // QNetworkReply:: prefix. A mismatch is noticed only at run time.
    connect(job, SIGNAL(finished(QNetworkReply::NetworkError)), SLOT(slotCreateRemoteFolderFinished(QNetworkReply::NetworkError)));
    job->start();
}

void KestrumSetupWizard::slotCreateRemoteFolderFinished(QNetworkReply::NetworkError error)
{
    qCDebug(lcWizard) << "** webdav mkdir request finished " << error;
    bool success = true;

    if (error == QNetworkReply::NoError) {
        _kzWizard->appendToConfigurationLog(tr("Remote folder %1 created successfully.").arg(_remoteFolder));
    } else if (error == QNetworkReply::ContentOperationNotPermittedError) {
        // WebDAV servers answer 405 when the folder to be created is already there, and Qt maps
        // 405 to this error. It therefore counts as success.
        _kzWizard->appendToConfigurationLog(tr("The remote folder %1 already exists. Connecting it for syncing.").arg(_remoteFolder));
    } else if (error > QNetworkReply::ContentOperationNotPermittedError && error < QNetworkReply::ProtocolUnknownError) {
        _kzWizard->displayError(tr("The folder creation resulted in HTTP error code %1").arg(static_cast<int>(error)), false);
        _kzWizard->appendToConfigurationLog(tr("The folder creation resulted in HTTP error code %1").arg(static_cast<int>(error)));
    } else if (error == QNetworkReply::OperationCanceledError) {
        _kzWizard->displayError(tr("The remote folder creation failed because the provided credentials are wrong!"
                                   "<br/>Please go back and check your credentials.</p>"),
            false);
        _kzWizard->appendToConfigurationLog(tr("<p><font color=\"red\">Remote folder creation failed probably because the provided credentials are wrong.</font>"
                                               "<br/>Please go back and check your credentials.</p>"));
        _remoteFolder.clear();
        success = false;
    } else {
        const QString msg = tr("Remote folder %1 creation failed with error <tt>%2</tt>.")
                                .arg(Utility::escape(_remoteFolder))
                                .arg(static_cast<int>(error));
        _kzWizard->appendToConfigurationLog(msg);
        _kzWizard->displayError(msg, false);
        _remoteFolder.clear();
        success = false;
    }

    finalizeSetup(success);
}

// Ends the folder step. The flag sets whether the dialog can be finished; success also moves the
// dialog on, while failure only logs and leaves the user on the current page.
void KestrumSetupWizard::finalizeSetup(bool success)
{
    _kzWizard->enableFinishOnResultWidget(success);

    const QString localFolder = _kzWizard->property("localFolder").toString();
    if (success) {
        // The summary names both ends, so it is left out when either path is empty. The step still
        // counts as successful.
        if (!(localFolder.isEmpty() || _remoteFolder.isEmpty())) {
            _kzWizard->appendToConfigurationLog(
                tr("A sync connection from %1 to remote directory %2 was set up.").arg(localFolder, _remoteFolder));
        }
        _kzWizard->appendToConfigurationLog(QStringLiteral(" "));
        _kzWizard->appendToConfigurationLog(QLatin1String("<p><font color=\"green\"><b>")
            + tr("Successfully connected to %1!").arg(Theme::instance()->appNameGUI())
            + QLatin1String("</b></font></p>"));
        _kzWizard->successfulStep();
    } else {
        _kzWizard->appendToConfigurationLog(QLatin1String("<p><font color=\"red\">")
            + tr("Connection to %1 could not be established. Please check again.").arg(Theme::instance()->appNameGUI())
            + QLatin1String("</font></p>"));
    }
}

// Blocks until the old folder is out of the way (true) or the user gives up (false). There is no
// retry limit; each round asks the user again.
bool KestrumSetupWizard::ensureStartFromScratch(const QString &localFolder)
{
    // The folder may be in use by another program; let the user close it and retry.
    while (true) {
        if (FolderMan::instance()->startFromScratch(localFolder))
            return true;
        const auto button = QMessageBox::question(nullptr, tr("Folder rename failed"),
            tr("Can't remove and back up the folder because the folder or a file in it is open in another program."
               " Please close the folder or file and hit retry or cancel the setup."),
            QMessageBox::Retry | QMessageBox::Abort, QMessageBox::Retry);
        if (button != QMessageBox::Retry)
            return false;
    }
}

// Last step of the normal path. Rejecting registers nothing, but the done signal is emitted for
// either result, because its receiver is what switches syncing on again.
void KestrumSetupWizard::slotAssistantFinished(int result)
{
    FolderMan *folderMan = FolderMan::instance();

    if (result == QDialog::Rejected) {
        qCInfo(lcWizard) << "Rejected the new config, use the old!";
    } else if (result == QDialog::Accepted) {
        // Comes first because the folder is added to this account state. The call also puts a
        // fresh account into the dialog, so code below must use the returned state and not
        // _kzWizard->account().
        AccountState *account = applyAccountChanges();

        const QString localFolder = FolderDefinition::prepareLocalPath(_kzWizard->localFolder());

        bool startFromScratch = _kzWizard->field(QStringLiteral("KZSyncFromScratch")).toBool();
        // The user is asked about the old folder only if a clean start was chosen. If that is
        // aborted, no folder is added, but the account registered above remains.
        if (!startFromScratch || ensureStartFromScratch(localFolder)) {
            qCInfo(lcWizard) << "Adding folder definition for" << localFolder << _remoteFolder;
            FolderDefinition folderDefinition;
            folderDefinition.localPath = localFolder;
            folderDefinition.targetPath = FolderDefinition::prepareTargetPath(_remoteFolder);
            folderDefinition.ignoreHiddenFiles = folderMan->ignoreHiddenFiles();
            if (folderMan->navigationPaneHelper().showInExplorerNavigationPane())
                folderDefinition.navigationPaneClsid = QUuid::createUuid();

            Folder *f = folderMan->addFolder(account, folderDefinition);
            // The selective sync lists live in the folder's own journal, so they can be written
            // only if the folder was really added.
            if (f) {
                f->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList,
                    _kzWizard->selectiveSyncBlacklist());
                if (!_kzWizard->isConfirmBigFolderChecked()) {
                    // Nothing held back for confirmation: every folder counts as accepted.
                    f->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList,
                        QStringList() << QStringLiteral("/"));
                }
            }
            _kzWizard->appendToConfigurationLog(
                tr("<font color=\"green\"><b>Local sync folder %1 successfully created!</b></font>").arg(localFolder));
        }
    }

    emit kestrumWizardDone(result);
}

// Ends the setup with an account but no sync folder.
void KestrumSetupWizard::slotSkipFolderConfiguration()
{
    applyAccountChanges();

    // Must happen before close(). Otherwise ending the dialog could still reach
    // slotAssistantFinished() and announce a second result.
    disconnect(_kzWizard, &KestrumWizard::basicSetupFinished, this, &KestrumSetupWizard::slotAssistantFinished);
    _kzWizard->close();
    // Reported as accepted although the dialog was merely closed, since the account has been
    // registered.
    emit kestrumWizardDone(QDialog::Accepted);
}

// Registers the dialog's account and returns its state. The pointer is taken before the dialog
// gets its replacement; in the opposite order the new, empty account would be registered.
AccountState *KestrumSetupWizard::applyAccountChanges()
{
    AccountPtr newAccount = _kzWizard->account();

    // The wizard keeps working on a fresh account; the finished one is handed over.
    _kzWizard->setAccount(AccountManager::createAccount());

    AccountManager *manager = AccountManager::instance();
    AccountState *newState = manager->addAccount(newAccount);
    // Saved right away, before slotAssistantFinished() deals with the folder.
    manager->save(true);
    return newState;
}

} // namespace KZM
