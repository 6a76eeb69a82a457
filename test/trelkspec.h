#pragma once

// The sync-core tests' tiny tree language: a journal, a local tree or a server tree in a few words, made
// real as files in a folder, journal records or a scripted server's entries.
//
// Entries are separated by blanks ("%20" stands for a blank inside a name), a trailing "/" marks a folder,
// attributes follow "@", separated by ",":
//   vN     content version N (default 1): content, size, time, ETag and checksum follow from it
//   nN     identity N: the same local file (inode) and server file id wherever it appears; default: one
//          per path, so different paths never match
//   meta   metadata only: another inode than the journal's locally, other permissions on the server
//   touch  local: another modification time, same content
//   alt    local: other bytes of the same size and time (a new file that took a removed one's inode)
//   retag  server: another ETag, same content and checksum
//   link   local: a symbolic link instead        unk   local: unreadable folder; server: unavailable (503)
//   forb   server: forbidden folder (403)        noexec local: folder whose entries cannot be examined
//   fresh  journal: written within the second of its file's time (an edit in that second keeps time and size)
//   hi     journal: the server folder holds entries the client ignores
//   inv    journal: folder ETag "_invalid_"
//   gone   journal: a record left below a folder that a file replaced; it counts in no folder ETag
//   enc    in an end-to-end-encrypted folder: the server lists it as "enc-" and its name, the journal's record
//          has that name on the server
// Server folder ETags follow from everything below them, as a server's do; the journal's are what the
// server had when its own tree was synchronised.

#include "syncjournalfilerecord.h"

#include <QMap>
#include <QSet>
#include <QStringList>
#include <QVector>

namespace KZM {
namespace Test {

    struct TreeSpec
    {
        QByteArray path;
        bool dir = false;
        int version = 1;
        qint64 id = 0;
        QSet<QByteArray> flags;
    };

    /** The file times of the language: version N was written at specBaseTime + 1000 * N. */
    constexpr qint64 specBaseTime = 1600000000;

    QVector<TreeSpec> parseTree(const QByteArray &text);

    /** The identity an entry has when the text gives it none. */
    qint64 defaultSpecId(const QByteArray &path);

    /** An entry, or a tree, in the language (an identity only where it is not the path's default). */
    QByteArray formatSpec(const TreeSpec &s);
    QByteArray formatTree(const QVector<TreeSpec> &tree);

    QByteArray specContent(int version);
    /** The local content of @p s: its version's, or other bytes of that size with "alt". */
    QByteArray specLocalContent(const TreeSpec &s);
    QByteArray specChecksum(int version);
    QByteArray specFileId(qint64 id);
    QByteArray specFileEtag(const TreeSpec &s);
    /** A folder's ETag: it changes whenever anything below it does. */
    QByteArray specFolderEtag(const QVector<TreeSpec> &tree, const TreeSpec &folder);
    /** The last part of an entry's name on the server. */
    QByteArray specServerName(const TreeSpec &s);
    /** The server permissions of an entry ("meta": fewer). */
    QString specPermissions(const TreeSpec &s);

    /** A local tree made real in a folder; the inodes it got, by identity, for the journal. */
    class SpecLocalTree
    {
    public:
        SpecLocalTree() = default;
        Q_DISABLE_COPY(SpecLocalTree)
        /** Gives the locked folders their permissions back. */
        ~SpecLocalTree();

        /** Creates the entries of @p text below @p root (ending in "/"); false at the first failure. */
        bool create(const QString &root, const QByteArray &text);

        /** The journal records of @p text, with the local inodes of the identities create() made. */
        std::vector<SyncJournalFileRecord> journalRecords(const QByteArray &text) const;

        QMap<qint64, quint64> inodes; ///< identity -> local inode
        QStringList lockedFolders;

    private:
        QMap<QString, qint64> _createdFiles;
    };

} // namespace Test
} // namespace KZM
