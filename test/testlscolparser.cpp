/*
 * Feeds hand-built WebDAV listing replies to LsColXMLParser and compares what it emits, returns
 * and logs with the expectation of each row. parse() connects to the parser's signals and turns
 * them into lines of text in the order they arrive, then adds the folder-info table at the end.
 * testParse() runs every row once as a whole body and again in small pieces, and the outcome has
 * to be the same. The row builders share the two XML prefixes declared by multistatus(), so a
 * fragment made by response() is only valid inside it.
 */
#include "messagecapture.h"
#include "networkjobs.h"

#include <QtTest>

using namespace KZM;
using KZM::Test::MessageCapture;

// The listing parser over real and hostile multistatus replies. Every signal and the folder-info table are
// written into one text, so that each row states the whole outcome.
namespace {

// Has no trailing slash, while the hrefs built in the rows do, so the rows also check that both
// spellings mean the same folder.
const QString listed = QStringLiteral("/remote.php/dav/files/alice/Docs");

// Declares the d and kz prefixes on the root, which is why the fragments passed in can use both
// without declaring them. The XML declaration is needed too: withDoctype() looks for its end to
// find the place to insert.
QByteArray multistatus(const QByteArray &responses)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<d:multistatus xmlns:d=\"DAV:\" xmlns:kz=\"urn:corbelle:kz\">\n"
        + responses + "</d:multistatus>\n";
}

// Null and empty differ here: a null argument leaves the whole propstat out, an empty one that is
// not null would still write a propstat with an empty prop. With both null the response holds
// nothing but its href.
QByteArray response(const QByteArray &href, const QByteArray &okProps, const QByteArray &missingProps = QByteArray())
{
    QByteArray out = "<d:response><d:href>" + href + "</d:href>";
    if (!okProps.isNull())
        out += "<d:propstat><d:prop>" + okProps + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>";
    if (!missingProps.isNull())
        out += "<d:propstat><d:prop>" + missingProps + "</d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>";
    return out + "</d:response>\n";
}

// Decides whether an entry counts as a folder: it then appears in the folders line and keeps a
// trailing slash in the folder and info lines.
const QByteArray folderType = "<d:resourcetype><d:collection/></d:resourcetype>";
// An empty resourcetype is still a property that was found, so it shows up in the entry as
// "resourcetype=" with no value.
const QByteArray fileType = "<d:resourcetype/>";

// QMap iterates in key order, so the text does not depend on the order of the properties in the
// XML: size=5 followed by id=9 in the reply becomes "id=9,size=5".
QString describe(const QMap<QString, QString> &map)
{
    QStringList parts;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        parts << it.key() + QLatin1Char('=') + it.value();
    return parts.join(QLatin1Char(','));
}

// The lines hold what was emitted up to the end or the failure, and ok holds the parser's own
// verdict. They are compared separately, since a failed parse may already have reported some
// entries.
struct Outcome
{
    bool ok = false;
    QStringList lines;
    QString text() const { return lines.join(QLatin1Char('\n')); }
};

// @p piece > 0: the body is fed that many bytes at a time, as it arrives from the network.
Outcome parse(const QByteArray &body, const QString &expectedPath, int piece = 0)
{
    // Declared before the parser so that it outlives it: the lambdas below write to it by
    // reference. They are connected without a context object, so they run directly inside each
    // emit and the lines keep the order of emission.
    Outcome outcome;
    LsColXMLParser parser;
    QHash<QString, ExtraFolderInfo> infos;
    QObject::connect(&parser, &LsColXMLParser::directoryListingIterated, [&](const QString &name, const QMap<QString, QString> &props) {
        outcome.lines << QStringLiteral("entry %1 {%2}").arg(name, describe(props));
    });
    // Permissions and owners arrive as maps keyed by folder path. A folder missing from them gives
    // a default value, and the "null:" mark keeps permissions that were never sent apart from
    // permissions that print as empty text.
    QObject::connect(&parser, &LsColXMLParser::directoryListingSubfolders,
        [&](const QStringList &items, const QMap<QString, RemotePermissions> &perms, const QMap<QString, QString> &owners) {
            outcome.lines << QStringLiteral("folders [%1]").arg(items.join(QLatin1Char('|')));
            for (const QString &item : items) {
                outcome.lines << QStringLiteral("  %1 perms=%2%3 owner=%4")
                                     .arg(item, perms.value(item).isNull() ? QStringLiteral("null:") : QString(),
                                         perms.value(item).toString(), owners.value(item));
            }
        });
    // The href arrives as raw bytes that may not be UTF-8, so it is percent-encoded again to make
    // it printable: the byte 0xFF becomes %FF, while slashes are left as they are.
    QObject::connect(&parser, &LsColXMLParser::directoryListingUndecodable, [&](const QByteArray &href, bool isCollection) {
        outcome.lines << QStringLiteral("undecodable %1 %2")
                             .arg(QString::fromLatin1(href.toPercentEncoding("/")), isCollection ? QStringLiteral("folder") : QStringLiteral("file"));
    });
    // This line is the mark of success inside the transcript; the rows that expect a failure have
    // no "done" in their text.
    QObject::connect(&parser, &LsColXMLParser::finishedWithoutError, [&] { outcome.lines << QStringLiteral("done"); });
    if (piece <= 0) {
        outcome.ok = parser.parse(body, &infos, expectedPath);
    } else {
        // The incremental path needs begin() first, then addData() for each piece, then finish().
        // Feeding stops at the first refused piece, and finish() is then skipped, because the
        // result is already a failure. A body of 10 bytes with pieces of 7 is fed as 7 and 3, as
        // mid() cuts the last one short. An empty body never enters the loop, so finish() alone
        // has to report it.
        parser.begin(&infos, expectedPath);
        bool fed = true;
        for (int at = 0; fed && at < body.size(); at += piece)
            fed = parser.addData(body.mid(at, piece));
        outcome.ok = fed && parser.finish();
    }

    // QHash has no dependable order, so the keys are sorted to make the text repeatable. The order
    // is by character code: "My Folder/" comes before "a+b.txt" because capitals sort before small
    // letters.
    QStringList keys = infos.keys();
    keys.sort();
    for (const QString &key : keys)
        outcome.lines << QStringLiteral("info %1 id=%2 size=%3").arg(key, QString::fromUtf8(infos[key].fileId)).arg(infos[key].size);
    return outcome;
}

} // namespace

// Qt Test pairs the two slots by the _data suffix: testParse_data() fills the table once, then
// testParse() runs for each row.
class TestLsColParser : public QObject
{
    Q_OBJECT

private slots:
    // The expected column is the complete transcript, so an additional signal fails a row just as
    // a missing one does. The warning column is only the start of the message, and an empty one
    // means that nothing may be logged.
    void testParse_data()
    {
        // The values of each row must follow this column order, and the types must match those
        // fetched in testParse(). Plain string literals are stored as QString, so a body has to be
        // a QByteArray explicitly.
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expectedPath");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("warning");

        const QByteArray self = "/remote.php/dav/files/alice/Docs/";

        // As the development server answers a discovery listing.
        QTest::newRow("real listing of a folder with a folder and a file")
            << multistatus(response(self, folderType + "<d:getetag>\"e0\"</d:getetag><kz:id>00000001abc</kz:id><kz:fileid>1</kz:fileid><kz:permissions>RDNVCK</kz:permissions><kz:size>12</kz:size><kz:getowner>alice</kz:getowner>", "<d:getcontentlength/>")
                + response(self + "My%20Folder/", folderType + "<d:getetag>\"e1\"</d:getetag><kz:fileid>2</kz:fileid><kz:permissions>SRDNVCK</kz:permissions><kz:size>0</kz:size><kz:getowner>bob</kz:getowner>", "<d:getcontentlength/>")
                + response(self + "a%2bb.txt", fileType + "<d:getetag>\"e2\"</d:getetag><kz:fileid>3</kz:fileid><kz:permissions>RDNVW</kz:permissions><d:getcontentlength>12</d:getcontentlength>"))
            << listed << true
            << "entry /remote.php/dav/files/alice/Docs {fileid=1,getetag=\"e0\",getowner=alice,id=00000001abc,permissions=RDNVCK,resourcetype=<collection></collection>,size=12}\n"
               "entry /remote.php/dav/files/alice/Docs/My Folder {fileid=2,getetag=\"e1\",getowner=bob,permissions=SRDNVCK,resourcetype=<collection></collection>,size=0}\n"
               "entry /remote.php/dav/files/alice/Docs/a+b.txt {fileid=3,getcontentlength=12,getetag=\"e2\",permissions=RDNVW,resourcetype=}\n"
               "folders [/remote.php/dav/files/alice/Docs/|/remote.php/dav/files/alice/Docs/My Folder/]\n"
               "  /remote.php/dav/files/alice/Docs/ perms=DNVCKR owner=alice\n"
               "  /remote.php/dav/files/alice/Docs/My Folder/ perms=DNVCKRS owner=bob\n"
               "done\n"
               "info /remote.php/dav/files/alice/Docs/ id=1 size=12\n"
               "info /remote.php/dav/files/alice/Docs/My Folder/ id=2 size=0\n"
               "info /remote.php/dav/files/alice/Docs/a+b.txt id=3 size=-1"
            << QString();

        // The file with its own owner stands between two folders, and the last folder sends
        // neither property. It has to end up with null permissions and no owner, not with values
        // left over from an earlier response.
        QTest::newRow("permissions and owner are each folder's own")
            << multistatus(response(self, folderType + "<kz:permissions>RDNVCK</kz:permissions><kz:getowner>alice</kz:getowner>")
                + response(self + "f.txt", fileType + "<kz:permissions>RW</kz:permissions><kz:getowner>carol</kz:getowner>")
                + response(self + "sub/", folderType))
            << listed << true
            << "entry /remote.php/dav/files/alice/Docs {getowner=alice,permissions=RDNVCK,resourcetype=<collection></collection>}\n"
               "entry /remote.php/dav/files/alice/Docs/f.txt {getowner=carol,permissions=RW,resourcetype=}\n"
               "entry /remote.php/dav/files/alice/Docs/sub {resourcetype=<collection></collection>}\n"
               "folders [/remote.php/dav/files/alice/Docs/|/remote.php/dav/files/alice/Docs/sub/]\n"
               "  /remote.php/dav/files/alice/Docs/ perms=DNVCKR owner=alice\n"
               "  /remote.php/dav/files/alice/Docs/sub/ perms=null: owner=\n"
               "done"
            << QString();

        // Both entries come out without properties, but they differ in the info table: the 404
        // propstat names a fileid and leaves a record with an empty id and size -1, while the
        // response without a propstat leaves none.
        QTest::newRow("missing properties: no propstat at all, and a 404 propstat only")
            << multistatus(response(self, folderType) + response(self + "bare", QByteArray())
                + response(self + "gone", QByteArray(), "<d:getetag/><kz:size/><kz:fileid/>"))
            << listed << true
            << "entry /remote.php/dav/files/alice/Docs {resourcetype=<collection></collection>}\n"
               "entry /remote.php/dav/files/alice/Docs/bare {}\n"
               "entry /remote.php/dav/files/alice/Docs/gone {}\n"
               "folders [/remote.php/dav/files/alice/Docs/]\n"
               "  /remote.php/dav/files/alice/Docs/ perms=null: owner=\n"
               "done\n"
               "info /remote.php/dav/files/alice/Docs/gone id= size=-1"
            << QString();

        // The entry and the info table follow different rules. The second 200 propstat replaces
        // the first, so getetag is lost and id=second remains. The third does not reach the entry
        // because of its status line, yet its fileid 9 is still found in the info table.
        QTest::newRow("only the last 200 propstat reaches the entry; HTTP/1.0 200 does not count")
            << multistatus("<d:response><d:href>" + self + "x</d:href>"
                           "<d:propstat><d:prop><d:getetag>first</d:getetag></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
                           "<d:propstat><d:prop><kz:id>second</kz:id></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
                           "<d:propstat><d:prop><kz:fileid>9</kz:fileid></d:prop><d:status>HTTP/1.0 200 OK</d:status></d:propstat>"
                           "</d:response>")
            << listed << true
            << "entry /remote.php/dav/files/alice/Docs/x {id=second}\n"
               "folders []\n"
               "done\n"
               "info /remote.php/dav/files/alice/Docs/x id=9 size=-1"
            << QString();

        // The info table takes the later number, 7 instead of 5, while the entry keeps both raw
        // texts. For the second folder "lots" stays in the entry as sent, but no info record is
        // made from it.
        QTest::newRow("quota-used-bytes after size wins; unparsable size is ignored")
            << multistatus(response(self + "a/", folderType + "<kz:size>5</kz:size><d:quota-used-bytes>7</d:quota-used-bytes>")
                + response(self + "b/", folderType + "<kz:size>lots</kz:size>"))
            << listed << true
            << "entry /remote.php/dav/files/alice/Docs/a {quota-used-bytes=7,resourcetype=<collection></collection>,size=5}\n"
               "entry /remote.php/dav/files/alice/Docs/b {resourcetype=<collection></collection>,size=lots}\n"
               "folders [/remote.php/dav/files/alice/Docs/a/|/remote.php/dav/files/alice/Docs/b/]\n"
               "  /remote.php/dav/files/alice/Docs/a/ perms=null: owner=\n"
               "  /remote.php/dav/files/alice/Docs/b/ perms=null: owner=\n"
               "done\n"
               "info /remote.php/dav/files/alice/Docs/a/ id= size=7"
            << QString();

        // The prefix is used without any declaration, which a strict namespace check would refuse,
        // and the parse still succeeds. The trailing slash of the request path is dropped in the
        // entry and kept in the folder line.
        QTest::newRow("undeclared d prefix and a request path with a trailing slash")
            << QByteArray("<?xml version=\"1.0\"?><d:multistatus><d:response><d:href>/dav/</d:href>"
                          "<d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop>"
                          "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>")
            << "/dav/" << true
            << "entry /dav {resourcetype=<collection></collection>}\n"
               "folders [/dav/]\n"
               "  /dav/ perms=null: owner=\n"
               "done"
            << QString();

        // Here the href equals the requested path itself and is not a folder. The folders signal
        // is still sent, with an empty list.
        QTest::newRow("listing of a file: one entry, no folders")
            << multistatus(response("/dav/f.txt", fileType)) << "/dav/f.txt" << true
            << "entry /dav/f.txt {resourcetype=}\nfolders []\ndone" << QString();

        // A listing without responses is a success, not an error: both closing signals are sent
        // and nothing is logged.
        QTest::newRow("empty multistatus") << multistatus(QByteArray()) << listed << true << "folders []\ndone" << QString();

        // Names that are not UTF-8: reported byte for byte on their own, never as the text they decode to.
        QTest::newRow("a file name that is not UTF-8, beside its decoded twin")
            << multistatus(response(self, folderType) + response(self + "b%FF.txt", fileType + "<kz:fileid>7</kz:fileid>")
                + response(self + "b%EF%BF%BD.txt", fileType))
            << listed << true
            << QString::fromUtf8("entry /remote.php/dav/files/alice/Docs {resourcetype=<collection></collection>}\n"
                                 "undecodable /remote.php/dav/files/alice/Docs/b%FF.txt file\n"
                                 "entry /remote.php/dav/files/alice/Docs/b\xef\xbf\xbd.txt {resourcetype=}\n"
                                 "folders [/remote.php/dav/files/alice/Docs/]\n"
                                 "  /remote.php/dav/files/alice/Docs/ perms=null: owner=\n"
                                 "done")
            << "An entry's name is not UTF-8";
        // Such a folder is reported only by its bytes, without its trailing slash, and stays out
        // of the folders line, so nothing can descend into it by a wrong name. The listing as a
        // whole still succeeds, with one warning.
        QTest::newRow("a folder name that is not UTF-8")
            << multistatus(response(self, folderType) + response(self + "d%FF%FE/", folderType)) << listed << true
            << "entry /remote.php/dav/files/alice/Docs {resourcetype=<collection></collection>}\n"
               "undecodable /remote.php/dav/files/alice/Docs/d%FF%FE folder\n"
               "folders [/remote.php/dav/files/alice/Docs/]\n"
               "  /remote.php/dav/files/alice/Docs/ perms=null: owner=\n"
               "done"
            << "An entry's name is not UTF-8";
        // The byte 0xFF decodes to U+FFFD, so the parent in the href reads exactly like the
        // requested path once both are text. The row passes only if the difference in the bytes is
        // noticed.
        QTest::newRow("a name that is not UTF-8 in a folder whose name only decodes alike")
            << multistatus(response("/remote.php/dav/files/alice/D%FF/x.txt", fileType))
            << QString::fromUtf8("/remote.php/dav/files/alice/D\xef\xbf\xbd") << false << "" << "Invalid href";

        // Hostile or broken replies: nothing outside the listed folder, and a clear failure.
        QTest::newRow("..%2F names climb out")
            << multistatus(response(self, folderType) + response(self + "..%2F..%2F..%2Fetc%2Fpasswd", fileType))
            << listed << false << "entry /remote.php/dav/files/alice/Docs {resourcetype=<collection></collection>}"
            << "Invalid href";
        // The dots are percent-encoded, so a check of the raw href for ".." would miss them. The
        // first response already fails, hence the empty transcript.
        QTest::newRow("encoded dot-dot as the name")
            << multistatus(response(self + "%2E%2E/", folderType)) << listed << false << "" << "Invalid href";
        // Resolved, this would be /remote.php/dav/files/alice/bob/, next to the listed folder and
        // not inside it.
        QTest::newRow("plain dot-dot segment")
            << multistatus(response(self + "../bob/", folderType)) << listed << false << "" << "Invalid href";
        // Resolved, this is the listed folder itself, but it is refused all the same and not taken
        // for the folder's own entry.
        QTest::newRow("dot as the name")
            << multistatus(response(self + "./", folderType)) << listed << false << "" << "Invalid href";
        // One slash after the folder name is the folder's own entry; a second one makes a child
        // with an empty name.
        QTest::newRow("empty name between slashes")
            << multistatus(response(self + "/", folderType)) << listed << false << "" << "Invalid href";
        // The href lies inside the listed folder, but only the folder and its direct children are
        // accepted.
        QTest::newRow("two levels deep")
            << multistatus(response(self + "sub/deeper.txt", fileType)) << listed << false << "" << "Invalid href";
        // Before decoding this is a single segment, after decoding it is the path a/b, so the name
        // has to be checked in its decoded form.
        QTest::newRow("encoded slash inside a name")
            << multistatus(response(self + "a%2Fb", fileType)) << listed << false << "" << "Invalid href";
        // A C string ends at the zero byte, so a name like this could mean a different file once
        // it reaches a system call.
        QTest::newRow("NUL inside a name")
            << multistatus(response(self + "evil%00.txt", fileType)) << listed << false << "" << "Invalid href";
        // The text of the listed path is a prefix of this href, so a match has to end at a slash
        // and not in the middle of "Docs2".
        QTest::newRow("sibling folder sharing the prefix")
            << multistatus(response("/remote.php/dav/files/alice/Docs2/secret.txt", fileType)) << listed << false << ""
            << "Invalid href";
        QTest::newRow("sibling folder itself")
            << multistatus(response("/remote.php/dav/files/alice/Docs2/", folderType)) << listed << false << ""
            << "Invalid href";
        // The path part would be a valid child; the href is refused because it starts with a
        // scheme and host.
        QTest::newRow("absolute URL as href")
            << multistatus(response("http://evil.example/remote.php/dav/files/alice/Docs/x", fileType)) << listed
            << false << "" << "Invalid href";
        // The folder's own entry comes first and is reported before the failure. A response that
        // ends without an href is treated like one with a bad href.
        QTest::newRow("response without href")
            << multistatus(response(self, folderType) + "<d:response><d:propstat><d:prop>" + folderType
                + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>")
            << listed << false << "entry /remote.php/dav/files/alice/Docs {resourcetype=<collection></collection>}"
            << "Invalid href";
        // Counts as an error of the XML and not as a bad path, although /x is outside the listed
        // folder as well: the logged text starts with ERROR.
        QTest::newRow("element inside href")
            << multistatus("<d:response><d:href>/x<b/></d:href></d:response>") << listed << false << "" << "ERROR";
        // The declaration and the root element take 97 bytes, so 120 bytes end three characters
        // into the first href. No entry is complete by then, which is why the transcript is empty.
        // A longer root element would move the cut.
        QTest::newRow("cut off") << multistatus(response(self, folderType)).left(120) << listed << false << ""
                                 << "ERROR";
        // Well-formed XML that holds no multistatus has its own message, so it can be told apart
        // from a broken document.
        QTest::newRow("no multistatus") << QByteArray("<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\"/>") << listed
                                        << false << "" << "ERROR no WebDAV response?";
        QTest::newRow("empty body") << QByteArray() << listed << false << "" << "ERROR";
        // Each expansion within the reader's bound, together without one: no listing needs a document type.
        const auto withDoctype = [](QByteArray body, const QByteArray &doctype) {
            // A document type has to stand between the XML declaration and the root element, so it
            // goes in right behind the first "?>". The body must have a declaration, as indexOf()
            // would otherwise return -1 and the text would land at index 1. The lambda works on
            // its own copy of the body.
            return body.insert(body.indexOf("?>") + 2, doctype);
        };
        // 10,000 references to 4,000 characters would expand to 40,000,000 characters from a body
        // of about 34,000 bytes.
        QTest::newRow("an entity of 4,000 characters referenced 10,000 times")
            << withDoctype(multistatus(response(self + QByteArray("&e;").repeated(10000), fileType)),
                   "<!DOCTYPE d:multistatus [<!ENTITY e \"" + QByteArray(4000, 'a') + "\">]>")
            << listed << false << "" << "ERROR";
        // Shows that the document type itself is refused, not only the entities it may declare.
        QTest::newRow("a document type without entities")
            << withDoctype(multistatus(response(self, folderType)), "<!DOCTYPE d:multistatus>") << listed << false << ""
            << "ERROR";
        // The local names are right but belong to another namespace. Only the undeclared d prefix
        // from the row further up is let through, not a different declared namespace.
        QTest::newRow("multistatus outside the DAV namespace")
            << QByteArray("<multistatus xmlns=\"urn:other\"><response><href>/x</href></response></multistatus>")
            << listed << false << "" << "ERROR no WebDAV response?";
    }

    // Compares the transcript before the result, so that a failing row prints what the parser
    // really emitted and not just a wrong flag.
    void testParse()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, expectedPath);
        QFETCH(bool, ok);
        QFETCH(QString, expected);
        QFETCH(QString, warning);

        // Has to exist before the parser runs, because it only collects messages logged during its
        // lifetime.
        MessageCapture capture;
        const Outcome outcome = parse(body, expectedPath);
        QVERIFY2(outcome.text() == expected, qPrintable(QStringLiteral("got:\n") + outcome.text()));
        QCOMPARE(outcome.ok, ok);

        const QStringList warnings = capture.texts(QtWarningMsg, QStringLiteral("corbelle.sync.networkjob.lscol"));
        if (warning.isEmpty()) {
            QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
        } else {
            // The check of the size comes first because QCOMPARE leaves the function on failure,
            // so first() is not reached with an empty list.
            QCOMPARE(warnings.size(), 1);
            QVERIFY2(warnings.first().startsWith(warning), qPrintable(warnings.first()));
        }

        // Read as it arrives, in pieces that split names, texts and characters, the body says the same.
        for (const int piece : { 1, 7, 4096 }) {
            // A new capture for each size keeps the counts apart; the warnings of the whole-body
            // run were already copied. Most bodies fit into one piece of 4096 bytes, but the one
            // with the 10,000 references needs several.
            MessageCapture pieces;
            const Outcome inPieces = parse(body, expectedPath, piece);
            QVERIFY2(inPieces.text() == expected, qPrintable(QStringLiteral("in pieces of %1, got:\n").arg(piece) + inPieces.text()));
            QCOMPARE(inPieces.ok, ok);
            QCOMPARE(pieces.texts(QtWarningMsg, QStringLiteral("corbelle.sync.networkjob.lscol")).size(), warnings.size());
        }
    }
};

// Runs with a QCoreApplication, so no display is needed. The moc include below it is required
// because the Q_OBJECT class is defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestLsColParser)
#include "testlscolparser.moc"
