/*
 * Drives the folder tree's model, delegate and view end to end with Qt Test: slots add folders,
 * let the model list subfolders over the network, and compare rows, roles and journal lists with
 * what is expected. The server's tree and the account are set up once in initTestCase() and
 * shared, so expected names, sizes and permissions trace back to it. init() gives each slot a new
 * folder manager with syncing disabled; a slot adds its folders first and builds a model after
 * that. Listings are asynchronous, so their results are read after fetch() or a QTRY wait. Painted
 * output is checked as recorded strings, not as pixels.
 */
#include "accountmanager.h"
#include "folder.h"
#include "folderman.h"
#include "folderstatusdelegate.h"
#include "folderstatusmodel.h"
#include "folderstatusview.h"
#include "foldertest.h"
#include "networkjobs.h"
#include "testhelpers.h"
#include "theme.h"
#include "utility.h"
#include "wiretest.h"

#include <QAbstractItemModelTester>
#include <QPainter>
#include <QPaintEngine>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTextDocumentFragment>
#include <QToolTip>
#include <QtTest>

#include <algorithm>

using namespace KZM;
using namespace KZM::Test;
using namespace std::chrono_literals;

namespace {

// A paint device that keeps the texts drawn on it, in order, and draws nothing else.
class TextRecorder : public QPaintDevice
{
    class Engine : public QPaintEngine
    {
    public:
        // Claiming all features keeps QPainter from emulating a missing one, which could replace
        // the original drawing calls with other primitives before they get here.
        Engine()
            : QPaintEngine(QPaintEngine::AllFeatures)
        {
        }
        // Has to return true: QPainter refuses to become active on a device whose engine fails to
        // begin.
        bool begin(QPaintDevice *) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState &) override {}
        // The base class turns rectangles, lines and ellipses into drawPath() or drawPolygon()
        // calls, so these empty bodies swallow those shapes as well.
        void drawPixmap(const QRectF &, const QPixmap &, const QRectF &) override {}
        void drawPath(const QPainterPath &) override {}
        void drawPolygon(const QPointF *, int, PolygonDrawMode) override {}
        // Stores one entry for each text item Qt hands over. A string that the delegate draws in
        // several pieces therefore gives several entries, and a test that looks for a whole line
        // relies on that line arriving as one item.
        void drawTextItem(const QPointF &, const QTextItem &item) override { texts << item.text(); }
        Type type() const override { return User; }

        // Not cleared in begin(), so a second painter on the same device would append to the texts
        // of the first. paintedTexts() uses a fresh device for each call.
        QStringList texts;
    };

public:
    QPaintEngine *paintEngine() const override { return &_engine; }
    QStringList texts() const { return _engine.texts; }

protected:
    // Qt asks the device for its size, depth and resolution before it lays out text; fixed answers
    // keep the font metrics independent of the screen the test runs on.
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth:
            return 2000;
        case PdmHeight:
            return 400;
        case PdmDepth:
            return 32;
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            // Qt divides this value by the same scale to get the fractional pixel ratio, so
            // returning the scale itself yields a ratio of exactly 1.0.
            return int(devicePixelRatioFScale());
        default:
            // Serves the logical and physical DPI queries, and also the remaining metrics that
            // have no case of their own.
            return 96;
        }
    }

private:
    // Mutable because paintEngine() is const in QPaintDevice and yet has to return a pointer to a
    // non-const engine.
    mutable Engine _engine;
};

// What the delegate writes on the folder row @p index, by default a wide one so that nothing is elided.
QStringList paintedTexts(const QModelIndex &index, int width = 2000)
{
    FolderStatusDelegate delegate;
    TextRecorder device;
    QPainter painter(&device);
    QStyleOptionViewItem option;
    // The width decides what gets elided: testErrorBox() passes 300 to force a shortened error,
    // while the default matches the width that the recorder reports.
    option.rect = QRect(0, 0, width, 400);
    option.state = QStyle::State_Enabled;
    delegate.paint(&painter, option, index);
    painter.end();
    return device.texts();
}

} // namespace

// The account page's folder tree against real folders of the folder manager: rows and roles, subfolders
// listed from the development server, the "fetching" and error rows, check states and the selective-sync
// lists they become in the journal, big folders, and the progress texts.
class TestFolderStatusModel : public QObject
{
    Q_OBJECT

    FolderTestEnvironment _env;
    // One server for all slots. Files, permissions and fault rules persist on it from slot to
    // slot; init() takes back only the fault rules.
    DevServer _server;
    // Set once in initTestCase(), after which every folder and every model with an account uses
    // it.
    AccountState *_alice = nullptr;
    // Handed to the folder manager and to the models, so that delays measured with it pass only
    // when a test advances it. It is not set back between slots, so tests should depend on time
    // differences and not on absolute times.
    ManualClock _clock;
    // Exists from init() to cleanup(). Folder pointers obtained through it must not be kept beyond
    // the slot.
    std::unique_ptr<FolderMan> _man;
    // Keeps counting over the whole run: the first folder gets d1/, the next d2/. No folder thus
    // starts in a directory that an earlier slot has used.
    int _dirCount = 0;

    // Adds a folder for the shared account with a new, empty local directory. The directory path
    // ends in a slash, which tests rely on when they append names to it. The default target syncs
    // the whole account. Callers borrow the returned pointer and do not delete it.
    Folder *addFolder(const QString &alias, const QString &target = QStringLiteral("/"))
    {
        const QString dir = _env.path(QStringLiteral("d%1/").arg(++_dirCount));
        QDir().mkpath(dir);
        FolderDefinition def;
        def.alias = alias;
        def.localPath = dir;
        def.targetPath = target;
        return _man->addFolder(_alice, def);
    }

    // Builds a model on the manual clock and gives it the account, which is what fills in the
    // folder rows. It has no parent, so the returned pointer is its only owner; a test that sets a
    // parent has to take it off again.
    std::unique_ptr<FolderStatusModel> newModel()
    {
        auto model = std::make_unique<FolderStatusModel>(nullptr, _clock.clock());
        model->setAccountState(_alice);
        return model;
    }

    // Lists the row and waits for its children, error row or "no children".
    static bool fetch(FolderStatusModel *model, const QModelIndex &index)
    {
        // Returning false here means that nothing was started, for example because the row is
        // already listed, is being listed or shows an error.
        if (!model->canFetchMore(index))
            return false;
        model->fetchMore(index);
        FolderStatusModel::SubFolderInfo *info = model->infoForIndex(index);
        // Waits for at most 300 turns of 20 ms, about 6 seconds. qWait() runs the event loop,
        // without which the network reply would never be handled.
        for (int i = 0; i < 300 && info->_fetchingJob; ++i)
            QTest::qWait(20);
        // True says that the request has ended, not that it succeeded: testListingError() gets
        // true and then finds _hasError set.
        return !info->_fetchingJob;
    }

    // Reads the records in _subs and not the model's rows, so a "fetching" or error label never
    // turns up as a name. An index without a record gives an empty list.
    static QStringList childNames(FolderStatusModel *model, const QModelIndex &parent)
    {
        QStringList names;
        if (FolderStatusModel::SubFolderInfo *info = model->infoForIndex(parent)) {
            for (const auto &sub : info->_subs)
                names << sub._name;
        }
        return names;
    }

    // Finds a child by name through its position in _subs, which is also its row number. With
    // Photos as the fifth name, indexOf() gives 4 and the index is row 4 below the parent. A name
    // that is not listed gives an invalid index, so the parent has to be fetched first.
    static QModelIndex child(FolderStatusModel *model, const QModelIndex &parent, const QString &name)
    {
        const int row = childNames(model, parent).indexOf(name);
        return row < 0 ? QModelIndex() : model->index(row, 0, parent);
    }

    // Counts the PROPFIND requests in the server's log, whoever sent them. A test that wants the
    // number for one action clears the log right before it.
    int propfindCount()
    {
        int n = 0;
        for (const QJsonValue &entry : _server.requestLog()) {
            if (loggedMethod(entry) == QLatin1String("PROPFIND"))
                ++n;
        }
        return n;
    }

    // Returns a journal list sorted, so that comparisons do not depend on the order in which the
    // journal delivers it.
    static QStringList list(Folder *f, SyncJournalDb::SelectiveSyncListType type)
    {
        bool ok = false;
        QStringList l = f->journalDb().getSelectiveSyncList(type, &ok);
        l.sort();
        return l;
    }

private slots:
    void initTestCase()
    {
        // A failed item is held back for this long, whatever the machine's load between two runs.
        qputenv("KESTRUM_BLACKLIST_TIME_MIN", "3600");
        QVERIFY(_env.isValid());
        QVERIFY2(_server.isRunning(), qPrintable(_server.errorString()));
        const QString u = _server.user();
        // The two files below Photos hold 1000 and 10 bytes; testListSubfolders() expects their
        // sum, 1010, as the size of the folder.
        QVERIFY(_server.writeUserFile(u, QStringLiteral("Photos/2019/a.jpg"), QByteArray(1000, 'a')));
        QVERIFY(_server.writeUserFile(u, QStringLiteral("Photos/2020/b.jpg"), QByteArray(10, 'b')));
        QVERIFY(_server.writeUserFile(u, QStringLiteral("Docs/x.txt"), "x"));
        QVERIFY(_server.writeUserFile(u, QStringLiteral("Music/m.txt"), "m"));
        // In lower case on purpose: a comparison by character code would put docs2 after Docs,
        // Ext, Music, Photos and Team, so its place shows whether sorting ignores case.
        QVERIFY(_server.writeUserFile(u, QStringLiteral("docs2/y.txt"), "y"));
        QVERIFY(_server.writeUserFile(u, QStringLiteral("Ext/e.txt"), "e"));
        QVERIFY(_server.writeUserFile(u, QStringLiteral("Team/t.txt"), "t"));
        // Matches the exclude patterns through its trailing tilde, so it exists on the server but
        // must not become a row.
        QVERIFY(_server.writeUserFile(u, QStringLiteral("Old~/o.txt"), "o"));
        // A file directly in the root, there to show that listings contain folders only.
        QVERIFY(_server.writeUserFile(u, QStringLiteral("top.txt"), "top"));
        QVERIFY(_server.rescan(u));
        // The two permission strings differ in the last letter alone. With M the model treats Ext
        // as external storage, with S it reports Team as shared.
        QVERIFY(_server.setPermissions(u, QStringLiteral("Ext"), QStringLiteral("WDNVCKRM")));
        QVERIFY(_server.setPermissions(u, QStringLiteral("Team"), QStringLiteral("WDNVCKRS")));
        // Comes after the tree and its permissions are complete, so the account connects to a
        // server that no longer changes under it.
        _alice = AccountManager::instance()->addAccount(folderAccount(_server));
        QVERIFY(connectAccount(_alice));
    }

    void init()
    {
        // Runs before every slot and before every data row. The settings are cleared before the
        // new manager is created, so that it starts without anything an earlier slot has stored.
        _env.clearSettings();
        _man = std::make_unique<FolderMan>(nullptr, _clock.clock());
        // Keeps scheduled folders waiting in the queue, where tests look for them with
        // scheduleQueue(). Tests that need a real run call startSync() on the folder itself.
        _man->setSyncEnabled(false);
        // Several slots leave their fault rule in place when they end, and a slot that fails
        // halfway never reaches its own clean-up.
        QVERIFY(_server.clearFaults());
    }

    // Qt Test calls this after the slot has returned, also after a failed check. The slot's local
    // models are gone by then, so they never outlive the folders they refer to.
    void cleanup() { _man.reset(); }

    // ---- rows and roles ----

    void testNoAccount()
    {
        // A folder exists, yet with no account the model must show nothing but the button row.
        // That row is disabled here, while testFolderRows() expects it enabled.
        addFolder(QStringLiteral("a"));
        FolderStatusModel model;
        // Attached before the account is set, so the checker also follows the signals of that
        // change.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setAccountState(nullptr);
        QCOMPARE(model.rowCount(), 1);
        const QModelIndex add = model.index(0, 0);
        QCOMPARE(model.classify(add), FolderStatusModel::AddFolderRow);
        QCOMPARE(model.flags(add), Qt::NoItemFlags);
        QVERIFY(model.data(add, FolderStatusDelegate::AddButtonRole).toBool());
        QVERIFY(!model.infoForIndex(add));
    }

    void testFolderRows()
    {
        // Aliases, order of creation and local directories would all put Music first. The expected
        // order can thus only come from the remote folders.
        Folder *music = addFolder(QStringLiteral("m"), QStringLiteral("/Music"));
        Folder *docs = addFolder(QStringLiteral("z"), QStringLiteral("/docs2"));
        auto model = newModel();
        // Two folder rows and the button row, which comes last.
        QCOMPARE(model->rowCount(), 3);
        // Letter case does not count: docs2 before Music.
        QCOMPARE(model->index(0, 0).data(FolderStatusDelegate::AliasRole).toString(), QStringLiteral("z"));
        QCOMPARE(model->index(1, 0).data(FolderStatusDelegate::AliasRole).toString(), QStringLiteral("m"));
        const QModelIndex row = model->index(0, 0);
        QCOMPARE(model->classify(row), FolderStatusModel::FolderRow);
        QCOMPARE(row.data(FolderStatusDelegate::HeaderTextRole).toString(), docs->shortGuiRemotePathOrAppName());
        QCOMPARE(row.data(FolderStatusDelegate::RemotePathRole).toString(), QStringLiteral("/docs2"));
        QCOMPARE(row.data(FolderStatusDelegate::LocalPathRole).toString(), docs->shortGuiLocalPath());
        QCOMPARE(row.data(FolderStatusDelegate::ConflictTextsRole).toStringList(), QStringList());
        QVERIFY(row.data(FolderStatusDelegate::AccountConnectedRole).toBool());
        QVERIFY(!row.data(FolderStatusDelegate::PausedRole).toBool());
        // Without progress to report, the tool tip is the status text and the local path on two
        // lines. testWaitingTexts() and testProgressTexts() cover what replaces it.
        QCOMPARE(row.data(Qt::ToolTipRole).toString(),
            Theme::instance()->statusHeaderText(docs->syncResult().status()) + QLatin1Char('\n') + docs->path());
        QCOMPARE(model->flags(row), Qt::ItemIsEnabled);
        // A folder row starts out partial, since before a listing nothing is known about the
        // states of its children.
        QCOMPARE(model->infoForIndex(row)->_checkState, Qt::PartiallyChecked);
        QCOMPARE(model->index(2, 0).data(Qt::ToolTipRole).toString(),
            QStringLiteral("Click this button to add a folder to synchronize."));
        QCOMPARE(model->flags(model->index(2, 0)), Qt::ItemIsEnabled | Qt::ItemNeverHasChildren);

        // The model was built before this change, so the role has to follow the folder's present
        // state.
        music->setSyncPaused(true);
        QVERIFY(model->index(1, 0).data(FolderStatusDelegate::PausedRole).toBool());
    }

    // ---- listing subfolders ----

    // The model checker walks the tree and expands every row it meets, so the whole account gets listed.
    void testModelConsistency()
    {
        addFolder(QStringLiteral("root"));
        addFolder(QStringLiteral("gone"), QStringLiteral("/NotThere"));
        FolderStatusModel model(nullptr, _clock.clock());
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setAccountState(_alice);
        // Tells whether any row that exists at this moment has a request running. Each finished
        // listing can add rows that get listed in turn, which is why the callers ask repeatedly
        // until the whole tree is quiet.
        const auto anyListing = [&model] {
            bool running = false;
            // A std::function, because the walk has to call itself by name. It starts at the
            // invalid index, for which there may be no record, hence the null check.
            std::function<void(const QModelIndex &)> walk = [&](const QModelIndex &parent) {
                if (auto *info = model.infoForIndex(parent))
                    running |= bool(info->_fetchingJob);
                for (int i = 0; i < model.rowCount(parent); ++i)
                    walk(model.index(i, 0, parent));
            };
            walk(QModelIndex());
            return running;
        };
        QTRY_VERIFY_WITH_TIMEOUT(!anyListing(), 20000);
        // The folder whose target is missing takes row 0, so the root folder is in row 1; the next
        // check pins that order.
        const QModelIndex root = model.index(1, 0);
        QCOMPARE(model.index(1, 0).data(FolderStatusDelegate::AliasRole).toString(), QStringLiteral("root"));
        const QModelIndex photos = model.indexForPath(model.infoForIndex(root)->_folder, QStringLiteral("Photos"));
        QVERIFY(photos.isValid());
        QCOMPARE(model.rowCount(photos), 2);
        // A reset drops the listed tree and the model checker expands it again, so the same rules
        // are checked for a model that already had rows.
        model.resetFolders();
        QTRY_VERIFY_WITH_TIMEOUT(!anyListing(), 20000);
    }

    void testListSubfolders()
    {
        Folder *f = addFolder(QStringLiteral("root"));
        // Written before the listing, because the check states are derived from it. Photos/2019/
        // makes its parent Photos partial, Music/ makes Music itself unchecked, and Docs, which
        // has no entry, comes out checked.
        f->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList,
            { QStringLiteral("Photos/2019/"), QStringLiteral("Music/") });
        auto model = newModel();
        const QModelIndex root = model->index(0, 0);
        // True even before anything is listed; otherwise a view would offer no way to expand the
        // row and so to start the listing.
        QVERIFY(model->hasChildren(root));
        QVERIFY(fetch(model.get(), root));

        // Sorted, the excluded Old~ left out, files not shown.
        QCOMPARE(childNames(model.get(), root),
            QStringList({ QStringLiteral("Docs"), QStringLiteral("docs2"), QStringLiteral("Ext"), QStringLiteral("Music"),
                QStringLiteral("Photos"), QStringLiteral("Team") }));
        FolderStatusModel::SubFolderInfo *rootInfo = model->infoForIndex(root);
        // _pathIdx holds the row numbers from the top of the tree down to the record: first the
        // folder's row, here 0, then the position among its children. It has to agree with the
        // order of _subs.
        for (int i = 0; i < rootInfo->_subs.size(); ++i)
            QCOMPARE(rootInfo->_subs[i]._pathIdx, QVector<int>({ 0, i }));
        QVERIFY(!model->canFetchMore(root));

        const QModelIndex photos = child(model.get(), root, QStringLiteral("Photos"));
        auto *photosInfo = model->infoForIndex(photos);
        // Paths are relative to the synced folder and end in a slash, the same form that the
        // journal lists use.
        QCOMPARE(photosInfo->_path, QStringLiteral("Photos/"));
        QCOMPARE(photosInfo->_size, 1010);
        QVERIFY(!photosInfo->_fileId.isEmpty());
        QCOMPARE(photos.data(Qt::DisplayRole).toString(), QStringLiteral("Photos (%1)").arg(Utility::octetsToString(1010)));
        QCOMPARE(photos.data(Qt::CheckStateRole).toInt(), int(Qt::PartiallyChecked));
        QCOMPARE(child(model.get(), root, QStringLiteral("Music")).data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
        QCOMPARE(child(model.get(), root, QStringLiteral("Docs")).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
        QCOMPARE(photos.data(FolderStatusDelegate::LocalPathRole).toString(), f->path() + QStringLiteral("Photos/"));
        QCOMPARE(model->flags(photos), Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
        // The file ID is also readable through the model under this plain role number, which must
        // stay in step with the model.
        QCOMPARE(model->data(photos, Qt::UserRole + 1).toByteArray(), photosInfo->_fileId);
        // Compares pointers: the lookup has to give the record in the tree, not a copy of it.
        QCOMPARE(model->infoForFileId(photosInfo->_fileId), photosInfo);

        // External storage: shown disabled, cannot be checked.
        const QModelIndex ext = child(model.get(), root, QStringLiteral("Ext"));
        QVERIFY(model->infoForIndex(ext)->_external);
        QCOMPARE(model->flags(ext), Qt::NoItemFlags);
        // QIcon has no comparison operator, so both icons are rendered at the same size and the
        // images compared.
        QCOMPARE(qvariant_cast<QIcon>(ext.data(Qt::DecorationRole)).pixmap(16).toImage(),
            Theme::instance()->externalFolderIcon().pixmap(16).toImage());
        const QModelIndex team = child(model.get(), root, QStringLiteral("Team"));
        QVERIFY(model->infoForIndex(team)->_permissions.hasPermission(RemotePermissions::IsShared));

        // One level deeper, the black list carries on.
        QVERIFY(fetch(model.get(), photos));
        QCOMPARE(childNames(model.get(), photos), QStringList({ QStringLiteral("2019"), QStringLiteral("2020") }));
        const QModelIndex y2019 = child(model.get(), photos, QStringLiteral("2019"));
        QCOMPARE(model->infoForIndex(y2019)->_path, QStringLiteral("Photos/2019/"));
        // Row 0 is the folder, row 4 is Photos after Docs, docs2, Ext and Music, and row 0 below
        // that is 2019.
        QCOMPARE(model->infoForIndex(y2019)->_pathIdx, QVector<int>({ 0, 4, 0 }));
        QCOMPARE(y2019.data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
        QCOMPARE(model->parent(y2019), photos);

        // An empty path stands for the folder's own row. The trailing slash is optional, and a
        // name that is missing from a listed parent gives an invalid index.
        QCOMPARE(model->indexForPath(f, QString()), root);
        QCOMPARE(model->indexForPath(f, QStringLiteral("Photos/2019/")), y2019);
        QCOMPARE(model->indexForPath(f, QStringLiteral("Photos/2019")), y2019);
        QVERIFY(!model->indexForPath(f, QStringLiteral("Photos/2021")).isValid());
    }

    void testListingUnderRemoteFolder()
    {
        Folder *f = addFolder(QStringLiteral("p"), QStringLiteral("/Photos"));
        auto model = newModel();
        QVERIFY(fetch(model.get(), model->index(0, 0)));
        QCOMPARE(childNames(model.get(), model->index(0, 0)), QStringList({ QStringLiteral("2019"), QStringLiteral("2020") }));
        // Relative to the folder's target: the record says 2019/, not Photos/2019/, although the
        // latter is where it lies in the account.
        QCOMPARE(model->infoForIndex(model->index(0, 0, model->index(0, 0)))->_path, QStringLiteral("2019/"));
        QVERIFY(f);
    }

    void testFetchOnlyOnce()
    {
        addFolder(QStringLiteral("root"));
        auto model = newModel();
        // Cleared after the model is built, so only requests from here on enter the count.
        QVERIFY(_server.clearRequestLog());
        const QModelIndex root = model->index(0, 0);
        model->fetchMore(root);
        QVERIFY(!model->canFetchMore(root));
        // The first request is still running. This second call has to be ignored, or the count
        // below would be 2.
        model->fetchMore(root);
        QTRY_VERIFY(model->infoForIndex(root)->_fetched);
        QCOMPARE(propfindCount(), 1);
    }

    void testMissingRemoteFolder()
    {
        addFolder(QStringLiteral("gone"), QStringLiteral("/NotThere"));
        auto model = newModel();
        const QModelIndex root = model->index(0, 0);
        QVERIFY(fetch(model.get(), root));
        // A target that the server does not have counts as a finished, empty listing. Compare
        // testListingError(), where _fetched stays false and a label row appears.
        QVERIFY(model->infoForIndex(root)->_fetched);
        QVERIFY(!model->hasChildren(root));
        QCOMPARE(model->rowCount(root), 0);
    }

    void testFolderWithoutSubfolders()
    {
        // Docs holds files but no folders. Once that is known, the row must stop claiming
        // children, which it did before the listing.
        addFolder(QStringLiteral("docs"), QStringLiteral("/Docs"));
        auto model = newModel();
        const QModelIndex root = model->index(0, 0);
        QVERIFY(fetch(model.get(), root));
        QVERIFY(model->infoForIndex(root)->_fetched);
        QVERIFY(!model->hasChildren(root));
    }

    void testListingError_data()
    {
        QTest::addColumn<QJsonObject>("rule");
        QTest::addColumn<QString>("text");
        // Restricted to PROPFIND, the request that lists folders, so that other requests of the
        // account still work.
        QJsonObject server = faultRule(QStringLiteral("/remote.php/dav/files/*"), 500);
        server.insert(QStringLiteral("method"), QStringLiteral("PROPFIND"));
        QTest::newRow("server error") << server << QStringLiteral("500");
        // Here the request itself succeeds but its body cannot be parsed, so the error has to come
        // from reading the reply and not from the HTTP status.
        QJsonObject malformed { { QStringLiteral("method"), QStringLiteral("PROPFIND") },
            { QStringLiteral("path"), QStringLiteral("/remote.php/dav/files/*") },
            { QStringLiteral("malformed_body"), true } };
        QTest::newRow("malformed listing") << malformed << QStringLiteral("could not be read");
    }

    void testListingError()
    {
        QFETCH(QJsonObject, rule);
        QFETCH(QString, text);
        addFolder(QStringLiteral("root"));
        auto model = newModel();
        // A negative result means that the server did not take the rule. Without this check the
        // test could go on against a server that works normally.
        QVERIFY(_server.addFault(rule) >= 0);
        const QModelIndex root = model->index(0, 0);
        QVERIFY(fetch(model.get(), root));
        FolderStatusModel::SubFolderInfo *info = model->infoForIndex(root);
        QVERIFY(info->_hasError);
        QVERIFY(!info->_fetched);
        QCOMPARE(model->rowCount(root), 1);
        const QModelIndex label = model->index(0, 0, root);
        QCOMPARE(model->classify(label), FolderStatusModel::LabelRow);
        const QString shown = label.data().toString();
        QVERIFY2(shown.startsWith(QStringLiteral("Error while loading the list of folders from the server.\n")),
            qPrintable(shown));
        QVERIFY2(shown.contains(text), qPrintable(shown));
        // No second listing by itself; a reset allows it again.
        QVERIFY(!model->canFetchMore(root));
        QVERIFY(_server.clearFaults());
        // Takes away the label row and the error mark. The record and index of the folder row stay
        // in use afterwards, since only what lies below them is removed.
        info->resetSubs(model.get(), root);
        QCOMPARE(model->rowCount(root), 0);
        QVERIFY(fetch(model.get(), root));
        // An error label alone would make exactly one row, so more than one proves that real
        // subfolders arrived.
        QVERIFY(model->rowCount(root) > 1);
    }

    void testFetchingRow()
    {
        addFolder(QStringLiteral("root"));
        auto model = newModel();
        // A real delay of 1.5 seconds keeps the request open while the manual clock is moved past
        // the threshold below.
        QJsonObject slow { { QStringLiteral("method"), QStringLiteral("PROPFIND") },
            { QStringLiteral("path"), QStringLiteral("/remote.php/dav/files/*") }, { QStringLiteral("delay_ms"), 1500 } };
        QVERIFY(_server.addFault(slow) >= 0);
        const QModelIndex root = model->index(0, 0);
        model->fetchMore(root);
        FolderStatusModel::SubFolderInfo *info = model->infoForIndex(root);

        // The label appears only after more than 800 ms: at exactly 800 nothing is shown, at 801
        // it is. The slot is called directly, so the test need not wait for a timer.
        _clock.advance(800ms);
        model->slotShowFetchProgress();
        QVERIFY(!info->_showsFetching);
        QCOMPARE(model->rowCount(root), 0);

        _clock.advance(1ms);
        model->slotShowFetchProgress();
        QVERIFY(info->_showsFetching);
        QCOMPARE(model->rowCount(root), 1);
        QCOMPARE(model->index(0, 0, root).data().toString(), QStringLiteral("Fetching folder list from server ..."));

        // When the reply comes, the label has to go before the subfolders take its place; row 0
        // must then be a subfolder and not a leftover label.
        QTRY_VERIFY_WITH_TIMEOUT(info->_fetched, 10000);
        QVERIFY(!info->_showsFetching);
        QVERIFY(model->rowCount(root) > 1);
        QCOMPARE(model->classify(model->index(0, 0, root)), FolderStatusModel::SubfolderRow);
    }

    // ---- check states and the journal's lists ----

    void testCheckStates()
    {
        addFolder(QStringLiteral("root"));
        auto model = newModel();
        const QModelIndex root = model->index(0, 0);
        QVERIFY(fetch(model.get(), root));
        QSignalSpy dirty(model.get(), &FolderStatusModel::dirtyChanged);
        const QModelIndex photos = child(model.get(), root, QStringLiteral("Photos"));
        // Photos has to be listed too, because the steps below check how a change reaches its
        // children 2019 and 2020.
        QVERIFY(fetch(model.get(), photos));

        // Every child checked: the folder row becomes checked.
        QCOMPARE(model->infoForIndex(root)->_checkState, Qt::PartiallyChecked);
        // The folder row is still partial although every listed child is checked. Its state is
        // worked out again when a child is edited, so Docs is unchecked and checked again to
        // trigger that.
        QVERIFY(model->setData(child(model.get(), root, QStringLiteral("Docs")), Qt::Unchecked, Qt::CheckStateRole));
        QCOMPARE(model->infoForIndex(root)->_checkState, Qt::PartiallyChecked);
        QVERIFY(model->setData(child(model.get(), root, QStringLiteral("Docs")), Qt::Checked, Qt::CheckStateRole));
        QVERIFY(model->isDirty());
        QVERIFY(dirty.count() >= 1);
        QCOMPARE(model->infoForIndex(root)->_checkState, Qt::Checked);

        // Unchecking a folder makes its parents partial and unchecks the fetched descendants.
        model->setData(photos, Qt::Unchecked, Qt::CheckStateRole);
        QCOMPARE(model->infoForIndex(root)->_checkState, Qt::PartiallyChecked);
        QCOMPARE(child(model.get(), photos, QStringLiteral("2019")).data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
        QCOMPARE(child(model.get(), photos, QStringLiteral("2020")).data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));

        // Checking one child of an unchecked parent makes it partial; the last one makes it checked, up the tree.
        model->setData(child(model.get(), photos, QStringLiteral("2019")), Qt::Checked, Qt::CheckStateRole);
        QCOMPARE(model->infoForIndex(photos)->_checkState, Qt::PartiallyChecked);
        QCOMPARE(model->infoForIndex(root)->_checkState, Qt::PartiallyChecked);
        model->setData(child(model.get(), photos, QStringLiteral("2020")), Qt::Checked, Qt::CheckStateRole);
        QCOMPARE(model->infoForIndex(photos)->_checkState, Qt::Checked);
        QCOMPARE(model->infoForIndex(root)->_checkState, Qt::Checked);

        // A row without a record changes nothing but still counts as an edit.
        model->resetFolders();
        QVERIFY(!model->isDirty());
        QVERIFY(model->setData(model->index(1, 0), Qt::Checked, Qt::CheckStateRole));
        QVERIFY(model->isDirty());
    }

    void testApplySelectiveSync()
    {
        Folder *f = addFolder(QStringLiteral("root"));
        f->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList,
            { QStringLiteral("Music/"), QStringLiteral("Photos/2019/") });
        // The three lists start with different entries, so the result shows for each entry whether
        // it was kept, moved or dropped.
        f->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, { QStringLiteral("Ext/") });
        f->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, { QStringLiteral("Team/") });
        auto model = newModel();
        const QModelIndex root = model->index(0, 0);
        QVERIFY(fetch(model.get(), root));

        // Music comes back, Docs goes; Photos was never listed: its old entry carries over.
        model->setData(child(model.get(), root, QStringLiteral("Music")), Qt::Checked, Qt::CheckStateRole);
        model->setData(child(model.get(), root, QStringLiteral("Docs")), Qt::Unchecked, Qt::CheckStateRole);
        QSignalSpy reset(model.get(), &QAbstractItemModel::modelReset);
        model->slotApplySelectiveSync();
        // Applying resets the model once. Indexes from before are invalid after that, so the
        // outcome is read from the journal.
        QCOMPARE(reset.count(), 1);
        QVERIFY(!model->isDirty());

        QCOMPARE(list(f, SyncJournalDb::SelectiveSyncBlackList), QStringList({ QStringLiteral("Docs/"), QStringLiteral("Photos/2019/") }));
        // Ext/ was there before, Music/ moves over from the black list, and Team/ was undecided
        // and is now settled as checked. That also empties the undecided list.
        QCOMPARE(list(f, SyncJournalDb::SelectiveSyncWhiteList),
            QStringList({ QStringLiteral("Ext/"), QStringLiteral("Music/"), QStringLiteral("Team/") }));
        QCOMPARE(list(f, SyncJournalDb::SelectiveSyncUndecidedList), QStringList());
        QVERIFY(_man->scheduleQueue().contains(f));
    }

    void testApplyUnchanged()
    {
        Folder *f = addFolder(QStringLiteral("root"));
        // Music/ is on the black list and undecided at once. Applying without an edit settles it
        // as excluded.
        f->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, { QStringLiteral("Music/") });
        f->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, { QStringLiteral("Music/") });
        auto model = newModel();
        QVERIFY(fetch(model.get(), model->index(0, 0)));
        model->slotApplySelectiveSync();
        QCOMPARE(list(f, SyncJournalDb::SelectiveSyncBlackList), QStringList({ QStringLiteral("Music/") }));
        QCOMPARE(list(f, SyncJournalDb::SelectiveSyncUndecidedList), QStringList());
        // The black list is the same before and after, so there is nothing to sync and the folder
        // must not be queued, even though the undecided list was emptied.
        QVERIFY(!_man->scheduleQueue().contains(f));
    }

    void testApplyUncheckedFolder()
    {
        Folder *f = addFolder(QStringLiteral("root"));
        Folder *other = addFolder(QStringLiteral("other"), QStringLiteral("/Docs"));
        // The entry names a folder that does not exist on the server, so it could not be rebuilt
        // from a listing; it survives only if the list is left alone.
        other->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, { QStringLiteral("x/") });
        auto model = newModel();
        const QModelIndex root = model->indexForPath(f, QString());
        QVERIFY(fetch(model.get(), root));
        model->setData(root, Qt::Unchecked, Qt::CheckStateRole);
        model->slotApplySelectiveSync();
        // One entry for the root covers everything below it, so the children get no entries of
        // their own.
        QCOMPARE(list(f, SyncJournalDb::SelectiveSyncBlackList), QStringList({ QStringLiteral("/") }));
        // The folder never listed keeps its lists.
        QCOMPARE(list(other, SyncJournalDb::SelectiveSyncBlackList), QStringList({ QStringLiteral("x/") }));
    }

    // ---- big folders ----

    void testUndecidedFolders()
    {
        Folder *f = addFolder(QStringLiteral("root"));
        // The three entries take different routes: Docs/ is a direct child, Photos/2019/ lies one
        // level further down, and Gone/ does not exist on the server.
        f->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList,
            { QStringLiteral("Docs/"), QStringLiteral("Gone/"), QStringLiteral("Photos/2019/") });
        auto model = newModel();
        // The spies have to be in place before the listing, since both signals are sent while its
        // result is handled.
        QSignalSpy expand(model.get(), &FolderStatusModel::suggestExpand);
        QSignalSpy dirty(model.get(), &FolderStatusModel::dirtyChanged);
        const QModelIndex root = model->index(0, 0);
        QVERIFY(fetch(model.get(), root));

        const QModelIndex photos = child(model.get(), root, QStringLiteral("Photos"));
        // Only Photos is suggested: it hides an undecided folder below it, while Docs is already
        // visible and gets marked itself.
        QCOMPARE(expand.count(), 1);
        QCOMPARE(expand.at(0).at(0).value<QModelIndex>(), photos);
        const QModelIndex docs = child(model.get(), root, QStringLiteral("Docs"));
        QVERIFY(model->infoForIndex(docs)->_undecided);
        QCOMPARE(docs.data(Qt::ForegroundRole).value<QColor>(), QColor(Qt::red));
        // An invalid value leaves the normal text colour. A parent is not marked on behalf of its
        // children.
        QVERIFY(!photos.data(Qt::ForegroundRole).isValid());
        // The server no longer has Gone/: it leaves the undecided list.
        QCOMPARE(dirty.count(), 1);
        QCOMPARE(list(f, SyncJournalDb::SelectiveSyncUndecidedList),
            QStringList({ QStringLiteral("Docs/"), QStringLiteral("Photos/2019/") }));

        QVERIFY(fetch(model.get(), photos));
        QVERIFY(model->infoForIndex(child(model.get(), photos, QStringLiteral("2019")))->_undecided);
        QVERIFY(!model->infoForIndex(child(model.get(), photos, QStringLiteral("2020")))->_undecided);
    }

    void testNewBigFolder()
    {
        Folder *f = addFolder(QStringLiteral("root"));
        auto model = newModel();
        const QModelIndex root = model->index(0, 0);
        QVERIFY(fetch(model.get(), root));
        QVERIFY(model->rowCount(root) > 0);
        QSignalSpy expand(model.get(), &FolderStatusModel::suggestExpand);
        // Sent by hand in place of a sync run that comes across a big folder.
        emit f->newBigFolderDiscovered(QStringLiteral("Photos/"));
        // The old listing is dropped because it lacks the new folder. The row can then be fetched
        // again, and the suggestion to expand it is what leads a view to do so.
        QCOMPARE(model->rowCount(root), 0);
        QVERIFY(model->canFetchMore(root));
        QCOMPARE(expand.count(), 1);
        QCOMPARE(expand.at(0).at(0).value<QModelIndex>(), root);
    }

    void testSyncAllPendingBigFolders()
    {
        Folder *f = addFolder(QStringLiteral("root"));
        Folder *unlisted = addFolder(QStringLiteral("unlisted"), QStringLiteral("/Photos"));
        // Both folders are excluded, but only Docs/ is undecided too. Accepting what is pending
        // must bring back Docs/ and leave the earlier decision about Music/ alone.
        f->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList,
            { QStringLiteral("Docs/"), QStringLiteral("Music/") });
        f->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, { QStringLiteral("Docs/") });
        unlisted->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, { QStringLiteral("2019/") });
        auto model = newModel();
        // Only the first folder is listed. The other one's undecided list must be emptied all the
        // same, so the slot cannot depend on the rows in the tree.
        QVERIFY(fetch(model.get(), model->indexForPath(f, QString())));
        model->slotSyncAllPendingBigFolders();
        QCOMPARE(list(f, SyncJournalDb::SelectiveSyncBlackList), QStringList({ QStringLiteral("Music/") }));
        QCOMPARE(list(f, SyncJournalDb::SelectiveSyncWhiteList), QStringList({ QStringLiteral("Docs/") }));
        QCOMPARE(list(f, SyncJournalDb::SelectiveSyncUndecidedList), QStringList());
        QCOMPARE(list(unlisted, SyncJournalDb::SelectiveSyncUndecidedList), QStringList());
        QVERIFY(_man->scheduleQueue().contains(f));
    }

    void testSyncNoPendingBigFolders()
    {
        Folder *f = addFolder(QStringLiteral("root"));
        f->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, { QStringLiteral("Docs/") });
        f->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, { QStringLiteral("Docs/") });
        auto model = newModel();
        // Called without any listing. Declining keeps the black list as it is, adds nothing to the
        // white list and only clears the undecided entries.
        model->slotSyncNoPendingBigFolders();
        QCOMPARE(list(f, SyncJournalDb::SelectiveSyncBlackList), QStringList({ QStringLiteral("Docs/") }));
        QCOMPARE(list(f, SyncJournalDb::SelectiveSyncWhiteList), QStringList());
        QCOMPARE(list(f, SyncJournalDb::SelectiveSyncUndecidedList), QStringList());
    }

    // ---- states and progress ----

    void testWaitingTexts()
    {
        Folder *a = addFolder(QStringLiteral("a"), QStringLiteral("/Docs"));
        Folder *b = addFolder(QStringLiteral("b"), QStringLiteral("/Music"));
        auto model = newModel();
        // Syncing is disabled, so both stay queued in this order: the first has nobody ahead of
        // it, the second has one folder before it.
        _man->scheduleFolder(a);
        _man->scheduleFolder(b);
        QCOMPARE(model->indexForPath(a, QString()).data(FolderStatusDelegate::OverallTextRole).toString(),
            QStringLiteral("Waiting ..."));
        QCOMPARE(model->indexForPath(b, QString()).data(FolderStatusDelegate::OverallTextRole).toString(),
            QStringLiteral("Waiting for 1 other folder(s) ..."));
        // Only an overall text: the tool tip is the empty item text.
        QCOMPARE(model->indexForPath(a, QString()).data(Qt::ToolTipRole).toString(), QString());

        // A paused folder no longer waits for its turn, so its text has to disappear.
        b->setSyncPaused(true);
        QCOMPARE(model->indexForPath(b, QString()).data(FolderStatusDelegate::OverallTextRole).toString(), QString());
    }

    // The line and icon of a folder row after a good run and what came next.
    void testStatusLine_data()
    {
        QTest::addColumn<QString>("then"); // after a good run
        QTest::addColumn<bool>("warning"); // the row shows the warning icon
        QTest::addColumn<QString>("line"); // %1: the time of the last run

        QTest::newRow("synced") << "" << false << "Synchronized with local folder (%1)";
        QTest::newRow("the next run failed") << "fail" << false << "Sync Error";
        QTest::newRow("paused") << "pause" << false << "Sync is paused";
        // The ignore list (like the decoys) leaves files out on purpose: no reason to warn.
        QTest::newRow("a file of the ignore list") << "ignored" << false << "Synchronized with local folder (%1)";
        // A server file whose download failed and which the next run holds back stays missing.
        QTest::newRow("a file left out after it failed") << "left out" << true << "Some items were not synchronized (%1)";
    }

    void testStatusLine()
    {
        QFETCH(QString, then);
        QFETCH(bool, warning);
        QFETCH(QString, line);
        Folder *f = addFolder(QStringLiteral("s"), QStringLiteral("/Docs"));
        auto model = newModel();
        const QModelIndex row = model->index(0, 0);
        QSignalSpy finished(f, &Folder::syncFinished);
        // Started on the folder directly, past the queue, so it runs although the manager has
        // syncing disabled.
        f->startSync();
        QVERIFY(finished.wait(30000));
        QCOMPARE(f->syncResult().status(), SyncResult::Success);
        // The ETag check after a run that changed something enables syncing again: only this test's runs run.
        QTRY_VERIFY(!f->etagJob());
        _man->setSyncEnabled(false);

        if (then == QLatin1String("fail")) {
            // Makes every request fail, so the run as a whole ends in an error after one that went
            // well.
            QVERIFY(_server.addFault(faultRule(QStringLiteral("*"), 500)) >= 0);
            f->startSync();
            QVERIFY(finished.wait(30000));
            QCOMPARE(f->syncResult().status(), SyncResult::Error);
            QVERIFY(!row.data(FolderStatusDelegate::ErrorTextsRole).toStringList().isEmpty());
        } else if (then == QLatin1String("pause")) {
            f->setSyncPaused(true);
        } else if (then == QLatin1String("ignored")) {
            // Runs start as the folder manager starts them: each with a fresh result.
            QVERIFY(writeFile(f->path() + QLatin1String("notes.txt~"), "draft"));
            f->prepareToSync();
            f->startSync();
            QVERIFY(finished.wait(30000));
            QCOMPARE(f->syncResult().status(), SyncResult::Problem);
        } else if (then == QLatin1String("left out")) {
            QVERIFY(_server.writeUserFile(_server.user(), QStringLiteral("Docs/broken.txt"), "b"));
            QVERIFY(_server.rescan(_server.user()));
            // Only the download of this one file fails; listing the folder still works. The first
            // run therefore ends in Error, and the second holds the file back and ends in Problem
            // with the file still missing locally.
            QJsonObject rule = faultRule(QStringLiteral("*/Docs/broken.txt"), 500);
            rule.insert(QStringLiteral("method"), QStringLiteral("GET"));
            QVERIFY(_server.addFault(rule) >= 0);
            f->startSync();
            QVERIFY(finished.wait(30000));
            QCOMPARE(f->syncResult().status(), SyncResult::Error);
            f->prepareToSync();
            f->startSync();
            QVERIFY(finished.wait(30000));
            QCOMPARE(f->syncResult().status(), SyncResult::Problem);
            QVERIFY(!QFileInfo::exists(f->path() + QLatin1String("broken.txt")));
        }
        // The row may still carry texts from the run's progress. The painted line is compared only
        // when those are gone.
        QTRY_VERIFY(row.data(FolderStatusDelegate::OverallTextRole).toString().isEmpty()
            && row.data(FolderStatusDelegate::ItemTextRole).toString().isEmpty());

        // Formatted with the system's locale and short format, so the expected time matches on any
        // machine whatever its language settings.
        const QString lastRun =
            QLocale::system().toString(f->syncResult().syncTime().toLocalTime(), QLocale::ShortFormat);
        const QStringList texts = paintedTexts(row);
        // The lines without a %1 come through arg() unchanged; Qt merely logs a warning about the
        // missing placeholder.
        QVERIFY2(texts.contains(line.arg(lastRun)), qPrintable(texts.join(QLatin1String(" | "))));
        if (then == QLatin1String("fail"))
            QVERIFY(!texts.join(QLatin1Char('\n')).contains(QLatin1String("Synchronized")));

        const auto image = [](const QIcon &icon) { return icon.pixmap(16, 16).toImage(); };
        const QIcon icon = qvariant_cast<QIcon>(row.data(FolderStatusDelegate::StatusIconRole));
        // Only the file left out after a failure may show the warning icon; the ignored file
        // reaches the same sync status without it.
        QCOMPARE(image(icon) == image(Theme::instance()->syncStateIcon(SyncResult::Problem)), warning);
    }

    // A long error keeps its beginning in the folder row's red box, the part that says what happened; the box's
    // tool tip holds it whole.
    void testErrorBox()
    {
        Folder *f = addFolder(QStringLiteral("e"), QStringLiteral("/Docs"));
        auto model = newModel();
        const QModelIndex row = model->index(0, 0);
        QVERIFY(_server.addFault(faultRule(QStringLiteral("*"), 500)) >= 0);
        QSignalSpy finished(f, &Folder::syncFinished);
        f->startSync();
        QVERIFY(finished.wait(30000));
        QVERIFY(_server.clearFaults());
        _man->setSyncEnabled(false);
        const QStringList errors = row.data(FolderStatusDelegate::ErrorTextsRole).toStringList();
        QCOMPARE(errors.size(), 1);
        const QString error = errors.first();

        const QStringList texts = paintedTexts(row, 300);
        QVERIFY2(!texts.contains(error), qPrintable(error));
        // Looks for a text that ends in an ellipsis and is otherwise the beginning of the error.
        // The size check rules out a lone ellipsis, whose empty remainder would match any error.
        const auto shortened = std::find_if(texts.cbegin(), texts.cend(), [&](const QString &text) {
            return text.size() > 1 && text.endsWith(QChar(0x2026)) && error.startsWith(text.chopped(1));
        });
        QVERIFY2(shortened != texts.cend(), qPrintable(texts.join(QLatin1String(" | "))));

        FolderStatusView view;
        FolderStatusDelegate delegate;
        view.setItemDelegate(&delegate);
        view.setModel(model.get());
        view.resize(300, 400);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        const QRect box = FolderStatusDelegate::errorsListRect(view.visualRect(row));
        // A point a little inside the box's corner, in viewport coordinates. The help event needs
        // it a second time in screen coordinates.
        const QPoint at = box.topLeft() + QPoint(10, 10);
        QHelpEvent help(QEvent::ToolTip, at, view.viewport()->mapToGlobal(at));
        // Goes to the viewport and not to the view, because that is where item views receive their
        // tool tip events.
        QApplication::sendEvent(view.viewport(), &help);
        QTRY_VERIFY(QToolTip::isVisible());
        // The tip may hold rich text, so it is turned back into plain text before it is compared
        // with the full error.
        QCOMPARE(QTextDocumentFragment::fromHtml(QToolTip::text()).toPlainText(), error);
        // The tool tip is a window shared by the whole application and would otherwise stay up
        // into the next slot.
        QToolTip::hideText();
    }

    void testProgressTexts()
    {
        Folder *f = addFolder(QStringLiteral("a"));
        auto model = newModel();
        const QModelIndex row = model->index(0, 0);
        QSignalSpy changed(model.get(), &QAbstractItemModel::dataChanged);

        ProgressInfo progress;
        progress._status = ProgressInfo::Discovery;
        progress.discoveredRemoteFolder = QStringLiteral("Photos");
        // Reports are emitted by hand, so no sync runs and the texts depend only on the values set
        // here.
        emit f->progressInfo(progress);
        QCOMPARE(row.data(FolderStatusDelegate::OverallTextRole).toString(),
            QStringLiteral("Checking for changes in remote 'Photos'"));
        QCOMPARE(changed.count(), 1);

        progress._status = ProgressInfo::Reconcile;
        emit f->progressInfo(progress);
        QCOMPARE(row.data(FolderStatusDelegate::OverallTextRole).toString(), QStringLiteral("Reconciling changes"));

        // Three deletions: no bytes, so files only.
        progress.reset();
        progress._status = ProgressInfo::Propagation;
        // All three items enter the totals but only the first is completed, with a soft error.
        // That gives file 1 of 3, 33 percent after rounding down, and one warning.
        for (int i = 0; i < 3; ++i) {
            SyncFileItem item;
            item.file = QStringLiteral("dir/gone%1.txt").arg(i);
            item.instruction = TRELK_INSTRUCTION_REMOVE;
            item.direction = SyncFileItem::Down;
            progress.adjustTotalsForFile(item);
            if (i == 0) {
                item.status = SyncFileItem::SoftError;
                progress.setProgressComplete(item);
            }
        }
        emit f->progressInfo(progress);
        QCOMPARE(row.data(FolderStatusDelegate::OverallTextRole).toString(), QStringLiteral("file 1 of 3"));
        QCOMPARE(row.data(FolderStatusDelegate::OverallPercentRole).toInt(), 33);
        QCOMPARE(row.data(FolderStatusDelegate::WarningCountRole).toInt(), 1);
        QCOMPARE(row.data(FolderStatusDelegate::ItemTextRole).toString(),
            Progress::asActionString(progress.lastCompletedItem) + QStringLiteral(" dir/gone0.txt"));
        // As soon as there is an item text, it replaces the status text and path in the tool tip.
        QCOMPARE(row.data(Qt::ToolTipRole).toString(), row.data(FolderStatusDelegate::ItemTextRole).toString());

        // A hidden page drops reports.
        QWidget page;
        // The page is never shown, and as the model's parent it makes the model count as hidden.
        // The empty report below would otherwise clear the text.
        model->setParent(&page);
        progress.reset();
        emit f->progressInfo(progress);
        QCOMPARE(row.data(FolderStatusDelegate::OverallTextRole).toString(), QStringLiteral("file 1 of 3"));
        // Must happen before page goes out of scope: a widget deletes its children, and the
        // unique_ptr would then delete the model a second time.
        model->setParent(nullptr);
    }

    // ---- delegate and view ----

    void testDelegateSizes()
    {
        addFolder(QStringLiteral("a"));
        auto model = newModel();
        FolderStatusDelegate delegate;
        QStyleOptionViewItem option;
        option.font = QFont();
        const QFontMetrics fm(option.font);
        QFont aliasFont = option.font;
        // Has to follow the font that the delegate uses for the folder's title, since the expected
        // heights are computed from it.
        aliasFont.setWeight(75);
        aliasFont.setPointSize(aliasFont.pointSize() + 2);
        const QFontMetrics aliasFm(aliasFont);
        const int base = FolderStatusDelegate::rootFolderHeightWithoutErrors(fm, aliasFm);
        // With heights of 20 for the title and 16 for normal text this is 20 + 10 + 16 + 12 + 16 =
        // 74. The divisions are integer ones and their order matters: a height of 18 gives 18 / 4
        // * 3 = 12, not 13.
        QCOMPARE(base, aliasFm.height() + aliasFm.height() / 2 + fm.height() + (fm.height() / 4) * 3 + fm.height());
        // The width is 0 because the delegate sets only the height. No error is present, so the
        // height is the base height.
        QCOMPARE(delegate.sizeHint(option, model->index(0, 0)), QSize(0, base));
        QVERIFY(delegate.sizeHint(option, model->index(1, 0)).height() > aliasFm.height());
        QCOMPARE(FolderStatusDelegate::addFolderText(), QStringLiteral("Add Folder Sync Connection"));

        // The options button mirrors in a right-to-left row.
        const QRect rowRect(0, 0, 400, 200);
        // The row is 400 wide, so x = 200 is its middle: the button lies wholly in the right half,
        // or in the left half when mirrored.
        const QRect ltr = FolderStatusDelegate::optionsButtonRect(rowRect, Qt::LeftToRight);
        const QRect rtl = FolderStatusDelegate::optionsButtonRect(rowRect, Qt::RightToLeft);
        QVERIFY(ltr.left() > 200);
        QVERIFY(rtl.right() < 200);
        // The error box begins right where the row without errors would end; the row starts at y =
        // 0, so its top equals the base height.
        QCOMPARE(FolderStatusDelegate::errorsListRect(rowRect).top(), base);
    }

    void testViewHitsOnlyTheButton()
    {
        addFolder(QStringLiteral("a"));
        auto model = newModel();
        FolderStatusView view;
        FolderStatusDelegate delegate;
        view.setItemDelegate(&delegate);
        view.setModel(model.get());
        view.resize(800, 600);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        const QModelIndex add = model->index(1, 0);
        // For the button row the view reports only the button's own rectangle and not the full
        // width of the row.
        const QRect button = view.visualRect(add);
        QVERIFY(button.isValid());
        QCOMPARE(view.indexAt(button.center()), add);
        // Still at the height of the row but 50 pixels past the button, where a click must hit
        // nothing.
        QVERIFY(!view.indexAt(QPoint(button.right() + 50, button.center().y())).isValid());
        // The qualified call takes the plain tree view's rectangle, which spans the whole folder
        // row. Its centre must still lead to that row.
        QCOMPARE(view.indexAt(view.QTreeView::visualRect(model->index(0, 0)).center()), model->index(0, 0));
        // Painting every kind of row works offscreen.
        view.expand(model->index(0, 0));
        // Expanding starts a listing, and the rows have to be there before the view is painted.
        // The manual clock stands still, so they do not come from the "fetching" label.
        QTRY_VERIFY(model->rowCount(model->index(0, 0)) > 0);
        view.grab();
    }
};

// The test class is declared in this source file, so the moc output has to be included here, below
// the class, for its slots and signals to be linked in.
QTEST_MAIN(TestFolderStatusModel)
#include "testfolderstatusmodel.moc"
