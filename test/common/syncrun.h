#pragma once

#include "account.h"
#include "progressdispatcher.h"
#include "syncengine.h"
#include "syncfileitem.h"
#include "syncjournaldb.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace KZM {
namespace Test {

    class DevServer;

    /** What one sync run reported through the engine's signals. */
    struct SyncRun
    {
        bool finished = false;
        bool success = false;
        int finishedCount = 0;
        bool handedOver = false;
        /** Copies of the items as they were handed over to propagation. */
        SyncFileItemVector items;
        QStringList errors;
        QList<ProgressInfo::Status> phases;
        int started = 0;
        int unavailable = 0;
        QStringList rootEtags;
        /** The items as the propagator completed them (the same objects it worked on). */
        QList<SyncFileItemPtr> completed;

        /** The handed-over item at @p path, or at its destination; null when there is none. */
        SyncFileItemPtr item(const QString &path) const;
        /** The completed item at @p path or its destination; null when none completed. */
        SyncFileItemPtr completedItem(const QString &path) const;
        /** One line per handed-over item, "path instruction direction", for failure messages. */
        QString describe() const;
        /**
         * What the run still had to do: every item but the metadata updates of folders and the ignored items
         * shown to the user (blacklisted ones count).
         */
        SyncFileItemVector work() const;
        /** The run found nothing to do: at most ignored items shown to the user, none blacklisted. */
        bool idle() const;
    };

    /** One sync folder: its local directory, journal and engine, on a folder of its own on the server. */
    struct SyncFolder
    {
        QTemporaryDir dir;
        QString localPath; ///< ends in "/"
        SyncJournalDb journal;
        std::unique_ptr<SyncEngine> engine;
        QString remote; ///< the folder on the server, relative to the user's root, no slashes around it

        /**
         * With @p journalName the journal lives in the sync folder under that name, as the program keeps it. The
         * local folder is @p localFolder (a relative path, "sync" unless given) in a temporary folder.
         */
        SyncFolder(const AccountPtr &account, const QString &remoteFolder, const QString &journalName = QString(),
            const QString &localFolder = QStringLiteral("sync"));

        QString local(const QString &path) const { return localPath + path; }
        bool write(const QString &path, const QByteArray &data) const;

        /**
         * One run, at most 60 s. With @p propagate false the items are taken away at the hand-over, so that
         * nothing is carried out and the run ends right after. @p beforePropagation sees the items just
         * before the propagator gets them (after the copies in the result were taken).
         */
        SyncRun run(bool propagate = false, const std::function<void(SyncFileItemVector &)> &beforePropagation = {});

        /** Records every item of @p run as synchronised, as a finished propagation would have. */
        void recordAsSynced(const SyncRun &run);
    };

    /** One entry of a tree on disk: a folder, a file with its content, or something else (a link). */
    struct TreeEntry
    {
        enum Kind { File, Folder, Other };
        Kind kind = File;
        QByteArray content;
        qint64 modtime = 0;
        bool operator==(const TreeEntry &other) const { return kind == other.kind && content == other.content; }
        bool operator!=(const TreeEntry &other) const { return !(*this == other); }
    };
    using Tree = QMap<QString, TreeEntry>;

    /** Everything below @p root (relative paths, links not followed). */
    Tree readTree(const QString &root);
    /** The differences of two trees, one line each; empty when they are equal. */
    QStringList treeDifferences(const Tree &local, const Tree &server);

    /**
     * Where the local tree of @p folder and the server's tree on its disk at @p serverRoot differ, leaving out
     * on both sides the paths for which @p leaveOut says true; empty when they are the same.
     */
    QStringList treeProblems(const SyncFolder &folder, const QString &serverRoot,
        const std::function<bool(const QString &)> &leaveOut = {});

    /** What the server lists for one entry. */
    struct RemoteEntry
    {
        bool isDir = false;
        QByteArray etag;
        QByteArray fileId;
        qint64 size = 0;
    };
    using RemoteListing = QMap<QString, RemoteEntry>;

    /** Lists @p remoteFolder (relative to the WebDAV root) on the server, all levels; false on any failure. */
    bool listRemote(const AccountPtr &account, const QString &remoteFolder, RemoteListing *listing);

    /**
     * Where the journal of @p folder disagrees with its local tree and with the server's listing: every record
     * names an entry that exists on both sides with the record's type, a file's record has the local size and
     * time and the server's ETag and file id, a folder's record the server's file id (and ETag when
     * @p folderEtags); every entry on both sides has a record. Paths for which @p skip says true are left out.
     */
    QStringList journalMismatches(SyncFolder &folder, const RemoteListing &remote, bool folderEtags,
        const std::function<bool(const QString &)> &skip = {});

    /**
     * One WebDAV request of another client on the account's WebDAV root: @p verb on @p path with @p headers and
     * @p body. Returns the HTTP status, 0 when no answer came within 30 s; @p replyBody gets the answer's body.
     */
    int davRequest(const AccountPtr &account, const QByteArray &verb, const QString &path,
        const QMap<QByteArray, QByteArray> &headers = {}, const QByteArray &body = {}, QByteArray *replyBody = nullptr);
    /** A MOVE on the server as another client would make it (the entry keeps its file id); true on 201/204. */
    bool davMove(const AccountPtr &account, const QString &from, const QString &to);

    /** Sets the modification time of the file or folder @p path to @p modtime (seconds); false on failure. */
    bool setModtime(const QString &path, qint64 modtime);

} // namespace Test
} // namespace KZM
