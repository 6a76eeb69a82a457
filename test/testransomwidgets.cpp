/*
 * Opens the three ransomware windows as real widgets, finds their controls by object name, clicks
 * them and checks the signals, settings and decoy files that follow. makeWindow() and
 * retranslate() let one data table cover the three in testFrame(), while the other tests build the
 * window they need directly. Object names, sizes and texts are part of what is checked, so a
 * change to a form needs the same change here. Settings are cleared before each test and data row.
 */
#include "alertpermissionwidget.h"
#include "configfile.h"
#include "declareransomwidget.h"
#include "foldertest.h"
#include "honeyfilehelper.h"
#include "qclickablelabel.h"
#include "ransomattackwidget.h"
#include "theme.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <functional>
#include <memory>

using namespace KZM;
using namespace KZM::Test;

namespace {

// A kind other than "declare" or "attack" gives the permission window, not null. A mistyped kind
// in the table therefore shows up as a wrong object name in testFrame().
std::unique_ptr<QWidget> makeWindow(const QString &kind)
{
    if (kind == QLatin1String("declare"))
        return std::make_unique<DeclareRansomWidget>();
    if (kind == QLatin1String("attack"))
        return std::make_unique<RansomAttackWidget>();
    return std::make_unique<AlertPermissionWidget>();
}

// Finds the concrete class by casting, since retranslateUi() is called through each window's own
// type. For another widget this does nothing.
void retranslate(QWidget *window)
{
    if (auto w = qobject_cast<DeclareRansomWidget *>(window))
        w->retranslateUi();
    else if (auto w = qobject_cast<RansomAttackWidget *>(window))
        w->retranslateUi();
    else if (auto w = qobject_cast<AlertPermissionWidget *>(window))
        w->retranslateUi();
}

} // namespace

// The three ransomware windows, offscreen: their frames and forms, and what their buttons store and report.
class TestRansomWidgets : public QObject
{
    Q_OBJECT

    FolderTestEnvironment _env;

private slots:
    void initTestCase()
    {
        QVERIFY(_env.isValid());
    }

    void init()
    {
        _env.clearSettings();
    }

    void testFrame_data()
    {
        QTest::addColumn<QString>("kind");
        // Qt's form tools write the namespace separator as two underscores, so "KZM__" stands for
        // "KZM::" in the object name.
        QTest::addColumn<QString>("formName");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QRect>("okGeometry");
        QTest::addColumn<QString>("text");
        QTest::newRow("declaration") << "declare" << "KZM__DeclareRansomWidget" << QSize(539, 246) << QRect(400, 200, 111, 31) << "Ransom declare";
        QTest::newRow("attack") << "attack" << "KZM__RansomAttackWidget" << QSize(713, 318) << QRect(570, 280, 111, 31)
                                << "your computer might now be under ransomware virus attack";
        QTest::newRow("permission error") << "permission" << "KZM__AlertPermissionWidget" << QSize(539, 223) << QRect(400, 170, 111, 31)
                                          << "Permissions Error";
    }

    void testFrame()
    {
        QFETCH(QString, kind);
        QFETCH(QString, formName);
        QFETCH(QSize, size);
        QFETCH(QRect, okGeometry);
        QFETCH(QString, text);
        std::unique_ptr<QWidget> window = makeWindow(kind);
        QCOMPARE(window->objectName(), formName);
        QCOMPARE(window->size(), size);
        // Minimum and maximum both equal the size, which is what keeps the user from resizing the
        // window.
        QCOMPARE(window->minimumSize(), size);
        QCOMPARE(window->maximumSize(), size);
        QVERIFY(!window->parentWidget());
        QCOMPARE(window->windowModality(), Qt::WindowModal);

        const Qt::WindowFlags flags = window->windowFlags();
        QVERIFY(flags.testFlag(Qt::WindowTitleHint));
        QVERIFY(flags.testFlag(Qt::WindowStaysOnTopHint));
        // With these hints cleared the frame asks for no close, minimize, maximize, menu or help
        // button, which leaves the OK button as the way to answer.
        for (Qt::WindowType cleared : { Qt::WindowCloseButtonHint, Qt::WindowMinimizeButtonHint, Qt::WindowMaximizeButtonHint,
                 Qt::WindowSystemMenuHint, Qt::WindowContextHelpButtonHint })
            QVERIFY(!flags.testFlag(cleared));

        auto ok = window->findChild<QPushButton *>("_pushOK");
        QVERIFY(ok);
        QCOMPARE(ok->geometry(), okGeometry);
        QCOMPARE(ok->text(), QStringLiteral("OK"));
        auto label = window->findChild<QLabel *>("_lblDeclare");
        QCOMPARE(label->text(), text);
        // 33 is Qt::AlignLeft (1) plus Qt::AlignTop (32).
        QCOMPARE(int(label->alignment()), 33);
        QVERIFY(label->wordWrap());
        auto line = window->findChild<QFrame *>("line");
        QCOMPARE(line->frameShape(), QFrame::HLine);
        QCOMPARE(line->frameShadow(), QFrame::Sunken);

        // Translating again must set the title to the application name and leave the label text as
        // it was.
        retranslate(window.get());
        QCOMPARE(window->windowTitle(), Theme::instance()->appNameGUI());
        QCOMPARE(window->windowTitle(), QStringLiteral("Tallowmere"));
        QCOMPARE(label->text(), text);
    }

    void testDeclaration_data()
    {
        QTest::addColumn<bool>("showAgainTicked");
        QTest::newRow("ticked") << true;
        QTest::newRow("not ticked") << false;
    }

    void testDeclaration()
    {
        QFETCH(bool, showAgainTicked);
        DeclareRansomWidget window;
        // The title straight after construction. The retranslateUi() call below replaces it, so
        // this check has to come first.
        QCOMPARE(window.windowTitle(), QStringLiteral("Note"));
        auto box = window.findChild<QCheckBox *>("_chkShowAgain");
        QCOMPARE(box->text(), QStringLiteral("Show again"));
        // Starts as the opposite of the value expected at the end, so the last comparison passes
        // only if the click on OK really stored something.
        ConfigFile().setDisableShowDeclareRansomDetection(!showAgainTicked);
        window.retranslateUi();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        box->setChecked(showAgainTicked);

        // Starts as true, so the check below fails both if the slot does not run and if the window
        // is still visible when the signal is sent. Receivers may rely on the window being hidden
        // by then.
        bool visibleAtSignal = true;
        QSignalSpy closed(&window, &DeclareRansomWidget::ransomDeclareWidgetClose);
        connect(&window, &DeclareRansomWidget::ransomDeclareWidgetClose, this, [&] { visibleAtSignal = window.isVisible(); });
        QTest::mouseClick(window.findChild<QPushButton *>("_pushOK"), Qt::LeftButton);
        QCOMPARE(closed.count(), 1);
        QVERIFY(!visibleAtSignal);
        QCOMPARE(ConfigFile().disableShowDeclareRansomDetection(), showAgainTicked);
    }

    void testClickableLabel()
    {
        QClickableLabel label(QStringLiteral("click me"));
        QSignalSpy clicked(&label, &QClickableLabel::clicked);
        // A press and a release together must give one signal, not two, and leave the text alone.
        QTest::mouseClick(&label, Qt::LeftButton);
        QCOMPARE(clicked.count(), 1);
        QCOMPARE(label.text(), QStringLiteral("click me"));
    }

    // A click on the text toggles the box: one click ticks it, a second one clears it again, and
    // without a click it stays clear.
    void testAttackConfirmation_data()
    {
        QTest::addColumn<int>("textClicks");
        QTest::addColumn<bool>("confirmed");
        QTest::newRow("text clicked once") << 1 << true;
        QTest::newRow("text clicked twice") << 2 << false;
        QTest::newRow("not clicked") << 0 << false;
    }

    void testAttackConfirmation()
    {
        QFETCH(int, textClicks);
        QFETCH(bool, confirmed);
        RansomAttackWidget window;
        window.retranslateUi();
        auto box = window.findChild<QCheckBox *>("_chkSync");
        auto text = window.findChild<QClickableLabel *>();
        QVERIFY(box && text);
        QCOMPARE(text->text(), QStringLiteral("i have read and understood the above message"));
        QCOMPARE(text->geometry(), QRect(60, 220, 631, 41));
        QVERIFY(text->wordWrap());
        QCOMPARE(int(text->alignment()), 33);
        QVERIFY(!box->isChecked());

        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Checked after show(), because isVisible() is false for any child of a hidden window and
        // would prove nothing earlier. The text that takes the clicks is the QClickableLabel found
        // by its type above.
        QVERIFY(!window.findChild<QLabel *>("_lblCheck")->isVisible());
        for (int i = 0; i < textClicks; ++i)
            QTest::mouseClick(text, Qt::LeftButton);
        QCOMPARE(box->isChecked(), confirmed);

        QSignalSpy answer(&window, &RansomAttackWidget::ransomAttackConfrim);
        QTest::mouseClick(window.findChild<QPushButton *>("_pushOK"), Qt::LeftButton);
        // OK sends the signal whether or not the box is ticked. The state of the box travels as
        // its argument and can be read later through continueSync().
        QCOMPARE(answer.count(), 1);
        QCOMPARE(answer.at(0).at(0).toBool(), confirmed);
        QCOMPARE(window.continueSync(), confirmed);
        QVERIFY(!window.isVisible());

        // Every showing starts unticked.
        window.show();
        // This matters in the row with one click, where the box was still ticked when the window
        // closed. The same window object is shown again, so an old confirmation must not carry
        // over.
        QVERIFY(!box->isChecked());
    }

    // Showing and closing the attack window put missing decoys back; closing does so before the answer.
    void testAttackWindowReplacesDecoys()
    {
        // The window is not handed this helper, so it has to find it by its own means; the helper
        // must exist before the window is shown. The test does not switch monitoring on, so it is
        // the window and not the worker that puts the decoys back.
        HoneyFileHelper helper;
        const QString folder = _env.path(QStringLiteral("attack/"));
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(helper.updateSyncFolderList({ QVariantMap { { "localPath", folder }, { "alias", "a" } } }, true));
        const QString decoy = folder + QStringLiteral("zzz_system_file_do_not_remove.jpg");

        RansomAttackWidget window;
        QVERIFY(QFile::remove(decoy));
        window.show();
        // No event loop runs between show() and this check, so the decoy must be back by the time
        // show() returns.
        QVERIFY(QFileInfo::exists(decoy));

        QVERIFY(QFile::remove(decoy));
        // Recorded at the moment of the signal. Checking only after the click would also pass if
        // the decoy came back after the answer, when a receiver might already have resumed
        // syncing.
        bool backAtAnswer = false;
        connect(&window, &RansomAttackWidget::ransomAttackConfrim, this, [&] { backAtAnswer = QFileInfo::exists(decoy); });
        QTest::mouseClick(window.findChild<QPushButton *>("_pushOK"), Qt::LeftButton);
        QVERIFY(backAtAnswer);
        QVERIFY(helper.honeyFilesPlaced("a"));
    }

    void testPermissionWindow()
    {
        AlertPermissionWidget window;
        window.retranslateUi();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // This window has nothing to confirm or store, so the test asks only that OK closes it.
        QTest::mouseClick(window.findChild<QPushButton *>("_pushOK"), Qt::LeftButton);
        QVERIFY(!window.isVisible());
    }
};

QTEST_MAIN(TestRansomWidgets)
#include "testransomwidgets.moc"
