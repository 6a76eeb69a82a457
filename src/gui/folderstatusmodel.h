#pragma once

#include "remotepermissions.h"
#include "steadyclock.h"

#include <QAbstractItemModel>
#include <QMap>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QVector>

#include <chrono>

class QNetworkReply;
class TestFolderStatusModel;

namespace KZM {

class AccountState;
class Folder;
class LsColJob;
class ProgressInfo;

/**
 * The tree behind an account page's folder list: one row per sync folder of the account (sorted by remote
 * path), their remote subfolders listed from the server when a row is expanded, each with a tri-state check
 * box that edits the folder's selective-sync lists once applied, and the add-folder row last. Turns the
 * folders' results and progress into the texts, numbers and icons of FolderStatusDelegate::ItemRole.
 * Main thread only.
 */
class FolderStatusModel : public QAbstractItemModel
{
    Q_OBJECT
public:
    enum RowKind {
        FolderRow = 0,
        SubfolderRow = 1,
        AddFolderRow = 2,
        LabelRow = 3,
    };

    /** The record of one sync folder row or subfolder row. */
    struct SubFolderInfo
    {
        struct Progress
        {
            bool isNull() const { return _itemText.isEmpty() && _overallText.isEmpty() && _warnings == 0; }
            void reset()
            {
                _itemText.clear();
                _overallText.clear();
                _warnings = 0;
                _percent = 0;
            }
            QString _itemText;
            QString _overallText;
            int _warnings = 0;
            int _percent = 0;
        };

        Folder *_folder = nullptr;
        QString _name;
        /** Relative to the sync folder's remote root with a trailing "/"; "/" on a sync folder row. */
        QString _path;
        /** Row numbers from the top level down to this row. */
        QVector<int> _pathIdx;
        QVector<SubFolderInfo> _subs;
        qint64 _size = 0;
        bool _external = false;
        bool _fetched = false;
        QPointer<LsColJob> _fetchingJob;
        bool _hasError = false;
        QString _lastError;
        bool _showsFetching = false;
        bool _undecided = false;
        QByteArray _fileId;
        Qt::CheckState _checkState = Qt::Checked;
        Progress _progress;
        RemotePermissions _permissions;
        QString _owner;

        /** Shows one error or "fetching" child instead of subfolders. */
        bool hasLabel() const { return _hasError || _showsFetching; }
        /** Drops the children or the label of the row at @p index and stops its listing. */
        void resetSubs(FolderStatusModel *model, QModelIndex index);
    };

    /** @p parent is the account page; progress is ignored while it is a hidden widget. */
    explicit FolderStatusModel(QObject *parent = nullptr, SteadyClock clock = systemSteadyClock());
    ~FolderStatusModel() override;

    /** Rebuilds every row for @p accountState (null: only the add-folder row). */
    void setAccountState(const AccountState *accountState);

    RowKind classify(const QModelIndex &index) const;
    /** The record of a sync folder or subfolder row; null for any other index. */
    SubFolderInfo *infoForIndex(const QModelIndex &index) const;
    /** Depth first below @p info (all folders when null), each record before its children. */
    SubFolderInfo *infoForFileId(const QByteArray &fileId, SubFolderInfo *info = nullptr) const;
    /** The row of @p path (relative to @p folder, "" for the folder itself); only fetched rows are found. */
    QModelIndex indexForPath(Folder *folder, const QString &path) const;

    /** The black list the subtree of @p root stands for; @p oldBlackList fills in rows never listed. */
    QStringList createBlackList(const SubFolderInfo *root, const QStringList &oldBlackList) const;

    /** Set by every check-state edit, cleared by a rebuild. */
    bool isDirty() const { return _dirty; }

    QModelIndex index(int row, int column = 0, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex &parent = QModelIndex()) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    bool canFetchMore(const QModelIndex &parent) const override;
    void fetchMore(const QModelIndex &parent) override;

signals:
    void dirtyChanged();
    /** A row leading to an undecided subfolder; the view should expand it. */
    void suggestExpand(const QModelIndex &index);

public slots:
    void resetFolders();
    void slotUpdateFolderState(KZM::Folder *folder);
    void slotApplySelectiveSync();
    void slotSyncAllPendingBigFolders();
    void slotSyncNoPendingBigFolders();
    void slotSetProgress(const KZM::ProgressInfo &progress);
    void slotFolderSyncStateChange(KZM::Folder *folder);
    void slotFolderScheduleQueueChanged();
    void slotNewBigFolder();
    /** Shows the "fetching" row of listings that run for more than 800 ms. */
    void slotShowFetchProgress();

private slots:
    void slotUpdateDirectories(const QStringList &list, const QMap<QString, KZM::RemotePermissions> &mapPermissions,
        const QMap<QString, QString> &mapOwners);
    void slotGatherPermissions(const QString &name, const QMap<QString, QString> &properties);
    void slotLscolFinishedWithError(QNetworkReply *reply);

private:
    bool accountConnected() const;
    /** The first top-level row of @p folder; -1 when none. */
    int folderRow(const Folder *folder) const;
    /** The record and index of the row a listing job was started for; null when it has gone. */
    SubFolderInfo *infoForJob(QObject *job, QModelIndex *index) const;
    void computeProgress(const ProgressInfo &progress, SubFolderInfo::Progress *pi);
    void emitProgressChanged(int row);

    const AccountState *_accountState = nullptr;
    QVector<SubFolderInfo> _folders;
    bool _dirty = false;
    SteadyClock _clock;
    QMap<QPersistentModelIndex, std::chrono::milliseconds> _fetchingItems;

    friend class ::TestFolderStatusModel;
};

} // namespace KZM

Q_DECLARE_METATYPE(KZM::FolderStatusModel::SubFolderInfo *)
