/*
 * Turns the tree language into TreeSpec lists and derives from each entry's version, identity and
 * flags what a disk, a server or a journal would hold for it. parseTree() feeds both halves of
 * SpecLocalTree: create() writes the entries to disk and notes their inodes by identity, and
 * journalRecords() looks those inodes up. So create() has to run first if the records are to match
 * the files. Both use the same formulas for size and time, which makes an entry with equal text in
 * both count as unchanged.
 */
#include "trelkspec.h"

#include "checksums.h"
#include "remotepermissions.h"
#include "testhelpers.h"
#include "trelk.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace KZM {
namespace Test {

qint64 defaultSpecId(const QByteArray &path)
{
    // The result lies between 1000 and 100999, so an identity below 1000 given in a text never
    // equals a default one.
    return qHash(path) % 100000 + 1000;
}

QVector<TreeSpec> parseTree(const QByteArray &text)
{
    QVector<TreeSpec> specs;
    for (const QByteArray &word : text.split(' ')) {
        if (word.isEmpty())
            continue;
        TreeSpec s;
        const int at = word.indexOf('@');
        s.path = QByteArray(at < 0 ? word : word.left(at)).replace("%20", " ");
        if (s.path.endsWith('/')) {
            s.dir = true;
            s.path.chop(1);
        }
        // Taken after the slash is cut off, so "a/" and "a" get the same default identity.
        s.id = defaultSpecId(s.path);
        if (at >= 0) {
            for (const QByteArray &attr : word.mid(at + 1).split(',')) {
                // The digit test keeps flags such as "noexec" from being read as an identity:
                // "a/b@v2,n7,noexec" gives version 2, identity 7 and the flag "noexec".
                const bool numbered = attr.size() > 1 && attr.at(1) >= '0' && attr.at(1) <= '9';
                if (attr.startsWith('v') && numbered)
                    s.version = attr.mid(1).toInt();
                else if (attr.startsWith('n') && numbered)
                    s.id = attr.mid(1).toLongLong();
                else
                    s.flags.insert(attr);
            }
        }
        specs.append(s);
    }
    return specs;
}

QByteArray formatSpec(const TreeSpec &s)
{
    QByteArray word = QByteArray(s.path).replace(" ", "%20") + (s.dir ? "/" : "");
    QByteArrayList attrs;
    if (s.version != 1)
        attrs << "v" + QByteArray::number(s.version);
    if (s.id != defaultSpecId(s.path))
        attrs << "n" + QByteArray::number(s.id);
    QByteArrayList flags = s.flags.values();
    // A QSet has no fixed order; sorting gives equal entries equal text.
    std::sort(flags.begin(), flags.end());
    attrs += flags;
    return attrs.isEmpty() ? word : word + "@" + attrs.join(',');
}

QByteArray formatTree(const QVector<TreeSpec> &tree)
{
    QByteArrayList words;
    for (const TreeSpec &s : tree)
        words << formatSpec(s);
    return words.join(' ');
}

QByteArray specContent(int version)
{
    // Version 3 is 30 bytes of 'd'. journalRecords() repeats the factor 10 for the size, so the
    // two must change together.
    return QByteArray(10 * version, char('a' + version % 26));
}

QByteArray specLocalContent(const TreeSpec &s)
{
    const QByteArray content = specContent(s.version);
    // '#' is not among the letters specContent() uses, so the bytes differ while the length stays.
    return s.flags.contains("alt") ? QByteArray(content).fill('#') : content;
}

QByteArray specChecksum(int version)
{
    return makeChecksumHeader("SHA1", QCryptographicHash::hash(specContent(version), QCryptographicHash::Sha1).toHex());
}

QByteArray specFileId(qint64 id)
{
    // Identity 7 becomes "00000007kzdev"; longer numbers are not cut.
    return QByteArray::number(id).rightJustified(8, '0') + "kzdev";
}

QByteArray specFileEtag(const TreeSpec &s)
{
    return "f" + QByteArray::number(s.version) + "-" + QByteArray::number(s.id) + (s.flags.contains("retag") ? "x" : "");
}

QByteArray specFolderEtag(const QVector<TreeSpec> &tree, const TreeSpec &folder)
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData("d" + QByteArray::number(folder.version) + QByteArray::number(folder.id));
    // Entries are hashed in list order, so two texts give the same ETag only if they list the
    // entries below the folder in the same order.
    for (const TreeSpec &s : tree) {
        if (trelk_path_is_below(s.path, folder.path) && !s.flags.contains("gone")) {
            hash.addData(s.path + (s.dir ? "/" : specFileEtag(s)));
            if (s.flags.contains("unk") || s.flags.contains("forb"))
                hash.addData("unavailable");
        }
    }
    return hash.result().toHex().left(12);
}

QByteArray specServerName(const TreeSpec &s)
{
    // Without a slash lastIndexOf() returns -1, so the name starts at 0 and is the whole path.
    const QByteArray name = s.path.mid(s.path.lastIndexOf('/') + 1);
    return s.flags.contains("enc") ? "enc-" + name : name;
}

QString specPermissions(const TreeSpec &s)
{
    return s.flags.contains("meta") ? QStringLiteral("WD") : QStringLiteral("WDNVCK");
}

SpecLocalTree::~SpecLocalTree()
{
    for (const QString &folder : qAsConst(lockedFolders))
        ::chmod(QFile::encodeName(folder).constData(), 0755);
}

bool SpecLocalTree::create(const QString &root, const QByteArray &text)
{
    // Permissions are taken away only after the loop, since nothing could be created inside a
    // folder already locked.
    QStringList toLock, toNoExec;
    for (const TreeSpec &s : parseTree(text)) {
        const QString path = root + QString::fromUtf8(s.path);
        const QByteArray native = QFile::encodeName(path);
        if (s.flags.contains("link")) {
            if (::symlink("elsewhere", native.constData()) != 0)
                return false;
            // Skips the inode entry as well, so a link's identity stays unknown to
            // journalRecords().
            continue;
        }
        if (s.dir) {
            if (!QDir().mkpath(path))
                return false;
        } else if (inodes.contains(s.id)) {
            // The same identity twice: a hard link.
            QString first;
            for (auto it = _createdFiles.constBegin(); it != _createdFiles.constEnd(); ++it) {
                if (it.value() == s.id)
                    first = it.key();
            }
            if (::link(QFile::encodeName(first).constData(), native.constData()) != 0)
                return false;
        } else {
            if (!writeFile(path, specLocalContent(s)))
                return false;
            // Version 2 gives 1600002000, or 1600002001 with "touch"; the journal record keeps the
            // former.
            const qint64 mtime = specBaseTime + 1000 * s.version + (s.flags.contains("touch") ? 1 : 0);
            const struct timeval times[2] = { { specBaseTime, 0 }, { time_t(mtime), 0 } };
            if (::utimes(native.constData(), times) != 0)
                return false;
            _createdFiles.insert(path, s.id);
        }
        struct stat st;
        if (::lstat(native.constData(), &st) != 0)
            return false;
        // Leaving "meta" out makes journalRecords() fall back to a made-up inode, which then
        // differs from the one on disk.
        if (!s.flags.contains("meta"))
            inodes.insert(s.id, st.st_ino);
        if (s.flags.contains("unk"))
            toLock << path;
        if (s.flags.contains("noexec"))
            toNoExec << path;
    }
    for (const QString &folder : qAsConst(toLock)) {
        ::chmod(QFile::encodeName(folder).constData(), 0);
        lockedFolders << folder;
    }
    // Mode 0444 lets the names be listed, but without the search bit the entries cannot be
    // examined.
    for (const QString &folder : qAsConst(toNoExec)) {
        ::chmod(QFile::encodeName(folder).constData(), 0444);
        lockedFolders << folder;
    }
    return true;
}

std::vector<SyncJournalFileRecord> SpecLocalTree::journalRecords(const QByteArray &text) const
{
    const QVector<TreeSpec> specs = parseTree(text);
    std::vector<SyncJournalFileRecord> records;
    for (const TreeSpec &s : specs) {
        SyncJournalFileRecord rec;
        rec.path = s.path;
        rec.type = s.dir ? ItemTypeDirectory : ItemTypeFile;
        // An identity that create() did not record, such as that of a file deleted locally, gets a
        // made-up inode: 7 becomes 900000007.
        rec.inode = inodes.value(s.id, quint64(900000000 + s.id));
        rec.modtime = specBaseTime + 1000 * s.version;
        rec.size = s.dir ? 0 : 10 * s.version;
        // The folder ETag is computed from the journal's own entries, so it equals the server's
        // only while both trees agree below that folder.
        rec.etag = s.flags.contains("inv") ? QByteArray("_invalid_") : (s.dir ? specFolderEtag(specs, s) : specFileEtag(s));
        rec.fileId = specFileId(s.id);
        rec.remotePerm = RemotePermissions::fromServerString(QStringLiteral("WDNVCK"));
        rec.serverHasIgnoredFiles = s.flags.contains("hi");
        if (s.flags.contains("enc")) {
            // Only the last part takes the server name: "a/b" is recorded as "a/enc-b".
            const int slash = s.path.lastIndexOf('/');
            rec.encryptedName = (slash < 0 ? QByteArray() : s.path.left(slash + 1)) + specServerName(s);
        }
        if (s.flags.contains("fresh"))
            rec.recordedAt = rec.modtime;
        if (!s.dir)
            rec.checksumHeader = specChecksum(s.version);
        records.push_back(rec);
    }
    return records;
}

} // namespace Test
} // namespace KZM
