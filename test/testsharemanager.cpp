/*
 * Starts one development server and one account for the whole run, then drives jobs, managers,
 * shares, sharee models and folders through their signals and compares what came back as short
 * texts. Tests either let the server answer for itself and read its request log or share list, or
 * first plant a rule that replaces or delays the reply. init() wipes rules, shares and the log
 * before each test and data row, but it leaves the server's capabilities alone, so a test that
 * changes those has to put them back. The two waiting helpers, runManager and waitForShare, turn
 * asynchronous signals into a return value and give up after 20 seconds with an empty text.
 */
#include "accountmanager.h"
#include "folder.h"
#include "folderman.h"
#include "foldertest.h"
#include "ocssharejob.h"
#include "ocsshareejob.h"
#include "sharee.h"
#include "sharemanager.h"
#include "thumbnailjob.h"
#include "wiretest.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace KZM;
using namespace KZM::Test;

// The share requests on the wire, the share data layer against the development server's sharing API, the
// replies it has to cope with (malformed ones too), the sharee search and the folder hints after a change.
namespace {

// Used both in the expected targets of testRequests and as the path of the reply rules, so the two
// cannot drift apart. Requests on a single share add a slash and the id, which is why the rules
// for PUT append a wildcard.
const QString sharesPath = QStringLiteral("/ocs/v1.php/apps/files_sharing/api/v1/shares");

// Merged in initTestCase and again at the point where testRefusalsKeepTheState has dropped the
// capabilities it changed.
QJsonObject sharingOn()
{
    return { { "files_sharing",
        QJsonObject{ { "api_enabled", true }, { "resharing", true },
            { "public", QJsonObject{ { "enabled", true }, { "multiple", true } } } } } };
}

// The code goes into the OCS meta block inside the body and is separate from the HTTP status.
// envelope(404, ...) therefore describes an OCS refusal carried by a reply that arrived normally.
QByteArray envelope(int code, const QJsonValue &data, const QString &message = QStringLiteral("OK"))
{
    return QJsonDocument(QJsonObject{ { "ocs",
                             QJsonObject{ { "meta", QJsonObject{ { "statuscode", code }, { "message", message } } }, { "data", data } } } })
        .toJson(QJsonDocument::Compact);
}

// Builds a rule for addFault: a request that matches both verb and path gets this body instead of
// the server's own. The body travels as a JSON string, so it has to be valid UTF-8 to arrive
// unchanged.
QJsonObject replaceBody(const QString &method, const QString &path, const QByteArray &body)
{
    return { { "method", method }, { "path", path }, { "replace_body", QString::fromUtf8(body) } };
}

using JobOperation = std::function<void(KZM::OcsShareJob *)>;

} // namespace

// Lets a std::function be a test data column and be read back by QFETCH. The macro specializes a
// Qt template, so it has to stand at global scope, outside the unnamed namespace, and before the
// first use of the type in addColumn.
Q_DECLARE_METATYPE(JobOperation)

class TestShareManager : public QObject
{
    Q_OBJECT

    FolderTestEnvironment _env;
    // Shared by all tests in the run; init() resets its shares, rules and log, while the users and
    // files made in initTestCase stay.
    std::unique_ptr<DevServer> _server;
    // Used by the tests that do not care about the server version. testParseLinkShare makes its
    // own account for each row instead.
    AccountPtr _account;

    // Asks the server through its control interface rather than through the sharing code under
    // test, so it can confirm what was really stored.
    QJsonArray serverShares() { return _server->control("GET", QStringLiteral("shares")).array(); }

    // Runs @p start on a fresh manager and waits for its first answer, which lands in @p answer.
    struct Outcome
    {
        // Stays empty when nothing arrived in time, which matches none of the expected texts.
        QString kind; // "fetched N", "link", "requires <message>", "created", "error <code> <message>"
        QList<QSharedPointer<Share>> shares;
        QSharedPointer<LinkShare> link;
        QSharedPointer<Share> share;
    };

    // The manager lives only as long as this call. The shares in the outcome are held by shared
    // pointers and are still used for further requests afterwards, as testLinkLifeCycle does.
    Outcome runManager(const std::function<void(ShareManager &)> &start)
    {
        Outcome outcome;
        ShareManager manager(_account);
        QEventLoop loop;
        // The loop is the context object of these connections. It is declared after the manager
        // and so destroyed first, which cuts the connections before the manager goes away and
        // before the captured locals are gone.
        connect(&manager, &ShareManager::sharesFetched, &loop, [&](const QList<QSharedPointer<Share>> &shares) {
            outcome.kind = QStringLiteral("fetched %1").arg(shares.size());
            outcome.shares = shares;
            loop.quit();
        });
        connect(&manager, &ShareManager::linkShareCreated, &loop, [&](const QSharedPointer<LinkShare> &link) {
            outcome.kind = QStringLiteral("link");
            outcome.link = link;
            loop.quit();
        });
        connect(&manager, &ShareManager::shareCreated, &loop, [&](const QSharedPointer<Share> &share) {
            outcome.kind = QStringLiteral("created");
            outcome.share = share;
            loop.quit();
        });
        connect(&manager, &ShareManager::linkShareRequiresPassword, &loop, [&](const QString &message) {
            outcome.kind = QStringLiteral("requires ") + message;
            loop.quit();
        });
        // Code and message are joined into one text, so OCS code 996 with "Server broke" reads
        // "error 996 Server broke". An empty message leaves a trailing space, which the expected
        // texts have to contain.
        connect(&manager, &ShareManager::serverError, &loop, [&](int code, const QString &message) {
            outcome.kind = QStringLiteral("error %1 %2").arg(code).arg(message);
            loop.quit();
        });
        // Keeps a lost answer from hanging the run: the loop ends and the outcome keeps its empty
        // kind.
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        // The request starts before the loop runs, so the answer has to come from the event loop.
        // A signal sent from within start would still be recorded, but its quit would be lost and
        // the wait would last the full 20 seconds.
        start(manager);
        loop.exec();
        return outcome;
    }

    // Gives a null pointer when the server refuses or does not answer, so callers check it before
    // use. The link has neither name nor password.
    QSharedPointer<LinkShare> newLink(const QString &path)
    {
        return runManager([&](ShareManager &m) { m.createLinkShare(path, QString(), QString()); }).link;
    }

    // Waits for one of the share's answers; returns what came.
    static QString waitForShare(Share *share, const std::function<void()> &start)
    {
        // Stays empty if no connected signal arrives before the timeout.
        QString seen;
        QEventLoop loop;
        // Writes the text and ends the wait in one step; all the connections below go through it.
        auto note = [&](const QString &what) {
            seen = what;
            loop.quit();
        };
        connect(share, &Share::permissionsSet, &loop, [&] { note(QStringLiteral("permissions")); });
        connect(share, &Share::shareDeleted, &loop, [&] { note(QStringLiteral("deleted")); });
        connect(share, &Share::serverError, &loop, [&](int code, const QString &m) { note(QStringLiteral("error %1 %2").arg(code).arg(m)); });
        // Only links have a password, an expiry and a note. A refused password comes through its
        // own signal, so it reads "password error 403 ..." where other refusals read "error 400
        // ...".
        if (auto link = qobject_cast<LinkShare *>(share)) {
            connect(link, &LinkShare::passwordSet, &loop, [&] { note(QStringLiteral("password")); });
            connect(link, &LinkShare::passwordSetError, &loop, [&](int code, const QString &m) {
                note(QStringLiteral("password error %1 %2").arg(code).arg(m));
            });
            connect(link, &LinkShare::expireDateSet, &loop, [&] { note(QStringLiteral("expiry")); });
            connect(link, &LinkShare::noteSet, &loop, [&] { note(QStringLiteral("note")); });
        }
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        // The connections are made before the request goes out, so an answer cannot slip past
        // them.
        start();
        loop.exec();
        return seen;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_env.isValid());
        DevServer::Options options;
        // alice owns the files written below and bob is the one she shares with. The name "nobody"
        // is left out, which testCreateShareRefusedOrAbandoned relies on.
        options.users = QStringList{ "alice:secret", "bob:pw" };
        _server = std::make_unique<DevServer>(options);
        QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
        // testRequests and testCreateShareNarrowsPermissions compare the form bodies found in the
        // request log, so the log has to record them.
        QVERIFY(_server->setSettings({ { "log_bodies", true } }));
        QVERIFY(_server->mergeCapabilities(sharingOn()));
        // Most tests share /Docs or /Docs/a.txt. A file and a folder are both needed: the file
        // shows which permissions the server cuts, and the thumbnail test expects a picture for
        // the file and 404 for the folder.
        QVERIFY(_server->writeUserFile(QStringLiteral("alice"), QStringLiteral("Docs/a.txt"), "hello"));
        QVERIFY(_server->writeUserFile(QStringLiteral("alice"), QStringLiteral("Docs/Team/b.txt"), "team"));
        _account = folderAccount(*_server);
        // The version decides which form of link is built when the server sends a token but no
        // url, as the rows of testParseLinkShare show.
        _account->setServerVersion(QStringLiteral("10.0.3"));
    }

    // Qt Test calls this before each test function and, for tests with data, before each row, so
    // rows do not see each other's shares or rules.
    void init()
    {
        QVERIFY(_server->clearFaults());
        QVERIFY(!_server->control("DELETE", QStringLiteral("shares")).isNull());
        // With an empty log a test can count its own requests: testRequests expects a single one
        // and testCreateShareNarrowsPermissions expects two.
        QVERIFY(_server->clearRequestLog());
    }

    // What each share request sends: verb, path with query, form body.
    void testRequests_data()
    {
        QTest::addColumn<JobOperation>("operation");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QByteArray>("body");

        using Op = JobOperation;
        const QString base = sharesPath;
        // The & and = of the file name have to be sent as %26 and %3D, or the server would read
        // them as the start of further query parameters.
        QTest::newRow("list") << Op([](OcsShareJob *j) { j->getShares(QStringLiteral("/Docs/a b&c=d.txt")); }) << "GET"
                              << base + "?path=%2FDocs%2Fa%20b%26c%3Dd.txt&reshares=true&format=json" << QByteArray();
        QTest::newRow("shared with me") << Op([](OcsShareJob *j) { j->getSharedWithMe(); }) << "GET"
                                        << base + "?shared_with_me=true&format=json" << QByteArray();
        // An empty name and an empty password are left out of the body altogether rather than sent
        // as empty fields.
        QTest::newRow("link, nothing else") << Op([](OcsShareJob *j) { j->createLinkShare(QStringLiteral("/Docs"), QString(), QString()); })
                                            << "POST" << base + "?format=json" << QByteArray("path=%2FDocs&shareType=3");
        QTest::newRow("link with a name") << Op([](OcsShareJob *j) { j->createLinkShare(QStringLiteral("/Docs"), QStringLiteral("Team"), QString()); })
                                          << "POST" << base + "?format=json" << QByteArray("path=%2FDocs&shareType=3&name=Team");
        // The same danger as in the listing, here in the form body: unescaped, "T&m=1" would
        // arrive as the name "T" and a separate field m.
        QTest::newRow("a name with & and =") << Op([](OcsShareJob *j) { j->createLinkShare(QStringLiteral("/Docs"), QStringLiteral("T&m=1"), QString()); })
                                             << "POST" << base + "?format=json" << QByteArray("path=%2FDocs&shareType=3&name=T%26m%3D1");
        // The log holds a placeholder where the password was, so this row can show that the field
        // is sent but cannot compare its text.
        QTest::newRow("link with a password")
            << Op([](OcsShareJob *j) { j->createLinkShare(QStringLiteral("/Docs"), QString(), QStringLiteral("p&w=1")); })
            << "POST" << base + "?format=json" << QByteArray("path=%2FDocs&shareType=3&password=<redacted>");
        // Permissions are bits added into one number. Read is 1 and update is 2, which gives the 3
        // expected here.
        QTest::newRow("user share with permissions")
            << Op([](OcsShareJob *j) { j->createShare(QStringLiteral("/Docs"), 0, QStringLiteral("bob"), PermissionRead | PermissionUpdate); })
            << "POST" << base + "?format=json" << QByteArray("path=%2FDocs&shareType=0&shareWith=bob&permissions=3");
        // Without the field the choice is left to the server. The internal marker value must not
        // reach the wire.
        QTest::newRow("server default alone: no permissions")
            << Op([](OcsShareJob *j) { j->createShare(QStringLiteral("/Docs"), 0, QStringLiteral("bob"), PermissionServerDefault); })
            << "POST" << base + "?format=json" << QByteArray("path=%2FDocs&shareType=0&shareWith=bob");
        // The marker wins over bits set next to it: read is set as well, yet nothing is sent.
        QTest::newRow("server default with other bits: no permissions")
            << Op([](OcsShareJob *j) { j->createShare(QStringLiteral("/Docs"), 1, QStringLiteral("staff"), PermissionServerDefault | PermissionRead); })
            << "POST" << base + "?format=json" << QByteArray("path=%2FDocs&shareType=1&shareWith=staff");
        QTest::newRow("delete") << Op([](OcsShareJob *j) { j->deleteShare(QStringLiteral("42")); }) << "DELETE"
                                << base + "/42?format=json" << QByteArray();
        // Read is 1 and share is 16, together 17. The share id is part of the path, not of the
        // body.
        QTest::newRow("permissions") << Op([](OcsShareJob *j) { j->setPermissions(QStringLiteral("42"), PermissionRead | PermissionShare); })
                                     << "PUT" << base + "/42?format=json" << QByteArray("permissions=17");
        QTest::newRow("password") << Op([](OcsShareJob *j) { j->setPassword(QStringLiteral("42"), QStringLiteral("s3")); }) << "PUT"
                                  << base + "/42?format=json" << QByteArray("password=<redacted>");
        QTest::newRow("note") << Op([](OcsShareJob *j) { j->setNote(QStringLiteral("42"), QStringLiteral("see you")); }) << "PUT"
                              << base + "/42?format=json" << QByteArray("note=see%20you");
        QTest::newRow("expiry") << Op([](OcsShareJob *j) { j->setExpireDate(QStringLiteral("42"), QDate(2030, 5, 1)); }) << "PUT"
                                << base + "/42?format=json" << QByteArray("expireDate=2030-05-01");
        // An invalid date means no expiry and goes out as an empty value. The field has to be
        // present, since the empty value is what takes an existing date off, as testLinkLifeCycle
        // checks.
        QTest::newRow("no expiry") << Op([](OcsShareJob *j) { j->setExpireDate(QStringLiteral("42"), QDate()); }) << "PUT"
                                   << base + "/42?format=json" << QByteArray("expireDate=");
    }

    void testRequests()
    {
        QFETCH(JobOperation, operation);
        QFETCH(QString, method);
        QFETCH(QString, target);
        QFETCH(QByteArray, body);

        // The job has no owner here and deletes itself once it is answered, so its destruction is
        // the sign that the request is over. The spy has to exist before the operation starts.
        auto job = new OcsShareJob(_account);
        QSignalSpy destroyed(job, &QObject::destroyed);
        operation(job);
        QVERIFY(destroyed.wait(10000));
        const QJsonValue entry = onlyRequest(*_server);
        QCOMPARE(loggedMethod(entry), method);
        QCOMPARE(loggedPath(entry), target);
        QCOMPARE(loggedBody(entry), body);
        // Checked on each row, because the OCS interface expects this header on requests that do
        // not come from a browser page.
        QCOMPARE(loggedHeader(entry, QStringLiteral("Ocs-APIREQUEST")), QStringLiteral("true"));
    }

    // Which OCS codes each request takes for a success.
    void testAcceptedCodes_data()
    {
        QTest::addColumn<JobOperation>("operation");
        QTest::addColumn<QString>("method");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("expected");

        using Op = JobOperation;
        // The three operations go to the same path, so one rule on sharesPath serves them all and
        // only the verb differs.
        const Op list = [](OcsShareJob *j) { j->getShares(QStringLiteral("/Docs")); };
        const Op link = [](OcsShareJob *j) { j->createLinkShare(QStringLiteral("/Docs"), QString(), QString()); };
        const Op withMe = [](OcsShareJob *j) { j->getSharedWithMe(); };
        // A 404 on a listing counts as an answer, not an error: nothing is shared at that path.
        // The manager then reports "fetched 0", as in testListingReplies.
        QTest::newRow("listing answered 404") << list << "GET" << 404 << "finished";
        // The 403 has to get through as finished, because the manager turns it into
        // linkShareRequiresPassword instead of an error.
        QTest::newRow("link creation answered 403") << link << "POST" << 403 << "finished";
        // The exception for 404 belongs to the listing by path alone; for the shares received from
        // others the same code is an error.
        QTest::newRow("shared with me answered 404") << withMe << "GET" << 404 << "error 404 nope";
        QTest::newRow("listing answered 403") << list << "GET" << 403 << "error 403 nope";
    }

    void testAcceptedCodes()
    {
        QFETCH(JobOperation, operation);
        QFETCH(QString, method);
        QFETCH(int, code);
        QFETCH(QString, expected);

        // The code stands in the OCS meta block of the replaced body. The data is an empty array,
        // so the code alone decides the result.
        QVERIFY(_server->addFault(replaceBody(method, sharesPath, envelope(code, QJsonArray(), QStringLiteral("nope")))) > 0);
        auto job = new OcsShareJob(_account);
        QString seen;
        connect(job, &OcsShareJob::shareJobFinished, this, [&] { seen = QStringLiteral("finished"); });
        connect(job, &OcsJob::ocsError, this, [&](int c, const QString &m) { seen = QStringLiteral("error %1 %2").arg(c).arg(m); });
        QSignalSpy destroyed(job, &QObject::destroyed);
        operation(job);
        QVERIFY(destroyed.wait(10000));
        QCOMPARE(seen, expected);
    }

    // Link objects as servers write them.
    void testParseLinkShare_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QJsonObject>("object");
        QTest::addColumn<QString>("link");
        QTest::addColumn<QDate>("expiry");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("owner");
        QTest::addColumn<bool>("password");

        // The paths are appended without a slash in between, so the server's URL has to end in
        // one.
        const QString base = _server->url().toString();
        // The id comes as a number here and as text in the next row, and both have to read "17".
        // This older version gets the link with a service parameter, version 8 gets the short
        // form.
        QTest::newRow("7.0.0 without url") << "7.0.0" << QJsonObject{ { "token", "tk" }, { "id", 17 } }
                                           << base + "public.php?service=files&t=tk" << QDate() << "17" << QString() << false;
        QTest::newRow("8.0.0 without url") << "8.0.0" << QJsonObject{ { "token", "tk" }, { "id", "17" } } << base + "index.php/s/tk"
                                           << QDate() << "17" << QString() << false;
        // A url in the reply is taken as it is, even on a version whose own links would look
        // different. The object has no id, so the id stays empty.
        QTest::newRow("url wins on any version")
            << "7.0.0" << QJsonObject{ { "token", "tk" }, { "url", "https://x.example/s/abc" } } << "https://x.example/s/abc" << QDate()
            << "" << QString() << false;
        // The time after the date is read and dropped; only the day is kept.
        QTest::newRow("expiry with time") << "10.0.0" << QJsonObject{ { "expiration", "2030-05-01 00:00:00" }, { "url", "u" } } << "u"
                                          << QDate(2030, 5, 1) << "" << QString() << false;
        // The date has to come with its time to be recognised. On its own it gives an invalid
        // date, the same as no expiry.
        QTest::newRow("expiry without time") << "10.0.0" << QJsonObject{ { "expiration", "2030-05-01" }, { "url", "u" } } << "u" << QDate()
                                             << "" << QString() << false;
        QTest::newRow("expiry null") << "10.0.0" << QJsonObject{ { "expiration", QJsonValue() }, { "url", "u" } } << "u" << QDate() << ""
                                     << QString() << false;
        // Links take the owner only when it is text. Plain shares differ: testParsePlainShare
        // expects the number 5 to become "5".
        QTest::newRow("owner as a number is dropped")
            << "10.0.0" << QJsonObject{ { "uid_owner", 5 }, { "url", "u" } } << "u" << QDate() << "" << QString() << false;
        // For a link share_with says whether there is a password. Any text counts, even an empty
        // one, while null in the next row means none.
        QTest::newRow("owner text, empty password counts")
            << "10.0.0" << QJsonObject{ { "uid_owner", "alice" }, { "share_with", "" }, { "url", "u" } } << "u" << QDate() << "" << "alice"
            << true;
        QTest::newRow("password null") << "10.0.0" << QJsonObject{ { "share_with", QJsonValue() }, { "url", "u" } } << "u" << QDate() << ""
                                       << QString() << false;
        // A value of an unexpected JSON type is treated as if it were missing, so the result is a
        // link share with empty fields and not a crash or a null pointer.
        QTest::newRow("everything of the wrong kind")
            << "10.0.0" << QJsonObject{ { "url", 3 }, { "token", QJsonArray() }, { "expiration", 7 }, { "permissions", "x" } } << ""
            << QDate() << "" << QString() << false;
    }

    void testParseLinkShare()
    {
        QFETCH(QString, version);
        QFETCH(QJsonObject, object);
        QFETCH(QString, link);
        QFETCH(QDate, expiry);
        QFETCH(QString, id);
        QFETCH(QString, owner);
        QFETCH(bool, password);

        // Each row needs an account of its own, because the version belongs to the account and
        // _account is fixed to another one.
        AccountPtr account = serverAccount(*_server, version);
        ShareManager manager(account);
        const auto share = manager.parseLinkShare(object);
        QCOMPARE(share->getLink().toString(), link);
        QCOMPARE(share->getExpireDate(), expiry);
        QCOMPARE(share->getId(), id);
        QCOMPARE(share->getUidOwner(), owner);
        QCOMPARE(share->isPasswordSet(), password);
        QCOMPARE(share->getShareType(), Share::ShareTypeLink);
        // A link has no receiver, so callers have to test this pointer before using it.
        QVERIFY(!share->getShareWith());
    }

    void testParsePlainShare()
    {
        ShareManager manager(_account);
        // Servers may send the id as a number or as text; both have to end up as the same string,
        // since it becomes part of the request path.
        for (const QJsonValue &id : { QJsonValue(17), QJsonValue(QStringLiteral("17")) }) {
            const auto share = manager.parseShare(QJsonObject{ { "id", id }, { "uid_owner", 5 }, { "share_type", 1 },
                { "share_with", "staff" }, { "share_with_displayname", "Staff" }, { "permissions", 15 }, { "path", "/Docs" } });
            QCOMPARE(share->getId(), QStringLiteral("17"));
            QCOMPARE(share->getUidOwner(), QStringLiteral("5"));
            QCOMPARE(share->getShareType(), Share::ShareTypeGroup);
            QCOMPARE(int(share->getPermissions()), 15);
            // The text is made of the display name and the kind of receiver, not of the id
            // "staff".
            QCOMPARE(share->getShareWith()->format(), QStringLiteral("Staff (group)"));
        }
        // An empty object still gives a share. Its type falls back to 0, which is also the number
        // of a user share, so the type alone does not tell an empty share from a real one.
        const auto empty = manager.parseShare(QJsonObject());
        QCOMPARE(empty->getId(), QString());
        QCOMPARE(int(empty->getShareType()), 0);
        QCOMPARE(int(empty->getPermissions()), 0);
    }

    // Replies to a share listing, good and bad.
    void testListingReplies_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<QString>("expected");

        // Code 0 marks a failure with no usable code from the server; the text then comes from the
        // client itself.
        const QString unreadable = QStringLiteral("error 0 The server sent a reply that could not be read.");
        const QJsonObject link{ { "share_type", 3 }, { "id", 1 }, { "token", "t" } };
        const QJsonObject user{ { "share_type", 0 }, { "id", 2 }, { "share_with", "bob" } };
        QTest::newRow("two shares") << replaceBody("GET", sharesPath, envelope(100, QJsonArray{ link, user })) << "fetched 2";
        QTest::newRow("OCS 404: nothing shared") << replaceBody("GET", sharesPath, envelope(404, QJsonValue())) << "fetched 0";
        // Data that is not an array counts as an empty list, not as an error, as long as the OCS
        // code says success.
        QTest::newRow("data is an object") << replaceBody("GET", sharesPath, envelope(100, QJsonObject{ { "x", 1 } })) << "fetched 0";
        // Elements are counted one for one and not filtered: a number, a text and a null give
        // three shares with empty fields.
        QTest::newRow("elements of the wrong kind") << replaceBody("GET", sharesPath, envelope(100, QJsonArray{ 1, "x", QJsonValue() }))
                                                    << "fetched 3";
        QTest::newRow("refused") << replaceBody("GET", sharesPath, envelope(996, QJsonArray(), QStringLiteral("Server broke")))
                                 << "error 996 Server broke";
        // The HTTP status alone does not make a reply good; the body has to parse as JSON before
        // the OCS code can be looked at.
        QTest::newRow("not JSON with HTTP 200") << replaceBody("GET", sharesPath, "<html>oops</html>") << unreadable;
        QTest::newRow("cut-off JSON") << QJsonObject{ { "method", "GET" }, { "path", sharesPath }, { "malformed_body", true } } << unreadable;
        // No OCS status code at all: the job base refuses it with code 0.
        QTest::newRow("JSON without ocs") << replaceBody("GET", sharesPath, R"({"data":[]})") << "error 0 ";
        // This is valid JSON, so it is not reported as unreadable. It just holds no OCS code,
        // which gives code 0 and an empty message.
        QTest::newRow("JSON array") << replaceBody("GET", sharesPath, "[1,2]") << "error 0 ";
        // With no OCS code to go by, the HTTP status becomes the error code. The text "down" from
        // the body is not passed on, so nothing follows the trailing space.
        QTest::newRow("HTTP 500 text") << faultRule(sharesPath, 500, QJsonObject(), QStringLiteral("down")) << "error 500 ";
    }

    void testListingReplies()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(QString, expected);
        QVERIFY(_server->addFault(fault) > 0);
        const Outcome outcome = runManager([](ShareManager &m) { m.fetchShares(QStringLiteral("/Docs")); });
        QCOMPARE(outcome.kind, expected);
    }

    void testLinkCreationReplies_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");

        // The server's message is handed through, so the user can read why a password is wanted.
        QTest::newRow("403 asks for a password") << envelope(403, QJsonArray(), QStringLiteral("Password needs to be set"))
                                                 << "requires Password needs to be set";
        // Success without a share object is treated as an error, because there would be no id or
        // token to build a link from.
        QTest::newRow("no share in the reply") << envelope(100, QJsonArray()) << "error 0 The server did not send the new share.";
        QTest::newRow("not JSON") << QByteArray("garbage") << "error 0 The server sent a reply that could not be read.";
        // Id, token and path are enough; url, permissions and expiry may be missing from the
        // reply.
        QTest::newRow("a share") << envelope(100, QJsonObject{ { "id", 9 }, { "token", "t" }, { "path", "/Docs" } }) << "link";
    }

    void testLinkCreationReplies()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        QVERIFY(_server->addFault(replaceBody("POST", sharesPath, body)) > 0);
        QCOMPARE(runManager([](ShareManager &m) { m.createLinkShare(QStringLiteral("/Docs"), QString(), QString()); }).kind, expected);
    }

    // A public link through its whole life on the server.
    void testLinkLifeCycle()
    {
        const Outcome listed = runManager([](ShareManager &m) { m.fetchShares(QStringLiteral("/Docs/a.txt")); });
        QCOMPARE(listed.kind, QStringLiteral("fetched 0"));

        const auto link = newLink(QStringLiteral("/Docs/a.txt"));
        QVERIFY(link);
        QCOMPARE(link->path(), QStringLiteral("/Docs/a.txt"));
        // The expected link is built from the token that the server gave this share, so the check
        // does not depend on a fixed value.
        QCOMPARE(link->getLink().toString(), _server->url().toString() + QStringLiteral("index.php/s/") + link->getToken());
        QVERIFY(!link->isPasswordSet());
        QCOMPARE(serverShares().size(), 1);

        // The new state is checked on the object only after the answer has come, and then on the
        // server, which tells whether a password is set but not which one.
        QCOMPARE(waitForShare(link.data(), [&] { link->setPassword(QStringLiteral("s3cret")); }), QStringLiteral("password"));
        QVERIFY(link->isPasswordSet());
        QCOMPARE(serverShares().first()[QStringLiteral("password_set")].toBool(), true);
        // An empty password takes the password off again; there is no separate call for it.
        QCOMPARE(waitForShare(link.data(), [&] { link->setPassword(QString()); }), QStringLiteral("password"));
        QVERIFY(!link->isPasswordSet());

        // Counted from today, because the server refuses dates in the past and a fixed day would
        // turn into one.
        const QDate date = QDate::currentDate().addDays(3);
        QCOMPARE(waitForShare(link.data(), [&] { link->setExpireDate(date); }), QStringLiteral("expiry"));
        QCOMPARE(link->getExpireDate(), date);
        QCOMPARE(serverShares().first()[QStringLiteral("expiration")].toString(), date.toString(Qt::ISODate));
        QCOMPARE(waitForShare(link.data(), [&] { link->setExpireDate(QDate()); }), QStringLiteral("expiry"));
        QVERIFY(!link->getExpireDate().isValid());

        // 1 for read and 16 for share make the 17 compared in the next line.
        QCOMPARE(waitForShare(link.data(), [&] { link->setPermissions(PermissionRead | PermissionShare); }), QStringLiteral("permissions"));
        QCOMPARE(int(link->getPermissions()), 17);
        QCOMPARE(waitForShare(link.data(), [&] { link->setNote(QStringLiteral("hi")); }), QStringLiteral("note"));
        QCOMPARE(serverShares().first()[QStringLiteral("note")].toString(), QStringLiteral("hi"));

        // A fresh manager knows nothing of the link object above, so what it lists comes from the
        // server alone. The matching id shows that the changes went to the same share and made no
        // second one.
        const Outcome again = runManager([](ShareManager &m) { m.fetchShares(QStringLiteral("/Docs/a.txt")); });
        QCOMPARE(again.kind, QStringLiteral("fetched 1"));
        QCOMPARE(again.shares.first()->getShareType(), Share::ShareTypeLink);
        QCOMPARE(again.shares.first()->getId(), link->getId());

        QCOMPARE(waitForShare(link.data(), [&] { link->deleteShare(); }), QStringLiteral("deleted"));
        QVERIFY(serverShares().isEmpty());
    }

    // Refusals leave the share as it was.
    void testRefusalsKeepTheState()
    {
        const auto link = newLink(QStringLiteral("/Docs"));
        QVERIFY(link);
        // The date is refused by the server, not by the client, so the request goes out and the
        // share has to keep its old state until the answer is known.
        QCOMPARE(waitForShare(link.data(), [&] { link->setExpireDate(QDate(2001, 1, 1)); }),
            QStringLiteral("error 400 Expiration date is in the past"));
        QVERIFY(!link->getExpireDate().isValid());
        // 64 lies outside the bits 1 to 16 that make up the full set of 31. The link keeps the 1,
        // read only, that it was created with.
        QCOMPARE(waitForShare(link.data(), [&] { link->setPermissions(SharePermissions(64)); }), QStringLiteral("error 400 Invalid permissions"));
        QCOMPARE(int(link->getPermissions()), 1);

        // Switched on only now, because the link above was created without a password and would
        // have been refused under this rule.
        QVERIFY(_server->mergeCapabilities({ { "files_sharing", QJsonObject{ { "public", QJsonObject{ { "password", QJsonObject{ { "enforced", true } } } } } } } }));
        QCOMPARE(waitForShare(link.data(), [&] { link->setPassword(QString()); }), QStringLiteral("password error 403 Password needs to be set"));
        // The same OCS code 403 has two outcomes: on an existing link it is a password error, on a
        // new link it is a request for a password.
        const Outcome refused = runManager([](ShareManager &m) { m.createLinkShare(QStringLiteral("/Docs/a.txt"), QString(), QString()); });
        QCOMPARE(refused.kind, QStringLiteral("requires Password needs to be set"));
        // init() does not touch capabilities, so the password rule has to go here. Left in place,
        // it would make the later tests that create links without a password fail.
        QVERIFY(_server->setCapabilities(QJsonObject()));
        QVERIFY(_server->control("DELETE", QStringLiteral("capabilities")).isObject());
        QVERIFY(_server->mergeCapabilities(sharingOn()));

        // An expiry accepted without "expiration" in the reply keeps the date that was sent.
        const QDate date(2030, 5, 1);
        // The wildcard stands for the share id at the end of the path. The reply is a success with
        // an empty data object, so the server itself never stores this date.
        QVERIFY(_server->addFault(replaceBody("PUT", sharesPath + QStringLiteral("/*"), envelope(100, QJsonObject()))) > 0);
        QCOMPARE(waitForShare(link.data(), [&] { link->setExpireDate(date); }), QStringLiteral("expiry"));
        QCOMPARE(link->getExpireDate(), date);
    }

    // A share keeps the permissions the server stored, which may be fewer than it asked for.
    void testPermissionsAsStored_data()
    {
        QTest::addColumn<QByteArray>("reply"); // empty: the server's own
        QTest::addColumn<int>("kept");
        // The share asks for 31, which is 1 + 2 + 4 + 8 + 16. Create (4) and delete (8) make no
        // sense for a file, so 19 remains, and the share has to show 19 and not 31.
        QTest::newRow("a file holds no create or delete") << QByteArray() << 19;
        QTest::newRow("reply without permissions: the set sent") << envelope(100, QJsonObject()) << 31;
        // Permissions that are not a number are treated like missing ones, so the value that was
        // asked for is kept.
        QTest::newRow("reply with odd permissions: the set sent")
            << envelope(100, QJsonObject{ { "permissions", "all" } }) << 31;
    }

    void testPermissionsAsStored()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, kept);
        // Starts with read alone, so the 31 set later is a real change and a kept value of 1 would
        // show up as a failure.
        const Outcome created = runManager([&](ShareManager &m) {
            m.createShare(QStringLiteral("/Docs/a.txt"), Share::ShareTypeUser, QStringLiteral("bob"), PermissionRead);
        });
        QCOMPARE(created.kind, QStringLiteral("created"));
        if (!reply.isEmpty())
            QVERIFY(_server->addFault(replaceBody("PUT", sharesPath + QStringLiteral("/*"), reply)) > 0);
        const QSharedPointer<Share> share = created.share;
        // The signal reports success even when fewer permissions were stored, so a caller has to
        // read them back from the share.
        QCOMPARE(waitForShare(share.data(), [&] { share->setPermissions(SharePermissions(31)); }), QStringLiteral("permissions"));
        QCOMPARE(int(share->getPermissions()), kept);
    }

    // The permissions asked for are narrowed to what the user received.
    void testCreateShareNarrowsPermissions_data()
    {
        QTest::addColumn<int>("received"); // -1: nothing shared with the user
        QTest::addColumn<int>("desired");
        QTest::addColumn<QByteArray>("sent");

        const int serverDefault = PermissionServerDefault;
        // Nothing received for this path means there is nothing to narrow by, so the 3 goes out as
        // it is.
        QTest::newRow("nothing received, 3 desired") << -1 << 3 << QByteArray("&permissions=3");
        // Only the bits present in both are sent: 3 and 1 have just read, 1, in common.
        QTest::newRow("received 1, 3 desired") << 1 << 3 << QByteArray("&permissions=1");
        // The server default stands for everything allowed, so it becomes the full received set of
        // 31 as a plain number.
        QTest::newRow("received 31, server default desired") << 31 << serverDefault << QByteArray("&permissions=31");
        // In bits 19 is 10011 and 15 is 01111. They share 00011, so 3 is sent; this is neither of
        // the two inputs nor simply the smaller one.
        QTest::newRow("received 19, 15 desired") << 19 << 15 << QByteArray("&permissions=3");
        // Here the default stays a default and the field is left out, as in testRequests.
        QTest::newRow("nothing received, server default desired") << -1 << serverDefault << QByteArray();
    }

    void testCreateShareNarrowsPermissions()
    {
        QFETCH(int, received);
        QFETCH(int, desired);
        QFETCH(QByteArray, sent);

        // The entry for another path is in the list on purpose. If it were applied to /Docs, its
        // permission 1 would cut the first row's 3 down to 1.
        QJsonArray withMe{ QJsonObject{ { "file_target", "/Other" }, { "permissions", 1 } } };
        if (received >= 0)
            withMe.append(QJsonObject{ { "file_target", "/Docs" }, { "permissions", received } });
        // The rule catches GET alone, so the list of received shares is made up while the POST
        // that follows reaches the real server and creates a share.
        QVERIFY(_server->addFault(replaceBody("GET", sharesPath, envelope(100, withMe))) > 0);

        const Outcome outcome = runManager([&](ShareManager &m) {
            m.createShare(QStringLiteral("/Docs"), Share::ShareTypeUser, QStringLiteral("bob"), SharePermissions(desired));
        });
        QCOMPARE(outcome.kind, QStringLiteral("created"));
        QCOMPARE(outcome.share->getShareWith()->shareWith(), QStringLiteral("bob"));
        const QJsonArray log = _server->requestLog();
        // The order matters: first the question what the user received, then the creation. The
        // body compared is therefore the one at index 1.
        QCOMPARE(log.size(), 2);
        QCOMPARE(loggedBody(log.at(1)), QByteArray("path=%2FDocs&shareType=0&shareWith=bob") + sent);
    }

    void testCreateShareRefusedOrAbandoned()
    {
        const Outcome refused = runManager([&](ShareManager &m) {
            m.createShare(QStringLiteral("/Docs"), Share::ShareTypeUser, QStringLiteral("nobody"), PermissionRead);
        });
        QCOMPARE(refused.kind, QStringLiteral("error 404 Please specify a valid user"));

        // A manager gone before the shared-with-me answer creates nothing.
        QVERIFY(_server->clearRequestLog());
        // The delay holds back the shared-with-me answer long enough for the manager to be deleted
        // while it is still waiting.
        QVERIFY(_server->addFault(QJsonObject{ { "method", "GET" }, { "path", sharesPath }, { "delay_ms", 300 } }) > 0);
        auto manager = new ShareManager(_account);
        manager->createShare(QStringLiteral("/Docs"), Share::ShareTypeUser, QStringLiteral("bob"), PermissionRead);
        delete manager;
        QTRY_COMPARE(_server->requestLog().size(), 1);
        // The first check only shows that the GET was sent. The extra wait gives a creation
        // request time to turn up before the log is counted again.
        QTest::qWait(100);
        QCOMPARE(_server->requestLog().size(), 1);
        QVERIFY(serverShares().isEmpty());
    }

    // The sharee search: ordering, exclusion, display texts, kept completer rows.
    void testShareeModel()
    {
        // The id and the display name differ, so the search can match the id "bobs" while the row
        // shows "Staff".
        QVERIFY(!_server->control("POST", QStringLiteral("groups"), QJsonDocument(QJsonObject{ { "name", "bobs" }, { "display_name", "Staff" }, { "members", QJsonArray{ "bob" } } })).isNull());
        // The second argument says what is being shared and goes into the request as itemType.
        ShareeModel model(_account, QStringLiteral("folder"));
        QSignalSpy ready(&model, &ShareeModel::shareesReady);
        model.fetch(QStringLiteral("bob"), {});
        QVERIFY(ready.wait(10000));
        // "exact" first: the user bob; then the group whose id contains bob.
        QCOMPARE(model.rowCount(), 2);
        QCOMPARE(model.data(model.index(0), Qt::DisplayRole).toString(), QStringLiteral("bob"));
        // The edit text adds the id in brackets to the shown name, so two people with the same
        // name can be told apart.
        QCOMPARE(model.data(model.index(0), Qt::EditRole).toString(), QStringLiteral("bob (bob)"));
        QCOMPARE(model.data(model.index(1), Qt::DisplayRole).toString(), QStringLiteral("Staff (group)"));
        QCOMPARE(model.getSharee(1)->type(), Sharee::ShareeGroup);
        // Row 2 is one past the end. The model answers with an empty value and a null sharee
        // instead of reading beyond its list.
        QVERIFY(!model.data(model.index(2), Qt::DisplayRole).isValid());
        QVERIFY(!model.getSharee(2));
        const QJsonValue entry = _server->requestLog().last();
        // Sharees are searched under v2 of the OCS interface while shares use v1. There is one
        // request, for the first page of up to 50.
        QCOMPARE(loggedPath(entry), QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/sharees?search=bob&itemType=folder&page=1&perPage=50&format=json"));

        // The completer's row follows the group to its new place, and is lost when the group is gone.
        QPersistentModelIndex staff(model.index(1));
        ShareeModel::ShareeSet blacklist;
        // The blacklist goes by id and type, so the missing display name does not matter. The user
        // bob drops out and the group stays.
        blacklist << QSharedPointer<Sharee>::create(QStringLiteral("bob"), QString(), Sharee::ShareeUser);
        model.fetch(QStringLiteral("bob"), blacklist);
        QVERIFY(ready.wait(10000));
        QCOMPARE(model.rowCount(), 1);
        // Removing bob moves the group from row 1 to row 0. The model has to move persistent
        // indexes itself when it replaces its list, or a completer would point at the wrong
        // receiver.
        QCOMPARE(staff.row(), 0);
        model.fetch(QStringLiteral("nobody-here"), {});
        QVERIFY(ready.wait(10000));
        QCOMPARE(model.rowCount(), 0);
        QVERIFY(!staff.isValid());
    }

    void testShareeReplies_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QString>("error");

        // The label becomes the shown name; shareType and shareWith together identify the
        // receiver.
        auto entry = [](const QString &label, int type, const QString &with) {
            return QJsonObject{ { "label", label }, { "value", QJsonObject{ { "shareType", type }, { "shareWith", with } } } };
        };
        // Alice is listed both as an exact hit and as a user, and "bob" is the id of a user as
        // well as of a group. The exact hits come first, then users, groups and remotes. The
        // blacklist takes out Bob Lee, user bob, but leaves the group, so four rows remain.
        const QJsonObject data{ { "exact", QJsonObject{ { "users", QJsonArray{ entry("alice", 0, "alice") } } } },
            { "users", QJsonArray{ entry("alice", 0, "alice"), entry("Bob Lee", 0, "bob") } },
            { "groups", QJsonArray{ entry("bob", 1, "bob") } }, { "remotes", QJsonArray{ entry("Ann", 6, "ann@x") } } };
        QTest::newRow("exact first, doubles kept, user bob excluded only as a user")
            << envelope(200, data) << QStringList{ "alice", "alice", "bob (group)", "Ann (remote)" } << QString();
        QTest::newRow("no data") << envelope(200, QJsonValue()) << QStringList() << QString();
        // Values that are not lists or objects count as empty, and the search still ends as a
        // success with no rows.
        QTest::newRow("wrong kinds") << envelope(200, QJsonObject{ { "exact", 1 }, { "users", "x" } }) << QStringList() << QString();
        QTest::newRow("refused") << envelope(400, QJsonArray(), QStringLiteral("bad search")) << QStringList() << "400 bad search";
        // A reply that cannot be parsed is reported with code 0, the same as for share listings.
        QTest::newRow("not JSON") << QByteArray("{{") << QStringList() << "0 The server sent a reply that could not be read.";
    }

    void testShareeReplies()
    {
        QFETCH(QByteArray, body);
        QFETCH(QStringList, rows);
        QFETCH(QString, error);
        QVERIFY(_server->addFault(replaceBody("GET", QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/sharees"), body)) > 0);
        ShareeModel model(_account, QStringLiteral("file"));
        QString seenError;
        bool done = false;
        // Either signal ends the wait. Which of them came is told apart afterwards by the error
        // text, which stays empty on success.
        connect(&model, &ShareeModel::shareesReady, this, [&] { done = true; });
        connect(&model, &ShareeModel::displayErrorMessage, this, [&](int code, const QString &m) {
            seenError = QStringLiteral("%1 %2").arg(code).arg(m);
            done = true;
        });
        ShareeModel::ShareeSet blacklist;
        blacklist << QSharedPointer<Sharee>::create(QStringLiteral("bob"), QString(), Sharee::ShareeUser);
        model.fetch(QStringLiteral("x"), blacklist);
        QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
        QStringList seenRows;
        // The rows are read through the model's own interface in the order a view would show them.
        for (int i = 0; i < model.rowCount(); ++i)
            seenRows << model.data(model.index(i), Qt::DisplayRole).toString();
        QCOMPARE(seenRows, rows);
        QCOMPARE(seenError, error);
    }

    void testThumbnail()
    {
        // Starts at a value that is no HTTP status, so a job that ends without reporting cannot
        // pass for a success.
        int status = -1;
        QByteArray body;
        auto job = new ThumbnailJob(QStringLiteral("/Docs/a.txt"), _account);
        connect(job, &ThumbnailJob::jobFinished, this, [&](int s, const QByteArray &b) {
            status = s;
            body = b;
        });
        QVERIFY(runToEnd(job));
        QCOMPARE(status, 200);
        // Decoding the data proves that it is a PNG picture; data that cannot be decoded gives an
        // empty image with height 0.
        QVERIFY(QImage::fromData(body, "PNG").height() == 150);

        // Status still holds 200 from the first job, so the 404 below can only come from this one.
        job = new ThumbnailJob(QStringLiteral("/Docs"), _account);
        connect(job, &ThumbnailJob::jobFinished, this, [&](int s, const QByteArray &) { status = s; });
        QVERIFY(runToEnd(job));
        QCOMPARE(status, 404);
    }

    // After a change every sync folder of the account that holds the path looks at it again and syncs soon.
    void testFolderUpdate()
    {
        AccountState *state = AccountManager::instance()->addAccount(_account);
        QVERIFY(connectAccount(state));
        // A second account on the same server. Its folder covers the same remote paths, so only
        // the account can keep the hint away from it.
        AccountState *other = AccountManager::instance()->addAccount(folderAccount(*_server));
        FolderMan man;
        // The alias also names the local directory, so each folder has its own. The directory is
        // created before the folder is added.
        auto add = [&](const QString &alias, const QString &target, AccountState *s) {
            FolderDefinition def;
            def.alias = alias;
            def.localPath = _env.path(alias + QLatin1Char('/'));
            QDir().mkpath(def.localPath);
            def.targetPath = target;
            return man.addFolder(s, def);
        };
        Folder *root = add(QStringLiteral("root"), QStringLiteral("/"), state);
        Folder *docs = add(QStringLiteral("docs"), QStringLiteral("/Docs"), state);
        Folder *docsB = add(QStringLiteral("docsb"), QStringLiteral("/DocsB"), state);
        Folder *otherAccount = add(QStringLiteral("other"), QStringLiteral("/"), other);
        QVERIFY(root && docs && docsB && otherAccount);

        // A folder record written after the hint keeps an invalid ETag when it is, or lies above, the hinted path.
        auto hinted = [](Folder *f, const QString &folderPath) {
            // This writes a record and reads it back: the journal replaces the ETag "e1" with the
            // invalid one if the path was hinted. The record stays in the journal afterwards, so a
            // call is not a mere question.
            SyncJournalFileRecord rec;
            rec.path = folderPath.toUtf8();
            rec.type = ItemTypeDirectory;
            rec.etag = "e1";
            rec.fileId = "1";
            f->journalDb().setFileRecord(rec);
            SyncJournalFileRecord back;
            f->journalDb().getFileRecord(rec.path, &back);
            return back.etag == "_invalid_";
        };

        // Folders leave the queue once their turn comes, so a look at one moment could miss them.
        // Collecting at each change keeps all that were ever queued, and the connection has to be
        // made before the update.
        QSet<Folder *> seen;
        connect(&man, &FolderMan::scheduleQueueChanged, this, [&] {
            for (Folder *f : man.scheduleQueue())
                seen.insert(f);
        });
        updateFolder(_account, QStringLiteral("/Docs/Team"));
        // The hint names a path on the server, and each folder stores it relative to its own
        // target. /Docs/Team is "Docs/Team" below the root folder but "Team" below the one that
        // syncs /Docs.
        QVERIFY(hinted(root, QStringLiteral("Docs/Team")));
        QVERIFY(hinted(docs, QStringLiteral("Team")));
        QVERIFY(!hinted(docsB, QStringLiteral("Team")));
        QVERIFY(!hinted(otherAccount, QStringLiteral("Docs/Team")));
        // The folders are scheduled a little later and possibly not together, so the wait goes on
        // until both have been seen.
        QTRY_VERIFY_WITH_TIMEOUT(seen.contains(root) && seen.contains(docs), 15000);
        // Checked only after the two expected folders turned up, so that the scheduling has had
        // its chance to queue this one too.
        QVERIFY(!seen.contains(docsB));
    }
};

// The test class with Q_OBJECT is defined in this source file and not in a header, so its
// generated moc code has to be included after it.
QTEST_MAIN(TestShareManager)
#include "testsharemanager.moc"
