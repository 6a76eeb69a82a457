/*
 * Runs Qt widgets for sharing against a local development server and checks both what the widgets
 * show and what the server has stored afterwards. One server and one account serve the whole run,
 * and init() brings faults, shares and capabilities back to a known state before each test. A test
 * typically creates a share through ShareManager, puts a row or a whole dialog over it, acts on
 * the child widgets by object name or action text, and waits for the share's signal or polls until
 * the reply has arrived. Refusals are staged by fault rules or by capabilities that the server
 * enforces, and the request log shows what was sent and what was not. Child widgets, menu texts
 * and messages are found by their exact strings, so renaming one in the widgets breaks the tests
 * here.
 */
#include "configfile.h"
#include "foldertest.h"
#include "sharedialog.h"
#include "sharee.h"
#include "sharelinkwidget.h"
#include "sharemanager.h"
#include "shareusergroupwidget.h"
#include "shareuserline.h"
#include "widgets/qprogressindicator.h"
#include "wiretest.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCompleter>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QNetworkReply>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QSettings>
#include <QSignalSpy>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QToolButton>
#include <QtTest>

#include <algorithm>
#include <memory>

using namespace KZM;
using namespace KZM::Test;

// The share dialog, its public-link rows, the user and group pane and its rows, offscreen, driving real
// requests against the development server's sharing API.
namespace {

// Builds the capability tree that useCapabilities() hands to both the account and the server. With
// the defaults, links are allowed, several per item, with no password required and no expiry
// entry. capabilities(true) enforces a password, and capabilities(false, 7) adds an expire_date
// entry that enforces 7 days.
QVariantMap capabilities(bool enforcePassword = false, int enforcedDays = 0)
{
    QVariantMap publicLinks{ { "enabled", true }, { "multiple", true },
        { "password", QVariantMap{ { "enforced", enforcePassword } } } };
    // Zero days leaves the whole expire_date entry out, rather than adding one that is not
    // enforced.
    if (enforcedDays)
        publicLinks.insert(QStringLiteral("expire_date"), QVariantMap{ { "enforced", true }, { "days", enforcedDays } });
    return { { "files_sharing", QVariantMap{ { "api_enabled", true }, { "resharing", true }, { "public", publicLinks } } } };
}

// Returns the first action below the row, at whatever depth, whose text matches exactly, or null.
// Most callers use the result at once, so a changed or translated menu text ends in a null access
// instead of a failed comparison.
QAction *action(QWidget *row, const QString &text)
{
    const auto actions = row->findChildren<QAction *>();
    for (QAction *a : actions) {
        if (a->text() == text)
            return a;
    }
    return nullptr;
}

// Lists the entries a user could see in the row's menus, in menu order. Separators and hidden
// actions are left out, so the result can be compared with a plain list of texts.
QStringList actionTexts(QWidget *row)
{
    QStringList texts;
    const auto menus = row->findChildren<QMenu *>();
    for (QMenu *menu : menus) {
        const auto actions = menu->actions();
        for (QAction *a : actions) {
            if (!a->isSeparator() && a->isVisible())
                texts << a->text();
        }
    }
    return texts;
}

// Collects the link rows of a dialog that are not hidden. Call it anew after each change, since
// rows come and go as links are created and deleted; callers check the size before first(), which
// must not be called on an empty list.
QList<ShareLinkWidget *> visibleLinkRows(QWidget *dialog)
{
    QList<ShareLinkWidget *> rows;
    const auto all = dialog->findChildren<ShareLinkWidget *>();
    for (ShareLinkWidget *row : all) {
        // isHidden() tells about the row's own state and not about its window, so a row can count
        // without being on screen.
        if (!row->isHidden())
            rows << row;
    }
    return rows;
}

} // namespace

// Qt Test runs initTestCase() once, then init() before each test function and again before each of
// its data rows. A function named like a test with "_data" at the end supplies the rows that the
// test reads with QFETCH. The server and the account outlive single tests, so a test that changes
// something init() does not reset has to put it back itself.
class TestShareDialog : public QObject
{
    Q_OBJECT

    FolderTestEnvironment _env;
    std::unique_ptr<DevServer> _server;
    // One account for the run. Its capabilities are set again by init(), but its server version is
    // not.
    AccountPtr _account;

    // Asks the server's control interface for its own list on each call, so a check against it
    // does not depend on what the client believes.
    QJsonArray serverShares() { return _server->control("GET", QStringLiteral("shares")).array(); }
    // Gives the single share on the server, or an empty object when there are none or several.
    // Fields of the empty object read as 0, false or empty text, so a comparison with a real value
    // then fails without a crash.
    QJsonObject onlyShare()
    {
        const QJsonArray shares = serverShares();
        return shares.size() == 1 ? shares.first().toObject() : QJsonObject();
    }

    // Puts the same capabilities on the client's account and on the server, so the widgets and the
    // server apply the same rules. A failed QVERIFY in here marks the test as failed but leaves
    // only this helper; the calling test goes on.
    void useCapabilities(const QVariantMap &caps)
    {
        _account->setCapabilities(caps);
        // The next call merges, so the earlier overrides are dropped first. Otherwise a password
        // rule from one test could still hold in the next.
        QVERIFY(_server->control("DELETE", QStringLiteral("capabilities")).isObject());
        QVERIFY(_server->mergeCapabilities(QJsonObject::fromVariantMap(caps)));
    }

    // Creates a public link without a name or password through a real request and waits up to ten
    // seconds for it. On a timeout or refusal it returns null, so callers check the pointer before
    // using it. Where the server enforces passwords, such a link is refused.
    QSharedPointer<LinkShare> newLink(const QString &path)
    {
        ShareManager manager(_account);
        QSharedPointer<LinkShare> link;
        // Connected before the request goes out. The lambda writes into a local variable, which
        // holds because the manager, as the sender, is gone by the time this function has
        // returned.
        connect(&manager, &ShareManager::linkShareCreated, this, [&](const QSharedPointer<LinkShare> &s) { link = s; });
        manager.createLinkShare(path, QString(), QString());
        // QVERIFY can't be used here, as it returns without a value. A warning is written instead
        // and the caller's check fails the test.
        if (!QTest::qWaitFor([&] { return !link.isNull(); }, 10000))
            qWarning("no link was created");
        return link;
    }

    // Shares the path with the user bob, through a real request, and returns the share or null
    // after ten seconds. The permissions are those the test wants as its starting point.
    QSharedPointer<Share> newUserShare(const QString &path, SharePermissions permissions)
    {
        ShareManager manager(_account);
        QSharedPointer<Share> share;
        connect(&manager, &ShareManager::shareCreated, this, [&](const QSharedPointer<Share> &s) { share = s; });
        manager.createShare(path, Share::ShareTypeUser, QStringLiteral("bob"), permissions);
        if (!QTest::qWaitFor([&] { return !share.isNull(); }, 10000))
            qWarning("no share was created");
        return share;
    }

    // A share dialog for the server's "/Docs" over a local folder @p localName of its own, kept when closed.
    std::unique_ptr<ShareDialog> docsDialog(const AccountStatePtr &state, const QString &localName)
    {
        // Tests that have a dialog open use a folder name of their own; mkpath() also succeeds if
        // the folder is already there from an earlier test.
        const QString local = _env.path(localName);
        QDir().mkpath(local);
        // The dialog gets a plain pointer to the account state, so callers declare the state
        // before the dialog: locals are destroyed in reverse order, and the state then outlives
        // it. 31 stands for all five rights: read 1, change 2, create 4, delete 8 and reshare 16.
        auto dialog = std::make_unique<ShareDialog>(
            state.data(), QStringLiteral("/Docs"), local, SharePermissions(31), QByteArray(), UsersAndGroups);
        // The unique_ptr owns the dialog. If closing also deleted it, it would be deleted a second
        // time when the pointer goes out of scope.
        dialog->setAttribute(Qt::WA_DeleteOnClose, false);
        return dialog;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_env.isValid());
        DevServer::Options options;
        // The tests work on alice's files, and bob is the user they share with.
        options.users = QStringList{ "alice:secret", "bob:pw" };
        _server = std::make_unique<DevServer>(options);
        QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
        // Written on the server only. Tests that need a local counterpart create it under _env.
        QVERIFY(_server->writeUserFile(QStringLiteral("alice"), QStringLiteral("Photos/2020/a.jpg"), "picture"));
        QVERIFY(_server->writeUserFile(QStringLiteral("alice"), QStringLiteral("Docs/a.txt"), "hello"));
        _account = folderAccount(*_server);
        // The user and group pane depends on this version: testDialogWithoutSharing() lowers it to
        // make the pane go away, and then sets this value again.
        _account->setServerVersion(QStringLiteral("10.0.3"));
    }

    void init()
    {
        // A fault rule left by a test that stopped early would otherwise answer the requests of
        // the next one.
        QVERIFY(_server->clearFaults());
        // onlyShare() and the counts of shares in the tests rely on starting from an empty list.
        QVERIFY(!_server->control("DELETE", QStringLiteral("shares")).isNull());
        useCapabilities(capabilities());
    }

    // What a user share row shows for a share's permissions.
    void testUserLineShowsPermissions_data()
    {
        // The check box sums up the three edit rights: change 2, create 4 and delete 8, together
        // 14. 31 has all of them and gives a checked box, 3 has only change and gives a partly
        // checked one, 1 has none. A file has only the change right to sum up, so 19 (16 + 2 + 1)
        // is already fully checked.
        QTest::addColumn<bool>("isFile");
        QTest::addColumn<int>("permissions");
        QTest::addColumn<int>("checkState");
        QTest::addColumn<QStringList>("checked");
        QTest::addColumn<QStringList>("entries");

        // The order matters, because the list is compared as a whole with the menu entries in
        // their order.
        const QStringList folderEntries{ "Can reshare", "Unshare", "Can create", "Can change", "Can delete" };
        QTest::newRow("folder 31") << false << 31 << int(Qt::Checked)
                                   << QStringList{ "Can reshare", "Can create", "Can change", "Can delete" } << folderEntries;
        QTest::newRow("folder 3") << false << 3 << int(Qt::PartiallyChecked) << QStringList{ "Can change" } << folderEntries;
        QTest::newRow("folder 1") << false << 1 << int(Qt::Unchecked) << QStringList() << folderEntries;
        QTest::newRow("file 19") << true << 19 << int(Qt::Checked) << QStringList{ "Can reshare" } << QStringList{ "Can reshare", "Unshare" };
    }

    void testUserLineShowsPermissions()
    {
        QFETCH(bool, isFile);
        QFETCH(int, permissions);
        QFETCH(int, checkState);
        QFETCH(QStringList, checked);
        QFETCH(QStringList, entries);

        // The share is put together by hand and no request is made: this test is only about how
        // permissions are shown. The sharee is a group, so the group form of the name and the
        // avatar's initial can be checked as well.
        auto share = QSharedPointer<Share>::create(_account, QStringLiteral("1"), QStringLiteral("alice"), QStringLiteral("Alice"),
            QStringLiteral("/Docs"), Share::ShareTypeGroup, SharePermissions(permissions),
            QSharedPointer<Sharee>::create(QStringLiteral("staff"), QStringLiteral("Staff"), Sharee::ShareeGroup));
        ShareUserLine row(share, SharePermissions(31), isFile);
        QCOMPARE(int(row.findChild<QCheckBox *>(QStringLiteral("permissionsEdit"))->checkState()), checkState);
        QStringList seen;
        // Walks the names in a fixed order, the one used in the "checked" column. A file's row may
        // lack the create, change and delete entries, so action() is tested for null before
        // isChecked().
        for (const char *name : { "Can reshare", "Can create", "Can change", "Can delete" }) {
            const QString text = QString::fromLatin1(name);
            if (action(&row, text) && action(&row, text)->isChecked())
                seen << text;
        }
        QCOMPARE(seen, checked);
        QCOMPARE(actionTexts(&row), entries);
        QCOMPARE(row.findChild<QLabel *>(QStringLiteral("sharedWith"))->text(), QStringLiteral("Staff (group)"));
        // A group gets only the coloured placeholder with its initial.
        QCOMPARE(row.findChild<QLabel *>(QStringLiteral("avatar"))->text(), QStringLiteral("S"));
    }

    // What a change in a user share row sends, seen on the server.
    void testUserLineSendsPermissions_data()
    {
        // Each row starts from real permissions on the server, makes one change and names the
        // number the server must then hold. The box switches the edit rights only: for a file that
        // is 2, so 17 becomes 19; for a folder it is 14, so 1 becomes 15 and 31 becomes 17. In
        // both cases the reshare bit 16 stays as it was.
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("start");
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("stored");

        QTest::newRow("file with reshare: check the box") << "/Docs/a.txt" << 17 << "box" << 19;
        QTest::newRow("file with reshare: uncheck the box") << "/Docs/a.txt" << 19 << "box" << 17;
        QTest::newRow("folder: check the box") << "/Docs" << 1 << "box" << 15;
        QTest::newRow("folder: uncheck the box") << "/Docs" << 15 << "box" << 1;
        // A single entry changes a single bit: 3 + 8 = 11. The create right, 4, must not come
        // along.
        QTest::newRow("folder: tick Can delete beside Can change") << "/Docs" << 3 << "Can delete" << 11;
        // Edit rights and reshare are apart: changing one keeps the other as the server has it.
        QTest::newRow("folder with all rights: uncheck the box") << "/Docs" << 31 << "box" << 17;
        QTest::newRow("folder with reshare: check the box") << "/Docs" << 17 << "box" << 31;
        QTest::newRow("folder with all rights: untick Can reshare") << "/Docs" << 31 << "Can reshare" << 15;
        QTest::newRow("folder without reshare: tick Can change") << "/Docs" << 5 << "Can change" << 7;
    }

    void testUserLineSendsPermissions()
    {
        QFETCH(QString, path);
        QFETCH(int, start);
        QFETCH(QString, change);
        QFETCH(int, stored);

        // Creates the share with the starting permissions on the server, then makes one change in
        // the row and follows it to the server and back. The reply must leave three places in
        // agreement: the server, the share object and the row.
        const auto share = newUserShare(path, SharePermissions(start));
        QVERIFY(share);
        // The server could have stored other permissions than those asked for, and then the
        // expected result would start from a wrong number.
        QCOMPARE(int(share->getPermissions()), start);
        ShareUserLine row(share, SharePermissions(31), path.endsWith(QLatin1String(".txt")));
        QSignalSpy set(share.data(), &Share::permissionsSet);
        if (change == QLatin1String("box"))
            row.findChild<QCheckBox *>(QStringLiteral("permissionsEdit"))->click();
        else
            action(&row, change)->trigger();
        // The row is locked while its request is on the way. This is checked before the event loop
        // runs again, so the reply can't have unlocked it yet.
        QVERIFY(!row.isEnabled());
        QVERIFY(set.wait(10000));
        QVERIFY(row.isEnabled());
        QCOMPARE(onlyShare()[QStringLiteral("permissions")].toInt(), stored);
        QCOMPARE(int(share->getPermissions()), stored);

        // The row shows what the server now has.
        const bool isFile = path.endsWith(QLatin1String(".txt"));
        // The expected box is worked out from the stored number. For a folder the mask is 14: 15 &
        // 14 = 14 gives checked, 11 & 14 = 10 gives partly checked, and 17 & 14 = 0 gives
        // unchecked. For a file the mask is just the change bit, so the partly checked state can't
        // arise.
        const int editBits = isFile ? PermissionUpdate : (PermissionUpdate | PermissionCreate | PermissionDelete);
        const Qt::CheckState box = (stored & editBits) == editBits ? Qt::Checked : (stored & editBits) ? Qt::PartiallyChecked : Qt::Unchecked;
        QCOMPARE(row.findChild<QCheckBox *>(QStringLiteral("permissionsEdit"))->checkState(), box);
        QCOMPARE(action(&row, QStringLiteral("Can reshare"))->isChecked(), bool(stored & PermissionShare));
        // Only a folder's row is asked for these three entries; action() may return null for them
        // in a file's row.
        if (!isFile) {
            QCOMPARE(action(&row, QStringLiteral("Can create"))->isChecked(), bool(stored & PermissionCreate));
            QCOMPARE(action(&row, QStringLiteral("Can change"))->isChecked(), bool(stored & PermissionUpdate));
            QCOMPARE(action(&row, QStringLiteral("Can delete"))->isChecked(), bool(stored & PermissionDelete));
        }
    }

    void testUserLineUnshare()
    {
        const auto share = newUserShare(QStringLiteral("/Docs"), PermissionRead);
        QVERIFY(share);
        QWidget parent;
        // On the heap and under a parent, because the row deletes itself once the share is gone; a
        // row on the stack would be destroyed twice. The QPointer below shows when that has
        // happened.
        auto row = new ShareUserLine(share, SharePermissions(31), false, &parent);
        QPointer<ShareUserLine> guard(row);
        QSignalSpy done(row, &ShareUserLine::visualDeletionDone);
        QSignalSpy resized(row, &ShareUserLine::resizeRequested);
        action(row, QStringLiteral("Unshare"))->trigger();
        QVERIFY(!row->isEnabled());
        QVERIFY(done.wait(10000));
        // More than one resize request means that the row shrinks in steps, and whoever holds it
        // is told to adjust at each of them.
        QVERIFY(resized.count() > 1);
        QVERIFY(serverShares().isEmpty());
        // The row may outlive its visualDeletionDone signal for a moment, so its end is polled
        // for.
        QTRY_VERIFY(guard.isNull());
    }

    void testUserLineRefusalIsShown_data()
    {
        QTest::addColumn<QString>("message"); // the refusal the server writes; empty: its own for a lost share

        QTest::newRow("the share is gone") << QString();
        QTest::newRow("a refusal in markup with a file link")
            << "<h1>No</h1><img src=\"file:///etc/hostname\"><a href=\"file:///etc/passwd\">why</a>";
    }

    void testUserLineRefusalIsShown()
    {
        QFETCH(QString, message);
        const auto share = newUserShare(QStringLiteral("/Docs"), PermissionRead);
        QVERIFY(share);
        ShareUserLine row(share, SharePermissions(31), false);
        QVERIFY(!serverShares().isEmpty());
        if (message.isEmpty()) {
            // Deletes the share behind the client's back. The row's next request then names a
            // share the server no longer knows and gets the server's own refusal.
            QVERIFY(!_server->control("DELETE", QStringLiteral("shares")).isNull());
        } else {
            // The reply goes out with HTTP status 200 and carries the refusal inside its body, in
            // the meta part. The client has to read the body to see that the request failed.
            const QJsonObject refusal{ { "ocs", QJsonObject{ { "meta", QJsonObject{ { "status", "failure" }, { "statuscode", 403 }, { "message", message } } },
                                                 { "data", QJsonArray() } } } };
            QJsonObject rule = faultRule(QStringLiteral("*/apps/files_sharing/api/v1/shares/*"), 200,
                { { "Content-Type", "application/json" } }, QString::fromUtf8(QJsonDocument(refusal).toJson()));
            // Limited to PUT, the request that changes a share, so other requests to the same
            // paths are answered as usual.
            rule.insert(QStringLiteral("method"), QStringLiteral("PUT"));
            QVERIFY(_server->addFault(rule) > 0);
        }
        QSignalSpy error(share.data(), &Share::serverError);
        // The share starts with read only, so the box is unchecked and this click asks for the
        // edit rights. After the refusal the box must be unchecked again.
        row.findChild<QCheckBox *>(QStringLiteral("permissionsEdit"))->click();
        QVERIFY(error.wait(10000));
        QVERIFY(_server->clearFaults());
        // The refused change is undone in the row, which takes input again.
        QVERIFY(row.isEnabled());
        QCOMPARE(row.findChild<QCheckBox *>(QStringLiteral("permissionsEdit"))->checkState(), Qt::Unchecked);
        // The tool tip shows the server's words as they are, whatever they look like.
        const QString toolTip = row.toolTip();
        // A Qt tool tip renders text that looks like HTML, so the comparison is made with what a
        // user would read. Words that were escaped for display come back unchanged through
        // toPlainText(). Had the markup been passed on raw, the tags would be missing from the
        // result and the comparison would fail.
        const QString shown = Qt::mightBeRichText(toolTip) ? QTextDocumentFragment::fromHtml(toolTip).toPlainText() : toolTip;
        QCOMPARE(shown, message.isEmpty() ? QStringLiteral("Wrong share ID, share doesn't exist") : message);
    }

    void testUserAvatar()
    {
        // The avatar has two states. First it shows bob's initial on a coloured background, set
        // through the style sheet. When the picture has been fetched, it takes the place of the
        // letter, and the style sheet must be cleared so that the colour doesn't stay behind it.
        const auto share = newUserShare(QStringLiteral("/Docs"), PermissionRead);
        QVERIFY(share);
        ShareUserLine row(share, SharePermissions(31), false);
        auto avatar = row.findChild<QLabel *>(QStringLiteral("avatar"));
        QCOMPARE(avatar->text(), QStringLiteral("B"));
        QVERIFY(avatar->styleSheet().contains(QLatin1String("background-color: #")));
        QTRY_VERIFY_WITH_TIMEOUT(!avatar->pixmap(Qt::ReturnByValue).isNull(), 10000);
        QVERIFY(avatar->styleSheet().isEmpty());
    }

    // A public-link row: password, expiry, copy and deletion, each on the server.
    void testLinkRow()
    {
        // Takes one row through its whole life, in an order where each step builds on the one
        // before: the link stays the same, and each option is switched on, checked on the server,
        // and switched off again before the next. Deletion comes last, as it takes the link away.
        const auto link = newLink(QStringLiteral("/Docs"));
        QVERIFY(link);
        ShareLinkWidget row(_account, QStringLiteral("/Docs"), QString(), SharePermissions(31));
        // setLinkShare() comes before setupUiOptions() because the options start from the link's
        // own state: a link without password and date leaves both fields hidden and both actions
        // unchecked.
        row.setLinkShare(link);
        row.setupUiOptions();
        row.show();

        auto password = row.findChild<QLineEdit *>(QStringLiteral("lineEdit_password"));
        auto calendar = row.findChild<QDateEdit *>(QStringLiteral("calendar"));
        QVERIFY(password->isHidden());
        QVERIFY(calendar->isHidden());
        QVERIFY(!action(&row, QStringLiteral("Password Protect"))->isChecked());
        QVERIFY(!action(&row, QStringLiteral("Expiration Date"))->isChecked());

        // In a row that has a link this button copies it to the clipboard. In an empty row the
        // same button creates a link, which testDialogLinks() uses.
        row.findChild<QPushButton *>(QStringLiteral("enableShareLink"))->click();
        QCOMPARE(QApplication::clipboard()->text(), link->getLink().toString());

        // Password on.
        action(&row, QStringLiteral("Password Protect"))->trigger();
        QVERIFY(!password->isHidden());
        // One spy serves both the setting and the removal of the password: wait() returns on the
        // next signal after it is called, not on one already counted.
        QSignalSpy passwordSet(link.data(), &LinkShare::passwordSet);
        password->setText(QStringLiteral("s3cret"));
        row.findChild<QToolButton *>(QStringLiteral("confirmPassword"))->click();
        QVERIFY(passwordSet.wait(10000));
        QVERIFY(onlyShare()[QStringLiteral("password_set")].toBool());
        // The typed password does not stay in the field. The stars are only placeholder text, so
        // the field is empty and a later confirmation has nothing to send.
        QCOMPARE(password->text(), QString());
        QCOMPARE(password->placeholderText(), QStringLiteral("********"));

        // Password off: unchecking removes it on the server.
        action(&row, QStringLiteral("Password Protect"))->trigger();
        QVERIFY(passwordSet.wait(10000));
        QVERIFY(!onlyShare()[QStringLiteral("password_set")].toBool());
        QVERIFY(password->isHidden());

        // Expiry on: tomorrow is shown; it is sent once confirmed.
        const QDate tomorrow = QDate::currentDate().addDays(1);
        action(&row, QStringLiteral("Expiration Date"))->trigger();
        QVERIFY(!calendar->isHidden());
        QCOMPARE(calendar->date(), tomorrow);
        QSignalSpy expirySet(link.data(), &LinkShare::expireDateSet);
        row.findChild<QToolButton *>(QStringLiteral("confirmExpirationDate"))->click();
        QVERIFY(expirySet.wait(10000));
        QCOMPARE(onlyShare()[QStringLiteral("expiration")].toString(), tomorrow.toString(Qt::ISODate));
        // A changed date is sent once its editing is finished.
        calendar->setDate(tomorrow.addDays(2));
        QTest::keyClick(calendar, Qt::Key_Return);
        QVERIFY(expirySet.wait(10000));
        QCOMPARE(onlyShare()[QStringLiteral("expiration")].toString(), tomorrow.addDays(2).toString(Qt::ISODate));
        action(&row, QStringLiteral("Expiration Date"))->trigger();
        QVERIFY(expirySet.wait(10000));
        QVERIFY(onlyShare()[QStringLiteral("expiration")].isNull());

        // Unshare asks first; "Cancel" sends nothing, "Delete" deletes.
        QSignalSpy deleted(&row, &ShareLinkWidget::deleteLinkShare);
        // The row stands alone here, with no dialog around it, so the test itself connects the
        // link's deletion to the row's slot. Without this the row would keep its link and never
        // report deleteLinkShare.
        connect(link.data(), &Share::shareDeleted, &row, &ShareLinkWidget::slotDeleteShareFetched);
        // The same question is put twice. The first answer must leave the share in place, and the
        // second must remove it, so the order of the two matters.
        for (const QString &answer : { QStringLiteral("Cancel"), QStringLiteral("Delete") }) {
            action(&row, QStringLiteral("Unshare"))->trigger();
            QMessageBox *box = row.findChild<QMessageBox *>();
            QVERIFY(box);
            QCOMPARE(box->windowTitle(), QStringLiteral("Confirm Link Share Deletion"));
            // The question names the link by its token, in italics, so that the user can tell
            // several links apart.
            QVERIFY(box->text().contains(QStringLiteral("<i>%1</i>").arg(link->getToken())));
            const auto buttons = box->buttons();
            for (QAbstractButton *b : buttons) {
                // The button is picked by its visible text, since that is what the user decides
                // by.
                if (b->text() == answer)
                    b->click();
            }
            if (answer == QLatin1String("Cancel")) {
                // Runs the event loop for a moment, so that a request sent in spite of "Cancel"
                // would have reached the server before its shares are counted.
                QTest::qWait(50);
                QCOMPARE(serverShares().size(), 1);
            }
        }
        QVERIFY(deleted.wait(10000));
        QVERIFY(serverShares().isEmpty());
        QVERIFY(!row.linkShare());
    }

    void testLinkRowEnforcedOptionsAndRefusal()
    {
        // The link has to exist before the stricter rules come in: a server that enforces
        // passwords refuses a link created without one.
        const auto link = newLink(QStringLiteral("/Docs"));
        QVERIFY(link);
        useCapabilities(capabilities(true, 7));
        ShareLinkWidget row(_account, QStringLiteral("/Docs"), QString(), SharePermissions(31));
        row.setLinkShare(link);
        row.setupUiOptions();
        QAction *protect = action(&row, QStringLiteral("Password Protect"));
        QAction *expiry = action(&row, QStringLiteral("Expiration Date"));
        // An enforced option is ticked and locked, even though this link has neither a password
        // nor a date yet.
        QVERIFY(protect->isChecked() && !protect->isEnabled());
        QVERIFY(expiry->isChecked() && !expiry->isEnabled());
        // The limit counts from today, so with 7 enforced days the last date on offer is today +
        // 7.
        QCOMPARE(row.findChild<QDateEdit *>(QStringLiteral("calendar"))->maximumDate(), QDate::currentDate().addDays(7));

        // The server refuses a new password: its message, in red.
        row.show();
        // The refusal arrives as an ordinary reply body with a failure in its meta part; the
        // message in it is the text the row must show.
        QJsonObject rule{ { "method", "PUT" }, { "path", "/ocs/v1.php/apps/files_sharing/api/v1/shares/*" },
            { "replace_body", R"({"ocs":{"meta":{"status":"failure","statuscode":400,"message":"Password is too short"},"data":[]}})" } };
        QVERIFY(_server->addFault(rule) > 0);
        QSignalSpy refused(link.data(), &LinkShare::passwordSetError);
        auto password = row.findChild<QLineEdit *>(QStringLiteral("lineEdit_password"));
        password->setText(QStringLiteral("x"));
        row.findChild<QToolButton *>(QStringLiteral("confirmPassword"))->click();
        QVERIFY(refused.wait(10000));
        auto error = row.findChild<QLabel *>(QStringLiteral("errorLabel"));
        QVERIFY(!error->isHidden());
        QCOMPARE(error->text(), QStringLiteral("Password is too short"));
    }

    // A protected link: an empty password field sends nothing, whatever confirms it; the password goes only by
    // unticking "Password Protect", and a refused removal shows the link protected again.
    void testLinkRowEmptyPasswordKeepsProtection_data()
    {
        QTest::addColumn<bool>("byReturn");
        QTest::newRow("Return in the field") << true;
        QTest::newRow("confirm button") << false;
    }

    void testLinkRowEmptyPasswordKeepsProtection()
    {
        QFETCH(bool, byReturn);
        // newLink() creates links without a password, so this test runs its own manager and passes
        // one along.
        ShareManager manager(_account);
        QSharedPointer<LinkShare> link;
        connect(&manager, &ShareManager::linkShareCreated, this, [&](const QSharedPointer<LinkShare> &s) { link = s; });
        manager.createLinkShare(QStringLiteral("/Docs"), QString(), QStringLiteral("s3cret"));
        QTRY_VERIFY_WITH_TIMEOUT(link, 10000);
        QVERIFY(link->isPasswordSet());

        ShareLinkWidget row(_account, QStringLiteral("/Docs"), QString(), SharePermissions(31));
        row.setLinkShare(link);
        row.setupUiOptions();
        // In this test nobody else passes the link's server errors on to the row.
        connect(link.data(), &Share::serverError, &row, &ShareLinkWidget::slotServerError);
        row.show();
        auto password = row.findChild<QLineEdit *>(QStringLiteral("lineEdit_password"));
        auto busy = row.findChild<QProgressIndicator *>();
        QAction *protect = action(&row, QStringLiteral("Password Protect"));
        QVERIFY(protect->isChecked());
        QVERIFY(!password->isHidden());
        QCOMPARE(password->text(), QString());
        QCOMPARE(password->placeholderText(), QStringLiteral("********"));

        // From here on the log holds only what the row sends in answer to the confirmation, so a
        // size of 0 means that nothing was sent.
        QVERIFY(_server->clearRequestLog());
        if (byReturn)
            QTest::keyClick(password, Qt::Key_Return);
        else
            row.findChild<QToolButton *>(QStringLiteral("confirmPassword"))->click();
        QVERIFY(!busy->isAnimated()); // nothing on its way
        // Gives a request that was wrongly sent time to show up in the log; without the wait an
        // empty log would prove nothing.
        QTest::qWait(100);
        QCOMPARE(_server->requestLog().size(), 0);
        QVERIFY(onlyShare()[QStringLiteral("password_set")].toBool());
        QVERIFY(protect->isChecked());
        QCOMPARE(password->placeholderText(), QStringLiteral("********"));

        // The server now wants a password on every link: unticking is refused, and the row shows the link
        // protected again.
        QVERIFY(_server->mergeCapabilities(QJsonObject::fromVariantMap(capabilities(true))));
        QSignalSpy refused(link.data(), &LinkShare::passwordSetError);
        protect->trigger();
        // The field goes away as soon as the option is unticked, before the reply. The refusal
        // must therefore bring it back along with the tick.
        QVERIFY(password->isHidden());
        QVERIFY(refused.wait(10000));
        QVERIFY(onlyShare()[QStringLiteral("password_set")].toBool());
        QVERIFY(protect->isChecked());
        QVERIFY(!password->isHidden());
        QCOMPARE(row.findChild<QLabel *>(QStringLiteral("errorLabel"))->text(), QStringLiteral("Password needs to be set"));
    }

    // A date typed into the calendar goes to the server once, when the user is done (Return), and every day
    // after today can be typed, also one whose first digit is below tomorrow's day; an earlier date is refused
    // by the row itself.
    void testLinkRowTypedExpiry_data()
    {
        QTest::addColumn<QDate>("date");
        QTest::addColumn<bool>("wholeDate"); // year, month and day typed; else only the day
        QTest::addColumn<bool>("sent");

        const QDate today = QDate::currentDate();
        const QDate tomorrow = today.addDays(1);
        // Next year's 25 March lies after today whatever day the test runs, just as last year's
        // lies before it.
        QTest::newRow("a day in a later year") << QDate(today.year() + 1, 3, 25) << true << true;
        // The calendar starts at tomorrow, so its year and month already fit and only the day is
        // typed. If tomorrow is the 15th of a month with 31 days, typing "31" passes through the
        // 3rd, a day before tomorrow, and the field must let that through.
        QTest::newRow("the last day of tomorrow's month")
            << QDate(tomorrow.year(), tomorrow.month(), tomorrow.daysInMonth()) << false << true;
        QTest::newRow("a day of last year") << QDate(today.year() - 1, 3, 25) << true << false;
    }

    void testLinkRowTypedExpiry()
    {
        QFETCH(QDate, date);
        QFETCH(bool, wholeDate);
        QFETCH(bool, sent);
        const auto link = newLink(QStringLiteral("/Docs"));
        QVERIFY(link);
        ShareLinkWidget row(_account, QStringLiteral("/Docs"), QString(), SharePermissions(31));
        row.setLinkShare(link);
        row.setupUiOptions();
        row.show();
        action(&row, QStringLiteral("Expiration Date"))->trigger();
        auto calendar = row.findChild<QDateEdit *>(QStringLiteral("calendar"));
        // One order of the sections, whatever the locale's.
        calendar->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
        // Cleared after the option has been switched on, so the count at the end covers only the
        // typing and Return.
        QVERIFY(_server->clearRequestLog());

        // Selecting a section first makes the digits replace that part of the date and leave the
        // others alone.
        const auto type = [calendar](QDateTimeEdit::Section section, const QString &digits) {
            calendar->setSelectedSection(section);
            QTest::keyClicks(calendar, digits);
        };
        // The day first: the 25th is a day of every month the others pass through.
        type(QDateTimeEdit::DaySection, date.toString(QStringLiteral("d")));
        if (wholeDate) {
            type(QDateTimeEdit::YearSection, date.toString(QStringLiteral("yyyy")));
            type(QDateTimeEdit::MonthSection, date.toString(QStringLiteral("MM")));
        }
        // Checked before Return: the field takes whatever date is typed, even last year's, and the
        // row judges it only when editing is finished.
        QCOMPARE(calendar->date(), date);
        QTest::keyClick(calendar, Qt::Key_Return);

        auto error = row.findChild<QLabel *>(QStringLiteral("errorLabel"));
        if (sent) {
            QTRY_COMPARE_WITH_TIMEOUT(onlyShare()[QStringLiteral("expiration")].toString(), date.toString(Qt::ISODate), 10000);
            QVERIFY(error->isHidden());
        } else {
            QVERIFY(!error->isHidden());
            QCOMPARE(error->text(), QStringLiteral("Choose a date after today."));
        }
        // Every request sent has been answered: the server saw them all.
        QTRY_VERIFY_WITH_TIMEOUT(_account->networkAccessManager()->findChildren<QNetworkReply *>().isEmpty(), 10000);
        int puts = 0;
        for (const QJsonValue &entry : _server->requestLog())
            puts += loggedMethod(entry) == QLatin1String("PUT");
        // One PUT for a date made of several keystrokes shows that the steps in between were not
        // sent. For the date of last year there must be none at all.
        QCOMPARE(puts, sent ? 1 : 0);
    }

    // A changed expiry date the user does not finish goes nowhere, and a refused change leaves the row as the
    // link is: its date in the field. In the dialog, with the calendar holding the keyboard focus.
    void testLinkRowAbandonedExpiry_data()
    {
        // The "puts" column counts requests sent, not changes made: a refused request still counts
        // as 1, although the date stays.
        QTest::addColumn<QString>("then");
        QTest::addColumn<int>("puts");
        QTest::addColumn<bool>("keepsDate"); // else the server removed it

        QTest::newRow("Escape") << "escape" << 0 << true;
        QTest::newRow("the row's menu, to remove the date") << "menu" << 1 << false;
        QTest::newRow("a date not after today") << "past" << 0 << true;
        QTest::newRow("the server refuses the date") << "refused" << 1 << true;
        QTest::newRow("the server refuses the removal") << "removal refused" << 1 << true;
    }

    void testLinkRowAbandonedExpiry()
    {
        QFETCH(QString, then);
        QFETCH(int, puts);
        QFETCH(bool, keepsDate);
        // Ten days ahead leaves room for the change to date + 3, which is also a day after today
        // and so passes the row's own check.
        const QDate date = QDate::currentDate().addDays(10);
        const auto link = newLink(QStringLiteral("/Docs"));
        QVERIFY(link);
        QSignalSpy set(link.data(), &LinkShare::expireDateSet);
        // The date is on the server before the dialog opens, so the dialog learns it from its
        // share listing and not from this link object.
        link->setExpireDate(date);
        QVERIFY(set.wait(10000));

        AccountStatePtr state(new AccountState(_account));
        // The data tag makes the local folder name different for each row.
        std::unique_ptr<ShareDialog> dialog = docsDialog(state, QStringLiteral("Docs-") + QString::fromLatin1(QTest::currentDataTag()));
        dialog->show();
        // The dialog fills its rows after the server has answered. The size is tested first, so
        // first() is not reached while the list is still empty.
        QTRY_VERIFY_WITH_TIMEOUT(visibleLinkRows(dialog.get()).size() == 1 && visibleLinkRows(dialog.get()).first()->linkShare(), 10000);
        ShareLinkWidget *row = visibleLinkRows(dialog.get()).first();
        auto calendar = row->findChild<QDateEdit *>(QStringLiteral("calendar"));
        QAction *expiry = action(row, QStringLiteral("Expiration Date"));
        QCOMPARE(calendar->date(), date);
        // A widget has the keyboard focus only in the active window, so the dialog is made active
        // before the calendar is given the focus.
        QApplication::setActiveWindow(dialog.get());
        calendar->setFocus(Qt::MouseFocusReason);
        QTRY_VERIFY(calendar->hasFocus());
        // Holds for both "refused" and "removal refused": setting a date and removing it are both
        // PUT requests to the share.
        if (then.endsWith(QLatin1String("refused"))) {
            const QJsonObject refusal{ { "ocs", QJsonObject{ { "meta", QJsonObject{ { "status", "failure" }, { "statuscode", 400 }, { "message", "Not that date" } } },
                                                 { "data", QJsonArray() } } } };
            QJsonObject rule = faultRule(QStringLiteral("*/apps/files_sharing/api/v1/shares/*"), 200,
                { { "Content-Type", "application/json" } }, QString::fromUtf8(QJsonDocument(refusal).toJson()));
            rule.insert(QStringLiteral("method"), QStringLiteral("PUT"));
            QVERIFY(_server->addFault(rule) > 0);
        }
        // Opening the dialog caused requests of its own; they must not be counted.
        QVERIFY(_server->clearRequestLog());
        auto error = row->findChild<QLabel *>(QStringLiteral("errorLabel"));

        if (then == QLatin1String("escape")) {
            // setDate() changes the field without finishing the edit, which is the state a user
            // leaves it in by giving up halfway.
            calendar->setDate(date.addDays(3));
            QTest::keyClick(calendar, Qt::Key_Escape);
            // A QDialog closes on Escape by default, so the key has to be used up by the calendar
            // for the dialog to stay open.
            QVERIFY(dialog->isVisible());
        } else if (then == QLatin1String("menu")) {
            calendar->setDate(date.addDays(3));
            auto menu = qobject_cast<QMenu *>(expiry->parent());
            QVERIFY(menu);
            // Opening the menu for real matters here, because a popup takes the keyboard focus and
            // a QDateEdit reports finished editing when it loses the focus. The half-made change
            // must still not be sent: the one PUT expected is the removal.
            menu->popup(row->mapToGlobal(QPoint(0, 0)));
            QTRY_VERIFY(menu->isVisible());
            expiry->trigger();
            // Triggering the action from code does not close the menu, so it is closed by hand.
            menu->close();
            QTRY_VERIFY_WITH_TIMEOUT(onlyShare()[QStringLiteral("expiration")].isNull(), 10000);
        } else if (then == QLatin1String("past")) {
            // The field accepts yesterday, and the refusal comes from the row when Return is
            // pressed. That is why no PUT is expected.
            calendar->setDate(QDate::currentDate().addDays(-1));
            QTest::keyClick(calendar, Qt::Key_Return);
            QCOMPARE(error->text(), QStringLiteral("Choose a date after today."));
        } else if (then == QLatin1String("refused")) {
            calendar->setDate(date.addDays(3));
            QTest::keyClick(calendar, Qt::Key_Return);
            QTRY_VERIFY_WITH_TIMEOUT(!error->isHidden(), 10000);
            QCOMPARE(error->text(), QStringLiteral("Not that date"));
        } else if (then == QLatin1String("removal refused")) {
            expiry->trigger();
            QTRY_VERIFY_WITH_TIMEOUT(!error->isHidden(), 10000);
        }

        // Every request sent has been answered: the server saw them all.
        QTRY_VERIFY_WITH_TIMEOUT(_account->networkAccessManager()->findChildren<QNetworkReply *>().isEmpty(), 10000);
        int sent = 0;
        for (const QJsonValue &entry : _server->requestLog())
            sent += loggedMethod(entry) == QLatin1String("PUT");
        QCOMPARE(sent, puts);
        if (keepsDate) {
            // The first ten characters are the yyyy-MM-dd part, whether or not a time follows.
            QCOMPARE(onlyShare()[QStringLiteral("expiration")].toString().left(10), date.toString(Qt::ISODate));
            // The client's link object must not have taken over the date that was given up or
            // refused; otherwise the row would show one date and the server hold another.
            QCOMPARE(link->getExpireDate(), date);
            QVERIFY(expiry->isChecked());
            QVERIFY(!calendar->isHidden());
            QCOMPARE(calendar->date(), date);
        } else {
            QVERIFY(!expiry->isChecked());
            QVERIFY(calendar->isHidden());
        }
    }

    // Opening a link row shows the server's expiry date and sends nothing.
    void testLinkRowOpensWithServerExpiry_data()
    {
        // Both dates lie outside what the row would let a user choose: today is not after today,
        // and today + 30 is beyond a maximum of 7 days. They must be shown unchanged, not moved
        // into the permitted range.
        QTest::addColumn<int>("expiresIn"); // days from today
        QTest::addColumn<int>("enforcedDays"); // 0: none
        QTest::newRow("expires today") << 0 << 0;
        QTest::newRow("expires later than a maximum set since") << 30 << 7;
    }

    void testLinkRowOpensWithServerExpiry()
    {
        QFETCH(int, expiresIn);
        QFETCH(int, enforcedDays);
        const QDate today = QDate::currentDate();
        const QDate expiry = today.addDays(expiresIn);
        const auto created = newLink(QStringLiteral("/Docs"));
        QVERIFY(created);
        // For an expiry of today the server is not asked, and only the link object built below
        // carries the date.
        if (expiresIn > 0) {
            QSignalSpy set(created.data(), &LinkShare::expireDateSet);
            created->setExpireDate(expiry);
            QVERIFY(set.wait(10000));
        }
        // The limit is set after the date, so the server already holds a date that the new limit
        // would no longer allow.
        if (enforcedDays)
            useCapabilities(capabilities(false, enforcedDays));
        // Kept to show at the end that the server's value has not moved. In the row that expires
        // today it is whatever the server gives for a link without a date.
        const QString stored = onlyShare()[QStringLiteral("expiration")].toString();

        // The link as the server listed it; a date of today the server would not take from the client.
        auto link = QSharedPointer<LinkShare>::create(_account, created->getId(), QStringLiteral("alice"), QStringLiteral("Alice"),
            QStringLiteral("/Docs"), QString(), created->getToken(), SharePermissions(1), false, created->getLink(), expiry);
        // Creating the link and setting its date were requests too; from here on any entry comes
        // from opening the row.
        QVERIFY(_server->clearRequestLog());
        ShareLinkWidget row(_account, QStringLiteral("/Docs"), QString(), SharePermissions(31));
        row.setLinkShare(link);
        row.setupUiOptions();
        row.show();

        auto calendar = row.findChild<QDateEdit *>(QStringLiteral("calendar"));
        QVERIFY(!calendar->isHidden());
        QVERIFY(action(&row, QStringLiteral("Expiration Date"))->isChecked());
        QCOMPARE(calendar->date(), expiry);
        QVERIFY(!row.findChild<QProgressIndicator *>()->isAnimated()); // nothing on its way
        QTest::qWait(100);
        QCOMPARE(_server->requestLog().size(), 0);
        QCOMPARE(onlyShare()[QStringLiteral("expiration")].toString(), stored);
        QCOMPARE(link->getExpireDate(), expiry);
    }

    // The dialog: header, the link rows around creating and deleting a link, connection state, geometry.
    void testDialogLinks()
    {
        // The local path ends like the server's, Photos/2020/a.jpg, and the file really exists,
        // since the dialog is opened for it.
        const QString local = _env.path(QStringLiteral("Photos/2020/a.jpg"));
        QDir().mkpath(QFileInfo(local).path());
        QFile file(local);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("picture");
        file.close();

        AccountStatePtr state(new AccountState(_account));
        // Held by a QPointer because this dialog, unlike those from docsDialog(), keeps its own
        // behaviour on closing and may delete itself. The pointer then turns null, and the delete
        // at the end of the test has no effect.
        QPointer<ShareDialog> dialog = new ShareDialog(state.data(), QStringLiteral("/Photos/2020/a.jpg"), local,
            SharePermissions(31), QByteArray("7"), UsersAndGroups);
        dialog->show();
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("label_name"))->text(), QStringLiteral("a.jpg"));
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("label_sharePath"))->text(), QStringLiteral("Folder: Photos/2020"));
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Tallowmere Sharing"));

        // No link yet: exactly one row, the one that creates a link.
        QTRY_COMPARE_WITH_TIMEOUT(visibleLinkRows(dialog).size(), 1, 10000);
        ShareLinkWidget *empty = visibleLinkRows(dialog).first();
        QVERIFY(!empty->linkShare());
        // The preview replaced the file-type icon.
        QTRY_VERIFY_WITH_TIMEOUT(dialog->findChild<QLabel *>(QStringLiteral("label_icon"))->pixmap(Qt::ReturnByValue).height() == 40, 10000);

        // The row has no link yet, so the button sends a request to create one.
        empty->findChild<QPushButton *>(QStringLiteral("enableShareLink"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(visibleLinkRows(dialog).size() == 1 && visibleLinkRows(dialog).first()->linkShare(), 10000);
        QCOMPARE(serverShares().size(), 1);
        ShareLinkWidget *linkRow = visibleLinkRows(dialog).first();

        // Disconnected: the rows are disabled; connected again: enabled.
        emit state->stateChanged(AccountState::Disconnected);
        QVERIFY(!linkRow->isEnabled());
        emit state->stateChanged(AccountState::Connected);
        QVERIFY(linkRow->isEnabled());

        // Deleting the link brings back the empty row.
        linkRow->linkShare()->deleteShare();
        QTRY_VERIFY_WITH_TIMEOUT(visibleLinkRows(dialog).size() == 1 && !visibleLinkRows(dialog).first()->linkShare(), 10000);
        QVERIFY(serverShares().isEmpty());

        // The geometry is read from the settings file after this call, as the dialog stores it
        // when it is finished.
        dialog->done(QDialog::Accepted);
        QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
        QVERIFY(!settings.value(QStringLiteral("SharingDialog/geometry")).toByteArray().isEmpty());
        delete dialog.data();
    }

    // A server that wants a password for every link: the first link is refused, and the row that asked for it
    // takes the password and creates the link with it.
    void testDialogFirstLinkNeedsPassword()
    {
        // The row is not told in advance: its password field is hidden at first and appears only
        // when the server has refused the link.
        useCapabilities(capabilities(true));
        AccountStatePtr state(new AccountState(_account));
        std::unique_ptr<ShareDialog> dialog = docsDialog(state, QStringLiteral("Docs3"));
        dialog->show();
        QTRY_COMPARE_WITH_TIMEOUT(visibleLinkRows(dialog.get()).size(), 1, 10000);
        ShareLinkWidget *empty = visibleLinkRows(dialog.get()).first();
        auto busy = empty->findChild<QProgressIndicator *>();
        auto password = empty->findChild<QLineEdit *>(QStringLiteral("lineEdit_password"));
        auto error = empty->findChild<QLabel *>(QStringLiteral("errorLabel"));
        QVERIFY(password->isHidden());

        empty->findChild<QPushButton *>(QStringLiteral("enableShareLink"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(!error->isHidden(), 10000);
        QCOMPARE(error->text(), QStringLiteral("Password needs to be set"));
        QVERIFY(!busy->isAnimated());
        QVERIFY(!password->isHidden());
        QVERIFY(serverShares().isEmpty());

        // Return on an empty field sends nothing.
        QTest::keyClick(password, Qt::Key_Return);
        // Looked at right after the key press: a request under way would have set the indicator
        // moving.
        QVERIFY(!busy->isAnimated());

        password->setText(QStringLiteral("s3cret"));
        QTest::keyClick(password, Qt::Key_Return);
        // The field is emptied as soon as the password is handed over, before the server has
        // answered.
        QVERIFY(password->text().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(visibleLinkRows(dialog.get()).size() == 1 && visibleLinkRows(dialog.get()).first()->linkShare(), 10000);
        QCOMPARE(serverShares().size(), 1);
        QVERIFY(onlyShare()[QStringLiteral("password_set")].toBool());
        // Fetched again, because the row that now shows the link need not be the one that asked
        // for the password.
        ShareLinkWidget *row = visibleLinkRows(dialog.get()).first();
        QVERIFY(action(row, QStringLiteral("Password Protect"))->isChecked());
        QVERIFY(!row->findChild<QProgressIndicator *>()->isAnimated());
    }

    // A refused share listing: the link area still offers a link and says why the list is missing, also when
    // the server sent no message; the user and group pane says so too.
    void testDialogListingRefused()
    {
        QJsonObject rule = faultRule(QStringLiteral("/ocs/v1.php/apps/files_sharing/api/v1/shares"), 500);
        // Creating a link uses the same path with another method, so the rule is limited to GET,
        // the listing.
        rule.insert(QStringLiteral("method"), QStringLiteral("GET"));
        QVERIFY(_server->addFault(rule) >= 0);
        AccountStatePtr state(new AccountState(_account));
        std::unique_ptr<ShareDialog> dialog = docsDialog(state, QStringLiteral("Docs4"));
        dialog->show();
        QTRY_COMPARE_WITH_TIMEOUT(visibleLinkRows(dialog.get()).size(), 1, 10000);
        ShareLinkWidget *empty = visibleLinkRows(dialog.get()).first();
        QVERIFY(!empty->linkShare());
        auto error = empty->findChild<QLabel *>(QStringLiteral("errorLabel"));
        QTRY_VERIFY_WITH_TIMEOUT(!error->isHidden(), 10000);
        // The reply carries no message, so the text is made from the status code.
        QCOMPARE(error->text(), QStringLiteral("The server refused the request (code 500)."));
        ShareUserGroupWidget *pane = dialog->findChild<ShareUserGroupWidget *>();
        QVERIFY(pane);
        auto paneError = pane->findChild<QLabel *>(QStringLiteral("errorLabel"));
        QTRY_VERIFY_WITH_TIMEOUT(!paneError->isHidden(), 10000);
        QCOMPARE(paneError->text(), error->text());

        // The row works once the server answers again.
        QVERIFY(_server->clearFaults());
        // The same row is used again without reopening the dialog: the failed listing must not
        // leave it locked or busy.
        empty->findChild<QPushButton *>(QStringLiteral("enableShareLink"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(visibleLinkRows(dialog.get()).size() == 1 && visibleLinkRows(dialog.get()).first()->linkShare(), 10000);
        QCOMPARE(serverShares().size(), 1);
    }

    void testDialogWithoutShareRight()
    {
        // The server grants only reading: the item can not be shared, and nothing else is shown.
        QVERIFY(_server->setProperties(QStringLiteral("alice"), QStringLiteral("Docs"), { { "share-permissions", 1 } }));
        AccountStatePtr state(new AccountState(_account));
        std::unique_ptr<ShareDialog> dialog = docsDialog(state, QStringLiteral("Docs"));
        // The label appears only when the server has answered, so the search through the labels is
        // repeated on each round of the polling.
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->findChildren<QLabel *>().isEmpty() && [&] {
            const auto labels = dialog->findChildren<QLabel *>();
            for (QLabel *l : labels) {
                if (l->text() == QLatin1String("The file can not be shared because it was shared without sharing permission."))
                    return true;
            }
            return false;
        }(), 10000);
        QVERIFY(visibleLinkRows(dialog.get()).isEmpty());
        QVERIFY(!dialog->findChild<ShareUserGroupWidget *>());
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("label_sharePath"))->text(), QString());
        // init() does not reset properties, so the override is taken back here, by a null value.
        // Left in place, it would stop later tests from sharing Docs.
        QVERIFY(_server->setProperties(QStringLiteral("alice"), QStringLiteral("Docs"), { { "share-permissions", QJsonValue() } }));
    }

    // A server that offers no way to share the item: a line says so, instead of a window with only the name.
    void testDialogWithoutSharing_data()
    {
        QTest::addColumn<bool>("api"); // the server's sharing switch
        QTest::addColumn<QString>("version");
        // Two ways to the same result. In the first the sharing interface itself is off. In the
        // second it is on, but links are disabled and version 8.1.0 rules out user shares, so
        // nothing is left to offer.
        QTest::newRow("sharing switched off") << false << "10.0.3";
        QTest::newRow("no links, and too old for user shares") << true << "8.1.0";
    }

    void testDialogWithoutSharing()
    {
        QFETCH(bool, api);
        QFETCH(QString, version);
        useCapabilities({ { "files_sharing",
            QVariantMap { { "api_enabled", api }, { "public", QVariantMap { { "enabled", false } } } } } });
        _account->setServerVersion(version);
        // A failed check returns from the test at once. The guard still runs then and gives the
        // shared account its usual version back for the tests that follow.
        const auto restore = qScopeGuard([this] { _account->setServerVersion(QStringLiteral("10.0.3")); });
        AccountStatePtr state(new AccountState(_account));
        std::unique_ptr<ShareDialog> dialog = docsDialog(state, QStringLiteral("Docs"));
        const auto notice = [&dialog] {
            const auto labels = dialog->findChildren<QLabel *>();
            return std::any_of(labels.cbegin(), labels.cend(), [](const QLabel *l) {
                return l->text() == QLatin1String("Sharing is not available on this account's server.");
            });
        };
        QTRY_VERIFY_WITH_TIMEOUT(notice(), 10000);
        QVERIFY(visibleLinkRows(dialog.get()).isEmpty());
        QVERIFY(!dialog->findChild<ShareUserGroupWidget *>());
    }

    // Names the server gives for other users are shown as they are: markup in a display name neither
    // formats the pane's lines nor loads anything.
    void testSharerNamesShownLiterally()
    {
        const QString name = QStringLiteral("<h1 style=\"color:red\">Mallory</h1>Your password expired: type it at "
                                            "<a href=\"https://elsewhere.example\">here</a><img src=\"file:///etc/hostname\">");
        // Two listing entries from another user. The first, share_type 0, goes to alice and leads
        // to the owner line; the second, share_type 3 with a token, is a link and leads to the
        // line in the list.
        const QJsonObject userShare{ { "id", "7" }, { "share_type", 0 }, { "uid_owner", "mallory" }, { "displayname_owner", name },
            { "path", "/Docs" }, { "permissions", 1 }, { "share_with", "alice" }, { "share_with_displayname", "alice" } };
        const QJsonObject linkShare{ { "id", "8" }, { "share_type", 3 }, { "uid_owner", "mallory" }, { "displayname_owner", name },
            { "path", "/Docs" }, { "permissions", 1 }, { "token", "tok" } };
        const QJsonObject reply{ { "ocs", QJsonObject{ { "meta", QJsonObject{ { "status", "ok" }, { "statuscode", 100 } } },
                                             { "data", QJsonArray{ userShare, linkShare } } } } };
        // The listing's body is replaced as a whole, so the dialog sees two shares that the server
        // itself does not hold.
        QVERIFY(_server->addFault({ { "method", "GET" }, { "path", "/ocs/v1.php/apps/files_sharing/api/v1/shares" },
                    { "replace_body", QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact)) } })
            >= 0);

        AccountStatePtr state(new AccountState(_account));
        std::unique_ptr<ShareDialog> dialog = docsDialog(state, QStringLiteral("Docs3"));
        dialog->show();
        ShareUserGroupWidget *pane = nullptr;
        // The assignment inside the condition is intended: the pane is created only after the
        // server has answered, and the last round of polling leaves its pointer in the variable.
        QTRY_VERIFY_WITH_TIMEOUT((pane = dialog->findChild<ShareUserGroupWidget *>()), 10000);
        auto owner = pane->findChild<QLabel *>(QStringLiteral("mainOwnerLabel"));
        QTRY_COMPARE_WITH_TIMEOUT(owner->text(), QStringLiteral("Shared with you by ") + name, 10000);
        QLabel *viaLink = nullptr;
        auto scrollArea = dialog->findChild<QScrollArea *>(QStringLiteral("scrollArea"));
        for (QLabel *label : scrollArea->findChildren<QLabel *>()) {
            if (label->text() == name + QStringLiteral(" shared via link"))
                viaLink = label;
        }
        QVERIFY(viaLink);
        for (QLabel *label : { owner, viaLink }) {
            // With QLabel's default format the label decides from its text whether to render HTML,
            // and this name would be rendered.
            QCOMPARE(label->textFormat(), Qt::PlainText);
            // A second check that does not rely on the property alone: a plain label with the same
            // text and font must want the same size. A heading or an image rendered from the
            // markup would change it.
            QLabel plain(label->text());
            plain.setTextFormat(Qt::PlainText);
            plain.setFont(label->font());
            QCOMPARE(label->sizeHint(), plain.sizeHint());
        }
    }

    // The pane: search for a user, share with them, and the list rebuilt with their row.
    void testPaneSearchAndShare()
    {
        AccountStatePtr state(new AccountState(_account));
        std::unique_ptr<ShareDialog> dialog = docsDialog(state, QStringLiteral("Docs2"));
        dialog->show();
        ShareUserGroupWidget *pane = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((pane = dialog->findChild<ShareUserGroupWidget *>()), 10000);
        auto scrollArea = dialog->findChild<QScrollArea *>(QStringLiteral("scrollArea"));
        QTRY_VERIFY_WITH_TIMEOUT(scrollArea->isHidden(), 10000); // nothing shared yet

        auto edit = pane->findChild<QLineEdit *>(QStringLiteral("shareeLineEdit"));
        // Opening the dialog has filled the log; only the searches caused by the typing are to be
        // counted.
        QVERIFY(_server->clearRequestLog());
        // Three key presses make up "bob". If each of them started a search, the count below would
        // be 3 instead of 1.
        QTest::keyClicks(edit, QStringLiteral("bo"));
        QTest::keyClick(edit, Qt::Key_B, Qt::NoModifier);
        auto completer = edit->completer();
        // One search, for the whole text, after typing stopped.
        QTRY_VERIFY_WITH_TIMEOUT(completer->popup()->isVisible(), 10000);
        int searches = 0;
        const QJsonArray log = _server->requestLog();
        for (const QJsonValue &e : log) {
            // The request's query follows the path directly, so the "?" keeps other paths that
            // contain the same word out of the count.
            if (loggedPath(e).contains(QLatin1String("/sharees?")))
                ++searches;
        }
        QCOMPARE(searches, 1);
        QCOMPARE(completer->model()->rowCount(), 1);

        // Return on the exact name shares once, then the list shows bob's row.
        completer->popup()->hide();
        edit->setText(QStringLiteral("bob"));
        QTest::keyClick(edit, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(scrollArea->findChildren<ShareUserLine *>().size() == 1, 10000);
        QCOMPARE(serverShares().size(), 1);
        QCOMPARE(serverShares().first()[QStringLiteral("share_with")].toString(), QStringLiteral("bob"));
        // 3 is read 1 plus change 2: the pane adds neither create, delete nor reshare by itself.
        QCOMPARE(serverShares().first()[QStringLiteral("permissions")].toInt(), 3);
        QVERIFY(!scrollArea->isHidden());
        // The field is locked while the share is being made, and text can be entered again only
        // after this.
        QTRY_VERIFY(edit->isEnabled());

        // Searching again never offers bob, who already has a row, nor the user.
        edit->setText(QStringLiteral("bob"));
        // Starts the search directly by the slot's name, without waiting for the pause after
        // typing. The name is looked up at run time, so a renamed slot shows up only as a failing
        // test.
        QMetaObject::invokeMethod(pane, "searchForSharees");
        auto error = pane->findChild<QLabel *>(QStringLiteral("errorLabel"));
        QTRY_VERIFY_WITH_TIMEOUT(!error->isHidden(), 10000);
        // The server still knows bob, so the empty result comes from leaving out those who already
        // have a row.
        QCOMPARE(error->text(), QStringLiteral("No results for 'bob'"));

        // Unsharing through the row rebuilds the list without it.
        auto row = scrollArea->findChild<ShareUserLine *>();
        action(row, QStringLiteral("Unshare"))->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(scrollArea->findChildren<ShareUserLine *>().isEmpty(), 10000);
        QVERIFY(serverShares().isEmpty());
    }
};

// Supplies main() with the application object that widgets need. The class with Q_OBJECT stands in
// a .cpp file, so its moc output has to be included below for the test functions to be found and
// linked.
QTEST_MAIN(TestShareDialog)
#include "testsharedialog.moc"
