#pragma once

#include "activitydata.h"

#include <QAbstractListModel>
#include <QJsonDocument>
#include <QPointer>

namespace KZM {

class AccountState;
class JsonApiJob;

/**
 * The rows of one account's activity page: sync errors and failed items, one summary of ignored files,
 * server notifications, completed sync items and the server's activity stream (fetched page by page as the
 * view asks for more), each part newest first. The rows appear with the first change; after that each change
 * inserts or removes its own rows, so that adding an entry costs the same however long the list is. Main
 * thread only.
 */
class ActivityListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    enum ActivityRole {
        ActivityIconRole = Qt::UserRole + 1,
        AccountNameRole = Qt::UserRole + 3,
        ObjectTypeRole,
        ActionLinksRole,
        SubjectRole,
        ActivityTypeRole,
        MessageRole,
        FilePathRole,
        LinkRole,
        DateTextRole,
        AccountOnlineRole,
    };
    Q_ENUM(ActivityRole)

    /** @p accountState is not owned; once it is destroyed the model fetches nothing more. */
    ActivityListModel(AccountState *accountState, QWidget *parent);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    /** Asks the server for the next page of activities, or ends the paging when that cannot be done. */
    void fetchMore(const QModelIndex &parent) override;
    /** True while the account is connected and more pages may come and none is being fetched. */
    bool canFetchMore(const QModelIndex &parent) const override;

    /** These put the entry into its place in its part: before older ones and those of the same time. */
    void addErrorToActivityList(Activity activity);
    void addNotificationToActivityList(Activity activity);
    void addSyncFileItemToActivityList(Activity activity);
    /** Adds the file to the ignored-files summary, shown once the rows are. */
    void addIgnoredFileToList(Activity newActivity);
    void clearNotifications();
    /** Removes the first entry equal to @p activity from its part; nothing when there is none. */
    void removeActivityFromActivityList(Activity activity);
    /** Removes the entry now shown in @p row; nothing for a row that does not exist. */
    void removeActivityFromActivityList(int row);

    ActivityList errorEntries() const { return _errorList; }
    /** The entry shown in @p row; an empty entry for a row that does not exist. */
    Activity entryAt(int row) const;

public Q_SLOTS:
    /** Forgets the server activities and fetches them again from the first. */
    void slotRefreshActivity();
    /** The account is going away: forget its server activities and stop asking the server. */
    void slotRemoveAccount();

Q_SIGNALS:
    /** Once per received page, with its status code (999: the server has no activity app for the account). */
    void activityJobStatusCode(int statusCode);
    /**
     * The server's activities are listed as far as asked for: after each answer to a page request (also one
     * that brought none) and when paging ends without asking the server.
     */
    void activitiesListed();

private Q_SLOTS:
    void slotActivitiesReceived(const QJsonDocument &json, int statusCode);

private:
    void startFetchJob();
    /** Forgets the page request on its way: its answer is not listed. */
    void dropFetchJob();
    bool canFetchActivities() const;

    /** The entry of @p row, or null. */
    const Activity *rowEntry(int row) const;
    /** The row of the first entry of @p part, one of the entry lists. */
    int firstRow(const ActivityList &part) const;
    int partRows() const;
    /** Announces all rows, the first time something changed. */
    void showRows();
    /** Puts @p activity into @p part, newest first: before entries of the same time, or after them. */
    void insertEntry(ActivityList &part, const Activity &activity, bool beforeSameTime);
    void removeEntry(ActivityList &part, int index);
    void clearPart(ActivityList &part);

    ActivityList _serverActivityList;
    ActivityList _syncItemList;
    ActivityList _notificationList;
    ActivityList _ignoredFileList;
    Activity _ignoredFilesEntry;
    ActivityList _errorList;
    /** False until the first change and again once the account is removed: no rows then. */
    bool _rowsShown = false;
    QPointer<AccountState> _accountState;
    QPointer<JsonApiJob> _fetchJob;
    bool _fetchRunning = false;
    bool _fetchDone = false;
    int _fetchedCount = 0;
};

} // namespace KZM
