#include "brannochtheme.h"
#include "theme.h"

#include <QtTest>

using namespace KZM;

namespace {
// Themes that change one answer, to check the operations built on top of it.
class HelpTheme : public Theme
{
public:
    explicit HelpTheme(const QString &help) : _help(help) { }
    QString helpUrl() const override { return _help; }
    QString appName() const override { return QStringLiteral("Other"); }

private:
    QString _help;
};
}

class TestTheme : public QObject
{
    Q_OBJECT

private slots:
    void testInstanceIsTheBrand()
    {
        Theme *theme = Theme::instance();
        QCOMPARE(Theme::instance(), theme);
        QVERIFY(qobject_cast<BrannochTheme *>(theme));
        QCOMPARE(theme->multiAccount(), false);
        QCOMPARE(theme->wizardHideExternalStorageConfirmationCheckbox(), true);
    }

    void testNames()
    {
        const Theme *theme = Theme::instance();
        QCOMPARE(theme->appNameGUI(), QStringLiteral("Tallowmere"));
        QCOMPARE(theme->appName(), QStringLiteral("Brannoch"));
        QCOMPARE(theme->configFileName(), QStringLiteral("Tallowmere.cfg"));
        QCOMPARE(theme->version(), QStringLiteral("2.7.0 (build 10)"));
        QCOMPARE(theme->defaultClientFolder(), QStringLiteral("Brannoch"));
        QCOMPARE(theme->webDavPath(), QStringLiteral("remote.php/webdav/"));
        QCOMPARE(theme->webDavPathNonShib(), QStringLiteral("remote.php/nonshib-webdav/"));
        QCOMPARE(theme->newBigFolderSizeLimit(), qint64(500));
        QCOMPARE(theme->oauthClientId().size(), 64);
        QCOMPARE(theme->oauthClientSecret().size(), 64);
    }

    void testConflictHelpUrl_data()
    {
        QTest::addColumn<QString>("help");
        QTest::addColumn<QString>("expected");
        QTest::newRow("slash added") << "https://h/help" << "https://h/help/conflicts.html";
        QTest::newRow("no double slash") << "https://h/desktop/2.7/" << "https://h/desktop/2.7/conflicts.html";
        QTest::newRow("empty stays empty") << "" << "";
    }

    void testConflictHelpUrl()
    {
        QFETCH(QString, help);
        QFETCH(QString, expected);
        QCOMPARE(HelpTheme(help).conflictHelpUrl(), expected);
    }

    void testBaseHelpUrlNamesTheDocumentationVersion()
    {
        QVERIFY(HelpTheme(QString()).Theme::helpUrl().endsWith(QLatin1String("desktop/2.7/")));
    }

    void testDefaultClientFolderFollowsAppName()
    {
        QCOMPARE(HelpTheme(QString()).defaultClientFolder(), QStringLiteral("Other"));
    }

    void testVersionSwitchOutput()
    {
        const QString text = Theme::instance()->versionSwitchOutput();
        QVERIFY(text.endsWith(QLatin1Char('\n')));
        const QStringList lines = text.split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 5);
        QCOMPARE(lines[0], QStringLiteral("Brannoch version 2.7.0 (build 10)"));
        QVERIFY(QRegularExpression(QStringLiteral("^Git revision [0-9a-f]{40}$")).match(lines[1]).hasMatch());
        QCOMPARE(lines[2], QStringLiteral("Using Qt %1, built against Qt %2").arg(QString::fromLatin1(qVersion()), QStringLiteral(QT_VERSION_STR)));
        QVERIFY(lines[3].startsWith(QLatin1String("Using '")));
        QVERIFY(lines[4].isEmpty());
    }

    void testAboutTexts()
    {
        QVERIFY(Theme::instance()->about().contains(QLatin1String("2.7.0 (build 10)")));
        QVERIFY(!Theme::instance()->about().contains(QLatin1String("Git revision")));
        QVERIFY(HelpTheme(QStringLiteral("https://h/")).about().contains(QLatin1String("Built from Git revision")));
    }
};

QTEST_GUILESS_MAIN(TestTheme)
#include "testtheme.moc"
