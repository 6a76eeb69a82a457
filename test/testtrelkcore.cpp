// The sync core's reconcile over trees built in memory: every row of the rule table, moves, ignored and
// unknown entries. Each row also goes through the outcome checker (one carrier per path, nothing lost).

#include "trelk_p.h"
#include "trelkoutcome.h"

#include <QtTest>

namespace {

/*
 * A tree in a few words: entries separated by blanks, a trailing "/" for a folder, attributes after "@",
 * separated by ",":
 *   vN    content version N (default 1): size, time, ETag and checksum follow from it
 *   nN    identity N: inode and file id (default: derived from the path, so different paths never match)
 *   ign   excluded (IGNORE, status 1042)        err  unstatable (ERROR, status 1048)
 *   unk   unreadable folder (IGNORE, 1030 locally, 1035 on the server)
 *   hi    the server folder holds entries the client ignores
 *   meta  metadata only: another inode locally, other permissions on the server
 *   touch local: another modification time, same content (the checksum hook found the journal's)
 *   retag server: another ETag, same content and checksum
 *   inv   journal folder ETag "_invalid_"
 */
struct Spec
{
    QByteArray path;
    bool dir = false;
    int version = 1;
    qint64 id = 0;
    QSet<QByteArray> flags;
};

QVector<Spec> parse(const QByteArray &text)
{
    QVector<Spec> specs;
    for (const QByteArray &word : text.split(' ')) {
        if (word.isEmpty())
            continue;
        Spec s;
        const int at = word.indexOf('@');
        s.path = at < 0 ? word : word.left(at);
        if (s.path.endsWith('/')) {
            s.dir = true;
            s.path.chop(1);
        }
        s.id = qHash(s.path) % 100000 + 1000;
        if (at >= 0) {
            for (const QByteArray &attr : word.mid(at + 1).split(',')) {
                if (attr.startsWith('v') && attr.size() > 1 && attr.at(1) >= '0' && attr.at(1) <= '9')
                    s.version = attr.mid(1).toInt();
                else if (attr.startsWith('n') && attr.size() > 1 && attr.at(1) >= '0' && attr.at(1) <= '9')
                    s.id = attr.mid(1).toLongLong();
                else
                    s.flags.insert(attr);
            }
        }
        specs.append(s);
    }
    return specs;
}

QByteArray etagOf(const Spec &s)
{
    return (s.dir ? "d" : "f") + QByteArray::number(s.version) + "-" + QByteArray::number(s.id);
}

QByteArray checksumOf(const Spec &s)
{
    return s.dir ? QByteArray() : "SHA1:" + QByteArray::number(s.version).repeated(8);
}

const KZM::RemotePermissions allPerms = KZM::RemotePermissions::fromServerString(QStringLiteral("WDNVCK"));

KZM::SyncJournalFileRecord record(const Spec &s)
{
    KZM::SyncJournalFileRecord r;
    r.path = s.path;
    r.type = s.dir ? ItemTypeDirectory : ItemTypeFile;
    r.inode = quint64(s.id);
    r.modtime = 1000 * s.version;
    r.size = s.dir ? 0 : 10 * s.version;
    r.etag = s.flags.contains("inv") ? QByteArray("_invalid_") : etagOf(s);
    r.fileId = QByteArray::number(s.id).rightJustified(8, '0') + "kzdev";
    r.remotePerm = allPerms;
    r.serverHasIgnoredFiles = s.flags.contains("hi");
    r.checksumHeader = checksumOf(s);
    return r;
}

void markBlocked(trelk_file_stat_s *e, const Spec &s, bool local)
{
    if (s.flags.contains("ign")) {
        e->instruction = TRELK_INSTRUCTION_IGNORE;
        e->errorStatus = TRELK_STATUS_ENTRY_EXCLUDED;
    } else if (s.flags.contains("err")) {
        e->instruction = TRELK_INSTRUCTION_ERROR;
        e->errorStatus = TRELK_STATUS_ENTRY_STAT_FAILED;
    } else if (s.flags.contains("unk")) {
        e->instruction = TRELK_INSTRUCTION_IGNORE;
        e->errorStatus = local ? TRELK_STATUS_PERMISSION_DENIED : TRELK_STATUS_STORAGE_UNAVAILABLE;
    }
}

std::unique_ptr<trelk_file_stat_s> localEntry(const Spec &s)
{
    auto e = std::make_unique<trelk_file_stat_s>();
    e->path = s.path;
    e->type = s.dir ? ItemTypeDirectory : ItemTypeFile;
    e->inode = quint64(s.id) + (s.flags.contains("meta") ? 100000 : 0);
    e->modtime = 1000 * s.version + (s.flags.contains("touch") ? 1 : 0);
    e->size = s.dir ? 0 : 10 * s.version;
    if (s.flags.contains("touch"))
        e->checksumHeader = checksumOf(s);
    markBlocked(e.get(), s, true);
    return e;
}

std::unique_ptr<trelk_file_stat_s> remoteEntry(const Spec &s)
{
    auto e = std::make_unique<trelk_file_stat_s>();
    e->path = s.path;
    e->type = s.dir ? ItemTypeDirectory : ItemTypeFile;
    e->modtime = 1000 * s.version;
    e->size = s.dir ? 0 : 10 * s.version;
    e->etag = etagOf(s) + (s.flags.contains("retag") ? "x" : "");
    e->fileId = QByteArray::number(s.id).rightJustified(8, '0') + "kzdev";
    e->remotePerm = s.flags.contains("meta") ? KZM::RemotePermissions::fromServerString(QStringLiteral("WD")) : allPerms;
    e->checksumHeader = checksumOf(s);
    e->hasIgnoredFiles = s.flags.contains("hi");
    markBlocked(e.get(), s, false);
    return e;
}

} // namespace

class TestTrelkReconcile : public QObject
{
    Q_OBJECT

private slots:
    void testRules_data()
    {
        QTest::addColumn<QByteArray>("journal");
        QTest::addColumn<QByteArray>("local");
        QTest::addColumn<QByteArray>("remote");
        QTest::addColumn<QString>("expected"); // every entry whose instruction is not NONE

        // The rule table: J = journal, L = local, R = remote.
        QTest::newRow("1 new local file") << QByteArray("") << QByteArray("a") << QByteArray("") << "L:a:NEW";
        QTest::newRow("1 new local folder with contents") << QByteArray("") << QByteArray("d/ d/x") << QByteArray("") << "L:d:NEW L:d/x:NEW";
        QTest::newRow("2 new server file") << QByteArray("") << QByteArray("") << QByteArray("a") << "R:a:NEW";
        QTest::newRow("3 new file on both sides") << QByteArray("") << QByteArray("a") << QByteArray("a@v2") << "R:a:CONFLICT";
        QTest::newRow("3 equal new file on both sides") << QByteArray("") << QByteArray("a") << QByteArray("a") << "R:a:CONFLICT";
        QTest::newRow("4 new folder on both sides") << QByteArray("") << QByteArray("d/ d/x") << QByteArray("d/ d/y")
                                                    << "L:d/x:NEW R:d:META R:d/y:NEW";
        QTest::newRow("5 local file, server folder") << QByteArray("") << QByteArray("a") << QByteArray("a/ a/x")
                                                     << "R:a:CONFLICT R:a/x:NEW";
        QTest::newRow("5 local folder, server file") << QByteArray("") << QByteArray("a/ a/x") << QByteArray("a") << "R:a:CONFLICT";
        QTest::newRow("6 nothing changed") << QByteArray("d/ d/a") << QByteArray("d/ d/a") << QByteArray("d/ d/a") << "";
        QTest::newRow("6a server permissions changed") << QByteArray("a") << QByteArray("a") << QByteArray("a@meta") << "R:a:META";
        QTest::newRow("6a server ETag changed, same checksum") << QByteArray("a") << QByteArray("a") << QByteArray("a@retag") << "R:a:META";
        QTest::newRow("6a server folder ETag changed") << QByteArray("d/") << QByteArray("d/") << QByteArray("d/@v2") << "R:d:META";
        QTest::newRow("6a journal folder ETag invalid") << QByteArray("d/@inv") << QByteArray("d/") << QByteArray("d/") << "R:d:META";
        QTest::newRow("7 local inode changed") << QByteArray("a") << QByteArray("a@meta") << QByteArray("a") << "L:a:META";
        QTest::newRow("7 local file touched, same content") << QByteArray("a") << QByteArray("a@touch") << QByteArray("a") << "L:a:META";
        QTest::newRow("7a metadata on both sides") << QByteArray("a") << QByteArray("a@touch") << QByteArray("a@meta") << "R:a:META";
        QTest::newRow("8 local change") << QByteArray("a") << QByteArray("a@v2") << QByteArray("a") << "L:a:SYNC";
        QTest::newRow("8 local change, server metadata") << QByteArray("a") << QByteArray("a@v2") << QByteArray("a@meta") << "L:a:SYNC";
        QTest::newRow("9 server change") << QByteArray("a") << QByteArray("a") << QByteArray("a@v2") << "R:a:SYNC";
        QTest::newRow("9 server change, local metadata") << QByteArray("a") << QByteArray("a@meta") << QByteArray("a@v2") << "R:a:SYNC";
        QTest::newRow("10 changed on both sides") << QByteArray("a") << QByteArray("a@v2") << QByteArray("a@v3") << "R:a:CONFLICT";
        QTest::newRow("11 local folder replaced a file") << QByteArray("a") << QByteArray("a/ a/x") << QByteArray("a")
                                                         << "L:a:TYPE_CHANGE L:a/x:NEW";
        QTest::newRow("11 local file replaced a folder") << QByteArray("a/ a/x") << QByteArray("a") << QByteArray("a/ a/x")
                                                         << "L:a:TYPE_CHANGE R:a/x:REMOVE";
        QTest::newRow("11 local file replaced a folder the server changed")
            << QByteArray("a/ a/x a/y") << QByteArray("a") << QByteArray("a/@v2 a/x@v2 a/y")
            << "R:a:CONFLICT R:a/x:NEW R:a/y:NEW";
        QTest::newRow("11 local file replaced a folder the server added to")
            << QByteArray("a/ a/x") << QByteArray("a") << QByteArray("a/@v2 a/x a/n") << "R:a:CONFLICT R:a/n:NEW R:a/x:NEW";
        QTest::newRow("12 server folder replaced a file") << QByteArray("a") << QByteArray("a") << QByteArray("a/ a/x")
                                                          << "R:a:TYPE_CHANGE R:a/x:NEW";
        QTest::newRow("12 server file replaced a folder") << QByteArray("a/ a/x") << QByteArray("a/ a/x") << QByteArray("a")
                                                          << "L:a/x:REMOVE R:a:TYPE_CHANGE";
        QTest::newRow("12 server file replaced a folder changed locally")
            << QByteArray("a/ a/x") << QByteArray("a/ a/x@v2") << QByteArray("a") << "R:a:CONFLICT";
        QTest::newRow("12 server file replaced a folder with a new local file")
            << QByteArray("a/ a/x") << QByteArray("a/ a/x a/n") << QByteArray("a") << "R:a:CONFLICT";
        QTest::newRow("13 local folder replaced a file the server changed")
            << QByteArray("a") << QByteArray("a/ a/x") << QByteArray("a@v2") << "R:a:CONFLICT";
        QTest::newRow("13 both replaced a folder by a file") << QByteArray("a/ a/x") << QByteArray("a") << QByteArray("a") << "R:a:CONFLICT";
        QTest::newRow("13 both replaced a file by a folder") << QByteArray("a") << QByteArray("a/ a/x") << QByteArray("a/ a/y")
                                                             << "L:a/x:NEW R:a:META R:a/y:NEW";
        QTest::newRow("14 server folder replaced a file changed locally")
            << QByteArray("a") << QByteArray("a@v2") << QByteArray("a/ a/x") << "R:a:CONFLICT R:a/x:NEW";
        QTest::newRow("15 removed on the server") << QByteArray("a") << QByteArray("a") << QByteArray("") << "L:a:REMOVE";
        QTest::newRow("15 removed on the server, local metadata") << QByteArray("a") << QByteArray("a@touch") << QByteArray("") << "L:a:REMOVE";
        QTest::newRow("15 folder removed on the server") << QByteArray("d/ d/x d/s/ d/s/y") << QByteArray("d/ d/x d/s/ d/s/y")
                                                         << QByteArray("") << "L:d:REMOVE L:d/s:REMOVE L:d/s/y:REMOVE L:d/x:REMOVE";
        QTest::newRow("16 removed on the server, changed locally") << QByteArray("a") << QByteArray("a@v2") << QByteArray("") << "L:a:NEW";
        QTest::newRow("16 removed on the server, local folder replaced it")
            << QByteArray("a") << QByteArray("a/ a/x") << QByteArray("") << "L:a:NEW L:a/x:NEW";
        QTest::newRow("17 removed locally") << QByteArray("a") << QByteArray("") << QByteArray("a") << "R:a:REMOVE";
        QTest::newRow("17 removed locally, server metadata") << QByteArray("a") << QByteArray("") << QByteArray("a@meta") << "R:a:REMOVE";
        QTest::newRow("17 folder removed locally") << QByteArray("d/ d/x") << QByteArray("") << QByteArray("d/ d/x")
                                                   << "R:d:REMOVE R:d/x:REMOVE";
        QTest::newRow("18 removed locally, changed on the server") << QByteArray("a") << QByteArray("") << QByteArray("a@v2") << "R:a:NEW";
        QTest::newRow("18 removed locally, server folder replaced it")
            << QByteArray("a") << QByteArray("") << QByteArray("a/ a/x") << "R:a:NEW R:a/x:NEW";
        QTest::newRow("19 removed on both sides") << QByteArray("a d/ d/x") << QByteArray("") << QByteArray("") << "";

        // A folder removed on one side while something below it changed on the other.
        QTest::newRow("folder removed locally, file changed on the server")
            << QByteArray("d/ d/x d/y") << QByteArray("") << QByteArray("d/@v2 d/x@v2 d/y") << "R:d:NEW R:d/x:NEW R:d/y:REMOVE";
        QTest::newRow("folder removed locally, file added on the server")
            << QByteArray("d/ d/x") << QByteArray("") << QByteArray("d/@v2 d/x d/n") << "R:d:NEW R:d/n:NEW R:d/x:REMOVE";
        QTest::newRow("folder removed locally, change deep below")
            << QByteArray("d/ d/s/ d/s/x d/t/ d/t/y") << QByteArray("") << QByteArray("d/@v2 d/s/@v2 d/s/x@v2 d/t/ d/t/y")
            << "R:d:NEW R:d/s:NEW R:d/s/x:NEW R:d/t:REMOVE R:d/t/y:REMOVE";
        QTest::newRow("folder removed locally, server holds ignored entries")
            << QByteArray("d/ d/x") << QByteArray("") << QByteArray("d/@hi d/x") << "R:d:NEW R:d/x:REMOVE";
        QTest::newRow("folder removed on the server, file changed locally")
            << QByteArray("d/ d/x d/y") << QByteArray("d/ d/x@v2 d/y") << QByteArray("") << "L:d:NEW L:d/x:NEW L:d/y:REMOVE";
        QTest::newRow("folder removed on the server, file added locally")
            << QByteArray("d/ d/x") << QByteArray("d/ d/x d/n") << QByteArray("") << "L:d:NEW L:d/n:NEW L:d/x:REMOVE";
        QTest::newRow("folder removed on the server, ignored file inside")
            << QByteArray("d/ d/x") << QByteArray("d/ d/i@ign d/x") << QByteArray("") << "L:d:NEW L:d/i:IGNORE L:d/x:REMOVE";
        QTest::newRow("folder removed on the server, unreadable folder inside")
            << QByteArray("d/ d/s/ d/s/x") << QByteArray("d/ d/s/@unk") << QByteArray("") << "L:d:NEW L:d/s:IGNORE";

        // Ignored entries win on both sides.
        QTest::newRow("ignored locally, present on the server") << QByteArray("a") << QByteArray("a@ign") << QByteArray("a@v2")
                                                                << "L:a:IGNORE R:a:IGNORE";
        QTest::newRow("ignored on the server, changed locally") << QByteArray("a") << QByteArray("a@v2") << QByteArray("a@ign")
                                                                << "L:a:IGNORE R:a:IGNORE";
        QTest::newRow("ignored local entry in place of a server folder")
            << QByteArray("d/ d/x") << QByteArray("d@ign") << QByteArray("d/ d/x@v2") << "L:d:IGNORE R:d:IGNORE";
        QTest::newRow("new ignored local file") << QByteArray("") << QByteArray("a@ign") << QByteArray("") << "L:a:IGNORE";
        QTest::newRow("ignored local folder, server removed it")
            << QByteArray("d/ d/x") << QByteArray("d/@ign") << QByteArray("") << "L:d:IGNORE";

        // Unknown subtrees are never taken as removed.
        QTest::newRow("unreadable local folder") << QByteArray("d/ d/x d/y") << QByteArray("d/@unk")
                                                 << QByteArray("d/@v2 d/x@v2 d/y d/n") << "L:d:IGNORE R:d:IGNORE";
        QTest::newRow("unavailable server folder") << QByteArray("d/ d/x d/y") << QByteArray("d/ d/x@v2 d/n") << QByteArray("d/@unk")
                                                   << "L:d:IGNORE R:d:IGNORE";
        QTest::newRow("unavailable server folder, local removals") << QByteArray("d/ d/x") << QByteArray("") << QByteArray("d/@unk")
                                                                   << "R:d:IGNORE";
        QTest::newRow("unstatable local file") << QByteArray("a") << QByteArray("a@err") << QByteArray("a@v2") << "L:a:ERROR";

        // Moves.
        QTest::newRow("local file move") << QByteArray("a@n5") << QByteArray("b@n5") << QByteArray("a@n5") << "R:a:RENAME>b";
        QTest::newRow("local file move into a new folder")
            << QByteArray("a@n5") << QByteArray("n/ n/b@n5") << QByteArray("a@n5") << "L:n:NEW R:a:RENAME>n/b";
        QTest::newRow("local file move with a change") << QByteArray("a@n5") << QByteArray("b@n5,v2") << QByteArray("a@n5")
                                                       << "L:b:NEW R:a:REMOVE";
        QTest::newRow("local file move, server changed the source") << QByteArray("a@n5") << QByteArray("b@n5")
                                                                    << QByteArray("a@n5,v2") << "L:b:NEW R:a:NEW";
        QTest::newRow("local file move, server removed the source") << QByteArray("a@n5") << QByteArray("b@n5")
                                                                    << QByteArray("") << "L:b:NEW";
        QTest::newRow("local file move, server has the target") << QByteArray("a@n5") << QByteArray("b@n5")
                                                                << QByteArray("a@n5 b@n7") << "R:a:REMOVE R:b:CONFLICT";
        QTest::newRow("hard links are no move") << QByteArray("a@n5 c@n5") << QByteArray("b@n5 c@n5") << QByteArray("a@n5 c@n5")
                                                << "L:b:NEW R:a:REMOVE";
        QTest::newRow("server file move") << QByteArray("a@n5") << QByteArray("a@n5") << QByteArray("b@n5") << "L:a:RENAME>b";
        QTest::newRow("server file move with a change") << QByteArray("a@n5") << QByteArray("a@n5") << QByteArray("b@n5,v2")
                                                        << "L:a:REMOVE R:b:NEW";
        QTest::newRow("server file move, local change of the source") << QByteArray("a@n5") << QByteArray("a@n5,v2")
                                                                       << QByteArray("b@n5") << "L:a:NEW R:b:NEW";
        QTest::newRow("local folder move") << QByteArray("p/@n1 p/x@n2 p/s/@n3 p/s/y@n4") << QByteArray("q/@n1 q/x@n2 q/s/@n3 q/s/y@n4")
                                           << QByteArray("p/@n1 p/x@n2 p/s/@n3 p/s/y@n4")
                                           << "R:p:RENAME>q R:p/s:RENAME>q/s R:p/s/y:RENAME>q/s/y R:p/x:RENAME>q/x";
        QTest::newRow("local folder move with a local edit inside")
            << QByteArray("p/@n1 p/x@n2 p/y@n3") << QByteArray("q/@n1 q/x@n2,v2 q/y@n3") << QByteArray("p/@n1 p/x@n2 p/y@n3")
            << "R:p:RENAME>q R:p/x:RENAME>q/x R:p/y:RENAME>q/y";
        QTest::newRow("local folder move with local additions and removals")
            << QByteArray("p/@n1 p/x@n2 p/y@n3") << QByteArray("q/@n1 q/x@n2 q/z") << QByteArray("p/@n1 p/x@n2 p/y@n3")
            << "L:q/z:NEW R:p:RENAME>q R:p/x:RENAME>q/x R:p/y:REMOVE";
        QTest::newRow("local folder move with server additions and removals")
            << QByteArray("p/@n1 p/x@n2 p/y@n3") << QByteArray("q/@n1 q/x@n2 q/y@n3") << QByteArray("p/@n1,v2 p/x@n2 p/w")
            << "L:q/y:REMOVE R:p:RENAME>q R:p/w:NEW R:p/x:RENAME>q/x";
        QTest::newRow("local folder move, server changed a file inside")
            << QByteArray("p/@n1 p/x@n2 p/y@n3") << QByteArray("q/@n1 q/x@n2 q/y@n3") << QByteArray("p/@n1,v2 p/x@n2,v2 p/y@n3")
            << "L:q:NEW L:q/x:NEW R:p:NEW R:p/x:NEW R:p/y:RENAME>q/y";
        QTest::newRow("local folder move, same name added on both sides")
            << QByteArray("p/@n1 p/x@n2") << QByteArray("q/@n1 q/x@n2 q/n") << QByteArray("p/@n1,v2 p/x@n2 p/n")
            << "L:q:NEW L:q/n:NEW R:p:NEW R:p/n:NEW R:p/x:RENAME>q/x";
        QTest::newRow("local folder move with an ignored entry inside")
            << QByteArray("p/@n1 p/x@n2") << QByteArray("q/@n1 q/x@n2 q/i@ign") << QByteArray("p/@n1 p/x@n2")
            << "L:q/i:IGNORE R:p:RENAME>q R:p/x:RENAME>q/x";
        QTest::newRow("server folder move") << QByteArray("p/@n1 p/x@n2 p/s/@n3 p/s/y@n4") << QByteArray("p/@n1 p/x@n2 p/s/@n3 p/s/y@n4")
                                            << QByteArray("q/@n1 q/x@n2 q/s/@n3 q/s/y@n4")
                                            << "L:p:RENAME>q L:p/s:RENAME>q/s L:p/s/y:RENAME>q/s/y L:p/x:RENAME>q/x";
        QTest::newRow("server folder move with additions and removals on both sides")
            << QByteArray("p/@n1 p/x@n2 p/y@n3 p/z@n4") << QByteArray("p/@n1 p/x@n2 p/y@n3 p/l")
            << QByteArray("q/@n1 q/x@n2 q/z@n4 q/r")
            << "L:p:RENAME>q L:p/l:NEW L:p/x:RENAME>q/x L:p/y:REMOVE R:q/r:NEW R:q/z:REMOVE";
        QTest::newRow("server folder move, server changed a file inside")
            << QByteArray("p/@n1 p/x@n2") << QByteArray("p/@n1 p/x@n2") << QByteArray("q/@n1 q/x@n2,v2")
            << "L:p:REMOVE L:p/x:REMOVE R:q:NEW R:q/x:NEW";
        QTest::newRow("server folder move, local edit inside")
            << QByteArray("p/@n1 p/x@n2") << QByteArray("p/@n1 p/x@n2,v2") << QByteArray("q/@n1 q/x@n2")
            << "L:p:NEW L:p/x:NEW R:q:NEW R:q/x:NEW";
        QTest::newRow("server folder move out of a folder removed locally")
            << QByteArray("d/ d/p/@n1 d/p/x@n2") << QByteArray("") << QByteArray("d/ q/@n1 q/x@n2") << "R:d:REMOVE R:q:NEW R:q/x:NEW";
        QTest::newRow("local folder move out of a folder removed on the server")
            << QByteArray("d/ d/p/@n1 d/p/x@n2") << QByteArray("d/ d/p/@n1 d/p/x@n2") << QByteArray("q/@n1 q/x@n2")
            << "L:d:REMOVE L:d/p:RENAME>q L:d/p/x:RENAME>q/x";
    }

    void testRules()
    {
        QFETCH(QByteArray, journal);
        QFETCH(QByteArray, local);
        QFETCH(QByteArray, remote);
        QFETCH(QString, expected);

        trelk_s ctx("/nowhere/", nullptr);
        for (const Spec &s : parse(journal))
            ctx.run->journal.push_back(record(s));
        ctx.run->sortJournal();
        for (const Spec &s : parse(local))
            QVERIFY(ctx.local.insert(localEntry(s)));
        for (const Spec &s : parse(remote))
            QVERIFY(ctx.remote.insert(remoteEntry(s)));
        ctx.phase = TRELK_PHASE_UPDATED;

        const KZM::Test::TrelkInput before = KZM::Test::captureInput(&ctx, ctx.run->journal);
        QCOMPARE(trelk_reconcile(&ctx), 0);
        const QStringList problems = KZM::Test::checkOutcome(before, &ctx);
        if (!problems.isEmpty())
            QFAIL(qPrintable(problems.join(QLatin1Char('\n'))));
        QCOMPARE(KZM::Test::describeInstructions(&ctx), expected);
    }

    void testReconcileNeedsAnUpdate()
    {
        trelk_s ctx("/nowhere/", nullptr);
        QCOMPARE(trelk_reconcile(&ctx), -1);
        QCOMPARE(trelk_get_status(&ctx), TRELK_STATUS_UNSPECIFIED);
    }

    void testPathOrder()
    {
        QVERIFY(trelk_path_compare("a", "a/x") < 0);
        QVERIFY(trelk_path_compare("a/x", "a-b") < 0);
        QVERIFY(trelk_path_compare("a/x", "a.b") < 0);
        QVERIFY(trelk_path_compare("a/z", "a b") < 0);
        QVERIFY(trelk_path_compare("a-b", "a/x") > 0);
        QCOMPARE(trelk_path_compare("a/b", "a/b"), 0);
        QVERIFY(trelk_path_compare("\xc3\xa9", "z") > 0); // bytes compare unsigned

        trelk_tree tree;
        for (const char *p : { "a-b", "a/x", "a", "a.b", "a/x/y", "b" }) {
            auto e = std::make_unique<trelk_file_stat_s>();
            e->path = p;
            QVERIFY(tree.insert(std::move(e)));
        }
        auto duplicate = std::make_unique<trelk_file_stat_s>();
        duplicate->path = "a/x";
        QVERIFY(!tree.insert(std::move(duplicate)));
        QStringList order;
        for (const auto &e : tree.entries())
            order << QString::fromUtf8(e->path);
        QCOMPARE(order, QStringList({ "a", "a/x", "a/x/y", "a-b", "a.b", "b" }));
        QVERIFY(tree.findFile("a/x/y"));
        QVERIFY(!tree.findFile("a/y"));
    }

    void testWalksPairBothTrees()
    {
        trelk_s ctx("/nowhere/", nullptr);
        for (const char *p : { "a", "b", "c/x" }) {
            auto e = std::make_unique<trelk_file_stat_s>();
            e->path = p;
            ctx.local.insert(std::move(e));
        }
        for (const char *p : { "b", "c/x", "d" }) {
            auto e = std::make_unique<trelk_file_stat_s>();
            e->path = p;
            ctx.remote.insert(std::move(e));
        }
        QStringList seen;
        auto visitor = [&seen](trelk_file_stat_s *cur, trelk_file_stat_s *other) {
            seen << QString::fromUtf8(cur->path) + (other ? QStringLiteral("+") : QString());
            return 0;
        };
        QCOMPARE(trelk_walk_local_tree(&ctx, visitor), 0);
        QCOMPARE(trelk_walk_remote_tree(&ctx, visitor), 0);
        QCOMPARE(seen, QStringList({ "a", "b+", "c/x+", "b+", "c/x+", "d" }));

        int calls = 0;
        QCOMPARE(trelk_walk_local_tree(&ctx, [&calls](trelk_file_stat_s *, trelk_file_stat_s *) { return ++calls == 2 ? -1 : 0; }), -1);
        QCOMPARE(calls, 2);
    }

    void testRenameAdjustment()
    {
        trelk_s ctx("/nowhere/", nullptr);
        QCOMPARE(trelk_rename_count(&ctx), 0);
        ctx.run->renamedFolders.insert("Z", "A");
        ctx.run->renamedFolders.insert("Z/Y", "B");
        QCOMPARE(trelk_rename_count(&ctx), 2);
        QCOMPARE(trelk_rename_adjust_parent_path_source(&ctx, "Z/Y/c"), QByteArray("B/c"));
        QCOMPARE(trelk_rename_adjust_parent_path_source(&ctx, "Z/d"), QByteArray("A/d"));
        QCOMPARE(trelk_rename_adjust_parent_path_source(&ctx, "Z"), QByteArray("A"));
        QCOMPARE(trelk_rename_adjust_parent_path_source(&ctx, "Zz/d"), QByteArray("Zz/d"));
        ctx.reinitialize();
        QCOMPARE(trelk_rename_count(&ctx), 0);
    }

    void testHttpDate_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<qint64>("expected");

        QTest::newRow("RFC 1123") << QByteArray("Sun, 06 Nov 1994 08:49:37 GMT") << qint64(784111777);
        QTest::newRow("RFC 850") << QByteArray("Sunday, 06-Nov-94 08:49:37 GMT") << qint64(784111777);
        QTest::newRow("asctime") << QByteArray("Sun Nov  6 08:49:37 1994") << qint64(784111777);
        QTest::newRow("leap day") << QByteArray("Thu, 29 Feb 2024 23:59:59 GMT") << qint64(1709251199);
        QTest::newRow("RFC 850 after 2000") << QByteArray("Monday, 01-Jan-07 00:00:00 GMT") << qint64(1167609600);
        QTest::newRow("epoch") << QByteArray("Thu, 01 Jan 1970 00:00:00 GMT") << qint64(0);
        QTest::newRow("month in lower case") << QByteArray("Sun, 06 nov 1994 08:49:37 GMT") << qint64(784111777);
        QTest::newRow("no such day") << QByteArray("Fri, 30 Feb 2024 10:00:00 GMT") << qint64(0);
        QTest::newRow("hour out of range") << QByteArray("Sun, 06 Nov 1994 25:49:37 GMT") << qint64(0);
        QTest::newRow("other time zone") << QByteArray("Sun, 06 Nov 1994 08:49:37 CET") << qint64(0);
        QTest::newRow("trailing garbage") << QByteArray("Sun, 06 Nov 1994 08:49:37 GMT x") << qint64(0);
        QTest::newRow("empty") << QByteArray("") << qint64(0);
        QTest::newRow("not a date") << QByteArray("yesterday") << qint64(0);
    }

    void testHttpDate()
    {
        QFETCH(QByteArray, text);
        QFETCH(qint64, expected);
        QCOMPARE(qint64(kz_httpdate_parse(text.constData())), expected);
    }
};

QTEST_GUILESS_MAIN(TestTrelkReconcile)
#include "testtrelkreconcile.moc"
