/*
 * Ties the widgets of a settings page to the stored configuration: the constructor loads the
 * values, and later changes are written through ConfigFile as they happen. Loading moves the same
 * widgets whose signals save, so _currentlyLoading holds back saveMiscSettings() meanwhile, and
 * the autostart box and the poll interval buttons are wired so that loading them writes nothing.
 * The about text and the update status are rebuilt by customizeStyle(), because their link colours
 * have to be set anew when the style changes.
 */
#include "generalsettings.h"
#include "ui_generalsettings.h"

#include "accountmanager.h"
#include "configfile.h"
#include "folderman.h"
#include "navigationpanehelper.h"
#include "theme.h"
#include "updater/kzupdater.h"
#include "updater/updater.h"
#include "utility.h"

#include <QButtonGroup>
#include <QScopedValueRollback>

#include <chrono>

namespace KZM {

// Each value is five seconds short of its button's minutes, for instance 5 * 60000 - 5000 =
// 295000. The index is the button's position in the lists of loadSyncTimeSettings() and
// saveSyncTimeSettings(), so all three must keep the same order.
const int GeneralSettings::pollIntervals[5] = { 55000, 295000, 595000, 1795000, 3595000 };

GeneralSettings::GeneralSettings(QWidget *parent)
    : QWidget(parent)
    , _ui(new Ui::GeneralSettings)
{
    _ui->setupUi(this);

    connect(_ui->serverNotificationsCheckBox, &QAbstractButton::toggled, this,
        &GeneralSettings::slotToggleOptionalServerNotifications);
    _ui->serverNotificationsCheckBox->setToolTip(tr("Server notifications that require attention."));

    connect(_ui->showInExplorerNavigationPaneCheckBox, &QAbstractButton::toggled, this,
        &GeneralSettings::slotShowInExplorerNavigationPane);
    // The form's text names the other desktop's file manager.
    QString txt = _ui->showInExplorerNavigationPaneCheckBox->text();
    txt.replace(QStringLiteral("Explorer"), QStringLiteral("Finder"));
    _ui->showInExplorerNavigationPaneCheckBox->setText(txt);
    _ui->showInExplorerNavigationPaneCheckBox->hide();

    // Set before the signal is connected, so that showing the present state does not register the
    // program for login again.
    _ui->autostartCheckBox->setChecked(Utility::hasLaunchOnStartup(Theme::instance()->appName()));
    connect(_ui->autostartCheckBox, &QAbstractButton::toggled, this, &GeneralSettings::slotToggleLaunchOnStartup);

    _ui->aboutLabel->setText(Theme::instance()->about());
    _ui->aboutLabel->setTextInteractionFlags(Qt::TextBrowserInteraction);
    _ui->aboutLabel->setOpenExternalLinks(true);

    loadSyncTimeSettings();
    loadMiscSettings();

    connect(_ui->crashreporterCheckBox, &QAbstractButton::toggled, this, &GeneralSettings::saveMiscSettings);
    connect(_ui->newFolderLimitCheckBox, &QAbstractButton::toggled, this, &GeneralSettings::saveMiscSettings);
    connect(_ui->newFolderLimitSpinBox, QOverload<int>::of(&QSpinBox::valueChanged), this,
        &GeneralSettings::saveMiscSettings);
    // buttonClicked comes from a click and not from setChecked(), so loadSyncTimeSettings() can
    // select a button without the interval being written back.
    connect(_ui->syncTimeButtonGroup, &QButtonGroup::buttonClicked, this, [this] { saveSyncTimeSettings(); });

    _ui->crashreporterCheckBox->hide();
    int left, top, right, bottom;
    // Only the left margin becomes zero; the other three are read first and handed back unchanged.
    _ui->newFolderLimitLayout->getContentsMargins(&left, &top, &right, &bottom);
    _ui->newFolderLimitLayout->setContentsMargins(0, top, right, bottom);

    connect(AccountManager::instance(), &AccountManager::accountAdded, this, &GeneralSettings::loadMiscSettings);

    customizeStyle();
}

GeneralSettings::~GeneralSettings()
{
    // The form object is not a QObject child, so it is deleted by hand; the widgets it made belong
    // to this page.
    delete _ui;
}

QSize GeneralSettings::sizeHint() const
{
    return { 800, QWidget::sizeHint().height() };
}

void GeneralSettings::slotStyleChanged()
{
    customizeStyle();
}

void GeneralSettings::slotToggleLaunchOnStartup(bool enable)
{
    const Theme *theme = Theme::instance();
    Utility::setLaunchOnStartup(theme->appName(), theme->appNameGUI(), enable);
}

void GeneralSettings::slotToggleOptionalServerNotifications(bool enable)
{
    ConfigFile().setOptionalServerNotifications(enable);
}

// The setting is stored in either case; a FolderMan, if there is one, is told as well so that the
// change takes effect without a restart.
void GeneralSettings::slotShowInExplorerNavigationPane(bool checked)
{
    ConfigFile().setShowInExplorerNavigationPane(checked);
    if (FolderMan *folderMan = FolderMan::instance())
        folderMan->navigationPaneHelper().setShowInExplorerNavigationPane(checked);
}

// Also runs whenever an account is added, so it has to work on a page that is already connected
// and in use.
void GeneralSettings::loadMiscSettings()
{
    // saveMiscSettings() writes the check box and the spin box together. Without this guard,
    // setting the check box below would store its new state with the number still left in the spin
    // box. The rollback restores the flag on return.
    QScopedValueRollback<bool> loading(_currentlyLoading, true);
    const ConfigFile cfg;
    _ui->serverNotificationsCheckBox->setChecked(cfg.optionalServerNotifications());
    _ui->showInExplorerNavigationPaneCheckBox->setChecked(cfg.showInExplorerNavigationPane());
    _ui->crashreporterCheckBox->setChecked(cfg.crashReporter());
    const auto newFolderLimit = cfg.newBigFolderSizeLimit();
    _ui->newFolderLimitCheckBox->setChecked(newFolderLimit.first);
    _ui->newFolderLimitSpinBox->setValue(int(newFolderLimit.second));
}

void GeneralSettings::saveMiscSettings()
{
    if (_currentlyLoading)
        return;
    ConfigFile().setNewBigFolderSizeLimit(
        _ui->newFolderLimitCheckBox->isChecked(), quint64(_ui->newFolderLimitSpinBox->value()));
}

// Selects the button whose value equals the stored interval: 595000 matches index 2, ten minutes.
// An interval that equals none of the five leaves the selection as it was.
void GeneralSettings::loadSyncTimeSettings()
{
    const qint64 interval = ConfigFile().remotePollInterval().count();
    const QList<QAbstractButton *> buttons = { _ui->oneMinuteRadioButton, _ui->fiveMinutesRadioButton,
        _ui->tenMinutesRadioButton, _ui->thirtyMinutesRadioButton, _ui->sixtyMinutesRadioButton };
    for (int i = 0; i < buttons.size(); ++i) {
        if (pollIntervals[i] == interval)
            buttons[i]->setChecked(true);
    }
}

void GeneralSettings::saveSyncTimeSettings()
{
    const QList<QAbstractButton *> buttons = { _ui->oneMinuteRadioButton, _ui->fiveMinutesRadioButton,
        _ui->tenMinutesRadioButton, _ui->thirtyMinutesRadioButton, _ui->sixtyMinutesRadioButton };
    for (int i = 0; i < buttons.size(); ++i) {
        if (buttons[i]->isChecked()) {
            ConfigFile().setRemotePollInterval(std::chrono::milliseconds(pollIntervals[i]));
            return;
        }
    }
}

void GeneralSettings::customizeStyle()
{
    // Starts from the theme's own text each time, because the link colour is replaced in place in
    // the string.
    QString about = Theme::instance()->about();
    Theme::replaceLinkColorStringBackgroundAware(about);
    _ui->aboutLabel->setText(about);
    slotUpdateInfo();
}

void GeneralSettings::slotUpdateInfo()
{
    // This updater only announces new versions; it never downloads one to restart into.
    _ui->restartButton->setVisible(false);
    // Without an update check there is nothing to report. (Asked first: the updater is made on first use.)
    auto *updater = ConfigFile().skipUpdateCheck() ? nullptr : qobject_cast<KZUpdater *>(Updater::instance());
    if (!updater) {
        _ui->updatesGroupBox->setVisible(false);
        return;
    }
    // This slot runs again on every style change and every state change. The unique connection
    // keeps those runs from adding further connections, each of which would call the slot once
    // more per signal.
    connect(updater, &KZUpdater::downloadStateChanged, this, &GeneralSettings::slotUpdateInfo, Qt::UniqueConnection);
    QString status = updater->statusString();
    Theme::replaceLinkColorStringBackgroundAware(status);
    _ui->updateStateLabel->setText(status);
}

} // namespace KZM
