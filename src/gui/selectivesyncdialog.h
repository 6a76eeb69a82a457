#pragma once

#include "account.h"
#include "excludedfiles.h"
#include "remotepermissions.h"

#include <QDialog>
#include <QMap>
#include <QStringList>
#include <QTreeWidgetItem>
#include <QWidget>

class QLabel;
class QNetworkReply;
class QPushButton;
class QTreeWidget;

namespace KZM {

class LsColJob;

/** A remote folder in the selective-sync tree; sorts by bytes in the size column. */
class SelectiveSyncTreeViewItem : public QTreeWidgetItem
{
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    bool operator<(const QTreeWidgetItem &other) const override;
};

/**
 * The folders of one remote folder as a tree with tri-state check boxes, listed from the server one level at a
 * time as the user expands them, turned into a selective-sync black list: the folders, relative to the remote
 * folder and ending in "/", that are not to be synchronised. Main thread only.
 */
class SelectiveSyncWidget : public QWidget
{
    Q_OBJECT
public:
    explicit SelectiveSyncWidget(AccountPtr account, QWidget *parent = nullptr);

    /**
     * Starts over for the remote folder @p folderPath (below the WebDAV root; one leading "/" is dropped), shown
     * as @p rootName, with @p oldBlackList as the choice so far. The tree empties and the folder is listed anew.
     */
    void setFolderInfo(const QString &folderPath, const QString &rootName, const QStringList &oldBlackList = QStringList());

    /** The black list of the subtree under @p root (the top item when null); empty while nothing is listed. */
    QStringList createBlackList(QTreeWidgetItem *root = nullptr) const;
    /** The black list given to setFolderInfo(); "/" alone is replaced by the top-level folders once listed. */
    QStringList oldBlackList() const;
    /** Bytes the current choice keeps under @p root (the top item when null); -1 when a needed size is unknown. */
    qint64 estimatedSize(QTreeWidgetItem *root = nullptr);

    QSize sizeHint() const override;

private Q_SLOTS:
    void slotUpdateDirectories(QStringList list, QMap<QString, KZM::RemotePermissions> mapPermissions,
        QMap<QString, QString> mapOwners);
    void slotItemExpanded(QTreeWidgetItem *item);
    void slotItemChanged(QTreeWidgetItem *item, int column);
    void slotLscolFinishedWithError(QNetworkReply *reply);

private:
    void refreshFolders();
    LsColJob *startListing(const QString &path);
    bool isCurrentListing() const;
    QString listingPrefix() const;
    void recursiveInsert(QTreeWidgetItem *parent, QStringList pathTrail, const QString &path, qint64 size);
    void showLoadingMessage(const QString &text);

    AccountPtr _account;
    QString _folderPath;
    QString _rootName;
    QStringList _oldBlackList;
    bool _inserting = false;
    // Listings started before the last setFolderInfo() belong to another folder and are ignored.
    quint64 _generation = 0;
    QLabel *_loading;
    QTreeWidget *_folderTree;
    ExcludedFiles _excludedFiles;
    QMap<QString, RemotePermissions> _permissionMap;
    QMap<QString, QString> _ownerMap;
};

/**
 * "Choose What to Sync" for a folder connection that does not exist yet: the widget with OK and Cancel. It
 * writes nothing; the caller reads the lists and the size estimate after the dialog closes.
 */
class SelectiveSyncDialog : public QDialog
{
    Q_OBJECT
public:
    SelectiveSyncDialog(AccountPtr account, const QString &folder, const QStringList &blacklist,
        QWidget *parent = nullptr, Qt::WindowFlags f = Qt::WindowFlags());

    void accept() override;

    QStringList createBlackList() const;
    QStringList oldBlackList() const;
    qint64 estimatedSize();

private:
    SelectiveSyncWidget *_selectiveSync;
    QPushButton *_okButton;
};

} // namespace KZM
