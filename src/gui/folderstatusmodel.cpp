/*
 * Presents one account's sync folders to a view as a tree whose branches are listed from the
 * server only when they are opened. A model index stores a pointer to the info of its parent row,
 * null at the top level, so the info vectors may only change between the matching begin and end
 * notifications. fetchMore() starts a listing job; its signals gather permissions and then end
 * either in real child rows or in a single label row with the error. Ticks made through setData()
 * live in memory until slotApplySelectiveSync() writes them to the folders' journals and rebuilds
 * the tree. Folder state and progress signals fill a progress record per top-level row, which
 * data() hands to the delegate.
 */
#include "folderstatusmodel.h"

#include "account.h"
#include "accountstate.h"
#include "clientsideencryption.h"
#include "folder.h"
#include "folderman.h"
#include "folderstatusdelegate.h"
#include "networkjobs.h"
#include "progressdispatcher.h"
#include "theme.h"
#include "utility.h"

#include <QLocale>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <set>

namespace KZM {

Q_LOGGING_CATEGORY(lcFolderStatus, "corbelle.gui.folder.model", QtInfoMsg)

namespace {
    // These names tie data to the job object itself, so several listings can run at once without
    // mixing up their parent rows or permissions.
    const char propertyParentIndexC[] = "kz_parentIndex";
    const char propertyPermissionMap[] = "kz_permissionMap";
    const int listingTimeoutMs = 60000;
    // The check comes 1000 ms after a listing starts, later than this limit, so a listing still
    // running by then is old enough to get its label: 1000 - 0 > 800.
    const std::chrono::milliseconds showFetchingAfter { 800 };
    const int fetchingCheckDelayMs = 1000;

    // Only logs a failed condition and lets the caller go on, so code that could crash on it still
    // needs its own check.
    void logAssert(bool condition, const char *text)
    {
        if (!condition)
            qCCritical(lcFolderStatus, "ASSERT: \"%s\" in file %s, line %d", text, __FILE__, __LINE__);
    }

    // An item whose transfer time depends on its size.
    bool isSizeDependent(const SyncFileItem &item)
    {
        // Directories and other instructions are described in computeProgress() by action and name
        // alone, without byte counts or speeds.
        return !item.isDirectory()
            && (item.instruction == TRELK_INSTRUCTION_NEW || item.instruction == TRELK_INSTRUCTION_CONFLICT
                || item.instruction == TRELK_INSTRUCTION_SYNC || item.instruction == TRELK_INSTRUCTION_TYPE_CHANGE);
    }
}

// Only differences between two readings of the clock are used, so its starting point doesn't
// matter.
FolderStatusModel::FolderStatusModel(QObject *parent, SteadyClock clock)
    : QAbstractItemModel(parent)
    , _clock(std::move(clock))
{
}

FolderStatusModel::~FolderStatusModel() = default;

bool FolderStatusModel::accountConnected() const
{
    return _accountState && _accountState->isConnected();
}

// Rebuilds the whole tree inside a model reset and throws away ticks that were not applied. A null
// state leaves just the add-folder row. A listing that reports after the reset finds its
// persistent parent index invalid, and infoForJob() drops it.
void FolderStatusModel::setAccountState(const AccountState *accountState)
{
    beginResetModel();
    _dirty = false;
    _folders.clear();
    _fetchingItems.clear();
    _accountState = accountState;

    if (FolderMan *man = FolderMan::instance()) {
        // This method runs again on each reset; without unique connections one signal would call
        // the slots several times.
        connect(man, &FolderMan::folderSyncStateChange, this, &FolderStatusModel::slotFolderSyncStateChange,
            Qt::UniqueConnection);
        connect(man, &FolderMan::scheduleQueueChanged, this, &FolderStatusModel::slotFolderScheduleQueueChanged,
            Qt::UniqueConnection);

        if (accountState) {
            const Folder::Map folders = man->map();
            for (Folder *f : folders) {
                if (f->accountState() != accountState)
                    continue;
                SubFolderInfo info;
                info._name = f->alias();
                // This path marks the root of a sync folder: fetchMore() and
                // slotUpdateDirectories() compare with it, since paths further down are relative
                // and have no leading slash.
                info._path = QStringLiteral("/");
                info._folder = f;
                // Partially checked makes the first listing read the black list for its children,
                // and makes createBlackList() look at the children instead of deciding for the
                // folder as a whole.
                info._checkState = Qt::PartiallyChecked;
                _folders.append(info);
                connect(f, &Folder::progressInfo, this, &FolderStatusModel::slotSetProgress, Qt::UniqueConnection);
                connect(f, &Folder::newBigFolderDiscovered, this, &FolderStatusModel::slotNewBigFolder,
                    Qt::UniqueConnection);
            }
        }
    }

    // Ignores case, so that "docs" and "Docs" sort alike whatever order the folder map has.
    std::sort(_folders.begin(), _folders.end(), [](const SubFolderInfo &a, const SubFolderInfo &b) {
        return QString::compare(a._folder->shortGuiRemotePathOrAppName(), b._folder->shortGuiRemotePathOrAppName(),
                   Qt::CaseInsensitive)
            < 0;
    });
    // Positions are handed out only after sorting, because parent() uses them as row numbers.
    for (int i = 0; i < _folders.size(); ++i)
        _folders[i]._pathIdx = { i };

    endResetModel();
    emit dirtyChanged();
}

// Besides reloading, this clears the dirty flag and every listed branch; callers write what they
// want to keep to the journals first.
void FolderStatusModel::resetFolders()
{
    setAccountState(_accountState);
}

// A non-null pointer is the info of the parent row. A parent with a label has no other child, so
// whatever row lies below it is the label. At the top level the row number decides: with two
// folders, rows 0 and 1 are folders and row 2 is the add-folder row.
FolderStatusModel::RowKind FolderStatusModel::classify(const QModelIndex &index) const
{
    if (auto *parentInfo = static_cast<SubFolderInfo *>(index.internalPointer()))
        return parentInfo->hasLabel() ? LabelRow : SubfolderRow;
    return index.row() < _folders.size() ? FolderRow : AddFolderRow;
}

// Gives null for label rows and the add-folder row, which have no info of their own, so callers
// must check. The pointer holds only until the vector it points into changes.
FolderStatusModel::SubFolderInfo *FolderStatusModel::infoForIndex(const QModelIndex &index) const
{
    if (!index.isValid())
        return nullptr;
    if (auto *parentInfo = static_cast<SubFolderInfo *>(index.internalPointer())) {
        if (parentInfo->hasLabel() || index.row() >= parentInfo->_subs.size())
            return nullptr;
        return &parentInfo->_subs[index.row()];
    }
    if (index.row() >= _folders.size())
        return nullptr;
    return const_cast<SubFolderInfo *>(&_folders[index.row()]);
}

// Searches depth first, starting at the top level when no info is given. Only branches already
// listed are searched, so null doesn't mean that the server lacks the folder.
FolderStatusModel::SubFolderInfo *FolderStatusModel::infoForFileId(const QByteArray &fileId, SubFolderInfo *info) const
{
    auto &subs = info ? info->_subs : const_cast<QVector<SubFolderInfo> &>(_folders);
    for (auto &sub : subs) {
        if (sub._fileId == fileId)
            return &sub;
        if (SubFolderInfo *found = infoForFileId(fileId, &sub))
            return found;
    }
    return nullptr;
}

// Resolves a path from right to left by recursion. For "A/B" it first finds "A", which has no
// slash and is looked up below the folder row, and then looks for "B" among the children of "A".
// The result is invalid when a part of the path has not been listed yet.
QModelIndex FolderStatusModel::indexForPath(Folder *folder, const QString &path) const
{
    if (!folder)
        return {};

    const int slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash == -1) {
        const int row = folderRow(folder);
        if (row == -1)
            return {};
        const QModelIndex folderIndex = index(row, 0);
        // An empty path ends the recursion for "/" and "/A", whose part before the slash is empty,
        // and stands for the sync folder itself.
        if (path.isEmpty())
            return folderIndex;
        const SubFolderInfo &info = _folders[row];
        for (int i = 0; i < info._subs.size(); ++i) {
            if (info._subs[i]._name == path)
                return index(i, 0, folderIndex);
        }
        return {};
    }

    const QModelIndex parent = indexForPath(folder, path.left(slash));
    if (!parent.isValid())
        return parent;
    // A trailing slash names nothing further: "A/" gives the same row as "A".
    if (slash == path.size() - 1)
        return parent;
    const SubFolderInfo *parentInfo = infoForIndex(parent);
    if (!parentInfo)
        return {};
    const QString name = path.mid(slash + 1);
    for (int i = 0; i < parentInfo->_subs.size(); ++i) {
        if (parentInfo->_subs[i]._name == name)
            return index(i, 0, parent);
    }
    return {};
}

// Gives -1 for a folder without a row here, such as one that belongs to another account.
int FolderStatusModel::folderRow(const Folder *folder) const
{
    for (int i = 0; i < _folders.size(); ++i) {
        if (_folders[i]._folder == folder)
            return i;
    }
    return -1;
}

// ---- the model interface ----

QModelIndex FolderStatusModel::index(int row, int column, const QModelIndex &parent) const
{
    if (row < 0 || column != 0)
        return {};
    // Top-level rows carry a null pointer, which is how classify() and parent() recognize them.
    if (!parent.isValid())
        return createIndex(row, column, nullptr);

    switch (classify(parent)) {
    case AddFolderRow:
    case LabelRow:
        return {};
    case FolderRow:
        if (parent.row() >= _folders.size())
            return {};
        // The stored pointer is the info of the parent, not of the new row; infoForIndex()
        // combines it with the row number to find the row's own info.
        return createIndex(row, column, const_cast<SubFolderInfo *>(&_folders[parent.row()]));
    case SubfolderRow: {
        auto *parentInfo = static_cast<SubFolderInfo *>(parent.internalPointer());
        if (parentInfo->hasLabel() || parent.row() >= parentInfo->_subs.size())
            return {};
        SubFolderInfo *info = &parentInfo->_subs[parent.row()];
        // A parent with a label shows one row although its list of subfolders is empty, so the
        // list's size must not limit the row in that case.
        if (!info->hasLabel() && row >= info->_subs.size())
            return {};
        return createIndex(row, column, info);
    }
    }
    return {};
}

// The child's pointer gives the parent's info, whose position path leads down from the top level
// to the grandparent. That is the pointer the parent's own index must carry, so that it equals the
// one index() creates.
QModelIndex FolderStatusModel::parent(const QModelIndex &child) const
{
    if (!child.isValid())
        return {};
    auto *parentInfo = static_cast<SubFolderInfo *>(child.internalPointer());
    if (!parentInfo)
        return {};
    const QVector<int> pathIdx = parentInfo->_pathIdx;
    if (pathIdx.isEmpty())
        return {};
    // A path of one number means the parent is a sync folder itself, so its index gets the null
    // pointer of the top level.
    if (pathIdx.size() == 1) {
        logAssert(pathIdx.at(0) < _folders.size(), "pathIdx.at(0) < _folders.count()");
        return createIndex(pathIdx.at(0), 0, nullptr);
    }

    logAssert(pathIdx.at(0) < _folders.size(), "pathIdx.at(0) < _folders.count()");
    if (pathIdx.at(0) >= _folders.size())
        return {};
    auto *info = const_cast<SubFolderInfo *>(&_folders[pathIdx.at(0)]);
    // Stops one step early to end at the grandparent. For the path 2, 0, 3 the loop goes from
    // folder 2 to its subfolder 0, and the result is row 3 with that subfolder's info as pointer.
    for (int i = 1; i < pathIdx.size() - 1; ++i) {
        logAssert(pathIdx.at(i) < info->_subs.size(), "pathIdx.at(i) < info->_subs.count()");
        if (pathIdx.at(i) >= info->_subs.size())
            return {};
        info = &info->_subs[pathIdx.at(i)];
    }
    return createIndex(pathIdx.last(), 0, info);
}

int FolderStatusModel::rowCount(const QModelIndex &parent) const
{
    if (!parent.isValid()) {
        // With a theme that allows one sync folder, the add-folder row is there only while no
        // folder exists; otherwise one extra row is counted for it.
        if (Theme::instance()->singleSyncFolder() && !_folders.isEmpty())
            return _folders.size();
        return _folders.size() + 1;
    }
    const SubFolderInfo *info = infoForIndex(parent);
    if (!info)
        return 0;
    // The label counts as a row without being in the list of subfolders, so it has to be checked
    // before the list's size.
    if (info->hasLabel())
        return 1;
    return info->_subs.size();
}

int FolderStatusModel::columnCount(const QModelIndex &) const
{
    return 1;
}

bool FolderStatusModel::hasChildren(const QModelIndex &parent) const
{
    if (!parent.isValid())
        return true;
    const SubFolderInfo *info = infoForIndex(parent);
    if (!info)
        return false;
    // A branch not listed yet claims to have children although its row count is 0. Without this
    // the view would offer no way to expand it, and the listing would not start. After the listing
    // the real number decides.
    if (!info->_fetched)
        return true;
    return !info->_subs.isEmpty();
}

Qt::ItemFlags FolderStatusModel::flags(const QModelIndex &index) const
{
    // Without an account no row can be used, the add-folder row included.
    if (!_accountState || !index.isValid())
        return Qt::NoItemFlags;
    switch (classify(index)) {
    case FolderRow:
        // A sync folder has no tick box; its check state only follows its children through
        // setData().
        return Qt::ItemIsEnabled;
    case AddFolderRow:
        if (accountConnected())
            return Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
        return Qt::ItemNeverHasChildren;
    case LabelRow:
        return Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
    case SubfolderRow: {
        const SubFolderInfo *info = infoForIndex(index);
        // External folders get no flags at all, so the user can neither tick nor select them.
        if (info && info->_external)
            return Qt::NoItemFlags;
        return Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable;
    }
    }
    return Qt::NoItemFlags;
}

QVariant FolderStatusModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || role == Qt::EditRole)
        return {};

    switch (classify(index)) {
    case AddFolderRow:
        if (role == Qt::ToolTipRole) {
            return accountConnected() ? tr("Click this button to add a folder to synchronize.")
                                      : tr("You need to be connected to add a folder");
        }
        if (role == FolderStatusDelegate::AddButtonRole)
            return true;
        return {};
    case LabelRow: {
        if (role != Qt::DisplayRole)
            return {};
        // A label has no info of its own, so its text comes from the parent's.
        auto *parentInfo = static_cast<SubFolderInfo *>(index.internalPointer());
        if (parentInfo->_hasError) {
            return QString(tr("Error while loading the list of folders from the server.") + QLatin1Char('\n')
                + parentInfo->_lastError);
        }
        return tr("Fetching folder list from server ...");
    }
    case SubfolderRow: {
        const SubFolderInfo *info = infoForIndex(index);
        if (!info)
            return {};
        // A negative size means that the listing gave none; the name then stands alone.
        const QString display = info->_size < 0
            ? info->_name
            : tr("%1 (%2)").arg(info->_name, Utility::octetsToString(info->_size));
        switch (role) {
        case Qt::DisplayRole:
            return display;
        case Qt::ToolTipRole:
            // The text is marked as rich text, so a folder name with characters such as "<" must
            // be escaped, or part of it would be read as markup.
            return QString(QLatin1String("<qt>") + Utility::escape(display) + QLatin1String("</qt>"));
        case Qt::CheckStateRole:
            return int(info->_checkState);
        case Qt::DecorationRole: {
            Folder *f = info->_folder;
            // The first match wins: an encrypted folder shows the lock even when it is also
            // external or shared, and an external one hides that it is shared.
            if (f && f->accountState() && f->accountState()->account()
                && f->accountState()->account()->e2e()->isFolderEncrypted(info->_path)) {
                return QIcon(QStringLiteral(":/client/resources/lock-https.png"));
            }
            if (info->_external)
                return Theme::instance()->externalFolderIcon();
            if (info->_permissions.hasPermission(RemotePermissions::IsShared)) {
                return info->_owner == QLatin1String("admin") ? Theme::instance()->systemsharedFolderIcon()
                                                              : Theme::instance()->sharedFolderIcon();
            }
            return Theme::instance()->personFolderIcon();
        }
        case Qt::ForegroundRole:
            if (info->_undecided)
                return QColor(Qt::red);
            return {};
        // This role lies below the numbers of ItemRole, which start at 100 above the user role, so
        // the two can't clash.
        case Qt::UserRole + 1:
            return info->_fileId;
        case FolderStatusDelegate::LocalPathRole:
            if (!info->_folder)
                return {};
            return QString(info->_folder->path() + info->_path);
        default:
            return {};
        }
    }
    case FolderRow:
        break;
    }

    // From here on the row is a sync folder; the other kinds have returned above.
    const SubFolderInfo *info = infoForIndex(index);
    Folder *f = info ? info->_folder : nullptr;
    if (!f)
        return {};
    const SubFolderInfo::Progress &progress = info->_progress;
    const bool connected = accountConnected();
    const SyncResult result = f->syncResult();
    const int conflicts = result.newConflictCount() + result.oldConflictCount();

    switch (role) {
    case Qt::ToolTipRole: {
        // While progress is known, the tooltip shows the item being worked on instead of the state
        // and path.
        if (!progress.isNull())
            return progress._itemText;
        const QString header = connected ? Theme::instance()->statusHeaderText(result.status()) : tr("Signed out");
        return QString(header + QLatin1Char('\n') + f->path());
    }
    case FolderStatusDelegate::AliasRole:
        return f->alias();
    case FolderStatusDelegate::HeaderTextRole:
        return f->shortGuiRemotePathOrAppName();
    case FolderStatusDelegate::LocalPathRole:
        return f->shortGuiLocalPath();
    case FolderStatusDelegate::RemotePathRole:
        return f->remotePath();
    case FolderStatusDelegate::ConflictTextsRole:
        if (conflicts > 0)
            return QStringList { tr("There are unresolved conflicts. Click for details.") };
        return QStringList();
    case FolderStatusDelegate::ErrorTextsRole:
        return result.errorStrings();
    case FolderStatusDelegate::PausedRole:
        return f->syncPaused();
    case FolderStatusDelegate::StatusIconRole: {
        Theme *theme = Theme::instance();
        // The order matters: a missing connection hides a pause, and a pause hides the result of
        // the last run.
        if (!connected)
            return theme->folderOfflineIcon(false, false);
        if (f->syncPaused())
            return theme->folderDisabledIcon();
        const SyncResult::Status status = result.status();
        // A folder with no result yet and one preparing to sync both look as if they were running.
        if (status == SyncResult::Undefined || status == SyncResult::SyncPrepare)
            return theme->syncStateIcon(SyncResult::SyncRunning, false, false);
        if (status == SyncResult::Success || status == SyncResult::Problem) {
            // Files left out on purpose (ignore list, decoys) are no reason for a warning; failed ones are.
            const bool warn = conflicts > 0 || FolderMan::shownStatus(result) == SyncResult::Problem;
            return theme->syncStateIcon(warn ? SyncResult::Problem : SyncResult::Success);
        }
        return theme->syncStateIcon(status);
    }
    case FolderStatusDelegate::AccountConnectedRole:
        return connected;
    case FolderStatusDelegate::OverallPercentRole:
        return progress._percent;
    case FolderStatusDelegate::OverallTextRole:
        return progress._overallText;
    case FolderStatusDelegate::ItemTextRole:
        return progress._itemText;
    case FolderStatusDelegate::WarningCountRole:
        return progress._warnings;
    case FolderStatusDelegate::SyncRunningRole:
        return result.status() == SyncResult::SyncRunning;
    case FolderStatusDelegate::SyncTimeRole:
        return result.syncTime();
    case FolderStatusDelegate::StatusTextRole: {
        // What the last run did and what the folder does now; a time is only ever that of a good run's end.
        Theme *theme = Theme::instance();
        // A pause is the first thing to tell here, before the connection and the last run, unlike
        // for the icon, where the connection comes first.
        if (f->syncPaused())
            return theme->statusHeaderText(SyncResult::Paused);
        // Signed out, nothing syncs until the user logs in, whatever the last run did.
        if (!connected && _accountState && _accountState->isSignedOut()
            && result.status() != SyncResult::WaitingForAnswer) {
            // A folder waiting for an answer is left out of this case, so its question stays
            // visible through the plain header text below.
            return tr("Signed out: log in from the account menu to sync");
        }
        const bool waiting = result.status() == SyncResult::NotYetStarted || result.status() == SyncResult::Undefined;
        if (!connected && _accountState && waiting) {
            // Nothing starts before the account connects: say what it waits for.
            return tr("Waiting for the connection: %1").arg(AccountState::stateString(_accountState->state()));
        }
        // Only the two finished states go on to the texts with a time.
        if (result.status() != SyncResult::Success && result.status() != SyncResult::Problem)
            return theme->statusHeaderText(result.status());
        const QString time = QLocale::system().toString(result.syncTime().toLocalTime(), QLocale::ShortFormat);
        // A raw Problem is not enough for this text: when shownStatus() doesn't call it a problem,
        // the folder is reported as synchronized.
        if (FolderMan::shownStatus(result) == SyncResult::Problem)
            return tr("Some items were not synchronized (%1)").arg(time);
        return tr("Synchronized with local folder (%1)").arg(time);
    }
    default:
        return {};
    }
}

// ---- check states and the selective-sync lists ----

bool FolderStatusModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    // Ticks are the only data kept here. A change spreads to parents and children through
    // recursive calls, each of which notifies the view about its own row.
    if (role != Qt::CheckStateRole)
        return QAbstractItemModel::setData(index, value, role);

    SubFolderInfo *info = infoForIndex(index);
    const auto state = static_cast<Qt::CheckState>(value.toInt());
    // This comparison ends the recursion: a row gets its new state before its neighbours are
    // visited, so a call coming back to it changes nothing more.
    if (info && info->_checkState != state) {
        info->_checkState = state;
        const QModelIndex parentIndex = parent(index);
        SubFolderInfo *parentInfo = infoForIndex(parentIndex);
        if (state == Qt::Checked) {
            if (parentInfo && parentInfo->_checkState != Qt::Checked) {
                // With children A and B both unticked, ticking A makes the unticked parent
                // partially checked; ticking B then finds all of them checked and makes the parent
                // checked too.
                const bool allChecked = std::all_of(parentInfo->_subs.cbegin(), parentInfo->_subs.cend(),
                    [](const SubFolderInfo &s) { return s._checkState == Qt::Checked; });
                if (allChecked)
                    setData(parentIndex, Qt::Checked, Qt::CheckStateRole);
                else if (parentInfo->_checkState == Qt::Unchecked)
                    setData(parentIndex, Qt::PartiallyChecked, Qt::CheckStateRole);
            }
            // Choosing a folder chooses everything listed below it. Branches not listed yet have
            // no rows to visit and take the state over when slotUpdateDirectories() creates them.
            for (int i = 0; i < info->_subs.size(); ++i) {
                if (info->_subs[i]._checkState != Qt::Checked)
                    setData(this->index(i, 0, index), Qt::Checked, Qt::CheckStateRole);
            }
        } else if (state == Qt::Unchecked) {
            // A parent stays partially checked even when its last child is unticked. If it became
            // unchecked, createBlackList() would leave out the whole parent, not just those
            // children.
            if (parentInfo && parentInfo->_checkState == Qt::Checked)
                setData(parentIndex, Qt::PartiallyChecked, Qt::CheckStateRole);
            for (int i = 0; i < info->_subs.size(); ++i) {
                if (info->_subs[i]._checkState != Qt::Unchecked)
                    setData(this->index(i, 0, index), Qt::Unchecked, Qt::CheckStateRole);
            }
        } else if (state == Qt::PartiallyChecked) {
            // A partial state travels only upwards; the children are what caused it and keep their
            // own states.
            if (parentInfo && parentInfo->_checkState != Qt::PartiallyChecked)
                setData(parentIndex, Qt::PartiallyChecked, Qt::CheckStateRole);
        }
    }
    // Marks choices not yet written to the journals; the rebuild in setAccountState() clears the
    // mark.
    _dirty = true;
    emit dirtyChanged();
    emit dataChanged(index, index, { Qt::CheckStateRole });
    return true;
}

// Collects the shortest list of paths to leave out below the given row. Checked branches add
// nothing, and only partially checked ones are looked into.
QStringList FolderStatusModel::createBlackList(const SubFolderInfo *root, const QStringList &oldBlackList) const
{
    if (!root)
        return {};
    switch (root->_checkState) {
    case Qt::Unchecked:
        // This one path stands for everything below it, so the children are not listed as well.
        return { root->_path };
    case Qt::Checked:
        return {};
    case Qt::PartiallyChecked:
        break;
    }

    QStringList result;
    if (root->_fetched) {
        for (const SubFolderInfo &sub : root->_subs)
            result += createBlackList(&sub, oldBlackList);
    } else {
        // A partially checked branch that was not opened has no rows to tell its choices, so its
        // old entries are carried over. For "A/" and the old list "A/x/", "B/", this keeps "A/x/";
        // dropping it would silently choose that folder again.
        for (const QString &entry : oldBlackList) {
            if (entry.startsWith(root->_path))
                result += entry;
        }
    }
    return result;
}

// Writes the ticks of each opened sync folder to its journal and schedules a sync where the black
// list changed. The lists must be stored before the final rebuild, which reads them again.
void FolderStatusModel::slotApplySelectiveSync()
{
    for (const SubFolderInfo &folderInfo : qAsConst(_folders)) {
        Folder *folder = folderInfo._folder;
        SyncJournalDb &journal = folder->journalDb();
        // A folder that was not listed has no ticks the user could have changed, so its black and
        // white lists stay as they are and only the pending question is dropped.
        if (!folderInfo._fetched) {
            journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, {});
            continue;
        }
        bool ok = false;
        const QStringList oldBlackList = journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
        // Without the old list neither the entries of unopened branches nor the changes can be
        // known, so this folder is skipped unwritten.
        if (!ok) {
            qCWarning(lcFolderStatus) << "Could not read selective sync list from db.";
            continue;
        }
        const QStringList blackList = createBlackList(&folderInfo, oldBlackList);
        journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blackList);

        auto blackListSet = QSet<QString>(blackList.cbegin(), blackList.cend());
        auto oldBlackListSet = QSet<QString>(oldBlackList.cbegin(), oldBlackList.cend());

        // Folders that were left out or waiting and are now chosen: the user confirmed them.
        const QStringList undecided = journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok);
        // With "A/" and "B/" on the old black list, "C/" undecided and "B/" still unticked, the
        // new black list is "B/", and "A/" and "C/" go to the white list.
        QSet<QString> toAddToWhiteList = oldBlackListSet + QSet<QString>(undecided.cbegin(), undecided.cend());
        toAddToWhiteList -= blackListSet;
        if (!toAddToWhiteList.isEmpty()) {
            QStringList whiteList = journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok);
            // The list is written back whole, so after a failed read it must not be stored, or its
            // earlier entries would be lost.
            if (ok) {
                QStringList added = toAddToWhiteList.values();
                // A set has no fixed order; sorting gives the same list for the same choices.
                added.sort();
                whiteList += added;
                journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, whiteList);
            }
        }
        journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, {});

        // Paths on exactly one of the two lists, whether newly left out or newly chosen. In the
        // example above this is only "A/".
        const QSet<QString> changes = (oldBlackListSet - blackListSet) + (blackListSet - oldBlackListSet);
        if (!changes.isEmpty()) {
            // A run in progress began with the old lists, so it is stopped and the folder is
            // scheduled afresh below.
            if (folder->isBusy())
                folder->slotTerminateSync();
            for (const QString &path : changes)
                journal.avoidReadFromDbOnNextSync(path.toUtf8());
            FolderMan::instance()->scheduleFolder(folder);
        }
    }
    // Must stay outside the loop, because the rebuild clears the list the loop walks over. It also
    // clears the dirty flag.
    resetFolders();
}

// The folder is known only from the sender, so this works only as a slot connected to a folder's
// signal.
void FolderStatusModel::slotNewBigFolder()
{
    auto *f = qobject_cast<Folder *>(sender());
    logAssert(f, "f");
    const int row = folderRow(f);
    if (!f || row == -1)
        return;
    const QModelIndex idx = index(row, 0);
    // Dropping the listed branch makes the next expansion list it again, now with the new folder
    // marked as undecided. Ticks below this folder that were not applied are lost.
    _folders[row].resetSubs(this, idx);
    emit suggestExpand(idx);
    emit dirtyChanged();
}

// Accepts all pending folders of the opened sync folders: their paths leave the black list and
// join the white list. It works on the journals alone and doesn't look at the ticks in the tree,
// which the final rebuild replaces.
void FolderStatusModel::slotSyncAllPendingBigFolders()
{
    for (const SubFolderInfo &folderInfo : qAsConst(_folders)) {
        Folder *folder = folderInfo._folder;
        SyncJournalDb &journal = folder->journalDb();
        if (!folderInfo._fetched) {
            journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, {});
            continue;
        }
        bool ok = false;
        const QStringList undecided = journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok);
        if (!ok) {
            qCWarning(lcFolderStatus) << "Could not read selective sync list from db.";
            return;
        }
        // Nothing is pending here, so no running sync is stopped and none is scheduled.
        if (undecided.isEmpty())
            continue;

        QStringList blackList = journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
        if (!ok) {
            qCWarning(lcFolderStatus) << "Could not read selective sync list from db.";
            return;
        }
        for (const QString &path : undecided)
            blackList.removeAll(path);
        journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blackList);

        QStringList whiteList = journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok);
        if (!ok) {
            qCWarning(lcFolderStatus) << "Could not read selective sync list from db.";
            return;
        }
        whiteList += undecided;
        journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, whiteList);
        // The pending list is emptied last: a failed read of the white list returns before this
        // point and leaves the paths pending.
        journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, {});

        if (folder->isBusy())
            folder->slotTerminateSync();
        // Only the accepted paths changed, so only these are passed to the journal for the coming
        // sync.
        for (const QString &path : undecided)
            journal.avoidReadFromDbOnNextSync(path.toUtf8());
        FolderMan::instance()->scheduleFolder(folder);
    }
    resetFolders();
}

// Drops the questions without touching the black list, so a pending folder that is on it stays
// left out, and no sync is scheduled.
void FolderStatusModel::slotSyncNoPendingBigFolders()
{
    for (const SubFolderInfo &folderInfo : qAsConst(_folders))
        folderInfo._folder->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, {});
    resetFolders();
}

// ---- listing subfolders ----

bool FolderStatusModel::canFetchMore(const QModelIndex &parent) const
{
    if (!_accountState || _accountState->state() != AccountState::Connected)
        return false;
    const SubFolderInfo *info = infoForIndex(parent);
    // A branch with an error is refused, or the view would start the same failing listing again
    // and again. fetchMore() itself doesn't check this, so a direct call can still retry.
    return info && !info->_fetched && !info->_fetchingJob && !info->_hasError;
}

// Starts the listing of one branch and returns at once; the rows come later through the slots
// connected here. A branch already listed or being listed is left alone.
void FolderStatusModel::fetchMore(const QModelIndex &parent)
{
    SubFolderInfo *info = infoForIndex(parent);
    if (!info || info->_fetched || info->_fetchingJob)
        return;
    // Removes an error label from an earlier attempt, so that the new rows don't have to share the
    // branch with it.
    info->resetSubs(this, parent);

    QString path = info->_folder->remotePath();
    // The root's own "/" is not appended. With the remote path "/Docs", the root lists "/Docs" and
    // the subfolder "A/" lists "/Docs/A/".
    if (info->_path != QLatin1String("/")) {
        if (!path.endsWith(QLatin1Char('/')))
            path += QLatin1Char('/');
        path += info->_path;
    }

    AccountPtr account = info->_folder->accountState()->account();
    // The lock icon in data() depends on the encryption state, so it is asked for along with the
    // listing.
    if (account->capabilities().clientSideEncryptionAvaliable())
        account->e2e()->fetchFolderEncryptedStatus();

    auto *job = new LsColJob(account, path, this);
    // From here on canFetchMore() and fetchMore() refuse this branch, so one listing runs for it
    // at a time.
    info->_fetchingJob = job;
    const QByteArray kz = QByteArray(kzNamespaceUri) + ':';
    // The two slots rely on these: the resource type tells folders from files, the permissions
    // mark external folders, and size and file id fill the new rows.
    job->setProperties({ QByteArrayLiteral("resourcetype"), kz + "size", kz + "permissions", kz + "fileid" });
    job->setTimeout(listingTimeoutMs);
    connect(job, &LsColJob::directoryListingSubfolders, this, &FolderStatusModel::slotUpdateDirectories);
    connect(job, &LsColJob::finishedWithError, this, &FolderStatusModel::slotLscolFinishedWithError);
    connect(job, &LsColJob::directoryListingIterated, this, &FolderStatusModel::slotGatherPermissions);
    // A persistent index follows its row when others move and turns invalid when it is removed, so
    // a late reply can't reach the wrong branch.
    job->setProperty(propertyParentIndexC, QVariant::fromValue(QPersistentModelIndex(parent)));
    job->start();

    // Only the start time is noted now; a listing that ends quickly never flashes a label.
    _fetchingItems[QPersistentModelIndex(parent)] = _clock();
    QTimer::singleShot(fetchingCheckDelayMs, this, &FolderStatusModel::slotShowFetchProgress);
}

// Called for one listed entry at a time, this collects the raw permission strings on the job,
// where slotUpdateDirectories() picks them up.
void FolderStatusModel::slotGatherPermissions(const QString &name, const QMap<QString, QString> &properties)
{
    const auto it = properties.find(QStringLiteral("permissions"));
    if (it == properties.end())
        return;
    // Only folders become rows: a listing's files cost nothing here, however many it names.
    if (!properties.value(QStringLiteral("resourcetype")).contains(QLatin1String("collection")))
        return;
    QObject *job = sender();
    if (!job)
        return;
    QVariantMap permissionMap = job->property(propertyPermissionMap).toMap();
    // Taking the map off the job leaves the local copy as its only owner. Otherwise the insertion
    // below would copy the whole map for each entry, and long listings would become slow.
    job->setProperty(propertyPermissionMap, QVariant());
    logAssert(!name.endsWith(QLatin1Char('/')), "LsColXMLParser::parse should remove the trailing slash before calling us.");
    // Keys have no trailing slash; slotUpdateDirectories() removes the slash from its paths before
    // it looks them up.
    permissionMap[name] = *it;
    job->setProperty(propertyPermissionMap, permissionMap);
}

// Finds the branch a job was started for. The result is null when the row has gone since, and the
// index is only set when it still exists.
FolderStatusModel::SubFolderInfo *FolderStatusModel::infoForJob(QObject *job, QModelIndex *index) const
{
    if (!job)
        return nullptr;
    const QVariant prop = job->property(propertyParentIndexC);
    if (!prop.isValid())
        return nullptr;
    const QModelIndex idx = prop.value<QPersistentModelIndex>();
    if (!idx.isValid())
        return nullptr;
    *index = idx;
    return infoForIndex(idx);
}

// Turns a finished listing into child rows. The rows are built in a separate vector first, with
// their tick and undecided state taken from the journal, and enter the model in one insertion.
void FolderStatusModel::slotUpdateDirectories(const QStringList &list,
    const QMap<QString, RemotePermissions> &mapPermissions, const QMap<QString, QString> &mapOwners)
{
    auto *job = qobject_cast<LsColJob *>(sender());
    QModelIndex idx;
    SubFolderInfo *parentInfo = infoForJob(job, &idx);
    if (!parentInfo)
        return;
    logAssert(parentInfo->_fetchingJob == job, "parentInfo->_fetchingJob == job");
    logAssert(parentInfo->_subs.isEmpty(), "parentInfo->_subs.isEmpty()");

    // The label occupies row 0 and has to go before real rows are inserted there. Its flags change
    // between the two notifications, so that the row count falls from 1 to 0 at the announced
    // moment.
    if (parentInfo->hasLabel()) {
        beginRemoveRows(idx, 0, 0);
        parentInfo->_hasError = false;
        parentInfo->_showsFetching = false;
        endRemoveRows();
    }
    parentInfo->_lastError.clear();
    parentInfo->_fetchingJob = nullptr;
    // Also set for an empty listing, which is how hasChildren() learns that there is nothing to
    // expand.
    parentInfo->_fetched = true;

    Folder *folder = parentInfo->_folder;
    QString pathToRemove = folder->remoteUrl().path(QUrl::FullyDecoded);
    if (!pathToRemove.endsWith(QLatin1Char('/')))
        pathToRemove += QLatin1Char('/');

    bool ok1 = true;
    bool ok2 = true;
    QStringList selectiveSyncBlackList;
    // Under a checked or unchecked parent the children simply take over its state, so the black
    // list is read only for a partial one; the first flag stays true otherwise.
    if (parentInfo->_checkState == Qt::PartiallyChecked)
        selectiveSyncBlackList = folder->journalDb().getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok1);
    QStringList undecidedList = folder->journalDb().getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok2);
    if (!(ok1 && ok2)) {
        qCWarning(lcFolderStatus) << "Could not retrieve selective sync info from journal";
        return;
    }

    // The set is ordered, so all paths below one folder lie next to each other and can be found
    // with lower_bound().
    std::set<QString> selectiveSyncUndecidedSet;
    for (const QString &entry : qAsConst(undecidedList)) {
        // Keeps only entries below this branch. The root takes all of them, because the stored
        // paths don't begin with its "/".
        if (entry.startsWith(parentInfo->_path) || parentInfo->_path == QLatin1String("/"))
            selectiveSyncUndecidedSet.insert(entry);
    }

    const QVariantMap permissionMap = job->property(propertyPermissionMap).toMap();

    QStringList sortedSubfolders = list;
    // The first entry is the listed folder itself, not one of its subfolders.
    if (!sortedSubfolders.isEmpty())
        sortedSubfolders.removeFirst();
    Utility::sortFilenames(sortedSubfolders);

    QVarLengthArray<int, 10> undecidedIndexes;
    QVector<SubFolderInfo> newSubs;
    newSubs.reserve(sortedSubfolders.size());
    for (const QString &path : qAsConst(sortedSubfolders)) {
        // With "/dav/u/Docs/" to remove, "/dav/u/Docs/A/B/" becomes "A/B/", the form in which the
        // journal lists and the tree hold paths.
        const QString relativePath = path.mid(pathToRemove.size());
        if (folder->isFileExcludedRelative(relativePath))
            continue;

        SubFolderInfo newInfo;
        newInfo._folder = folder;
        newInfo._pathIdx = parentInfo->_pathIdx;
        // The row number is the count of rows kept so far, not the place in the listing. If the
        // second of three folders is excluded, the third becomes row 1, matching its place in the
        // vector.
        newInfo._pathIdx << newSubs.size();
        QString withoutSlash = path;
        if (withoutSlash.endsWith(QLatin1Char('/')))
            withoutSlash.chop(1);
        // The letter M among the permissions marks a folder as external, which flags() and data()
        // then act on.
        newInfo._external = permissionMap.value(withoutSlash).toString().contains(QLatin1Char('M'));
        newInfo._path = relativePath;
        QString nameSource = relativePath;
        if (nameSource.endsWith(QLatin1Char('/')))
            nameSource.chop(1);
        // The trailing slash is cut off first, or splitting "A/B/" would give an empty last part
        // instead of "B".
        newInfo._name = nameSource.split(QLatin1Char('/')).last();
        newInfo._permissions = mapPermissions.value(path);
        newInfo._owner = mapOwners.value(path);
        const auto extra = job->_folderInfos.constFind(path);
        if (extra != job->_folderInfos.cend()) {
            newInfo._size = extra->size;
            newInfo._fileId = extra->fileId;
        } else {
            newInfo._size = -1;
        }

        // An empty path would be the sync folder itself. It must not go on: each undecided entry
        // would match it as a prefix, and the search below changes the path's last character.
        if (relativePath.isEmpty())
            continue;

        if (parentInfo->_checkState == Qt::Unchecked) {
            newInfo._checkState = Qt::Unchecked;
        } else if (parentInfo->_checkState == Qt::Checked) {
            newInfo._checkState = Qt::Checked;
        } else {
            // With "A/" and "B/x/" on the black list, "A/" becomes unchecked and "B/" partially
            // checked, while "C/" keeps its default state. An entry "/" leaves out everything.
            for (const QString &entry : qAsConst(selectiveSyncBlackList)) {
                if (entry == relativePath || entry == QLatin1String("/")) {
                    newInfo._checkState = Qt::Unchecked;
                    break;
                }
                // The loop goes on after this match, because a later entry may name the folder
                // itself and make it unchecked.
                if (entry.startsWith(relativePath))
                    newInfo._checkState = Qt::PartiallyChecked;
            }
        }

        // The first entry not smaller than the path is either the path itself or, if there is one,
        // the first entry below it.
        auto it = selectiveSyncUndecidedSet.lower_bound(relativePath);
        if (it != selectiveSyncUndecidedSet.end()) {
            if (*it == relativePath) {
                newInfo._undecided = true;
                selectiveSyncUndecidedSet.erase(it);
            } else if (it->startsWith(relativePath)) {
                // Something further down still waits for an answer, so this row is noted for
                // expansion to let the user see it.
                undecidedIndexes.append(newSubs.size());
                QString upper = relativePath;
                // Raising the last character gives the first text after all entries with this
                // prefix: "A/" becomes "A0", so the range up to it covers "A/x/" and "A/y/" but
                // not "B/". These entries lie below a folder that exists and must not count as
                // gone.
                upper[upper.size() - 1] = QChar(upper.at(upper.size() - 1).unicode() + 1);
                auto end = selectiveSyncUndecidedSet.lower_bound(upper);
                selectiveSyncUndecidedSet.erase(it, end);
            }
        }
        newSubs.append(newInfo);
    }

    // With no rows the last row would be -1, which is no valid range to announce.
    if (!newSubs.isEmpty()) {
        beginInsertRows(idx, 0, newSubs.size() - 1);
        parentInfo->_subs = std::move(newSubs);
        endInsertRows();
    }

    // Waits until the rows are inserted, since index() gives no valid result for rows the branch
    // doesn't have yet.
    for (int row : undecidedIndexes)
        emit suggestExpand(index(row, 0, idx));

    // Undecided folders below this row that the server no longer lists.
    if (!selectiveSyncUndecidedSet.empty()) {
        // Removes them from the complete list, so that undecided folders of other branches survive
        // the write.
        for (const QString &gone : selectiveSyncUndecidedSet)
            undecidedList.removeAll(gone);
        folder->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, undecidedList);
        emit dirtyChanged();
    }
}

// Replaces the branch's content with an error label, except when the server doesn't know the
// folder, which counts as an empty listing.
void FolderStatusModel::slotLscolFinishedWithError(QNetworkReply *reply)
{
    auto *job = qobject_cast<LsColJob *>(sender());
    QModelIndex idx;
    SubFolderInfo *parentInfo = infoForJob(job, &idx);
    if (!parentInfo || !reply)
        return;

    // A reply the server got wrong carries no transport error; say what went wrong instead.
    const QString errorText = job->replyMalformed() ? tr("The server sent a folder list that could not be read.")
                                                    : job->errorString();
    qCDebug(lcFolderStatus) << "Folder listing failed:" << errorText;
    parentInfo->_lastError = errorText;
    const QNetworkReply::NetworkError error = reply->error();

    // Lets go of the job and removes a fetching label, so that the error label below is inserted
    // into an empty branch. The stored error text is not touched by this.
    parentInfo->resetSubs(this, idx);

    // The folder is not on the server, so there is nothing to retry or to show: the branch counts
    // as listed and has no children.
    if (error == QNetworkReply::ContentNotFoundError) {
        parentInfo->_fetched = true;
    } else {
        logAssert(!parentInfo->hasLabel(), "!parentInfo->hasLabel()");
        beginInsertRows(idx, 0, 0);
        // The listed flag stays false, and this flag alone keeps canFetchMore() from starting
        // over.
        parentInfo->_hasError = true;
        endInsertRows();
    }
}

// Gives a label to listings that take long. Each listing starts its own timer, so one call may
// find younger entries too: a listing begun 300 ms ago stays in the map until a later check.
void FolderStatusModel::slotShowFetchProgress()
{
    const std::chrono::milliseconds now = _clock();
    auto it = _fetchingItems.begin();
    while (it != _fetchingItems.end()) {
        if (now - it.value() <= showFetchingAfter) {
            ++it;
            continue;
        }
        const QModelIndex idx = it.key();
        SubFolderInfo *info = infoForIndex(idx);
        // The row may have gone or the listing may have ended in the meantime; then the entry is
        // only removed from the map.
        if (info && info->_fetchingJob) {
            // If a label is already there, no row is added, because a branch has one label at
            // most.
            const bool add = !info->hasLabel();
            if (add)
                beginInsertRows(idx, 0, 0);
            info->_showsFetching = true;
            if (add)
                endInsertRows();
        }
        it = _fetchingItems.erase(it);
    }
}

// Brings a branch back to the state before its listing: no job, no label, no children. The index
// must be the row of this very info, as the removals are announced under it.
void FolderStatusModel::SubFolderInfo::resetSubs(FolderStatusModel *model, QModelIndex index)
{
    _fetched = false;
    // Cutting the job's connections to the model first means that nothing it still reports can
    // fill the branch again.
    if (_fetchingJob) {
        // The job may be the one reporting right now: it goes once its report is over.
        QObject::disconnect(_fetchingJob, nullptr, model, nullptr);
        _fetchingJob->deleteLater();
        _fetchingJob = nullptr;
    }
    // A branch shows either a label or subfolders, so only one of the two removals is needed, and
    // an empty branch announces none.
    if (hasLabel()) {
        model->beginRemoveRows(index, 0, 0);
        _showsFetching = false;
        _hasError = false;
        model->endRemoveRows();
    } else if (!_subs.isEmpty()) {
        model->beginRemoveRows(index, 0, _subs.size() - 1);
        _subs.clear();
        model->endRemoveRows();
    }
}

// ---- folder states and progress ----

void FolderStatusModel::slotUpdateFolderState(Folder *folder)
{
    if (!folder)
        return;
    // No roles are named in the signal, so views treat the whole row as changed: text, icon and
    // tooltip depend on the folder's state.
    for (int i = 0; i < _folders.size(); ++i) {
        if (_folders[i]._folder == folder)
            emit dataChanged(index(i, 0), index(i, 0));
    }
}

// Brings the progress record in line with the folder's state before the row is redrawn. A running
// sync matches no case and keeps its record, which slotSetProgress() fills.
void FolderStatusModel::slotFolderSyncStateChange(Folder *f)
{
    if (!f)
        return;
    const int row = folderRow(f);
    if (row == -1)
        return;
    SubFolderInfo::Progress &pi = _folders[row]._progress;
    const SyncResult result = f->syncResult();
    const SyncResult::Status state = result.status();

    // A folder that can't sync must not keep showing the progress of a run that was cut off.
    if (!f->canSync()) {
        pi.reset();
    } else if (state == SyncResult::SyncPrepare) {
        pi.reset();
        pi._overallText = tr("Preparing to sync ...");
    } else if (state == SyncResult::NotYetStarted) {
        FolderMan *man = FolderMan::instance();
        // The place in the queue is the number of folders ahead, plus one for another folder
        // syncing now. Second in the queue with another one running gives 1 + 1 = 2. A folder not
        // in the queue starts at -1 and ends up with the plain waiting text.
        int pos = man->scheduleQueue().indexOf(f);
        if (man->currentSyncFolder() && man->currentSyncFolder() != f)
            pos += 1;
        pi.reset();
        pi._overallText = pos <= 0 ? tr("Waiting ...") : tr("Waiting for %n other folder(s) ...", "", pos);
    } else if (state == SyncResult::Success || state == SyncResult::Problem || state == SyncResult::Error) {
        // Without progress the row goes back to its status line.
        pi.reset();
    }

    slotUpdateFolderState(f);

    // Folders came or went during the run, so the listed branch is out of date and is dropped, to
    // be listed again on demand. A failed run leaves the branch as it was.
    if (result.structureChanged() && (state == SyncResult::Success || state == SyncResult::Problem))
        _folders[row].resetSubs(this, index(row, 0));
}

// A change in the queue moves the other waiting folders too, so all their waiting texts are worked
// out again. Folders of other accounts have no row here and are ignored.
void FolderStatusModel::slotFolderScheduleQueueChanged()
{
    if (FolderMan *man = FolderMan::instance()) {
        const Folder::Map folders = man->map();
        for (Folder *f : folders)
            slotFolderSyncStateChange(f);
    }
}

void FolderStatusModel::emitProgressChanged(int row)
{
    const QModelIndex idx = index(row, 0);
    emit dataChanged(idx, idx, { FolderStatusDelegate::ItemTextRole, FolderStatusDelegate::WarningCountRole, Qt::ToolTipRole });
}

void FolderStatusModel::slotSetProgress(const ProgressInfo &progress)
{
    // When the model belongs to a widget that is hidden, progress is thrown away instead of being
    // worked out for nobody; the next signal after it is shown fills the row again.
    if (auto *par = qobject_cast<QWidget *>(QObject::parent())) {
        if (!par->isVisible())
            return;
    }
    auto *f = qobject_cast<Folder *>(sender());
    if (!f)
        return;
    const int row = folderRow(f);
    if (row == -1)
        return;
    SubFolderInfo::Progress &pi = _folders[row]._progress;

    // The early phases replace only the overall text. If neither a remote nor a local folder is
    // named yet, control falls through to the general calculation below.
    if (progress.status() == ProgressInfo::Discovery) {
        if (!progress.discoveredRemoteFolder.isEmpty()) {
            pi._overallText = tr("Checking for changes in remote '%1'").arg(progress.discoveredRemoteFolder);
            emitProgressChanged(row);
            return;
        }
        if (!progress.discoveredLocalFolder.isEmpty()) {
            pi._overallText = tr("Checking for changes in local '%1'").arg(progress.discoveredLocalFolder);
            emitProgressChanged(row);
            return;
        }
    }
    if (progress.status() == ProgressInfo::Reconcile) {
        pi._overallText = tr("Reconciling changes");
        emitProgressChanged(row);
        return;
    }

    computeProgress(progress, &pi);
    emitProgressChanged(row);
}

// Works out the texts and the percentage afresh from each report; only the warning count adds up
// from one report to the next.
void FolderStatusModel::computeProgress(const ProgressInfo &progress, SubFolderInfo::Progress *pi)
{
    if (!progress.lastCompletedItem.file.isEmpty() && Progress::isWarningKind(progress.lastCompletedItem.status))
        pi->_warnings++;

    // The item to describe: the first one in flight, or a later, larger transfer.
    SyncFileItem curItem = progress.lastCompletedItem;
    // The value -1 means that no item in flight has been chosen yet, so the first one is taken
    // whatever its size.
    qint64 curItemProgress = -1;
    quint64 estimatedUpBw = 0;
    quint64 estimatedDownBw = 0;
    QString allFilenames;
    for (auto it = progress.currentItems.cbegin(); it != progress.currentItems.cend(); ++it) {
        const SyncFileItem &citm = it->item;
        // Of three transfers with sizes 10, 500 and 200, the second is described: it beats the
        // first, and the third doesn't beat it.
        if (curItemProgress == -1 || (isSizeDependent(citm) && citm.size > curItem.size)) {
            curItemProgress = qint64(it->progress.completed());
            curItem = citm;
        }
        // Speeds add up over all items in flight, separately for each direction, although just one
        // item is described in detail.
        const quint64 bw = progress.fileProgress(citm).estimatedBandwidth;
        if (citm.direction == SyncFileItem::Up)
            estimatedUpBw += bw;
        else
            estimatedDownBw += bw;
        const QString fileName = citm.file.split(QLatin1Char('/')).last();
        if (allFilenames.isEmpty())
            allFilenames = tr("'%1'").arg(fileName);
        else
            allFilenames += tr(", '%1'").arg(fileName);
    }
    // With nothing in flight, the last completed item is described, and it counts as fully
    // transferred.
    if (curItemProgress == -1)
        curItemProgress = curItem.size;

    const QString itemFileName = curItem.file;
    const QString kindString = Progress::asActionString(curItem);

    QString fileProgressString;
    if (isSizeDependent(curItem)) {
        // Once a speed is known, all files in flight are named with the total speeds: downloads of
        // a and b read "Syncing 'a', 'b'", followed by the speed. Before that, only the chosen
        // file appears, with its bytes.
        if (estimatedUpBw || estimatedDownBw) {
            fileProgressString = tr("Syncing %1").arg(allFilenames);
            if (estimatedDownBw) {
                fileProgressString.append(tr(", "));
                fileProgressString.append(tr("\u2193 %1/s").arg(Utility::octetsToString(qint64(estimatedDownBw))));
            }
            if (estimatedUpBw) {
                fileProgressString.append(tr(", "));
                fileProgressString.append(tr("\u2191 %1/s").arg(Utility::octetsToString(qint64(estimatedUpBw))));
            }
        } else {
            fileProgressString = tr("%1 %2 (%3 of %4)")
                                     .arg(kindString, itemFileName, Utility::octetsToString(curItemProgress),
                                         Utility::octetsToString(curItem.size));
        }
    } else if (!kindString.isEmpty()) {
        // Items without a size to measure show only the action and the name; without an action the
        // text stays empty.
        fileProgressString = tr("%1 %2").arg(kindString, itemFileName);
    }
    pi->_itemText = fileProgressString;

    const quint64 completedSize = progress.completedSize();
    const quint64 completedFile = progress.completedFiles();
    // An unknown current file reads as -1; never show a negative number.
    const quint64 currentFile = qint64(progress.currentFile()) < 0 ? 0 : progress.currentFile();
    // The totals can lag behind what is already done. Raising them to at least that amount avoids
    // texts such as "700 of 500".
    const quint64 totalSize = qMax(completedSize, progress.totalSize());
    const quint64 totalFileCount = qMax(currentFile, progress.totalFiles());

    QString overallSyncString;
    if (totalSize > 0) {
        const QString s1 = Utility::octetsToString(qint64(completedSize));
        const QString s2 = Utility::octetsToString(qint64(totalSize));
        if (progress.trustEta()) {
            // Each arg() call fills the lowest numbers still free, so the remaining time is passed
            // last although its %5 stands first in the text.
            overallSyncString = tr("%5 left, %1 of %2, file %3 of %4")
                                    .arg(s1, s2)
                                    .arg(currentFile)
                                    .arg(totalFileCount)
                                    .arg(Utility::durationToDescriptiveString1(progress.totalProgress().estimatedEta));
        } else {
            overallSyncString = tr("%1 of %2, file %3 of %4").arg(s1, s2).arg(currentFile).arg(totalFileCount);
        }
    } else if (totalFileCount > 0) {
        overallSyncString = tr("file %1 of %2").arg(currentFile).arg(totalFileCount);
    }
    pi->_overallText = overallSyncString;

    int overallPercent = 0;
    if (totalFileCount > 0) {
        // Files are added to the bytes so that runs without any bytes advance too: two of three
        // files done gives 2 / 3, and 66.7 + 0.5 rounded down is 67. The check above keeps the
        // divisor from being zero.
        const double ratio = double(completedSize + completedFile) / double(totalSize + totalFileCount);
        overallPercent = int(std::floor(ratio * 100.0 + 0.5));
    }
    // More files may be completed than the total reports, which would push the ratio above 1, so
    // the result is held between 0 and 100.
    pi->_percent = qBound(0, overallPercent, 100);
}

} // namespace KZM
