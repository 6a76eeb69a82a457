/*
 * Drives the account settings page against a local development server and checks its labels,
 * menus, folder tree and the effects of its slots. A test function usually takes an account, adds
 * a folder, builds a page, calls the page's slots directly and reads widgets, model and journal.
 * Modal dialogs block their caller, so the helper that answers one must be armed before the call
 * that opens it. Results from the server arrive through the event loop, so tests wait for them
 * with signal spies or polling, mostly up to 30 seconds. FolderMan and accounts are rebuilt per
 * test, while the server and the files on it last for the whole run.
 */
#include "account.h"
#include "accountmanager.h"
#include "accountsettings.h"
#include "clientsideencryption.h"
#include "configfile.h"
#include "e2etest.h"
#include "folder.h"
#include "folderman.h"
#include "folderstatusdelegate.h"
#include "folderstatusmodel.h"
#include "foldertest.h"
#include "logger.h"
#include "sslerrordialog.h"
#include "syncengine.h"
#include "syncrun.h"
#include "testhelpers.h"
#include "ui_accountsettings.h"
#include "wiretest.h"

#include <KMessageWidget>

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QtTest>

#include <functional>
#include <memory>

using namespace KZM;
using namespace KZM::Test;

namespace {

// Clicks the button with @p text of the next message box that opens; @p seen gets its text.
void answerNextBox(const QString &text, QString *seen = nullptr)
{
    // The timer fires inside the event loop that the modal box starts, which is why this is called
    // before the code that opens the box. While no message box is active the function arms itself
    // again, so slow openings are covered too. The variable behind seen must live until the box
    // has been answered.
    QTimer::singleShot(0, [text, seen] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box) {
            answerNextBox(text, seen);
            return;
        }
        // The text is copied before the click, because the click ends the box and its owner may
        // then destroy it.
        if (seen)
            *seen = box->text();
        // Button texts may carry an ampersand that marks the shortcut letter, so "&Yes" has to
        // match "Yes". It is removed from a copy, and the button itself stays as it was.
        for (QAbstractButton *button : box->buttons()) {
            if (button->text().remove(QLatin1Char('&')) == text) {
                button->click();
                return;
            }
        }
        // No button has the wanted text: rejecting the box lets the blocked caller go on, so that
        // the test fails at its next check instead of hanging.
        box->reject();
    });
}

// Closes the next modal dialog that opens; @p title gets its window title.
void closeNextDialog(QString *title)
{
    // Works like answerNextBox but accepts any QDialog, and a message box is one as well. Two
    // helpers armed at the same time would therefore compete for the same dialog.
    QTimer::singleShot(0, [title] {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (!dialog) {
            closeNextDialog(title);
            return;
        }
        *title = dialog->windowTitle();
        // Rejecting counts as the user's Cancel, which is what the certificate tests use to refuse
        // a certificate.
        dialog->reject();
    });
}

// Ticks the trust box of the next certificate question that opens and accepts it.
void trustNextCertificate()
{
    // Polls every 10 ms until the active modal widget is a certificate dialog. Other modal dialogs
    // are left alone, and the helper keeps waiting behind them.
    QTimer::singleShot(10, [] {
        auto *dialog = qobject_cast<SslErrorDialog *>(QApplication::activeModalWidget());
        if (!dialog) {
            trustNextCertificate();
            return;
        }
        // The box is ticked before OK is pressed, since accepting ends the dialog. Both lookups
        // are used without a null check, so renaming the check box or dropping the button box
        // crashes the test here.
        dialog->findChild<QCheckBox *>(QStringLiteral("_cbTrustConnect"))->click();
        dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
    });
}

} // namespace

// QtTest runs the private slots in the order of their declaration on one object, with init()
// before and cleanup() after each test function and data row. The members therefore keep their
// values from test to test unless those two reset them.
class TestAccountSettings : public QObject
{
    Q_OBJECT

    FolderTestEnvironment _env;
    // One server serves the whole run, and cleanup() does not empty it. Files that one test writes
    // are still there for later ones, so a test that needs a name to be new on the server must use
    // one that no earlier test has created.
    DevServer _server;
    // Made in init() and dropped in cleanup(). Folder pointers from addFolder are good only while
    // this manager lives and the folder has not been removed.
    std::unique_ptr<FolderMan> _man;
    // Is not reset between tests, so local directories are never reused: the first folder of the
    // run gets f1/, the next f2/, also when it belongs to another test.
    int _dirCount = 0;

    // Hands out the page's generated widgets by reference, so that tests read labels and buttons
    // directly instead of searching for them by object name.
    static Ui::AccountSettings &ui(AccountSettings &page) { return *page._ui; }

    // Adds an account on the shared server without connecting it; tests that need the connection
    // call connectAccount themselves. cleanup() deletes the account again.
    AccountState *newAccount()
    {
        AccountState *state = AccountManager::instance()->addAccount(folderAccount(_server));
        return state;
    }

    // Joins a new local directory to the server folder given as remote, by default the root. The
    // account may still be disconnected. Tests that depend on the folder check the result for null
    // first.
    Folder *addFolder(AccountState *state, const QString &remote = QStringLiteral("/"))
    {
        FolderDefinition def;
        def.localPath = _env.path(QStringLiteral("f%1/").arg(++_dirCount));
        // The directory is created before the folder is added, so that the new folder finds its
        // local path in place.
        QDir().mkpath(def.localPath);
        def.targetPath = remote;
        return _man->addFolder(state, def);
    }

    // Makes the first row current, because the slots for the current folder take their target from
    // the selection and not from an argument.
    static void selectFirstRow(AccountSettings &page)
    {
        QTreeView *view = ui(page)._folderList;
        view->setCurrentIndex(view->model()->index(0, 0));
    }

    // Searches the direct children of the folder row only, so nested folders are not found.
    // Callers poll with isValid() until the server's listing has arrived, and look the index up
    // again after a change, since a plain QModelIndex does not survive a rebuilt list.
    static QModelIndex subfolderIndex(FolderStatusModel *model, const QModelIndex &folderRow, const QString &name)
    {
        for (int i = 0; i < model->rowCount(folderRow); ++i) {
            const QModelIndex idx = model->index(i, 0, folderRow);
            // The row kind is tested first, so the name is read only from rows that stand for a
            // subfolder and not from other rows under the folder.
            if (model->classify(idx) == FolderStatusModel::SubfolderRow && model->infoForIndex(idx)->_name == name)
                return idx;
        }
        return QModelIndex();
    }

    // The entries of the modal menu that opens while @p open runs; the menu is closed.
    static QStringList modalMenuEntries(const std::function<void()> &open)
    {
        QStringList entries;
        // The function lives behind a shared pointer because it has to schedule itself again from
        // inside its own timer, with one try fewer each time.
        auto capture = std::make_shared<std::function<void(int)>>();
        *capture = [&entries, capture](int tries) {
            auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            if (!menu) {
                // The limit on tries ends the polling when no menu comes up; the returned list is
                // then empty and the caller's comparison fails.
                if (tries > 0)
                    QTimer::singleShot(10, [capture, tries] { (*capture)(tries - 1); });
                return;
            }
            entries = texts(menu);
            menu->close();
        };
        // 200 tries at 10 ms apart give the menu about two seconds to open. The first try is
        // queued before open() runs, because open() does not return while the menu is showing.
        QTimer::singleShot(0, [capture] { (*capture)(200); });
        // Blocks in the menu's own event loop until the capture closes the menu, so entries is
        // filled when it returns. The function holds a shared pointer to itself; emptying it
        // afterwards breaks that cycle and lets it be freed.
        open();
        *capture = nullptr;
        return entries;
    }

    // The row of @p folder in the page's folder list; -1 when it has none.
    static int rowOf(AccountSettings &page, Folder *folder)
    {
        // Rows are matched by alias because the order of rows need not be the order in which a
        // test added its folders. The list also has a closing row for adding a folder, which
        // belongs to no folder.
        QAbstractItemModel *model = ui(page)._folderList->model();
        for (int row = 0; row < model->rowCount(); ++row) {
            if (model->index(row, 0).data(FolderStatusDelegate::AliasRole).toString() == folder->alias())
                return row;
        }
        return -1;
    }

    // The question that @p folder's run asked; null when none is open.
    static QMessageBox *questionOf(Folder *folder)
    {
        // Looks through the top-level windows rather than asking for the active modal widget, so
        // the question is found even when another window is in front. The folder's local path in
        // the text tells it from other message boxes.
        for (QWidget *window : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(window);
            if (box && box->isVisible() && box->text().contains(folder->shortGuiLocalPath()))
                return box;
        }
        return nullptr;
    }

    // A folder of @p state on the server folder @p remote, whose runs go on for minutes: they download 8 MB at
    // 50 KB/s. Null when the server's files could not be written.
    Folder *slowFolder(AccountState *state, const QString &remote)
    {
        // 40 files of 200,000 bytes make 8,000,000 bytes, which takes about 160 seconds at 50
        // KB/s. That is well beyond the 30-second waits, so a test can count on the run being busy
        // until it stops it.
        for (int i = 0; i < 40; ++i) {
            if (!_server.writeUserFile(_server.user(), remote + QStringLiteral("/f%1.bin").arg(i), QByteArray(200000, 'b')))
                return nullptr;
        }
        // The limit is written to the configuration before the folder exists, so it is in place
        // when the first run starts. It is a program setting and not one of this folder.
        ConfigFile cfg;
        cfg.setUseDownloadLimit(1);
        cfg.setDownloadLimit(50);
        // writeUserFile takes the path without a leading slash, while the folder's target path has
        // one; callers pass the form without it.
        return addFolder(state, QLatin1Char('/') + remote);
    }

    // The spy sees only signals sent after this call, so call it right after scheduling, before
    // the event loop runs again. A run that had already ended would make it wait the full 30
    // seconds and return false. True means that a run ended, not that it succeeded; tests that
    // care check syncResult() as well.
    static bool waitForRun(Folder *f)
    {
        QSignalSpy finished(f, &Folder::syncFinished);
        return finished.wait(30000);
    }

    // Opens the folder menu of row @p row and returns its entries; the menu stays open.
    static QMenu *folderMenu(AccountSettings &page, int row = 0)
    {
        // The row must be laid out and in view, because the menu is requested by position:
        // visualRect gives the row's place and its centre stands in for the mouse. This menu opens
        // without blocking, unlike the one on a subfolder row, which needs modalMenuEntries.
        QTreeView *view = ui(page)._folderList;
        const QRect rect = view->visualRect(view->model()->index(row, 0));
        // Menus closed before are deleted only later.
        qDeleteAll(view->findChildren<QMenu *>());
        // With the older menus deleted, the one found below can only come from this request, and
        // null means that none opened. For the same reason a pointer from an earlier call is
        // dangling once this function has been called again.
        page.slotCustomContextMenuRequested(rect.center());
        return view->findChild<QMenu *>();
    }

    // An account of @p https that trusts no certificate yet and asks the user about it.
    static AccountState *certificateAskingAccount(DevServer &https)
    {
        // The approved certificates are emptied and the asking handler is set before the account
        // is added, so that its first connection check already meets an unknown certificate and
        // opens the dialog.
        AccountPtr account = folderAccount(https);
        account->setApprovedCerts({});
        account->setSslErrorHandler(new SslDialogErrorHandler);
        return AccountManager::instance()->addAccount(account);
    }

    // The user cancels the certificate question of @p state's connection check: the account signs out.
    static bool cancelCertificateQuestion(AccountState *state)
    {
        // The title is compared only after the wait, because it is filled in while the wait runs
        // the event loop. Checking it proves that the account signed out over the certificate
        // question and not over some other dialog.
        QString title;
        closeNextDialog(&title);
        state->checkConnectivity();
        return QTest::qWaitFor([state] { return state->isSignedOut(); }, 30000)
            && title == QLatin1String("Untrusted Certificate");
    }

    // The entries the menu shows.
    static QStringList texts(QMenu *menu)
    {
        // Hidden entries are left out and disabled ones are marked, so a single list comparison
        // covers text, order, visibility and state. A greyed "Force sync now", for example, comes
        // out as "Force sync now (disabled)".
        QStringList out;
        for (QAction *a : menu->actions()) {
            if (!a->isVisible())
                continue;
            out << a->text() + (a->isEnabled() ? QString() : QStringLiteral(" (disabled)"));
        }
        return out;
    }

private slots:
    void initTestCase()
    {
        // The logger takes every message from the moment it exists (a folder's question posts through it); the
        // test's own handler stays, so that a test can expect a message whichever ran before it.
        const QtMessageHandler testHandler = qInstallMessageHandler(nullptr);
        Logger::instance();
        qInstallMessageHandler(testHandler);
        // A failed check in initTestCase makes QtTest skip the test functions, so a missing
        // directory or server is reported once instead of in every test.
        QVERIFY(_env.isValid());
        QVERIFY2(_server.isRunning(), qPrintable(_server.errorString()));
    }

    // Every test starts with a folder manager that has no folders from the test before.
    void init()
    {
        _man = std::make_unique<FolderMan>();
    }

    // QtTest calls this also after a failed test, so whatever the test left behind goes away here.
    // The folder manager goes first, because its folders refer to the accounts that are deleted
    // next.
    void cleanup()
    {
        _man.reset();
        // The loop runs over its own copy of the list, since deleteAccount takes entries out of
        // the manager's list meanwhile.
        const auto accounts = AccountManager::instance()->accounts();
        for (const AccountStatePtr &s : accounts)
            AccountManager::instance()->deleteAccount(s.data());
        // Settings that a test changed, such as the download limit of slowFolder, must not reach
        // the next test.
        _env.clearSettings();
    }

    // The page is built before the account connects, so the label has to follow the changes of
    // state and not just the state at creation. The tree may be expanded only while the account is
    // connected.
    void testStatusLine()
    {
        AccountState *state = newAccount();
        AccountSettings page(state);
        QVERIFY(connectAccount(state));
        const QString user = state->account()->credentials()->user();
        QString text = ui(page).connectLabel->text();
        QVERIFY2(text.startsWith(QLatin1String("Connected to <a ")), qPrintable(text));
        QVERIFY(text.contains(QStringLiteral(" as <i>%1</i>.").arg(user)));
        QVERIFY(ui(page).connectLabel->styleSheet().isEmpty());
        QVERIFY(ui(page)._folderList->itemsExpandable());

        state->signOutByUi();
        text = ui(page).connectLabel->text();
        QVERIFY2(text.startsWith(QLatin1String("Signed out from <a ")), qPrintable(text));
        QVERIFY(!ui(page)._folderList->itemsExpandable());

        // A server that stops answering: the check's errors in the red style.
        AccountPtr lost = folderAccount(_server);
        // The address is replaced before the account is added, so its checks go to port 1 of this
        // machine, where the connection is expected to fail at once without any outside network.
        lost->setUrl(QUrl(QStringLiteral("http://127.0.0.1:1/")));
        AccountState *lostState = AccountManager::instance()->addAccount(lost);
        AccountSettings lostPage(lostState);
        // The spy stands before the check starts, so a change of state cannot slip by between the
        // two calls.
        QSignalSpy states(lostState, &AccountState::stateChanged);
        lostState->checkConnectivity();
        QVERIFY(states.wait(30000));
        text = ui(lostPage).connectLabel->text();
        QVERIFY2(text.startsWith(QLatin1String("No connection to Tallowmere at <a ")), qPrintable(text));
        QVERIFY(text.contains(QLatin1String("<br/>")));
        QVERIFY(ui(lostPage).connectLabel->styleSheet().contains(QLatin1String("#bb4d4d")));

        // Each error on a line of its own, as text: a server's words are no markup.
        lostPage.showConnectionLabel(QStringLiteral("No connection."),
            { QStringLiteral("Server replied <b>busy</b>"), QStringLiteral("timeout") });
        QCOMPARE(ui(lostPage).connectLabel->text(),
            QStringLiteral("No connection.<br/>Server replied &lt;b&gt;busy&lt;/b&gt;<br/>timeout"));
    }

    // The user did not trust the server's certificate: the page says that, not merely that the account is signed
    // out. Signing out by hand afterwards says only that.
    void testStatusLineAfterAnUntrustedCertificate()
    {
        // A server of its own with https, because the shared one is used without certificate
        // questions. It ends with the test.
        DevServer::Options options;
        options.https = true;
        DevServer https(options);
        QVERIFY2(https.isRunning(), qPrintable(https.errorString()));
        AccountState *state = certificateAskingAccount(https);
        AccountSettings page(state);

        QVERIFY(cancelCertificateQuestion(state));
        QString text = ui(page).connectLabel->text();
        QVERIFY2(text.startsWith(QLatin1String("The certificate of <a ")), qPrintable(text));
        QVERIFY2(text.contains(QLatin1String("was not trusted")), qPrintable(text));

        // Signing in and then out by hand replaces the reason for being signed out, so the wording
        // about the certificate must not stick.
        state->signIn();
        state->signOutByUi();
        text = ui(page).connectLabel->text();
        QVERIFY2(text.startsWith(QLatin1String("Signed out from <a ")), qPrintable(text));
    }

    // Signed out for a certificate the user did not trust, the account is not lost: its menu offers "Log in ..."
    // (what the tray's menu offers, which may be missing), the certificate is asked about again and, trusted,
    // the account connects. Meanwhile the folder row says why it waits.
    void testLogInAgainAfterAnUntrustedCertificate()
    {
        DevServer::Options options;
        options.https = true;
        DevServer https(options);
        QVERIFY2(https.isRunning(), qPrintable(https.errorString()));
        AccountState *state = certificateAskingAccount(https);
        QVERIFY(addFolder(state));
        AccountSettings page(state);

        QVERIFY(cancelCertificateQuestion(state));
        // Row 0 is the test's only folder. The index is kept and read again after the login, which
        // works as long as the top-level rows are not rebuilt.
        const QModelIndex row = ui(page)._folderList->model()->index(0, 0);
        QCOMPARE(row.data(FolderStatusDelegate::StatusTextRole).toString(),
            QStringLiteral("Signed out: log in from the account menu to sync"));

        // The entry is searched by its text and its visibility is checked separately, because it
        // stays in the menu while hidden: after the login the same action is expected to be there
        // but invisible.
        QAction *logIn = nullptr;
        for (QAction *action : page._accountMenu->actions()) {
            if (action->text() == QLatin1String("Log in ..."))
                logIn = action;
        }
        QVERIFY2(logIn && logIn->isVisible(), qPrintable(texts(page._accountMenu).join(QLatin1String(", "))));

        // Asked again, and trusted this time.
        trustNextCertificate();
        // The helper armed above answers the dialog while the polling below runs the event loop.
        // Without it the question would stay open and the account would not connect.
        logIn->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(state->isConnected(), 30000);
        QVERIFY(!logIn->isVisible());
        QVERIFY(row.data(FolderStatusDelegate::StatusTextRole).toString() != QLatin1String("Signed out: log in from the account menu to sync"));
    }

    // Unescaped, the rich text label would take "<Admin>" for a tag and drop it from the name. The
    // sign-out makes the page write its label again.
    void testStatusLineUsesTheDisplayName()
    {
        AccountState *state = newAccount();
        state->account()->setDavDisplayName(QStringLiteral("Alice <Admin>"));
        AccountSettings page(state);
        state->signOutByUi();
        // The name is escaped.
        QVERIFY(ui(page).connectLabel->text().contains(QLatin1String("<i>Alice &lt;Admin&gt;</i>")));
    }

    // The bar shows used space in percent of the total: 1024 of 2048 bytes gives 50, and 4096 of
    // 1024 would give 400 but stops at 100. A total of zero or below has no percentage, so the bar
    // is hidden; the text then depends on which value it is, as -1 and 0 give no information while
    // -2 and -3 still name the used space.
    void testQuotaTexts_data()
    {
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("used");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("bar"); // -1 hidden
        QTest::newRow("half") << qint64(2048) << qint64(1024) << "1.0 KB of 2.0 KB in use" << 50;
        QTest::newRow("over quota") << qint64(1024) << qint64(4096) << "4.0 KB of 1.0 KB in use" << 100;
        QTest::newRow("not computed") << qint64(-1) << qint64(1024)
                                      << "Currently there is no storage usage information available." << -1;
        QTest::newRow("nothing") << qint64(0) << qint64(0)
                                 << "Currently there is no storage usage information available." << -1;
        QTest::newRow("unlimited") << qint64(-3) << qint64(1024) << "1.0 KB in use" << -1;
        QTest::newRow("not available") << qint64(-2) << qint64(1024) << "1.0 KB in use" << -1;
    }

    void testQuotaTexts()
    {
        QFETCH(qint64, total);
        QFETCH(qint64, used);
        QFETCH(QString, text);
        QFETCH(int, bar);
        AccountState *state = newAccount();
        AccountSettings page(state);
        // The page has to be shown, because isVisible() is false for a child of a hidden window
        // and the check of the bar would then tell nothing.
        page.show();
        // The slot is called directly with the row's numbers, so no reply from the server is
        // needed.
        page.slotUpdateQuota(total, used);
        QCOMPARE(ui(page).quotaInfoLabel->text(), text);
        QCOMPARE(ui(page).quotaProgressBar->isVisible(), bar >= 0);
        if (bar >= 0) {
            QCOMPARE(ui(page).quotaProgressBar->value(), bar);
            // The tooltip carries the percentage and exists only when there is one to show.
            QVERIFY2(ui(page).quotaInfoLabel->toolTip().contains(QLatin1String("%) of ")), qPrintable(ui(page).quotaInfoLabel->toolTip()));
        } else {
            QVERIFY(ui(page).quotaInfoLabel->toolTip().isEmpty());
        }
    }

    void testQuotaIsPolledWhileShown()
    {
        AccountState *state = newAccount();
        QVERIFY(connectAccount(state));
        // The file is put straight into the server's storage, so the server has to rescan before
        // it counts the 3000 bytes.
        QVERIFY(writeFile(_server.userFilePath(_server.user(), QStringLiteral("q.bin")), QByteArray(3000, 'q')));
        QVERIFY(_server.rescan());
        AccountSettings page(state);
        // The spy is set up before show(), because showing the page is what starts the polling.
        QSignalSpy quota(&page._quotaInfo, &QuotaInfo::quotaUpdated);
        page.show();
        QVERIFY(quota.wait(30000));
        QVERIFY2(ui(page).quotaInfoLabel->text().contains(QLatin1String("in use")),
            qPrintable(ui(page).quotaInfoLabel->text()));
        page.hide();
    }

    void testLogOutRemovesTheAccount()
    {
        AccountState *state = newAccount();
        Folder *folder = addFolder(state);
        QVERIFY(folder);
        // The journal path is read now, since the folder object is gone once the account has been
        // removed.
        const QString journal = folder->journalDb().databaseFilePath();
        AccountSettings page(state);

        // First round: Cancel must leave both the account and its folder as they were. The second
        // round confirms and expects account, folder and journal file to be gone when the slot
        // returns, without waiting.
        answerNextBox(QStringLiteral("Cancel"));
        page.slotDeleteAccount();
        QCOMPARE(AccountManager::instance()->accounts().size(), 1);
        QCOMPARE(_man->map().size(), 1);

        QString question;
        answerNextBox(QStringLiteral("Remove connection"), &question);
        QSignalSpy removed(AccountManager::instance(), &AccountManager::accountRemoved);
        page.slotDeleteAccount();
        QVERIFY(question.contains(QLatin1String("<b>not</b> delete any files")));
        QCOMPARE(removed.count(), 1);
        QVERIFY(AccountManager::instance()->accounts().isEmpty());
        QVERIFY(_man->map().isEmpty());
        QVERIFY(!QFile::exists(journal));
    }

    void testRemovedAccountLeavesThePageInert()
    {
        AccountState *state = newAccount();
        addFolder(state);
        AccountSettings page(state);
        page.show();
        // Two rows: the folder and the closing row that offers to add one. After the account is
        // gone the folder row must disappear, which leaves one.
        QCOMPARE(page._model->rowCount(), 2);

        // Removed from elsewhere (a remote wipe does so): the settings window deletes the page only later.
        QPointer<AccountState> watch(state);
        // The same two steps as in a removal from outside the page. The account state is destroyed
        // only later, through the event loop, so the QPointer is polled until it turns null.
        AccountManager::instance()->deleteAccount(state);
        _man->slotWipeDatabaseForAccount(state);
        QTRY_VERIFY(watch.isNull());
        QCOMPARE(page.accountsState(), nullptr);
        QCOMPARE(page._model->rowCount(), 1);

        // Whatever still reaches the page touches no account.
        emit _man->folderListChanged(_man->map());
        page.refreshSelectiveSyncStatus();
        emit page._accountMenu->aboutToShow();
        QCOMPARE(texts(page._accountMenu), QStringList { QStringLiteral("Log out") });
        page.slotDeleteAccount();
        page.slotAddFolder();
        page.slotEncryptionFlagSuccess("123");
        page.hide();
        page.show();
        page.repaint();
        // None of the calls above may open a dialog. One that blocked would already have hung the
        // test, as no helper is armed to close it.
        QVERIFY(!QApplication::activeModalWidget());
    }

    void testAccountMenuOffersTheMnemonicOnlyWithEncryption()
    {
        AccountState *state = newAccount();
        {
            // The first page lives in its own scope, so it is destroyed before the second is
            // built. The second is created when the account already has encryption and therefore
            // offers the entry.
            AccountSettings page(state);
            emit page._accountMenu->aboutToShow();
            QCOMPARE(texts(page._accountMenu), QStringList { QStringLiteral("Log out") });
            // Decided once: a later capability does not add the entry.
            enableE2e(state->account());
            emit page._accountMenu->aboutToShow();
            QCOMPARE(texts(page._accountMenu), QStringList { QStringLiteral("Log out") });
        }
        AccountSettings page(state);
        emit page._accountMenu->aboutToShow();
        // The signal is sent twice on purpose: opening the menu again must not add the mnemonic
        // entry a second time.
        emit page._accountMenu->aboutToShow();
        QCOMPARE(texts(page._accountMenu), (QStringList { QStringLiteral("Log out"), QStringLiteral("Show E2E mnemonic") }));
        QSignalSpy requested(&page, &AccountSettings::requesetMnemonic);
        QString title;
        // Armed before the trigger because the entry opens a modal dialog, and trigger() returns
        // only after that dialog has closed.
        closeNextDialog(&title);
        page._accountMenu->actions().last()->trigger();
        QCOMPARE(requested.count(), 1);
        QCOMPARE(title, QStringLiteral("End to end encryption mnemonic"));
    }

    void testEncryptionBanner()
    {
        AccountState *state = newAccount();
        AccountSettings page(state);
        page.show();
        QVERIFY(ui(page).encryptionMessage->isHidden());
        // The signal is sent by hand in place of real key creation; the banner depends on it alone
        // here. Using the banner's action must also take the banner away.
        emit state->account()->e2e()->mnemonicGenerated(QStringLiteral("one two three"));
        QVERIFY(ui(page).encryptionMessage->isVisible());
        QCOMPARE(ui(page).encryptionMessage->text(), QStringLiteral("This account supports end-to-end encryption"));
        const QList<QAction *> actions = ui(page).encryptionMessage->actions();
        QCOMPARE(actions.size(), 1);
        QCOMPARE(actions.first()->text(), QStringLiteral("Enable encryption"));
        QSignalSpy requested(&page, &AccountSettings::requesetMnemonic);
        QString title;
        closeNextDialog(&title);
        actions.first()->trigger();
        QCOMPARE(title, QStringLiteral("End to end encryption mnemonic"));
        QCOMPARE(requested.count(), 1);
        QVERIFY(ui(page).encryptionMessage->isHidden());
    }

    void testFolderActions()
    {
        AccountState *state = newAccount();
        QVERIFY(connectAccount(state));
        Folder *folder = addFolder(state);
        QVERIFY(folder);
        AccountSettings page(state);
        page.resize(600, 400);
        page.show();
        selectFirstRow(page);
        QCOMPARE(page.selectedFolderAlias(), folder->alias());

        QMenu *menu = folderMenu(page);
        QVERIFY(menu);
        // The page opens the row of a single folder when it is shown, and an expanded row has no
        // "Choose what to sync", so four entries are expected. "Force sync now" is enabled because
        // the account is connected.
        QCOMPARE(texts(menu), (QStringList { QStringLiteral("Open folder"), QStringLiteral("Force sync now"),
                                  QStringLiteral("Pause sync"), QStringLiteral("Remove folder sync connection") }));
        menu->close();

        QSignalSpy opened(&page, &AccountSettings::openFolderAlias);
        page.slotOpenCurrentFolder();
        QCOMPARE(opened.count(), 1);
        QCOMPARE(opened.first().first().toString(), folder->alias());

        // Pause and resume an idle folder: no question.
        page.slotEnableCurrentFolder();
        QVERIFY(folder->syncPaused());
        page.slotEnableCurrentFolder();
        QVERIFY(!folder->syncPaused());

        // F6 queues the folder; Ctrl+F6 also makes the next run discover the whole server tree.
        QTest::keyClick(&page, Qt::Key_F6);
        // The manager may already have taken the folder from the queue and started it, so either
        // place counts as scheduled.
        QVERIFY(_man->scheduleQueue().contains(folder) || _man->currentSyncFolder() == folder);
        QVERIFY(waitForRun(folder));
        QCOMPARE(folder->syncResult().status(), SyncResult::Success);

        // Removing asks first; Cancel keeps the folder.
        answerNextBox(QStringLiteral("Cancel"));
        page.slotRemoveCurrentFolder();
        QCOMPARE(_man->map().size(), 1);
        QSignalSpy changed(&page, &AccountSettings::folderChanged);
        // The path is built while the folder still exists; after the removal its pointer must not
        // be used.
        const QString localFile = folder->path() + QStringLiteral("keep.txt");
        QVERIFY(writeFile(localFile, "mine"));
        answerNextBox(QStringLiteral("Remove Folder Sync Connection"));
        page.slotRemoveCurrentFolder();
        QCOMPARE(changed.count(), 1);
        QVERIFY(_man->map().isEmpty());
        QVERIFY(QFile::exists(localFile)); // the local files stay
        // Without a folder behind the alias every action does nothing.
        page.slotEnableCurrentFolder();
        page.slotForceSyncCurrentFolder();
        page.slotScheduleCurrentFolder();
    }

    void testPausedFolderMenuAndDisconnectedAccount()
    {
        AccountState *state = newAccount();
        Folder *folder = addFolder(state);
        folder->setSyncPaused(true);
        AccountSettings page(state);
        page.show();
        QMenu *menu = folderMenu(page);
        QVERIFY(menu);
        QCOMPARE(texts(menu), (QStringList { QStringLiteral("Open folder"), QStringLiteral("Resume sync"),
                                  QStringLiteral("Remove folder sync connection") }));
        menu->close();

        folder->setSyncPaused(false);
        // The model is told of the change by hand, so the row is up to date before the menu is
        // opened. The account was never connected, which is why the entry comes back but stays
        // disabled.
        page._model->slotUpdateFolderState(folder);
        menu = folderMenu(page);
        QVERIFY(menu);
        QVERIFY2(texts(menu).contains(QStringLiteral("Force sync now (disabled)")), qPrintable(texts(menu).join(", ")));
        menu->close();
    }

    void testPausingARunningSyncAsks()
    {
        AccountState *state = newAccount();
        QVERIFY(connectAccount(state));
        Folder *folder = slowFolder(state, QStringLiteral("big"));
        QVERIFY(folder);
        AccountSettings page(state);
        page.show();
        selectFirstRow(page);

        _man->scheduleFolder(folder);
        // The question is asked only for a running sync, so the test waits until the run has
        // really begun.
        QTRY_VERIFY_WITH_TIMEOUT(folder->isBusy(), 30000);

        QString question;
        // "No" must leave the folder both unpaused and running, so the same run is still there for
        // the second question.
        answerNextBox(QStringLiteral("No"), &question);
        page.slotEnableCurrentFolder();
        QCOMPARE(question, QStringLiteral("The syncing operation is running.<br/>Do you want to terminate it?"));
        QVERIFY(!folder->syncPaused());
        QVERIFY(folder->isBusy());

        QSignalSpy finished(folder, &Folder::syncFinished);
        answerNextBox(QStringLiteral("Yes"));
        page.slotEnableCurrentFolder();
        QVERIFY(folder->syncPaused());
        // The run may end inside the slot or only later, so the signals already counted are looked
        // at before waiting for a new one.
        QVERIFY(finished.count() > 0 || finished.wait(30000));
        QVERIFY(!folder->isBusy());
    }

    // A folder waiting for the answer to its question: its menu brings the question to the front, and "Force
    // sync now" is disabled; chosen anyway (the menu was open before the question), it stops no other folder.
    void testWaitingFolderMenu()
    {
        AccountState *state = newAccount();
        QVERIFY(connectAccount(state));
        ConfigFile().setPromptDeleteFiles(true);
        Folder *running = slowFolder(state, QStringLiteral("big"));
        QVERIFY(running);
        Folder *waiting = addFolder(state, QStringLiteral("/quiet"));
        AccountSettings page(state);
        page.show();

        _man->scheduleFolder(running);
        QTRY_VERIFY_WITH_TIMEOUT(running->isBusy(), 30000);
        // A failed check returns from the test at once, and the guard then still stops the slow
        // download. Without it cleanup() would destroy the folder manager in the middle of a run.
        // It is declared after the page, so it works while the page still exists.
        const auto stop = qScopeGuard([running] {
            running->slotTerminateSync();
            QTRY_VERIFY_WITH_TIMEOUT(!running->isBusy(), 30000);
        });
        bool cancel = false;
        // Sends the engine's signal by hand instead of deleting files and syncing. The folder's
        // handler runs within this line: it sets cancel and opens the question, so both can be
        // checked directly afterwards.
        emit waiting->syncEngine().aboutToRemoveAllFiles(SyncFileItem::Up, &cancel, 1, 0);
        QVERIFY(cancel && waiting->waitsForAnswer());
        QMessageBox *question = questionOf(waiting);
        QVERIFY(question);

        // The question is behind the settings window; the row's menu brings it back.
        page.activateWindow();
        // The window system changes the active window with some delay, so these comparisons poll
        // instead of testing once.
        QTRY_COMPARE(QApplication::activeWindow(), &page);
        const int row = rowOf(page, waiting);
        QVERIFY(row >= 0);
        QMenu *menu = folderMenu(page, row);
        QVERIFY(menu);
        QCOMPARE(page.selectedFolderAlias(), waiting->alias());
        const QStringList entries = texts(menu);
        QVERIFY2(entries.value(0) == QLatin1String("Show the question")
                && entries.contains(QStringLiteral("Force sync now (disabled)")),
            qPrintable(entries.join(QLatin1String(", "))));
        menu->actions().value(0)->trigger();
        menu->close();
        QTRY_COMPARE(QApplication::activeWindow(), question);

        // "Force sync now" taken anyway: the other folder goes on, and the waiting one is not queued.
        page.activateWindow();
        QTRY_COMPARE(QApplication::activeWindow(), &page);
        // The row of the waiting folder is still the selected one from opening its menu, so the
        // slot acts on that folder and not on the running one. Instead of queueing it, the page
        // brings the question forward again.
        page.slotForceSyncCurrentFolder();
        QCOMPARE(_man->currentSyncFolder(), running);
        QVERIFY(running->isBusy());
        QVERIFY(running->syncResult().status() != SyncResult::SyncAbortRequested);
        QVERIFY(!_man->scheduleQueue().contains(waiting));
        QTRY_COMPARE(QApplication::activeWindow(), question);
    }

    // The server's certificate changes while the program runs, and the user does not trust the new one: the
    // account is signed out at once, as at start, instead of looking connected until its next check.
    void testCertificateRefusedWhileConnected()
    {
        DevServer::Options options;
        options.https = true;
        DevServer https(options);
        QVERIFY2(https.isRunning(), qPrintable(https.errorString()));
        AccountState *state = certificateAskingAccount(https);
        Folder *folder = addFolder(state);
        QVERIFY(folder);
        AccountSettings page(state);
        trustNextCertificate();
        state->checkConnectivity();
        QTRY_VERIFY_WITH_TIMEOUT(state->isConnected(), 30000);
        _man->scheduleFolder(folder);
        // A completed run first, so the row reads "Synchronized" and the later change of its text
        // can be put down to the refused certificate.
        QVERIFY(waitForRun(folder));
        const QModelIndex row = ui(page)._folderList->model()->index(0, 0);
        QVERIFY2(row.data(FolderStatusDelegate::StatusTextRole).toString().startsWith(QLatin1String("Synchronized")),
            qPrintable(row.data(FolderStatusDelegate::StatusTextRole).toString()));
        // Lets the check that is under way finish, so that no request is open when the server
        // stops and the next one is the test's own.
        QTRY_VERIFY_WITH_TIMEOUT(!folder->etagJob(), 30000);

        // Another certificate at the same address.
        const int port = https.url().port();
        // The server is stopped before its certificate and key are removed. A new server on the
        // same data directory and port then comes up with another certificate, while the account's
        // address and files stay the same.
        https.stop();
        for (const QString &file : { QStringLiteral("cert.pem"), QStringLiteral("key.pem") })
            QVERIFY(QFile::remove(https.dataDir() + QLatin1Char('/') + file));
        options.dataDir = https.dataDir();
        options.extraArguments = QStringList { QStringLiteral("--port"), QString::number(port) };
        DevServer renewed(options);
        QVERIFY2(renewed.isRunning(), qPrintable(renewed.errorString()));
        QCOMPARE(renewed.url().port(), port);

        // The folder's next look at the server meets it, and the user cancels the question.
        QString title;
        closeNextDialog(&title);
        folder->slotRunEtagJob();
        // The dialog is closed first and the job ends afterwards. The account state is then tested
        // once without polling, which demands that the sign-out has happened by the end of the
        // job.
        QTRY_VERIFY_WITH_TIMEOUT(title == QLatin1String("Untrusted Certificate"), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!folder->etagJob(), 30000);
        QVERIFY2(state->isSignedOut(), qPrintable(AccountState::stateString(state->state())));
        const QString label = ui(page).connectLabel->text();
        QVERIFY2(label.contains(QLatin1String("was not trusted")), qPrintable(label));
        QCOMPARE(row.data(FolderStatusDelegate::StatusTextRole).toString(),
            QStringLiteral("Signed out: log in from the account menu to sync"));
        QVERIFY(!folder->canSync());
        QAction *logIn = page._logInAction;
        QVERIFY(logIn->isVisible());
    }

    void testNoMenuBesideFolderRows()
    {
        AccountState *state = newAccount();
        addFolder(state);
        AccountSettings page(state);
        page.resize(600, 400);
        page.show();
        QTreeView *view = ui(page)._folderList;
        // The row for adding a folder is the last one, so its index is the row count minus one.
        const QModelIndex addRow = page._model->index(page._model->rowCount() - 1, 0);
        QCOMPARE(page._model->classify(addRow), FolderStatusModel::AddFolderRow);
        page.slotCustomContextMenuRequested(view->visualRect(addRow).center());
        // A point just above the lower edge of the view lies below both rows at this window size.
        // The page is new and has no menus yet, so finding none at the end covers both requests.
        page.slotCustomContextMenuRequested(QPoint(5, view->viewport()->height() - 2)); // empty space
        QVERIFY(!view->findChild<QMenu *>());
    }

    void testSubfolderMenu()
    {
        AccountState *state = newAccount();
        const AccountPtr account = state->account();
        QVERIFY(connectAccount(state));
        // 201 means that the folder was newly created; WebDAV answers 405 for one that exists.
        // This test must therefore run before those that write into Docs on the shared server.
        QCOMPARE(davRequest(account, "MKCOL", QStringLiteral("Docs")), 201);
        QCOMPARE(davRequest(account, "MKCOL", QStringLiteral("Later")), 201);
        Folder *folder = addFolder(state);
        _man->scheduleFolder(folder);
        QVERIFY(waitForRun(folder));
        // Removing the local copy after the run leaves a folder that the server lists but the disk
        // lacks, which is the case for the disabled entry.
        QVERIFY(QDir(folder->path() + QStringLiteral("Later")).removeRecursively());

        AccountSettings page(state);
        page.resize(700, 500);
        page.show();
        QTreeView *view = ui(page)._folderList;
        const QModelIndex folderRow = page._model->index(0, 0);
        QSignalSpy inserted(page._model, &QAbstractItemModel::rowsInserted);
        view->expand(folderRow);
        QTRY_VERIFY_WITH_TIMEOUT(subfolderIndex(page._model, folderRow, QStringLiteral("Later")).isValid(), 30000);

        auto menuFor = [&](const QString &name) {
            const QModelIndex sub = subfolderIndex(page._model, folderRow, name);
            // The text about the missing row takes the place of the menu's entries, so a failed
            // comparison names the row that was not found instead of showing an empty list.
            if (!sub.isValid())
                return QStringList { QStringLiteral("no row ") + name };
            return modalMenuEntries([&] { page.slotCustomContextMenuRequested(view->visualRect(sub).center()); });
        };

        QCOMPARE(menuFor(QStringLiteral("Docs")), QStringList { QStringLiteral("Open folder") });
        // Not on disk yet: nothing to open.
        QCOMPARE(menuFor(QStringLiteral("Later")), QStringList { QStringLiteral("Open folder (disabled)") });

        enableE2e(account);
        QCOMPARE(menuFor(QStringLiteral("Docs")), (QStringList { QStringLiteral("Open folder"), QStringLiteral("Encrypt") }));
        // A folder that is already encrypted must not offer "Encrypt" again. The status is set on
        // the client alone and uses the path with a trailing slash.
        account->e2e()->setFolderEncryptedStatus(QStringLiteral("Docs/"), true);
        QCOMPARE(menuFor(QStringLiteral("Docs")), QStringList { QStringLiteral("Open folder") });

        // The menu on a folder row that is expanded offers no "Choose what to sync".
        QMenu *menu = folderMenu(page);
        QVERIFY(menu);
        QVERIFY(!texts(menu).contains(QStringLiteral("Choose what to sync")));
        menu->close();

        // Signing out collapses the tree and keeps it closed.
        state->signOutByUi();
        QVERIFY(!view->isExpanded(folderRow));
        QVERIFY(!view->itemsExpandable());
    }

    void testPageShownBeforeTheConnectionListsItsFolderOnceConnected()
    {
        AccountState *state = newAccount();
        QVERIFY(_server.writeUserFile(_server.user(), QStringLiteral("Docs/a.txt"), "a"));
        addFolder(state);
        AccountSettings page(state);
        page.resize(700, 500);
        page.show();
        const QModelIndex folderRow = page._model->index(0, 0);
        QVERIFY(ui(page)._folderList->isExpanded(folderRow));
        // Expanded but empty, as nothing can be listed without a connection. The page has to fetch
        // the list by itself when the account connects, without a new click on the row.
        QCOMPARE(page._model->rowCount(folderRow), 0);

        QVERIFY(connectAccount(state));
        QTRY_VERIFY_WITH_TIMEOUT(subfolderIndex(page._model, folderRow, QStringLiteral("Docs")).isValid(), 30000);
    }

    void testNewBigFolderListsAnOpenRowAgain()
    {
        AccountState *state = newAccount();
        QVERIFY(connectAccount(state));
        QVERIFY(_server.writeUserFile(_server.user(), QStringLiteral("Docs/a.txt"), "a"));
        Folder *folder = addFolder(state);
        AccountSettings page(state);
        page.resize(700, 500);
        page.show();
        QTreeView *view = ui(page)._folderList;
        const QModelIndex folderRow = page._model->index(0, 0);
        view->expand(folderRow);
        QTRY_VERIFY_WITH_TIMEOUT(subfolderIndex(page._model, folderRow, QStringLiteral("Docs")).isValid(), 30000);

        // The sync found a big folder and left it for the user: the open row shows it, in red.
        QVERIFY(_server.writeUserFile(_server.user(), QStringLiteral("Big/b.bin"), "b"));
        // The undecided list is written before the signal is sent, so that the new listing can
        // already mark the folder. This stands in for a real run that meets a folder over the size
        // limit.
        folder->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, { QStringLiteral("Big/") });
        emit folder->newBigFolderDiscovered(QStringLiteral("Big/"));
        QTRY_VERIFY_WITH_TIMEOUT(subfolderIndex(page._model, folderRow, QStringLiteral("Big")).isValid(), 30000);
        QVERIFY(view->isExpanded(folderRow));
        QVERIFY(page._model->infoForIndex(subfolderIndex(page._model, folderRow, QStringLiteral("Big")))->_undecided);
    }

    void testSyncThatChangesTheFoldersListsAnOpenRowAgain()
    {
        AccountState *state = newAccount();
        QVERIFY(connectAccount(state));
        QVERIFY(_server.writeUserFile(_server.user(), QStringLiteral("Docs/a.txt"), "a"));
        Folder *folder = addFolder(state);
        _man->scheduleFolder(folder);
        QVERIFY(waitForRun(folder));
        AccountSettings page(state);
        page.resize(700, 500);
        page.show();
        const QModelIndex folderRow = page._model->index(0, 0);
        ui(page)._folderList->expand(folderRow);
        QTRY_VERIFY_WITH_TIMEOUT(subfolderIndex(page._model, folderRow, QStringLiteral("Docs")).isValid(), 30000);

        // A run that brings a new folder shows it in the open row.
        QVERIFY(_server.writeUserFile(_server.user(), QStringLiteral("Fresh/b.txt"), "b"));
        _man->scheduleFolder(folder);
        QVERIFY(waitForRun(folder));
        // The flag on the result says that the run added or removed folders. It is checked on its
        // own, so a failure shows whether the run or the page missed the change.
        QVERIFY(folder->syncResult().structureChanged());
        QTRY_VERIFY_WITH_TIMEOUT(subfolderIndex(page._model, folderRow, QStringLiteral("Fresh")).isValid(), 30000);
        QVERIFY(subfolderIndex(page._model, folderRow, QStringLiteral("Docs")).isValid());
    }

    void testChooseWhatToSync()
    {
        AccountState *state = newAccount();
        QVERIFY(connectAccount(state));
        QVERIFY(_server.writeUserFile(_server.user(), QStringLiteral("Docs/a.txt"), "a"));
        QVERIFY(_server.writeUserFile(_server.user(), QStringLiteral("Music/song.mp3"), "la"));
        Folder *folder = addFolder(state);
        _man->scheduleFolder(folder);
        QVERIFY(waitForRun(folder));
        const QString localSong = folder->path() + QStringLiteral("Music/song.mp3");
        QVERIFY(QFile::exists(localSong));

        AccountSettings page(state);
        page.resize(700, 500);
        page.show();
        const QModelIndex folderRow = page._model->index(0, 0);
        ui(page)._folderList->expand(folderRow);
        QTRY_VERIFY_WITH_TIMEOUT(subfolderIndex(page._model, folderRow, QStringLiteral("Music")).isValid(), 30000);
        // The status area must be hidden at first, or its later appearance would prove nothing.
        QTRY_VERIFY(!ui(page).selectiveSyncStatus->isVisible());

        // Unchecking shows the pending change; Cancel drops it.
        auto uncheckMusic = [&] {
            // The index is looked up anew on each call, because cancelling and applying can
            // rebuild the rows and make an older index invalid. Before the row is listed again the
            // lookup gives an invalid index and the call has no effect, hence the waits before it.
            page._model->setData(subfolderIndex(page._model, folderRow, QStringLiteral("Music")), Qt::Unchecked,
                Qt::CheckStateRole);
        };
        uncheckMusic();
        QTRY_VERIFY(ui(page).selectiveSyncStatus->isVisible());
        QVERIFY(ui(page).selectiveSyncButtons->isVisible());
        QVERIFY(ui(page).selectiveSyncApply->isEnabled());
        ui(page).selectiveSyncCancel->click();
        QVERIFY(!page._model->isDirty());
        QTRY_VERIFY(!ui(page).selectiveSyncStatus->isVisible());
        bool ok = false;
        // The change stays in the model until it is applied, so after Cancel the journal's list
        // must still be empty.
        QCOMPARE(folder->journalDb().getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok), QStringList());

        // Applied: the next run removes the local copy and leaves the server's.
        ui(page)._folderList->expand(page._model->index(0, 0));
        QTRY_VERIFY_WITH_TIMEOUT(subfolderIndex(page._model, folderRow, QStringLiteral("Music")).isValid(), 30000);
        uncheckMusic();
        ui(page).selectiveSyncApply->click();
        // Applying writes the folder to the journal at once, as a path with a trailing slash, and
        // schedules a run. The local files go away only in that run.
        QCOMPARE(folder->journalDb().getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok),
            QStringList { QStringLiteral("Music/") });
        QVERIFY(_man->scheduleQueue().contains(folder) || _man->currentSyncFolder() == folder);
        QVERIFY(waitForRun(folder));
        QVERIFY(!QFile::exists(localSong));
        QVERIFY(QFile::exists(folder->path() + QStringLiteral("Docs/a.txt")));
        QVERIFY(QFile::exists(_server.userFilePath(_server.user(), QStringLiteral("Music/song.mp3"))));

        // Checked again: it comes back.
        ui(page)._folderList->expand(page._model->index(0, 0));
        QTRY_VERIFY_WITH_TIMEOUT(subfolderIndex(page._model, folderRow, QStringLiteral("Music")).isValid(), 30000);
        page._model->setData(subfolderIndex(page._model, folderRow, QStringLiteral("Music")), Qt::Checked,
            Qt::CheckStateRole);
        ui(page).selectiveSyncApply->click();
        QVERIFY(waitForRun(folder));
        QVERIFY(QFile::exists(localSong));
    }

    void testClicksOnAFolderRow()
    {
        AccountState *state = newAccount();
        QVERIFY(connectAccount(state));
        QVERIFY(_server.writeUserFile(_server.user(), QStringLiteral("Docs/a.txt"), "a"));
        Folder *folder = addFolder(state);
        QVERIFY(folder);
        AccountSettings page(state);
        page.resize(700, 500);
        page.show();
        // The window has to be on screen before positions are mapped to it, because the clicks
        // below depend on real screen coordinates.
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QTreeView *view = ui(page)._folderList;
        const QModelIndex folderRow = page._model->index(0, 0);
        // A single folder is opened when the page is shown, so the row is closed first to give the
        // clicks a known start.
        view->collapse(folderRow);
        const QRect rect = view->visualRect(folderRow);
        auto clickAt = [&](const QPoint &viewportPos) {
            // The slot receives only the index, so the place within the row has to come from the
            // cursor. It is moved there before the slot is called.
            QCursor::setPos(view->viewport()->mapToGlobal(viewportPos));
            page.slotFolderListClicked(folderRow);
        };

        // The options button opens the folder menu; elsewhere in the row a click opens or closes the row.
        qDeleteAll(view->findChildren<QMenu *>());
        clickAt(FolderStatusDelegate::optionsButtonRect(rect, view->layoutDirection()).center());
        QMenu *menu = view->findChild<QMenu *>();
        QVERIFY(menu);
        QVERIFY(texts(menu).contains(QStringLiteral("Pause sync")));
        menu->close();
        QVERIFY(!view->isExpanded(folderRow));
        clickAt(QPoint(rect.left() + 10, rect.top() + 10));
        QVERIFY(view->isExpanded(folderRow));
        clickAt(QPoint(rect.left() + 10, rect.top() + 10));
        QVERIFY(!view->isExpanded(folderRow));
    }

    void testBigFolderLinkSelectsTheFolder()
    {
        AccountState *state = newAccount();
        QVERIFY(connectAccount(state));
        QVERIFY(_server.writeUserFile(_server.user(), QStringLiteral("Huge/a.bin"), "a"));
        QVERIFY(_server.writeUserFile(_server.user(), QStringLiteral("Small/b.txt"), "b"));
        Folder *folder = addFolder(state);
        // The folder is on both lists: left out of the sync and still waiting for the user's
        // decision. The second list is what the notice is built from.
        folder->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, { QStringLiteral("Huge/") });
        folder->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, { QStringLiteral("Huge/") });
        AccountSettings page(state);
        page.resize(700, 500);
        page.show();
        QTreeView *view = ui(page)._folderList;
        const QModelIndex folderRow = page._model->index(0, 0);
        // Shown with one folder: its row opens and lists, and the notice links the listed folder.
        QTRY_VERIFY_WITH_TIMEOUT(subfolderIndex(page._model, folderRow, QStringLiteral("Huge")).isValid(), 30000);
        page.refreshSelectiveSyncStatus();
        // The link carries the path before "?folder=" and the folder's alias after it, so a click
        // can be led to the right connection. It is made only for a folder that the tree has
        // listed, which is why the test waits for the row first.
        const QString expectedLink = QStringLiteral("<a href=\"Huge?folder=%1\">Huge</a>").arg(folder->alias());
        QVERIFY2(ui(page).selectiveSyncNotification->text().contains(expectedLink),
            qPrintable(ui(page).selectiveSyncNotification->text()));

        view->collapse(folderRow);
        page.slotLinkActivated(QStringLiteral("Huge?folder=") + folder->alias());
        QVERIFY(view->isExpanded(folderRow));
        // The link must open the closed row again and select the subfolder, not just the folder
        // connection.
        QCOMPARE(view->currentIndex(), subfolderIndex(page._model, folderRow, QStringLiteral("Huge")));
        QCOMPARE(view->selectionMode(), QAbstractItemView::SingleSelection);
    }

    void testBigFolderNotice()
    {
        AccountState *state = newAccount();
        QVERIFY(connectAccount(state));
        // With two folders neither row is listed here, so the notice names the big folders as
        // plain text and not as links.
        Folder *one = addFolder(state, QStringLiteral("/one"));
        Folder *two = addFolder(state, QStringLiteral("/two"));
        QVERIFY(one && two);
        one->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, { QStringLiteral("Huge/") });
        two->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, { QStringLiteral("Ext/") });
        AccountSettings page(state);
        page.show();
        page.refreshSelectiveSyncStatus();
        QTRY_VERIFY(ui(page).selectiveSyncStatus->isVisible());
        QVERIFY(ui(page).bigFolderUi->isVisible());
        // The notice alone is no change by the user, so the buttons to apply or cancel stay
        // hidden.
        QVERIFY(!ui(page).selectiveSyncButtons->isVisible());
        QVERIFY(ui(page).selectiveSyncApply->isEnabled());
        // Not listed in the tree yet: plain text, once each, one prefix.
        const QString text = ui(page).selectiveSyncNotification->text();
        QVERIFY2(text == QStringLiteral("There are folders that were not synchronized because they are too big or "
                                        "external storages: Huge, Ext")
                || text == QStringLiteral("There are folders that were not synchronized because they are too big or "
                                          "external storages: Ext, Huge"),
            qPrintable(text));

        // Without the confirmation for external storages the sentence names size as the only
        // reason.
        ConfigFile().setConfirmExternalStorage(false);
        page.refreshSelectiveSyncStatus();
        QVERIFY(ui(page).selectiveSyncNotification->text().startsWith(
            QLatin1String("There are folders that were not synchronized because they are too big: ")));

        // QtTest also fails the test when an announced message does not appear, so this checks
        // that the page warns about a link to an unlisted folder. The second link has no
        // "?folder=" part and must simply be passed over.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Unable to find a valid index for .*Huge")));
        page.slotLinkActivated(QStringLiteral("Huge?folder=") + one->alias());
        page.slotLinkActivated(QStringLiteral("no separator"));

        // Deciding clears the notice.
        page._model->slotSyncNoPendingBigFolders();
        page.refreshSelectiveSyncStatus();
        QTRY_VERIFY(!ui(page).selectiveSyncStatus->isVisible());
    }

    void testCanEncrypt()
    {
        AccountState *state = newAccount();
        Folder *folder = addFolder(state);
        QDir(folder->path()).mkpath(QStringLiteral("Empty"));

        // Not yet synced.
        QString message;
        // Before the first run the answer is a refusal with a message box, which is modal and
        // needs the helper armed. The account is not connected yet, so no run can have finished.
        answerNextBox(QStringLiteral("OK"), &message);
        QVERIFY(!AccountSettings::canEncryptOrDecrypt(folder, QStringLiteral("Empty/")));
        QCOMPARE(message, QStringLiteral("Please wait for the folder to sync before trying to encrypt it."));

        QVERIFY(connectAccount(state));
        _man->scheduleFolder(folder);
        QVERIFY(waitForRun(folder));
        QCOMPARE(folder->syncResult().status(), SyncResult::Success);

        QVERIFY(writeFile(folder->path() + QStringLiteral("Empty/.hidden"), "x"));
        // A hidden file does not count as contents. No helper is armed for this call, so an
        // unexpected message box would block the test.
        QVERIFY(AccountSettings::canEncryptOrDecrypt(folder, QStringLiteral("Empty/")));

        QVERIFY(writeFile(folder->path() + QStringLiteral("Empty/visible.txt"), "x"));
        answerNextBox(QStringLiteral("OK"), &message);
        QVERIFY(!AccountSettings::canEncryptOrDecrypt(folder, QStringLiteral("Empty/")));
        QVERIFY(message.startsWith(QLatin1String("You cannot encyrpt a folder with contents")));
    }

    void testEncryptingASubfolder()
    {
        AccountState *state = newAccount();
        const AccountPtr account = state->account();
        QVERIFY(connectAccount(state));
        // The keys are loaded before the folder is synced and encrypted, as the metadata upload at
        // the end needs them.
        QVERIFY(loadE2eKeys(account, makeTestKeys(_server.user())));
        QCOMPARE(davRequest(account, "MKCOL", QStringLiteral("Secret")), 201);

        Folder *folder = addFolder(state);
        _man->scheduleFolder(folder);
        QVERIFY(waitForRun(folder));
        // The folder must exist locally and be known from a run before it can be encrypted, as
        // testCanEncrypt shows.
        QVERIFY(QFileInfo(folder->path() + QStringLiteral("Secret")).isDir());

        AccountSettings page(state);
        page.show();
        const QModelIndex folderRow = page._model->index(0, 0);
        ui(page)._folderList->expand(folderRow);
        QTRY_VERIFY_WITH_TIMEOUT(subfolderIndex(page._model, folderRow, QStringLiteral("Secret")).isValid(), 30000);
        // The pointer leads into the model's own data and is good only until the rows are listed
        // again, so it is used right away.
        const FolderStatusModel::SubFolderInfo *info =
            page._model->infoForIndex(subfolderIndex(page._model, folderRow, QStringLiteral("Secret")));
        QVERIFY(info);
        QCOMPARE(info->_path, QStringLiteral("Secret/"));
        QVERIFY(!info->_fileId.isEmpty());
        // Cleared after the sync and the listing, so that the log holds the requests of the
        // encryption itself.
        QVERIFY(_server.clearRequestLog());
        page.slotMarkSubfolderEncrypted(info);
        // The slot returns while the requests are still going on; the path leaves _encryptingPaths
        // when they are through. The log is complete only then.
        QTRY_VERIFY_WITH_TIMEOUT(page._encryptingPaths.isEmpty(), 30000);

        QVERIFY(account->e2e()->isFolderEncrypted(QStringLiteral("Secret/")));
        QStringList calls;
        for (const QJsonValue &entry : _server.requestLog()) {
            const QString path = loggedPath(entry);
            if (!path.contains(QLatin1String("end_to_end_encryption")))
                continue;
            for (const char *route : { "/encrypted/", "/lock/", "/meta-data/" }) {
                // Keeps the method and the matching part of the path, so folder ids do not matter:
                // a PUT on a path with "/encrypted/" becomes "PUT /encrypted/". The comparison
                // below then fixes the order: mark as encrypted, lock, store the metadata, unlock.
                if (path.contains(QLatin1String(route)))
                    calls << loggedMethod(entry) + QLatin1Char(' ') + QLatin1String(route);
            }
        }
        QCOMPARE(calls, (QStringList { QStringLiteral("PUT /encrypted/"), QStringLiteral("POST /lock/"),
                            QStringLiteral("POST /meta-data/"), QStringLiteral("DELETE /lock/") }));
    }
};

// Creates the QApplication that the widgets need and runs the class above. The class uses Q_OBJECT
// inside a .cpp file, so the moc output has to be included after it for the test to link.
QTEST_MAIN(TestAccountSettings)
#include "testaccountsettings.moc"
