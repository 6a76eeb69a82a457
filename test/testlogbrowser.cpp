#include "configfile.h"
#include "foldertest.h"
#include "logbrowser.h"
#include "logger.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

using namespace KZM;
using namespace KZM::Test;

namespace {

// Runs @p act on the next modal dialog of type T once it is open, and again every 200 ms while it stays open (a
// file dialog still reading its folder may pass over the first accept). A dialog still open after about ten
// seconds is rejected, so that the test fails instead of hanging.
template <typename T>
void onNextModal(const std::function<void(T *)> &act, int tick = 0, bool acted = false)
{
    QTimer::singleShot(10, [act, tick, acted] {
        auto *dialog = qobject_cast<T *>(QApplication::activeModalWidget());
        if (!dialog) {
            if (!acted)
                onNextModal<T>(act, tick, false);
            return;
        }
        if (tick >= 1000) {
            dialog->reject();
            return;
        }
        if (tick % 20 == 0)
            act(dialog);
        onNextModal<T>(act, tick + 1, true);
    });
}

} // namespace

// The log window offscreen: what it shows, its search, its two switches, and saving what it shows.
class TestLogBrowser : public QObject
{
    Q_OBJECT

    FolderTestEnvironment _env;
    QTemporaryDir _tmp;
    std::unique_ptr<LogBrowser> _browser;

    QString shown() const { return _browser->_logWidget->toPlainText(); }

private slots:
    void initTestCase()
    {
        QVERIFY(_env.isValid());
        QVERIFY(_tmp.isValid());
    }

    void init()
    {
        _env.clearSettings();
        _browser = std::make_unique<LogBrowser>();
    }

    void cleanup() { _browser.reset(); }

    // Lines that come while the window is hidden are never shown.
    void testLinesOnlyWhileShown()
    {
        Logger::instance()->doLog(QStringLiteral("before"));
        _browser->show();
        QVERIFY(QTest::qWaitForWindowExposed(_browser.get()));
        Logger::instance()->doLog(QStringLiteral("while shown"));
        _browser->hide();
        Logger::instance()->doLog(QStringLiteral("while hidden"));
        _browser->show();
        QCOMPARE(shown(), QStringLiteral("while shown"));
    }

    void testMaximumLines()
    {
        ConfigFile().setMaxLogLines(3);
        _browser = std::make_unique<LogBrowser>();
        _browser->show();
        for (int i = 1; i <= 5; ++i)
            _browser->slotNewLog(QStringLiteral("line %1").arg(i));
        QCOMPARE(shown(), QStringLiteral("line 3\nline 4\nline 5"));
    }

    void testSearch_data()
    {
        QTest::addColumn<QString>("term");
        QTest::addColumn<int>("hits");
        QTest::newRow("any case") << "SYNC" << 3;
        QTest::newRow("inside words") << "ync" << 3;
        QTest::newRow("nowhere") << "absent" << 0;
    }

    void testSearch()
    {
        QFETCH(QString, term);
        QFETCH(int, hits);
        _browser->show();
        _browser->slotNewLog(QStringLiteral("sync started"));
        _browser->slotNewLog(QStringLiteral("nothing here"));
        _browser->slotNewLog(QStringLiteral("Sync done, resync later"));
        // An earlier search's marks go.
        _browser->search(QStringLiteral("here"));
        QCOMPARE(_browser->_logWidget->extraSelections().size(), 1);

        _browser->_findTermEdit->setText(term);
        _browser->slotFind();
        QCOMPARE(_browser->_logWidget->extraSelections().size(), hits);
        QCOMPARE(_browser->_statusLabel->text(), QStringLiteral("Search term %1 with %2 search results.").arg(term).arg(hits));

        // An empty term does nothing.
        _browser->_findTermEdit->clear();
        _browser->slotFind();
        QCOMPARE(_browser->_logWidget->extraSelections().size(), hits);
    }

    void testDebugSwitch()
    {
        Logger *logger = Logger::instance();
        const bool was = logger->logDebug();
        logger->setLogDebug(true);
        _browser->show();
        QVERIFY(_browser->_logDebugCheckBox->isChecked());
        _browser->_logDebugCheckBox->setChecked(false);
        QVERIFY(!logger->logDebug());
        _browser->_logDebugCheckBox->setChecked(true);
        QVERIFY(logger->logDebug());
        logger->setLogDebug(was);
    }

    // Off while no temporary-folder logging runs: only the stored setting changes.
    void testPermanentLoggingSwitch()
    {
        QVERIFY(!_browser->_permanentLogging->isChecked());
        _browser->_permanentLogging->setChecked(true);
        QVERIFY(ConfigFile().automaticLogDir());
        _browser->_permanentLogging->setChecked(false);
        QVERIFY(!ConfigFile().automaticLogDir());
        ConfigFile().setAutomaticLogDir(true);
        LogBrowser again;
        QVERIFY(again._permanentLogging->isChecked());
    }

    // Saving writes exactly what the window shows.
    void testSave()
    {
        // Only the lines below: Qt's own warnings would reach the window too.
        disconnect(Logger::instance(), nullptr, _browser.get(), nullptr);
        _browser->show();
        _browser->slotNewLog(QStringLiteral("first"));
        _browser->slotNewLog(QStringLiteral("second"));
        const QString target = _tmp.filePath(QStringLiteral("saved.log"));
        onNextModal<QFileDialog>([target](QFileDialog *dialog) {
            // selectFile() leaves the name field alone while it has the focus, which it takes once the window is active.
            if (QWidget *focused = dialog->focusWidget())
                focused->clearFocus();
            dialog->selectFile(target);
            QMetaObject::invokeMethod(dialog, "accept");
        });
        _browser->slotSave();
        QFile saved(target);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), QByteArray("first\nsecond"));
        QVERIFY(_browser->_saveBtn->isEnabled());
    }

    void testClear()
    {
        _browser->show();
        _browser->slotNewLog(QStringLiteral("line"));
        _browser->slotClearLog();
        QCOMPARE(shown(), QString());
    }
};

QTEST_MAIN(TestLogBrowser)
#include "testlogbrowser.moc"
