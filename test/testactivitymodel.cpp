/*
 * Checks the activity list model, the notification fetch and the notification action job over real
 * HTTP requests to a DevServer started by the test. One server and one account state are set up
 * once and shared, and init() puts their faults, capabilities, connection and request log back
 * before a test starts. A test typically posts its data with control(), lets a model, handler or
 * job run in the event loop until a signal arrives, then compares rows, reported lists and the
 * requests the server logged. Order matters throughout: signal spies are made before the action
 * they watch, and the log is cleared just before the requests to be counted.
 */
#include "accountmanager.h"
#include "accountstate.h"
#include "activitylistmodel.h"
#include "configfile.h"
#include "devserver.h"
#include "jsonapijob.h"
#include "messagecapture.h"
#include "notificationconfirmjob.h"
#include "servernotificationhandler.h"
#include "wiretest.h"

#include <QAbstractItemModelTester>
#include <QtTest>

using namespace KZM;
using namespace KZM::Test;

namespace {

// Calls the state's slot by name, as if a connection check had just ended. The type names inside
// Q_ARG have to match the slot's signature as text; if they don't, invokeMethod() returns false,
// which is ignored here, and the state stays as it was.
void setConnected(AccountState *state, bool connected)
{
    QMetaObject::invokeMethod(state, "slotConnectionValidatorResult",
        Q_ARG(KZM::ConnectionValidator::Status, connected ? ConnectionValidator::Connected : ConnectionValidator::Timeout),
        Q_ARG(QStringList, QStringList()));
}

// A match on part of the text is enough, so callers can leave out whatever a message adds around
// the fixed words.
bool logged(const MessageCapture &capture, const QString &part)
{
    for (const auto &message : capture.messages()) {
        if (message.text.contains(part))
            return true;
    }
    return false;
}

// Keeps the order of the log, so comparing the result with a list checks the number and the order
// of the requests as well as their addresses.
QStringList requestTargets(DevServer &server, const QString &method = QStringLiteral("GET"))
{
    QStringList out;
    for (const QJsonValue &entry : server.requestLog()) {
        if (loggedMethod(entry) == method)
            out << loggedPath(entry);
    }
    return out;
}

// @p date as a server writes it (ISO 8601), or as text in Qt's form; anything else is no time.
Activity entry(Activity::Type type, qlonglong id, const QString &account, const QString &date, const QString &subject = QString())
{
    // Fields not set here keep what Activity gives them; callers add a status, file or message
    // afterwards where a test needs one.
    Activity a;
    a._type = type;
    a._id = id;
    a._accountName = account;
    a._dateTime = QDateTime::fromString(date, Qt::ISODate);
    // The second format is tried only when ISO fails, as for "Mon Jan 1 10:00:00 2020". Text such
    // as "x" fails both ways and leaves an invalid time, which suits entries whose date plays no
    // part.
    if (!a._dateTime.isValid())
        a._dateTime = QDateTime::fromString(date, Qt::TextDate);
    a._subject = subject;
    return a;
}

QStringList subjects(const ActivityListModel &model)
{
    // A row without a subject gives an invalid variant, which becomes an empty string here. That
    // is why the expected lists hold a QString() where the row for ignored files stands.
    QStringList out;
    for (int row = 0; row < model.rowCount(); ++row)
        out << model.index(row).data(ActivityListModel::SubjectRole).toString();
    return out;
}

// Runs one notification fetch to its end; the lists it reported (none when nothing new or on failure).
QList<ActivityList> fetchNotifications(AccountState *state)
{
    QList<ActivityList> lists;
    // There is no delete here: the handler ends its own life, and its destroyed() signal is what
    // marks the end of the fetch.
    auto *handler = new ServerNotificationHandler(state);
    QObject::connect(handler, &ServerNotificationHandler::newNotificationList, [&](const ActivityList &list) { lists << list; });
    // wait() counts only signals that come after it is called. The handler therefore has to go
    // away through the event loop; one destroyed inside slotFetchNotifications() would run into
    // the time limit below.
    QSignalSpy destroyed(handler, &QObject::destroyed);
    handler->slotFetchNotifications();
    // QVERIFY returns without a value and so cannot be used in this function. A timeout is
    // reported as an extra list with a marker entry instead, which upsets the callers' checks on
    // the number of lists or on their contents.
    if (!destroyed.wait(30000))
        lists << ActivityList { entry(Activity::SyncErrorType, -1, QStringLiteral("handler did not end"), QString()) };
    return lists;
}

} // namespace

// Qt Test runs the private slots as tests; a slot ending in _data fills the table for the slot of
// the same name, which then runs once for each row, with init() before each run.
class TestActivityModel : public QObject
{
    Q_OBJECT

private:
    // Holds the configuration for the run and is removed from disk when the test object is
    // destroyed.
    QTemporaryDir _tmp;
    std::unique_ptr<DevServer> _server;
    // Handed out by AccountManager in initTestCase() and not deleted here.
    AccountState *_state = nullptr;
    // Display name of the account. Entries built by hand carry it as their account name, so that
    // they look like those of the shared account.
    QString _name;

    bool control(const QByteArray &verb, const QString &what, const QJsonObject &body = QJsonObject())
    {
        // An empty body is passed on as a null document. Success means no more than that the
        // answer was a JSON object.
        return _server->control(verb, what, body.isEmpty() ? QJsonDocument() : QJsonDocument(body)).isObject();
    }

    // Sets what the account believes the server can do, without asking the server. A false flag
    // leaves the whole key out, which is how tests switch off the activity or the notification
    // requests.
    QVariantMap capabilities(bool activity, bool notifications)
    {
        QVariantMap caps { { "core", QVariantMap { { "pollinterval", 60 } } } };
        if (activity)
            caps.insert(QStringLiteral("activity"), QVariantMap { { "apiv2", QVariantList { "filters" } } });
        if (notifications)
            caps.insert(QStringLiteral("notifications"), QVariantMap { { "ocs-endpoints", QVariantList { "list" } } });
        return caps;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_tmp.isValid());
        // Set before the account is added, so that configuration used from then on is that of the
        // test directory.
        QVERIFY(ConfigFile::setConfDir(_tmp.filePath(QStringLiteral("config"))));
        _server = std::make_unique<DevServer>();
        QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
        // The account is built from the running server, so the server has to be up before this
        // line.
        _state = AccountManager::instance()->addAccount(serverAccount(*_server));
        QVERIFY(_state);
        _name = _state->account()->displayName();
    }

    void init()
    {
        // Goes first because faults outlive the test that added them and would otherwise hit the
        // requests of the next one.
        QVERIFY(_server->clearFaults());
        QVERIFY(control("DELETE", QStringLiteral("activity")));
        // Tests change the capabilities and the connection on the shared account and don't restore
        // them; these lines do it for the next test.
        _state->account()->setCapabilities(capabilities(true, true));
        _state->setNotificationsEtagResponseHeader("*"); // every test fetches its own notifications anew
        setConnected(_state, true);
        QVERIFY(_state->isConnected());
        // Comes last, so that requests caused by the steps above are not in the log. Several tests
        // compare the whole log or expect it to be empty.
        QVERIFY(_server->clearRequestLog());
    }

    void testPaging()
    {
        // 137 is more than one page of 100 and less than two, so the pages bring 100, 37 and 0
        // entries.
        QVERIFY(control("POST", QStringLiteral("activity"), { { "user", _server->user() }, { "generate", 137 } }));
        ActivityListModel model(_state, nullptr);
        QSignalSpy codes(&model, &ActivityListModel::activityJobStatusCode);
        QVERIFY(model.canFetchMore(QModelIndex()));
        // The start value follows the number of entries received: 0, then 100, then 100 + 37 =
        // 137. Waiting for the status code each time matters, because fetchMore() has one request
        // open at a time.
        for (int page = 0; page < 3; ++page) {
            model.fetchMore(QModelIndex());
            QVERIFY(!model.canFetchMore(QModelIndex())); // one request at a time
            QVERIFY(codes.wait(30000));
        }
        // The empty third page ends the paging. The second one, though short with its 37 entries,
        // did not, since a third request was made.
        QVERIFY(!model.canFetchMore(QModelIndex()));
        QCOMPARE(requestTargets(*_server),
            QStringList({ "/ocs/v2.php/cloud/activity?start=0&count=100&format=json",
                "/ocs/v2.php/cloud/activity?start=100&count=100&format=json",
                "/ocs/v2.php/cloud/activity?start=137&count=100&format=json" }));
        QCOMPARE(model.rowCount(), 1 + 137); // the empty ignored-files row first
        QCOMPARE(codes.last().first().toInt(), 200);

        // Row 0 is the row for ignored files, so the server's entries begin at row 1.
        const QModelIndex first = model.index(1);
        QCOMPARE(first.data(ActivityListModel::ActivityTypeRole).value<Activity::Type>(), Activity::ServerActivityType);
        QCOMPARE(first.data(ActivityListModel::AccountNameRole).toString(), _name);
        QVERIFY(first.data(ActivityListModel::AccountOnlineRole).toBool());
        QVERIFY(!first.data(ActivityListModel::FilePathRole).isValid()); // no folder to reveal it in
        QVERIFY(!first.data(258).isValid());
        // One past the highest role: an unknown role has to give an invalid variant, not the value
        // of a neighbour.
        QVERIFY(!first.data(ActivityListModel::AccountOnlineRole + 1).isValid());
        QVERIFY(!model.index(0).data(ActivityListModel::SubjectRole).isValid());

        // A refresh starts from the first page again.
        QVERIFY(_server->clearRequestLog());
        model.slotRefreshActivity();
        QVERIFY(codes.wait(30000));
        QCOMPARE(requestTargets(*_server), QStringList({ "/ocs/v2.php/cloud/activity?start=0&count=100&format=json" }));
        // The 137 rows listed before are gone. A refresh brings back one page, and the remaining
        // 37 entries wait for the next fetchMore().
        QCOMPARE(model.rowCount(), 1 + 100);
    }

    // A refresh while the previous page is still on its way: the late answer is dropped, not listed as well.
    void testRefreshDropsStaleReply()
    {
        QVERIFY(control("POST", QStringLiteral("activity"), { { "user", _server->user() }, { "generate", 30 } }));
        QJsonObject slow { { "path", "/ocs/v2.php/cloud/activity" }, { "delay_ms", 1000 } };
        // The delay holds answers back for a second, so that both requests below are open at the
        // same time.
        QVERIFY(_server->addFault(slow) > 0);
        ActivityListModel model(_state, nullptr);
        QSignalSpy codes(&model, &ActivityListModel::activityJobStatusCode);

        model.slotRefreshActivity();
        // No event loop runs between the two calls, so the first answer cannot be handled before
        // the second refresh begins.
        model.slotRefreshActivity(); // the first answer is still a second away
        QVERIFY(codes.wait(30000));
        QCOMPARE(model.rowCount(), 1 + 30);
        // Both requests have ended; the first one's answer changed nothing.
        QTRY_VERIFY_WITH_TIMEOUT(model.findChildren<JsonApiJob *>().isEmpty(), 30000);
        // Two requests but one status code: the dropped answer is not announced either. This is
        // checked after the jobs are gone, because an answer still under way could add a second
        // code later.
        QCOMPARE(codes.count(), 1);
        QCOMPARE(model.rowCount(), 1 + 30);

        // Paging goes on after the answer that counted.
        QVERIFY(_server->clearFaults());
        QVERIFY(_server->clearRequestLog());
        QVERIFY(model.canFetchMore(QModelIndex()));
        model.fetchMore(QModelIndex());
        QVERIFY(codes.wait(30000));
        // The next page starts at 30. Had the dropped answer been counted too, the request would
        // ask for start=60 and skip entries.
        QCOMPARE(requestTargets(*_server), QStringList({ "/ocs/v2.php/cloud/activity?start=30&count=100&format=json" }));
        QCOMPARE(model.rowCount(), 1 + 30);
    }

    // Each new entry goes into its place: one row announced where it lands, no reset of the rows, and every
    // part stays newest first (a new entry before older ones of the same time).
    void testEntriesInsertedInPlace()
    {
        // No account to fetch for: the tester asks the model for more rows at every change.
        ActivityListModel model(nullptr, nullptr);
        // The tester checks the model's signals and indexes at every change and turns a broken
        // rule into a test failure.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.clearNotifications(); // the rows are shown from the first change on
        // The one row is that for ignored files, which is present even when no file was ignored.
        QCOMPARE(model.rowCount(), 1);
        QSignalSpy resets(&model, &QAbstractItemModel::modelAboutToBeReset);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);

        // One insertion: what is added, and the row at which the model has to announce it.
        struct Step
        {
            Activity::Type type;
            QString date;
            QString subject;
            int row;
        };
        // Errors stand on top, then the ignored-files row, notifications and sync items; time
        // orders entries only within a part. So "n" from 2019 lands at row 1, above the items of
        // 2020. Before "d" the rows are e, ignored files, n, c, b, a; "d" has the time of "b" and
        // goes before it, at row 4.
        const QList<Step> steps {
            { Activity::SyncItemType, "2020-01-01 10:00:02", "b", 1 },
            { Activity::SyncItemType, "2020-01-01 10:00:01", "a", 2 },
            { Activity::SyncItemType, "2020-01-01 10:00:03", "c", 1 },
            { Activity::ServerNotificationType, "2019-05-01T10:00:00+00:00", "n", 1 },
            { Activity::SyncErrorType, "Mon Jan 1 10:00:00 2020", "e", 0 },
            { Activity::SyncItemType, "2020-01-01 10:00:02", "d", 4 },
            { Activity::SyncErrorType, "Tue Jan 2 10:00:00 2020", "f", 0 },
        };
        for (const Step &step : steps) {
            inserted.clear();
            // Each entry gets an id of its own, since entries with the same type, id and account
            // count as equal when one is removed.
            const Activity a = entry(step.type, Activity::nextLocalId(), _name, step.date, step.subject);
            if (step.type == Activity::SyncItemType)
                model.addSyncFileItemToActivityList(a);
            else if (step.type == Activity::SyncErrorType)
                model.addErrorToActivityList(a);
            else
                model.addNotificationToActivityList(a);
            // Exactly one signal, whose first and last row are both the expected one, means that a
            // single row was inserted.
            QCOMPARE(inserted.count(), 1);
            QCOMPARE(inserted.first().at(1).toInt(), step.row);
            QCOMPARE(inserted.first().at(2).toInt(), step.row);
        }
        QCOMPARE(subjects(model), QStringList({ "f", "e", QString(), "n", "c", "d", "b", "a" }));

        // Removals take out their own rows.
        model.removeActivityFromActivityList(model.entryAt(3));
        // Row 3 was "n": f, e and the ignored-files row stand above it.
        QCOMPARE(removed.count(), 1);
        QCOMPARE(removed.first().at(1).toInt(), 3);
        // "m" is the only notification now, so clearing the notifications has to take out this row
        // and leave the other parts alone.
        model.addNotificationToActivityList(entry(Activity::ServerNotificationType, 8, _name, QStringLiteral("2019"), QStringLiteral("m")));
        model.clearNotifications();
        QCOMPARE(subjects(model), QStringList({ "f", "e", QString(), "c", "d", "b", "a" }));
        // This overload takes a row number instead of an entry; row 0 is "f", the newest error.
        model.removeActivityFromActivityList(0);
        QCOMPARE(subjects(model), QStringList({ "e", QString(), "c", "d", "b", "a" }));
        // The spy was made after the first clearNotifications(), so it covers the second one,
        // which has to manage with row removals too.
        QCOMPARE(resets.count(), 0);
    }

    // Newest first; ids stay what the server sent, also beyond 32 bits or as text.
    void testOrderNewestFirst()
    {
        // The ids test two forms: text, and a number above 4294967295. The latter is written as a
        // double because JSON numbers are doubles in Qt, which hold whole numbers of this size
        // exactly.
        QJsonArray activities {
            QJsonObject { { "id", "77" }, { "subject", "older" }, { "date", "2019-05-01T10:00:00+00:00" } },
            QJsonObject { { "id", 5000000001.0 }, { "subject", "newer" }, { "date", "2019-05-02T09:00:00+00:00" },
                { "link", "https://example.test/f?x=1" }, { "file", "/a.txt" }, { "message", "m" } },
        };
        QVERIFY(control("POST", QStringLiteral("activity"), { { "user", _server->user() }, { "activities", activities } }));
        ActivityListModel model(_state, nullptr);
        QSignalSpy codes(&model, &ActivityListModel::activityJobStatusCode);
        model.fetchMore(QModelIndex());
        QVERIFY(codes.wait(30000));
        QCOMPARE(subjects(model), QStringList({ QString(), "newer", "older" }));
        // Cut down to 32 bits, this id would come out as 705032705.
        QCOMPARE(model.entryAt(1)._id, 5000000001LL);
        QCOMPARE(model.entryAt(2)._id, 77LL);
        const QModelIndex newer = model.index(1);
        QCOMPARE(newer.data(ActivityListModel::LinkRole).toUrl(), QUrl(QStringLiteral("https://example.test/f?x=1")));
        QCOMPARE(newer.data(ActivityListModel::MessageRole).toString(), QStringLiteral("m"));
        // The server's 09:00 UTC is shown in local time. Converting the expected value in the same
        // way lets the test pass in any time zone.
        QCOMPARE(newer.data(ActivityListModel::DateTextRole).toString(),
            QDateTime(QDate(2019, 5, 2), QTime(9, 0), Qt::UTC).toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
    }

    // The page's entries stand newest first by the time they name, not by how their dates are written: server
    // times with other offsets, and the folder's errors with items that failed.
    void testOrderByTime()
    {
        // 09:00 at +02:00 is 07:00 UTC, before 08:30 UTC.
        QJsonArray activities {
            QJsonObject { { "subject", "earlier, written later" }, { "date", "2019-05-02T09:00:00+02:00" } },
            QJsonObject { { "subject", "later" }, { "date", "2019-05-02T08:30:00+00:00" } },
            QJsonObject { { "subject", "no time" }, { "date", "soon" } },
        };
        QVERIFY(control("POST", QStringLiteral("activity"), { { "user", _server->user() }, { "activities", activities } }));
        ActivityListModel model(_state, nullptr);
        QSignalSpy codes(&model, &ActivityListModel::activityJobStatusCode);
        model.fetchMore(QModelIndex());
        QVERIFY(codes.wait(30000));
        // An entry whose date cannot be read is kept and goes to the end of its part; its date
        // text stays empty instead of showing some made-up time.
        QCOMPARE(subjects(model), QStringList({ QString(), "later", "earlier, written later", "no time" }));
        QCOMPARE(model.index(3).data(ActivityListModel::DateTextRole).toString(), QString());

        // A folder's error on a Monday, an item's on the Tuesday after, another folder error on the Sunday before.
        const QDate monday(2020, 1, 6);
        // Local time, as the date text is local as well: the text expected at the end is then
        // 10:00:00 in whatever time zone the test runs.
        const auto local = [](const QDate &day) { return QDateTime(day, QTime(10, 0)); };
        const auto add = [&](Activity::Type type, const QDateTime &time, const QString &subject) {
            // The empty date gives an invalid time, which the next line replaces. The entry gets
            // its time without any parsing of text.
            Activity a = entry(type, Activity::nextLocalId(), _name, QString(), subject);
            a._dateTime = time;
            model.addErrorToActivityList(a);
        };
        add(Activity::SyncErrorType, local(monday), QStringLiteral("Monday"));
        // A sync item added through addErrorToActivityList() stands among the errors, not in the
        // part for items, and is ordered with them by time.
        add(Activity::SyncItemType, local(monday.addDays(1)), QStringLiteral("Tuesday"));
        add(Activity::SyncErrorType, local(monday.addDays(-1)), QStringLiteral("Sunday"));
        // The errors take the top three rows, above the ignored-files row and the server's entries
        // from 2019.
        QCOMPARE(subjects(model).mid(0, 3), QStringList({ "Tuesday", "Monday", "Sunday" }));
        QCOMPARE(model.index(0).data(ActivityListModel::DateTextRole).toString(), QStringLiteral("2020-01-07 10:00:00"));
    }

    // The expected code is the status the reply itself names. It is 0 when the body can't be read
    // as JSON, and stays 200 when the JSON is fine but its data has the wrong shape. The last
    // column switches off the server's activity app instead of adding a fault.
    void testActivityReplies_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("disabled");

        const QString path = QStringLiteral("/ocs/v2.php/cloud/activity");
        QTest::newRow("no activity app: 999") << QJsonObject() << 999 << true;
        QTest::newRow("server error") << faultRule(path, 500) << 500 << false;
        QTest::newRow("broken JSON") << QJsonObject { { "path", path }, { "malformed_body", true } } << 0 << false;
        QTest::newRow("not JSON at all") << QJsonObject { { "path", path }, { "replace_body", "<html>hi</html>" } } << 0 << false;
        QTest::newRow("data is an object")
            << QJsonObject { { "path", path }, { "replace_body", R"({"ocs":{"meta":{"statuscode":200},"data":{"id":1}}})" } } << 200 << false;
        QTest::newRow("elements are no objects")
            << QJsonObject { { "path", path }, { "replace_body", R"({"ocs":{"meta":{"statuscode":200},"data":[1,"x",null,[2]]}})" } }
            << 200 << false;
        // An object with values of the wrong types still counts as an entry, unlike an element
        // that is no object at all.
        QTest::newRow("wrong value types")
            << QJsonObject { { "path", path },
                   { "replace_body", R"({"ocs":{"meta":{"statuscode":200},"data":[{"id":"7","subject":3,"date":[],"link":{}}]}})" } }
            << 200 << false;
    }

    void testActivityReplies()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(int, code);
        QFETCH(bool, disabled);
        // The server has three entries in every case, so an empty list in the model comes from the
        // reply under test and not from a lack of data.
        QVERIFY(control("POST", QStringLiteral("activity"), { { "user", _server->user() }, { "generate", 3 }, { "enabled", !disabled } }));
        if (!fault.isEmpty())
            QVERIFY(_server->addFault(fault) > 0);

        ActivityListModel model(_state, nullptr);
        QSignalSpy codes(&model, &ActivityListModel::activityJobStatusCode);
        model.fetchMore(QModelIndex());
        QVERIFY(codes.wait(30000));
        QCOMPARE(codes.first().first().toInt(), code);
        // The values are thrown away. The point is that each role can be read for each row, even
        // when the entry behind it was made from odd JSON.
        for (int row = 0; row < model.rowCount(); ++row) {
            for (int role = ActivityListModel::ActivityIconRole; role <= ActivityListModel::AccountOnlineRole; ++role)
                model.index(row).data(role);
        }
        if (QByteArray(QTest::currentDataTag()).startsWith("elements")) {
            // Elements that are no objects are left out, and paging goes on after them.
            QCOMPARE(model.rowCount(), 1);
            QVERIFY(model.canFetchMore(QModelIndex()));
        } else if (QByteArray(QTest::currentDataTag()).startsWith("wrong")) {
            // The ignored-files row and the one entry with the odd values.
            QCOMPARE(model.rowCount(), 2);
            QVERIFY(model.canFetchMore(QModelIndex()));
        } else {
            QCOMPARE(model.rowCount(), 1);
            // Failed or unusable answers end the paging. A view that calls fetchMore() whenever
            // canFetchMore() is true would otherwise repeat the same failing request without end.
            QVERIFY(!model.canFetchMore(QModelIndex()));
        }
    }

    void testNotConnectedOrNoActivities()
    {
        ActivityListModel model(_state, nullptr);
        _state->account()->setCapabilities(capabilities(false, true));
        // Paging looks open at first even without the capability; the model finds out in
        // fetchMore().
        QVERIFY(model.canFetchMore(QModelIndex()));
        model.fetchMore(QModelIndex()); // no activity app: paging ends without a request
        QVERIFY(!model.canFetchMore(QModelIndex()));
        QCOMPARE(model.rowCount(), 1);

        _state->account()->setCapabilities(capabilities(true, true));
        setConnected(_state, false);
        // With the account offline, a refresh has to close the paging without asking the server.
        model.slotRefreshActivity();
        QVERIFY(!model.canFetchMore(QModelIndex()));
        // Gives the event loop one turn, so that a request put off until then would show up in the
        // log.
        QTest::qWait(0);
        QCOMPARE(_server->requestLog().size(), 0);
    }

    void testIgnoredFiles()
    {
        ActivityListModel model(_state, nullptr);
        // Builds a sync item with the status that the icon table below calls ignored, and with the
        // file name as its message too.
        auto ignored = [&](const QString &file) {
            Activity a = entry(Activity::SyncItemType, Activity::nextLocalId(), _name, QStringLiteral("2020-01-01 10:00:00"), QStringLiteral("ignored"));
            a._status = 6;
            a._file = file;
            a._message = file;
            model.addIgnoredFileToList(a);
        };
        ignored(QStringLiteral("a.txt"));
        ignored(QStringLiteral("a.txt"));
        ignored(QStringLiteral("b.txt"));
        ignored(QStringLiteral("b.txt"));
        QCOMPARE(model.rowCount(), 0); // shown at the next rebuild
        // There are no notifications to clear; the call is used because it makes the model build
        // its rows, and with them the collected file names.
        model.clearNotifications();
        QCOMPARE(model.rowCount(), 1);
        const QModelIndex summary = model.index(0);
        QCOMPARE(summary.data(ActivityListModel::SubjectRole).toString(),
            QStringLiteral("Files from the ignore list as well as symbolic links are not synced. This includes:"));
        QCOMPARE(summary.data(ActivityListModel::MessageRole).toString(), QStringLiteral("a.txt, b.txt, b.txt"));
    }

    void testMergeAndRemove()
    {
        ActivityListModel model(_state, nullptr);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        model.addNotificationToActivityList(entry(Activity::ServerNotificationType, 5, _name, QStringLiteral("2019-05-01"), QStringLiteral("n5 first")));
        model.addNotificationToActivityList(entry(Activity::ServerNotificationType, 5, _name, QStringLiteral("2019-05-03"), QStringLiteral("n5 second")));
        model.addErrorToActivityList(entry(Activity::SyncErrorType, 1, _name, QStringLiteral("Mon Jan 1 2020"), QStringLiteral("error")));
        model.addSyncFileItemToActivityList(entry(Activity::SyncItemType, 2, _name, QStringLiteral("2020-01-01 10:00:00"), QStringLiteral("item")));
        // Four additions, four insertions: the second notification with id 5 is not merged into
        // the first but gets its own row.
        QCOMPARE(inserted.count(), 4);
        // The parts keep their order although the notifications were added first, and the later
        // date puts "n5 second" above "n5 first".
        QCOMPARE(subjects(model), QStringList({ "error", QString(), "n5 second", "n5 first", "item" }));

        // Equal means same kind, id and account; the first one in the list goes.
        QVERIFY(entry(Activity::ServerNotificationType, 5, _name, "x", "a") == entry(Activity::ServerNotificationType, 5, _name, "y", "b"));
        QVERIFY(!(entry(Activity::ServerNotificationType, 5, _name, "x") == entry(Activity::ServerActivityType, 5, _name, "x")));
        // The entry to remove needs no date or subject, since equality leaves both out. Two rows
        // match, and the upper one, "n5 second", goes.
        model.removeActivityFromActivityList(entry(Activity::ServerNotificationType, 5, _name, QString()));
        QCOMPARE(subjects(model), QStringList({ "error", QString(), "n5 first", "item" }));

        // Rows that do not exist and entries that are gone change nothing.
        inserted.clear();
        // Out-of-range rows, past the end or negative, are ignored.
        model.removeActivityFromActivityList(99);
        model.removeActivityFromActivityList(-1);
        model.removeActivityFromActivityList(entry(Activity::ServerNotificationType, 6, _name, QString()));
        QCOMPARE(inserted.count(), 0);

        model.removeActivityFromActivityList(0);
        QCOMPARE(subjects(model), QStringList({ QString(), "n5 first", "item" }));
        // Removing by row also takes the entry out of the list of errors behind the rows, so it
        // cannot come back when the rows are built again.
        QCOMPARE(model.errorEntries().size(), 0);

        // Removing the account empties the model completely, the ignored-files row included, and
        // ends the paging.
        model.slotRemoveAccount();
        QCOMPARE(model.rowCount(), 0);
        QVERIFY(!model.canFetchMore(QModelIndex()));
    }

    // For sync items the status picks the icon: 1 and 10 give the error one, 5 the warning, 6 the
    // info and 4 the sync one. The remaining rows cover the other types, each with one status.
    void testIcons_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("icon");
        const QString base = QStringLiteral(":/client/resources/");
        QTest::newRow("item fatal error") << int(Activity::SyncItemType) << 1 << base + "state-error.svg";
        QTest::newRow("item blacklisted") << int(Activity::SyncItemType) << 10 << base + "state-error.svg";
        QTest::newRow("item conflict") << int(Activity::SyncItemType) << 5 << base + "state-warning.svg";
        QTest::newRow("item ignored") << int(Activity::SyncItemType) << 6 << base + "state-info.svg";
        QTest::newRow("item success") << int(Activity::SyncItemType) << 4 << base + "state-sync.svg";
        QTest::newRow("sync error") << int(Activity::SyncErrorType) << 7 << base + "state-error.svg";
        QTest::newRow("notification without icon") << int(Activity::ServerNotificationType) << 0 << base + "bell.svg";
        QTest::newRow("server activity") << int(Activity::ServerActivityType) << 0 << base + "activity.png";
    }

    void testIcons()
    {
        QFETCH(int, type);
        QFETCH(int, status);
        QFETCH(QString, icon);
        // A missing resource would give two empty images further down, which compare as equal.
        // This check keeps the test from passing that way.
        QVERIFY2(QFile::exists(icon), qPrintable(icon));
        ActivityListModel model(_state, nullptr);
        // Notification icons are cached by id. No other test here uses this id, so the cache has
        // nothing for it and the default bell has to appear.
        Activity a = entry(Activity::Type(type), 424242, _name, QStringLiteral("2020"));
        a._status = status;
        // Server activities and plain items go in as errors too; that places them at row 0
        // whatever their type.
        if (type == Activity::ServerNotificationType)
            model.addNotificationToActivityList(a);
        else
            model.addErrorToActivityList(a);
        // A notification stands below the ignored-files row, hence row 1; an error stands above
        // it.
        const QModelIndex index = model.index(type == Activity::ServerNotificationType ? 1 : 0);
        const QIcon shown = index.data(ActivityListModel::ActivityIconRole).value<QIcon>();
        // Compares the drawn pixels, because two QIcon objects loaded from the same file are not
        // equal by their cache keys.
        QCOMPARE(shown.pixmap(16, 16).toImage(), QIcon(icon).pixmap(16, 16).toImage());
    }

    void testNotificationEntries()
    {
        // Three cases: a link relative to the server with an action of its own, a link to another
        // host, and an entry without any link.
        const QJsonArray notifications {
            QJsonObject { { "notification_id", 42 }, { "object_type", "remote_share" }, { "subject", "Share offered" },
                { "message", "m" }, { "link", "/apps/files/?dir=/x" }, { "datetime", "2019-05-01T10:00:00+00:00" },
                { "actions", QJsonArray { QJsonObject { { "label", "Accept%20now" }, { "type", "POST" }, { "primary", true } } } } },
            QJsonObject { { "notification_id", 43 }, { "subject", "Elsewhere" }, { "link", "http://other.example/y" } },
            QJsonObject { { "notification_id", 44 }, { "subject", "No link" } },
        };
        QVERIFY(control("POST", QStringLiteral("notifications"), { { "user", _server->user() }, { "notifications", notifications } }));
        const QList<ActivityList> lists = fetchNotifications(_state);
        QCOMPARE(lists.size(), 1);
        const ActivityList list = lists.first();
        QCOMPARE(list.size(), 3);

        const QUrl account = _state->account()->url();
        const Activity &share = list.at(0);
        QCOMPARE(share._type, Activity::ServerNotificationType);
        QCOMPARE(share._id, 42);
        QCOMPARE(share._objectType, QStringLiteral("remote_share"));
        QCOMPARE(share._status, 0);
        QCOMPARE(share._accountName, _name);
        QCOMPARE(share._dateTime, QDateTime(QDate(2019, 5, 1), QTime(10, 0), Qt::UTC));
        // The relative link is completed with the account's scheme, host and port, and its query
        // is kept apart from the path.
        QCOMPARE(share._link.scheme(), account.scheme());
        QCOMPARE(share._link.host(), account.host());
        QCOMPARE(share._link.port(), account.port());
        QCOMPARE(share._link.path(), QStringLiteral("/apps/files/"));
        // The action sent by the server comes first; the handler adds "Dismiss" after it.
        QCOMPARE(share._actionLinks.size(), 2);
        // The label arrives percent-encoded and is decoded for display.
        QCOMPARE(share._actionLinks.at(0)._label, QStringLiteral("Accept now"));
        QCOMPARE(share._actionLinks.at(0)._verb, QByteArray("POST"));
        QVERIFY(share._actionLinks.at(0)._primary);
        // The server sent no link for the action, so one is built from the notification id and the
        // label in lower case. Both the encoded and the decoded space are accepted.
        QVERIFY(share._actionLinks.at(0)._link.endsWith(QStringLiteral("/ocs/v2.php/apps/notifications/api/v2/actions/42/accept%20now"))
            || share._actionLinks.at(0)._link.endsWith(QStringLiteral("/actions/42/accept now")));
        const ActivityLink &dismiss = share._actionLinks.at(1);
        QCOMPARE(dismiss._label, QStringLiteral("Dismiss"));
        QCOMPARE(dismiss._verb, QByteArray("DELETE"));
        QVERIFY(!dismiss._primary);
        // Resolved against the account's URL with a relative path, so that a server living below a
        // subdirectory would keep its prefix. The notification's id names what is deleted.
        QCOMPARE(QUrl(dismiss._link), account.resolved(QUrl(QStringLiteral("ocs/v2.php/apps/notifications/api/v2/notifications/42"))));

        QCOMPARE(list.at(1)._link.host(), QStringLiteral("other.example"));
        QCOMPARE(list.at(1)._link.port(), -1); // a link with a host of its own keeps its own (default) port
        // No actions were sent, so the dismissal is the only one.
        QCOMPARE(list.at(1)._actionLinks.size(), 1);
        // A missing link stays empty and is not filled in with the account's own address.
        QVERIFY(list.at(2)._link.isEmpty());
    }

    // A notification that names thousands of actions offers the first 20 and its dismissal.
    void testLongActionList()
    {
        QJsonArray actions;
        for (int i = 1; i <= 2000; ++i)
            actions.append(QJsonObject { { "label", QStringLiteral("Action %1").arg(i) } });
        const QJsonArray notifications { QJsonObject { { "subject", "s" }, { "actions", actions } } };
        QVERIFY(control("POST", QStringLiteral("notifications"), { { "user", _server->user() }, { "notifications", notifications } }));
        const QList<ActivityList> lists = fetchNotifications(_state);
        QCOMPARE(lists.size(), 1);
        const QVector<ActivityLink> links = lists.first().first()._actionLinks;
        // 20 of the 2000 actions plus the dismissal, which is added after the cut and so is never
        // among those left out.
        QCOMPARE(links.size(), 21);
        for (int i = 0; i < 20; ++i)
            QCOMPARE(links.at(i)._label, QStringLiteral("Action %1").arg(i + 1));
        QCOMPARE(links.last()._verb, QByteArray("DELETE"));
    }

    void testNotificationEtag()
    {
        // A fresh state: nothing stored yet.
        AccountStatePtr state(new AccountState(serverAccount(*_server)));
        // This state is not the shared one, so it needs the capabilities and the connection that
        // init() sets up there.
        state->account()->setCapabilities(capabilities(true, true));
        setConnected(state.data(), true);
        QVERIFY(control("POST", QStringLiteral("notifications"), { { "user", _server->user() },
                                                                     { "notifications", QJsonArray { QJsonObject { { "subject", "one" } } } } }));
        QCOMPARE(fetchNotifications(state.data()).size(), 1);
        const QJsonValue first = onlyRequest(*_server);
        // With no tag stored, the request goes out with "*", and the server still answers with the
        // full list.
        QCOMPARE(loggedHeader(first, QStringLiteral("If-None-Match")), QStringLiteral("*"));
        const QByteArray etag = state->notificationsEtagResponseHeader();
        // The leading quote shows that a real entity tag from the reply has replaced the "*".
        QVERIFY(etag.startsWith('"'));

        // onlyRequest() expects a single request in the log, so the first fetch has to be removed
        // before the second.
        QVERIFY(_server->clearRequestLog());
        MessageCapture capture;
        QCOMPARE(fetchNotifications(state.data()).size(), 0); // 304: nothing new
        // The tag goes back exactly as received, quotes included; a changed one would not match
        // and would bring the whole list again.
        QCOMPARE(loggedHeader(onlyRequest(*_server), QStringLiteral("If-None-Match")), QString::fromLatin1(etag));
        QVERIFY(logged(capture, QStringLiteral("Not Modified - No new notifications.")));
        // The 304 reply leaves the stored tag as it was, so the next fetch can use it again.
        QCOMPARE(state->notificationsEtagResponseHeader(), etag);
    }

    // An entries value of 0 means that an empty list is reported, -1 that no list is reported at
    // all. In the 4 MB case one element of 49 characters is repeated 80000 times, about 3.9
    // million characters. A last element without a comma keeps the array valid JSON, so the size
    // and not the syntax is the reason for turning it down.
    void testNotificationReplies_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<int>("generated"); // the server lists "Notification 1" to "Notification <generated>"
        QTest::addColumn<int>("entries"); // -1: nothing reported
        const QString path = QStringLiteral("/ocs/v2.php/apps/notifications/api/v2/notifications");
        QTest::newRow("server error") << faultRule(path, 500) << 0 << -1;
        QTest::newRow("broken JSON") << QJsonObject { { "path", path }, { "malformed_body", true } } << 0 << -1;
        QTest::newRow("data is no array")
            << QJsonObject { { "path", path }, { "replace_body", R"({"ocs":{"meta":{"statuscode":200},"data":"x"}})" } } << 0 << 0;
        // The 7 is no object and is dropped. The two objects stay as entries, though their
        // actions, labels and link are of no use.
        QTest::newRow("odd elements")
            << QJsonObject { { "path", path },
                   { "replace_body", R"({"ocs":{"meta":{"statuscode":200},"data":[7,{"actions":"x","link":"::not a url"},{"actions":[3,{"label":1}]}]}})" } }
            << 0 << 2;
        QTest::newRow("200 notifications: all") << QJsonObject() << 200 << 200;
        QTest::newRow("5000 notifications: the first 200 in the server's order") << QJsonObject() << 5000 << 200;
        // The list keeps 200; an answer of megabytes would hold the main thread while it is parsed whole.
        QTest::newRow("4 MB of notifications: not taken")
            << QJsonObject { { "path", path }, { "repeat", 80000 },
                   { "replace_body", R"({"ocs":{"meta":{"statuscode":200},"data":[{{{"notification_id":1,"subject":"a notification"},}}{"subject":"last"}]}})" } }
            << 0 << -1;
    }

    void testNotificationReplies()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(int, generated);
        QFETCH(int, entries);
        if (!fault.isEmpty())
            QVERIFY(_server->addFault(fault) > 0);
        if (generated > 0)
            QVERIFY(control("POST", QStringLiteral("notifications"), { { "user", _server->user() }, { "generate", generated } }));
        const QList<ActivityList> lists = fetchNotifications(_state);
        // No list at all, so there is nothing further to look at.
        if (entries < 0) {
            QCOMPARE(lists.size(), 0);
            return;
        }
        QCOMPARE(lists.size(), 1);
        QCOMPARE(lists.first().size(), entries);
        for (int i = 0; i < entries; ++i) {
            const Activity &a = lists.first().at(i);
            // Even an entry whose actions were unusable ends with the dismissal, so last() is
            // valid for every entry here.
            QCOMPARE(a._actionLinks.last()._verb, QByteArray("DELETE"));
            // Names count from 1, so entry 0 is "Notification 1". For 5000 notifications this
            // shows that the first 200 were kept, in the order sent.
            if (generated > 0)
                QCOMPARE(a._subject, QStringLiteral("Notification %1").arg(i + 1));
        }
    }

    // Either condition alone is enough to prevent the fetch, so each row breaks just one of them.
    void testNoFetch_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("notifications");
        QTest::newRow("not connected") << false << true;
        QTest::newRow("server without notifications") << true << false;
    }

    void testNoFetch()
    {
        QFETCH(bool, connected);
        QFETCH(bool, notifications);
        setConnected(_state, connected);
        _state->account()->setCapabilities(capabilities(true, notifications));
        // The handler still has to end by itself. If it stayed alive, the marker list from
        // fetchNotifications() would make the size 1.
        QCOMPARE(fetchNotifications(_state).size(), 0);
        QCOMPARE(_server->requestLog().size(), 0);
    }

    void testIconCache()
    {
        // The icon lies on the test server, so that its request appears in the log examined below.
        const QString iconUrl = _server->url().resolved(QUrl(QStringLiteral("index.php/apps/notifications/img/share.png"))).toString();
        const QJsonArray notifications {
            QJsonObject { { "notification_id", 501 }, { "subject", "with icon" }, { "icon", iconUrl } },
            QJsonObject { { "notification_id", 502 }, { "subject", "local file" }, { "icon", "file:///etc/passwd" } },
        };
        QVERIFY(control("POST", QStringLiteral("notifications"), { { "user", _server->user() }, { "notifications", notifications } }));
        QCOMPARE(fetchNotifications(_state).size(), 1);
        // The icon comes with a request of its own, which may end after the list was reported, so
        // the cache is polled. It is static and keyed by notification id.
        QTRY_VERIFY(ServerNotificationHandler::iconCache.contains(501));
        QVERIFY(!ServerNotificationHandler::iconCache.value(501).isNull());
        // An icon address with the file scheme is not loaded, so the local file never gets into
        // the cache.
        QVERIFY(!ServerNotificationHandler::iconCache.contains(502));
        // The icon request carries no login.
        bool sawIcon = false;
        for (const QJsonValue &entry : _server->requestLog()) {
            if (loggedPath(entry).endsWith(QLatin1String("share.png"))) {
                sawIcon = true;
                QVERIFY(!hasLoggedHeader(entry, QStringLiteral("Authorization")));
            }
        }
        // Without this the loop above would also pass when no icon request was logged at all.
        QVERIFY(sawIcon);

        ActivityListModel model(_state, nullptr);
        model.addNotificationToActivityList(entry(Activity::ServerNotificationType, 501, _name, QStringLiteral("x")));
        const QIcon shown = model.index(1).data(ActivityListModel::ActivityIconRole).value<QIcon>();
        // Equal cache keys mean that the model shows the very icon from the cache, not the bell or
        // another copy.
        QCOMPARE(shown.cacheKey(), ServerNotificationHandler::iconCache.value(501).cacheKey());
    }

    // The code is the status found in an XML reply, not the HTTP status: the refused PUT gives 405
    // over HTTP but 400 here. A body without an XML declaration gives 0, which by itself is no
    // failure; the networkError column tells that. The removed column says whether the server
    // carries out the action.
    void testConfirmJob_data()
    {
        QTest::addColumn<QString>("verb");
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("networkError");
        QTest::addColumn<bool>("removed");

        QTest::newRow("accepted: XML statuscode 200") << "POST" << QJsonObject() << 200 << false << true;
        QTest::newRow("wrong verb: 405 with an XML error envelope") << "PUT" << QJsonObject() << 400 << true << false;
        QTest::newRow("JSON reply: code 0")
            << "POST" << QJsonObject { { "path", "/ocs/*" }, { "replace_body", R"({"ocs":{"meta":{"statuscode":200}}})" } } << 0 << false << true;
        QTest::newRow("XML without declaration: code 0")
            << "POST" << QJsonObject { { "path", "/ocs/*" }, { "replace_body", "<ocs><meta><statuscode>200</statuscode></meta></ocs>" } }
            << 0 << false << true;
        // The status after the NUL character must not be found: the text is taken to end there, so
        // the code is 0 and not 200.
        QTest::newRow("NUL ends the text")
            << "POST" << QJsonObject { { "path", "/ocs/*" }, { "replace_body", QStringLiteral("x") + QChar(0) + "<?xml version=\"1.0\"?><statuscode>200</statuscode>" } }
            << 0 << false << true;
        QTest::newRow("not found") << "POST" << faultRule(QStringLiteral("/ocs/*"), 404) << 0 << true << false;
    }

    void testConfirmJob()
    {
        QFETCH(QString, verb);
        QFETCH(QJsonObject, fault);
        QFETCH(int, code);
        QFETCH(bool, networkError);
        QFETCH(bool, removed);
        QVERIFY(control("POST", QStringLiteral("notifications"), { { "user", _server->user() },
                                                                     { "notifications", QJsonArray { QJsonObject { { "subject", "s" },
                                                                         { "actions", QJsonArray { QJsonObject { { "label", "Accept" }, { "type", "POST" } } } } } } } }));
        const QList<ActivityList> lists = fetchNotifications(_state);
        QCOMPARE(lists.size(), 1);
        // The first link is the server's "Accept"; the dismissal comes last.
        const ActivityLink accept = lists.first().first()._actionLinks.first();
        if (!fault.isEmpty())
            QVERIFY(_server->addFault(fault) > 0);
        QVERIFY(_server->clearRequestLog());

        auto *job = new NotificationConfirmJob(_state->account());
        // The verb comes from the table and not from the link, which is how the PUT case sends one
        // that the server refuses.
        job->setLinkAndVerb(QUrl(accept._link), verb.toUtf8());
        QSignalSpy finished(job, &NotificationConfirmJob::jobFinished);
        QSignalSpy errors(job, &AbstractNetworkJob::networkError);
        QVERIFY(runToEnd(job));
        // The job reports its end exactly once, also when the network request failed.
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().at(1).toInt(), code);
        QCOMPARE(errors.count(), networkError ? 1 : 0);
        QVERIFY(_state->isConnected()); // a refused action never invalidates the login

        const QJsonValue entry = onlyRequest(*_server);
        QCOMPARE(loggedMethod(entry), verb);
        QCOMPARE(loggedHeader(entry, QStringLiteral("Ocs-APIREQUEST")), QStringLiteral("true"));
        QCOMPARE(loggedHeader(entry, QStringLiteral("Content-Type")), QStringLiteral("application/x-www-form-urlencoded"));
        const QJsonArray calls = _server->control("GET", QStringLiteral("notifications")).object().value("calls").toArray();
        // The server's own record of actions carried out. Replacing the body changes just the
        // answer, so those calls still count, while the 405 and the 404 leave none.
        QCOMPARE(calls.size(), (removed && fault.value("status").isUndefined()) ? 1 : 0);
    }

    void testConfirmJobInvalidLink()
    {
        auto *job = new NotificationConfirmJob(_state->account());
        // The bracket of the IPv6 address is never closed, which makes the QUrl invalid.
        job->setLinkAndVerb(QUrl(QStringLiteral("http://[::1")), "POST");
        QSignalSpy finished(job, &NotificationConfirmJob::jobFinished);
        MessageCapture capture;
        QVERIFY(runToEnd(job));
        // The job still has to report its end, with code 0, or a caller waiting for jobFinished()
        // would hang. It logs the invalid link and sends nothing.
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().at(1).toInt(), 0);
        QVERIFY(logged(capture, QStringLiteral("Attempt to trigger invalid URL: ")));
        QCOMPARE(_server->requestLog().size(), 0);
    }
};

// QTEST_MAIN sets up the application object that icons and pixmaps need; a main without GUI
// support would not do for the icon tests. The moc file is included below because the class with
// Q_OBJECT is defined in this source file.
QTEST_MAIN(TestActivityModel)
#include "testactivitymodel.moc"
