/*
 * Lets the user tick the remote folders to sync and turns the ticks into a blacklist of folder
 * paths. The first listing fills the tree below a root row, and expanding a folder requests the
 * listing of that folder, which is merged into the same tree. New rows take their tick from the
 * old blacklist and their parent; after that, slotItemChanged() keeps parents and children
 * consistent. Paths in the rows are relative to the chosen folder and have no trailing slash,
 * while blacklist entries end with one. The dialog wraps the widget and forwards its results.
 */
#include "selectivesyncdialog.h"

#include "configfile.h"
#include "folderman.h"
#include "networkjobs.h"
#include "theme.h"
#include "utility.h"

#include <QDialogButtonBox>
#include <QFileIconProvider>
#include <QHeaderView>
#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace KZM {

Q_LOGGING_CATEGORY(lcSelectiveSync, "corbelle.gui.selectivesync", QtInfoMsg)

namespace {
    // Stamped on each listing job, so that answers asked for before a refresh can be recognised.
    const char generationProperty[] = "kz_listingGeneration";
    // Marks a folder the user may not include (mounted storage).
    constexpr int setApartColumn = 2;

    QString withoutPrefix(const QString &path, const QString &prefix)
    {
        // Listing entries always lie below the listed folder; only the leading prefix is cut.
        return path.startsWith(prefix) ? path.mid(prefix.size()) : path;
    }
}

// Sizes compare by the byte count in UserRole, not by the shown text: 900 sorts before 10000,
// although "10000" comes before "900" as text. A row without a size counts as 0.
bool SelectiveSyncTreeViewItem::operator<(const QTreeWidgetItem &other) const
{
    const int column = treeWidget() ? treeWidget()->sortColumn() : 0;
    if (column == 1)
        return data(1, Qt::UserRole).toLongLong() < other.data(1, Qt::UserRole).toLongLong();
    return QTreeWidgetItem::operator<(other);
}

SelectiveSyncWidget::SelectiveSyncWidget(AccountPtr account, QWidget *parent)
    : QWidget(parent)
    , _account(std::move(account))
    , _folderTree(new QTreeWidget(this))
    , _excludedFiles(QStringLiteral("/"))
{
    // A child of the tree but in no layout, so it floats over the rows and has to be sized and
    // moved by hand.
    _loading = new QLabel(tr("Loading ..."), _folderTree);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    auto *header = new QLabel(this);
    header->setText(tr("Deselect remote folders you do not wish to synchronize."));
    header->setWordWrap(true);
    layout->addWidget(header);
    layout->addWidget(_folderTree);

    connect(_folderTree, &QTreeWidget::itemExpanded, this, &SelectiveSyncWidget::slotItemExpanded);
    connect(_folderTree, &QTreeWidget::itemChanged, this, &SelectiveSyncWidget::slotItemChanged);
    _folderTree->setSortingEnabled(true);
    _folderTree->sortByColumn(0, Qt::AscendingOrder);
    // Only columns 0 and 1 are shown; the mark stored in setApartColumn stays invisible.
    _folderTree->setColumnCount(2);
    _folderTree->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    _folderTree->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    _folderTree->header()->setStretchLastSection(true);
    _folderTree->headerItem()->setText(0, tr("Name"));
    _folderTree->headerItem()->setText(1, tr("Size"));

    ConfigFile::setupDefaultExcludeFilePaths(_excludedFiles);
    // The patterns have to be loaded before the first answer, because slotUpdateDirectories()
    // filters the listing with them.
    _excludedFiles.reloadExcludeFiles();
}

QSize SelectiveSyncWidget::sizeHint() const
{
    return QWidget::sizeHint().expandedTo(QSize(600, 600));
}

// Stores the path without its leading slash, so "/Docs" becomes "Docs" and "/" becomes empty,
// which stands for the top folder. A blacklist of just "/" means that everything is left out; the
// first listing replaces it with single folders.
void SelectiveSyncWidget::setFolderInfo(const QString &folderPath, const QString &rootName, const QStringList &oldBlackList)
{
    _folderPath = folderPath;
    if (_folderPath.startsWith(QLatin1Char('/')))
        _folderPath.remove(0, 1);
    _rootName = rootName;
    _oldBlackList = oldBlackList;
    refreshFolders();
}

// Returns the job not yet started, so the caller can connect further signals before it calls
// start().
LsColJob *SelectiveSyncWidget::startListing(const QString &path)
{
    auto *job = new LsColJob(_account, path, this);
    const QByteArray kz = QByteArray(kzNamespaceUri) + ':';
    // The permissions let mounted storage be told apart; a server that does not know them just leaves them out.
    job->setProperties({ QByteArrayLiteral("resourcetype"), kz + "size", kz + "permissions" });
    job->setProperty(generationProperty, _generation);
    connect(job, &LsColJob::directoryListingSubfolders, this, &SelectiveSyncWidget::slotUpdateDirectories);
    return job;
}

// A job started in generation 3 is stale once a refresh has raised the counter to 4. A direct
// call, without a sender, counts as current.
bool SelectiveSyncWidget::isCurrentListing() const
{
    QObject *job = sender();
    return !job || job->property(generationProperty).toULongLong() == _generation;
}

void SelectiveSyncWidget::refreshFolders()
{
    // Raised before the new job is stamped; listings still running keep the old number, and their
    // answers are dropped.
    ++_generation;
    LsColJob *job = startListing(_folderPath);
    // Connected for the top listing only: the message it shows belongs to an empty tree.
    connect(job, &LsColJob::finishedWithError, this, &SelectiveSyncWidget::slotLscolFinishedWithError);
    job->start();

    // Without a root row, the next answer is treated as the first one and builds the root anew.
    _folderTree->clear();
    _loading->setText(tr("Loading ..."));
    _loading->resize(_loading->sizeHint());
    _loading->show();
    _loading->move(10, _folderTree->header()->height() + 10);
}

void SelectiveSyncWidget::showLoadingMessage(const QString &text)
{
    _loading->setText(text);
    _loading->resize(_loading->sizeHint());
}

// The leading part that the listed paths share, always ending in a slash: with the DAV path
// "/dav/files" and the folder "Docs" it is "/dav/files/Docs/". It stays relative to the chosen
// folder even when a subfolder is listed.
QString SelectiveSyncWidget::listingPrefix() const
{
    QString prefix = _account->davUrl().path(QUrl::FullyDecoded);
    if (!prefix.endsWith(QLatin1Char('/')))
        prefix += QLatin1Char('/');
    prefix += _folderPath;
    if (!_folderPath.isEmpty())
        prefix += QLatin1Char('/');
    return prefix;
}

void SelectiveSyncWidget::slotItemExpanded(QTreeWidgetItem *item)
{
    // The root row has an empty path and stops here; its children come with the first listing.
    const QString dir = item->data(0, Qt::UserRole).toString();
    if (dir.isEmpty())
        return;
    const QString path = _folderPath.isEmpty() ? dir : _folderPath + QLatin1Char('/') + dir;
    // A failed expansion just leaves the folder without children.
    startListing(path)->start();
}

void SelectiveSyncWidget::slotUpdateDirectories(QStringList list, QMap<QString, RemotePermissions> mapPermissions,
    QMap<QString, QString> mapOwners)
{
    if (!isCurrentListing())
        return;
    // Setting ticks emits itemChanged(). While this is true slotItemChanged() ignores it, so
    // inserted rows do not alter their parents or siblings. The old value returns on every way
    // out.
    const QScopedValueRollback<bool> inserting(_inserting, true);

    // Covers this listing only; recursiveInsert() looks up the permissions of new rows here.
    _permissionMap = mapPermissions;
    _ownerMap = mapOwners;
    auto *job = qobject_cast<LsColJob *>(sender());
    QTreeWidgetItem *root = _folderTree->topLevelItem(0);

    const QString prefix = listingPrefix();
    const bool ignoreHidden = FolderMan::instance() && FolderMan::instance()->ignoreHiddenFiles();
    // Excluded folders are dropped first, so they neither get a row nor enter the blacklist below.
    for (auto it = list.begin(); it != list.end();) {
        if (_excludedFiles.isExcluded(*it, prefix, ignoreHidden))
            it = list.erase(it);
        else
            ++it;
    }

    // Spells "everything" out as the folders found: "A/" and "B/" instead of "/". Otherwise a
    // single folder could not be ticked while the others stay out. The listed folder itself gives
    // an empty name and is skipped.
    if (_oldBlackList == QStringList(QStringLiteral("/"))) {
        _oldBlackList.clear();
        for (const QString &path : qAsConst(list)) {
            const QString relative = withoutPrefix(path, prefix);
            if (!relative.isEmpty())
                _oldBlackList.append(relative);
        }
    }

    // The listing includes the folder itself, so a single entry means that it has no subfolders.
    // With a root present this is just an expanded folder without children, and the tree stays as
    // it is.
    if (!root && list.size() <= 1) {
        showLoadingMessage(tr("No subfolders currently on the server."));
        return;
    }
    _loading->hide();

    if (!root) {
        root = new SelectiveSyncTreeViewItem(_folderTree);
        root->setText(0, _rootName);
        root->setIcon(0, Theme::instance()->applicationIcon());
        root->setData(0, Qt::UserRole, QString());
        // Starts ticked so that recursiveInsert() consults the blacklist for the children; below
        // an unticked parent it would untick them all.
        root->setCheckState(0, Qt::Checked);
        if (job) {
            const qint64 size = job->_folderInfos.value(prefix).size;
            if (size >= 0) {
                root->setText(1, Utility::octetsToString(size));
                root->setData(1, Qt::UserRole, size);
            }
        }
    }

    Utility::sortFilenames(list);

    for (const QString &path : qAsConst(list)) {
        const RemotePermissions permissions = mapPermissions.value(path);
        const bool adminShared = permissions.hasPermission(RemotePermissions::IsShared)
            && mapOwners.value(path) == QLatin1String("admin");
        if (permissions.hasPermission(RemotePermissions::IsMounted) && !adminShared) {
            const QString relative = withoutPrefix(path, prefix);
            // Only folders directly below the chosen one are added: "Ext/" splits into "Ext" and
            // an empty part, which makes two, while "Ext/Sub/" makes three.
            if (relative.split(QLatin1Char('/')).size() == 2)
                _oldBlackList.append(relative);
        }
    }

    for (const QString &path : qAsConst(list)) {
        qint64 size = 0;
        if (job) {
            const auto info = job->_folderInfos.constFind(path);
            // -1 stands for a size the listing did not give; recursiveInsert() then leaves the
            // column blank.
            size = info != job->_folderInfos.cend() ? info->size : -1;
        }
        QString relative = withoutPrefix(path, prefix);
        QStringList parts = relative.split(QLatin1Char('/'));
        // A trailing slash yields an empty last part. For the chosen folder itself nothing remains
        // after this, and it is skipped.
        if (!parts.isEmpty() && parts.last().isEmpty())
            parts.removeLast();
        if (parts.isEmpty())
            continue;
        // The slash makes the comparisons with blacklist entries match whole folder names.
        if (!relative.endsWith(QLatin1Char('/')))
            relative += QLatin1Char('/');
        recursiveInsert(root, parts, relative, size);
    }

    // Propagation was off during the insertion, so the root's state is brought in line with its
    // children here.
    for (int i = 0; i < root->childCount(); ++i) {
        if (root->child(i)->checkState(0) != Qt::Checked) {
            root->setCheckState(0, Qt::PartiallyChecked);
            break;
        }
    }
    root->setExpanded(true);
}

// Walks down one name per call, creating rows that are missing. For "A/B/" the trail is "A", "B":
// it finds or adds A below the root, then B below A, and the last call, with an empty trail,
// stores "A/B" in B.
void SelectiveSyncWidget::recursiveInsert(QTreeWidgetItem *parent, QStringList pathTrail, const QString &path, qint64 size)
{
    if (pathTrail.isEmpty()) {
        QString dir = path;
        if (dir.endsWith(QLatin1Char('/')))
            dir.chop(1);
        parent->setToolTip(0, dir);
        parent->setData(0, Qt::UserRole, dir);
        return;
    }

    const QString name = pathTrail.first();
    QTreeWidgetItem *item = nullptr;
    for (int i = 0; i < parent->childCount(); ++i) {
        // A row that already exists is reused with its tick, so listing a folder again does not
        // undo the user's choice.
        if (parent->child(i)->text(0) == name) {
            item = parent->child(i);
            break;
        }
    }

    if (!item) {
        item = new SelectiveSyncTreeViewItem(parent);
        const Qt::CheckState parentState = parent->checkState(0);
        if (parentState == Qt::Checked || parentState == Qt::PartiallyChecked) {
            item->setCheckState(0, Qt::Checked);
            for (const QString &entry : qAsConst(_oldBlackList)) {
                // An entry equal to the path leaves the folder out and ends the search. An entry
                // below it, such as "Photos/2020/" for "Photos/", only makes it partly ticked, and
                // the search goes on because an exact entry may still follow.
                if (entry == path || entry == QLatin1String("/")) {
                    item->setCheckState(0, Qt::Unchecked);
                    break;
                }
                if (entry.startsWith(path))
                    item->setCheckState(0, Qt::PartiallyChecked);
            }
        } else {
            item->setCheckState(0, Qt::Unchecked);
        }
        item->setIcon(0, QFileIconProvider().icon(QFileIconProvider::Folder));
        item->setText(0, name);
        if (size >= 0) {
            item->setText(1, Utility::octetsToString(size));
            item->setData(1, Qt::UserRole, size);
        }
        // The map is keyed by the full listed path, so the prefix is put back in front.
        const RemotePermissions permissions = _permissionMap.value(listingPrefix() + path);
        if (permissions.hasPermission(RemotePermissions::IsMounted)) {
            // Without flags the row is disabled and the user cannot tick it. The mark lets
            // slotItemChanged() untick it again when its parent is ticked.
            item->setFlags(Qt::NoItemFlags);
            item->setCheckState(0, Qt::Unchecked);
            item->setData(setApartColumn, Qt::UserRole, 1);
        } else {
            item->setData(setApartColumn, Qt::UserRole, 0);
        }
        // Makes the row expandable before its children are known; expanding it is what requests
        // them.
        item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    }

    pathTrail.removeFirst();
    recursiveInsert(item, pathTrail, path, size);
}

// Spreads a tick up and down the tree. Each setCheckState() that changes a row enters this slot
// again for that row, so one step per level is enough, and the recursion ends because only rows in
// a different state are set.
void SelectiveSyncWidget::slotItemChanged(QTreeWidgetItem *item, int column)
{
    if (column != 0 || _inserting)
        return;

    QTreeWidgetItem *parent = item->parent();
    switch (item->checkState(0)) {
    case Qt::Checked: {
        qCDebug(lcSelectiveSync) << "state = Checked";
        if (parent && parent->checkState(0) != Qt::Checked) {
            // With two children under an unticked parent, ticking the first makes the parent
            // partly ticked and ticking the second makes it ticked.
            bool allChecked = true;
            for (int i = 0; i < parent->childCount(); ++i) {
                if (parent->child(i)->checkState(0) != Qt::Checked) {
                    allChecked = false;
                    break;
                }
            }
            if (allChecked)
                parent->setCheckState(0, Qt::Checked);
            else if (parent->checkState(0) == Qt::Unchecked)
                parent->setCheckState(0, Qt::PartiallyChecked);
        }
        for (int i = 0; i < item->childCount(); ++i) {
            QTreeWidgetItem *child = item->child(i);
            if (child->checkState(0) != Qt::Checked) {
                child->setCheckState(0, Qt::Checked);
                // Unticking the set-apart child runs the Unchecked case, which turns this row from
                // ticked to partly ticked. createBlackList() therefore descends into it and lists
                // the child.
                if (child->data(setApartColumn, Qt::UserRole).toBool())
                    child->setCheckState(0, Qt::Unchecked);
            }
        }
        break;
    }
    case Qt::Unchecked:
        qCDebug(lcSelectiveSync) << "state = Unchecked";
        // No step lowers a parent to unticked: with all its children unticked it stays partly
        // ticked, and the children are listed one by one.
        if (parent && parent->checkState(0) == Qt::Checked)
            parent->setCheckState(0, Qt::PartiallyChecked);
        for (int i = 0; i < item->childCount(); ++i) {
            if (item->child(i)->checkState(0) != Qt::Unchecked)
                item->child(i)->setCheckState(0, Qt::Unchecked);
        }
        // The whole folder cannot be left out here.
        if (!parent)
            item->setCheckState(0, Qt::PartiallyChecked);
        break;
    case Qt::PartiallyChecked:
        qCDebug(lcSelectiveSync) << "state = PartiallyChecked";
        // Climbs level by level up to the root and leaves the children alone.
        if (parent && parent->checkState(0) != Qt::PartiallyChecked)
            parent->setCheckState(0, Qt::PartiallyChecked);
        break;
    }
}

void SelectiveSyncWidget::slotLscolFinishedWithError(QNetworkReply *reply)
{
    if (!isCurrentListing())
        return;
    // A folder that does not exist on the server is presented as one without subfolders, not as an
    // error.
    if (reply && reply->error() == QNetworkReply::ContentNotFoundError) {
        showLoadingMessage(tr("No subfolders currently on the server."));
    } else {
        auto *job = qobject_cast<LsColJob *>(sender());
        qCWarning(lcSelectiveSync) << "Listing of" << _folderPath << "failed:"
                                   << (job && job->replyMalformed() ? QStringLiteral("unreadable reply") : job ? job->errorString() : QString());
        showLoadingMessage(tr("An error occurred while loading the list of sub folders."));
    }
}

// Collects the topmost unticked folders. With "A" unticked, "B" ticked and "C" partly ticked above
// an unticked "C/D", the result is "A/" and "C/D/". Without an argument it starts at the root row;
// before any row exists the list is empty, which does not mean that everything was ticked.
QStringList SelectiveSyncWidget::createBlackList(QTreeWidgetItem *root) const
{
    if (!root)
        root = _folderTree->topLevelItem(0);
    if (!root)
        return QStringList();

    switch (root->checkState(0)) {
    case Qt::Unchecked:
        return QStringList(root->data(0, Qt::UserRole).toString() + QLatin1Char('/'));
    case Qt::Checked:
        return QStringList();
    case Qt::PartiallyChecked:
        break;
    }

    QStringList result;
    if (root->childCount()) {
        for (int i = 0; i < root->childCount(); ++i)
            result += createBlackList(root->child(i));
    } else {
        // Never expanded: what was left out below it before still is. Whole names only: "Photo" is not above
        // "Photos/".
        const QString path = root->data(0, Qt::UserRole).toString();
        const QString below = path.isEmpty() ? path : path + QLatin1Char('/');
        for (const QString &entry : _oldBlackList) {
            if (entry.startsWith(below))
                result += entry;
        }
    }
    return result;
}

// May differ from the list given to setFolderInfo(): a lone "/" has been spelled out, and mounted
// folders may have been added.
QStringList SelectiveSyncWidget::oldBlackList() const
{
    return _oldBlackList;
}

// Adds up the ticked folders; -1 means unknown. A ticked child of 300 bytes beside an unticked one
// of 200 gives 300.
qint64 SelectiveSyncWidget::estimatedSize(QTreeWidgetItem *root)
{
    if (!root)
        root = _folderTree->topLevelItem(0);
    if (!root)
        return -1;

    switch (root->checkState(0)) {
    case Qt::Unchecked:
        return 0;
    case Qt::Checked:
        return root->data(1, Qt::UserRole).toLongLong();
    case Qt::PartiallyChecked:
        break;
    }

    // Partly ticked but never expanded: which share of its size is included cannot be told.
    if (!root->childCount())
        return -1;
    qint64 result = 0;
    for (int i = 0; i < root->childCount(); ++i) {
        const qint64 size = estimatedSize(root->child(i));
        // One unknown part makes the whole sum unknown, so the negative value is passed up at
        // once.
        if (size < 0)
            return size;
        result += size;
    }
    return result;
}

SelectiveSyncDialog::SelectiveSyncDialog(AccountPtr account, const QString &folder, const QStringList &blacklist,
    QWidget *parent, Qt::WindowFlags f)
    : QDialog(parent, f)
{
    setWindowTitle(tr("Choose What to Sync"));
    auto *layout = new QVBoxLayout(this);
    _selectiveSync = new SelectiveSyncWidget(std::move(account), this);
    layout->addWidget(_selectiveSync);
    auto *buttonBox = new QDialogButtonBox(Qt::Horizontal, this);
    _okButton = buttonBox->addButton(QDialogButtonBox::Ok);
    connect(_okButton, &QPushButton::clicked, this, &SelectiveSyncDialog::accept);
    QPushButton *cancelButton = buttonBox->addButton(QDialogButtonBox::Cancel);
    // Cancelling does not put the ticks back, so callers must check the dialog's result before
    // they use createBlackList().
    connect(cancelButton, &QAbstractButton::clicked, this, &QDialog::reject);
    layout->addWidget(buttonBox);

    // Starts the first listing; the folder's path also serves as the name of the root row.
    _selectiveSync->setFolderInfo(folder, folder, blacklist);
}

void SelectiveSyncDialog::accept()
{
    QDialog::accept();
}

// The ticks live in the child widget: this works after the dialog has closed, but only until it is
// destroyed.
QStringList SelectiveSyncDialog::createBlackList() const
{
    return _selectiveSync->createBlackList();
}

QStringList SelectiveSyncDialog::oldBlackList() const
{
    return _selectiveSync->oldBlackList();
}

qint64 SelectiveSyncDialog::estimatedSize()
{
    return _selectiveSync->estimatedSize();
}

} // namespace KZM
