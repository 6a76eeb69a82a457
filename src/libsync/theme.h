#pragma once

#include "syncresult.h"
#include "tallowmeresynclib.h"

#include <QColor>
#include <QHash>
#include <QIcon>
#include <QObject>
#include <QPixmap>
#include <QString>
#include <QVariant>

class QPaintDevice;
class QPalette;

namespace KZM {

/**
 * The branding object: product names, version, paths, addresses, feature switches, icons and colours.
 * Every answer is virtual so that a brand subclass can change it; the program calls them through this class, so
 * the declaration order of the virtual operations is part of the interface. instance() creates the brand theme
 * on first use (on the GUI thread, during start-up) and it lives until the process ends. Icons come from the
 * program's compiled resources; all operations run on the GUI thread.
 */
class TALLOWMERESYNC_EXPORT Theme : public QObject
{
    Q_OBJECT
public:
    enum CustomMediaType {
        kZSetupTop = 0,
        kZSetupSide = 1,
        kZSetupBottom = 2,
        kZSetupResultTop = 3,
    };

    enum UserIDType {
        UserIDUserName = 0,
        UserIDEmail = 1,
        UserIDCustom = 2,
    };

    static Theme *instance();
    ~Theme() override;

    /** "Built from Git revision …" paragraph of the about texts. */
    QString gitSHA1() const;

    /**
     * The cached icon @p name: for the tray (@p sysTray) in the flavour of the tray, else coloured.
     * A name no resource provides gives a null icon.
     */
    QIcon themeIcon(const QString &name, bool sysTray = false, bool sysTrayMenuVisible = false) const;
    /** "colored", or for monochrome tray icons "white" on a dark tray or an open tray menu, else "black". */
    QString systrayIconFlavor(bool mono, bool sysTrayMenuVisible = false) const;
    /** Stores the monochrome switch and emits systrayUseMonoIconsChanged(), also when it did not change. */
    void setSystrayUseMonoIcons(bool mono);
    bool systrayUseMonoIcons() const;
    /** Whether the resources hold monochrome icons for the current tray colour. */
    bool monoIconsAvailable() const;
    /** The "@2x" variant of @p fileName when the device (or the primary screen) is high-resolution and it exists. */
    static QString hidpiFileName(const QString &fileName, QPaintDevice *device = nullptr);

    static bool isDarkColor(const QColor &color);
    /** A light blue on a dark @p backgroundColor, else the palette's link colour. */
    static QColor getBackgroundAwareLinkColor(const QColor &backgroundColor);
    static QColor getBackgroundAwareLinkColor();
    /** Gives every link opening of the HTML @p linkString the link colour that suits @p backgroundColor. */
    static void replaceLinkColorStringBackgroundAware(QString &linkString, const QColor &backgroundColor);
    static void replaceLinkColorStringBackgroundAware(QString &linkString);
    /** An icon of the image: inverted where the palette's colours are dark (off: base, on: highlighted text). */
    static QIcon createColorAwareIcon(const QString &name, const QPalette &palette);
    static QIcon createColorAwareIcon(const QString &name);
    /** The image, inverted when the palette's base colour is dark. */
    static QPixmap createColorAwarePixmap(const QString &name, const QPalette &palette);
    static QPixmap createColorAwarePixmap(const QString &name);

    virtual QString appNameGUI() const;
    virtual QString appName() const;
    virtual QString configFileName() const;
    virtual QIcon syncStateIcon(SyncResult::Status status, bool sysTray = false, bool sysTrayMenuVisible = false) const;
    virtual QIcon folderDisabledIcon() const;
    virtual QIcon folderOfflineIcon(bool sysTray = false, bool sysTrayMenuVisible = false) const;
    virtual QIcon applicationIcon() const;
    virtual QIcon personFolderIcon() const;
    virtual QIcon sharedFolderIcon() const;
    virtual QIcon systemsharedFolderIcon() const;
    virtual QIcon externalFolderIcon() const;
    virtual QString statusHeaderText(SyncResult::Status status) const;
    virtual QString version() const;
    virtual bool singleSyncFolder() const;
    virtual bool multiAccount() const;
    virtual QString helpUrl() const;
    virtual QString conflictHelpUrl() const;
    virtual QString overrideServerUrl() const;
    virtual QString forceConfigAuthType() const;
    virtual QString defaultServerFolder() const;
    virtual QString defaultClientFolder() const;
    virtual QString enforcedLocale() const;
    /** The wizard image of @p type: a pixmap, its name as text when it does not load, invalid when absent. */
    virtual QVariant customMedia(CustomMediaType type);
    virtual QColor wizardHeaderTitleColor() const;
    virtual QColor wizardHeaderBackgroundColor() const;
    virtual QPixmap wizardHeaderLogo() const;
    virtual QPixmap wizardHeaderBanner() const;
    virtual QString about() const;
    virtual QString updateCheckUrl() const;
    virtual bool wizardSelectiveSyncDefaultNothing() const;
    virtual qint64 newBigFolderSizeLimit() const;
    virtual bool wizardHideFolderSizeLimitCheckbox() const;
    virtual bool wizardHideExternalStorageConfirmationCheckbox() const;
    virtual QString webDavPath() const;
    virtual QString webDavPathNonShib() const;
    virtual bool linkSharing() const;
    virtual bool userGroupSharing() const;
    virtual bool forceSystemNetworkProxy() const;
    virtual UserIDType userIDType() const;
    virtual QString customUserID() const;
    virtual QString userIDHint() const;
    virtual QString wizardUrlPostfix() const;
    virtual QString wizardUrlHint() const;
    virtual QString quotaBaseFolder() const;
    /** Defaults only: read the OAuth client credentials through ConfigFile, which lets the settings override them. */
    virtual QString oauthClientId() const;
    virtual QString oauthClientSecret() const;
    virtual QString versionSwitchOutput() const;
    /** The monochrome image @p fileName of the theme: white on a dark background, else black. */
    virtual QIcon uiThemeIcon(const QString &fileName, bool uiHasDarkBg) const;

signals:
    void systrayUseMonoIconsChanged(bool mono);

protected:
    Theme();

private:
    Q_DISABLE_COPY(Theme)

    static Theme *_instance;
    bool _mono = false;
    mutable QHash<QString, QIcon> _iconCache;
};

} // namespace KZM
