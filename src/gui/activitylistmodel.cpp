/*
 * Presents several separately kept lists as one flat list model: sync errors, a single summary row
 * for ignored files, notifications, sync items and server activities, in that order. No rows are
 * reported until showRows() has announced them all at once; from then on insertEntry(),
 * removeEntry() and clearPart() announce each change with row numbers from firstRow(). Server
 * activities arrive in pages: fetchMore() starts a job, slotActivitiesReceived() files its entries
 * and moves the offset on, and an empty page ends the fetching. Refreshing or removing the account
 * cuts off a running job and starts the count again.
 */
#include "activitylistmodel.h"

#include "accountmanager.h"
#include "accountstate.h"
#include "folderman.h"
#include "jsonapijob.h"
#include "servernotificationhandler.h"

#include <QIcon>
#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QUrlQuery>
#include <QWidget>

#include <algorithm>

namespace KZM {

Q_LOGGING_CATEGORY(lcActivity, "corbelle.gui.activity", QtInfoMsg)

namespace {
    const char activityPathC[] = "ocs/v2.php/cloud/activity";
    const int pageSize = 100;

    // Statuses not named here, 0 included, get the plain sync icon.
    QString syncItemIcon(int status)
    {
        switch (status) {
        case 1: // fatal error
        case 2: // normal error
        case 9: // detail error
        case 10: // blacklisted
            return QStringLiteral(":/client/resources/state-error.svg");
        case 3: // soft error
        case 5: // conflict
        case 7: // file locked
        case 8: // restoration
            return QStringLiteral(":/client/resources/state-warning.svg");
        case 6: // file ignored
            return QStringLiteral(":/client/resources/state-info.svg");
        default:
            return QStringLiteral(":/client/resources/state-sync.svg");
        }
    }
}

ActivityListModel::ActivityListModel(AccountState *accountState, QWidget *parent)
    : QAbstractListModel(parent)
    , _accountState(accountState)
{
    Activity::registerMetaTypes();
}

int ActivityListModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: rows have no children.
    return _rowsShown && !parent.isValid() ? partRows() : 0;
}

// The 1 is the summary row, which is counted even while no file has been ignored, so the result is
// never 0. With 2 errors, 3 notifications, no sync items and 10 activities it is 16.
int ActivityListModel::partRows() const
{
    return _errorList.size() + 1 + _notificationList.size() + _syncItemList.size() + _serverActivityList.size();
}

// Finds the part by its address, so the argument has to be the member itself; a copy would be
// taken for the server activities. With 2 errors and 3 notifications, notifications start at row
// 3, and sync items at row 6.
int ActivityListModel::firstRow(const ActivityList &part) const
{
    // Errors, the ignored-files summary, notifications, sync items, server activities.
    int row = 0;
    if (&part == &_errorList)
        return row;
    row += _errorList.size() + 1;
    if (&part == &_notificationList)
        return row;
    row += _notificationList.size();
    if (&part == &_syncItemList)
        return row;
    return row + _syncItemList.size();
}

// The reverse of firstRow(): takes each part's size off the row until it falls inside one. With 2
// errors, row 4 becomes 2, then 1 after the summary, which is the second notification. The pointer
// leads into the lists, so it must not be kept across a change to them. Null for a row out of
// range or while no rows are shown.
const Activity *ActivityListModel::rowEntry(int row) const
{
    if (!_rowsShown || row < 0)
        return nullptr;
    if (row < _errorList.size())
        return &_errorList.at(row);
    row -= _errorList.size();
    if (row == 0)
        return &_ignoredFilesEntry;
    row -= 1;
    for (const ActivityList *part : { &_notificationList, &_syncItemList, &_serverActivityList }) {
        if (row < part->size())
            return &part->at(row);
        row -= part->size();
    }
    return nullptr;
}

Activity ActivityListModel::entryAt(int row) const
{
    const Activity *entry = rowEntry(row);
    return entry ? *entry : Activity();
}

void ActivityListModel::showRows()
{
    if (_rowsShown)
        return;
    // Covers whatever the lists hold by now in one insertion. The last row is never below 0, since
    // the summary row is part of the count.
    beginInsertRows(QModelIndex(), 0, partRows() - 1);
    _rowsShown = true;
    endInsertRows();
}

// Relies on the part being sorted by operator<, newest first, and keeps it so. The flag decides
// among equal times: for a new 11:00 entry in 12:00, 11:00, 11:00, 10:00 the index is 1 with it
// and 3 without.
void ActivityListModel::insertEntry(ActivityList &part, const Activity &activity, bool beforeSameTime)
{
    const auto at = beforeSameTime ? std::lower_bound(part.cbegin(), part.cend(), activity)
                                   : std::upper_bound(part.cbegin(), part.cend(), activity);
    const int index = int(at - part.cbegin());
    // Views still believe the model is empty, so a single inserted row would not match their
    // count. The entry goes in silently and showRows() announces it with all the others.
    if (!_rowsShown) {
        part.insert(index, activity);
        showRows();
        return;
    }
    // Worked out before the list changes, and the change itself stands between begin and end, as
    // views need to keep their own indexes right.
    const int row = firstRow(part) + index;
    beginInsertRows(QModelIndex(), row, row);
    part.insert(index, activity);
    endInsertRows();
}

void ActivityListModel::removeEntry(ActivityList &part, int index)
{
    // As in insertEntry(): nothing was announced yet, so there is no row to take away, only the
    // remaining ones to show.
    if (!_rowsShown) {
        part.removeAt(index);
        showRows();
        return;
    }
    const int row = firstRow(part) + index;
    beginRemoveRows(QModelIndex(), row, row);
    part.removeAt(index);
    endRemoveRows();
}

void ActivityListModel::clearPart(ActivityList &part)
{
    // An empty part has no rows to announce; the range below would end before it starts. Before
    // the rows are shown, clearing needs no announcement either, and unlike removeEntry() this
    // does not show them.
    if (!_rowsShown || part.isEmpty()) {
        part.clear();
        return;
    }
    const int row = firstRow(part);
    beginRemoveRows(QModelIndex(), row, row + part.size() - 1);
    part.clear();
    endRemoveRows();
}

QVariant ActivityListModel::data(const QModelIndex &index, int role) const
{
    const Activity *entry = index.isValid() ? rowEntry(index.row()) : nullptr;
    if (!entry)
        return QVariant();

    const Activity &a = *entry;
    const AccountStatePtr ast = AccountManager::instance()->account(a._accountName);
    // While the model has an account, an entry whose account cannot be found answers no role.
    // Without one, entries still answer, so the code below has to allow for a null ast.
    if (!ast && _accountState)
        return QVariant();

    switch (role) {
    case ActivityIconRole:
        switch (a._type) {
        case Activity::SyncItemType:
            return QIcon(syncItemIcon(a._status));
        case Activity::SyncErrorType:
            return QIcon(QStringLiteral(":/client/resources/state-error.svg"));
        case Activity::ServerNotificationType: {
            // Looked up by the notification's id; a missing icon comes back null and the bell
            // takes its place.
            const QIcon cached = ServerNotificationHandler::iconCache.value(a._id);
            return cached.isNull() ? QIcon(QStringLiteral(":/client/resources/bell.svg")) : cached;
        }
        default:
            return QIcon(QStringLiteral(":/client/resources/activity.png"));
        }
    case AccountNameRole:
        return a._accountName;
    case ObjectTypeRole:
        return a._objectType;
    case ActionLinksRole: {
        QVariantList links;
        // Each link is wrapped in a variant of its own, which is what the delegate unpacks with
        // qvariant_cast.
        for (const ActivityLink &link : a._actionLinks)
            links.append(QVariant::fromValue(link));
        return links;
    }
    case SubjectRole:
        return a._subject;
    case ActivityTypeRole:
        return QVariant::fromValue(a._type);
    case MessageRole:
        return a._message;
    case FilePathRole: {
        if (a._file.isEmpty())
            return QVariant();
        FolderMan *folderMan = FolderMan::instance();
        // An entry of a folder that is gone (or of none at all, like a server activity) has nothing to reveal.
        Folder *folder = folderMan ? folderMan->folder(a._folder) : nullptr;
        if (!folder)
            return QVariant();
        const QStringList paths = folderMan->findFileInLocalFolders(folder->remotePath(), ast ? ast->account() : AccountPtr());
        return paths.isEmpty() ? QVariant() : QVariant(paths.first());
    }
    case LinkRole:
        return a._link;
    case DateTextRole:
        return a.dateText();
    case AccountOnlineRole:
        return ast && ast->isConnected();
    default:
        return QVariant();
    }
}

bool ActivityListModel::canFetchMore(const QModelIndex &) const
{
    // False while a job runs, so a view that asks again on scrolling does not request the same
    // page twice, and false once an empty page has marked the end.
    return _accountState && _accountState->isConnected() && !_fetchDone && !_fetchRunning;
}

bool ActivityListModel::canFetchActivities() const
{
    return _accountState && _accountState->isConnected() && _accountState->account()->capabilities().hasActivities();
}

void ActivityListModel::fetchMore(const QModelIndex &)
{
    if (canFetchActivities()) {
        startFetchJob();
    } else {
        // Nothing can be fetched from the server, but the local entries should still appear and
        // listeners still hear that listing is over. The mark holds until a refresh or the removal
        // of the account resets it.
        _fetchDone = true;
        showRows();
        emit activitiesListed();
    }
}

void ActivityListModel::startFetchJob()
{
    if (!_accountState || !_accountState->isConnected())
        return;
    auto *job = new JsonApiJob(_accountState->account(), QLatin1String(activityPathC), this);
    connect(job, &JsonApiJob::jsonReceived, this, &ActivityListModel::slotActivitiesReceived);

    QUrlQuery params;
    // The offset is the number of entries received so far: 0 for the first page, 100 after one
    // full page.
    params.addQueryItem(QStringLiteral("start"), QString::number(_fetchedCount));
    params.addQueryItem(QStringLiteral("count"), QString::number(pageSize));
    job->addQueryParams(params);

    // Remembered before the job starts, so that dropFetchJob() can find it and canFetchMore()
    // already refuses a second one.
    _fetchJob = job;
    _fetchRunning = true;
    qCInfo(lcActivity) << "Start fetching activities for " << _accountState->account()->displayName();
    job->start();
}

void ActivityListModel::dropFetchJob()
{
    // Only the connection to this model is cut; the job is not stopped or deleted here. Its late
    // answer no longer reaches slotActivitiesReceived(), where it would add old entries and shift
    // the offset.
    if (_fetchJob)
        _fetchJob->disconnect(this);
    _fetchJob.clear();
    _fetchRunning = false;
}

void ActivityListModel::slotActivitiesReceived(const QJsonDocument &json, int statusCode)
{
    // Missing or wrongly typed members yield empty objects and arrays, so an answer without the
    // expected structure looks like an empty page and ends the fetching.
    const QJsonArray activities = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toArray();
    if (!_accountState)
        return;

    if (activities.isEmpty())
        _fetchDone = true;
    // Cleared before the signals go out, so a receiver that asks canFetchMore() sees the request
    // as finished.
    _fetchJob.clear();
    _fetchRunning = false;
    // Counts all elements, also those skipped below, because the server counts its offset over
    // them too.
    _fetchedCount += activities.size();

    emit activityJobStatusCode(statusCode);

    const QString accountName = _accountState->account()->displayName();
    for (const QJsonValue &value : activities) {
        if (!value.isObject())
            continue; // nothing to show for it
        const QJsonObject json = value.toObject();
        Activity a;
        a._type = Activity::ServerActivityType;
        a._accountName = accountName;
        a._id = Activity::idFromJson(json.value(QStringLiteral("id")));
        a._subject = json.value(QStringLiteral("subject")).toString();
        a._message = json.value(QStringLiteral("message")).toString();
        a._file = json.value(QStringLiteral("file")).toString();
        a._link = QUrl(json.value(QStringLiteral("link")).toString());
        a._dateTime = Activity::timeFromJson(json.value(QStringLiteral("date")));
        // After those of the same time: the server's own order stays.
        insertEntry(_serverActivityList, a, false);
    }
    // Needed when the page brought no entry to insert; otherwise insertEntry() has shown the rows
    // already.
    showRows();
    emit activitiesListed();
}

void ActivityListModel::addErrorToActivityList(Activity activity)
{
    qCInfo(lcActivity) << "Error successfully added to the notification list: " << activity._subject;
    // Goes before errors of the same time, so of several reported in the same second the latest
    // stands on top.
    insertEntry(_errorList, activity, true);
}

void ActivityListModel::addIgnoredFileToList(Activity newActivity)
{
    qCInfo(lcActivity) << "First checking for duplicates then add file to the notification list of ignored files: "
                       << newActivity._file;

    if (_ignoredFileList.isEmpty()) {
        // The first ignored file lends the summary row all its fields; only the subject is
        // replaced by the general text.
        _ignoredFilesEntry = newActivity;
        _ignoredFilesEntry._subject = tr("Files from the ignore list as well as symbolic links are not synced. This includes:");
        _ignoredFileList.append(newActivity);
    } else {
        for (const Activity &activity : qAsConst(_ignoredFileList)) {
            if (activity._file == newActivity._file)
                return;
        }
        _ignoredFilesEntry._message.append(QStringLiteral(", ") + newActivity._file);
    }
    if (_rowsShown) {
        // The summary sits directly before the first notification. Its row is there from the
        // start, so a change to it is announced as changed data and not as an insertion.
        const QModelIndex summary = index(firstRow(_notificationList) - 1);
        emit dataChanged(summary, summary);
    }
}

void ActivityListModel::addNotificationToActivityList(Activity activity)
{
    qCInfo(lcActivity) << "Notification successfully added to the notification list: " << activity._subject;
    insertEntry(_notificationList, activity, true);
}

void ActivityListModel::clearNotifications()
{
    qCInfo(lcActivity) << "Clear the notifications";
    clearPart(_notificationList);
    // Clearing alone leaves hidden rows hidden, so they are shown here even if there was nothing
    // to clear.
    showRows();
}

void ActivityListModel::removeActivityFromActivityList(int row)
{
    if (const Activity *entry = rowEntry(row))
        removeActivityFromActivityList(*entry);
}

void ActivityListModel::addSyncFileItemToActivityList(Activity activity)
{
    qCInfo(lcActivity) << "Successfully added to the activity list: " << activity._subject;
    insertEntry(_syncItemList, activity, true);
}

void ActivityListModel::removeActivityFromActivityList(Activity activity)
{
    qCInfo(lcActivity) << "Activity/Notification/Error successfully dismissed: " << activity._subject;
    qCInfo(lcActivity) << "Trying to remove Activity/Notification/Error from view... ";

    ActivityList *list = &_errorList;
    if (activity._type == Activity::ServerActivityType)
        list = &_serverActivityList;
    else if (activity._type == Activity::ServerNotificationType)
        list = &_notificationList;

    // Uses operator==, so kind, id and account decide and a copy with other texts still matches.
    // The first match is removed; without one the model stays as it is.
    const int index = list->indexOf(activity);
    if (index < 0)
        return;
    qCInfo(lcActivity) << "Activity/Notification/Error successfully removed from the list.";
    qCInfo(lcActivity) << "Updating Activity/Notification/Error view.";
    removeEntry(*list, index);
}

void ActivityListModel::slotRefreshActivity()
{
    // An answer still on its way belongs to the list being dropped.
    dropFetchJob();
    clearPart(_serverActivityList);
    _fetchDone = false;
    // The offset has to return to 0 together with the emptied list, or the next request would skip
    // the newest entries.
    _fetchedCount = 0;
    fetchMore(QModelIndex());
}

void ActivityListModel::slotRemoveAccount()
{
    // Announced as a reset: a view must not keep rows that are gone.
    beginResetModel();
    // Makes rowCount() answer 0 when the views ask again at the end of the reset.
    _rowsShown = false;
    _serverActivityList.clear();
    endResetModel();
    // From here on canFetchMore() is false and startFetchJob() returns at once, so no new request
    // begins for the removed account; the one possibly running is dropped next.
    _accountState = nullptr;
    dropFetchJob();
    _fetchDone = false;
    _fetchedCount = 0;
}

} // namespace KZM
