#pragma once

#include "tallowmeresynclib.h"

#include <QObject>
#include <QString>

namespace KZM {

/**
 * The branding object: product names, version, paths, addresses and feature switches.
 * Every answer is virtual so that a brand subclass can change it. instance() creates the brand theme on first
 * use (on the GUI thread, during start-up) and it lives until the process ends.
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

    virtual QString appNameGUI() const;
    virtual QString appName() const;
    virtual QString configFileName() const;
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
    virtual QString oauthClientId() const;
    virtual QString oauthClientSecret() const;
    virtual QString versionSwitchOutput() const;

protected:
    Theme();

private:
    Q_DISABLE_COPY(Theme)

    static Theme *_instance;
    bool _mono = false;
};

} // namespace KZM
