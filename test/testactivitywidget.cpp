/*
 * Drives the activity list's delegate, model, widget and settings page through Qt Test, against a
 * development server that the tests fill, make fail and question through control requests. One
 * connected account is set up once and shared by every test, while the server's data, faults and
 * request log and the account's capabilities are reset before each of them. A typical test posts
 * notifications, lets a widget fetch them, clicks by emulated mouse or by calling the widget's
 * slot by name, and then compares the rows left, the signals emitted and the requests the server
 * logged. Answers arrive asynchronously, so results are polled with QTRY macros, and rows are
 * looked up again by subject after each change. Methods ending in _data supply the rows for the
 * test of the same name.
 */
#include "accountmanager.h"
#include "accountstate.h"
#include "activityitemdelegate.h"
#include "activitylistmodel.h"
#include "activitywidget.h"
#include "browsercatcher.h"
#include "configfile.h"
#include "devserver.h"
#include "folderman.h"
#include "foldertest.h"
#include "messagecapture.h"
#include "qprogressindicator.h"
#include "syncengine.h"
#include "testhelpers.h"
#include "utility.h"
#include "wiretest.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QLabel>
#include <QLayout>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QRegularExpression>
#include <QtTest>

#include <memory>

using namespace KZM;
using namespace KZM::Test;
using namespace std::chrono_literals;

namespace {

// Matches by substring in the messages captured so far, so a caller can look for the fixed start
// of a message whose end varies. Messages from before the capture was created or last cleared do
// not count.
bool logged(const MessageCapture &capture, const QString &part)
{
    for (const auto &message : capture.messages()) {
        if (message.text.contains(part))
            return true;
    }
    return false;
}

// Compares the method exactly but the path by substring: "/notifications" also counts a request
// for "/notifications/501". The total runs since the log was last cleared, so tests clear it just
// before the step they measure.
int countRequests(DevServer &server, const QString &method, const QString &pathPart)
{
    int n = 0;
    // The comparison yields a bool, which adds 1 for a match and 0 otherwise.
    for (const QJsonValue &entry : server.requestLog())
        n += loggedMethod(entry) == method && loggedPath(entry).contains(pathPart);
    return n;
}

// Lists the subjects in row order, the summary row included. That row has an empty subject, so a
// list holding one notification "A" reads as an empty string followed by "A".
QStringList subjects(const QAbstractItemModel &model)
{
    QStringList out;
    for (int row = 0; row < model.rowCount(); ++row)
        out << model.index(row, 0).data(ActivityListModel::SubjectRole).toString();
    return out;
}

// Gives the first match from the top, or an invalid index when there is none, which is how tests
// check that a row has gone. The index is not persistent: look it up again after rows were added
// or removed.
QModelIndex rowWithSubject(const QAbstractItemModel &model, const QString &subject)
{
    for (int row = 0; row < model.rowCount(); ++row) {
        const QModelIndex index = model.index(row, 0);
        if (index.data(ActivityListModel::SubjectRole).toString() == subject)
            return index;
    }
    return QModelIndex();
}

// Builds an activity with a fixed UTC date, so that nothing depends on when the test runs. Tests
// that need another kind of row change _type afterwards.
Activity notification(qlonglong id, const QString &subject, const QString &account)
{
    Activity a;
    a._type = Activity::ServerNotificationType;
    a._id = id;
    a._subject = subject;
    a._accountName = account;
    a._dateTime = QDateTime(QDate(2019, 5, 1), QTime(10, 0), Qt::UTC);
    return a;
}

} // namespace

// Qt Test calls the private slots in the order they are declared, with init() before each test and
// each of its data rows. Helpers therefore belong in the plain private section above, or they
// would be run as tests.
class TestActivityWidget : public QObject
{
    Q_OBJECT

private:
    // Declared before the server, so it is constructed first and destroyed last.
    FolderTestEnvironment _env;
    DevServer _server;
    // Time for the settings page and the folder manager, moved on by advance(). init() does not
    // set it back, so tests may rely on differences in time but not on an absolute value.
    ManualClock _clock;
    // Set once in initTestCase() and used by every later test; anything a test changes on it stays
    // unless init() or the test puts it back.
    AccountState *_state = nullptr;
    QString _name;

    // Success means that the server answered with a JSON object; any other answer counts as
    // failure.
    bool control(const QByteArray &verb, const QString &what, const QJsonObject &body = QJsonObject())
    {
        // An empty body is sent as a null document rather than as "{}", so the two cannot be told
        // apart by a caller.
        return _server.control(verb, what, body.isEmpty() ? QJsonDocument() : QJsonDocument(body)).isObject();
    }

    bool addNotifications(const QJsonArray &notifications)
    {
        return control("POST", QStringLiteral("notifications"), { { "user", _server.user() }, { "notifications", notifications } });
    }

    // Fetches the notifications into @p widget and waits until the rows show them.
    bool fetchInto(ActivityWidget &widget, int expectedNotifications)
    {
        // This starts an asynchronous request; the rows appear while qWaitFor() runs the event
        // loop.
        widget.slotRefreshNotifications();
        // Counting by type leaves out the summary row, errors and synced files. The condition is
        // tested before the first wait, so an expected count that the rows already show, such as 0
        // on a new widget, returns true without waiting for the answer. After 30 seconds the
        // result is false.
        return QTest::qWaitFor([&] {
            int n = 0;
            for (int row = 0; row < widget.model()->rowCount(); ++row) {
                n += widget.model()->index(row).data(ActivityListModel::ActivityTypeRole).value<Activity::Type>()
                    == Activity::ServerNotificationType;
            }
            return n == expectedNotifications;
        }, 30000);
    }

    // Calls the widget's slot directly, without the delegate and its button geometry. The slot is
    // found by name at run time, so the name and the argument type must match its declaration
    // exactly. Caller and widget share a thread, so the slot has run when this returns.
    static void clickSecondary(ActivityWidget &widget, const QModelIndex &index)
    {
        QMetaObject::invokeMethod(&widget, "slotSecondaryButtonClickedOnListView", Q_ARG(QModelIndex, index));
    }
    // Works like clickSecondary(), for the text button instead of the icon button.
    static void clickPrimary(ActivityWidget &widget, const QModelIndex &index)
    {
        QMetaObject::invokeMethod(&widget, "slotPrimaryButtonClickedOnListView", Q_ARG(QModelIndex, index));
    }

private slots:
    // Runs once before everything else. If one of these checks fails, Qt Test does not run the
    // tests, which would all lack a connected account.
    void initTestCase()
    {
        QVERIFY(_env.isValid());
        QVERIFY2(_server.isRunning(), qPrintable(_server.errorString()));
        _state = AccountManager::instance()->addAccount(folderAccount(_server));
        QVERIFY(connectAccount(_state));
        // Activities name their account by this text, so rows built by hand must carry it to
        // belong to the connected account.
        _name = _state->account()->displayName();
    }

    // Runs before each data row as well as before each plain test. Tests expect exact numbers of
    // rows and requests, as in fetchInto(widget, 1), so nothing of the previous test may be left.
    void init()
    {
        QVERIFY(control("DELETE", QStringLiteral("activity")));
        QVERIFY(_server.clearFaults());
        // Set anew each time because the account outlives the tests and its capabilities can
        // change in between.
        QVariantMap caps { { "activity", QVariantMap { { "apiv2", QVariantList() } } },
            { "notifications", QVariantMap { { "ocs-endpoints", QVariantList { "list" } } } } };
        _state->account()->setCapabilities(caps);
        // The account state keeps the etag of notification answers between tests; overwriting it
        // stops one test's answer from influencing the next fetch.
        _state->setNotificationsEtagResponseHeader("*");
        // Comes last, so that requests caused by the steps above are not counted by the test.
        QVERIFY(_server.clearRequestLog());
    }

    // ---- the delegate ----

    void testRowHeight()
    {
        // The row height derives from the font alone. With a font 17 pixels high the icon gets
        // qRound(27.2) = 27, and the row 5 * 8 + 27 = 67, because h / 2 is an integer division.
        // The size hint has the same height even for an invalid index, and leaves the width at 0.
        ActivityItemDelegate delegate;
        const int h = QFontMetrics(QStyleOptionViewItem().font).height();
        QCOMPARE(ActivityItemDelegate::iconHeight(), qRound(h * 8 / 5.0));
        QCOMPARE(ActivityItemDelegate::rowHeight(), 5 * (h / 2) + qRound(h * 8 / 5.0));
        QCOMPARE(delegate.sizeHint(QStyleOptionViewItem(), QModelIndex()), QSize(0, ActivityItemDelegate::rowHeight()));
    }

    // The buttons of each kind of row answer where they are drawn. A text button that would do nothing (a
    // notification without a link to open or a share to accept) is not there.
    void testClicks_data()
    {
        // The type travels as an int and is cast back in testClicks(), which spares the enum a
        // column type of its own.
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("objectType");
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("buttonText"); // of the text button; empty: none
        QTest::addColumn<bool>("iconButton");
        QTest::newRow("notification with a link") << int(Activity::ServerNotificationType) << QString()
                                                  << "https://example.org/more" << "More information" << true;
        QTest::newRow("notification without a link") << int(Activity::ServerNotificationType) << QString() << QString()
                                                      << QString() << true;
        // This row has no link, so its "Accept" depends on the action link that testClicks() adds
        // for a remote share.
        QTest::newRow("remote share") << int(Activity::ServerNotificationType) << "remote_share" << QString() << "Accept"
                                      << true;
        QTest::newRow("call") << int(Activity::ServerNotificationType) << "call" << "https://example.org/call/1" << "Join"
                              << true;
        QTest::newRow("sync error") << int(Activity::SyncErrorType) << QString() << QString() << "Open Browser" << true;
        QTest::newRow("server activity: no buttons") << int(Activity::ServerActivityType) << QString() << QString()
                                                     << QString() << false;
    }

    // Sends mouse releases straight to the delegate, without a view. One lands in each button and
    // three land just outside, so a hit area that is too large shows up as a count of 2 and one
    // that is too small as 0.
    void testClicks()
    {
        QFETCH(int, type);
        QFETCH(QString, objectType);
        QFETCH(QString, link);
        QFETCH(QString, buttonText);
        QFETCH(bool, iconButton);

        ActivityListModel model(_state, nullptr);
        Activity a = notification(7, QStringLiteral("subject"), _name);
        a._type = Activity::Type(type);
        a._objectType = objectType;
        a._message = QStringLiteral("message");
        a._link = QUrl(link);
        // A share gets its text button from an action that accepts it; without this entry the row
        // would have nothing for the button to do.
        if (objectType == QLatin1String("remote_share"))
            a._actionLinks << ActivityLink { QStringLiteral("Accept"), QStringLiteral("https://example.org/accept"), "POST", true };
        if (type == Activity::ServerNotificationType)
            model.addNotificationToActivityList(a);
        else if (type == Activity::SyncErrorType)
            model.addErrorToActivityList(a);
        else
            model.clearNotifications(); // only the summary row, which counts as a server activity
        // An error is at row 0, whereas a notification is at row 1, below the summary row. For the
        // server activity case the summary row itself, row 0, is the target chosen next.
        const QModelIndex index = model.index(type == Activity::SyncErrorType ? 0 : 1);
        const QModelIndex target = type == Activity::ServerActivityType ? model.index(0) : index;

        ActivityItemDelegate delegate;
        QSignalSpy primary(&delegate, &ActivityItemDelegate::primaryButtonClickedOnItemView);
        QSignalSpy secondary(&delegate, &ActivityItemDelegate::secondaryButtonClickedOnItemView);
        QStyleOptionViewItem option;
        // As wide as a plausible view and exactly one row high, since the button height is half
        // the height of this rectangle.
        option.rect = QRect(0, 0, 600, ActivityItemDelegate::rowHeight());

        // Where the buttons are drawn: the icon button at the right, the text button left of it.
        const QFontMetrics fm(option.font);
        // The margin unit from which the layout is built. A font 17 pixels high gives s = int(6.8)
        // = 6, and a row of 67 pixels gives bh = 33.
        const int s = int(fm.height() / 2.5);
        const int bh = option.rect.height() / 2;
        // QRect::right() is the last pixel inside, 599 for a width of 600. With s = 6 and bh = 33
        // the icon button starts at 599 - 6 - 33 = 560.
        const int iconLeft = option.rect.right() - s - bh;
        // The 6 * s are one s of gap between the buttons and 5 * s of padding around the text. For
        // a row without text button this still gives a position, where the clicks must then do
        // nothing.
        const int textLeft = iconLeft - 6 * s - fm.horizontalAdvance(buttonText);
        // A release without a press before it is enough: the delegate has to emit its signal on
        // this event.
        auto release = [&](int x, int y) {
            QMouseEvent event(QEvent::MouseButtonRelease, QPointF(x, y), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
            delegate.editorEvent(&event, &model, option, target);
        };

        // One pixel inside the top left corner of the text button.
        release(textLeft + 1, s + 1);
        // The last pixel line of the icon button's height: with s = 6 this is y = 27, and y = 28
        // is tried below as the first one outside.
        release(iconLeft + bh, 2 * s + 15);
        release(iconLeft - s / 2, s + 1); // the gap between the buttons
        release(textLeft + 1, s + bh); // below the text button
        release(iconLeft + 1, 2 * s + 16); // below the icon button
        // Checked after all the releases, so the three misses are covered too: any signal from
        // them would raise a count.
        QCOMPARE(primary.count(), buttonText.isEmpty() ? 0 : 1);
        QCOMPARE(secondary.count(), iconButton ? 1 : 0);
        // The signal has to carry the index the event was sent for, not merely be emitted.
        if (!buttonText.isEmpty())
            QCOMPARE(primary.first().first().value<QModelIndex>(), target);
    }

    // A list of every kind of row, painted by the view (the server's activities last): each row's buttons answer
    // a click where they are drawn, whatever row was painted before.
    void testButtonsAnswerWhereDrawn()
    {
        // "plain" has neither a link nor an action of its own, so it is the row without text
        // button; "share" has an "Accept" to click.
        QVERIFY(addNotifications({ QJsonObject { { "subject", "plain" }, { "datetime", "2019-05-02T10:00:00+00:00" } },
            QJsonObject { { "subject", "share" }, { "object_type", "remote_share" },
                { "actions", QJsonArray { QJsonObject { { "label", "Accept" }, { "type", "POST" }, { "primary", true } } } } } }));
        const QJsonArray activities { QJsonObject { { "subject", "server activity" }, { "date", "2019-01-02T10:00:00+00:00" } },
            QJsonObject { { "subject", "older server activity" }, { "date", "2019-01-01T10:00:00+00:00" } } };
        QVERIFY(control("POST", QStringLiteral("activity"), { { "user", _server.user() }, { "activities", activities } }));
        ActivityWidget widget(_state);
        // Clicks reach a row only inside the viewport, so the page is made tall enough. With rows
        // of 67 pixels the seven entries added in this test take 469 of them.
        widget.resize(800, 1000);
        widget.show();
        // The view needs to be on screen before row rectangles and mouse clicks mean anything.
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        QVERIFY(fetchInto(widget, 2));
        // A separate request from the notifications; the wait below is for the older entry, which
        // belongs at the very end of the list.
        widget.slotRefreshActivities();
        QTRY_VERIFY_WITH_TIMEOUT(rowWithSubject(*widget.model(), QStringLiteral("older server activity")).isValid(), 30000);
        const QDateTime now = QDateTime::currentDateTime();
        // Two synced files rather than one, so that a click must be answered for the right one of
        // two rows of the same kind. Local ids keep the two entries distinct.
        for (const QString &file : { QStringLiteral("a.txt"), QStringLiteral("b.txt") }) {
            Activity synced = notification(Activity::nextLocalId(), QString(), _name);
            synced._type = Activity::SyncItemType;
            synced._message = QStringLiteral("Synced ") + file;
            synced._dateTime = now;
            widget.model()->addSyncFileItemToActivityList(synced);
        }
        Activity error = notification(Activity::nextLocalId(), QStringLiteral("error"), _name);
        error._type = Activity::SyncErrorType;
        widget.model()->addErrorToActivityList(error);

        auto *list = widget.findChild<QListView *>(QStringLiteral("_activityList"));
        auto *delegate = widget.findChild<ActivityItemDelegate *>();
        QVERIFY(list && delegate);
        // repaint() draws at once, unlike update(), so the delegate has painted the new rows
        // before the first click.
        list->viewport()->repaint();
        const QAbstractItemModel &model = *widget.model();
        // Guards the premise of the test: the row painted last has no buttons, so a delegate that
        // kept the button positions of the last painted row would miss the clicks below.
        QCOMPARE(model.index(model.rowCount() - 1, 0).data(ActivityListModel::ActivityTypeRole).value<Activity::Type>(),
            Activity::ServerActivityType);

        // Where the buttons are drawn, from the row's rectangle and the font.
        const QFontMetrics fm(list->font());
        const int s = int(fm.height() / 2.5);
        // The icon is 16 pixels high and starts 2 * s below the top of the row, so its middle is
        // at 2 * s + 8. With s = 6 that is 20 pixels down.
        auto secondaryCentre = [&](const QRect &r) {
            const int bh = r.height() / 2;
            return QPoint(r.right() - s - bh / 2, r.top() + 2 * s + 8);
        };
        // Works from the right: the icon button's left edge, minus the gap of s, is the right edge
        // of the text button, and half the button's width (5 * s plus the text) leads to its
        // middle. The text must be the one drawn, since its width shifts the result.
        auto primaryCentre = [&](const QRect &r, const QString &text) {
            const int bh = r.height() / 2;
            const int secondaryLeft = r.right() - s - bh;
            return QPoint(secondaryLeft - s - (5 * s + fm.horizontalAdvance(text)) / 2, r.top() + s + bh / 2);
        };

        QSignalSpy primary(delegate, &ActivityItemDelegate::primaryButtonClickedOnItemView);
        QSignalSpy secondary(delegate, &ActivityItemDelegate::secondaryButtonClickedOnItemView);
        // Both spies are emptied first, so the counts afterwards belong to this one click.
        auto click = [&](const QPoint &at) {
            primary.clear();
            secondary.clear();
            QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        };
        // Gives -1 unless there was exactly one signal. No row in the loop has that number, so a
        // missing or doubled signal fails the comparison with the row.
        auto clickedRow = [](const QSignalSpy &spy) { return spy.count() == 1 ? spy.first().first().value<QModelIndex>().row() : -1; };

        // Counted so that the loop cannot pass merely because the synced rows were absent.
        int syncedRows = 0;
        // Notifications are left out here: clicking them sends requests that remove rows, which
        // would disturb the loop. They are handled after it.
        for (int row = 0; row < model.rowCount(); ++row) {
            const QModelIndex index = model.index(row, 0);
            const QRect rect = list->visualRect(index);
            const auto type = index.data(ActivityListModel::ActivityTypeRole).value<Activity::Type>();
            if (type == Activity::SyncItemType) {
                ++syncedRows;
                click(secondaryCentre(rect));
                QCOMPARE(clickedRow(secondary), row);
                QCOMPARE(primary.count(), 0);
            } else if (type == Activity::SyncErrorType) {
                click(primaryCentre(rect, QStringLiteral("Open Browser")));
                QCOMPARE(clickedRow(primary), row);
                click(secondaryCentre(rect));
                QCOMPARE(clickedRow(secondary), row);
            } else if (type == Activity::ServerActivityType) {
                // Also reached for the summary row, which has the type of a server activity and no
                // buttons either.
                click(secondaryCentre(rect));
                QCOMPARE(primary.count() + secondary.count(), 0);
            }
        }
        QCOMPARE(syncedRows, 2);

        // The notifications: one without a link has no text button, "Accept" accepts the share on the server,
        // the close button of the other one dismisses it there.
        const QModelIndex plain = rowWithSubject(model, QStringLiteral("plain"));
        // Clicks where the button would be if it were drawn with its usual text.
        click(primaryCentre(list->visualRect(plain), QStringLiteral("More information")));
        QCOMPARE(primary.count() + secondary.count(), 0);
        const QModelIndex share = rowWithSubject(model, QStringLiteral("share"));
        click(primaryCentre(list->visualRect(share), QStringLiteral("Accept")));
        // Compared before the event loop runs again: the row goes once the server has answered, so
        // the index is still good here.
        QCOMPARE(clickedRow(primary), share.row());
        QTRY_VERIFY(!rowWithSubject(model, QStringLiteral("share")).isValid());
        // The share's removal may have moved the remaining rows. They are drawn again, and the
        // index and rectangle of "plain" are fetched anew.
        list->viewport()->repaint();
        click(secondaryCentre(list->visualRect(rowWithSubject(model, QStringLiteral("plain")))));
        QCOMPARE(secondary.count(), 1);
        QTRY_VERIFY(!rowWithSubject(model, QStringLiteral("plain")).isValid());
        // The server lists the calls in the order they came in, so the acceptance is first and the
        // dismissal second.
        const QJsonArray calls = _server.control("GET", QStringLiteral("notifications")).object().value("calls").toArray();
        QCOMPARE(calls.size(), 2);
        QCOMPARE(calls.at(0).toObject().value("action").toString(), QStringLiteral("accept"));
        QCOMPARE(calls.at(1).toObject().value("action").toString(), QStringLiteral("dismiss"));
    }

    // Notification ids beyond 32 bits or sent as text: dismissing one dismisses that one, on the server and in
    // the list, and leaves the other.
    void testDismissByLongIds_data()
    {
        QTest::addColumn<QJsonValue>("first");
        QTest::addColumn<QJsonValue>("second");
        // A signed 32-bit integer ends at 2147483647, so it holds neither id. The doubles of JSON
        // hold both exactly, as they do whole numbers up to 2^53.
        QTest::newRow("above 2^31-1") << QJsonValue(3000000000.0) << QJsonValue(3000000001.0);
        // QJsonValue::toInt() does not convert text but returns its default, which would make both
        // ids the same number.
        QTest::newRow("as text") << QJsonValue(QStringLiteral("12")) << QJsonValue(QStringLiteral("13"));
    }

    // Dismisses the second of two neighbouring ids, then asks both the list and the server which
    // one is left. Ids that were cut or merged on the way would hit the wrong notification or
    // none.
    void testDismissByLongIds()
    {
        QFETCH(QJsonValue, first);
        QFETCH(QJsonValue, second);
        QVERIFY(addNotifications({ QJsonObject { { "notification_id", first }, { "subject", "first" } },
            QJsonObject { { "notification_id", second }, { "subject", "second" } } }));
        ActivityWidget widget(_state);
        QVERIFY(fetchInto(widget, 2));
        clickSecondary(widget, rowWithSubject(*widget.model(), QStringLiteral("second")));
        QTRY_VERIFY(!rowWithSubject(*widget.model(), QStringLiteral("second")).isValid());
        QVERIFY(rowWithSubject(*widget.model(), QStringLiteral("first")).isValid());
        // The answer holds the calls made so far and, keyed by user, the notifications still
        // there.
        const QJsonObject state = _server.control("GET", QStringLiteral("notifications")).object();
        const QJsonArray calls = state.value("calls").toArray();
        QCOMPARE(calls.size(), 1);
        // QJsonValue compares type and value, so an id sent as text must also be recorded as text:
        // "13" is not equal to 13.
        QCOMPARE(calls.first().toObject().value("notification"), second);
        const QJsonArray left = state.value("notifications").toObject().value(_server.user()).toArray();
        QCOMPARE(left.size(), 1);
        QCOMPARE(left.first().toObject().value("notification_id"), first);
    }

    void testPaintsEveryKind()
    {
        // Rows of every kind, an offline account and a selected row all draw without trouble.
        ActivityListModel model(_state, nullptr);
        // No pixels are compared in this test; it fails if painting one of the rows crashes or
        // trips an assertion.
        Activity item = notification(1, QStringLiteral("item"), _name);
        item._type = Activity::SyncItemType;
        model.addSyncFileItemToActivityList(item);
        // No account has this name, so the row is painted without a connected account behind it.
        Activity offline = notification(2, QStringLiteral("offline"), QStringLiteral("nobody@nowhere"));
        model.addNotificationToActivityList(offline);
        ActivityItemDelegate delegate;
        QImage image(600, 400, QImage::Format_ARGB32);
        // Declared after the image and hence destroyed before it, as a QPainter must not outlive
        // the device it paints on.
        QPainter painter(&image);
        for (int row = 0; row < model.rowCount(); ++row) {
            QStyleOptionViewItem option;
            option.rect = QRect(0, row * ActivityItemDelegate::rowHeight(), 600, ActivityItemDelegate::rowHeight());
            // One selected row is enough to take the path for highlighted rows.
            if (row == 1)
                option.state |= QStyle::State_Selected;
            delegate.paint(&painter, option, model.index(row));
        }
    }

    // ---- the page ----

    void testRefreshAtMostEvery15Seconds()
    {
        // The refusal to check is read from the log, so debug output of this category must be on.
        // The rule applies to the whole process and is not reset here.
        QLoggingCategory::setFilterRules(QStringLiteral("corbelle.gui.activity.debug=true"));
        // The page gets the manual clock, so the 15 seconds pass without waiting for them.
        ActivitySettings page(_state, nullptr, _clock.clock());
        MessageCapture capture;
        page.slotRefresh();
        QTRY_COMPARE(countRequests(_server, "GET", "/notifications"), 1);
        QTRY_COMPARE(countRequests(_server, "GET", "/cloud/activity"), 1); // first check of the account

        _clock.advance(10s);
        // 10 seconds after the first check is too soon: the page logs the refusal instead of
        // sending requests.
        page.slotRefresh();
        QVERIFY(logged(capture, QStringLiteral("Do not check as last check is only secs ago: ")));
        QVERIFY(logged(capture, QStringLiteral("10")));

        // Now 10 + 5 = 15 seconds have passed since the first check, so exactly 15 is enough. It
        // also shows that the refused attempt did not restart the count, which would then stand at
        // 5.
        _clock.advance(5s);
        page.slotRefresh(); // page hidden and checked before: notifications only
        QTRY_COMPARE(countRequests(_server, "GET", "/notifications"), 2);
        // Absence cannot be polled for; the short wait gives an unwanted activity request time to
        // reach the server before counting.
        QTest::qWait(50);
        QCOMPARE(countRequests(_server, "GET", "/cloud/activity"), 1);

        // Found by object name. It stays idle until an interval has been set, so creating the page
        // does not start regular checks by itself.
        auto *timer = page.findChild<QTimer *>(QStringLiteral("notificationCheckTimer"));
        QVERIFY(timer && !timer->isActive());
        page.setNotificationRefreshInterval(60000ms);
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 60000);

        // Removing the account stops the timer and blocks direct calls as well: 60 seconds later,
        // when a check would be due again, slotRefresh() still sends nothing.
        page.slotRemoveAccount();
        QVERIFY(!timer->isActive());
        _clock.advance(60s);
        page.slotRefresh();
        QTest::qWait(50);
        QCOMPARE(countRequests(_server, "GET", "/notifications"), 2);
    }

    void testShowingThePageChecks()
    {
        ActivitySettings page(_state, nullptr, _clock.clock());
        // The pointer stays in use after the animation has ended, so the indicator is to be taken
        // out of the layout but not deleted at that moment.
        auto *busy = page.findChild<QProgressIndicator *>();
        QVERIFY(busy);
        page.show();
        QVERIFY(busy->isAnimated()); // shown while the first rows are on their way
        QTRY_COMPARE(countRequests(_server, "GET", "/cloud/activity"), 1);
        QTRY_COMPARE(countRequests(_server, "GET", "/notifications"), 1);
        QTRY_VERIFY(!busy->isAnimated());
        // indexOf() returns -1 for a widget that is not in the layout, so the indicator no longer
        // takes up room on the page.
        QCOMPARE(page.layout()->indexOf(busy), -1);

        // Hidden and shown again within 15 seconds: no second check.
        page.hide();
        // One second short of the limit, so that showing the page again must not fetch.
        _clock.advance(14s);
        page.show();
        QTest::qWait(50);
        QCOMPARE(countRequests(_server, "GET", "/notifications"), 1);
    }

    // A notification pops up once, also in a later page (the next start): the account keeps the ones announced.
    // Of a burst the first three pop up, and one more says how many came besides.
    void testPopups()
    {
        ConfigFile().setOptionalServerNotifications(true);
        // The list of announced notifications is stored with the account and outlasts each test.
        // Left in place, entries from earlier tests could suppress the pop-ups expected here.
        _state->settings()->remove(QStringLiteral("announcedNotifications"));
        // Held by pointer so that it can be replaced later to stand for a new start; show()
        // captures the pointer by reference and so uses the current page.
        auto widget = std::make_unique<ActivityWidget>(_state);
        // Hands the widget a complete list, as if the server had just sent it, and returns the
        // pop-ups of this call, each as its title, followed by " / " and the text if there is one.
        auto show = [&](const QStringList &names) {
            ActivityList list;
            // The id is the character code of the name, 65 for "A", so the same name means the
            // same notification in every call and also after the page was replaced.
            for (const QString &name : names)
                list << notification(name.at(0).unicode(), name, _name);
            QSignalSpy popups(widget.get(), &ActivityWidget::guiLog);
            // Q_ARG compares type names as text, which is why the namespace is written out.
            QMetaObject::invokeMethod(widget.get(), "slotBuildNotificationDisplay", Q_ARG(KZM::ActivityList, list));
            QStringList shown;
            for (const auto &args : popups) {
                shown << args.at(0).toString();
                if (!args.at(1).toString().isEmpty())
                    shown.last() += QStringLiteral(" / ") + args.at(1).toString();
            }
            return shown;
        };

        QCOMPARE(show({ "A" }), QStringList({ "A" }));
        // The same notification again: it is known by now, so nothing pops up, and the list below
        // still holds it once.
        QCOMPARE(show({ "A" }), QStringList());
        QCOMPARE(subjects(*widget->model()), QStringList({ QString(), "A" }));
        QCOMPARE(show({ "A", "B", "C" }), QStringList({ "B", "C" }));
        // A, B and C are known, which leaves six new ones, D to I. Three of them pop up, and the
        // rest are counted: 6 - 3 = 3.
        QCOMPARE(show({ "A", "B", "C", "D", "E", "F", "G", "H", "I" }),
            QStringList({ "D", "E", "F", "3 more new notifications" }));
        // The summary row plus the nine notifications: the limit applies to pop-ups, not to the
        // list.
        QCOMPARE(subjects(*widget->model()).size(), 1 + 9);
        // Four: each its own, rather than one that counts one.
        QCOMPARE(show({ "J", "K", "L", "M" }), QStringList({ "J", "K", "L", "M" }));

        // The next page of the account (a start) knows them, also those the server did not list the last time.
        widget = std::make_unique<ActivityWidget>(_state);
        // "A" was missing from the last list, which held J to M, yet it is still known; "N" is the
        // one new entry.
        QCOMPARE(show({ "A", "M", "N" }), QStringList({ "N" }));

        // Switched off: nothing pops up, the list still shows them, and they count as announced.
        ConfigFile().setOptionalServerNotifications(false);
        QCOMPARE(show({ "O" }), QStringList());
        QCOMPARE(subjects(*widget->model()), QStringList({ QString(), "O" }));
        ConfigFile().setOptionalServerNotifications(true);
        // "O" came while pop-ups were off. Switching them on again must not bring up old news.
        QCOMPARE(show({ "O" }), QStringList());

        // With two accounts the pop-up names the account.
        AccountStatePtr second(AccountManager::instance()->addAccount(serverAccount(_server)));
        QCOMPARE(show({ "P" }), QStringList({ "P / " + _name }));
        // Leaves the manager with one account again, since the texts expected elsewhere are those
        // without an account name.
        AccountManager::instance()->deleteAccount(second.data());
    }

    void testDismissAndActions()
    {
        // One for each way the buttons can go: no actions of its own, a share that can be
        // accepted, and a share whose first action is something else.
        const QJsonArray notifications {
            QJsonObject { { "subject", "plain" } },
            QJsonObject { { "subject", "share" }, { "object_type", "remote_share" },
                { "actions", QJsonArray { QJsonObject { { "label", "Accept" }, { "type", "POST" }, { "primary", true } },
                                 QJsonObject { { "label", "Decline" }, { "type", "DELETE" } } } } },
            QJsonObject { { "subject", "not accept first" }, { "object_type", "remote_share" },
                { "actions", QJsonArray { QJsonObject { { "label", "Decline" }, { "type", "DELETE" } } } } },
        };
        QVERIFY(addNotifications(notifications));
        ActivityWidget widget(_state);
        QVERIFY(fetchInto(widget, 3));
        QAbstractItemModel &model = *widget.model();

        // The only action is "Dismiss": sent at once, and the row goes once the server agreed.
        QVERIFY(_server.clearRequestLog());
        clickSecondary(widget, rowWithSubject(model, QStringLiteral("plain")));
        QTRY_VERIFY(!rowWithSubject(model, QStringLiteral("plain")).isValid());
        // The path ends in a slash, so that fetches of the list itself could not be taken for the
        // dismissal.
        QCOMPARE(countRequests(_server, "DELETE", "/ocs/v2.php/apps/notifications/api/v2/notifications/"), 1);

        // Accept, Decline and Dismiss: a menu of the two that are no "Accept".
        clickSecondary(widget, rowWithSubject(model, QStringLiteral("share")));
        // The menu is created as a child of the widget, so it can be found here while it is open;
        // without a menu the result is null.
        auto *menu = widget.findChild<QMenu *>();
        QVERIFY(menu);
        QStringList texts;
        for (QAction *action : menu->actions())
            texts << action->text();
        QCOMPARE(texts, QStringList({ "Decline", "Dismiss" }));
        menu->close();

        // The primary button of a share without link accepts it; one whose first action is no "Accept" sends nothing.
        QVERIFY(_server.clearRequestLog());
        // Clicked before the share on purpose: a request sent by mistake would reach the log while
        // the test waits for the share to go, and the total would be 2 instead of 1.
        clickPrimary(widget, rowWithSubject(model, QStringLiteral("not accept first")));
        clickPrimary(widget, rowWithSubject(model, QStringLiteral("share")));
        QTRY_VERIFY(!rowWithSubject(model, QStringLiteral("share")).isValid());
        QCOMPARE(_server.requestLog().size(), 1);
        QCOMPARE(countRequests(_server, "POST", "/actions/"), 1);
        QVERIFY(rowWithSubject(model, QStringLiteral("not accept first")).isValid());
    }

    // A share whose notification also names a page about it: "Accept" accepts the share on the server, and the
    // page is opened from the row's menu.
    void testShareWithLink()
    {
        // On another host than the account's server, so that opening the page and talking to the
        // server cannot be confused.
        const QString link = QStringLiteral("https://elsewhere.example/s/1");
        QVERIFY(addNotifications({ QJsonObject { { "subject", "share" }, { "object_type", "remote_share" }, { "link", link },
            { "actions", QJsonArray { QJsonObject { { "label", "Accept" }, { "type", "POST" }, { "primary", true } },
                             QJsonObject { { "label", "Decline" }, { "type", "DELETE" } } } } } }));
        ActivityWidget widget(_state);
        QVERIFY(fetchInto(widget, 1));
        QAbstractItemModel &model = *widget.model();
        // Receives the addresses that would otherwise open in the user's browser, and keeps them
        // for the checks.
        BrowserCatcher desktop;

        QVERIFY(_server.clearRequestLog());
        clickSecondary(widget, rowWithSubject(model, QStringLiteral("share")));
        auto *menu = widget.findChild<QMenu *>();
        QVERIFY(menu);
        QStringList texts;
        for (QAction *action : menu->actions())
            texts << action->text();
        // The link comes after the actions, which is why the next line can reach it with last().
        QCOMPARE(texts, QStringList({ "Decline", "Dismiss", "More information" }));
        menu->actions().last()->trigger();
        menu->close();
        QCOMPARE(desktop.urls().size(), 1);
        QCOMPARE(desktop.urls().first().path(), QUrl(link).path());
        // Opening the page is purely local and must leave the notification untouched on the
        // server.
        QCOMPARE(_server.requestLog().size(), 0);

        clickPrimary(widget, rowWithSubject(model, QStringLiteral("share")));
        QTRY_VERIFY(!rowWithSubject(model, QStringLiteral("share")).isValid());
        QCOMPARE(countRequests(_server, "POST", "/actions/"), 1);
        QCOMPARE(_server.requestLog().size(), 1);
        // Still the one address from the menu: accepting did not open the page as well.
        QCOMPARE(desktop.urls().size(), 1);
    }

    // A notification offers one dismissal: the server's own when it names one (by its text, or as the DELETE
    // of the notification), else the program's. The close button sends it.
    void testOneDismiss_data()
    {
        // Link values may hold "%self", which testOneDismiss() replaces, because the server's
        // address is not known when this table is built.
        QTest::addColumn<QJsonArray>("actions");
        QTest::addColumn<QStringList>("offered");
        QTest::addColumn<QString>("sent"); // the request of the close button: verb and path part; empty: a menu

        QTest::newRow("the server's own Dismiss")
            << QJsonArray { QJsonObject { { "label", "Dismiss" }, { "type", "POST" } } } << QStringList { "Dismiss" }
            << "POST /actions/501/dismiss";
        QTest::newRow("the server's DELETE of the notification")
            << QJsonArray { QJsonObject { { "label", "Remove" }, { "type", "DELETE" }, { "link", "%self" } } }
            << QStringList { "Remove" } << "DELETE /notifications/501";
        // The program adds its own "Dismiss" here, which makes two actions, so the button opens a
        // menu and sends nothing yet.
        QTest::newRow("none of the server's")
            << QJsonArray { QJsonObject { { "label", "Yes" }, { "type", "POST" } } } << QStringList { "Yes", "Dismiss" }
            << QString();
    }

    // Checks the offered labels in the row's data first and the effect of the close button second,
    // so a failure tells whether the list or the click is wrong.
    void testOneDismiss()
    {
        QFETCH(QJsonArray, actions);
        QFETCH(QStringList, offered);
        QFETCH(QString, sent);
        const QString self = Utility::concatUrlPath(_state->account()->url(),
            QStringLiteral("ocs/v2.php/apps/notifications/api/v2/notifications/501")).toString();
        // at() gives a copy, so the changed action has to be written back into the array.
        for (int i = 0; i < actions.size(); ++i) {
            QJsonObject action = actions.at(i).toObject();
            if (action.value("link") == QLatin1String("%self"))
                action.insert("link", self);
            actions.replace(i, action);
        }
        QVERIFY(addNotifications({ QJsonObject { { "notification_id", 501 }, { "subject", "once" }, { "actions", actions } } }));
        ActivityWidget widget(_state);
        QVERIFY(fetchInto(widget, 1));
        const QModelIndex row = rowWithSubject(*widget.model(), QStringLiteral("once"));
        // Read from the model rather than from a menu, since a single action is sent at once and
        // no menu appears.
        QStringList labels;
        for (const QVariant &v : row.data(ActivityListModel::ActionLinksRole).toList())
            labels << qvariant_cast<ActivityLink>(v)._label;
        QCOMPARE(labels, offered);

        QVERIFY(_server.clearRequestLog());
        clickSecondary(widget, row);
        if (sent.isEmpty()) {
            QVERIFY(widget.findChild<QMenu *>());
            return;
        }
        QTRY_VERIFY(!rowWithSubject(*widget.model(), QStringLiteral("once")).isValid());
        // Splits at the first blank: "POST /actions/501/dismiss" becomes the verb "POST" and the
        // path part "/actions/501/dismiss".
        QCOMPARE(countRequests(_server, sent.section(QLatin1Char(' '), 0, 0), sent.section(QLatin1Char(' '), 1)), 1);
        // Together with the count above this rules out a second dismissal sent alongside the
        // expected one.
        QCOMPARE(_server.requestLog().size(), 1);
    }

    // The rows are rebuilt while the menu of a notification is open (a sync reports an error): the action the
    // user picks is for the notification the menu was opened on, and its row is the one that goes.
    void testMenuActionAfterTheRowsMoved()
    {
        QVERIFY(addNotifications({ QJsonObject { { "subject", "plain" } },
            QJsonObject { { "subject", "share" }, { "object_type", "remote_share" },
                { "actions", QJsonArray { QJsonObject { { "label", "Decline" }, { "type", "DELETE" } } } } } }));
        ActivityWidget widget(_state);
        QVERIFY(fetchInto(widget, 2));
        QAbstractItemModel &model = *widget.model();

        // The menu stays open while the list changes below; its actions must keep hold of the
        // notification rather than of a row number.
        clickSecondary(widget, rowWithSubject(model, QStringLiteral("share")));
        auto *menu = widget.findChild<QMenu *>();
        QVERIFY(menu);
        // "Decline" from the server and the program's own "Dismiss", which is last.
        QCOMPARE(menu->actions().size(), 2);
        Activity error = notification(99, QStringLiteral("a sync error"), _name);
        error._type = Activity::SyncErrorType;
        // The cast reaches a method that the general model interface lacks; the widget's model is
        // an ActivityListModel.
        static_cast<ActivityListModel &>(model).addErrorToActivityList(error);
        // Taken after the error was added, so that the comparison at the end shows the effect of
        // the dismissal alone.
        const QStringList before = subjects(model);

        QVERIFY(_server.clearRequestLog());
        menu->actions().last()->trigger(); // "Dismiss"
        QTRY_VERIFY(!rowWithSubject(model, QStringLiteral("share")).isValid());
        QStringList expected = before;
        expected.removeOne(QStringLiteral("share"));
        // The whole list is compared: another row removed in place of the share, or besides it,
        // fails here.
        QCOMPARE(subjects(model), expected);
        QCOMPARE(countRequests(_server, "DELETE", "/ocs/v2.php/apps/notifications/api/v2/notifications/"), 1);
        menu->close();
    }

    void testNotificationLinks_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("opened");
        QTest::newRow("web page elsewhere") << "https://elsewhere.example/call/1" << true;
        // Has no scheme or host, so it has to be completed with the account's address before it
        // can be opened.
        QTest::newRow("path on the account's server") << "/apps/spreed/call/1" << true;
        QTest::newRow("network share") << "smb://elsewhere.example/share/run.desktop" << false;
        QTest::newRow("file on a host") << "file://elsewhere.example/share/run.desktop" << false;
        QTest::newRow("other program") << "x-handler://elsewhere.example/run" << false;
    }

    // The primary button opens a notification's link; the server names it, so only a web page is opened.
    void testNotificationLinks()
    {
        QFETCH(QString, link);
        QFETCH(bool, opened);
        QVERIFY(addNotifications({ QJsonObject { { "subject", "with link" }, { "link", link } } }));
        ActivityWidget widget(_state);
        QVERIFY(fetchInto(widget, 1));
        BrowserCatcher desktop;
        // Without handlers of its own the test would not see such an address being opened, as it
        // would go to the desktop; the catcher takes these schemes too, and its count shows the
        // attempt.
        const QStringList otherSchemes { QStringLiteral("file"), QStringLiteral("smb"), QStringLiteral("x-handler") };
        for (const QString &scheme : otherSchemes)
            QDesktopServices::setUrlHandler(scheme, &desktop, "openUrl");
        // Runs also when a check fails and returns early. It is declared after the catcher and so
        // runs before the catcher is destroyed, which leaves no handler pointing to a dead object.
        auto forgetHandlers = qScopeGuard([&] {
            for (const QString &scheme : otherSchemes)
                QDesktopServices::unsetUrlHandler(scheme);
        });

        clickPrimary(widget, rowWithSubject(*widget.model(), QStringLiteral("with link")));
        QCOMPARE(desktop.urls().size(), opened ? 1 : 0);
        if (opened)
            QCOMPARE(desktop.urls().first().path(), QUrl(link).path());
    }

    void testActionLinks_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<bool>("offered");
        // The names starting with "%" stand for addresses that exist only once the servers run and
        // the file is written; testActionLinks() fills them in.
        QTest::newRow("the account's own server") << "%own" << QByteArray("POST") << true;
        QTest::newRow("a local file, read") << "%file" << QByteArray("GET") << false;
        QTest::newRow("a local file, written") << "%file" << QByteArray("PUT") << false;
        // The same path as for the account's own server, so nothing but the server part of the
        // address can make the difference.
        QTest::newRow("another server on the same host") << "%other" << QByteArray("GET") << false;
    }

    // A notification's actions go to the server with the account's login: only http(s) addresses of the
    // account's own server are offered, and only those are ever sent, whatever the server named.
    void testActionLinks()
    {
        QFETCH(QString, link);
        QFETCH(QByteArray, verb);
        QFETCH(bool, offered);
        const QString localFile = _env.path(QStringLiteral("notified/secret.txt"));
        // Known content, so that the end of the test can tell whether the file was overwritten or
        // its text turned up in the log.
        QVERIFY(writeFile(localFile, "local secret"));
        // A second server with its own request log, which shows whether anything was sent there.
        DevServer other;
        QVERIFY2(other.isRunning(), qPrintable(other.errorString()));
        link.replace(QStringLiteral("%own"), _server.url().toString() + QStringLiteral("ocs/v2.php/apps/notifications/api/v2/actions/1/confirm"))
            .replace(QStringLiteral("%file"), QUrl::fromLocalFile(localFile).toString())
            .replace(QStringLiteral("%other"), other.url().toString() + QStringLiteral("ocs/v2.php/apps/notifications/api/v2/actions/1/confirm"));
        QVERIFY(addNotifications({ QJsonObject { { "subject", "act" },
            { "actions", QJsonArray { QJsonObject { { "label", "Confirm" }, { "type", QString::fromLatin1(verb) }, { "link", link } } } } } }));

        ActivityWidget widget(_state);
        // Starts before the fetch, because a link that is turned down is logged while the
        // notifications are being read.
        MessageCapture capture;
        QVERIFY(fetchInto(widget, 1));
        const QModelIndex row = rowWithSubject(*widget.model(), QStringLiteral("act"));
        QStringList labels;
        for (const QVariant &v : row.data(ActivityListModel::ActionLinksRole).toList())
            labels << qvariant_cast<ActivityLink>(v)._label;
        // "Dismiss" is the program's own action and remains when the server's action is dropped.
        QCOMPARE(labels, offered ? QStringList({ "Confirm", "Dismiss" }) : QStringList({ "Dismiss" }));
        QCOMPARE(logged(capture, link), !offered);

        // Even when asked to, the page sends nothing that is not offered, and carries on.
        QVERIFY(_server.clearRequestLog());
        QVERIFY(other.clearRequestLog());
        // Goes past the list of offered actions and asks the slot directly, so the check made when
        // sending is tested separately from the one made when reading.
        QMetaObject::invokeMethod(&widget, "slotSendNotificationRequest", Q_ARG(QString, _name), Q_ARG(QString, link),
            Q_ARG(QByteArray, verb), Q_ARG(int, row.row()));
        // Marks the end of the request whatever its outcome: the message for a failed request, as
        // in testFailedDismissKeepsRow(), begins with the same words.
        QTRY_VERIFY(logged(capture, QStringLiteral("Notification Request to Server")));
        if (offered) {
            QCOMPARE(countRequests(_server, QString::fromLatin1(verb), QStringLiteral("/actions/1/confirm")), 1);
        } else {
            QVERIFY(logged(capture, QStringLiteral("Not sending a notification action")));
            QCOMPARE(_server.requestLog().size(), 0);
            QCOMPARE(other.requestLog().size(), 0);
        }
        // Covers the PUT row; the next check covers the GET row, where the file's text could have
        // come back as an answer and been logged.
        QCOMPARE(readFile(localFile), QByteArray("local secret"));
        QVERIFY(!logged(capture, QStringLiteral("local secret")));

        // The request has ended: the next fetch goes out.
        QVERIFY(_server.clearRequestLog());
        widget.slotRefreshNotifications();
        QTRY_COMPARE(countRequests(_server, "GET", "/notifications"), 1);
    }

    void testFailedDismissKeepsRow()
    {
        QVERIFY(addNotifications({ QJsonObject { { "subject", "stays" } } }));
        ActivityWidget widget(_state);
        QVERIFY(fetchInto(widget, 1));
        // Added after the fetch, and aimed at single notifications: the pattern needs something
        // after the last slash, as the address of a dismissal has. init() removes the fault before
        // the next test.
        QVERIFY(_server.addFault(faultRule(QStringLiteral("/ocs/v2.php/apps/notifications/api/v2/notifications/*"), 404)) > 0);
        QVERIFY(_server.clearRequestLog());

        MessageCapture capture;
        clickSecondary(widget, rowWithSubject(*widget.model(), QStringLiteral("stays")));
        QTRY_VERIFY(logged(capture, QStringLiteral("Notification Request to Server failed, leave notification visible.")));
        QVERIFY(rowWithSubject(*widget.model(), QStringLiteral("stays")).isValid());

        // The request has ended: the next fetch goes out.
        QVERIFY(_server.clearRequestLog());
        // Drops the messages of the failed request, so that the last check sees what the new fetch
        // logs.
        capture.clear();
        widget.slotRefreshNotifications();
        QTRY_COMPARE(countRequests(_server, "GET", "/notifications"), 1);
        // This message would mean that the failed request is still counted as running and holds up
        // the fetch.
        QVERIFY(!logged(capture, QStringLiteral("Notification request counter not zero.")));
    }

    // Three requests that must end before anything is sent: a verb that is not accepted, an
    // account that does not exist and a malformed address. None may leave the widget waiting for
    // an answer, which the fetch at the end proves.
    void testRefusedRequests()
    {
        ActivityWidget widget(_state);
        MessageCapture capture;
        QMetaObject::invokeMethod(&widget, "slotSendNotificationRequest", Q_ARG(QString, _name),
            Q_ARG(QString, _server.url().toString()), Q_ARG(QByteArray, "PATCH"), Q_ARG(int, 0));
        QVERIFY(logged(capture, QStringLiteral("Notification Links: Invalid verb:")));
        QMetaObject::invokeMethod(&widget, "slotSendNotificationRequest", Q_ARG(QString, QStringLiteral("nobody@nowhere")),
            Q_ARG(QString, _server.url().toString()), Q_ARG(QByteArray, "GET"), Q_ARG(int, 0));
        // A link that is no URL ends at once: fetches go on.
        QMetaObject::invokeMethod(&widget, "slotSendNotificationRequest", Q_ARG(QString, _name),
            Q_ARG(QString, QStringLiteral("http://[::1")), Q_ARG(QByteArray, "GET"), Q_ARG(int, 0));
        // Gives a request sent by mistake time to arrive before the log is expected to be empty.
        QTest::qWait(50);
        QCOMPARE(_server.requestLog().size(), 0);
        widget.slotRefreshNotifications();
        QTRY_COMPARE(countRequests(_server, "GET", "/notifications"), 1);
    }

    void testAccountWithoutActivities()
    {
        QVERIFY(control("POST", QStringLiteral("activity"), { { "user", _server.user() }, { "enabled", false } }));
        ActivityWidget widget(_state);
        // isVisible() is true only if the parents are shown as well, so the later checks need the
        // page on screen.
        widget.show();
        auto *label = widget.findChild<QLabel *>(QStringLiteral("_bottomLabel"));
        auto *list = widget.findChild<QListView *>(QStringLiteral("_activityList"));
        QVERIFY(label && list);
        QVERIFY(label->isHidden());
        QCOMPARE(list->minimumWidth(), 400);
        QVERIFY(list->alternatingRowColors());
        QSignalSpy hide(&widget, &ActivityWidget::hideActivityTab);
        widget.slotRefreshActivities();
        // wait() returns true only for a signal that arrives while it waits; the answer comes
        // through the event loop, so it cannot have arrived before.
        QVERIFY(hide.wait(30000));
        QCOMPARE(hide.first().first().toBool(), true);
        QCOMPARE(label->text(), QStringLiteral("<br/>Account %1 does not have activities enabled.").arg(_name));
        QVERIFY(label->isVisible());
        QVERIFY(list->isHidden());

        QVERIFY(control("POST", QStringLiteral("activity"), { { "user", _server.user() }, { "enabled", true } }));
        widget.slotRefreshActivities();
        QVERIFY(hide.wait(30000));
        // The spy keeps the first signal too, so the newest one is last().
        QCOMPARE(hide.last().first().toBool(), false);
        QVERIFY(label->isHidden());
        QVERIFY(list->isVisible());
    }

    // Feeds the widget through the progress dispatcher instead of a real sync. Signal and slots
    // share a thread, so each emit has taken effect when it returns and the checks need no
    // waiting.
    void testSyncFeed()
    {
        FolderMan man(nullptr, _clock.clock());
        // Owns the folder "theirs", whose events the widget of the first account must ignore.
        AccountStatePtr other(AccountManager::instance()->addAccount(serverAccount(_server)));
        FolderDefinition def;
        def.alias = QStringLiteral("mine");
        def.localPath = _env.path(QStringLiteral("mine/"));
        def.targetPath = QStringLiteral("/");
        QDir().mkpath(def.localPath);
        Folder *mine = man.addFolder(_state, def);
        // The same definition is reused: alias and local path change, the target path stays.
        def.alias = QStringLiteral("theirs");
        def.localPath = _env.path(QStringLiteral("theirs/"));
        QDir().mkpath(def.localPath);
        QVERIFY(mine && man.addFolder(other.data(), def));

        ActivityWidget widget(_state);
        // Builds a finished item. originalFile is set along with file, so that both name the same
        // path.
        auto item = [](const QString &file, SyncFileItem::Status status, const QString &error = QString()) {
            auto i = SyncFileItemPtr::create();
            i->file = file;
            i->originalFile = file;
            i->status = status;
            i->errorString = error;
            return i;
        };
        ProgressDispatcher *dispatcher = ProgressDispatcher::instance();
        emit dispatcher->itemCompleted(QStringLiteral("theirs"), item(QStringLiteral("x.txt"), SyncFileItem::Success));
        emit dispatcher->itemCompleted(QStringLiteral("nowhere"), item(QStringLiteral("x.txt"), SyncFileItem::Success));
        // Neither another account's folder nor an unknown alias adds anything, not even a summary
        // row.
        QCOMPARE(widget.model()->rowCount(), 0);

        emit dispatcher->itemCompleted(QStringLiteral("mine"), item(QStringLiteral("a.txt"), SyncFileItem::Success));
        emit dispatcher->itemCompleted(QStringLiteral("mine"), item(QStringLiteral("c.txt"), SyncFileItem::Conflict, QStringLiteral("Conflict")));
        emit dispatcher->itemCompleted(QStringLiteral("mine"), item(QStringLiteral("i.txt"), SyncFileItem::FileIgnored, QStringLiteral("ignored")));
        emit dispatcher->syncError(QStringLiteral("mine"), QStringLiteral("Folder error"), ErrorCategory::Normal);
        emit dispatcher->syncError(QStringLiteral("theirs"), QStringLiteral("Not mine"), ErrorCategory::Normal);

        const ActivityListModel &model = *widget.model();
        const QModelIndex synced = rowWithSubject(model, QString());
        QVERIFY(rowWithSubject(model, QStringLiteral("Conflict")).isValid());
        QVERIFY(rowWithSubject(model, QStringLiteral("Folder error")).isValid());
        QVERIFY(!rowWithSubject(model, QStringLiteral("Not mine")).isValid());
        // The conflict and the folder error. The synced file is not among them, and neither is the
        // ignored one.
        QCOMPARE(model.errorEntries().size(), 2);
        bool sawSynced = false;
        // The row of a synced file is recognised by its message, since it has no subject to search
        // for.
        for (int row = 0; row < model.rowCount(); ++row)
            sawSynced |= model.index(row).data(ActivityListModel::MessageRole).toString() == QLatin1String("Synced a.txt");
        QVERIFY(sawSynced);
        Q_UNUSED(synced)

        // One date format on the page, for the folder's errors as for its items.
        const QRegularExpression pageDate(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"));
        // One entry came from the folder and one from an item, two ways into the list that must
        // give the same date text.
        for (const QString &subject : { QStringLiteral("Folder error"), QStringLiteral("Conflict") }) {
            const QString date = rowWithSubject(model, subject).data(ActivityListModel::DateTextRole).toString();
            QVERIFY2(pageDate.match(date).hasMatch(), qPrintable(subject + QLatin1String(": ") + date));
        }

        // The sync item reveals the folder's local directory; the error shows the folder's short path.
        const QModelIndex error = rowWithSubject(model, QStringLiteral("Folder error"));
        QCOMPARE(error.data(ActivityListModel::MessageRole).toString(), mine->shortGuiLocalPath());
        QCOMPARE(rowWithSubject(model, QStringLiteral("Conflict")).data(ActivityListModel::FilePathRole).toString(), mine->cleanPath());

        // The end of a run reports its conflict files.
        QSignalSpy conflicts(dispatcher, &ProgressDispatcher::folderConflicts);
        // Carries nothing but the status, so the conflict file reported below must come from the
        // items the widget saw earlier.
        ProgressInfo done;
        done._status = ProgressInfo::Done;
        emit dispatcher->progressInfo(QStringLiteral("mine"), done);
        QCOMPARE(conflicts.count(), 1);
        QCOMPARE(conflicts.first().at(0).toString(), QStringLiteral("mine"));
        // "a.txt", "i.txt" and the folder error are left out: of the events sent above, one was a
        // conflict.
        QCOMPARE(conflicts.first().at(1).toStringList(), QStringList({ "c.txt" }));

        // A run that reads the whole disk drops the folder's old errors when it reconciles.
        ProgressInfo reconcile;
        reconcile._status = ProgressInfo::Reconcile;
        emit dispatcher->progressInfo(QStringLiteral("mine"), reconcile);
        // Both entries go, the folder's own error as well as the conflict.
        QCOMPARE(model.errorEntries().size(), 0);

        // The account was added for this test; later ones expect a single account again.
        AccountManager::instance()->deleteAccount(other.data());
    }

    void testReconcileOfARunThatTrustsTheJournal()
    {
        FolderMan man(nullptr, _clock.clock());
        FolderDefinition def;
        def.alias = QStringLiteral("partial");
        def.localPath = _env.path(QStringLiteral("partial/"));
        def.targetPath = QStringLiteral("/partial");
        // Writing a file creates the remote directory the folder points to, so that the run has
        // something to sync with.
        QVERIFY(_server.writeUserFile(_server.user(), QStringLiteral("partial/.keep"), "x"));
        QVERIFY(QDir().mkpath(def.localPath + QLatin1String("read")));
        QVERIFY(QDir().mkpath(def.localPath + QLatin1String("unread")));
        Folder *folder = man.addFolder(_state, def);
        QVERIFY(folder);
        // Both files exist on disk while "gone.txt" is never created, which is the difference the
        // reconcile step has to notice.
        for (const QString &file : { QStringLiteral("read/x.txt"), QStringLiteral("unread/y.txt") }) {
            QFile f(folder->path() + file);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }

        ActivityWidget widget(_state);
        // Reported as errors by hand, before the run, so the list starts with three known entries.
        for (const QString &file : { QStringLiteral("gone.txt"), QStringLiteral("read/x.txt"), QStringLiteral("unread/y.txt") }) {
            auto i = SyncFileItemPtr::create();
            i->file = file;
            i->originalFile = file;
            i->status = SyncFileItem::NormalError;
            i->errorString = QStringLiteral("failed ") + file;
            emit ProgressDispatcher::instance()->itemCompleted(QStringLiteral("partial"), i);
        }
        QCOMPARE(widget.model()->errorEntries().size(), 3);

        // This run reads only "read" from the disk: the entry of a file that is gone and the one below "read"
        // go when it reconciles, the one below "unread" stays.
        int reconciles = 0;
        // The lambda refers to a local variable, while the connection lasts as long as the test
        // object; hence the explicit disconnect further down.
        QMetaObject::Connection counting = connect(ProgressDispatcher::instance(), &ProgressDispatcher::progressInfo, this,
            [&reconciles](const QString &, const ProgressInfo &progress) { reconciles += progress.status() == ProgressInfo::Reconcile; });
        SyncEngine &engine = folder->syncEngine();
        // Limits the reading of the disk to this path; for everything else the run relies on its
        // journal.
        engine.setLocalDiscoveryOptions(DatabaseAndFilesystem, { QByteArray("read/x.txt") });
        // Created before the start, so that the signal cannot be missed.
        QSignalSpy finished(&engine, &SyncEngine::finished);
        engine.startSync();
        QVERIFY(finished.wait(60000));
        // Confirms that the run kept to the partial mode. After a complete read the entry below
        // "unread" would rightly go, and the result would say nothing.
        QCOMPARE(engine.previousDiscoveryStyle(), DatabaseAndFilesystem);
        disconnect(counting);
        // Shows that the widget was told about the reconcile step at all.
        QVERIFY(reconciles > 0);
        QStringList left;
        for (const Activity &a : widget.model()->errorEntries()) {
            // The entries made above have subjects beginning with "failed ", taken from their
            // error text, which sets them apart from those of the run.
            if (a._subject.startsWith(QLatin1String("failed "))) // the run's own outcome adds entries too
                left << a._file;
        }
        QCOMPARE(left, QStringList({ "unread/y.txt" }));
    }
};

// Creates the application object that widgets need and runs the tests. The moc output is included
// after it because a class with Q_OBJECT is declared in this source file rather than in a header.
QTEST_MAIN(TestActivityWidget)
#include "testactivitywidget.moc"
