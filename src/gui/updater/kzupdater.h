#pragma once

#include "updater.h"
#include "updateinfo.h"

#include <QPointer>
#include <QTimer>
#include <QUrl>

class QNetworkReply;

namespace KZM {

class AccessManager;

/**
 * An updater that asks the update server with one GET and reads its update document. A check that has no
 * answer after 30 s counts as timed out; a late answer still counts. Main thread only.
 */
class KZUpdater : public Updater
{
    Q_OBJECT
public:
    /** The numbers are fixed: settings pages and the scheduler rely on them. 3 to 5 are never entered. */
    enum DownloadState {
        Unknown = 0,
        CheckingServer = 1,
        UpToDate = 2,
        Downloading = 3,
        DownloadComplete = 4,
        DownloadFailed = 5,
        DownloadTimedOut = 6,
        UpdateOnlyAvailableThroughSystem = 7,
    };
    Q_ENUM(DownloadState)

    /** @p url is asked as it is, query included. */
    explicit KZUpdater(const QUrl &url);

    /** Sends one check now, whatever the state. */
    void checkForUpdate() override;

    int downloadState() const { return _state; }
    /** The translated text of the current state; a newer version comes with a link to its web page. */
    QString statusString() const;
    QUrl updateUrl() const { return _updateUrl; }
    UpdateInfo updateInfo() const { return _updateInfo; }

Q_SIGNALS:
    /** On every state assignment, also an unchanged one. */
    void downloadStateChanged();
    /** A newer version was found (once per entry into that state). */
    void newUpdateAvailable(const QString &header, const QString &message);
    /** Never sent by this program: it installs nothing itself. */
    void requestRestart();

public Q_SLOTS:
    /** Checks unless a check runs or a newer version is already known. */
    void backgroundCheckForUpdate() override;

protected:
    virtual void versionInfoArrived(const UpdateInfo &info) = 0;
    void setDownloadState(DownloadState state);

private Q_SLOTS:
    void slotVersionInfoArrived();
    void slotTimedOut();

private:
    Q_DISABLE_COPY(KZUpdater)

    QUrl _updateUrl;
    int _state = Unknown;
    AccessManager *_accessManager;
    QTimer *_timeoutWatchdog;
    UpdateInfo _updateInfo;
};

/**
 * The program's updater: it only tells the user that a newer version exists and where to get it. Nothing is
 * downloaded, installed or started by the program itself.
 */
class PassiveUpdateNotifier : public KZUpdater
{
    Q_OBJECT
public:
    explicit PassiveUpdateNotifier(const QUrl &url);

    /** Always false: nothing to do at start-up. */
    bool handleStartup() override { return false; }
    void backgroundCheckForUpdate() override;

private:
    void versionInfoArrived(const UpdateInfo &info) override;
};

/**
 * Runs the background update check: once 3 s after it is made, then every configured update check interval
 * (re-read at every tick). Passes the updater's announcements on. Made once by the application object.
 */
class UpdaterScheduler : public QObject
{
    Q_OBJECT
public:
    explicit UpdaterScheduler(QObject *parent);

Q_SIGNALS:
    /** A message for the tray. */
    void updaterAnnouncement(const QString &title, const QString &msg);
    void requestRestart();

private Q_SLOTS:
    void slotTimerFired();

private:
    Q_DISABLE_COPY(UpdaterScheduler)

    QTimer _updateCheckTimer;
    QTimer _firstCheckTimer;
};

} // namespace KZM
