/*
 * Lets the user pick the local folder and what to sync into it, then has the folders created
 * before the wizard goes on. Entering the page proposes a folder, asks the server for the total
 * size and for the folders to leave out by default, and loads the saved confirmation settings. The
 * answers arrive later and feed updateStatus and the blacklist. The local folder lives in the
 * wizard's localFolder property, so code that changes it must set that property before calling
 * updateStatus. Next goes through validatePage twice, with directoriesCreated in between.
 */
#include "kestrumadvancedsetuppage.h"

#include "account.h"
#include "abstractcredentials.h"
#include "configfile.h"
#include "folderman.h"
#include "kestrumwizard.h"
#include "networkjobs.h"
#include "qprogressindicator.h"
#include "selectivesyncdialog.h"
#include "theme.h"
#include "utility.h"
#include "wizardcommon.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStorageInfo>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

namespace KZM {

// Holds the page's widgets and lays them out by hand. The widgets belong to the page through their
// Qt parents, so deleting this object frees none of them.
class Ui_KestrumAdvancedSetupPage
{
public:
    QVBoxLayout *verticalLayout;
    QLabel *topLabel;
    QGridLayout *gridLayout;
    QLabel *lServerIcon;
    QLabel *lServer;
    QWidget *widget;
    QRadioButton *rSyncEverything;
    QLabel *lSyncEverythingSizeLabel;
    QCheckBox *confCheckBoxSize;
    QSpinBox *confSpinBox;
    QLabel *confTraillingSizeLabel;
    QCheckBox *confCheckBoxExternal;
    QRadioButton *rSelectiveSync;
    QPushButton *bSelectiveSync;
    QLabel *lSelectiveSyncSizeLabel;
    QLabel *lLocalIcon;
    QLabel *lLocal;
    QPushButton *pbSelectLocalFolder;
    QLabel *lFreeSpace;
    // Visible while the chosen local folder has content; updateStatus switches it.
    QWidget *resolutionWidget;
    QRadioButton *radioButton;
    QRadioButton *cbSyncFromScratch;
    QLabel *errorLabel;
    QLabel *syncModeLabel;
    QHBoxLayout *resultLayout;
    QLabel *bottomLabel;

    void setupUi(QWidget *page)
    {
        page->setObjectName(QStringLiteral("KestrumAdvancedSetupPage"));
        verticalLayout = new QVBoxLayout(page);
        topLabel = label(page, "topLabel");
        topLabel->setTextFormat(Qt::RichText);
        topLabel->setAlignment(Qt::AlignCenter);
        topLabel->setWordWrap(true);
        verticalLayout->addWidget(topLabel);

        gridLayout = new QGridLayout;
        auto *serverColumn = new QVBoxLayout;
        lServerIcon = label(page, "lServerIcon");
        lServerIcon->setAlignment(Qt::AlignCenter);
        lServer = label(page, "lServer");
        lServer->setAlignment(Qt::AlignCenter);
        serverColumn->addWidget(lServerIcon);
        serverColumn->addWidget(lServer);
        gridLayout->addLayout(serverColumn, 0, 0);

        widget = new QWidget(page);
        widget->setObjectName(QStringLiteral("widget"));
        // One line per choice, each control right after the one it belongs to: the second radio button has no
        // text of its own, the button beside it names it.
        auto *options = new QVBoxLayout(widget);
        rSyncEverything = new QRadioButton(widget);
        rSyncEverything->setObjectName(QStringLiteral("rSyncEverything"));
        rSyncEverything->setChecked(true);
        lSyncEverythingSizeLabel = label(widget, "lSyncEverythingSizeLabel");
        lSyncEverythingSizeLabel->setTextFormat(Qt::PlainText);
        auto *everythingRow = new QHBoxLayout;
        everythingRow->addWidget(rSyncEverything);
        everythingRow->addWidget(lSyncEverythingSizeLabel);
        everythingRow->addStretch(1);
        options->addLayout(everythingRow);
        auto *sizeRow = new QHBoxLayout;
        // The left margin of 20 sets the row in under the radio button it depends on.
        sizeRow->setContentsMargins(20, 0, 0, 0);
        confCheckBoxSize = new QCheckBox(widget);
        confCheckBoxSize->setObjectName(QStringLiteral("confCheckBoxSize"));
        confSpinBox = new QSpinBox(widget);
        confSpinBox->setObjectName(QStringLiteral("confSpinBox"));
        // QSpinBox clamps to this range, so a saved limit of 2000000 would be shown as 999999.
        confSpinBox->setRange(0, 999999);
        confSpinBox->setValue(99);
        confTraillingSizeLabel = label(widget, "confTraillingSizeLabel");
        sizeRow->addWidget(confCheckBoxSize);
        sizeRow->addWidget(confSpinBox);
        sizeRow->addWidget(confTraillingSizeLabel);
        sizeRow->addStretch(1);
        options->addLayout(sizeRow);
        confCheckBoxExternal = new QCheckBox(widget);
        confCheckBoxExternal->setObjectName(QStringLiteral("confCheckBoxExternal"));
        auto *externalRow = new QHBoxLayout;
        externalRow->setContentsMargins(20, 0, 0, 0);
        externalRow->addWidget(confCheckBoxExternal);
        options->addLayout(externalRow);
        rSelectiveSync = new QRadioButton(widget);
        rSelectiveSync->setObjectName(QStringLiteral("rSelectiveSync"));
        bSelectiveSync = new QPushButton(widget);
        bSelectiveSync->setObjectName(QStringLiteral("bSelectiveSync"));
        lSelectiveSyncSizeLabel = label(widget, "lSelectiveSyncSizeLabel");
        lSelectiveSyncSizeLabel->setTextFormat(Qt::PlainText);
        auto *selectiveRow = new QHBoxLayout;
        selectiveRow->addWidget(rSelectiveSync);
        selectiveRow->addWidget(bSelectiveSync);
        selectiveRow->addWidget(lSelectiveSyncSizeLabel);
        selectiveRow->addStretch(1);
        options->addLayout(selectiveRow);
        // The explicit group makes the two sync choices exclusive: checking one unchecks the
        // other, which in turn emits its toggled signal.
        auto *syncGroup = new QButtonGroup(widget);
        syncGroup->addButton(rSyncEverything);
        syncGroup->addButton(rSelectiveSync);
        gridLayout->addWidget(widget, 0, 1, 1, 2);

        auto *localColumn = new QVBoxLayout;
        lLocalIcon = label(page, "lLocalIcon");
        lLocal = label(page, "lLocal");
        localColumn->addWidget(lLocalIcon);
        localColumn->addWidget(lLocal);
        // Starts at row 2 and spans four rows, 2 to 5, beside the folder button in rows 2 and 3,
        // the free space in row 4 and the resolution choice in row 5.
        gridLayout->addLayout(localColumn, 2, 0, 4, 1);
        pbSelectLocalFolder = new QPushButton(page);
        pbSelectLocalFolder->setObjectName(QStringLiteral("pbSelectLocalFolder"));
        // The buddy gives the mnemonic in "&Local Folder" a target: its shortcut moves the focus
        // to the folder button.
        lLocal->setBuddy(pbSelectLocalFolder);
        gridLayout->addWidget(pbSelectLocalFolder, 2, 1, 2, 1);
        lFreeSpace = label(page, "lFreeSpace");
        gridLayout->addWidget(lFreeSpace, 4, 1);
        resolutionWidget = new QWidget(page);
        resolutionWidget->setObjectName(QStringLiteral("resolutionWidget"));
        auto *resolution = new QVBoxLayout(resolutionWidget);
        // These two buttons are exclusive through their common parent resolutionWidget,
        // independent of the sync choice above. Keeping local data is the preset, so erasing takes
        // a deliberate click.
        radioButton = new QRadioButton(resolutionWidget);
        radioButton->setObjectName(QStringLiteral("radioButton"));
        radioButton->setChecked(true);
        cbSyncFromScratch = new QRadioButton(resolutionWidget);
        cbSyncFromScratch->setObjectName(QStringLiteral("cbSyncFromScratch"));
        resolution->addWidget(radioButton);
        resolution->addWidget(cbSyncFromScratch);
        gridLayout->addWidget(resolutionWidget, 5, 1, 1, 2);
        verticalLayout->addLayout(gridLayout);

        errorLabel = label(page, "errorLabel");
        verticalLayout->addWidget(errorLabel);
        syncModeLabel = label(page, "syncModeLabel");
        syncModeLabel->setTextFormat(Qt::RichText);
        syncModeLabel->setAlignment(Qt::AlignCenter);
        syncModeLabel->setWordWrap(true);
        verticalLayout->addWidget(syncModeLabel);
        resultLayout = new QHBoxLayout;
        verticalLayout->addLayout(resultLayout);
        bottomLabel = label(page, "bottomLabel");
        bottomLabel->setTextFormat(Qt::RichText);
        verticalLayout->addWidget(bottomLabel);

        // The size and external storage options follow rSyncEverything, being enabled while it is
        // checked. It was checked before these connections were made, which agrees with widgets
        // being enabled by default.
        for (QWidget *w : { static_cast<QWidget *>(confCheckBoxSize), static_cast<QWidget *>(confSpinBox),
                 static_cast<QWidget *>(confTraillingSizeLabel), static_cast<QWidget *>(confCheckBoxExternal) })
            QObject::connect(rSyncEverything, &QAbstractButton::toggled, w, &QWidget::setEnabled);

        // Comes last because it writes into widgets created above.
        retranslateUi(page);
    }

    // The texts go through the page class's tr(), so their translation context is
    // KestrumAdvancedSetupPage and not this helper class.
    void retranslateUi(QWidget *page)
    {
        using P = KestrumAdvancedSetupPage;
        page->setWindowTitle(P::tr("Form"));
        lServer->setText(P::tr("Server"));
        rSyncEverything->setText(P::tr("S&ync everything from server"));
        confCheckBoxSize->setText(P::tr("Ask for confirmation before synchroni&zing folders larger than"));
        confTraillingSizeLabel->setText(P::tr("MB"));
        confCheckBoxExternal->setText(P::tr("Ask for confirmation before synchronizing e&xternal storages"));
        bSelectiveSync->setText(P::tr("Choose what to sync"));
        lLocal->setText(P::tr("&Local Folder"));
        radioButton->setText(P::tr("&Keep local data"));
        cbSyncFromScratch->setText(P::tr("Start a &clean sync (Erases the local folder!)"));
        cbSyncFromScratch->setToolTip(P::tr("<html><head/><body><p>If this box is checked, existing content in the local folder will be erased to start a clean sync from the server.</p><p>Do not check this if the local content should be uploaded to the servers folder.</p></body></html>"));
        syncModeLabel->setText(P::tr("Status message"));
    }

private:
    static QLabel *label(QWidget *parent, const char *name)
    {
        auto *l = new QLabel(parent);
        l->setObjectName(QString::fromLatin1(name));
        return l;
    }
};

// setupUi has to run first, since each later step works on the widgets it creates; stopSpinner
// also needs the progress indicator made in the initializer list.
KestrumAdvancedSetupPage::KestrumAdvancedSetupPage()
    : QWizardPage()
    , _ui(new Ui_KestrumAdvancedSetupPage)
    , _progressIndi(new QProgressIndicator(this))
{
    _ui->setupUi(this);

    Theme *theme = Theme::instance();
    setTitle(WizardCommon::titleTemplate().arg(tr("Connect to %1").arg(theme->appNameGUI())));
    setSubTitle(WizardCommon::subTitleTemplate().arg(tr("Setup local folder options")));

    // Publishes the radio button's checked state as a wizard field, so other pages can read the
    // choice with field() under this name.
    registerField(QStringLiteral("KZSyncFromScratch"), _ui->cbSyncFromScratch);

    _ui->resultLayout->addWidget(_progressIndi);
    stopSpinner();
    setupCustomization();

    connect(_ui->pbSelectLocalFolder, &QAbstractButton::clicked, this, &KestrumAdvancedSetupPage::slotSelectFolder);
    setButtonText(QWizard::BackButton, tr("< &Back"));
    setButtonText(QWizard::NextButton, tr("Connect ..."));

    // These use clicked and not toggled, because setChecked() from code does not emit clicked.
    // applySelectiveSyncChoice can therefore check rSelectiveSync without opening the dialog
    // again.
    connect(_ui->rSyncEverything, &QAbstractButton::clicked, this, &KestrumAdvancedSetupPage::slotSyncEverythingClicked);
    connect(_ui->rSelectiveSync, &QAbstractButton::clicked, this, &KestrumAdvancedSetupPage::slotSelectiveSyncClicked);
    connect(_ui->bSelectiveSync, &QAbstractButton::clicked, this, &KestrumAdvancedSetupPage::slotSelectiveSyncClicked);

    _ui->lServerIcon->setText(QString());
    _ui->lServerIcon->setPixmap(theme->applicationIcon().pixmap(48));
    _ui->lLocalIcon->setText(QString());
    _ui->lLocalIcon->setPixmap(QPixmap(Theme::hidpiFileName(QStringLiteral(":/client/resources/folder-sync.png"))));

    // Hiding an option leaves its value alone: initializePage still loads it from the
    // configuration and validatePage still writes it back.
    if (theme->wizardHideExternalStorageConfirmationCheckbox())
        _ui->confCheckBoxExternal->hide();
    if (theme->wizardHideFolderSizeLimitCheckbox()) {
        _ui->confCheckBoxSize->hide();
        _ui->confSpinBox->hide();
        _ui->confTraillingSizeLabel->hide();
    }
}

KestrumAdvancedSetupPage::~KestrumAdvancedSetupPage()
{
    delete _ui;
}

KestrumWizard *KestrumAdvancedSetupPage::kzWizard() const
{
    return qobject_cast<KestrumWizard *>(wizard());
}

void KestrumAdvancedSetupPage::setupCustomization()
{
    _ui->topLabel->hide();
    _ui->bottomLabel->hide();
    Theme *theme = Theme::instance();
    // A null variant skips the call, so the top label then stays hidden.
    const QVariant variant = theme->customMedia(Theme::kZSetupTop);
    if (!variant.isNull())
        WizardCommon::setupCustomMedia(variant, _ui->topLabel);
    WizardCommon::setupCustomMedia(theme->customMedia(Theme::kZSetupBottom), _ui->bottomLabel);
}

// Next is enabled when no folder creation is running and the last updateStatus found the folder
// acceptable. Code that changes either flag emits completeChanged afterwards, as QWizard asks
// again on that signal.
bool KestrumAdvancedSetupPage::isComplete() const
{
    return !_checking && _localFolderValid;
}

// Sets up the page on entry. The size and folder listings are merely started here; their slots
// complete the display once the replies come in.
void KestrumAdvancedSetupPage::initializePage()
{
    WizardCommon::initErrorLabel(_ui->errorLabel);
    _checking = false;
    _ui->lSelectiveSyncSizeLabel->setText(QString());
    _ui->lSyncEverythingSizeLabel->setText(QString());

    KestrumWizard *w = kzWizard();
    if (w) {
        // The current folder is only the starting point; the folder manager's suggestion replaces
        // it in the wizard property, which updateStatus then reads.
        const QString goodLocalFolder = FolderMan::instance()->findGoodPathForNewSyncFolder(localFolder(), serverUrl());
        w->setProperty("localFolder", goodLocalFolder);
    }
    updateStatus();

    // Let Next have the focus, so that Enter goes on.
    QTimer::singleShot(0, this, [this] {
        if (wizard())
            if (QAbstractButton *next = wizard()->button(QWizard::NextButton))
                next->setFocus();
    });

    if (w && w->account()) {
        // Asks for the size of the remote folder. Until slotQuotaRetrieved has the answer, the
        // space check works with the value _rSize already holds.
        auto *quotaJob = new PropfindJob(w->account(), _remoteFolder, this);
        quotaJob->setProperties(QList<QByteArray>() << QByteArray(kzNamespaceUri) + ":size");
        connect(quotaJob, &PropfindJob::result, this, &KestrumAdvancedSetupPage::slotQuotaRetrieved);
        quotaJob->start();
    }

    if (Theme::instance()->wizardSelectiveSyncDefaultNothing()) {
        // The single entry "/" marks that nothing has been picked yet; applySelectiveSyncChoice
        // looks for exactly this list when the dialog is cancelled.
        _selectiveSyncBlacklist = QStringList(QStringLiteral("/"));
        // Deferred to the event loop because the slot runs a modal dialog, which would otherwise
        // block in the middle of this method.
        QTimer::singleShot(0, this, &KestrumAdvancedSetupPage::slotSelectiveSyncClicked);
    }

    recursiveSetDefaultBlackList(_remoteFolder);

    const ConfigFile cfgFile;
    const auto newFolderLimit = cfgFile.newBigFolderSizeLimit();
    _ui->confCheckBoxSize->setChecked(newFolderLimit.first);
    _ui->confSpinBox->setValue(static_cast<int>(newFolderLimit.second));
    _ui->confCheckBoxExternal->setChecked(cfgFile.confirmExternalStorage());
}

// Gives the wizard's server address with the user name filled in, so that folder checks see the
// account as well as the host. Without a wizard the URL is empty.
QUrl KestrumAdvancedSetupPage::serverUrl() const
{
    KestrumWizard *w = kzWizard();
    if (!w)
        return QUrl();
    QUrl url(w->kzUrl());
    // getCredentials hands over a new object, so the unique_ptr is what frees it after the user
    // name has been read.
    std::unique_ptr<AbstractCredentials> creds(w->getCredentials());
    if (creds)
        url.setUserName(creds->user());
    return url;
}

// Recomputes what depends on the local folder and the sizes: validity, button text, warnings, free
// space and the error line. It runs on page entry, after a folder was picked and when the server's
// size arrives.
void KestrumAdvancedSetupPage::updateStatus()
{
    const QString locFolder = localFolder();

    QString errorStr = FolderMan::instance()->checkPathValidityForNewFolder(locFolder, serverUrl());
    _localFolderValid = errorStr.isEmpty();

    _ui->pbSelectLocalFolder->setText(QDir::toNativeSeparators(locFolder));

    QString t;
    // An empty path or "/" stands for the whole account and needs no folder line; with "/Photos"
    // both the status text and the first radio button name that folder.
    if (!_remoteFolder.isEmpty() && _remoteFolder != QLatin1String("/")) {
        // The three-argument arg() replaces in one pass, so a folder called "%3" is not taken for
        // a placeholder. The label shows rich text, hence the escape of names that may contain
        // markup characters.
        t = Utility::escape(tr("%1 folder '%2' is synced to local folder '%3'")
                                .arg(Theme::instance()->appName(), _remoteFolder, QDir::toNativeSeparators(locFolder)));
        _ui->rSyncEverything->setText(tr("Sync the folder '%1'").arg(_remoteFolder));
    }

    // Hidden files and system entries are not listed without their own filter flags, so a folder
    // holding just those counts as empty here.
    const bool dirNotEmpty = !QDir(locFolder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty();
    if (dirNotEmpty)
        t += tr("<p><small><strong>Warning:</strong> The local folder is not empty. Pick a resolution!</small></p>");
    _ui->resolutionWidget->setVisible(dirNotEmpty);
    const QString ownFolders = FolderMan::ownFoldersNote(locFolder);
    if (!ownFolders.isEmpty())
        t += QStringLiteral("<p><small>%1</small></p>").arg(Utility::escape(ownFolders));

    _ui->lFreeSpace->setText(tr("Free space: %1").arg(Utility::octetsToString(availableLocalSpace())));

    _ui->syncModeLabel->setText(t);
    // The height is measured after the text is set and before the wizard is resized, so that the
    // window's size hint includes the new text.
    _ui->syncModeLabel->setFixedHeight(_ui->syncModeLabel->sizeHint().height());
    if (wizard())
        wizard()->resize(wizard()->sizeHint());

    // A lack of space takes the place of the folder message in the error line. It does not change
    // _localFolderValid, so by itself it does not disable Next.
    const QString lsp = checkLocalSpace(requiredSpace());
    if (!lsp.isEmpty())
        errorStr = lsp;
    setErrorString(errorStr);
    emit completeChanged();
}

// Picks the size that fits the current choice: the whole remote folder, or the estimate from the
// last selective sync dialog.
qint64 KestrumAdvancedSetupPage::requiredSpace() const
{
    return _ui->rSyncEverything->isChecked() ? _rSize : _rSelectedSize;
}

// Returns the free bytes on the volume of the local folder, or -1 if the volume can't be queried.
qint64 KestrumAdvancedSetupPage::availableLocalSpace() const
{
    QString localDir = localFolder();
    const QString home = QDir::homePath();
    // A folder that is still to be created has no storage information, so a path under the home
    // directory is measured by the home directory itself.
    if (!QDir(localDir).exists() && localDir.contains(home))
        localDir = home;
    const QStorageInfo storage(QDir::toNativeSeparators(localDir));
    if (!storage.isValid() || !storage.isReady())
        return -1;
    return storage.bytesAvailable();
}

// Returns an empty text when there is room. The comparison is strict: with 500 bytes free, a need
// of 499 passes and a need of 500 gives the message. An unknown free space of -1 gives it for any
// need of zero or more.
QString KestrumAdvancedSetupPage::checkLocalSpace(qint64 remoteSize) const
{
    return (availableLocalSpace() > remoteSize) ? QString() : tr("There isn't enough free space in the local folder!");
}

void KestrumAdvancedSetupPage::stopSpinner()
{
    _ui->resultLayout->setEnabled(false);
    _progressIndi->setVisible(false);
    _progressIndi->stopAnimation();
}

// The counterpart of stopSpinner: validatePage shows the indicator while folders are being
// created, and directoriesCreated hides it again.
void KestrumAdvancedSetupPage::startSpinner()
{
    _ui->resultLayout->setEnabled(true);
    _progressIndi->setVisible(true);
    _progressIndi->startAnimation();
}

int KestrumAdvancedSetupPage::nextId() const
{
    return KestrumWizard::Page_Result;
}

QString KestrumAdvancedSetupPage::localFolder() const
{
    KestrumWizard *w = kzWizard();
    return w ? w->property("localFolder").toString() : QString();
}

QStringList KestrumAdvancedSetupPage::selectiveSyncBlacklist() const
{
    return _selectiveSyncBlacklist;
}

// The size confirmation counts just for syncing everything; a box left checked has no effect once
// selective sync is chosen.
bool KestrumAdvancedSetupPage::isConfirmBigFolderChecked() const
{
    return _ui->rSyncEverything->isChecked() && _ui->confCheckBoxSize->isChecked();
}

// Called for each attempt to leave the page. While _created is false it saves the options, asks
// for the folders through the signal and returns false, which keeps the wizard here. After
// directoriesCreated has set _created, the next call returns true.
bool KestrumAdvancedSetupPage::validatePage()
{
    if (!_created) {
        setErrorString(QString());
        // Must follow setErrorString, which resets _checking to false; in the other order Next
        // would stay enabled while the folders are being created.
        _checking = true;
        startSpinner();
        emit completeChanged();

        // With selective sync the confirmation options are disabled, so the saved settings are
        // left untouched.
        if (_ui->rSyncEverything->isChecked()) {
            ConfigFile cfgFile;
            cfgFile.setNewBigFolderSizeLimit(_ui->confCheckBoxSize->isChecked(),
                static_cast<unsigned long long>(_ui->confSpinBox->value()));
            cfgFile.setConfirmExternalStorage(_ui->confCheckBoxExternal->isChecked());
        }

        emit createLocalAndRemoteFolders(localFolder(), _remoteFolder);
        return false;
    }
    // Connection is established: the wizard may go on.
    _checking = false;
    emit completeChanged();
    stopSpinner();
    return true;
}

// Shows or, for an empty text, hides the error line. It also ends the checking state, so that an
// error reported during folder creation lets the user try again.
void KestrumAdvancedSetupPage::setErrorString(const QString &err)
{
    if (err.isEmpty()) {
        _ui->errorLabel->setVisible(false);
    } else {
        _ui->errorLabel->setVisible(true);
        _ui->errorLabel->setText(err);
    }
    _checking = false;
    emit completeChanged();
}

// Reports that the folders exist. It does not move the wizard itself; it opens the way for the
// next validatePage call.
void KestrumAdvancedSetupPage::directoriesCreated()
{
    _checking = false;
    _created = true;
    stopSpinner();
    emit completeChanged();
}

// An empty path is ignored and the previous remote folder stays in use.
void KestrumAdvancedSetupPage::setRemoteFolder(const QString &remoteFolder)
{
    if (!remoteFolder.isEmpty())
        _remoteFolder = remoteFolder;
}

// Cancelling the file dialog yields an empty path, which leaves the folder as it was; the space
// check is repeated in both cases.
void KestrumAdvancedSetupPage::slotSelectFolder()
{
    const QString dir = QFileDialog::getExistingDirectory(nullptr, tr("Local Sync Folder"), QDir::homePath());
    if (!dir.isEmpty()) {
        _ui->pbSelectLocalFolder->setText(dir);
        if (KestrumWizard *w = kzWizard())
            w->setProperty("localFolder", dir);
        // Reads the folder back from the wizard property, so the property has to be set first.
        updateStatus();
    }
    recheckSpaceKeepingValidityMessage();
}

void KestrumAdvancedSetupPage::recheckSpaceKeepingValidityMessage()
{
    // A space shortage is reported; with enough space the folder check decides what stays shown, so that a
    // disabled Next never comes without its reason.
    const QString spaceError = checkLocalSpace(requiredSpace());
    if (!spaceError.isEmpty()) {
        setErrorString(spaceError);
        return;
    }
    setErrorString(FolderMan::instance()->checkPathValidityForNewFolder(localFolder(), serverUrl()));
}

void KestrumAdvancedSetupPage::slotSyncEverythingClicked()
{
    _ui->lSelectiveSyncSizeLabel->setText(QString());
    _ui->rSyncEverything->setChecked(true);
    // Emptied before the new listing is requested, because slotSetDefaultBlackList appends;
    // otherwise the default entries would pile up with each click.
    _selectiveSyncBlacklist.clear();
    recursiveSetDefaultBlackList(_remoteFolder);
    recheckSpaceKeepingValidityMessage();
}

void KestrumAdvancedSetupPage::slotSelectiveSyncClicked()
{
    KestrumWizard *w = kzWizard();
    if (!w || !w->account())
        return;
    // QPointer turns null when the dialog is destroyed, which a plain pointer would not reveal
    // after exec() returns.
    QPointer<SelectiveSyncDialog> dlg = new SelectiveSyncDialog(w->account(), _remoteFolder, _selectiveSyncBlacklist, this);
    const int result = dlg->exec();
    // The page (and the dialog with it) may be gone once the nested event loop returns.
    if (!dlg)
        return;
    applySelectiveSyncChoice(result, dlg->createBlackList(), dlg->oldBlackList(), dlg->estimatedSize());
    // The dialog's values were passed on above, so it can now go; otherwise it would live as long
    // as the page, its parent.
    dlg->deleteLater();
}

// Takes over the outcome of the dialog. Accepting stores the new blacklist; cancelling while the
// list is still the "/" marker falls back to the dialog's old list. Cancelling with any other list
// changes nothing, not even the radio button.
void KestrumAdvancedSetupPage::applySelectiveSyncChoice(int result, const QStringList &createdBlackList,
    const QStringList &oldBlackList, qint64 estimatedSize)
{
    if (result == QDialog::Accepted) {
        _selectiveSyncBlacklist = createdBlackList;
    } else if (result == QDialog::Rejected && _selectiveSyncBlacklist == QStringList(QStringLiteral("/"))) {
        _selectiveSyncBlacklist = oldBlackList;
    } else {
        return;
    }

    {
        // Silences rSelectiveSync alone. The group still unchecks rSyncEverything, whose toggled
        // signal disables the confirmation options.
        const QSignalBlocker blocker(_ui->rSelectiveSync);
        _ui->rSelectiveSync->setChecked(true);
    }

    // Without a usable estimate no size is shown; an estimate of 1 byte or more is displayed and
    // becomes the required space for selective sync.
    if (estimatedSize < 1) {
        _ui->lSelectiveSyncSizeLabel->setText(QString());
        return;
    }
    _ui->lSelectiveSyncSizeLabel->setText(tr("(%1)").arg(Utility::octetsToString(estimatedSize)));
    _rSelectedSize = estimatedSize;
    recheckSpaceKeepingValidityMessage();
}

void KestrumAdvancedSetupPage::slotQuotaRetrieved(const QVariantMap &result)
{
    // A missing or unreadable size converts to 0. Going through double keeps byte counts exact up
    // to 2 to the power of 53.
    _rSize = static_cast<qint64>(result.value(QStringLiteral("size")).toDouble());
    _ui->lSyncEverythingSizeLabel->setText(tr("(%1)").arg(Utility::octetsToString(_rSize)));
    // The space check depends on _rSize, so the status is worked out anew with the value just
    // stored.
    updateStatus();
}

// Requests a single listing of the path and returns at once; slotSetDefaultBlackList receives the
// subfolders. The slot starts no further listing, so deeper levels are not requested from here.
void KestrumAdvancedSetupPage::recursiveSetDefaultBlackList(const QString &path)
{
    KestrumWizard *w = kzWizard();
    if (!w || !w->account())
        return;
    auto *job = new LsColJob(w->account(), path, this);
    job->setProperties(QList<QByteArray>() << "resourcetype" << QByteArray(kzNamespaceUri) + ":size");
    connect(job, &LsColJob::directoryListingSubfolders, this, &KestrumAdvancedSetupPage::slotSetDefaultBlackList);
    job->start();
}

void KestrumAdvancedSetupPage::setDefaultBlackList()
{
    recursiveSetDefaultBlackList(_remoteFolder);
}

void KestrumAdvancedSetupPage::slotSetDefaultBlackList(const QStringList &list,
    const QMap<QString, RemotePermissions> &mapPermissions, const QMap<QString, QString> &mapOwners)
{
    KestrumWizard *w = kzWizard();
    if (!w || !w->account())
        return;
    // Listed paths carry the account's DAV path in front, while the blacklist holds paths relative
    // to it. With "/dav/ann" the prefix becomes "/dav/ann/", and "/dav/ann/Photos/" is stored as
    // "Photos/". Adding the slash keeps the result free of a leading one.
    QString prefix = w->account()->davUrl().path(QUrl::FullyDecoded);
    if (!prefix.endsWith(QLatin1Char('/')))
        prefix += QLatin1Char('/');

    // Iterates by value because the path is shortened in place, while the list itself is const.
    for (QString path : list) {
        const RemotePermissions shared = mapPermissions.value(path);
        if (shared.hasPermission(RemotePermissions::IsShared)
            && mapOwners.value(path) == QLatin1String("admin")) {
            path.remove(prefix);
            _selectiveSyncBlacklist.append(path);
        }
        const RemotePermissions mounted = mapPermissions.value(path);
        if (mounted.hasPermission(RemotePermissions::IsMounted)) {
            path.remove(prefix);
            _selectiveSyncBlacklist.append(path);
        }
    }
}

bool KestrumAdvancedSetupPage::dataChanged()
{
    return true;
}

} // namespace KZM
