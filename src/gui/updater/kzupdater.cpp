/*
 * Runs the update check and turns its outcome into a state, a status text and signals.
 * checkForUpdate() sends the request and starts a watchdog; the reply slot stops it, parses the
 * body and hands the record to versionInfoArrived(), where PassiveUpdateNotifier compares versions
 * and picks the next state. State changes go through setDownloadState(), which also announces a
 * new version. UpdaterScheduler starts the background checks from two timers and forwards the
 * announcement.
 */
#include "kzupdater.h"

#include "accessmanager.h"
#include "configfile.h"
#include "theme.h"

#include <QLoggingCategory>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace KZM {

Q_DECLARE_LOGGING_CATEGORY(lcUpdater)

namespace {
    constexpr int watchdogIntervalMs = 30 * 1000;
    constexpr int firstCheckDelayMs = 3 * 1000;

    /**
     * The web page of an update document as it goes into the status text's link: only http and https
     * addresses, with every character that could end the attribute or start markup escaped. The server
     * decides what the user is led to, but not what the label shows or what the desktop opens.
     */
    QString safeWebLink(const QString &web)
    {
        // Strict parsing makes an address with forbidden characters invalid instead of repairing
        // it, so it ends in the fallback below.
        const QUrl url(web, QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        // The host is tested as well: "https:page" has an accepted scheme but names no server.
        if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("https") && scheme != QLatin1String("http"))) {
            if (!web.isEmpty())
                qCWarning(lcUpdater) << "Update document names no web page to link to:" << web;
            // toHtmlEscaped() leaves apostrophes alone, but statusString() puts the address
            // between apostrophes, so they are replaced separately here and below.
            return Theme::instance()->updateCheckUrl().toHtmlEscaped().replace(QLatin1Char('\''), QLatin1String("&#39;"));
        }
        return url.toString(QUrl::FullyEncoded).toHtmlEscaped().replace(QLatin1Char('\''), QLatin1String("&#39;"));
    }
}

KZUpdater::KZUpdater(const QUrl &url)
    : _updateUrl(url)
    , _accessManager(new AccessManager(this))
    , _timeoutWatchdog(new QTimer(this))
{
    _timeoutWatchdog->setObjectName(QStringLiteral("updateCheckWatchdog"));
    connect(_timeoutWatchdog, &QTimer::timeout, this, &KZUpdater::slotTimedOut);
}

void KZUpdater::checkForUpdate()
{
    QNetworkReply *reply = _accessManager->get(QNetworkRequest(_updateUrl));
    // Starting a running timer restarts it, so the 30 s count from the newest request.
    _timeoutWatchdog->start(watchdogIntervalMs);
    connect(reply, &QNetworkReply::finished, this, &KZUpdater::slotVersionInfoArrived);
    setDownloadState(CheckingServer);
}

void KZUpdater::backgroundCheckForUpdate()
{
    // CheckingServer lands in the default branch, so a tick during a check sends nothing. After a
    // time-out the next tick tries again.
    switch (_state) {
    case Unknown:
    case UpToDate:
    case DownloadTimedOut:
        qCInfo(lcUpdater) << "Checking for available update";
        checkForUpdate();
        break;
    case UpdateOnlyAvailableThroughSystem:
        qCInfo(lcUpdater) << "Update is only available through system, skip check.";
        break;
    default:
        break;
    }
}

QString KZUpdater::statusString() const
{
    const QString appName = Theme::instance()->appNameGUI();
    switch (_state) {
    case Unknown:
        return tr("Update status is unknown: Did not check for new updates.");
    case CheckingServer:
        return tr("Checking update server ...");
    case DownloadTimedOut:
        return tr("Could not check for new updates.");
    case UpdateOnlyAvailableThroughSystem:
        // The three values go into one arg() call because it replaces all markers in a single
        // pass. With chained calls, a "%2F" in the address or a "%3" in the version could be taken
        // for a marker.
        return tr("New %1 version %2 is available. Please click <a href='%3'>here</a> to download the update.")
            .arg(appName.toHtmlEscaped(), _updateInfo.version().toHtmlEscaped(), safeWebLink(_updateInfo.web()));
    default:
        return tr("No updates available. Your installation is at the latest version.");
    }
}

void KZUpdater::setDownloadState(DownloadState state)
{
    // The previous state is kept to tell an entry into the state from a repeated assignment, which
    // must not announce again. _updateInfo has to be filled before the call, as statusString()
    // reads the version and the link from it.
    const int previous = _state;
    _state = state;
    emit downloadStateChanged();
    if (state == UpdateOnlyAvailableThroughSystem && previous != UpdateOnlyAvailableThroughSystem)
        emit newUpdateAvailable(tr("Update Check"), statusString());
}

void KZUpdater::slotVersionInfoArrived()
{
    _timeoutWatchdog->stop();
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    // Deletion waits for the event loop: the reply is still emitting the signal that led here, and
    // its error and body are read below.
    reply->deleteLater();
    // A failed check says so and lets the next scheduled check try again; "checking" would stay for the run.
    if (reply->error() != QNetworkReply::NoError) {
        qCWarning(lcUpdater) << "Failed to reach version check url: " << reply->errorString();
        setDownloadState(DownloadTimedOut);
        return;
    }

    bool ok = false;
    // A body that cannot be parsed leaves an empty record here, replacing what an earlier check
    // had found.
    _updateInfo = UpdateInfo::parseString(QString::fromUtf8(reply->readAll()), &ok);
    if (ok) {
        versionInfoArrived(_updateInfo);
    } else {
        qCWarning(lcUpdater) << "Could not parse update information.";
        setDownloadState(DownloadTimedOut);
    }
}

void KZUpdater::slotTimedOut()
{
    setDownloadState(DownloadTimedOut);
}

PassiveUpdateNotifier::PassiveUpdateNotifier(const QUrl &url)
    : KZUpdater(url)
{
}

void PassiveUpdateNotifier::backgroundCheckForUpdate()
{
    KZUpdater::backgroundCheckForUpdate();
}

void PassiveUpdateNotifier::versionInfoArrived(const UpdateInfo &info)
{
    // Both versions are compared as packed numbers, so 3.10.0 counts as newer than 3.2.0, which a
    // text comparison would order the other way round. An equal version or an empty one in the
    // document means up to date.
    const qint64 current = Helper::currentVersionToInt();
    const qint64 offered = Helper::stringVersionToInt(info.version());
    if (info.version().isEmpty() || current >= offered) {
        qCInfo(lcUpdater) << "Client is on latest version!";
        setDownloadState(UpToDate);
    } else {
        // Announce only: the user fetches the new version from its web page and installs it themselves.
        setDownloadState(UpdateOnlyAvailableThroughSystem);
    }
}

UpdaterScheduler::UpdaterScheduler(QObject *parent)
    : QObject(parent)
    , _updateCheckTimer(this)
    , _firstCheckTimer(this)
{
    _updateCheckTimer.setObjectName(QStringLiteral("updateCheckTimer"));
    _firstCheckTimer.setObjectName(QStringLiteral("firstUpdateCheckTimer"));
    connect(&_updateCheckTimer, &QTimer::timeout, this, &UpdaterScheduler::slotTimerFired);

    // Without a usable update address instance() gives null, which the cast passes through:
    // nothing is connected, while the timers below run all the same.
    if (auto *updater = qobject_cast<KZUpdater *>(Updater::instance())) {
        connect(updater, &KZUpdater::newUpdateAvailable, this, &UpdaterScheduler::updaterAnnouncement);
        connect(updater, &KZUpdater::requestRestart, this, &UpdaterScheduler::requestRestart);
    }

    _firstCheckTimer.setSingleShot(true);
    connect(&_firstCheckTimer, &QTimer::timeout, this, &UpdaterScheduler::slotTimerFired);
    _firstCheckTimer.start(firstCheckDelayMs);

    _updateCheckTimer.start(ConfigFile().updateCheckInterval());
}

void UpdaterScheduler::slotTimerFired()
{
    // The interval is applied before the skip test, so a change takes hold even while checks are
    // switched off. It is set only when it differs, because setInterval() on a running timer
    // starts the wait afresh.
    const auto interval = ConfigFile().updateCheckInterval();
    if (interval != _updateCheckTimer.intervalAsDuration()) {
        _updateCheckTimer.setInterval(interval);
        qCInfo(lcUpdater) << "Setting new update check interval " << interval.count();
    }

    if (ConfigFile().skipUpdateCheck()) {
        qCInfo(lcUpdater) << "Skipping update check because of config file";
        return;
    }

    if (Updater *updater = Updater::instance())
        updater->backgroundCheckForUpdate();
}

} // namespace KZM
