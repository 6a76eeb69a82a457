#pragma once

#include "accountstate.h"
#include "clientproxy.h"
#include "commandline.h"
#include "filelock.h"
#include "qtsingleapplication.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include <memory>
#include <string>

class QNetworkConfigurationManager;
class TestApplication;

namespace KZM {

class Account;
class FolderMan;
class Theme;
class WindowKeeper;
class kestrumGui;

/**
 * The program's application object: runs once per user, and a second start hands its command line to the
 * running one. Its constructor brings the program up (logging, translations, folders, accounts, the tray and
 * the periodic connection check); at quit it saves the accounts and takes everything down in order.
 * Main thread only.
 */
class Application : public SharedTools::QtSingleApplication
{
    Q_OBJECT
public:
    explicit Application(int &argc, char **argv);
    ~Application() override;

    bool giveHelp() const { return _options.helpOnly; }
    bool versionOnly() const { return _options.versionOnly; }
    void setHelp() { _options.helpOnly = true; }
    /** Writes the help text to standard output. */
    void showHelp();
    /** Writes the version text to standard output. */
    void showVersion();
    /** Writes @p errorHint and a pointer to "--help" to standard error and ends the process with 1. */
    [[noreturn]] void showHint(const std::string &errorHint);

    /** Asks the tray to show the settings window; nothing without a tray controller. */
    void showSettingsDialog();
    bool debugMode() const { return _options.debugMode; }
    bool backgroundMode() const { return _options.backgroundMode; }
    /**
     * Another program uses this start's configuration folder and could not be handed the start (it runs in
     * another session, or this start reaches no single-instance registry): the user was told, nothing else was
     * set up, and the process is to end.
     */
    bool configurationInUse() const { return _configurationInUse; }

    /**
     * Applies the fixed log settings over @p options (file "brannoch.log", the "log" folder of the
     * configuration folder, flushing, debug messages), hands them to the logger, opens the next numbered log file
     * and logs the start banner with @p uiLanguage.
     */
    static void setupLogging(CommandLineOptions *options, const QString &uiLanguage);
    /**
     * Picks the interface language from @p uiLanguages (most preferred first; unsupported ones read as "en"),
     * stores it as the configuration's language, loads the program's, Qt's and the keychain's texts from
     * @p translationFolder or Qt's folder, installs those that hold texts on @p app (their parent) and sets the
     * "ui_lang" property of @p app.
     */
    static void setupTranslations(QCoreApplication *app, const QStringList &uiLanguages, const QString &translationFolder);
    /** Where the program's translations lie: the build tree when it runs from there, else its shared data. */
    static QString translationFolder();

public Q_SLOTS:
    /** The setup wizard finished with @p result (1: accepted). */
    void slotkestrumWizardDone(int result);
    void slotCrash();
    /** Places honey files in the sync folders that have none and takes them from folders that are gone. */
    void slotUpdateHoneyFilesFolder();

protected:
    void parseOptions(const QStringList &options);
    void setupLogging();

protected Q_SLOTS:
    void slotParseMessage(const QString &message, QObject *socket);
    void slotCheckConnection();
    void slotUseMonoIconsChanged(bool mono);
    void slotCleanup();
    void slotAccountStateAdded(KZM::AccountState *accountState);
    void slotAccountStateRemoved(KZM::AccountState *accountState);
    void slotAccountStateChanged();
    void slotHoneyNotify(const QString &type, const QString &msg, const QString &sAlias, const QString &sFile);
    void slotRansomMonitor(bool bEnable);
    void slotUserFolderError(const QString &sPath, const QString &sAlias, int errorCount);

protected:
    /** Writes the honey-file exclude list, sets the check period and listens to the honey-file helper. */
    void initHoneyFileHelper();
    /** Hands @p account's server and login to the honey-file helper; with @p force monitoring starts at once. */
    void startHoneyFileHelper(QSharedPointer<Account> account, bool force);
    void stopHoneyFileHelper();
    /** "--beforeend": monitoring off and every honey file removed. */
    static void stopAndRemoveHoneyFiles();

private:
    Q_DISABLE_COPY(Application)

    void migrateOldConfigDirectory();
    /** Takes the configuration folder's lock for the program's life; false, after telling the user, when taken. */
    bool lockConfigurationFolder();
    bool restoreAccounts();
    /** Whether @p folder is the configuration folder this program uses. */
    static bool isConfigurationFolder(const QString &folder);
    /** A second start named another configuration folder: nothing of it is applied, and the user is told. */
    void refuseOtherConfigurationFolder(const QString &folder);
    void startUp();
    void systemOnlineConfigurationChanged(bool atLeastDefined);

    QPointer<kestrumGui> _gui;
    Theme *_theme;
    QElapsedTimer _startedAt;
    CommandLineOptions _options;
    ClientProxy _proxy;
    std::unique_ptr<QNetworkConfigurationManager> _networkConfigurationManager;
    QTimer _checkConnectionTimer;
    std::unique_ptr<FolderMan> _folderManager;
    std::unique_ptr<WindowKeeper> _windowKeeper;
    FileLock _configLock;
    bool _configurationInUse = false;

    friend class ::TestApplication;
};

} // namespace KZM
