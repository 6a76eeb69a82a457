/*
 * Turns sync events and server notifications into rows of the activity list, and row clicks into
 * server requests, browser pages or file-manager windows. ActivitySettings decides when to ask the
 * server and passes that on to its ActivityWidget, which fills the model; the model's signals come
 * back as rowsInserted and take the busy indicator away. Ids of announced notifications live in
 * the account's settings, so that the next fetch can tell new ones from known ones. An action
 * request is tracked from its start until its job finishes, fails or is destroyed, and
 * notifications are not fetched while one is running.
 */
#include "activitywidget.h"

#include "accountmanager.h"
#include "accountstate.h"
#include "activityitemdelegate.h"
#include "activitylistmodel.h"
#include "configfile.h"
#include "folder.h"
#include "folderman.h"
#include "guiutility.h"
#include "logger.h"
#include "notificationconfirmjob.h"
#include "openfilemanager.h"
#include "servernotificationhandler.h"
#include "syncengine.h"
#include "ui_activitywidget.h"
#include "widgets/qprogressindicator.h"

#include <QCursor>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMenu>
#include <QNetworkReply>
#include <QSettings>
#include <QVBoxLayout>

namespace KZM {

Q_DECLARE_LOGGING_CATEGORY(lcActivity)

using namespace std::chrono_literals;

namespace {
    // New notifications of one fetch that get a pop-up each; a pop-up counts the rest.
    constexpr int popupsPerFetch = 3;
    // Notifications remembered as announced per account, across starts: those the server lists and the latest
    // of those it listed before (a server that lists nothing once does not make them all new again).
    constexpr int maxRememberedNotifications = 1000;
    // Settings key, read and written through the account's own settings, so each account keeps its
    // own list of ids.
    const char announcedNotificationsC[] = "announcedNotifications";
    // Least time between two checks of one account by ActivitySettings::slotRefresh(), whatever
    // triggers them.
    constexpr auto minimumCheckDistance = 15000ms;
    const char propertyActivityRowC[] = "activityRow";
}

ActivityWidget::ActivityWidget(AccountState *accountState, QWidget *parent)
    : QWidget(parent)
    , _ui(std::make_unique<Ui::ActivityWidget>())
    , _accountState(accountState)
    , _acceptText(tr("Accept"))
    , _remoteShareType(QStringLiteral("remote_share"))
{
    _ui->setupUi(this);

    _model = new ActivityListModel(accountState, this);
    _delegate = new ActivityItemDelegate;
    // A view does not take ownership of its item delegate, so the widget becomes its parent and
    // deletes it.
    _delegate->setParent(this);
    _ui->_activityList->setMinimumWidth(400);
    _ui->_activityList->setAlternatingRowColors(true);
    // Every row is as high as the next, and a long list is laid out a batch at a time between events: a new
    // row costs the same however many the list holds (a first sync brings tens of thousands).
    _ui->_activityList->setUniformItemSizes(true);
    _ui->_activityList->setLayoutMode(QListView::Batched);
    _ui->_activityList->setItemDelegate(_delegate);
    _ui->_activityList->setModel(_model);
    _ui->_bottomLabel->hide();

    showLabels();

    connect(_model, &ActivityListModel::activityJobStatusCode, this, &ActivityWidget::slotAccountActivityStatus);
    connect(_model, &QAbstractItemModel::rowsInserted, this, &ActivityWidget::rowsInserted);
    // A page that brings no rows inserts nothing, so this signal is what then ends the wait of
    // whoever listens to rowsInserted.
    connect(_model, &ActivityListModel::activitiesListed, this, &ActivityWidget::rowsInserted);
    connect(_delegate, &ActivityItemDelegate::primaryButtonClickedOnItemView, this, &ActivityWidget::slotPrimaryButtonClickedOnListView);
    connect(_delegate, &ActivityItemDelegate::secondaryButtonClickedOnItemView, this, &ActivityWidget::slotSecondaryButtonClickedOnListView);
    connect(_ui->_activityList, &QListView::activated, this, &ActivityWidget::slotOpenFile);

    // The dispatcher is one object for the whole program and reports folders of every account.
    // slotItemCompleted() and addError() therefore compare the folder's account with this widget's
    // before adding a row.
    ProgressDispatcher *dispatcher = ProgressDispatcher::instance();
    connect(dispatcher, &ProgressDispatcher::progressInfo, this, &ActivityWidget::slotProgressInfo);
    connect(dispatcher, &ProgressDispatcher::itemCompleted, this, &ActivityWidget::slotItemCompleted);
    connect(dispatcher, &ProgressDispatcher::syncError, this, &ActivityWidget::addError);
}

// Defined here because the header only forward-declares Ui::ActivityWidget, and unique_ptr needs
// the complete type to delete it.
ActivityWidget::~ActivityWidget() = default;

void ActivityWidget::slotRefreshActivities()
{
    _model->slotRefreshActivity();
}

void ActivityWidget::slotRemoveAccount()
{
    _model->slotRemoveAccount();
    // From here on slotItemCompleted(), addError() and slotAccountActivityStatus() return early,
    // so signals of a sync still running add no rows for the removed account.
    _accountState = nullptr;
}

void ActivityWidget::showLabels()
{
    // Hidden first and shown again only when some name is left, so an account that gets its
    // activities back also loses its line here.
    _ui->_bottomLabel->hide();
    QString t;
    // The label shows rich text, so the name is escaped: a "<" in a display name must appear as a
    // character, not start a tag.
    for (const QString &name : qAsConst(_accountsLackingActivities))
        t.append(tr("<br/>Account %1 does not have activities enabled.").arg(name.toHtmlEscaped()));
    if (!t.isEmpty()) {
        _ui->_bottomLabel->setTextFormat(Qt::RichText);
        _ui->_bottomLabel->setText(t);
        _ui->_bottomLabel->show();
    }
}

void ActivityWidget::slotAccountActivityStatus(int statusCode)
{
    if (!_accountState || !_accountState->account())
        return;
    const QString name = _accountState->account()->displayName();
    // 999 is the model's mark for a server without the activity app. Any other code, a failed
    // request included, takes the name out of the set again.
    if (statusCode == 999)
        _accountsLackingActivities.insert(name);
    else
        _accountsLackingActivities.remove(name);
    // The visibility check and the labels both read the set just changed, so they come after the
    // update.
    checkActivityWidgetVisibility();
    showLabels();
}

void ActivityWidget::checkActivityWidgetVisibility()
{
    // Compares counts, not names: with one account, its name in the set hides the list; with two
    // accounts and one name in the set, the list stays visible.
    const bool hide = _accountsLackingActivities.count() == AccountManager::instance()->accounts().count();
    _ui->_activityList->setVisible(!hide);
    emit hideActivityTab(hide);
}

// Fills in what sync items and sync errors have in common. The caller must have checked
// _accountState, since it is dereferenced here without a test. The folder alias is what
// slotProgressInfo() later uses to find the folder's entries again.
Activity ActivityWidget::localEntry(Activity::Type type, const QString &folderAlias) const
{
    Activity activity;
    activity._type = type;
    // Local entries get ids of their own, so that one of them can be told from another when it is removed.
    activity._id = Activity::nextLocalId();
    activity._accountName = _accountState->account()->displayName();
    activity._folder = folderAlias;
    return activity;
}

// Sorts a finished item into one of three parts of the model by its status: synced items, the
// summary of ignored files, or errors. Items of unknown folders or of other accounts are dropped.
void ActivityWidget::slotItemCompleted(const QString &folder, const SyncFileItemPtr &item)
{
    FolderMan *folderMan = FolderMan::instance();
    Folder *f = folderMan ? folderMan->folder(folder) : nullptr;
    if (!f || !_accountState || f->accountState() != _accountState.data() || !item)
        return;

    qCWarning(lcActivity) << "Item " << item->file << " retrieved resulted in " << item->errorString;

    Activity activity = localEntry(Activity::SyncItemType, folder);
    activity._status = item->status;
    activity._dateTime = QDateTime::currentDateTime();
    activity._message = item->originalFile;
    activity._link = _accountState->account()->url();
    // Relative to the folder: slotProgressInfo() puts f->path() in front of it to see whether the
    // file still exists.
    activity._file = item->file;

    if (item->status == SyncFileItem::NoStatus || item->status == SyncFileItem::Success) {
        qCWarning(lcActivity) << "Item " << item->file << " retrieved successfully.";
        // The two prepends build the text from the back: "a.txt" becomes " a.txt" and then "Synced
        // a.txt".
        activity._message.prepend(QLatin1Char(' '));
        activity._message.prepend(tr("Synced"));
        _model->addSyncFileItemToActivityList(activity);
        return;
    }
    qCWarning(lcActivity) << "Item " << item->file << " retrieved resulted in error " << item->errorString;
    activity._subject = item->errorString;
    // Conflicts are not ignored files, so they land in the error list, which is where
    // slotProgressInfo() collects them when the run is done.
    if (item->status == SyncFileItem::FileIgnored)
        _model->addIgnoredFileToList(activity);
    else
        _model->addErrorToActivityList(activity);
}

// Adds an error that concerns the folder as a whole rather than one file: the row shows the
// folder's short path as its message and the error text as its subject. It goes into the error
// list under the folder's alias, so a later run of that folder can remove it.
void ActivityWidget::addError(const QString &folderAlias, const QString &message, ErrorCategory)
{
    FolderMan *folderMan = FolderMan::instance();
    Folder *f = folderMan ? folderMan->folder(folderAlias) : nullptr;
    if (!f || !_accountState || f->accountState() != _accountState.data())
        return;

    qCWarning(lcActivity) << "Item " << f->shortGuiLocalPath() << " retrieved resulted in " << message;

    Activity activity = localEntry(Activity::SyncErrorType, folderAlias);
    activity._status = SyncFileItem::FileLocked; // 7 marks a sync error
    activity._dateTime = QDateTime::currentDateTime();
    activity._subject = message;
    activity._message = f->shortGuiLocalPath();
    activity._link = QUrl(f->shortGuiLocalPath());
    _model->addErrorToActivityList(activity);
}

// Acts at two points of a run. At Reconcile it removes the folder's error entries that this run
// will find again if they still hold, so that they do not pile up; at Done it reports the conflict
// files among the entries then present.
void ActivityWidget::slotProgressInfo(const QString &folder, const ProgressInfo &progress)
{
    if (progress.status() == ProgressInfo::Reconcile) {
        FolderMan *folderMan = FolderMan::instance();
        Folder *f = folderMan ? folderMan->folder(folder) : nullptr;
        if (!f)
            return;
        const SyncEngine &engine = f->syncEngine();
        const LocalDiscoveryStyle style = engine.previousDiscoveryStyle();
        // errorEntries() returns a copy, so the loop can remove entries from the model without
        // disturbing its own iteration.
        const ActivityList entries = _model->errorEntries();
        for (const Activity &activity : entries) {
            if (activity._folder != folder)
                continue;
            // With this style all of the folder's error entries go, without a look at their files.
            if (style == FilesystemOnly) {
                _model->removeActivityFromActivityList(activity);
                continue;
            }
            // The entry goes when its file is gone, or when this run reads the file's directory anew.
            if (!QFileInfo::exists(f->path() + activity._file)) {
                _model->removeActivityFromActivityList(activity);
                continue;
            }
            // The directory relative to the folder: "docs/a.txt" gives "docs", while "a.txt" gives
            // ".", which becomes the empty path that stands for the folder's root.
            QString dir = QFileInfo(activity._file).dir().path();
            if (dir == QLatin1String("."))
                dir.clear();
            if (engine.shouldDiscoverLocally(dir.toUtf8()))
                _model->removeActivityFromActivityList(activity);
        }
    }

    if (progress.status() == ProgressInfo::Done) {
        QStringList conflicts;
        // Read at the end of the run, so the list holds the conflicts added by this run and also
        // those kept at Reconcile because their directory was not read again.
        const ActivityList entries = _model->errorEntries();
        for (const Activity &activity : entries) {
            if (activity._folder == folder && activity._status == SyncFileItem::Conflict)
                conflicts.append(activity._file);
        }
        // Sent with an empty list too, so a listener learns that the folder has no conflicts left.
        emit ProgressDispatcher::instance()->folderConflicts(folder, conflicts);
    }
}

// Reveals the row's file in the file manager. An invalid index yields an empty path, and rows
// without a local file, or whose file has gone since, do nothing.
void ActivityWidget::slotOpenFile(const QModelIndex &index)
{
    const QString fullPath = index.data(ActivityListModel::FilePathRole).toString();
    qCDebug(lcActivity) << index.isValid() << fullPath << (QFileInfo::exists(fullPath) ? "true" : "false");
    if (index.isValid() && !fullPath.isEmpty() && QFileInfo::exists(fullPath))
        showInFileManager(fullPath);
}

void ActivityWidget::slotRefreshNotifications()
{
    // A fetch ends in a rebuild of all notification rows, so none starts while an action request
    // still waits for its answer. The call is not queued; a later one fetches once the counter is
    // back at zero.
    if (_runningRequests != 0) {
        qCWarning(lcActivity) << "Notification request counter not zero.";
        return;
    }
    auto *snh = new ServerNotificationHandler(_accountState.data());
    connect(snh, &ServerNotificationHandler::newNotificationList, this, &ActivityWidget::slotBuildNotificationDisplay);
    snh->slotFetchNotifications();
}

// Replaces the notification rows with the fetched list, then announces the ids not seen before and
// updates the remembered ones. The remembered ids must be read before they are overwritten, or
// nothing would count as new.
void ActivityWidget::slotBuildNotificationDisplay(const ActivityList &list)
{
    _model->clearNotifications();

    const QList<qlonglong> announced = announcedNotifications();
    const QSet<qlonglong> known(announced.cbegin(), announced.cend());
    QList<qlonglong> listed;
    ActivityList fresh;
    for (const Activity &activity : list) {
        // An id that occurs twice in one answer is announced and remembered once.
        if (!listed.contains(activity._id)) {
            listed.append(activity._id);
            if (!known.contains(activity._id))
                fresh.append(activity);
        }
        _model->addNotificationToActivityList(activity);
    }
    // The ids are remembered below even when announce() shows nothing because pop-ups are turned
    // off, so turning them on later does not bring up old notifications.
    announce(fresh);

    // What the server lists now first, then the latest of those announced before, within the bound.
    QList<qlonglong> remembered = listed;
    // Example: 3 ids listed and 1000 announced before, 2 of them among the listed. The 3 come
    // first, 997 of the other 998 follow, and the last one is dropped.
    for (qlonglong id : announced) {
        if (remembered.size() >= maxRememberedNotifications)
            break;
        if (!listed.contains(id))
            remembered.append(id);
    }
    // Takes effect only when the server itself lists more than the bound, since the loop above
    // stops at it.
    if (remembered.size() > maxRememberedNotifications)
        remembered.erase(remembered.begin() + maxRememberedNotifications, remembered.end());
    // The order counts in this comparison. Most checks bring nothing new, and an unchanged list
    // needs no write to the settings.
    if (remembered != announced)
        setAnnouncedNotifications(remembered);
}

// Emits guiLog() with the subject as title and the account name, or nothing, as message. With 3
// pop-ups per fetch, 4 new notifications give 4 pop-ups, while 5 give 3 and a last one saying "2
// more".
void ActivityWidget::announce(const ActivityList &fresh)
{
    if (fresh.isEmpty() || !ConfigFile().optionalServerNotifications())
        return;
    // With one account the pop-up needs no account name.
    const bool oneAccount = AccountManager::instance()->accounts().count() == 1;
    // A burst gets a few pop-ups of its own and one that counts the rest; one more would count just itself.
    const int shown = fresh.size() <= popupsPerFetch + 1 ? fresh.size() : popupsPerFetch;
    for (int i = 0; i < shown; ++i)
        emit guiLog(fresh.at(i)._subject, oneAccount ? QString() : fresh.at(i)._accountName);
    if (shown < fresh.size()) {
        emit guiLog(tr("%1 more new notifications").arg(fresh.size() - shown),
            oneAccount ? QString() : fresh.first()._accountName);
    }
}

// Reads the settings on the first call and answers from _announced afterwards. An empty list
// counts as read too, which is why _announced is an optional and not just a list.
QList<qlonglong> ActivityWidget::announcedNotifications()
{
    if (!_announced) {
        _announced = QList<qlonglong>();
        if (_accountState) {
            const QStringList ids = _accountState->settings()->value(QLatin1String(announcedNotificationsC)).toStringList();
            for (const QString &id : ids) {
                bool ok = false;
                const qlonglong value = id.toLongLong(&ok);
                // Stored values that are not whole numbers are skipped; the rest of the list is
                // still used.
                if (ok)
                    _announced->append(value);
            }
        }
    }
    return *_announced;
}

void ActivityWidget::setAnnouncedNotifications(const QList<qlonglong> &ids)
{
    // The cached list changes even without an account, so later fetches in this session still know
    // the ids; only the write to the settings is left out.
    _announced = ids;
    if (!_accountState)
        return;
    QStringList values;
    for (qlonglong id : ids)
        values.append(QString::number(id));
    _accountState->settings()->setValue(QLatin1String(announcedNotificationsC), values);
}

// For a click handled at once: the entry is looked up while the row still shows it. The menu of
// the secondary button calls sendNotificationRequest() with an entry it took earlier.
void ActivityWidget::slotSendNotificationRequest(const QString &accountName, const QString &link, const QByteArray &verb, int row)
{
    sendNotificationRequest(_model->entryAt(row), accountName, link, verb, row);
}

void ActivityWidget::sendNotificationRequest(const Activity &entry, const QString &accountName, const QString &link,
    const QByteArray &verb, int row)
{
    qCInfo(lcActivity) << "Server Notification Request " << verb << link << "on account" << accountName;

    const QStringList validVerbs { QStringLiteral("GET"), QStringLiteral("PUT"), QStringLiteral("POST"), QStringLiteral("DELETE") };
    // The comparison is case-sensitive, and a refused verb returns before anything is registered,
    // so _runningRequests stays as it was.
    if (!validVerbs.contains(QString::fromUtf8(verb))) {
        qCWarning(lcActivity) << "Notification Links: Invalid verb:" << verb;
        return;
    }
    // Looked up by the name the row carries; when no such account exists, no request is made.
    const AccountStatePtr accountState = AccountManager::instance()->account(accountName);
    if (!accountState)
        return;

    auto *job = new NotificationConfirmJob(accountState->account());
    job->setLinkAndVerb(QUrl(link), verb);
    job->setProperty(propertyActivityRowC, QVariant::fromValue(row));
    // What the row showed when the user clicked: the rows may be rebuilt before the server answers, and the
    // answer removes this entry, not whatever then stands in that row.
    _requestEntries.insert(job, entry);
    connect(job, &AbstractNetworkJob::networkError, this, &ActivityWidget::slotNotifyNetworkError);
    connect(job, &NotificationConfirmJob::jobFinished, this, &ActivityWidget::slotNotifyServerFinished);
    // By then the job is being destroyed, so its address serves only as a key into _requestEntries
    // and is not dereferenced.
    connect(job, &QObject::destroyed, this, [this, job] {
        // A job that went without reporting still ends its request.
        endRequest(job);
    });
    // Started only after the entry is stored and the signals are connected, because the handlers
    // recognise a running request by its entry in _requestEntries.
    job->start();
    _runningRequests++;
}

// The presence of the job in _requestEntries means that its request is still open. A job can
// report an error, then its finish, then its destruction; only the first of these finds the entry
// and lowers the counter, so it never counts one request down twice.
bool ActivityWidget::endRequest(NotificationConfirmJob *job)
{
    if (!_requestEntries.contains(job))
        return false;
    _requestEntries.remove(job);
    _runningRequests--;
    return true;
}

void ActivityWidget::slotNotifyNetworkError(QNetworkReply *reply)
{
    auto *job = qobject_cast<NotificationConfirmJob *>(sender());
    if (!job)
        return;
    // Without a reply or an HTTP status the code is 0, which slotNotificationRequestFinished()
    // treats as a failure.
    const int resultCode = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    slotNotificationRequestFinished(resultCode);
    qCWarning(lcActivity) << "Server notify job failed with code " << resultCode;
}

void ActivityWidget::slotNotifyServerFinished(const QString &reply, int replyCode)
{
    auto *job = qobject_cast<NotificationConfirmJob *>(sender());
    if (!job)
        return;
    slotNotificationRequestFinished(replyCode);
    qCInfo(lcActivity) << "Server Notification reply code" << replyCode << logExcerpt(reply);
}

// Finds its job through sender(), so it works only when called directly from a slot that the job's
// own signal has invoked; without such a sender it returns at once.
void ActivityWidget::slotNotificationRequestFinished(int statusCode)
{
    auto *job = qobject_cast<NotificationConfirmJob *>(sender());
    if (!job || !_requestEntries.contains(job))
        return; // this request has been handled already (a network error comes before the job's end)
    // Copied before endRequest() removes it from the hash.
    const Activity entry = _requestEntries.value(job);
    endRequest(job);

    if (statusCode == 100 || statusCode == 200) {
        qCWarning(lcActivity) << "Notification Request to Server successed, rebuilding list.";
        // Takes out this one entry without a new fetch. If a rebuild has already dropped it, the
        // model finds no equal entry and does nothing.
        _model->removeActivityFromActivityList(entry);
    } else {
        qCWarning(lcActivity) << "Notification Request to Server failed, leave notification visible.";
    }
}

void ActivityWidget::slotPrimaryButtonClickedOnListView(const QModelIndex &index)
{
    const QString subject = index.data(ActivityListModel::SubjectRole).toString();
    // The delegate decides what the button stands for, and the secondary button's slot asks it the
    // same question, so the two agree on what is already offered.
    switch (ActivityItemDelegate::primaryAction(index)) {
    case ActivityItemDelegate::PrimaryAction::OpenLink: {
        const QUrl link = index.data(ActivityListModel::LinkRole).toUrl();
        qCWarning(lcActivity) << "Opening" << link.toString() << "in browser for Notification/Activity" << subject;
        Utility::openBrowser(link, this);
        break;
    }
    case ActivityItemDelegate::PrimaryAction::SendFirstAction: {
        // first() needs a non-empty list: this relies on primaryAction() answering SendFirstAction
        // only for a row that has action links.
        const auto action = qvariant_cast<ActivityLink>(index.data(ActivityListModel::ActionLinksRole).toList().first());
        qCWarning(lcActivity) << index.data(ActivityListModel::ObjectTypeRole).toString() << "action" << action._label
                              << "for" << subject;
        slotSendNotificationRequest(index.data(ActivityListModel::AccountNameRole).toString(), action._link, action._verb, index.row());
        break;
    }
    case ActivityItemDelegate::PrimaryAction::None:
        break;
    }
}

// Handles what the primary button leaves over. For a notification that is one action sent at once,
// or a menu when there is more to choose from; for sync errors and sync items it reveals the file.
void ActivityWidget::slotSecondaryButtonClickedOnListView(const QModelIndex &index)
{
    QList<ActivityLink> actionLinks;
    const QVariantList variants = index.data(ActivityListModel::ActionLinksRole).toList();
    for (const QVariant &v : variants)
        actionLinks.append(qvariant_cast<ActivityLink>(v));

    const QString objectType = index.data(ActivityListModel::ObjectTypeRole).toString();
    const QString subject = index.data(ActivityListModel::SubjectRole).toString();
    const QString accountName = index.data(ActivityListModel::AccountNameRole).toString();
    // A remote share's accept action already sits on the primary button, so it is not offered a
    // second time here.
    if (objectType == _remoteShareType && !actionLinks.isEmpty() && actionLinks.first()._label == _acceptText)
        actionLinks.removeFirst();

    // The share's button accepts it: a page the server names about it is opened from here.
    const QUrl link = ActivityItemDelegate::primaryAction(index) == ActivityItemDelegate::PrimaryAction::SendFirstAction
        ? ActivityItemDelegate::openableLink(index)
        : QUrl();

    const auto type = qvariant_cast<Activity::Type>(index.data(ActivityListModel::ActivityTypeRole));
    if (type == Activity::ServerNotificationType) {
        // Example: a share with Accept and Decline keeps only Decline, which is sent directly. If
        // it also has a page to open, 1 action and 1 link make 2, and a menu appears.
        if (actionLinks.size() == 1 && link.isEmpty()) {
            // The one action left is the notification's dismissal: the program's own, or the server's in its place.
            qCWarning(lcActivity) << "Dismissing Notification/Activity" << subject;
            slotSendNotificationRequest(accountName, actionLinks.first()._link, actionLinks.first()._verb, index.row());
        } else if (actionLinks.size() + (link.isEmpty() ? 0 : 1) > 1) {
            qCWarning(lcActivity) << "Displaying menu for Notification/Activity" << subject;
            auto *menu = new QMenu(this);
            // popup() returns at once and the menu outlives this function, so it deletes itself
            // when it closes.
            menu->setAttribute(Qt::WA_DeleteOnClose);
            const int row = index.row();
            // Taken now: the rows may be rebuilt while the menu is open.
            const Activity entry = _model->entryAt(row);
            for (const ActivityLink &actionLink : qAsConst(actionLinks)) {
                QAction *action = menu->addAction(actionLink._label);
                // Everything is captured by value, since the action may be triggered long after
                // this function's variables are gone.
                connect(action, &QAction::triggered, this, [this, entry, accountName, actionLink, row] {
                    sendNotificationRequest(entry, accountName, actionLink._link, actionLink._verb, row);
                });
            }
            if (!link.isEmpty()) {
                connect(menu->addAction(tr("More information")), &QAction::triggered, this, [this, link, subject] {
                    qCWarning(lcActivity) << "Opening" << link.toString() << "in browser for Notification/Activity" << subject;
                    Utility::openBrowser(link, this);
                });
            }
            menu->popup(QCursor::pos());
        }
    } else if (type == Activity::SyncErrorType || type == Activity::SyncItemType) {
        slotOpenFile(index);
    }
}

// ---- ActivitySettings ------------------------------------------------------------------------------------

ActivitySettings::ActivitySettings(AccountState *accountState, QWidget *parent, SteadyClock clock)
    : QWidget(parent)
    , _layout(new QVBoxLayout(this))
    , _checkTimer(this)
    , _accountState(accountState)
    , _clock(clock)
{
    _activityWidget = new ActivityWidget(accountState, this);
    _layout->insertWidget(0, _activityWidget);
    connect(_activityWidget, &ActivityWidget::guiLog, this, &ActivitySettings::guiLog);

    _checkTimer.setObjectName(QStringLiteral("notificationCheckTimer"));
    // Only connected here; the timer does not run until setNotificationRefreshInterval() is
    // called.
    connect(&_checkTimer, &QTimer::timeout, this, &ActivitySettings::slotRegularNotificationCheck);

    // Not in the layout yet: slotRefresh() puts it above the list when a fetch starts, and
    // slotDisplayActivities() takes it out again.
    _busyIndicator = new QProgressIndicator(this);
    connect(_activityWidget, &ActivityWidget::rowsInserted, _busyIndicator, &QProgressIndicator::stopAnimation);
    connect(_activityWidget, &ActivityWidget::rowsInserted, this, &ActivitySettings::slotDisplayActivities);
}

ActivitySettings::~ActivitySettings() = default;

void ActivitySettings::setNotificationRefreshInterval(std::chrono::milliseconds interval)
{
    qCDebug(lcActivity) << "Starting Notification refresh timer with " << interval.count() / 1000 << " sec interval";
    // Starting a running timer restarts it, so a changed interval counts from now.
    _checkTimer.start(interval);
}

void ActivitySettings::slotRemoveAccount()
{
    _activityWidget->slotRemoveAccount();
    // Nothing is asked for the removed account any more.
    _checkTimer.stop();
    // The pointer is the key of the hash, so the entry has to go before _accountState is cleared.
    _lastCheck.remove(_accountState.data());
    _accountState = nullptr;
}

// The common way in for the show event, the timer and outside callers. It asks for notifications
// at each permitted check, but for activities only when the page is visible or has not been
// checked before.
void ActivitySettings::slotRefresh()
{
    if (!_accountState)
        return;
    // Creates an empty entry on first use; empty means that this account has not been checked yet.
    std::optional<std::chrono::milliseconds> &lastCheck = _lastCheck[_accountState.data()];
    const auto now = _clock();
    // Example: after a check at 100000 ms, a call at 114999 ms is 14999 ms later and is skipped,
    // while one at 115000 ms goes through.
    if (lastCheck && now - *lastCheck <= minimumCheckDistance - 1ms) {
        qCDebug(lcActivity) << "Do not check as last check is only secs ago: "
                            << std::chrono::duration_cast<std::chrono::seconds>(now - *lastCheck).count();
        return;
    }
    if (_accountState->isConnected()) {
        if (isVisible() || !lastCheck) {
            _layout->insertWidget(0, _busyIndicator);
            _layout->setAlignment(_busyIndicator, Qt::AlignHCenter);
            _busyIndicator->startAnimation();
            _activityWidget->slotRefreshActivities();
        }
        _activityWidget->slotRefreshNotifications();
        // Set only when the account was connected, so a call made while offline does not delay the
        // first check after the connection is back.
        lastCheck = now;
    }
}

void ActivitySettings::slotRegularNotificationCheck()
{
    slotRefresh();
}

void ActivitySettings::slotDisplayActivities()
{
    // Leaves the layout only; the indicator stays a child of the page and is used again by the
    // next refresh.
    _layout->removeWidget(_busyIndicator);
}

bool ActivitySettings::event(QEvent *e)
{
    // Showing the page refreshes it, within the limit of slotRefresh(), so switching back and
    // forth between pages does not ask the server each time.
    if (e->type() == QEvent::Show)
        slotRefresh();
    return QWidget::event(e);
}

} // namespace KZM
