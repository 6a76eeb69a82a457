#pragma once

#include "activitydata.h"
#include "progressdispatcher.h"
#include "steadyclock.h"
#include "syncfileitem.h"

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>

class QNetworkReply;
class QProgressIndicator;
class QVBoxLayout;

namespace KZM {

class AccountState;
class ActivityItemDelegate;
class ActivityListModel;
class NotificationConfirmJob;

namespace Ui {
    class ActivityWidget;
}

/**
 * The list area of an account's activity page: feeds the account's activity model from sync runs and
 * notification fetches, carries out the rows' buttons (notification actions, links, revealing files),
 * announces new notifications through guiLog() and reports a run's conflict files. Main thread only.
 */
class ActivityWidget : public QWidget
{
    Q_OBJECT
public:
    /**
     * @p accountState is not owned. The notifications announced for it are kept in its settings, so that a
     * notification pops up once, also over restarts of the program.
     */
    explicit ActivityWidget(AccountState *accountState, QWidget *parent = nullptr);
    ~ActivityWidget() override;

    QSize sizeHint() const override { return QSize(800, 500); }
    void showLabels();
    void checkActivityWidgetVisibility();
    ActivityListModel *model() const { return _model; }

public Q_SLOTS:
    void slotRefreshActivities();
    void slotRefreshNotifications();
    void slotRemoveAccount();
    void slotAccountActivityStatus(int statusCode);
    void addError(const QString &folderAlias, const QString &message, KZM::ErrorCategory category);
    void slotProgressInfo(const QString &folder, const KZM::ProgressInfo &progress);
    void slotItemCompleted(const QString &folder, const KZM::SyncFileItemPtr &item);
    void slotOpenFile(const QModelIndex &index);

Q_SIGNALS:
    /** A new notification to announce: title and message of a desktop pop-up. */
    void guiLog(const QString &title, const QString &message);
    /** Rows were added, or the server's activities were listed (also when none came). */
    void rowsInserted();
    /** True when no account of the program has the activity app. */
    void hideActivityTab(bool hide);

private Q_SLOTS:
    void slotBuildNotificationDisplay(const KZM::ActivityList &list);
    void slotSendNotificationRequest(const QString &accountName, const QString &link, const QByteArray &verb, int row);
    void slotNotifyNetworkError(QNetworkReply *reply);
    void slotNotifyServerFinished(const QString &reply, int replyCode);
    void slotNotificationRequestFinished(int statusCode);
    void slotPrimaryButtonClickedOnListView(const QModelIndex &index);
    void slotSecondaryButtonClickedOnListView(const QModelIndex &index);

private:
    Activity localEntry(Activity::Type type, const QString &folderAlias) const;
    /** Sends an action of @p entry, which its end removes when the server agreed. */
    void sendNotificationRequest(const Activity &entry, const QString &accountName, const QString &link,
        const QByteArray &verb, int row);
    /** Counts a request as ended, once per request. */
    bool endRequest(NotificationConfirmJob *job);
    /** Pop-ups for the notifications new to the user: the first few, and one that counts the rest. */
    void announce(const ActivityList &fresh);
    QList<qlonglong> announcedNotifications();
    void setAnnouncedNotifications(const QList<qlonglong> &ids);

    std::unique_ptr<Ui::ActivityWidget> _ui;
    ActivityListModel *_model;
    ActivityItemDelegate *_delegate;
    QPointer<AccountState> _accountState;
    QSet<QString> _accountsLackingActivities;
    /** The ids of the notifications announced for the account, latest first; read from its settings once. */
    std::optional<QList<qlonglong>> _announced;
    int _runningRequests = 0;
    /** The entry each running action request is for, so that its end removes that entry whatever row it is in. */
    QHash<NotificationConfirmJob *, Activity> _requestEntries;
    const QString _acceptText;
    const QString _remoteShareType;
};

/**
 * An account's activity page in the settings window: a busy indicator above the list area. It asks the server
 * again when shown, on its timer (once the window set the interval) and when the window asks, never twice
 * within 15 seconds. Main thread only.
 */
class ActivitySettings : public QWidget
{
    Q_OBJECT
public:
    /** @p accountState is not owned; @p clock times the 15-second pause between checks. */
    explicit ActivitySettings(AccountState *accountState, QWidget *parent = nullptr, SteadyClock clock = systemSteadyClock());
    ~ActivitySettings() override;

    QSize sizeHint() const override { return QSize(800, 500); }
    ActivityWidget *activityWidget() const { return _activityWidget; }

public Q_SLOTS:
    void setNotificationRefreshInterval(std::chrono::milliseconds interval);
    void slotRefresh();
    /** The account is going away: the page stops asking the server and forgets the account. */
    void slotRemoveAccount();

Q_SIGNALS:
    void guiLog(const QString &title, const QString &message);

protected:
    bool event(QEvent *e) override;

private Q_SLOTS:
    void slotRegularNotificationCheck();
    void slotDisplayActivities();

private:
    QVBoxLayout *_layout;
    ActivityWidget *_activityWidget;
    QProgressIndicator *_busyIndicator;
    QTimer _checkTimer;
    QHash<AccountState *, std::optional<std::chrono::milliseconds>> _lastCheck;
    QPointer<AccountState> _accountState;
    SteadyClock _clock;
};

} // namespace KZM
