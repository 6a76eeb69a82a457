/*
 * Checks the fixed answers of the brand's theme and what the Theme base class derives from such
 * answers: names, icons, tray flavours, link colours and wizard graphics. Fixed answers come from
 * the shared Theme::instance(), derived ones mostly from small subclasses that override an answer.
 * Icons are compared by pixels with the resource expected behind them, both sides brought to one
 * image format. Tests that change the application palette do so through PaletteScope, which puts
 * the old one back. The monochrome switch sits on the shared theme, so the test that sets it also
 * has to clear it.
 */
#include "brannochtheme.h"
#include "theme.h"

#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>

using namespace KZM;

namespace {
// Themes that change one answer, to check the operations built on top of it.
class HelpTheme : public Theme
{
public:
    explicit HelpTheme(const QString &help) : _help(help) { }
    QString helpUrl() const override { return _help; }
    // Differs from the brand's name, so a default folder called "Other" can come only from this
    // override.
    QString appName() const override { return QStringLiteral("Other"); }

private:
    QString _help;
};

class NoBannerTheme : public Theme
{
public:
    // An invalid colour means that there is no header background, and then wizardHeaderBanner has
    // nothing to paint.
    QColor wizardHeaderBackgroundColor() const override { return QColor(); }
};

// Images of different formats never compare equal, so both this and resourceImage convert to the
// same one. The state picks the picture for a selected (On) or normal (Off) item.
QImage imageOf(const QIcon &icon, int size, QIcon::State state = QIcon::Off)
{
    return icon.pixmap(QSize(size, size), QIcon::Normal, state).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Through QPixmap like the icon itself: the premultiplied round trip rounds half-transparent pixels.
QImage resourceImage(const QString &path)
{
    return QPixmap(path).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Makes the palette's window (the tray colour here) and base colours dark or light for one test.
class PaletteScope
{
public:
    // The initializer copies the current palette before the body replaces it.
    explicit PaletteScope(const QPalette &palette)
        : _saved(QGuiApplication::palette())
    {
        QGuiApplication::setPalette(palette);
    }
    // Runs on an early return too, so a failed QCOMPARE does not leave its palette to the tests
    // that follow.
    ~PaletteScope() { QGuiApplication::setPalette(_saved); }

private:
    QPalette _saved;
};
}

class TestTheme : public QObject
{
    Q_OBJECT

private slots:
    void testInstanceIsTheBrand()
    {
        Theme *theme = Theme::instance();
        // Two calls have to give the same object, because settings such as the monochrome switch
        // are kept on it.
        QCOMPARE(Theme::instance(), theme);
        QVERIFY(qobject_cast<BrannochTheme *>(theme));
        QCOMPARE(theme->multiAccount(), false);
        QCOMPARE(theme->wizardHideExternalStorageConfirmationCheckbox(), true);
    }

    void testNames()
    {
        const Theme *theme = Theme::instance();
        // Two names are in use: the one for the user also names the configuration file, the other
        // one names the default sync folder.
        QCOMPARE(theme->appNameGUI(), QStringLiteral("Tallowmere"));
        QCOMPARE(theme->appName(), QStringLiteral("Brannoch"));
        QCOMPARE(theme->configFileName(), QStringLiteral("Tallowmere.cfg"));
        QCOMPARE(theme->version(), QStringLiteral("2.7.0 (build 10)"));
        QCOMPARE(theme->defaultClientFolder(), QStringLiteral("Brannoch"));
        QCOMPARE(theme->webDavPath(), QStringLiteral("remote.php/webdav/"));
        QCOMPARE(theme->webDavPathNonShib(), QStringLiteral("remote.php/nonshib-webdav/"));
        QCOMPARE(theme->newBigFolderSizeLimit(), qint64(500));
        // Just the lengths are checked here, so a change of either value with the same length
        // passes.
        QCOMPARE(theme->oauthClientId().size(), 64);
        QCOMPARE(theme->oauthClientSecret().size(), 64);
    }

    void testConflictHelpUrl_data()
    {
        QTest::addColumn<QString>("help");
        QTest::addColumn<QString>("expected");
        // One slash has to stand between the address and "conflicts.html", whether or not the
        // address ends in one.
        QTest::newRow("slash added") << "https://h/help" << "https://h/help/conflicts.html";
        QTest::newRow("no double slash") << "https://h/desktop/2.7/" << "https://h/desktop/2.7/conflicts.html";
        // Without a help address there is no page to point to, so the result is empty and not
        // "/conflicts.html".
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
        // The qualified call goes past the override, which would return the empty string given to
        // the constructor.
        QVERIFY(HelpTheme(QString()).Theme::helpUrl().endsWith(QLatin1String("desktop/2.7/")));
    }

    void testDefaultClientFolderFollowsAppName()
    {
        // The base class has to ask the virtual appName(); a name fixed in the base would not give
        // "Other".
        QCOMPARE(HelpTheme(QString()).defaultClientFolder(), QStringLiteral("Other"));
    }

    void testStatus_data()
    {
        // Kept as int so that the rows can also hold numbers outside the enumeration.
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("header");
        QTest::newRow("0 undefined") << 0 << "state-warning" << "Status undefined";
        QTest::newRow("1 not yet started") << 1 << "state-sync" << "Waiting to start sync";
        QTest::newRow("2 preparing") << 2 << "state-ok" << "Preparing to sync";
        QTest::newRow("3 running") << 3 << "state-sync" << "Sync is running";
        QTest::newRow("4 abort requested") << 4 << "state-pause" << "Aborting ...";
        QTest::newRow("5 success") << 5 << "state-ok" << "Sync Success";
        QTest::newRow("6 problem") << 6 << "state-warning" << "Sync Success, some files were ignored.";
        QTest::newRow("7 error") << 7 << "state-error" << "Sync Error";
        QTest::newRow("8 setup error") << 8 << "state-error" << "Setup Error";
        QTest::newRow("9 paused") << 9 << "state-pause" << "Sync is paused";
        QTest::newRow("10 waiting for an answer") << 10 << "state-warning" << "Waiting for your answer";
        // Numbers that are no known status get the error icon and an empty header, above the range
        // as well as below it.
        QTest::newRow("11 unknown") << 11 << "state-error" << "";
        QTest::newRow("-1 unknown") << -1 << "state-error" << "";
    }

    void testStatus()
    {
        QFETCH(int, status);
        QFETCH(QString, icon);
        QFETCH(QString, header);
        const Theme *theme = Theme::instance();
        QCOMPARE(theme->statusHeaderText(SyncResult::Status(status)), header);
        const QIcon stateIcon = theme->syncStateIcon(SyncResult::Status(status));
        // The pixmap size and the "-32" in the file name have to agree, or a scaled picture would
        // be compared.
        QCOMPARE(imageOf(stateIcon, 32), resourceImage(QStringLiteral(":/client/theme/colored/%1-32.png").arg(icon)));
    }

    void testFolderAndApplicationIcons_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QString>("name");
        // The number of sizes the icon offers: seven for the folder icons in this table, five for
        // the others.
        QTest::addColumn<int>("sizes");
        QTest::newRow("person") << "person" << "folder-person" << 7;
        QTest::newRow("shared") << "shared" << "folder-shared" << 7;
        QTest::newRow("system") << "system" << "folder-system" << 7;
        QTest::newRow("external") << "external" << "folder-external" << 7;
        QTest::newRow("application") << "application" << "brannoch-icon" << 5;
        QTest::newRow("disabled") << "disabled" << "state-pause" << 5;
        QTest::newRow("offline") << "offline" << "state-offline" << 5;
    }

    void testFolderAndApplicationIcons()
    {
        QFETCH(QString, which);
        QFETCH(QString, name);
        QFETCH(int, sizes);
        const Theme *theme = Theme::instance();
        // The last branch takes whatever is left, so a misspelt name in the table would be tested
        // as the offline icon.
        const QIcon icon = which == QLatin1String("person") ? theme->personFolderIcon()
            : which == QLatin1String("shared")              ? theme->sharedFolderIcon()
            : which == QLatin1String("system")              ? theme->systemsharedFolderIcon()
            : which == QLatin1String("external")            ? theme->externalFolderIcon()
            : which == QLatin1String("application")         ? theme->applicationIcon()
            : which == QLatin1String("disabled")            ? theme->folderDisabledIcon()
                                                            : theme->folderOfflineIcon();
        QCOMPARE(icon.availableSizes().size(), sizes);
        QCOMPARE(icon.availableSizes().first(), QSize(16, 16));
        QCOMPARE(imageOf(icon, 16), resourceImage(QStringLiteral(":/client/theme/colored/%1-16.png").arg(name)));
        // A mask icon may be recoloured by the platform, which would lose the colours of these
        // pictures.
        QVERIFY(!icon.isMask());
    }

    void testUnknownIconIsNull()
    {
        // The second request has to give a null icon like the first, even if the theme remembers
        // what it was asked for.
        QVERIFY(Theme::instance()->themeIcon(QStringLiteral("no-such-icon")).isNull());
        QVERIFY(Theme::instance()->themeIcon(QStringLiteral("no-such-icon")).isNull());
    }

    void testFallbackResourcesAtTheirNaturalSizes()
    {
        const QIcon icon = Theme::instance()->themeIcon(QStringLiteral("fallbackonly"));
        // The list fixes the order as well as the sizes: small before large, with no scaled size
        // added.
        QCOMPARE(icon.availableSizes(), QList<QSize>({ QSize(16, 16), QSize(32, 32) }));
    }

    void testMonochromeTrayIcons()
    {
        Theme *theme = Theme::instance();
        QSignalSpy changed(theme, &Theme::systrayUseMonoIconsChanged);
        theme->setSystrayUseMonoIcons(true);
        theme->setSystrayUseMonoIcons(true);
        // The signal comes with each call, also when the value stays the same; listeners cannot
        // take it as a sign of a change.
        QCOMPARE(changed.count(), 2);
        QVERIFY(theme->systrayUseMonoIcons());
        QVERIFY(theme->monoIconsAvailable());

        QPalette light;
        light.setColor(QPalette::Window, Qt::white);
        {
            PaletteScope scope(light);
            // A light window colour calls for black icons. With the second argument set, as for an
            // open menu, the answer is white, and with monochrome icons off it is "colored"
            // whatever the rest says.
            QCOMPARE(theme->systrayIconFlavor(true), QStringLiteral("black"));
            QCOMPARE(theme->systrayIconFlavor(true, true), QStringLiteral("white"));
            QCOMPARE(theme->systrayIconFlavor(false, true), QStringLiteral("colored"));
            const QIcon closed = theme->themeIcon(QStringLiteral("state-ok"), true, false);
            // The icon for the closed menu is a mask that the system may tint. The one for the
            // open menu is already white and must stay as it is.
            QVERIFY(closed.isMask());
            QCOMPARE(imageOf(closed, 16), resourceImage(QStringLiteral(":/client/theme/black/state-ok-16.png")));
            const QIcon open = theme->themeIcon(QStringLiteral("state-ok"), true, true);
            QVERIFY(!open.isMask());
            QCOMPARE(imageOf(open, 16), resourceImage(QStringLiteral(":/client/theme/white/state-ok-16.png")));
            QVERIFY(!theme->themeIcon(QStringLiteral("state-ok"), false, false).isMask());
        }
        QPalette dark;
        dark.setColor(QPalette::Window, Qt::black);
        {
            PaletteScope scope(dark);
            QCOMPARE(theme->systrayIconFlavor(true), QStringLiteral("white"));
            // syncStateIcon with its tray argument set has to follow the same choice of flavour as
            // themeIcon.
            const QIcon tray = theme->syncStateIcon(SyncResult::Error, true);
            QCOMPARE(imageOf(tray, 16), resourceImage(QStringLiteral(":/client/theme/white/state-error-16.png")));
        }
        // Back to the default on the shared theme, or later tests that ask for tray icons would
        // get monochrome ones. The check below shows that a tray icon is then coloured again.
        theme->setSystrayUseMonoIcons(false);
        QCOMPARE(imageOf(theme->themeIcon(QStringLiteral("state-ok"), true), 16),
            resourceImage(QStringLiteral(":/client/theme/colored/state-ok-16.png")));
    }

    void testUiThemeIcon()
    {
        const Theme *theme = Theme::instance();
        // Unlike themeIcon this takes the whole file name with size and ending, and the flag
        // chooses white for a dark interface or black for a light one.
        QCOMPARE(imageOf(theme->uiThemeIcon(QStringLiteral("state-sync-32.png"), true), 32),
            resourceImage(QStringLiteral(":/client/theme/white/state-sync-32.png")));
        QCOMPARE(imageOf(theme->uiThemeIcon(QStringLiteral("state-sync-32.png"), false), 32),
            resourceImage(QStringLiteral(":/client/theme/black/state-sync-32.png")));
    }

    void testIsDarkColor_data()
    {
        QTest::addColumn<QColor>("color");
        QTest::addColumn<bool>("dark");
        // The border lies between 127 and 128 for greys.
        QTest::newRow("127 grey") << QColor(127, 127, 127) << true;
        QTest::newRow("128 grey") << QColor(128, 128, 128) << false;
        QTest::newRow("black") << QColor(Qt::black) << true;
        QTest::newRow("white") << QColor(Qt::white) << false;
        // Blue and yellow have the same HSL lightness but get different answers, so the channels
        // have to be weighted by how bright they look.
        QTest::newRow("pure blue") << QColor(Qt::blue) << true;
        QTest::newRow("yellow") << QColor(Qt::yellow) << false;
    }

    void testIsDarkColor()
    {
        QFETCH(QColor, color);
        QFETCH(bool, dark);
        QCOMPARE(Theme::isDarkColor(color), dark);
    }

    void testLinkColors_data()
    {
        QTest::addColumn<QColor>("background");
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain link on white") << QColor(Qt::white) << "<a href='x'>x</a>" << "<a style='color:#0000ff;' href='x'>x</a>";
        // An existing colour is replaced; a second style attribute must not appear beside it.
        QTest::newRow("styled link restyled") << QColor(Qt::white) << "<a style='color:#123abc;' href='x'>"
                                              << "<a style='color:#0000ff;' href='x'>";
        QTest::newRow("dark background") << QColor(Qt::black) << "a <a href='1'>1</a> b <a href='2'>2</a>"
                                         << "a <a style='color:#aabdff;' href='1'>1</a> b <a style='color:#aabdff;' href='2'>2</a>";
        // Just links that start with href, or with a colour style as in the row above, are
        // changed. With another attribute in front the text stays as it was.
        QTest::newRow("other attributes untouched") << QColor(Qt::white) << "<a class='c' href='x'>" << "<a class='c' href='x'>";
    }

    void testLinkColors()
    {
        QFETCH(QColor, background);
        QFETCH(QString, html);
        QFETCH(QString, expected);
        QPalette palette;
        palette.setColor(QPalette::Link, Qt::blue);
        // The overload without a colour looks at the palette's Base. Setting Base to the row's
        // background makes both overloads due to give the same text.
        palette.setColor(QPalette::Base, background);
        PaletteScope scope(palette);
        QCOMPARE(Theme::getBackgroundAwareLinkColor(QColor(Qt::black)), QColor(QStringLiteral("#aabdff")));
        // The text is changed in place, so each overload needs its own copy.
        QString explicitly = html;
        Theme::replaceLinkColorStringBackgroundAware(explicitly, background);
        QCOMPARE(explicitly, expected);
        QString fromPalette = html;
        Theme::replaceLinkColorStringBackgroundAware(fromPalette);
        QCOMPARE(fromPalette, expected);
    }

    void testColorAwareImages_data()
    {
        QTest::addColumn<QColor>("base");
        QTest::addColumn<QColor>("highlightedText");
        QTest::addColumn<bool>("offInverted");
        QTest::addColumn<bool>("onInverted");
        // The normal picture depends on the base colour and the selected one on the highlighted
        // text. Light highlighted text implies a dark highlight behind it, so there the picture is
        // inverted.
        QTest::newRow("light base, light highlight") << QColor(Qt::white) << QColor(Qt::white) << false << true;
        QTest::newRow("dark base, dark highlight") << QColor(Qt::black) << QColor(Qt::black) << true << false;
    }

    void testColorAwareImages()
    {
        QFETCH(QColor, base);
        QFETCH(QColor, highlightedText);
        QFETCH(bool, offInverted);
        QFETCH(bool, onInverted);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("sample.png"));
        QImage sample(8, 8, QImage::Format_ARGB32);
        sample.fill(QColor(10, 20, 30, 255));
        QVERIFY(sample.save(file));
        QPalette palette;
        palette.setColor(QPalette::Base, base);
        palette.setColor(QPalette::HighlightedText, highlightedText);
        const QColor plain(10, 20, 30);
        // Each channel is taken from 255: 255 - 10 = 245, 255 - 20 = 235, 255 - 30 = 225.
        const QColor invertedColor(245, 235, 225);

        const QIcon icon = Theme::createColorAwareIcon(file, palette);
        QCOMPARE(imageOf(icon, 8, QIcon::Off).pixelColor(0, 0), offInverted ? invertedColor : plain);
        QCOMPARE(imageOf(icon, 8, QIcon::On).pixelColor(0, 0), onInverted ? invertedColor : plain);
        // A pixmap has no selected state, so it follows the rule for the normal picture.
        QCOMPARE(Theme::createColorAwarePixmap(file, palette).toImage().pixelColor(0, 0), offInverted ? invertedColor : plain);
        // A file that cannot be loaded gives an icon without any size.
        QVERIFY(Theme::createColorAwareIcon(dir.filePath(QStringLiteral("missing.png")), palette).availableSizes().isEmpty());
    }

    void testHidpiFileName()
    {
        const QString logo = QStringLiteral(":/client/theme/colored/wizard_logo.png");
        QImage retina(4, 4, QImage::Format_ARGB32);
        // The pixels are never read; the device just has to report its ratio.
        retina.setDevicePixelRatio(2);
        QImage plain(4, 4, QImage::Format_ARGB32);
        QCOMPARE(Theme::hidpiFileName(logo, &retina), QStringLiteral(":/client/theme/colored/wizard_logo@2x.png"));
        QCOMPARE(Theme::hidpiFileName(logo, &plain), logo);
        // At the same ratio this name comes back unchanged, so a high ratio alone does not add
        // "@2x".
        QCOMPARE(Theme::hidpiFileName(QStringLiteral(":/client/theme/colored/state-ok-16.png"), &retina),
            QStringLiteral(":/client/theme/colored/state-ok-16.png"));
        // "@2x" goes in front of the ending; a name without a dot has no place for it.
        QCOMPARE(Theme::hidpiFileName(QStringLiteral("nodot"), &retina), QStringLiteral("nodot"));
        QCOMPARE(Theme::hidpiFileName(logo), logo); // the offscreen screen is not high-resolution
    }

    void testWizardLook()
    {
        const Theme *brand = Theme::instance();
        QCOMPARE(brand->wizardHeaderTitleColor(), QColor(QStringLiteral("#ffffff")));
        QCOMPARE(brand->wizardHeaderBackgroundColor(), QColor(QStringLiteral("#6aaa15")));
        QVERIFY(brand->wizardHeaderLogo().isNull()); // no image under the brand's logo path
        QCOMPARE(HelpTheme(QString()).wizardHeaderLogo().size(), QSize(48, 48));

        const QPixmap banner = brand->wizardHeaderBanner();
        const qreal ratio = QGuiApplication::primaryScreen()->logicalDotsPerInch() / 96.0;
        // The banner grows with the screen but never shrinks below 750 x 78. At 120 dpi the ratio
        // is 1.25, which gives 937.5 x 97.5, rounded to 938 x 98.
        const QSize expected = ratio > 1 ? QSize(qRound(750 * ratio), qRound(78 * ratio)) : QSize(750, 78);
        QCOMPARE(banner.size(), expected);
        QCOMPARE(banner.toImage().pixelColor(10, 10), QColor(QStringLiteral("#6aaa15")));
        QVERIFY(NoBannerTheme().wizardHeaderBanner().isNull());
    }

    void testCustomMedia()
    {
        Theme *theme = Theme::instance();
        QVERIFY(!theme->customMedia(Theme::kZSetupTop).isValid());
        QVERIFY(!theme->customMedia(Theme::kZSetupSide).isValid());
        QVERIFY(!theme->customMedia(Theme::kZSetupBottom).isValid());
        // A number outside the enumeration gives an invalid variant, the same answer as for a
        // place without a file.
        QVERIFY(!theme->customMedia(Theme::CustomMediaType(7)).isValid());
        // (the test's own resources put a file that is no picture at the result-page name)
        const QVariant text = theme->customMedia(Theme::kZSetupResultTop);
        // Content that does not load as a picture is handed on as text, so callers have to look at
        // the type first.
        QCOMPARE(text.type(), QVariant::String);
        QCOMPARE(text.toString(), QStringLiteral("kZSetupResultTop"));
    }

    void testVersionSwitchOutput()
    {
        const QString text = Theme::instance()->versionSwitchOutput();
        QVERIFY(text.endsWith(QLatin1Char('\n')));
        const QStringList lines = text.split(QLatin1Char('\n'));
        // Four lines, each with its newline; split() adds the empty fifth piece behind the last
        // one.
        QCOMPARE(lines.size(), 5);
        QCOMPARE(lines[0], QStringLiteral("Brannoch version 2.7.0 (build 10)"));
        QVERIFY(QRegularExpression(QStringLiteral("^Git revision [0-9a-f]{40}$")).match(lines[1]).hasMatch());
        // The library in use may be newer than the one built against, so the two versions are
        // taken from different sources.
        QCOMPARE(lines[2], QStringLiteral("Using Qt %1, built against Qt %2").arg(QString::fromLatin1(qVersion()), QStringLiteral(QT_VERSION_STR)));
        QVERIFY(lines[3].startsWith(QLatin1String("Using '")));
        QVERIFY(lines[4].isEmpty());
    }

    void testAboutTexts()
    {
        QVERIFY(Theme::instance()->about().contains(QLatin1String("2.7.0 (build 10)")));
        // The brand's text leaves the revision out, while the base class, reached through
        // HelpTheme, names it.
        QVERIFY(!Theme::instance()->about().contains(QLatin1String("Git revision")));
        QVERIFY(HelpTheme(QStringLiteral("https://h/")).about().contains(QLatin1String("Built from Git revision")));
    }
};

// Pixmaps, palettes and the primary screen need a GUI application object, which this macro
// creates.
QTEST_MAIN(TestTheme)
#include "testtheme.moc"
