/*
 * Brings the sync client up inside one constructor and joins accounts, folders, tray controller
 * and honey-file protection by signals. A start that only prints text, finds a running instance,
 * or fails on the folder lock or the accounts returns early and leaves _gui null, which is why
 * many slots test it. Account changes switch the honey-file helper on and off, and its alarm comes
 * back to slotHoneyNotify(), which pauses the folders. At quit slotCleanup() saves the accounts
 * before it unloads the folders, and the destructor then shuts down the managers.
 */
#include "application.h"

#include "abstractnetworkjob.h"
#include "accountmanager.h"
#include "configfile.h"
#include "filesystem.h"
#include "folder.h"
#include "folderman.h"
#include "honeyfilehelper.h"
#include "httpcredentials.h"
#include "kestrumgui.h"
#include "kestrumsetupwizard.h"
#include "socketapi.h"
#include "logger.h"
#include "theme.h"
#include "updater/kzupdater.h"
#include "utility.h"
#include "version.h"
#include "windowkeeper.h"

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QTranslator>

// Qt marks this class as deprecated. The warning is off only around this include and around its
// use in startUp(), so other deprecated calls still show up.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
#include <QNetworkConfigurationManager>
QT_WARNING_POP

#include <cstdio>
#include <cstdlib>

namespace KZM {

// Debug messages of this category stay off unless a logging rule enables them, and so does the one
// in slotHoneyNotify().
Q_LOGGING_CATEGORY(lcApplication, "corbelle.gui.application", QtInfoMsg)

namespace {
    // The product's reverse-domain identifier, a deployment constant.
    const char applicationIdentifier[] = "example.brannoch";

    // slotParseMessage() cuts this prefix off and splits the rest at "|":
    // "MSG_PARSEOPTIONS:--a|--b" gives the options "--a" and "--b".
    const char msgParseOptionsC[] = "MSG_PARSEOPTIONS:";
    const char msgShowSettingsC[] = "MSG_SHOWSETTINGS";

    // The program's file name, for the hint after a wrong option.
    QString executableName()
    {
        // Worked out on the first call and then kept. applicationFilePath() needs an application
        // object, which the base class constructor has made before parseOptions() can lead here.
        static const QString name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
        return name;
    }
}

// Expects underscores, so setupTranslations() replaces the hyphens first: "zh-Hans-CN" arrives as
// "zh_Hans_CN" and leaves as "zh_CN". Any other name comes back unchanged.
QString substLang(const QString &lang)
{
    // Some languages have more than one name; only these spellings are looked for.
    if (lang == QLatin1String("zh_Hans") || lang == QLatin1String("zh_Hans_CN"))
        return QStringLiteral("zh_CN");
    if (lang == QLatin1String("zh_Hant") || lang == QLatin1String("zh_Hant_TW"))
        return QStringLiteral("zh_TW");
    return lang;
}

Application::Application(int &argc, char **argv)
    : SharedTools::QtSingleApplication(Theme::instance()->appName(), argc, argv)
    , _theme(Theme::instance())
{
    // Started first, so that slotParseMessage() counts the time spent on start-up too when it
    // judges how long the program has been running.
    _startedAt.start();

    setOrganizationDomain(QLatin1String(applicationIdentifier));
    setDesktopFileName(QLatin1String(applicationIdentifier) + QLatin1String(".brannoch.desktop"));
    setApplicationName(_theme->appName());
    setWindowIcon(_theme->applicationIcon());
    setAttribute(Qt::AA_UseHighDpiPixmaps, true);

    // Comes after the application name is set and before the options are parsed, so the
    // configuration path is looked up without regard to them.
    migrateOldConfigDirectory();
    parseOptions(arguments());

    // These starts take no lock and open no log, and both _folderManager and _gui stay null, which
    // the destructor has to allow for.
    if (_options.helpOnly || _options.versionOnly || isRunning())
        return;

    // Before the logs and settings are written into it: they name servers, accounts and synced files.
    ConfigFile().protectConfigDir();
    if (!lockConfigurationFolder())
        return;
    setupLogging();
    setupTranslations(this, QLocale::system().uiLanguages(), translationFolder());
    // After the translations: the honey files are named in the language they chose.
    initHoneyFileHelper();

    // A timeout that is already set is kept; the configured value only replaces zero.
    if (AbstractNetworkJob::httpTimeout == 0)
        AbstractNetworkJob::httpTimeout = ConfigFile().timeout();

    // The connection below is made before setupFolders() runs, so list changes during the first
    // load reach the slot as well.
    _folderManager = std::make_unique<FolderMan>();
    // A folder no longer synced is no longer watched (its decoys go with it); a new one is protected at once.
    connect(_folderManager.get(), &FolderMan::folderListChanged, this, &Application::slotUpdateHoneyFilesFolder);

    // From here on a message can arrive even while restoreAccounts() runs its message box and _gui
    // is still null; showSettingsDialog() tests for that.
    connect(this, &SharedTools::QtSingleApplication::messageReceived, this, &Application::slotParseMessage);

    if (!restoreAccounts())
        return;
    startUp();
}

// Moves the old folder as a whole by renaming it, and only when the new one does not exist yet. A
// failed rename is logged and the start goes on with the new path.
void Application::migrateOldConfigDirectory()
{
    QString confDir = ConfigFile().configPath();
    if (confDir.endsWith(QLatin1Char('/')))
        confDir.chop(1);
    // An existing folder is neither merged nor overwritten, so after one successful move each
    // later start returns here.
    if (QFileInfo(confDir).isDir())
        return;

    // Older versions kept the settings where Qt then put an application's data.
    setApplicationName(_theme->appNameGUI());
    // applicationName() yields the GUI name set just above. If organizationName() is empty, the
    // path gets a double slash, which cleanPath() folds into one.
    const QString oldDir = QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QLatin1String("/data/") + organizationName() + QLatin1Char('/') + applicationName());
    // Put back before the early return below, because the name is process-wide and the rest of the
    // program expects this one.
    setApplicationName(_theme->appName());

    if (!QFileInfo(oldDir).isDir())
        return;
    qCInfo(lcApplication) << "Migrating old config from" << oldDir << "to" << confDir;
    if (!QFile::rename(oldDir, confDir)) {
        qCWarning(lcApplication) << "Failed to move the old config file to its new location (" << oldDir << "to"
                                 << confDir << ")";
    } else {
        // The link lies at the old path and points to the new folder, so whatever still opens the
        // old path can find the moved settings.
        QFile::link(confDir, oldDir);
    }
}

bool Application::lockConfigurationFolder()
{
    const QString lockFile = ConfigFile().instanceLockFile();
    const FileLock::Result result = _configLock.lock(lockFile);
    if (result == FileLock::Locked)
        return true;
    if (result == FileLock::Failed) {
        // Without a lock the folder is no worse off than before there was one.
        qCWarning(lcApplication) << "Cannot lock" << lockFile << ":" << _configLock.errorString();
        return true;
    }

    // Two programs on one folder would sync the same folders into the same journals. Nothing is logged to the
    // running program's log files.
    _configurationInUse = true;
    const QString folder = QDir::toNativeSeparators(QDir::cleanPath(ConfigFile().configPath()));
    const QString text = tr("%1 is already running with the configuration folder %2, and this start cannot reach "
                            "it to hand over (it may run in another session). This start ends without syncing.")
                             .arg(_theme->appNameGUI(), folder);
    std::fprintf(stderr, "%s\n", qPrintable(text));
    // In background mode the text goes to standard error only, since exec() would hold the process
    // until somebody closes the box.
    if (!backgroundMode()) {
        QMessageBox box(QMessageBox::Warning, _theme->appNameGUI(), text);
        // Without this, Qt could take characters in the folder path for rich text.
        box.setTextFormat(Qt::PlainText);
        box.exec();
    }
    return false;
}

bool Application::restoreAccounts()
{
    if (AccountManager::instance()->restore())
        return true;
    // The settings file may be held by another program for a moment.
    Utility::sleep(5);
    if (AccountManager::instance()->restore())
        return true;

    qCCritical(lcApplication) << "Could not read the account settings, quitting";
    QMessageBox box(QMessageBox::Critical, tr("Error accessing the configuration file"),
        tr("There was an error while accessing the configuration file at %1. Please make sure the file can be "
           "accessed by your user.")
            .arg(ConfigFile().configFile()));
    box.addButton(tr("Quit %1").arg(_theme->appNameGUI()), QMessageBox::AcceptRole);
    box.exec();
    // quit() has no effect while no event loop runs, and this is still the constructor. The zero
    // timer delays the call until exec() has started.
    QTimer::singleShot(0, this, &QCoreApplication::quit);
    return false;
}

void Application::startUp()
{
    FolderMan::instance()->setSyncEnabled(true);
    // The program goes on in the tray; otherwise Qt would end it as soon as its last window is
    // closed.
    setQuitOnLastWindowClosed(false);

    _theme->setSystrayUseMonoIcons(ConfigFile().monoIcons());
    connect(_theme, &Theme::systrayUseMonoIconsChanged, this, &Application::slotUseMonoIconsChanged);

    // Held by a QPointer, which turns null once the deferred delete from slotCleanup() is carried
    // out.
    _gui = new kestrumGui(this);
    _windowKeeper = std::make_unique<WindowKeeper>([this] { showSettingsDialog(); });
    connect(_gui.data(), &kestrumGui::settingsWindowClosed, _windowKeeper.get(), &WindowKeeper::settingsWindowClosed);
    if (_options.showLogWindow)
        _gui->slotToggleLogBrowser();

    // Folders first: the proxy set-up re-reads every account's network access.
    FolderMan::instance()->setupFolders();
    _proxy.setupQtProxyFromConfig();

    setStyleSheet(QStringLiteral("QInputDialog QLabel { qproperty-wordWrap:1; }"));

    // The accounts were restored before these connections existed, so the loop below calls the
    // slot by hand for each of them. Accounts added later arrive by signal.
    AccountManager *accountManager = AccountManager::instance();
    connect(accountManager, &AccountManager::accountAdded, this, &Application::slotAccountStateAdded);
    connect(accountManager, &AccountManager::accountRemoved, this, &Application::slotAccountStateRemoved);
    for (const AccountStatePtr &accountState : accountManager->accounts())
        slotAccountStateAdded(accountState.data());

    // The file-manager channel does not exist yet (null) until that integration is built.
    if (SocketApi *socketApi = FolderMan::instance()->socketApi())
        connect(socketApi, SIGNAL(shareCommandReceived(QString, QString, KZM::ShareDialogStartPage)), _gui.data(),
            SLOT(slotShowShareDialog(QString, QString, KZM::ShareDialogStartPage)));

    connect(&_checkConnectionTimer, &QTimer::timeout, this, &Application::slotCheckConnection);
    // In milliseconds, so about two checks a minute. The single shot below runs the first check as
    // soon as the event loop starts instead of 32 seconds later.
    _checkConnectionTimer.setInterval(32000);
    _checkConnectionTimer.start();
    QTimer::singleShot(0, this, &Application::slotCheckConnection);

    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    _networkConfigurationManager = std::make_unique<QNetworkConfigurationManager>();
    connect(_networkConfigurationManager.get(), &QNetworkConfigurationManager::configurationChanged, this,
        [this](const QNetworkConfiguration &configuration) {
            // Qt's Active is 0xe and includes the bits of Defined (0x2) and Discovered (0x6). A
            // network that is merely defined therefore passes as well, and only Undefined (0x1)
            // gives false, hence the parameter name atLeastDefined.
            systemOnlineConfigurationChanged((configuration.state() & QNetworkConfiguration::Active) != 0);
        });
    QT_WARNING_POP

    auto updaterScheduler = new UpdaterScheduler(this);
    connect(updaterScheduler, &UpdaterScheduler::updaterAnnouncement, _gui.data(), &kestrumGui::slotShowTrayMessage);
    connect(updaterScheduler, &UpdaterScheduler::requestRestart, _folderManager.get(), &FolderMan::slotScheduleAppRestart);

    // Reached only by a complete start, so one whose accounts could not be read does not save over
    // them at quit.
    connect(this, &QCoreApplication::aboutToQuit, this, &Application::slotCleanup);
}

// slotCleanup() has normally unloaded the folders by now. Doing it here as well covers a start
// that returned before startUp() connected that slot.
Application::~Application()
{
    // Accounts go next; with their folders already unloaded, that cannot remove a folder from the settings.
    if (_folderManager)
        _folderManager->unloadAndDeleteAllFolders();

    // No setup wizard for the accounts removed at the end.
    disconnect(AccountManager::instance(), &AccountManager::accountRemoved, this, &Application::slotAccountStateRemoved);
    AccountManager::instance()->shutdown();

    // Released by hand because members are destroyed in reverse order of declaration: _configLock
    // is declared later and would otherwise go before the folder manager.
    _folderManager.reset();
}

// Stops the protection whichever account goes. If others remain, the next state change of one of
// them lets slotAccountStateChanged() start it again, provided the first account is connected.
void Application::slotAccountStateRemoved(AccountState *accountState)
{
    stopHoneyFileHelper();
    if (_gui) {
        disconnect(accountState, &AccountState::stateChanged, _gui.data(), &kestrumGui::slotAccountStateChanged);
        disconnect(accountState->account().data(), &Account::serverVersionChanged, _gui.data(),
            &kestrumGui::slotTrayMessageIfServerUnsupported);
    }
    if (FolderMan *folderMan = FolderMan::instance()) {
        disconnect(accountState, &AccountState::stateChanged, folderMan, &FolderMan::slotAccountStateChanged);
        disconnect(accountState->account().data(), &Account::serverVersionChanged, folderMan,
            &FolderMan::slotServerVersionChanged);
    }
    disconnect(accountState, &AccountState::stateChanged, this, &Application::slotAccountStateChanged);

    if (AccountManager::instance()->accounts().isEmpty())
        KestrumSetupWizard::runWizard(this, SLOT(slotkestrumWizardDone(int)));
}

// Needs _gui and the folder manager, so startUp() creates the tray controller before it connects
// or calls this slot. Each connection to the tray, folder manager or this object is undone in
// slotAccountStateRemoved().
void Application::slotAccountStateAdded(AccountState *accountState)
{
    connect(accountState, &AccountState::stateChanged, _gui.data(), &kestrumGui::slotAccountStateChanged);
    connect(accountState->account().data(), &Account::serverVersionChanged, _gui.data(),
        &kestrumGui::slotTrayMessageIfServerUnsupported);

    FolderMan *folderMan = FolderMan::instance();
    connect(accountState, &AccountState::stateChanged, folderMan, &FolderMan::slotAccountStateChanged);
    connect(accountState->account().data(), &Account::serverVersionChanged, folderMan, &FolderMan::slotServerVersionChanged);

    connect(accountState, &AccountState::stateChanged, this, &Application::slotAccountStateChanged);

    _gui->slotTrayMessageIfServerUnsupported(accountState->account().data());
    startHoneyFileHelper(accountState->account(), false);
}

// Does not ask which account changed: with accounts A and B, a change of B also leads to a look at
// A's state.
void Application::slotAccountStateChanged()
{
    const QList<AccountStatePtr> accounts = AccountManager::instance()->accounts();
    if (accounts.isEmpty())
        return;
    // The protection follows the first account: asked again at every state change while it is connected.
    const AccountStatePtr &first = accounts.first();
    if (first->isConnected())
        startHoneyFileHelper(first->account(), false);
    else
        stopHoneyFileHelper();
}

void Application::initHoneyFileHelper()
{
    HoneyFileHelper *helper = HoneyFileHelper::instance();
    const ConfigFile cfg;
    helper->setHoneyFileLanguage(cfg.systemlanguage());

    // Written anew at each start, after the helper's language is set, because the honey files'
    // names depend on it.
    QFile excludeList;
    if (FileSystem::openPrivateFile(excludeList, cfg.excludeFile(ConfigFile::ScopeHoneyFiles), QIODevice::WriteOnly)) {
        const QStringList patterns = helper->honeyfileIgnoreList();
        for (const QString &pattern : patterns) {
            // Each pattern becomes a line of its own with "]" in front: "a.txt" is written as
            // "]a.txt".
            excludeList.write("]");
            excludeList.write(pattern.toUtf8());
            excludeList.write("\n");
        }
        excludeList.close();
    } else {
        qCWarning(lcApplication) << "Could not write the honey-file exclude list" << excludeList.fileName()
                                 << excludeList.errorString();
    }

    helper->setPollingInterval(5000);
    // The helper's worker thread emits some of these; they arrive queued.
    connect(helper, SIGNAL(honeyNotify(QString, QString, QString, QString)), this,
        SLOT(slotHoneyNotify(QString, QString, QString, QString)));
    connect(helper, SIGNAL(ransomMonitor(bool)), this, SLOT(slotRansomMonitor(bool)));
    connect(helper, SIGNAL(userFolderError(QString, QString, int)), this, SLOT(slotUserFolderError(QString, QString, int)));
}

// Can be called repeatedly, as each call passes the current values again. Without force,
// monitorFromSetting() gets the folders and this method does not switch monitoring on itself; both
// callers here use it that way.
void Application::startHoneyFileHelper(QSharedPointer<Account> account, bool force)
{
    if (!account)
        return;
    HoneyFileHelper *helper = HoneyFileHelper::instance();
    helper->setUrl(account->url().toString());
    // For credentials of another type the cast gives null, and setAccount() is not called.
    if (auto httpCreds = qobject_cast<HttpCredentials *>(account->credentials()))
        helper->setAccount(httpCreds->user(), httpCreds->password());
    // The certificates the user accepted for the account count for the protection's requests too.
    helper->setApprovedCerts(account->approvedCerts());

    // The folders come last, because the calls below can start the monitoring, which needs the
    // server, login and certificates set above.
    const QList<QVariant> folders = FolderMan::instance()->syncFolderList();
    if (force) {
        helper->updateSyncFolderList(folders, false);
        helper->setMoitorEnabled(true);
    } else {
        helper->monitorFromSetting(folders);
    }
}

// Asks for no removal of files, unlike stopAndRemoveHoneyFiles(), so this suits a passing loss of
// connection.
void Application::stopHoneyFileHelper()
{
    HoneyFileHelper::instance()->setMoitorEnabled(false);
}

// Acts on the types "notify" and "settings"; any other type is only logged.
void Application::slotHoneyNotify(const QString &type, const QString &msg, const QString &sAlias, const QString &sFile)
{
    Q_UNUSED(sAlias)
    Q_UNUSED(sFile)
    qCDebug(lcApplication) << "slotHoneyNotify - " << type << msg;
    // The folders are held only when a tray controller exists to raise the alarm.
    if (_gui && type == QLatin1String("notify")) {
        // A decoy was touched: hold every folder until the user lets it go on.
        for (Folder *folder : FolderMan::instance()->map()) {
            // Paused before the running sync is ended, so that ending it does not make room for
            // the next one.
            folder->setSyncPaused(true);
            folder->slotTerminateSync();
        }
        // Without a word the folders would just stand still: the alarm says why and lets the user go on.
        _gui->alertRansomAttack();
    } else if (type == QLatin1String("settings")) {
        FolderMan::instance()->setSyncEnabled(true);
        FolderMan::instance()->updateDelaySyncInterval();
    }
}

// Switching the monitor off leaves the folder list alone. Switching it on refreshes the list only
// if disableShowDeclareRansomDetection() is set.
void Application::slotRansomMonitor(bool bEnable)
{
    if (_gui && bEnable && ConfigFile().disableShowDeclareRansomDetection())
        slotUpdateHoneyFilesFolder();
}

// Passes the complete list each time and not the difference, so a folder missing from it counts as
// gone.
void Application::slotUpdateHoneyFilesFolder()
{
    HoneyFileHelper::instance()->updateSyncFolderList(FolderMan::instance()->syncFolderList(), false);
}

// The alert is the same for every folder and error count.
void Application::slotUserFolderError(const QString &sPath, const QString &sAlias, int errorCount)
{
    Q_UNUSED(sPath)
    Q_UNUSED(sAlias)
    Q_UNUSED(errorCount)
    if (_gui)
        _gui->alertFolderPermission();
}

// Runs on aboutToQuit, while the managers still exist. The accounts are saved first, before
// anything is taken down.
void Application::slotCleanup()
{
    AccountManager::instance()->save(true);
    FolderMan::instance()->unloadAndDeleteAllFolders();

    if (_gui) {
        _gui->slotShutdown();
        _gui->deleteLater();
    }
}

void Application::slotCheckConnection()
{
    // A copy of the list, so the loop is not upset if an account is added or removed while it
    // runs.
    const QList<AccountStatePtr> accounts = AccountManager::instance()->accounts();
    for (const AccountStatePtr &accountState : accounts) {
        const AccountState::State state = accountState->state();
        // Accounts signed out, misconfigured or waiting for the user are left alone.
        if (state != AccountState::SignedOut && state != AccountState::ConfigurationError
            && state != AccountState::AskingCredentials) {
            accountState->checkConnectivity();
        }
    }

    if (accounts.isEmpty()) {
        // Nothing configured: set up an account, once rather than every half minute.
        if (_gui)
            _gui->slotOpenSettingsDialog();
        // slotkestrumWizardDone() starts the timer again once a wizard has been accepted.
        _checkConnectionTimer.stop();
    }
}

// Losing the network triggers nothing here. The check is queued, so it runs from the event loop
// and not inside Qt's notification. The slot is found by its name at run time, so the compiler
// does not notice if it is renamed.
void Application::systemOnlineConfigurationChanged(bool atLeastDefined)
{
    if (atLeastDefined)
        QMetaObject::invokeMethod(this, "slotCheckConnection", Qt::QueuedConnection);
}

void Application::slotUseMonoIconsChanged(bool)
{
    if (_gui)
        _gui->slotComputeOverallSyncStatus();
}

void Application::slotCrash()
{
    Utility::crash();
}

void Application::slotkestrumWizardDone(int result)
{
    // Done before the result is looked at, so that sync is on after a cancelled wizard too.
    FolderMan::instance()->setSyncEnabled(true);
    if (result != QDialog::Accepted)
        return;

    // Needed because slotCheckConnection() stops the timer when it finds no account. The direct
    // call below then saves the new account a wait of up to 32 seconds.
    _checkConnectionTimer.start();
    slotCheckConnection();

    // Only an installed program starts at login, and only for the first account.
    const QString installedBinDir = QDir::cleanPath(QStringLiteral(TALLOWMERE_INSTALL_BINDIR));
    // The paths are compared as text; cleanPath() folds double slashes and ".." but does not
    // resolve symbolic links.
    if (AccountManager::instance()->accounts().size() == 1
        && QDir::cleanPath(applicationDirPath()) == installedBinDir) {
        Utility::setLaunchOnStartup(_theme->appName(), _theme->appNameGUI(), true);
    }

    if (_gui)
        _gui->slotShowSettings();
}

void Application::showSettingsDialog()
{
    if (_gui)
        _gui->slotShowSettings();
}

// A hint means a bad option, and showHint() does not return. The constructor therefore goes on
// only when the parser had nothing to object to.
void Application::parseOptions(const QStringList &options)
{
    const QString hint = parseCommandLine(options, &_options, &Application::stopAndRemoveHoneyFiles);
    if (!hint.isEmpty())
        showHint(hint.toStdString());
}

void Application::stopAndRemoveHoneyFiles()
{
    // Monitoring goes off first, so that the removal of the decoys is not itself taken for an
    // attack.
    HoneyFileHelper::instance()->setMoitorEnabled(false);
    HoneyFileHelper::instance()->removeAllHoneyFiles();
}

void Application::showHint(const std::string &errorHint)
{
    std::fprintf(stderr, "%s\n", errorHint.c_str());
    std::fprintf(stderr, "Try '%s --help' for more information\n", qUtf8Printable(executableName()));
    std::fflush(stderr);
    // std::exit() does not destroy automatic objects, so none of the usual teardown can be relied
    // on here.
    std::exit(1);
}

void Application::showHelp()
{
    setHelp();
    std::fputs(commandLineHelp().toUtf8().constData(), stdout);
    std::fflush(stdout);
}

void Application::showVersion()
{
    std::fputs(_theme->versionSwitchOutput().toUtf8().constData(), stdout);
    std::fflush(stdout);
}

void Application::slotParseMessage(const QString &message, QObject *)
{
    if (message.startsWith(QLatin1String(msgParseOptionsC))) {
        const QStringList options = message.mid(int(qstrlen(msgParseOptionsC))).split(QLatin1Char('|'));
        // The running program keeps its configuration folder, and a start meant for another folder changes
        // nothing here. A bad option in a message must not end the running program (an argument holding "|"
        // arrives split).
        CommandLineOptions received = _options;
        // The callback only notes the request, because the folder check below may still refuse the
        // whole message. Honey files are removed only once that check has passed.
        bool beforeEnd = false;
        const QString hint = parseCommandLine(options, &received, [&beforeEnd] { beforeEnd = true; }, false);
        // An empty confDir names no folder and passes. As received starts as a copy of _options,
        // the value may also be the one from this program's own start.
        if (!received.confDir.isEmpty() && !isConfigurationFolder(received.confDir)) {
            refuseOtherConfigurationFolder(received.confDir);
            return;
        }
        if (!hint.isEmpty())
            qCWarning(lcApplication) << "Ignoring the rest of the options from another start:" << hint;
        _options = received;
        if (beforeEnd)
            stopAndRemoveHoneyFiles();
        // Applies the log options just taken over, puts the fixed settings over them again and
        // moves on to the next log file.
        setupLogging();
    } else if (message.startsWith(QLatin1String(msgShowSettingsC))) {
        const qint64 elapsed = _startedAt.elapsed();
        qCInfo(lcApplication).noquote() << "Running for" << QString::number(double(elapsed) / 1000.0, 'f', 3) << "sec";
        // In milliseconds: a message after 9999 is still ignored, one after 10000 opens the
        // window.
        if (elapsed > 9999) {
            showSettingsDialog();
        } else {
            qCWarning(lcApplication) << "Ignoring MSG_SHOWSETTINGS, possibly double-invocation of client via session "
                                        "restore and auto start";
        }
    }
}

bool Application::isConfigurationFolder(const QString &folder)
{
    // canonicalPath() resolves symbolic links and is empty for a folder that does not exist.
    // Without the test for empty, two missing folders would compare as equal.
    const QString own = QDir(ConfigFile().configPath()).canonicalPath();
    return !own.isEmpty() && QDir(folder).canonicalPath() == own;
}

void Application::refuseOtherConfigurationFolder(const QString &folder)
{
    const QString own = QDir::cleanPath(ConfigFile().configPath());
    qCWarning(lcApplication) << "Another start asked for the configuration folder" << folder << "; this program keeps"
                             << own << "and ignores that start's options";
    // Shown without exec(), so the slot returns at once and syncing goes on; WA_DeleteOnClose
    // frees the box later. The three texts go into one arg() call, so a "%1" inside a path is not
    // replaced in turn.
    auto *box = new QMessageBox(QMessageBox::Information, _theme->appNameGUI(),
        tr("%1 is already running with the configuration folder %2 and keeps using it. The start that asked for "
           "the configuration folder %3 was not carried out: quit %1 first to use that folder.")
            .arg(_theme->appNameGUI(), own, folder));
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

void Application::setupLogging()
{
    // The constructor calls this before setupTranslations() has set the property, so the first
    // banner has an empty ui_lang; later calls show the chosen language.
    setupLogging(&_options, property("ui_lang").toString());
}

void Application::setupLogging(CommandLineOptions *options, const QString &uiLanguage)
{
    // Logging is always on, whatever the command line said.
    options->logFile = QStringLiteral("brannoch.log");
    options->logFlush = true;
    options->logDebug = true;
    // No separator is added, so configPath() has to end in a slash: "/x/cfg/" gives "/x/cfg/log".
    options->logDir = ConfigFile().configPath() + QLatin1String("log");

    Logger *logger = Logger::instance();
    // The bare file name would first be opened in the working directory; that directory is left alone, which
    // counts as that open having failed.
    logger->setLogDir(options->logDir);
    logger->setLogExpire(options->logExpire);
    logger->setLogFlush(options->logFlush);
    logger->setLogDebug(options->logDebug);
    if (ConfigFile().automaticLogDir())
        logger->setupTemporaryFolderLogDir();
    // Comes after the directory, expiry, flush and debug settings, so that the file it opens
    // already follows them.
    logger->enterNextLogFile();

    qCInfo(lcApplication).noquote() << QString::fromLatin1("################## %1 locale:[%2] ui_lang:[%3] version:[%4] os:[%5]")
                                 .arg(Theme::instance()->appName(), QLocale::system().name(), uiLanguage,
                                     Theme::instance()->version(), Utility::platformName());
}

QString Application::translationFolder()
{
    const QString exeDir = QCoreApplication::applicationDirPath();
    // For a program in "/b/bin" this looks at "/b/src/gui/", which exists in a build tree.
    const QString buildLocation = exeDir + QLatin1String("/../src/gui/");
    if (QFileInfo(buildLocation).isDir()) {
        qCWarning(lcApplication) << "Running from build location! Translations may be incomplete!";
        return buildLocation;
    }
    return exeDir + QLatin1Char('/') + QLatin1String(TALLOWMERE_DATA_RELATIVE_PATH) + QLatin1String("/i18n");
}

void Application::setupTranslations(QCoreApplication *app, const QStringList &uiLanguages, const QString &translationFolder)
{
    QStringList languages = uiLanguages;
    const QString enforcedLocale = Theme::instance()->enforcedLocale();
    // Put in front of the system's languages, so it is tried first.
    if (!enforcedLocale.isEmpty())
        languages.prepend(enforcedLocale);

    auto translator = new QTranslator(app);
    auto qtTranslator = new QTranslator(app);
    auto qtkeychainTranslator = new QTranslator(app);
    const QStringList supported = ConfigFile::supportLanguage();

    for (QString lang : qAsConst(languages)) {
        lang.replace(QLatin1Char('-'), QLatin1Char('_'));
        lang = substLang(lang);
        if (!supported.contains(lang))
            lang = QStringLiteral("en");
        // Stored before the load is tried; if that fails, the next round overwrites it.
        // initHoneyFileHelper() later reads the language back from the configuration.
        ConfigFile().setSystemLanguage(lang);

        // A missing English file still counts as success, since the texts in the source are
        // English. For another language a failed load moves on to the next entry.
        if (!translator->load(QLatin1String("client_") + lang, translationFolder) && !lang.startsWith(QLatin1String("en"))) {
            // Marks that no translation is loaded so far; the first language that works replaces
            // "C".
            if (app->property("ui_lang").isNull())
                app->setProperty("ui_lang", QStringLiteral("C"));
            continue;
        }

        qCInfo(lcApplication) << "Using" << lang << "translation";
        app->setProperty("ui_lang", lang);
        const QString qtTrPath = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
        const QString qtTrFile = QLatin1String("qt_") + lang;
        const QString qtBaseTrFile = QLatin1String("qtbase_") + lang;
        // Stops at the first file that loads: "qt_" from Qt's folder, then from the program's,
        // then "qtbase_" in the same order.
        if (!qtTranslator->load(qtTrFile, qtTrPath) && !qtTranslator->load(qtTrFile, translationFolder)
            && !qtTranslator->load(qtBaseTrFile, qtTrPath)) {
            qtTranslator->load(qtBaseTrFile, translationFolder);
        }
        const QString qtkeychainTrFile = QLatin1String("qtkeychain_") + lang;
        if (!qtkeychainTranslator->load(qtkeychainTrFile, qtTrPath))
            qtkeychainTranslator->load(qtkeychainTrFile, translationFolder);
        // A translator that loaded nothing is not installed, but app still owns it as its parent
        // and deletes it.
        if (!translator->isEmpty())
            app->installTranslator(translator);
        if (!qtTranslator->isEmpty())
            app->installTranslator(qtTranslator);
        if (!qtkeychainTranslator->isEmpty())
            app->installTranslator(qtkeychainTranslator);
        // The first usable language wins, so the three translators are installed at most once.
        break;
    }
}

} // namespace KZM
