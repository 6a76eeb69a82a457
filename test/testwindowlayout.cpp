#include "aboutdialog.h"
#include "accountmanager.h"
#include "accountsettings.h"
#include "addcertificatedialog.h"
#include "alertpermissionwidget.h"
#include "declareransomwidget.h"
#include "elidedlabel.h"
#include "folder.h"
#include "folderman.h"
#include "folderstatusdelegate.h"
#include "foldertest.h"
#include "folderwizard.h"
#include "kestrumsetupwizard.h"
#include "logbrowser.h"
#include "proxyauthdialog.h"
#include "ransomattackwidget.h"
#include "settingsdialog.h"
#include "sharedialog.h"
#include "sslerrordialog.h"
#include "synclogdialog.h"
#include "testhelpers.h"
#include "wizard/kestrumconnectionmethoddialog.h"
#include "wizard/kestrumwizard.h"
#include "wizard/postfixlineedit.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyleOptionGroupBox>
#include <QToolButton>
#include <QTreeView>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

using namespace KZM;
using namespace KZM::Test;

namespace {

// Stands for the tray controller of the settings window.
class FakeTray : public QObject
{
    Q_OBJECT
public slots:
    void slotToggleLogBrowser() { }
    void slotFoldersChanged() { }
    void slotFolderOpenAction(const QString &) { }
    void slotShowOptionalTrayMessage(const QString &, const QString &) { }
    void slotkestrumWizardDone(int) { }
};

QString describe(const QWidget *widget, const QString &text)
{
    return QStringLiteral("%1 \"%2\"").arg(widget->objectName(), text);
}

// Where the style draws the title of @p box, as the group box itself asks it.
QRect groupBoxTitleRect(const QGroupBox *box)
{
    QStyleOptionGroupBox option;
    option.initFrom(box);
    option.text = box->title();
    option.lineWidth = 1;
    option.midLineWidth = 0;
    option.textAlignment = box->alignment();
    option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    if (box->isCheckable())
        option.subControls |= QStyle::SC_GroupBoxCheckBox;
    if (box->isFlat())
        option.features |= QStyleOptionFrame::Flat;
    return box->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, box);
}

// The labels and buttons of @p window that get less room than their text asks for: less than their size
// hint's width, or less height than a label's size hint (a word-wrapped one: than its text takes at its width)
// or than a button's letters. Elided labels shorten their text on purpose.
QStringList cutTexts(const QWidget *window)
{
    QStringList cut;
    for (const QWidget *widget : window->findChildren<QWidget *>()) {
        if (!widget->isVisibleTo(window))
            continue;
        QString text;
        int neededHeight = 0;
        if (auto *label = qobject_cast<const QLabel *>(widget)) {
            text = label->text();
            if (qobject_cast<const ElidedLabel *>(label) || text.isEmpty())
                continue;
            if (label->wordWrap()) {
                const int needed = label->heightForWidth(label->width());
                if (needed > label->height())
                    cut << describe(label, text) + QStringLiteral(": %1 high, needs %2").arg(label->height()).arg(needed);
                continue;
            }
            neededHeight = label->sizeHint().height();
        } else if (auto *box = qobject_cast<const QGroupBox *>(widget)) {
            // The style draws the title into a place of its own, which may be narrower than the title.
            text = box->title();
            if (text.isEmpty())
                continue;
            const int needed = box->fontMetrics().horizontalAdvance(QString(text).remove(QLatin1Char('&')));
            const int room = groupBoxTitleRect(box).width();
            if (room < needed)
                cut << describe(box, text) + QStringLiteral(": title %1 wide, needs %2").arg(room).arg(needed);
            continue;
        } else if (auto *button = qobject_cast<const QAbstractButton *>(widget)) {
            text = button->text();
            if (text.isEmpty())
                continue;
            neededHeight = button->fontMetrics().tightBoundingRect(text).height();
        } else {
            continue;
        }
        const QSize hint = widget->sizeHint();
        if (widget->width() < hint.width() || widget->height() < neededHeight) {
            cut << describe(widget, text)
                    + QStringLiteral(": %1x%2, needs %3x%4")
                          .arg(widget->width())
                          .arg(widget->height())
                          .arg(hint.width())
                          .arg(neededHeight);
        }
    }
    return cut;
}

QRect globalRect(const QWidget *widget)
{
    return { widget->mapToGlobal(QPoint(0, 0)), widget->size() };
}

} // namespace

// Every window and page of the program at its default size and font, offscreen: texts are shown whole. With
// TALLOWMERE_RENDER_DIR set (scripts/render-windows does), each one is also saved there as a PNG file.
class TestWindowLayout : public QObject
{
    Q_OBJECT

    FolderTestEnvironment _env;
    DevServer _server;
    std::unique_ptr<FolderMan> _folderMan;
    FakeTray _tray;
    AccountState *_state = nullptr;

    // Shows @p window as the program does, saves its picture when asked and checks its texts.
    void check(QWidget *window, const QString &name)
    {
        if (!window->isVisible())
            window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QApplication::processEvents();
        const QString dir = qEnvironmentVariable("TALLOWMERE_RENDER_DIR");
        if (!dir.isEmpty()) {
            QDir().mkpath(dir);
            QVERIFY(window->grab().save(dir + QLatin1Char('/') + name + QLatin1String(".png")));
        }
        const QStringList cut = cutTexts(window);
        QVERIFY2(cut.isEmpty(), qPrintable(name + QLatin1String(": ") + cut.join(QLatin1String("; "))));
    }

    static KestrumWizard *setupWizard()
    {
        return KestrumSetupWizard::instance() ? KestrumSetupWizard::instance()->wizard() : nullptr;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_env.isValid());
        QVERIFY2(_server.isRunning(), qPrintable(_server.errorString()));
        _folderMan = std::make_unique<FolderMan>();
        _state = AccountManager::instance()->addAccount(folderAccount(_server));
        QVERIFY(connectAccount(_state));
    }

    void cleanupTestCase()
    {
        _folderMan.reset();
    }

    // The pages a new user goes through, at the size the wizard takes for each.
    void testSetupWizard()
    {
        QVERIFY(_server.writeUserFile(_server.user(), QStringLiteral("Photos/a.jpg"), "a"));
        KestrumSetupWizard::runWizard(&_tray, SLOT(slotkestrumWizardDone(int)), nullptr);
        KestrumWizard *wizard = setupWizard();
        QVERIFY(wizard);
        check(wizard, QStringLiteral("setup-1-server"));
        wizard->currentPage()->findChild<PostfixLineEdit *>(QStringLiteral("leUrl"))->setText(_server.url().toString());
        wizard->next();
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(KestrumWizard::Page_HttpCreds), 30000);
        check(wizard, QStringLiteral("setup-2-credentials"));
        wizard->currentPage()->findChild<QLineEdit *>(QStringLiteral("leUsername"))->setText(_server.user());
        wizard->currentPage()->findChild<QLineEdit *>(QStringLiteral("lePassword"))->setText(_server.password());
        wizard->next();
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(KestrumWizard::Page_AdvancedSetup), 30000);
        // The remote size arrives later and lengthens a line.
        auto *sizeLabel = wizard->currentPage()->findChild<QLabel *>(QStringLiteral("lSyncEverythingSizeLabel"));
        QTRY_VERIFY_WITH_TIMEOUT(!sizeLabel->text().isEmpty(), 30000);
        check(wizard, QStringLiteral("setup-3-local-folder"));
        // The second choice has no text of its own: the button beside it names it.
        const auto *radio = wizard->currentPage()->findChild<QWidget *>(QStringLiteral("rSelectiveSync"));
        const auto *button = wizard->currentPage()->findChild<QWidget *>(QStringLiteral("bSelectiveSync"));
        const int gap = button->mapTo(wizard, QPoint(0, 0)).x() - radio->mapTo(wizard, QPoint(radio->width(), 0)).x();
        QVERIFY2(gap >= 0 && gap <= radio->fontMetrics().height(), qPrintable(QString::number(gap)));
        wizard->reject();
        QTRY_VERIFY(!KestrumSetupWizard::instance());
    }

    // The account page with a folder, then the other pages, in the window's first size.
    void testSettingsWindow()
    {
        FolderDefinition def;
        def.alias = QStringLiteral("documents");
        def.localPath = _env.path(QStringLiteral("Documents/"));
        QDir().mkpath(def.localPath);
        def.targetPath = QStringLiteral("/");
        QVERIFY(_folderMan->addFolder(_state, def));

        SettingsDialog dialog(&_tray);
        // As when the server has told the account's name: the account's button shows user and address.
        _state->account()->setDavDisplayName(QStringLiteral("Alice"));
        QTRY_VERIFY(qobject_cast<AccountSettings *>(dialog.findChild<QStackedWidget *>(QStringLiteral("stack"))->currentWidget()));
        check(&dialog, QStringLiteral("settings-1-account"));

        const QUrl url = _server.url();
        const QString address = url.host() + QLatin1Char(':') + QString::number(url.port());
        QToolButton *accountButton = nullptr;
        for (QToolButton *b : dialog.findChildren<QToolButton *>()) {
            if (b->defaultAction() && b->defaultAction()->text() == _state->account()->displayName())
                accountButton = b;
        }
        QVERIFY(accountButton);
        QCOMPARE(accountButton->text(), QStringLiteral("Alice\n") + address);
        QVERIFY(accountButton->width() >= accountButton->sizeHint().width());

        // The add-folder row's button, drawn by the list, is as wide as a real button with its text.
        auto *view = dialog.findChild<QTreeView *>(QStringLiteral("_folderList"));
        const QModelIndex addRow = view->model()->index(1, 0);
        QVERIFY(addRow.data(FolderStatusDelegate::AddButtonRole).toBool());
        QPushButton probe(FolderStatusDelegate::addFolderText(), view->viewport());
        QVERIFY2(view->visualRect(addRow).width() >= probe.sizeHint().width(),
            qPrintable(QStringLiteral("%1 < %2").arg(view->visualRect(addRow).width()).arg(probe.sizeHint().width())));
        QVERIFY(view->viewport()->rect().contains(view->visualRect(addRow)));

        // The folder row's menu, opened by its button at the window's right edge, opens inside the window.
        const QModelIndex folderRow = view->model()->index(0, 0);
        const QRect options = FolderStatusDelegate::optionsButtonRect(view->visualRect(folderRow), view->layoutDirection());
        QVERIFY(globalRect(&dialog).contains(globalRect(view->viewport()).topLeft() + options.center()));
        QCursor::setPos(view->viewport()->mapToGlobal(options.center()));
        QVERIFY(QMetaObject::invokeMethod(dialog.findChild<AccountSettings *>(), "slotFolderListClicked", Q_ARG(QModelIndex, folderRow)));
        auto *menu = view->findChild<QMenu *>();
        QVERIFY(menu);
        QTRY_VERIFY(menu->isVisible());
        const QString menuName = QStringLiteral("settings-1-account-menu");
        if (!qEnvironmentVariableIsEmpty("TALLOWMERE_RENDER_DIR"))
            menu->grab().save(qEnvironmentVariable("TALLOWMERE_RENDER_DIR") + QLatin1Char('/') + menuName + QLatin1String(".png"));
        QVERIFY2(globalRect(&dialog).contains(menu->geometry()),
            qPrintable(QStringLiteral("menu at %1,%2 %3x%4").arg(menu->x()).arg(menu->y()).arg(menu->width()).arg(menu->height())));
        menu->close();

        auto *stack = dialog.findChild<QStackedWidget *>(QStringLiteral("stack"));
        for (int i = 1; i < stack->count(); ++i) {
            stack->setCurrentIndex(i);
            const QString page = QString::fromLatin1(stack->currentWidget()->metaObject()->className()).section(QLatin1String("::"), -1);
            check(&dialog, QStringLiteral("settings-%1-%2").arg(i + 1).arg(page.toLower()));
        }
    }

    void testAddFolderWizard()
    {
        FolderWizard wizard(_state->account());
        check(&wizard, QStringLiteral("addfolder-1-local"));
        wizard.currentPage()->findChild<QLineEdit *>(QStringLiteral("localFolderLineEdit"))->setText(_env.path(QStringLiteral("Pictures")));
        wizard.next();
        auto *remoteTree = wizard.currentPage()->findChild<QTreeWidget *>();
        QTRY_VERIFY_WITH_TIMEOUT(remoteTree->topLevelItemCount() > 0 && remoteTree->topLevelItem(0)->childCount() > 0, 30000);
        check(&wizard, QStringLiteral("addfolder-2-remote"));
        wizard.next();
        auto *selectiveTree = wizard.currentPage()->findChild<QTreeWidget *>();
        QTRY_VERIFY_WITH_TIMEOUT(selectiveTree->topLevelItemCount() > 0, 30000);
        check(&wizard, QStringLiteral("addfolder-3-selective"));
    }

    void testSmallDialogs()
    {
        std::vector<std::pair<QString, std::unique_ptr<QWidget>>> dialogs;
        dialogs.emplace_back(QStringLiteral("about"), std::make_unique<AboutDialog>());
        dialogs.emplace_back(QStringLiteral("synclog"), std::make_unique<SyncLogDialog>());
        dialogs.emplace_back(QStringLiteral("proxyauth"), std::make_unique<ProxyAuthDialog>());
        dialogs.emplace_back(QStringLiteral("addcertificate"), std::make_unique<AddCertificateDialog>());
        dialogs.emplace_back(QStringLiteral("connectionmethod"), std::make_unique<KestrumConnectionMethodDialog>());
        dialogs.emplace_back(QStringLiteral("declareransom"), std::make_unique<DeclareRansomWidget>());
        dialogs.emplace_back(QStringLiteral("ransomattack"), std::make_unique<RansomAttackWidget>());
        dialogs.emplace_back(QStringLiteral("alertpermission"), std::make_unique<AlertPermissionWidget>());
        dialogs.emplace_back(QStringLiteral("sslerror"), std::make_unique<SslErrorDialog>(_state->account()));
        dialogs.emplace_back(QStringLiteral("log"), std::make_unique<LogBrowser>());
        for (auto &entry : dialogs)
            check(entry.second.get(), QStringLiteral("dialog-") + entry.first);
    }

    // The share dialog of an item on a server without sharing: a line says so. Last, as it takes the account's
    // sharing away.
    void testShareDialogWithoutSharing()
    {
        _state->account()->setCapabilities({ { "files_sharing", QVariantMap { { "api_enabled", false } } } });
        const QString local = _env.path(QStringLiteral("Shared/notes.txt"));
        QVERIFY(writeFile(local, "notes"));
        ShareDialog dialog(_state, QStringLiteral("/Shared/notes.txt"), local, SharePermissions(31), QByteArray(), UsersAndGroups);
        dialog.setAttribute(Qt::WA_DeleteOnClose, false);
        check(&dialog, QStringLiteral("share-unavailable"));
    }
};

QTEST_MAIN(TestWindowLayout)
#include "testwindowlayout.moc"
