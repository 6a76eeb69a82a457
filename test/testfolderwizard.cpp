/*
 * Runs the add-folder wizard, the selective-sync tree and the account page's folder list against a
 * live test server, and compares what the widgets show with a small known file tree. The tree is
 * written once, before the first test, and the expected names and byte counts in the tests derive
 * from it. Each test gets a fresh folder manager and a connected account, and a test that changes
 * the shared tree or the server's behaviour relies on the cleanup to undo it or undoes it itself.
 * Listings arrive asynchronously, so the tests first wait through the small helpers and then read
 * items, labels and exclusion lists.
 */
#include "accountmanager.h"
#include "accountsettings.h"
#include "folder.h"
#include "folderman.h"
#include "folderstatusdelegate.h"
#include "foldertest.h"
#include "folderwizard.h"
#include "selectivesyncdialog.h"
#include "testhelpers.h"
#include "theme.h"
#include "wiretest.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QDir>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTreeView>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

using namespace KZM;
using namespace KZM::Test;

namespace {

// Looks at direct children only and returns the first whose first column equals the name exactly,
// or null. The parent must not be null.
QTreeWidgetItem *childNamed(QTreeWidgetItem *parent, const QString &name)
{
    for (int i = 0; i < parent->childCount(); ++i) {
        if (parent->child(i)->text(0) == name)
            return parent->child(i);
    }
    return nullptr;
}

// The item at @p path ("" for the root, "Photos/2019" below it) of a tree with one top item.
QTreeWidgetItem *itemAt(QTreeWidget *tree, const QString &path)
{
    // An empty tree gives null here, for example while a listing is still on its way or after it
    // failed.
    QTreeWidgetItem *item = tree->topLevelItem(0);
    if (!item || path.isEmpty())
        return item;
    // Walks down one level per path part: "Photos/2019" first finds "Photos" below the root, then
    // "2019" below that. Folders are listed when they are expanded, so a path that exists on the
    // server can still give null here.
    for (const QString &part : path.split(QLatin1Char('/'))) {
        item = childNamed(item, part);
        if (!item)
            return nullptr;
    }
    return item;
}

// Returns the names in the order the tree holds them, which lets the tests check sorting as well
// as content. A null item gives an empty list, because the loop condition tests it first.
QStringList childNames(QTreeWidgetItem *item)
{
    QStringList names;
    for (int i = 0; item && i < item->childCount(); ++i)
        names << item->child(i)->text(0);
    return names;
}

// Works for the selective-sync widget as well as for a wizard page, since it searches the
// descendants of the widget by type. The result belongs to the widget and is null if there is no
// such tree.
QTreeWidget *treeOf(QWidget *widget)
{
    return widget->findChild<QTreeWidget *>();
}

// The widget's status label (a child of its tree): "Loading ..." or a listing message.
QLabel *loadingLabel(SelectiveSyncWidget *widget)
{
    return treeOf(widget)->findChild<QLabel *>();
}

// Returns true as soon as a listing has ended, whether it filled the tree or replaced the "Loading
// ..." text with a message. A true result therefore doesn't mean that there are items; callers
// check those themselves. False means that 30 seconds went by with neither.
bool waitForListing(SelectiveSyncWidget *widget)
{
    return QTest::qWaitFor([widget] {
        return treeOf(widget)->topLevelItemCount() > 0 || loadingLabel(widget)->text() != QLatin1String("Loading ...");
    }, 30000);
}

} // namespace

// QtTest calls the private slots: initTestCase() once, then init() and cleanup() around each test,
// or around each data row where a matching _data slot supplies rows. The server and its files
// outlive the single test, while the folder manager and the accounts do not.
class TestFolderWizard : public QObject
{
    Q_OBJECT

    FolderTestEnvironment _env;
    DevServer _server;
    std::unique_ptr<FolderMan> _man;
    // Points to the account state that the AccountManager holds. init() sets it anew and cleanup()
    // deletes the account, so it must not be kept from one test to the next.
    AccountState *_state = nullptr;

    // Sets up a sync connection as a test's starting state, bypassing the wizard. The local
    // directory is created first, from the prepared path that also goes into the definition.
    // Without a state argument the folder belongs to the account made by init().
    Folder *addFolder(const QString &local, const QString &remote, AccountState *state = nullptr)
    {
        FolderDefinition def;
        def.localPath = FolderDefinition::prepareLocalPath(local);
        QDir().mkpath(def.localPath);
        def.targetPath = remote;
        return _man->addFolder(state ? state : _state, def);
    }

    static FolderWizardRemotePath *remotePage(FolderWizard &wizard)
    {
        return qobject_cast<FolderWizardRemotePath *>(wizard.page(FolderWizard::Page_Target));
    }

    // Asks for the page by its id, so it also works while another page is current.
    static QString remoteWarning(FolderWizard &wizard)
    {
        QWidget *page = wizard.page(FolderWizard::Page_Target);
        // The label can keep an old text while its frame is hidden, so a hidden frame counts as no
        // warning. isVisibleTo() asks about the frame relative to its page and doesn't depend on
        // the page itself being on screen.
        if (!page->findChild<QWidget *>(QStringLiteral("warnFrame"))->isVisibleTo(page))
            return QString();
        return page->findChild<QLabel *>(QStringLiteral("warnLabel"))->text();
    }

    // Opens the wizard, passes the local page with @p local and waits for the server's folder tree.
    static void reachRemotePage(FolderWizard &wizard, const QString &local)
    {
        wizard.show();
        auto *edit = wizard.currentPage()->findChild<QLineEdit *>(QStringLiteral("localFolderLineEdit"));
        edit->setText(QDir::toNativeSeparators(local));
        // next() would stay on an incomplete page, so a local path the page rejects is reported
        // here and not as a wrong page id further down.
        QVERIFY(wizard.currentPage()->isComplete());
        wizard.next();
        QCOMPARE(wizard.currentId(), int(FolderWizard::Page_Target));
        QTreeWidget *tree = treeOf(wizard.currentPage());
        // The tree fills only when the server answers. Waiting for the children as well as the
        // root matters, because the callers look up top-level folders right after this; the
        // server's tree has four of them.
        QTRY_VERIFY_WITH_TIMEOUT(tree->topLevelItemCount() == 1 && tree->topLevelItem(0)->childCount() >= 3, 30000);
    }

    // Types @p path into the remote page's entry as a user does and waits until the tree selects it.
    static void typeRemotePath(FolderWizard &wizard, const QString &path)
    {
        // Key clicks make the line edit emit textEdited, which setText() would not. The entry is
        // cleared first so that the path doesn't get appended to earlier text.
        auto *entry = wizard.currentPage()->findChild<QLineEdit *>(QStringLiteral("folderEntry"));
        entry->clear();
        QTest::keyClicks(entry, path);
        // Tree items store their path without the leading slash, except the root, which stores
        // "/". So "/Photos/2019" is compared as "Photos/2019", while "/" stays as it is.
        const QString itemPath = path == QLatin1String("/") ? path : path.mid(1);
        QTreeWidget *tree = treeOf(wizard.currentPage());
        // Typing passes through shorter paths, and "/Photos" may be selected on the way to
        // "/Photos/2019". Comparing the stored path waits for the final one.
        QTRY_VERIFY_WITH_TIMEOUT(tree->currentItem() && tree->currentItem()->data(0, Qt::UserRole).toString() == itemPath, 30000);
    }

private slots:
    // Writes the tree that the expected values are taken from: Docs has 10 bytes, Music 20, Photos
    // 10 + 20 = 30 and top.txt 5, which makes 65 in total. Changing a name or a size here means
    // changing the numbers in the tests below.
    void initTestCase()
    {
        QVERIFY(_env.isValid());
        QVERIFY2(_server.isRunning(), qPrintable(_server.errorString()));
        const QString user = _server.user();
        QVERIFY(_server.writeUserFile(user, QStringLiteral("Docs/d.txt"), QByteArray(10, 'd')));
        QVERIFY(_server.writeUserFile(user, QStringLiteral("Music/m.mp3"), QByteArray(20, 'm')));
        QVERIFY(_server.writeUserFile(user, QStringLiteral("Photos/b.jpg"), QByteArray(10, 'b')));
        QVERIFY(_server.writeUserFile(user, QStringLiteral("Photos/2019/a.jpg"), QByteArray(20, 'a')));
        QVERIFY(_server.writeUserFile(user, QStringLiteral("top.txt"), QByteArray(5, 't')));
        // A folder without files has to be made directly in the server's data directory. It gives
        // the tests a folder of size 0 with no subfolders.
        QVERIFY(QDir().mkpath(_server.userFilePath(user, QStringLiteral("Empty"))));
        QVERIFY(_server.rescan());
    }

    // Gives the test a new FolderMan and an account that is already connected, since the widgets
    // and the wizard ask the server for their folders through it.
    void init()
    {
        _man = std::make_unique<FolderMan>();
        _state = AccountManager::instance()->addAccount(folderAccount(_server));
        QVERIFY(connectAccount(_state));
    }

    // Brings the server, the accounts, the settings and the home directory back to the state that
    // the next test or data row expects. The fault rules go first, so that none of them is left in
    // force for the steps that follow.
    void cleanup()
    {
        QVERIFY(_server.clearFaults());
        // Album is written by testWidgetKeepsWholeFolderNames(). If it stayed, the tests that
        // expect exactly Docs, Empty, Music and Photos at the top level would see a fifth folder.
        const QString album = _server.userFilePath(_server.user(), QStringLiteral("Album"));
        if (QFileInfo::exists(album)) {
            QVERIFY(QDir(album).removeRecursively());
            QVERIFY(_server.rescan());
        }
        // Takes back the permissions that testWidgetExpansionAndMountedStorage() gives to Music;
        // the other tests need it as an ordinary folder that can be ticked.
        QVERIFY(_server.setPermissions(_server.user(), QStringLiteral("Music"), QString()));
        // The folder manager goes before the accounts, because its folders refer to their account
        // states.
        _man.reset();
        // The loop runs over a copy of the list, because deleteAccount() changes the manager's own
        // list. The copy also covers the second account that testRemoteFolderWarnings() may add.
        const auto accounts = AccountManager::instance()->accounts();
        for (const AccountStatePtr &s : accounts)
            AccountManager::instance()->deleteAccount(s.data());
        _env.clearSettings();
        // This deletes the whole directory that QDir::homePath() names, so the path has to point
        // to the test's own home. A fresh, empty one is needed because the wizard proposes a
        // different local folder once the usual one exists.
        QDir(QDir::homePath()).removeRecursively();
        QDir().mkpath(QDir::homePath());
    }

    // ---- selective-sync widget ----

    void testWidgetChoice_data()
    {
        QTest::addColumn<QStringList>("oldBlackList");
        QTest::addColumn<QStringList>("uncheck");
        QTest::addColumn<QStringList>("blackList");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("rootState");

        const QStringList all = { "Docs/", "Empty/", "Music/", "Photos/" };
        // With the root fully checked its own size is used, so the 5 bytes of top.txt count too:
        // 10 + 0 + 20 + 30 + 5 = 65.
        QTest::newRow("everything") << QStringList() << QStringList() << QStringList() << qint64(65) << int(Qt::Checked);
        // Once the root is only partly checked, the estimate adds up the checked folders: Music 20
        // + Photos 30 = 50. The 5 bytes of top.txt are no longer part of it, which is why the
        // result is not 55.
        QTest::newRow("one folder left out") << QStringList() << QStringList{ "Docs" } << QStringList{ "Docs/" }
                                             << qint64(50) << int(Qt::PartiallyChecked);
        QTest::newRow("unchecking the root leaves every folder out") << QStringList() << QStringList{ "" } << all
                                                                     << qint64(0) << int(Qt::PartiallyChecked);
        QTest::newRow("nothing chosen before: the top-level folders") << QStringList{ "/" } << QStringList() << all
                                                                     << qint64(0) << int(Qt::PartiallyChecked);
        // Photos is partly checked but its children were never listed, so the size of the part
        // left out is unknown and the estimate is -1. The earlier entry must still come back
        // unchanged from createBlackList().
        QTest::newRow("a deeper choice stays while unexpanded") << QStringList{ "Photos/2019/" } << QStringList()
                                                                << QStringList{ "Photos/2019/" } << qint64(-1)
                                                                << int(Qt::PartiallyChecked);
    }

    // Starts the widget with an earlier exclusion list, unticks the given paths and checks three
    // results that have to agree: the new list, the estimated size and the check state of the
    // root.
    void testWidgetChoice()
    {
        QFETCH(QStringList, oldBlackList);
        QFETCH(QStringList, uncheck);
        QFETCH(QStringList, blackList);
        QFETCH(qint64, size);
        QFETCH(int, rootState);

        SelectiveSyncWidget widget(_state->account());
        widget.setFolderInfo(QStringLiteral("/"), QStringLiteral("Everything"), oldBlackList);
        QVERIFY(waitForListing(&widget));
        QTreeWidget *tree = treeOf(&widget);
        QTreeWidgetItem *root = tree->topLevelItem(0);
        QVERIFY(root);
        QCOMPARE(root->text(0), QStringLiteral("Everything"));
        // Folders only, excluded ones left out, with the server's sizes.
        QCOMPARE(childNames(root), (QStringList{ "Docs", "Empty", "Music", "Photos" }));
        QCOMPARE(itemAt(tree, QStringLiteral("Photos"))->data(1, Qt::UserRole).toLongLong(), qint64(30));
        QCOMPARE(root->data(1, Qt::UserRole).toLongLong(), qint64(65));
        // An old list of just "/" excludes everything without naming a folder. Once the top level
        // has been listed, the widget replaces it with the names it found, so that single folders
        // can be ticked again.
        if (oldBlackList == QStringList{ "/" })
            QCOMPARE(widget.oldBlackList(), (QStringList{ "Docs/", "Empty/", "Music/", "Photos/" }));

        // An empty path stands for the root item; unticking it must carry over to the folders
        // below it.
        for (const QString &path : uncheck)
            itemAt(tree, path)->setCheckState(0, Qt::Unchecked);

        QCOMPARE(widget.createBlackList(), blackList);
        QCOMPARE(widget.estimatedSize(), size);
        // The root ends up partly checked even when every folder is left out. The list names
        // folders only, so a file directly in the root, such as top.txt, is covered by no entry.
        QCOMPARE(int(root->checkState(0)), rootState);
    }

    void testWidgetKeepsWholeFolderNames_data()
    {
        QTest::addColumn<QStringList>("check");
        QTest::addColumn<QStringList>("blackList");

        // "Photo" is a beginning of "Photos", never a folder above it.
        QTest::newRow("untouched: each entry once") << QStringList() << QStringList{ "Photo/Raw/", "Photos/" };
        // Ticking a folder must drop its own entry and those below it, and nothing else. Entries
        // end with a slash, which keeps the names apart: "Photos/" begins with "Photo" but not
        // with "Photo/".
        QTest::newRow("a ticked folder leaves the list") << QStringList{ "Photos" } << QStringList{ "Photo/Raw/" };
        QTest::newRow("the shorter name ticked") << QStringList{ "Photo" } << QStringList{ "Photos/" };
    }

    // Uses two sibling folders whose names share a beginning, with one excluded as a whole and the
    // other only in a subfolder. Neither is expanded, so the entry "Photo/Raw/" has to survive
    // from the old list and can't be read off the tree items.
    void testWidgetKeepsWholeFolderNames()
    {
        QFETCH(QStringList, check);
        QFETCH(QStringList, blackList);
        const QString user = _server.user();
        QVERIFY(_server.writeUserFile(user, QStringLiteral("Album/Photo/Raw/r.jpg"), "r"));
        QVERIFY(_server.writeUserFile(user, QStringLiteral("Album/Photos/p.jpg"), "p"));

        SelectiveSyncWidget widget(_state->account());
        widget.setFolderInfo(QStringLiteral("/Album"), QStringLiteral("Album"), { "Photo/Raw/", "Photos/" });
        QVERIFY(waitForListing(&widget));
        QTreeWidget *tree = treeOf(&widget);
        QCOMPARE(childNames(tree->topLevelItem(0)), (QStringList{ "Photo", "Photos" }));
        // Photo shows as partly checked because something below it is excluded, while Photos is
        // itself an entry and shows as unchecked.
        QCOMPARE(itemAt(tree, QStringLiteral("Photo"))->checkState(0), Qt::PartiallyChecked);
        QCOMPARE(itemAt(tree, QStringLiteral("Photos"))->checkState(0), Qt::Unchecked);

        for (const QString &path : check)
            itemAt(tree, path)->setCheckState(0, Qt::Checked);
        QCOMPARE(widget.createBlackList(), blackList);
    }

    // Follows one widget through listing, expanding and ticking, with Music turned into external
    // storage by its permissions. The steps build on each other: the later lists and sizes depend
    // on what was ticked before.
    void testWidgetExpansionAndMountedStorage()
    {
        QVERIFY(_server.setPermissions(_server.user(), QStringLiteral("Music"), QStringLiteral("WDNVCKRM")));
        SelectiveSyncWidget widget(_state->account());
        widget.setFolderInfo(QString(), QStringLiteral("Everything"), { QStringLiteral("Photos/2019/") });
        QVERIFY(waitForListing(&widget));
        QTreeWidget *tree = treeOf(&widget);

        // External storage starts left out and cannot be taken in, not even with its parent.
        QTreeWidgetItem *music = itemAt(tree, QStringLiteral("Music"));
        QCOMPARE(music->checkState(0), Qt::Unchecked);
        QVERIFY(!(music->flags() & Qt::ItemIsUserCheckable));
        QVERIFY(widget.oldBlackList().contains(QStringLiteral("Music/")));

        // Opening a folder lists it; the earlier choice below it shows.
        QTreeWidgetItem *photos = itemAt(tree, QStringLiteral("Photos"));
        QCOMPARE(photos->checkState(0), Qt::PartiallyChecked);
        photos->setExpanded(true);
        // Expanding sends a new request, so the child appears some time later. Until then itemAt()
        // returns null.
        QTRY_VERIFY_WITH_TIMEOUT(itemAt(tree, QStringLiteral("Photos/2019")), 30000);
        QCOMPARE(itemAt(tree, QStringLiteral("Photos/2019"))->checkState(0), Qt::Unchecked);
        QCOMPARE(widget.createBlackList(), (QStringList{ "Music/", "Photos/2019/" }));

        // Checking a folder also checks the children already listed, which takes "Photos/2019/"
        // off the list.
        photos->setCheckState(0, Qt::Checked);
        QCOMPARE(itemAt(tree, QStringLiteral("Photos/2019"))->checkState(0), Qt::Checked);
        tree->topLevelItem(0)->setCheckState(0, Qt::Checked);
        QCOMPARE(music->checkState(0), Qt::Unchecked);
        QCOMPARE(widget.createBlackList(), QStringList{ "Music/" });
        // Docs 10 + Empty 0 + Photos 30 = 40. Music stays out, which keeps the root partly
        // checked, so the 5 bytes of top.txt aren't counted either.
        QCOMPARE(widget.estimatedSize(), qint64(40));

        // Sorting by size orders by bytes.
        tree->sortByColumn(1, Qt::AscendingOrder);
        // The sizes behind this order are 0, 10, 20 and 30 bytes.
        QCOMPARE(childNames(tree->topLevelItem(0)), (QStringList{ "Empty", "Docs", "Music", "Photos" }));
    }

    // The first two rows make the request itself fail and the last two get a regular answer with
    // nothing to show. The widget words these cases differently: an error for the former, no
    // subfolders for the latter, even when the folder doesn't exist.
    void testWidgetListingFailures_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<QString>("message");

        const QString error = QStringLiteral("An error occurred while loading the list of sub folders.");
        const QString none = QStringLiteral("No subfolders currently on the server.");
        QTest::newRow("server error") << "/" << faultRule(QStringLiteral("*"), 500) << error;
        QJsonObject malformed{ { "method", "PROPFIND" }, { "malformed_body", true } };
        QTest::newRow("unreadable listing") << "/" << malformed << error;
        QTest::newRow("folder gone from the server") << "/Nope" << QJsonObject() << none;
        QTest::newRow("folder without subfolders") << "/Empty" << QJsonObject() << none;
    }

    // Checks through the dialog that a listing without folders leaves an empty tree, an empty
    // exclusion list and the unknown size -1, along with the message that fits the case.
    void testWidgetListingFailures()
    {
        QFETCH(QString, folder);
        QFETCH(QJsonObject, fault);
        QFETCH(QString, message);
        if (!fault.isEmpty()) {
            // Limits the rule to the listing requests, so that other requests to the server still
            // succeed. Rows with an empty object skip this and add no fault.
            fault.insert(QStringLiteral("method"), QStringLiteral("PROPFIND"));
            QVERIFY(_server.addFault(fault) >= 0);
        }
        SelectiveSyncDialog dialog(_state->account(), folder, QStringList());
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Choose What to Sync"));
        auto *widget = dialog.findChild<SelectiveSyncWidget *>();
        QVERIFY(waitForListing(widget));
        QCOMPARE(loadingLabel(widget)->text(), message);
        QCOMPARE(treeOf(widget)->topLevelItemCount(), 0);
        QCOMPARE(dialog.createBlackList(), QStringList());
        QCOMPARE(dialog.estimatedSize(), qint64(-1));
    }

    // Points one widget at two folders in a row, with the first answer held back. The second
    // listing arrives first, and the late one then has to be dropped.
    void testWidgetIgnoresTheFolderShownBefore()
    {
        // The earlier folder's listing answers last; it must not land in the new tree.
        QJsonObject slow{ { "method", "PROPFIND" }, { "path", "*/Photos/" }, { "delay_ms", 500 }, { "times", 1 } };
        QVERIFY(_server.addFault(slow) >= 0);
        SelectiveSyncWidget widget(_state->account());
        widget.setFolderInfo(QStringLiteral("/Photos"), QStringLiteral("Photos"));
        widget.setFolderInfo(QStringLiteral("/"), QStringLiteral("Everything"));
        QVERIFY(waitForListing(&widget));
        // Waits well past the delay of 500 ms, so that the late answer has arrived before the tree
        // is checked. Without this the test could pass before the case it is about has happened.
        QTest::qWait(1000);
        QTreeWidgetItem *root = treeOf(&widget)->topLevelItem(0);
        QCOMPARE(root->text(0), QStringLiteral("Everything"));
        QCOMPARE(childNames(root), (QStringList{ "Docs", "Empty", "Music", "Photos" }));
        // A late listing of /Photos that was wrongly accepted would show up here as the child
        // "2019".
        QCOMPARE(childNames(childNamed(root, QStringLiteral("Photos"))), QStringList());
    }

    // ---- add-folder wizard ----

    void testLocalFolderCheck_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("warning");

        // The warning column holds a part of the expected text; an empty one means that the path
        // must be accepted. Paths are relative to the test directory, so "." is the directory that
        // contains "synced".
        QTest::newRow("nothing typed") << "" << "No valid folder selected!";
        QTest::newRow("an existing sync folder") << "synced" << "There is already a sync from the server to this local folder";
        QTest::newRow("inside a sync folder") << "synced/sub" << "is already contained in a folder used in a folder sync connection";
        QTest::newRow("around a sync folder") << "." << "already contains a folder used in a folder sync connection";
        QTest::newRow("a new folder") << "new/deeper" << "";
    }

    // Puts a sync folder at "synced" and then enters a local path on the first page. The page's
    // completeness, the Next button and the warning have to agree: a path with a warning blocks
    // the wizard, unlike on the remote page.
    void testLocalFolderCheck()
    {
        QFETCH(QString, path);
        QFETCH(QString, warning);
        const QString synced = _env.path(QStringLiteral("synced"));
        QVERIFY(addFolder(synced, QStringLiteral("/")));

        FolderWizard wizard(_state->account());
        wizard.show();
        QWizardPage *page = wizard.currentPage();
        auto *edit = page->findChild<QLineEdit *>(QStringLiteral("localFolderLineEdit"));
        auto *label = page->findChild<QLabel *>(QStringLiteral("warnLabel"));
        // The empty row is passed on as an empty text; going through _env.path() and cleanPath()
        // would turn it into a real path.
        edit->setText(path.isEmpty() ? QString() : QDir::toNativeSeparators(QDir::cleanPath(_env.path(path))));
        QCOMPARE(page->isComplete(), warning.isEmpty());
        QCOMPARE(wizard.button(QWizard::NextButton)->isEnabled(), warning.isEmpty());
        QCOMPARE(label->isVisibleTo(page), !warning.isEmpty());
        if (!warning.isEmpty()) {
            QVERIFY2(label->text().startsWith(QLatin1String("<b>Warning:</b> ")), qPrintable(label->text()));
            QVERIFY2(label->text().contains(warning), qPrintable(label->text()));
        }
        // Checking a path must not create it. The directory is made later, when the wizard is
        // finished.
        QVERIFY(!QFileInfo::exists(_env.path(QStringLiteral("new"))));
    }

    // The first wizard proposes a folder named after the application in the home directory. Once
    // that directory exists, a new wizard has to move on to the same name with "2" appended. This
    // needs a home directory without that folder at the start, which cleanup() provides.
    void testProposedLocalFolder()
    {
        const QString plain = QDir::homePath() + QLatin1Char('/') + Theme::instance()->appName();
        FolderWizard first(_state->account());
        QCOMPARE(first.field(QStringLiteral("sourceFolder")).toString(), QDir::toNativeSeparators(plain));
        QVERIFY(QDir().mkpath(plain));
        FolderWizard second(_state->account());
        QCOMPARE(second.field(QStringLiteral("sourceFolder")).toString(), QDir::toNativeSeparators(plain + QLatin1Char('2')));
    }

    void testRemoteFolderWarnings_data()
    {
        QTest::addColumn<QString>("synced");
        QTest::addColumn<bool>("sameAccount");
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("warning");

        QTest::newRow("already synced") << "/Photos" << true << "/Photos"
                                        << "<b>Warning:</b> This folder is already being synced.";
        QTest::newRow("below a synced folder")
            << "/Photos" << true << "/Photos/2019"
            << "<b>Warning:</b> You are already syncing <i>/Photos</i>, which is a parent folder of <i>/Photos/2019</i>.";
        QTest::newRow("the whole account is synced")
            << "/" << true << "/Docs"
            << "<b>Warning:</b> You are already syncing <i>/</i>, which is a parent folder of <i>/Docs</i>.";
        // The check looks upwards only: choosing a folder above a synced one gives no warning,
        // while choosing one below it does.
        QTest::newRow("a folder above a synced one") << "/Photos/2019" << true << "/Photos" << "";
        QTest::newRow("another account's folder") << "/Photos" << false << "/Photos" << "";
    }

    // Sets up an existing connection, then chooses a remote folder in the wizard and compares the
    // warning.
    void testRemoteFolderWarnings()
    {
        QFETCH(QString, synced);
        QFETCH(bool, sameAccount);
        QFETCH(QString, chosen);
        QFETCH(QString, warning);
        // The second account uses the same server and the same user, so the remote paths are
        // really identical. Only the account state differs, and that alone must be enough to
        // suppress the warning.
        AccountState *owner = sameAccount ? _state : AccountManager::instance()->addAccount(folderAccount(_server));
        QVERIFY(addFolder(_env.path(QStringLiteral("existing")), synced, owner));

        FolderWizard wizard(_state->account());
        reachRemotePage(wizard, _env.path(QStringLiteral("new")));
        QTreeWidget *tree = treeOf(wizard.currentPage());
        QCOMPARE(tree->topLevelItem(0)->text(0), Theme::instance()->appNameGUI());
        QCOMPARE(childNames(tree->topLevelItem(0)), (QStringList{ "Docs", "Empty", "Music", "Photos" }));
        // Nothing is selected yet when the page opens, so there is no target and the wizard can't
        // go on.
        QVERIFY(!wizard.button(QWizard::NextButton)->isEnabled());

        // A typed path that is not in the tree yet is listed and selected.
        typeRemotePath(wizard, chosen);
        QCOMPARE(wizard.property("targetPath").toString(), chosen);
        QCOMPARE(remoteWarning(wizard), warning);
        // Warnings inform only.
        QVERIFY(wizard.button(QWizard::NextButton)->isEnabled());
    }

    // A status of 0 means that no fault is set and the folder is really created; the other values
    // are the HTTP status the server answers with.
    void testCreateRemoteFolder_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");

        const QString app = Theme::instance()->appNameGUI();
        QTest::newRow("created") << 0 << QStringLiteral("Folder was successfully created on %1.").arg(app);
        QTest::newRow("refused") << 403 << QStringLiteral("Failed to create the folder on %1. Please check manually.").arg(app);
        QTest::newRow("not signed in") << 401 << QStringLiteral("Authentication failed accessing %1").arg(app);
    }

    // Creates a folder below the selected one through the page's button and input dialog, then
    // checks both the message and what is on the server's disk.
    void testCreateRemoteFolder()
    {
        QFETCH(int, status);
        QFETCH(QString, message);
        if (status) {
            QJsonObject rule = faultRule(QStringLiteral("*"), status);
            // The fault must hit only the creation request. A rule for all methods would also
            // break the listings that reachRemotePage() and typeRemotePath() wait for.
            rule.insert(QStringLiteral("method"), QStringLiteral("MKCOL"));
            QVERIFY(_server.addFault(rule) >= 0);
        }
        FolderWizard wizard(_state->account());
        reachRemotePage(wizard, _env.path(QStringLiteral("new")));
        typeRemotePath(wizard, QStringLiteral("/Photos"));

        wizard.currentPage()->findChild<QAbstractButton *>(QStringLiteral("addFolderButton"))->click();
        // click() returns while the input dialog is still open, so the dialog can be found as a
        // child of the page and filled in here.
        auto *input = wizard.currentPage()->findChild<QInputDialog *>();
        QVERIFY(input);
        QCOMPARE(input->labelText(), QStringLiteral("Enter the name of the new folder to be created below 'Photos':"));
        input->setTextValue(QStringLiteral("Scans"));
        input->accept();

        // Selecting the new folder later replaces the message by the folder's warnings (none here).
        auto *label = wizard.currentPage()->findChild<QLabel *>(QStringLiteral("warnLabel"));
        QTRY_COMPARE_WITH_TIMEOUT(label->text(), message, 30000);
        const QString created = _server.userFilePath(_server.user(), QStringLiteral("Photos/Scans"));
        QCOMPARE(QFileInfo(created).isDir(), status == 0);
        if (status == 0) {
            QTreeWidget *tree = treeOf(wizard.currentPage());
            QTRY_VERIFY_WITH_TIMEOUT(tree->currentItem() && tree->currentItem()->text(0) == QLatin1String("Scans"), 30000);
            QCOMPARE(wizard.property("targetPath").toString(), QStringLiteral("/Photos/Scans"));
            // The new folder lies in the tree that the tests share, and cleanup() removes only
            // Album. Left in place, Scans would show up below Photos in later tests and be there
            // already on a second run.
            QVERIFY(QDir(created).removeRecursively());
            QVERIFY(_server.rescan());
        }
    }

    // The second row checks that text from the server can't act as markup in the label: "<h1>"
    // must arrive there as "&lt;h1&gt;", so the user sees the tags as characters.
    void testRemoteListingFailure_data()
    {
        QTest::addColumn<QString>("message"); // the server's own words in its error body; empty: none
        QTest::addColumn<QString>("shown"); // what the label shows of them, as rich text

        QTest::newRow("a plain failure") << QString() << QString();
        QTest::newRow("markup and a file link in the server's message: shown as written")
            << "<h1>Gone</h1><img src=\"file:///etc/hostname\"><a href=\"file:///etc/passwd\">details</a>"
            << " (&lt;h1&gt;Gone&lt;/h1&gt;&lt;img src=&quot;file:///etc/hostname&quot;&gt;&lt;a href=&quot;file:///etc/passwd&quot;&gt;details&lt;/a&gt;)";
    }

    // Lets the first listing succeed and makes a refresh fail, so the error appears on a page that
    // is already filled.
    void testRemoteListingFailure()
    {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        FolderWizard wizard(_state->account());
        reachRemotePage(wizard, _env.path(QStringLiteral("new")));
        // The message is escaped so that it fits into the XML body; the XML parser undoes this,
        // and the client gets the raw tags back. The escaped form expected in the label therefore
        // has to come from the page's own escaping.
        QJsonObject rule = faultRule(QStringLiteral("*"), 500, {},
            message.isEmpty() ? QString()
                              : QStringLiteral("<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\" xmlns:s=\"http://sabredav.org/ns\">"
                                               "<s:message>%1</s:message></d:error>")
                                    .arg(message.toHtmlEscaped()));
        rule.insert(QStringLiteral("method"), QStringLiteral("PROPFIND"));
        QVERIFY(_server.addFault(rule) >= 0);
        wizard.currentPage()->findChild<QAbstractButton *>(QStringLiteral("refreshButton"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(remoteWarning(wizard).startsWith(QLatin1String("Failed to list a folder. Error: ")), 30000);
        QVERIFY2(remoteWarning(wizard).endsWith(shown), qPrintable(remoteWarning(wizard)));
    }

    // ---- from the account page ----

    void testAccountPageAddsFolder()
    {
        AccountSettings page(_state);
        auto *view = page.findChild<QTreeView *>(QStringLiteral("_folderList"));
        QAbstractItemModel *model = view->model();
        // The add button is the last row of the folder list, after the existing connections.
        const QModelIndex addRow = model->index(model->rowCount() - 1, 0);
        QVERIFY(addRow.data(FolderStatusDelegate::AddButtonRole).toBool());

        // Cancelled: nothing is added.
        QMetaObject::invokeMethod(&page, "slotFolderListClicked", Q_ARG(QModelIndex, addRow));
        auto *wizard = page.findChild<FolderWizard *>();
        QVERIFY(wizard);
        QVERIFY(wizard->isVisible());
        QCOMPARE(wizard->windowTitle(), QStringLiteral("Add Folder Sync Connection"));
        wizard->reject();
        QCOMPARE(_man->map().size(), 0);
        // The rejected wizard is deleted later, from the event loop. Waiting for that matters,
        // since findChild() below could otherwise return the old wizard in place of the new one.
        QTRY_VERIFY(!page.findChild<FolderWizard *>());

        QMetaObject::invokeMethod(&page, "slotFolderListClicked", Q_ARG(QModelIndex, addRow));
        wizard = page.findChild<FolderWizard *>();
        QVERIFY(wizard);
        const QString local = _env.path(QStringLiteral("added/Photos"));
        reachRemotePage(*wizard, local);
        typeRemotePath(*wizard, QStringLiteral("/Photos"));
        wizard->next();
        QCOMPARE(wizard->currentId(), int(FolderWizard::Page_SelectiveSync));
        auto *selective = wizard->currentPage()->findChild<SelectiveSyncWidget *>();
        QVERIFY(waitForListing(selective));
        QTreeWidget *tree = treeOf(selective);
        QCOMPARE(tree->topLevelItem(0)->text(0), QStringLiteral("Photos"));
        // Paths in this tree are relative to the chosen remote folder, so the item is "2019" and
        // not "Photos/2019". The stored exclusion list below follows the same rule.
        itemAt(tree, QStringLiteral("2019"))->setCheckState(0, Qt::Unchecked);
        QSignalSpy changed(&page, &AccountSettings::folderChanged);
        wizard->button(QWizard::FinishButton)->click();

        QCOMPARE(changed.count(), 1);
        QCOMPARE(_man->map().size(), 1);
        Folder *folder = _man->map().first();
        QCOMPARE(folder->path(), local + QLatin1Char('/'));
        QCOMPARE(folder->remotePath(), QStringLiteral("/Photos"));
        QVERIFY(QFileInfo(local).isDir());
        bool ok = false;
        // The choice made in the wizard must reach the folder's journal, because the sync reads it
        // there.
        QCOMPARE(folder->journalDb().getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok), QStringList{ "2019/" });
        QCOMPARE(folder->journalDb().getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok), QStringList{ "/" });

        // The new connection syncs what was chosen.
        QSignalSpy finished(folder, &Folder::syncFinished);
        // The sync runs from the event loop, which wait() keeps going for up to 30 seconds.
        QVERIFY(finished.wait(30000));
        QCOMPARE(readFile(local + QStringLiteral("/b.jpg")), QByteArray(10, 'b'));
        QVERIFY(!QFileInfo::exists(local + QStringLiteral("/2019")));
    }

    // The local path is fine when the wizard checks it and becomes impossible before Finish. The
    // failure must then show a message and leave no connection behind.
    void testLocalFolderCannotBeCreated()
    {
        AccountSettings page(_state);
        auto *view = page.findChild<QTreeView *>(QStringLiteral("_folderList"));
        // No connection exists yet, so the first row is the add button.
        QMetaObject::invokeMethod(&page, "slotFolderListClicked", Q_ARG(QModelIndex, view->model()->index(0, 0)));
        auto *wizard = page.findChild<FolderWizard *>();
        QVERIFY(wizard);
        const QString local = _env.path(QStringLiteral("blocked/sub"));
        reachRemotePage(*wizard, local);
        typeRemotePath(*wizard, QStringLiteral("/Docs"));
        wizard->next();
        // Something else takes the place meanwhile.
        QVERIFY(writeFile(_env.path(QStringLiteral("blocked")), "file"));

        QString shown;
        // The message box runs its own event loop inside click(), so the test can't go on until
        // the box is closed. The timer is started beforehand and fires inside that loop, where it
        // reads the text and accepts the box. If no box is open, the text stays empty and the
        // comparison below fails.
        QTimer::singleShot(0, [&shown] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (box) {
                shown = box->windowTitle() + QLatin1Char('|') + box->text();
                box->accept();
            }
        });
        wizard->button(QWizard::FinishButton)->click();
        QCOMPARE(shown, QStringLiteral("Folder creation failed|<p>Could not create local folder <i>%1</i>.</p>")
                            .arg(QDir::toNativeSeparators(local + QLatin1Char('/'))));
        QCOMPARE(_man->map().size(), 0);
    }

    // Unticks a folder on the last page, goes back one page and returns. The page must list the
    // target again with nothing excluded, since the user could have chosen another remote folder
    // in between.
    void testSelectiveSyncPageForgetsChoiceOnBack()
    {
        FolderWizard wizard(_state->account());
        reachRemotePage(wizard, _env.path(QStringLiteral("new")));
        typeRemotePath(wizard, QStringLiteral("/"));
        wizard.next();
        auto *selective = wizard.currentPage()->findChild<SelectiveSyncWidget *>();
        QVERIFY(waitForListing(selective));
        // For the whole account the root item carries the application's name; for a subfolder it
        // carries the folder's name, as in the account page test.
        QCOMPARE(treeOf(selective)->topLevelItem(0)->text(0), Theme::instance()->appName());
        itemAt(treeOf(selective), QStringLiteral("Docs"))->setCheckState(0, Qt::Unchecked);
        QCOMPARE(selective->createBlackList(), QStringList{ "Docs/" });

        wizard.back();
        wizard.next();
        // The wizard keeps its page objects when going back, so the widget pointer taken earlier
        // is still valid.
        QVERIFY(waitForListing(selective));
        QCOMPARE(selective->createBlackList(), QStringList());
    }
};

// Provides main() with the application object that the widgets need. The moc file is included
// below because the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_MAIN(TestFolderWizard)
#include "testfolderwizard.moc"
