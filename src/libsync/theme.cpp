/*
 * Supplies the application's names, texts, addresses, colours, icons and feature switches through
 * one shared object made on first use. State icons are picked by sync status and then go through
 * themeIcon(), which chooses a flavour, looks for the picture in several places and caches the
 * result. The monochrome setting changes tray icons only. Separate helpers adapt links and
 * pictures to a light or dark palette, and the about and version texts are put together from the
 * names and build data given here.
 */
#include "theme.h"

#include "brannochtheme.h"
#include "utility.h"
#include "version.h"

#include <QBitmap>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QRegularExpression>
#include <QScreen>
#include <QSslSocket>
#include <QTextStream>

#include <cmath>

namespace KZM {

const char *sourceRevision(); // generated at build time

namespace {
    // Sizes tried in the file names of bundled icons. A size without a file is skipped, so an icon
    // need not exist in all of them.
    const int iconSizes[] = { 16, 22, 32, 48, 64, 128, 256, 512, 1024 };

    // The key is both the file name of the picture and the text customMedia() falls back on, so it
    // has to match the resource name exactly.
    QString mediaKey(Theme::CustomMediaType type)
    {
        switch (type) {
        case Theme::kZSetupTop:
            return QStringLiteral("kZSetupTop");
        case Theme::kZSetupSide:
            return QStringLiteral("kZSetupSide");
        case Theme::kZSetupBottom:
            return QStringLiteral("kZSetupBottom");
        case Theme::kZSetupResultTop:
            return QStringLiteral("kZSetupResultTop");
        }
        return QString();
    }

    // InvertRgb leaves the alpha channel alone, so transparent areas stay transparent.
    QImage inverted(const QImage &image)
    {
        QImage copy = image;
        copy.invertPixels(QImage::InvertRgb);
        return copy;
    }
}

Theme *Theme::_instance = nullptr;

Theme *Theme::instance()
{
    if (!_instance) {
        _instance = new BrannochTheme;
        // Set directly and not through setSystrayUseMonoIcons(), so no change signal goes out
        // while the object is being made.
        _instance->_mono = false;
    }
    return _instance;
}

Theme::Theme() = default;

Theme::~Theme() = default;

QString Theme::gitSHA1() const
{
    const QString revision = QString::fromLatin1(sourceRevision());
    const QString revisionUrl = QStringLiteral("https://git.brannoch.example/tallowmere/commit/") + revision;
    // The link carries the full revision, the visible text its first six characters. Date and time
    // are those of compiling this source file. Passing all values to one arg() call keeps a
    // percent sign inside one of them from being taken for a placeholder.
    return QCoreApplication::translate("corbelleTheme::about()",
               "<p><small>Built from Git revision <a href=\"%1\">%2</a> on %3, %4 using Qt %5, %6</small></p>")
        .arg(revisionUrl, revision.left(6), QStringLiteral(__DATE__), QStringLiteral(__TIME__),
            QString::fromLatin1(qVersion()), QSslSocket::sslLibraryVersionString());
}

// Looks in the desktop's icon theme first, then among the bundled files of the flavour, then among
// the bundled files without a flavour.
QIcon Theme::themeIcon(const QString &name, bool sysTray, bool sysTrayMenuVisible) const
{
    const QString flavor = sysTray ? systrayIconFlavor(_mono, sysTrayMenuVisible) : QStringLiteral("colored");
    // A reference into the cache, so filling it stores the icon under a key such as
    // "state-ok,white". An icon that is not found stays null there and is searched for again on
    // the next call.
    QIcon &cached = _iconCache[name + QLatin1Char(',') + flavor];
    if (cached.isNull()) {
        // A desktop icon of that name wins whatever the flavour, and the bundled files are not
        // read.
        if (QIcon::hasThemeIcon(name)) {
            cached = QIcon::fromTheme(name);
            return cached;
        }
        const bool ubuntu = qEnvironmentVariable("DESKTOP_SESSION") == QLatin1String("ubuntu");
        for (int size : iconSizes) {
            const QString path = QStringLiteral(":/client/theme/%1/%2-%3.png").arg(flavor, name).arg(size);
            if (!QFile::exists(path))
                continue;
            QPixmap pixmap(path);
            if (ubuntu) {
                // That desktop's tray draws on a light grey; plain white would vanish.
                const QBitmap mask = pixmap.createMaskFromColor(Qt::white, Qt::MaskOutColor);
                QPainter painter(&pixmap);
                painter.setPen(QColor(QStringLiteral("#dfdbd2")));
                // A bitmap is painted in the pen colour where its bits are set, so only the pixels
                // that are exactly white are recoloured.
                painter.drawPixmap(pixmap.rect(), mask, mask.rect());
            }
            cached.addPixmap(pixmap);
        }
        if (cached.isNull()) {
            for (int size : iconSizes) {
                const QString path = QStringLiteral(":/client/resources/%1-%2.png").arg(name).arg(size);
                if (QFile::exists(path))
                    cached.addFile(path);
            }
        }
    }
    // A mask icon leaves its colour to the platform, which suits a monochrome tray icon while its
    // menu is closed. The mark is set on every call that gets here because the same "white" entry
    // serves both a dark tray and an open menu.
    if (!cached.isNull()) // marking would turn a missing icon into an empty one
        cached.setIsMask(_mono && sysTray && !sysTrayMenuVisible);
    return cached;
}

// An open menu forces white even on a light tray: monochrome on a light tray gives "black" with
// the menu closed and "white" with it open. Without monochrome neither matters.
QString Theme::systrayIconFlavor(bool mono, bool sysTrayMenuVisible) const
{
    if (!mono)
        return QStringLiteral("colored");
    return (Utility::hasDarkSystray() || sysTrayMenuVisible) ? QStringLiteral("white") : QStringLiteral("black");
}

void Theme::setSystrayUseMonoIcons(bool mono)
{
    // Stored before the signal, so a listener that asks for its icons again gets the new flavour.
    // The cache need not be cleared, since the flavour is part of its key.
    _mono = mono;
    emit systrayUseMonoIconsChanged(mono);
}

bool Theme::systrayUseMonoIcons() const
{
    return _mono;
}

// Looks only for the folder of the flavour that suits the present tray, not for single icons in
// it.
bool Theme::monoIconsAvailable() const
{
    const QString flavor = Utility::hasDarkSystray() ? QStringLiteral("white") : QStringLiteral("black");
    return QFileInfo(QStringLiteral(":/client/theme/%1/").arg(flavor)).isDir();
}

QString Theme::hidpiFileName(const QString &fileName, QPaintDevice *device)
{
    qreal ratio = 1;
    if (device)
        ratio = device->devicePixelRatio();
    else if (QGuiApplication::primaryScreen())
        ratio = QGuiApplication::primaryScreen()->devicePixelRatio();
    if (ratio > 1) {
        const int dot = fileName.lastIndexOf(QLatin1Char('.'));
        if (dot >= 0) {
            const QString hidpi = fileName.left(dot) + QStringLiteral("@2x") + fileName.mid(dot);
            if (QFile::exists(hidpi))
                return hidpi;
        }
    }
    return fileName;
}

// Weighs the channels by how bright they look to the eye and ignores alpha. The limit lies between
// the greys 127 (1 - 127/255 = 0.502, dark) and 128 (0.498, light); pure red gives 0.701 and is
// dark.
bool Theme::isDarkColor(const QColor &color)
{
    const double luma = 0.299 * color.red() + 0.587 * color.green() + 0.114 * color.blue();
    return 1.0 - luma / 255.0 > 0.5;
}

// On a light background the colour comes from the application palette, whatever the exact shade
// passed in.
QColor Theme::getBackgroundAwareLinkColor(const QColor &backgroundColor)
{
    if (isDarkColor(backgroundColor))
        return QColor(QStringLiteral("#aabdff"));
    return QGuiApplication::palette().color(QPalette::Link);
}

QColor Theme::getBackgroundAwareLinkColor()
{
    return getBackgroundAwareLinkColor(QGuiApplication::palette().color(QPalette::Base));
}

void Theme::replaceLinkColorStringBackgroundAware(QString &linkString, const QColor &backgroundColor)
{
    // The second alternative matches what an earlier call wrote, since name() gives "#" and six
    // hex digits. The same text can therefore be recoloured after each palette change. A link with
    // other attributes before href is left as it is.
    static const QRegularExpression linkOpening(QStringLiteral("(<a href|<a style='color:#([a-zA-Z0-9]{6});' href)"));
    linkString.replace(linkOpening,
        QStringLiteral("<a style='color:%1;' href").arg(getBackgroundAwareLinkColor(backgroundColor).name()));
}

void Theme::replaceLinkColorStringBackgroundAware(QString &linkString)
{
    replaceLinkColorStringBackgroundAware(linkString, QGuiApplication::palette().color(QPalette::Base));
}

// Meant for a dark picture: it is kept where it will stand on a light ground and inverted where
// the ground is dark. The Off state is judged by the normal background, the On state by the colour
// of selected text.
QIcon Theme::createColorAwareIcon(const QString &name, const QPalette &palette)
{
    const QImage image(name);
    const QImage invertedImage = inverted(image);
    QIcon icon;
    icon.addPixmap(QPixmap::fromImage(isDarkColor(palette.color(QPalette::Base)) ? invertedImage : image),
        QIcon::Normal, QIcon::Off);
    // The test is the other way round because HighlightedText is a foreground colour: dark text
    // means a light selection, which suits the picture as it is, while white text calls for the
    // inverted one.
    icon.addPixmap(QPixmap::fromImage(isDarkColor(palette.color(QPalette::HighlightedText)) ? image : invertedImage),
        QIcon::Normal, QIcon::On);
    return icon;
}

QIcon Theme::createColorAwareIcon(const QString &name)
{
    return createColorAwareIcon(name, QGuiApplication::palette());
}

// A pixmap has no On state, so only the normal background is considered.
QPixmap Theme::createColorAwarePixmap(const QString &name, const QPalette &palette)
{
    const QImage image(name);
    return QPixmap::fromImage(isDarkColor(palette.color(QPalette::Base)) ? inverted(image) : image);
}

QPixmap Theme::createColorAwarePixmap(const QString &name)
{
    return createColorAwarePixmap(name, QGuiApplication::palette());
}

QString Theme::appNameGUI() const { return QStringLiteral("Tallowmere"); }
// Also used as the default local folder name and as the first word of the version output, so a
// change here shows in both.
QString Theme::appName() const { return QStringLiteral("Brannoch"); }
QString Theme::configFileName() const { return QStringLiteral("Tallowmere.cfg"); }
// SyncPrepare still shows the ok picture, so the icon turns to "state-sync" for a run only at
// SyncRunning, or before it while the status is NotYetStarted.
QIcon Theme::syncStateIcon(SyncResult::Status status, bool sysTray, bool sysTrayMenuVisible) const
{
    QString name;
    switch (status) {
    case SyncResult::Undefined:
    case SyncResult::Problem:
    case SyncResult::WaitingForAnswer:
        name = QStringLiteral("state-warning");
        break;
    case SyncResult::NotYetStarted:
    case SyncResult::SyncRunning:
        name = QStringLiteral("state-sync");
        break;
    case SyncResult::SyncPrepare:
    case SyncResult::Success:
        name = QStringLiteral("state-ok");
        break;
    case SyncResult::SyncAbortRequested:
    case SyncResult::Paused:
        name = QStringLiteral("state-pause");
        break;
    case SyncResult::Error:
    case SyncResult::SetupError:
    // A value outside the enum shows as an error and not as an empty icon.
    default:
        name = QStringLiteral("state-error");
    }
    return themeIcon(name, sysTray, sysTrayMenuVisible);
}

QIcon Theme::folderDisabledIcon() const { return themeIcon(QStringLiteral("state-pause")); }

QIcon Theme::folderOfflineIcon(bool sysTray, bool sysTrayMenuVisible) const
{
    return themeIcon(QStringLiteral("state-offline"), sysTray, sysTrayMenuVisible);
}

QIcon Theme::applicationIcon() const { return themeIcon(QStringLiteral("brannoch-icon")); }
QIcon Theme::personFolderIcon() const { return themeIcon(QStringLiteral("folder-person")); }
QIcon Theme::sharedFolderIcon() const { return themeIcon(QStringLiteral("folder-shared")); }
QIcon Theme::systemsharedFolderIcon() const { return themeIcon(QStringLiteral("folder-system")); }
QIcon Theme::externalFolderIcon() const { return themeIcon(QStringLiteral("folder-external")); }

// Translated text for the user, unlike the plain English of SyncResult::statusString(). The
// context "theme" is part of the lookup key, so changing it would lose the existing translations.
QString Theme::statusHeaderText(SyncResult::Status status) const
{
    switch (status) {
    case SyncResult::Undefined:
        return QCoreApplication::translate("theme", "Status undefined");
    case SyncResult::NotYetStarted:
        return QCoreApplication::translate("theme", "Waiting to start sync");
    case SyncResult::SyncPrepare:
        return QCoreApplication::translate("theme", "Preparing to sync");
    case SyncResult::SyncRunning:
        return QCoreApplication::translate("theme", "Sync is running");
    case SyncResult::SyncAbortRequested:
        return QCoreApplication::translate("theme", "Aborting ...");
    case SyncResult::Success:
        return QCoreApplication::translate("theme", "Sync Success");
    case SyncResult::Problem:
        return QCoreApplication::translate("theme", "Sync Success, some files were ignored.");
    case SyncResult::Error:
        return QCoreApplication::translate("theme", "Sync Error");
    case SyncResult::SetupError:
        return QCoreApplication::translate("theme", "Setup Error");
    case SyncResult::Paused:
        return QCoreApplication::translate("theme", "Sync is paused");
    case SyncResult::WaitingForAnswer:
        return QCoreApplication::translate("theme", "Waiting for your answer");
    }
    return QString();
}

QString Theme::version() const { return QStringLiteral(TALLOWMERE_VERSION_FULL); }
bool Theme::singleSyncFolder() const { return false; }
bool Theme::multiAccount() const { return true; }

QString Theme::helpUrl() const
{
    // Only major and minor version enter the address: 3 and 2 give a path ending in
    // "desktop/3.2/".
    return QStringLiteral("https://docs.corbelle.example/desktop/%1.%2/")
        .arg(TALLOWMERE_VERSION_MAJOR)
        .arg(TALLOWMERE_VERSION_MINOR);
}

// Accepts a help address with or without a closing slash; an empty one gives an empty result
// instead of a bare file name.
QString Theme::conflictHelpUrl() const
{
    QString url = helpUrl();
    if (url.isEmpty())
        return QString();
    if (!url.endsWith(QLatin1Char('/')))
        url += QLatin1Char('/');
    return url + QStringLiteral("conflicts.html");
}

QString Theme::overrideServerUrl() const { return QString(); }
QString Theme::forceConfigAuthType() const { return QString(); }
QString Theme::defaultServerFolder() const { return QStringLiteral("/"); }
QString Theme::defaultClientFolder() const { return appName(); }
QString Theme::enforcedLocale() const { return QString(); }

// The result has three forms, which the caller has to tell apart: an invalid variant when there is
// no file, a string when the file cannot be read as a picture, and otherwise a pixmap.
QVariant Theme::customMedia(CustomMediaType type)
{
    const QString key = mediaKey(type);
    const QString path = QStringLiteral(":/client/theme/colored/") + key + QStringLiteral(".png");
    if (!QFile::exists(path))
        return QVariant();
    const QPixmap pixmap(path);
    if (pixmap.isNull())
        return QVariant(key); // the wizard shows the name instead
    return QVariant(pixmap);
}

QColor Theme::wizardHeaderTitleColor() const { return QColor(QStringLiteral("#ffffff")); }
QColor Theme::wizardHeaderBackgroundColor() const { return QColor(QStringLiteral("#6aaa15")); }

QPixmap Theme::wizardHeaderLogo() const
{
    // No device is passed, so the primary screen's ratio decides between the normal and the
    // double-size logo.
    return QPixmap(hidpiFileName(QStringLiteral(":/client/theme/colored/wizard_logo.png")));
}

QPixmap Theme::wizardHeaderBanner() const
{
    // Without a valid colour there is nothing to fill the banner with, and the caller gets a null
    // pixmap.
    if (!wizardHeaderBackgroundColor().isValid())
        return QPixmap();
    QSize size(750, 78);
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        // Scales from a base of 96 dpi and never below it: at 120 dpi the ratio is 1.25, and 750 x
        // 78 becomes 938 x 98 after rounding.
        const qreal ratio = screen->logicalDotsPerInch() / 96.0;
        if (ratio > 1)
            size = QSize(int(std::round(size.width() * ratio)), int(std::round(size.height() * ratio)));
    }
    QPixmap banner(size);
    banner.fill(wizardHeaderBackgroundColor());
    return banner;
}

QString Theme::about() const
{
    // The revision paragraph is added after arg() has run, so nothing in it is treated as a
    // placeholder.
    return tr("<p>Version %1. For more information please click <a href='%2'>here</a>.</p>")
               .arg(QStringLiteral(TALLOWMERE_VERSION_FULL), helpUrl())
        + gitSHA1();
}

QString Theme::updateCheckUrl() const { return QStringLiteral("https://www.brannoch.example/download/"); }
bool Theme::wizardSelectiveSyncDefaultNothing() const { return false; }
qint64 Theme::newBigFolderSizeLimit() const { return 500; }
bool Theme::wizardHideFolderSizeLimitCheckbox() const { return false; }
bool Theme::wizardHideExternalStorageConfirmationCheckbox() const { return false; }
// This path and the next begin without a slash and end with one, so whatever address they are
// joined to has to bring the slash in between.
QString Theme::webDavPath() const { return QStringLiteral("remote.php/webdav/"); }
QString Theme::webDavPathNonShib() const { return QStringLiteral("remote.php/nonshib-webdav/"); }
bool Theme::linkSharing() const { return true; }
bool Theme::userGroupSharing() const { return true; }
bool Theme::forceSystemNetworkProxy() const { return false; }
Theme::UserIDType Theme::userIDType() const { return UserIDUserName; }
QString Theme::customUserID() const { return QString(); }
QString Theme::userIDHint() const { return QString(); }
QString Theme::wizardUrlPostfix() const { return QString(); }
QString Theme::wizardUrlHint() const { return QString(); }
QString Theme::quotaBaseFolder() const { return QStringLiteral("/"); }

QString Theme::oauthClientId() const
{
    return QStringLiteral("Qm7vTzPw2RkLx9NcHbYd4GsJf6AeUq3WnZt8VrKp5XyMh2LdBc7QsTw4FgRj9NvX");
}

QString Theme::oauthClientSecret() const
{
    return QStringLiteral("Hd3KwPz8QvTn5RmYx2LbGc7JsFq4NtVe9WkZa6UrMp3XyBh8DgCj5SfLn2QwTv7K");
}

QString Theme::versionSwitchOutput() const
{
    QString text;
    QTextStream stream(&text, QIODevice::ReadWrite);
    stream << appName() << " version " << version() << Qt::endl;
    stream << "Git revision " << sourceRevision() << Qt::endl;
    // qVersion() names the Qt library loaded at run time, QT_VERSION_STR the headers used for the
    // build; the two can differ.
    stream << "Using Qt " << qVersion() << ", built against Qt " << QT_VERSION_STR << Qt::endl;
    stream << "Using '" << QSslSocket::sslLibraryVersionString() << "'" << Qt::endl;
    return text;
}

// Takes the full file name with its ending, unlike themeIcon(), and neither caches nor tries other
// places. A missing file gives a null icon.
QIcon Theme::uiThemeIcon(const QString &fileName, bool uiHasDarkBg) const
{
    const QString path = QStringLiteral(":/client/theme/") + (uiHasDarkBg ? QStringLiteral("white/") : QStringLiteral("black/")) + fileName;
    return QIcon(QPixmap(path));
}

} // namespace KZM
