/*
 * Builds the wizard that collects what a new sync connection needs: a local folder, a remote
 * folder and the remote folders to leave out. The results travel through the wizard object: the
 * local path as the field "sourceFolder", the remote path as the property "targetPath", which the
 * remote page sets and the selective sync page reads, and the exclusions as the property
 * "selectiveSyncBlackList". The remote page fills its tree step by step from asynchronous
 * directory listings, merging each result into the items already there. The wizard lays its pages
 * out again when their content asks for it, so that word-wrapped warnings get enough height.
 */
#include "folderwizard.h"

#include "abstractcredentials.h"
#include "folder.h"
#include "folderman.h"
#include "networkjobs.h"
#include "selectivesyncdialog.h"
#include "theme.h"
#include "utility.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QResizeEvent>
#include <QSpacerItem>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace KZM {

Q_LOGGING_CATEGORY(lcFolderWizard, "corbelle.gui.wizard", QtInfoMsg)

namespace {
    // Looks a text up under the context given by name, so the form classes below can use their
    // form's name as context without being QObjects.
    QString formTr(const char *context, const char *text)
    {
        return QCoreApplication::translate(context, text);
    }

    // The pale yellow of the warning areas, also when disabled.
    void setWarningPalette(QWidget *widget, const QColor &yellow)
    {
        QPalette palette = widget->palette();
        for (QPalette::ColorGroup group : { QPalette::Active, QPalette::Inactive }) {
            palette.setColor(group, QPalette::Window, yellow);
            palette.setColor(group, QPalette::Base, Qt::white);
        }
        palette.setColor(QPalette::Disabled, QPalette::Window, yellow);
        palette.setColor(QPalette::Disabled, QPalette::Base, yellow);
        widget->setPalette(palette);
        // Without this a child widget leaves its background to its parent, and the yellow Window
        // colour would not be painted.
        widget->setAutoFillBackground(true);
    }
}

// Holds pointers to the widgets of the local folder page. The widgets belong to the page through
// Qt's parent relation, so deleting this object frees only the pointers, and it can go before the
// page destroys its children.
class Ui_FolderWizardSourcePage
{
public:
    QGridLayout *gridLayout_2;
    QLabel *titleLabel;
    QGroupBox *groupBox;
    QGridLayout *gridLayout;
    QHBoxLayout *horizontalLayout_2;
    QLineEdit *localFolderLineEdit;
    QPushButton *localFolderChooseBtn;
    QLabel *warnLabel;

    void setupUi(QWidget *page)
    {
        const char *context = "FolderWizardSourcePage";
        page->setObjectName(QStringLiteral("FolderWizardSourcePage"));
        page->resize(423, 174);
        page->setWindowTitle(formTr(context, "Form"));
        gridLayout_2 = new QGridLayout(page);
        gridLayout_2->setObjectName(QStringLiteral("gridLayout_2"));

        // A label, not the group box's title: styles draw a title into a place that may be narrower than it.
        titleLabel = new QLabel(formTr(context, "Pick a local folder on your computer to sync"), page);
        titleLabel->setObjectName(QStringLiteral("titleLabel"));
        gridLayout_2->addWidget(titleLabel, 0, 0);
        groupBox = new QGroupBox(page);
        groupBox->setObjectName(QStringLiteral("groupBox"));
        gridLayout = new QGridLayout(groupBox);
        gridLayout->setObjectName(QStringLiteral("gridLayout"));
        horizontalLayout_2 = new QHBoxLayout();
        horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
        localFolderLineEdit = new QLineEdit(groupBox);
        localFolderLineEdit->setObjectName(QStringLiteral("localFolderLineEdit"));
        horizontalLayout_2->addWidget(localFolderLineEdit);
        localFolderChooseBtn = new QPushButton(formTr(context, "&Choose..."), groupBox);
        localFolderChooseBtn->setObjectName(QStringLiteral("localFolderChooseBtn"));
        horizontalLayout_2->addWidget(localFolderChooseBtn);
        gridLayout->addLayout(horizontalLayout_2, 0, 0);
        gridLayout_2->addWidget(groupBox, 1, 0);

        warnLabel = new QLabel(page);
        warnLabel->setObjectName(QStringLiteral("warnLabel"));
        warnLabel->setTextFormat(Qt::RichText);
        warnLabel->setMargin(3);
        warnLabel->setFrameShape(QFrame::StyledPanel);
        setWarningPalette(warnLabel, QColor(255, 255, 192));
        gridLayout_2->addWidget(warnLabel, 2, 0);
        gridLayout_2->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 3, 0);
    }
};

// Holds pointers to the widgets of the remote folder page, with the same ownership as the form
// above: Qt parents own the widgets.
class Ui_FolderWizardTargetPage
{
public:
    QGridLayout *gridLayout_6;
    QLabel *titleLabel;
    QGroupBox *groupBox;
    QGridLayout *gridLayout;
    QTreeWidget *folderTreeWidget;
    QPushButton *addFolderButton;
    QPushButton *refreshButton;
    QLineEdit *folderEntry;
    QFrame *warnFrame;
    QGridLayout *gridLayout_5;
    QHBoxLayout *horizontalLayout;
    QLabel *warnLabel;

    void setupUi(QWidget *page)
    {
        const char *context = "FolderWizardTargetPage";
        page->setObjectName(QStringLiteral("FolderWizardTargetPage"));
        page->resize(520, 350);
        page->setWindowTitle(formTr(context, "Form"));
        gridLayout_6 = new QGridLayout(page);
        gridLayout_6->setObjectName(QStringLiteral("gridLayout_6"));

        titleLabel = new QLabel(formTr(context, "Select a remote destination folder"), page);
        titleLabel->setObjectName(QStringLiteral("titleLabel"));
        gridLayout_6->addWidget(titleLabel, 0, 0);
        groupBox = new QGroupBox(page);
        groupBox->setObjectName(QStringLiteral("groupBox"));
        groupBox->setFlat(true);
        groupBox->setCheckable(false);
        gridLayout = new QGridLayout(groupBox);
        gridLayout->setObjectName(QStringLiteral("gridLayout"));
        folderTreeWidget = new QTreeWidget(groupBox);
        folderTreeWidget->setObjectName(QStringLiteral("folderTreeWidget"));
        folderTreeWidget->setSortingEnabled(true);
        folderTreeWidget->headerItem()->setText(0, formTr(context, "Folders"));
        folderTreeWidget->header()->setVisible(false);
        // The tree spans rows 0 to 3 of the first column; the two buttons take rows 1 and 2 beside
        // it, and the stretching spacer in row 3 takes up spare height.
        gridLayout->addWidget(folderTreeWidget, 0, 0, 4, 1);
        addFolderButton = new QPushButton(formTr(context, "Create Folder"), groupBox);
        addFolderButton->setObjectName(QStringLiteral("addFolderButton"));
        gridLayout->addWidget(addFolderButton, 1, 1);
        refreshButton = new QPushButton(formTr(context, "Refresh"), groupBox);
        refreshButton->setObjectName(QStringLiteral("refreshButton"));
        gridLayout->addWidget(refreshButton, 2, 1);
        gridLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 3, 1);
        gridLayout_6->addWidget(groupBox, 1, 0);

        folderEntry = new QLineEdit(page);
        folderEntry->setObjectName(QStringLiteral("folderEntry"));
        gridLayout_6->addWidget(folderEntry, 2, 0);

        warnFrame = new QFrame(page);
        warnFrame->setObjectName(QStringLiteral("warnFrame"));
        warnFrame->setFrameShape(QFrame::NoFrame);
        warnFrame->setFrameShadow(QFrame::Raised);
        setWarningPalette(warnFrame, QColor(255, 255, 153));
        gridLayout_5 = new QGridLayout(warnFrame);
        gridLayout_5->setObjectName(QStringLiteral("gridLayout_5"));
        horizontalLayout = new QHBoxLayout();
        horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
        warnLabel = new QLabel(formTr(context, "TextLabel"), warnFrame);
        warnLabel->setObjectName(QStringLiteral("warnLabel"));
        warnLabel->setTextFormat(Qt::RichText);
        warnLabel->setWordWrap(true);
        warnLabel->setMargin(3);
        warnLabel->setAutoFillBackground(true);
        warnLabel->setFrameShadow(QFrame::Plain);
        horizontalLayout->addWidget(warnLabel);
        gridLayout_5->addLayout(horizontalLayout, 0, 0);
        gridLayout_6->addWidget(warnFrame, 3, 0);
    }
};

// ---- warnings ----

QString FormatWarningsWizardPage::formatWarnings(const QStringList &warnings) const
{
    // No warnings give an empty string, which showWarn() takes as "hide"; one warning stays on a
    // single line, and two or more become a bulleted list. The result is rich text, so markup
    // inside a warning is rendered.
    QString ret;
    if (warnings.count() == 1) {
        ret = tr("<b>Warning:</b> %1").arg(warnings.first());
    } else if (warnings.count() > 1) {
        ret = tr("<b>Warning:</b>") + QLatin1String(" <ul>");
        for (const QString &warning : warnings)
            ret += QStringLiteral("<li>%1</li>").arg(warning);
        ret += QLatin1String("</ul>");
    }
    return ret;
}

// ---- local folder ----

FolderWizardLocalPath::FolderWizardLocalPath(const AccountPtr &account)
    : _account(account)
    , _ui(new Ui_FolderWizardSourcePage)
{
    _ui->setupUi(this);
    // The asterisk marks the field as mandatory and is not part of its name. QWizardPage then asks
    // isComplete() again whenever the text changes, and this also keeps the warning label up to
    // date while the user types.
    registerField(QStringLiteral("sourceFolder*"), _ui->localFolderLineEdit);
    connect(_ui->localFolderChooseBtn, &QAbstractButton::clicked, this, &FolderWizardLocalPath::slotChooseLocalFolder);
    _ui->localFolderChooseBtn->setToolTip(tr("Click to select a local folder to sync."));

    const QString defaultPath = QDir::homePath() + QLatin1Char('/') + Theme::instance()->appName();
    // The proposal starts from a folder named after the application in the home directory;
    // FolderMan may answer with a different path, depending on the account this connection is for.
    const QString goodPath = FolderMan::instance()->findGoodPathForNewSyncFolder(defaultPath, serverIdentity());
    _ui->localFolderLineEdit->setText(QDir::toNativeSeparators(goodPath));
    _ui->localFolderLineEdit->setToolTip(tr("Enter the path to the local folder."));

    _ui->warnLabel->setTextFormat(Qt::RichText);
    _ui->warnLabel->hide();
}

FolderWizardLocalPath::~FolderWizardLocalPath()
{
    delete _ui;
}

QUrl FolderWizardLocalPath::serverIdentity() const
{
    // The account's URL with the user name put in, so that two users on one server count as
    // different targets. DecodedMode takes the name literally: a "%40" in it stays those three
    // characters and does not become "@". Without credentials the URL is used as it is.
    QUrl url = _account->url();
    if (_account->credentials())
        url.setUserName(_account->credentials()->user(), QUrl::DecodedMode);
    return url;
}

void FolderWizardLocalPath::initializePage()
{
    _ui->warnLabel->hide();
}

void FolderWizardLocalPath::cleanupPage()
{
    // The base class is not called; it would put the page's registered fields back to their
    // initial values, and the chosen path would be lost.
    _ui->warnLabel->hide();
}

// Decides whether the page may be left and, as a side effect, refreshes the warning label. There
// are three outcomes: an error shows and blocks, a note from ownFoldersNote() shows but does not
// block, and otherwise the label is hidden. The base class is not asked, because it wants a
// mandatory field to differ from its initial value, and the proposed path could then not be
// accepted unchanged.
bool FolderWizardLocalPath::isComplete() const
{
    const QString path = QDir::fromNativeSeparators(_ui->localFolderLineEdit->text());
    const QString errorStr = FolderMan::instance()->checkPathValidityForNewFolder(path, serverIdentity());

    _ui->warnLabel->setWordWrap(true);
    if (errorStr.isEmpty()) {
        const QString note = FolderMan::ownFoldersNote(path);
        _ui->warnLabel->setVisible(!note.isEmpty());
        _ui->warnLabel->setText(note.isEmpty() ? QString() : formatWarnings(QStringList(note.toHtmlEscaped())));
        return true;
    }
    _ui->warnLabel->show();
    _ui->warnLabel->setText(formatWarnings(QStringList(errorStr)));
    return false;
}

void FolderWizardLocalPath::slotChooseLocalFolder()
{
    QString startDir = QDir::homePath();
    const QStringList subDirs = QDir(startDir).entryList(QDir::Dirs | QDir::NoSymLinks | QDir::NoDotAndDotDot,
        QDir::Name | QDir::DirsFirst);
    // Opens the dialog in the first visible subdirectory by name: with "Desktop" and "Music" in
    // the home directory it starts in "Desktop". A home directory without subdirectories is used
    // itself.
    if (!subDirs.isEmpty())
        startDir += QLatin1Char('/') + subDirs.first();

    const QString dir = QFileDialog::getExistingDirectory(this, tr("Select the source folder"), startDir,
        QFileDialog::ShowDirsOnly);
    // An empty result means that the dialog was cancelled; the path entered before then stays.
    if (!dir.isEmpty())
        _ui->localFolderLineEdit->setText(QDir::toNativeSeparators(dir));
    emit completeChanged();
}

// ---- remote folder ----

QTreeWidgetItem *findFirstChild(QTreeWidgetItem *parent, const QString &text)
{
    // Compares direct children only, by exact and case-sensitive text, since remote names may
    // differ in case alone.
    for (int i = 0; i < parent->childCount(); ++i) {
        QTreeWidgetItem *child = parent->child(i);
        if (child->text(0) == text)
            return child;
    }
    return nullptr;
}

FolderWizardRemotePath::FolderWizardRemotePath(const AccountPtr &account)
    : _ui(new Ui_FolderWizardTargetPage)
    , _account(account)
{
    _ui->setupUi(this);
    _ui->warnFrame->hide();
    _ui->folderTreeWidget->setSortingEnabled(true);
    _ui->folderTreeWidget->sortByColumn(0, Qt::AscendingOrder);
    _ui->folderTreeWidget->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    _ui->folderTreeWidget->header()->setStretchLastSection(false);

    connect(_ui->addFolderButton, &QAbstractButton::clicked, this, &FolderWizardRemotePath::slotAddRemoteFolder);
    connect(_ui->refreshButton, &QAbstractButton::clicked, this, &FolderWizardRemotePath::slotRefreshFolders);
    connect(_ui->folderTreeWidget, &QTreeWidget::itemExpanded, this, &FolderWizardRemotePath::slotItemExpanded);
    connect(_ui->folderTreeWidget, &QTreeWidget::currentItemChanged, this, &FolderWizardRemotePath::slotCurrentItemChanged);
    connect(_ui->folderEntry, &QLineEdit::textEdited, this, &FolderWizardRemotePath::slotFolderEntryEdited);

    // Restarted at each edit that matches no loaded item, so the server is asked only after typing
    // has paused for half a second.
    _lscolTimer.setInterval(500);
    _lscolTimer.setSingleShot(true);
    connect(&_lscolTimer, &QTimer::timeout, this, &FolderWizardRemotePath::slotLsColFolderEntry);
}

FolderWizardRemotePath::~FolderWizardRemotePath()
{
    delete _ui;
}

void FolderWizardRemotePath::showWarn(const QString &msg) const
{
    // The empty message doubles as the request to hide the whole frame, which is how the other
    // methods clear an earlier warning.
    if (msg.isEmpty()) {
        _ui->warnFrame->hide();
    } else {
        _ui->warnFrame->show();
        _ui->warnLabel->setText(msg);
    }
}

QString FolderWizardRemotePath::davPath() const
{
    // The trailing slash is guaranteed because this path is both cut off the front of listing
    // entries and put in front of relative paths to form map keys. With "/dav" instead of "/dav/",
    // the cut would leave "/Docs/" rather than "Docs/".
    QString path = _account->davUrl().path(QUrl::FullyDecoded);
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    return path;
}

void FolderWizardRemotePath::slotAddRemoteFolder()
{
    QTreeWidgetItem *current = _ui->folderTreeWidget->currentItem();
    // Without a selection the new folder goes to the top level, the same choice
    // slotCreateRemoteFolder() makes.
    const QString parent = current ? current->data(0, Qt::UserRole).toString() : QStringLiteral("/");

    auto *dlg = new QInputDialog(this);
    dlg->setWindowTitle(tr("Create Remote Folder"));
    dlg->setLabelText(tr("Enter the name of the new folder to be created below '%1':").arg(parent));
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    connect(dlg, &QInputDialog::textValueSelected, this, &FolderWizardRemotePath::slotCreateRemoteFolder);
    // open() returns at once; the name arrives later in slotCreateRemoteFolder(), and the dialog
    // deletes itself when it closes.
    dlg->open();
}

void FolderWizardRemotePath::slotCreateRemoteFolder(const QString &folder)
{
    if (folder.isEmpty())
        return;

    QString fullPath;
    QTreeWidgetItem *current = _ui->folderTreeWidget->currentItem();
    if (current)
        fullPath = current->data(0, Qt::UserRole).toString();
    // Item paths have no leading slash, except for the root, which is "/" itself. Creating "New"
    // under the root or without a selection gives "/New"; under the item "Docs" it gives
    // "Docs/New".
    if (fullPath.isEmpty() || fullPath == QLatin1String("/"))
        fullPath = QStringLiteral("/") + folder;
    else
        fullPath += QLatin1Char('/') + folder;

    auto *job = new MkColJob(_account, fullPath, this);
    connect(job, qOverload<QNetworkReply::NetworkError>(&MkColJob::finished), this,
        &FolderWizardRemotePath::slotCreateRemoteFolderFinished);
    connect(job, &AbstractNetworkJob::networkError, this, &FolderWizardRemotePath::slotHandleMkdirNetworkError);
    job->start();
}

void FolderWizardRemotePath::slotCreateRemoteFolderFinished(QNetworkReply::NetworkError error)
{
    // Failures are left to slotHandleMkdirNetworkError(), which is connected to the same job, so
    // its message is not replaced here.
    if (error != QNetworkReply::NoError)
        return;
    auto *job = qobject_cast<MkColJob *>(sender());
    qCDebug(lcFolderWizard) << "webdav mkdir request finished";
    showWarn(tr("Folder was successfully created on %1.").arg(Theme::instance()->appNameGUI()));
    // The refresh clears the path entry, so the new folder's path can be filled in only
    // afterwards. setText() does not emit textEdited, so the lookup of that path is started by
    // hand below.
    slotRefreshFolders();
    if (job)
        _ui->folderEntry->setText(job->path());
    slotLsColFolderEntry();
}

void FolderWizardRemotePath::slotHandleMkdirNetworkError(QNetworkReply *reply)
{
    qCWarning(lcFolderWizard) << "webdav mkdir request failed:" << (reply ? reply->error() : QNetworkReply::UnknownNetworkError);
    const QString server = Theme::instance()->appNameGUI();
    // A reply that shows the credentials are no longer valid gets its own message, because trying
    // the same folder again would not help. Without a reply or credentials the general message is
    // used.
    if (reply && _account->credentials() && !_account->credentials()->stillValid(reply))
        showWarn(tr("Authentication failed accessing %1").arg(server));
    else
        showWarn(tr("Failed to create the folder on %1. Please check manually.").arg(server));
}

void FolderWizardRemotePath::showListingError(LsColJob *job)
{
    // A reply that arrived but could not be parsed has no useful network error and gets its own
    // text. Without a job the reason stays empty. The text is escaped because the label renders
    // rich text and part of it may come from the server.
    QString error;
    if (job && job->replyMalformed())
        error = tr("The server sent a folder list that could not be read.");
    else if (job)
        error = job->errorStringParsingBody();
    showWarn(tr("Failed to list a folder. Error: %1").arg(Utility::escape(error)));
}

void FolderWizardRemotePath::slotHandleLsColNetworkError(QNetworkReply *)
{
    showListingError(qobject_cast<LsColJob *>(sender()));
}

// Merges one listing into the tree: the root item is made if the tree is empty, then each entry is
// inserted with the parents it still lacks. Items already present are kept, so listings of
// different folders add up. The two maps are replaced each time and serve the icon lookups of this
// pass.
void FolderWizardRemotePath::slotUpdateDirectories(const QStringList &list,
    const QMap<QString, RemotePermissions> &mapPermissions, const QMap<QString, QString> &mapOwners)
{
    _permissionMap = mapPermissions;
    _ownerMap = mapOwners;
    const QString webdavFolder = davPath();

    QTreeWidgetItem *root = _ui->folderTreeWidget->topLevelItem(0);
    if (!root) {
        root = new QTreeWidgetItem(_ui->folderTreeWidget);
        root->setText(0, Theme::instance()->appNameGUI());
        root->setIcon(0, Theme::instance()->applicationIcon());
        root->setToolTip(0, tr("Choose this to sync the entire account"));
        // "/" marks the root; recursiveInsert(), slotCreateRemoteFolder() and isComplete() treat
        // it apart from the relative paths of the other items.
        root->setData(0, Qt::UserRole, QStringLiteral("/"));
    }

    QStringList sortedList = list;
    Utility::sortFilenames(sortedList);
    for (QString path : qAsConst(sortedList)) {
        // Listing entries always lie below the WebDAV root; only the leading part is cut.
        if (path.startsWith(webdavFolder))
            path.remove(0, webdavFolder.size());
        // "Docs/Work/" splits into "Docs", "Work" and an empty part, which is dropped. The WebDAV
        // root itself is cut to an empty string, leaves no parts at all, and recursiveInsert()
        // then does nothing.
        QStringList paths = path.split(QLatin1Char('/'));
        if (paths.last().isEmpty())
            paths.removeLast();
        recursiveInsert(root, paths, path);
    }
    // Expanding an item that is already expanded emits nothing, so a later listing does not set
    // off another one through slotItemExpanded().
    root->setExpanded(true);
}

// Walks down the tree one name per call and creates what is missing. For "Docs/Work/" it first
// finds or makes "Docs" below the root, then "Work" below that, with the stored path "Docs/Work".
// The trail is a copy that shrinks at each level, while path stays the whole entry and serves only
// to choose the icon of new items.
void FolderWizardRemotePath::recursiveInsert(QTreeWidgetItem *parent, QStringList pathTrail, const QString &path)
{
    if (pathTrail.isEmpty())
        return;

    const QString parentPath = parent->data(0, Qt::UserRole).toString();
    const QString folderName = pathTrail.first();
    // The root's "/" is not used as a prefix; joining it like any other parent would give
    // "//Docs".
    const QString folderPath = parentPath == QLatin1String("/") ? folderName : parentPath + QLatin1Char('/') + folderName;

    QTreeWidgetItem *item = findFirstChild(parent, folderName);
    if (!item) {
        item = new QTreeWidgetItem(parent);
        item->setIcon(0, getFolderIcon(path));
        item->setText(0, folderName);
        item->setData(0, Qt::UserRole, folderPath);
        item->setToolTip(0, folderPath);
        // Shows the expand arrow before any children are known; expanding the item is what has
        // them listed.
        item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    }

    pathTrail.removeFirst();
    recursiveInsert(item, pathTrail, path);
}

QIcon FolderWizardRemotePath::getFolderIcon(const QString &path) const
{
    // The maps are keyed by the full WebDAV path, so the part cut off in slotUpdateDirectories()
    // is put back. A folder without an entry falls through to the personal icon unless its default
    // permissions say shared.
    const QString key = davPath() + path;
    const RemotePermissions permissions = _permissionMap.value(key);
    if (permissions.hasPermission(RemotePermissions::IsShared)) {
        if (_ownerMap.value(key) == QLatin1String("admin"))
            return Theme::instance()->systemsharedFolderIcon();
        return Theme::instance()->sharedFolderIcon();
    }
    return Theme::instance()->personFolderIcon();
}

// Selects the item for a path typed with or without outer slashes: "/Docs/Work/" and "Docs/Work"
// lead to the same item, and "" or "/" to the root. Only loaded items can be found; on false the
// selection is left as it was, and the caller may ask the server.
bool FolderWizardRemotePath::selectByPath(QString path)
{
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);

    QTreeWidgetItem *it = _ui->folderTreeWidget->topLevelItem(0);
    if (!it)
        return false;
    if (!path.isEmpty()) {
        const QStringList pathTrail = path.split(QLatin1Char('/'));
        for (const QString &part : pathTrail) {
            it = findFirstChild(it, part);
            if (!it)
                return false;
        }
    }
    _ui->folderTreeWidget->setCurrentItem(it);
    _ui->folderTreeWidget->scrollToItem(it);
    return true;
}

void FolderWizardRemotePath::slotRefreshFolders()
{
    // The answer comes later through the event loop, so the tree cleared below stays empty until
    // slotUpdateDirectories() makes the root item anew.
    runLsColJob(QStringLiteral("/"));
    _ui->folderTreeWidget->clear();
    _ui->folderEntry->clear();
}

void FolderWizardRemotePath::slotItemExpanded(QTreeWidgetItem *item)
{
    runLsColJob(item->data(0, Qt::UserRole).toString());
}

void FolderWizardRemotePath::slotCurrentItemChanged(QTreeWidgetItem *item)
{
    // With no item the entry keeps its text: slotFolderEntryEdited() clears the selection while
    // the user is still typing a path the tree does not know. Setting the text here does not emit
    // textEdited, so the two slots do not call each other in a circle.
    if (item) {
        QString dir = item->data(0, Qt::UserRole).toString();
        if (!dir.startsWith(QLatin1Char('/')))
            dir.prepend(QLatin1Char('/'));
        _ui->folderEntry->setText(dir);
    }
    emit completeChanged();
}

void FolderWizardRemotePath::slotFolderEntryEdited(const QString &text)
{
    if (selectByPath(text)) {
        // The path is already loaded, so a lookup still pending for earlier text is no longer
        // wanted.
        _lscolTimer.stop();
        return;
    }
    // Clearing the selection makes isComplete() false: the page cannot be left with a typed path
    // until it has been found in the tree.
    _ui->folderTreeWidget->setCurrentItem(nullptr);
    _lscolTimer.start();
}

void FolderWizardRemotePath::slotLsColFolderEntry()
{
    QString path = _ui->folderEntry->text();
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);

    LsColJob *job = runLsColJob(path);
    // The job comes already wired for tree expansion. Those connections are replaced before
    // control returns to the event loop, so that a found path is also selected and a path that
    // does not exist is not shown as an error.
    disconnect(job, nullptr, this, nullptr);
    connect(job, &LsColJob::finishedWithError, this, &FolderWizardRemotePath::slotTypedPathError);
    connect(job, &LsColJob::directoryListingSubfolders, this, &FolderWizardRemotePath::slotTypedPathFound);
}

void FolderWizardRemotePath::slotTypedPathFound(const QStringList &subpaths)
{
    // Entries bring their missing parents with them, so the typed path can be found in the tree
    // even if nothing above it was loaded. The entry is read anew below, as its text may have
    // changed since the request.
    slotUpdateDirectories(subpaths, {}, {});
    selectByPath(_ui->folderEntry->text());
}

void FolderWizardRemotePath::slotTypedPathError(QNetworkReply *reply)
{
    // A path that does not exist is simply not selected.
    if (reply && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 404) {
        showWarn();
        return;
    }
    showListingError(qobject_cast<LsColJob *>(sender()));
}

// Starts a listing of path whose result is merged into the tree or shown as a warning. The job is
// returned running, so that a caller can still connect it differently.
LsColJob *FolderWizardRemotePath::runLsColJob(const QString &path)
{
    auto *job = new LsColJob(_account, path, this);
    job->setProperties(QList<QByteArray>() << "resourcetype");
    connect(job, &LsColJob::directoryListingSubfolders, this, &FolderWizardRemotePath::slotUpdateDirectories);
    connect(job, &LsColJob::finishedWithError, this, &FolderWizardRemotePath::slotHandleLsColNetworkError);
    job->start();
    return job;
}

// Any selected folder completes the page; overlaps with existing connections are shown as warnings
// but do not block. As a side effect the chosen path, with a leading slash, is stored in the
// wizard for the selective sync page.
bool FolderWizardRemotePath::isComplete() const
{
    QTreeWidgetItem *current = _ui->folderTreeWidget->currentItem();
    if (!current)
        return false;

    QString dir = current->data(0, Qt::UserRole).toString();
    if (!dir.startsWith(QLatin1Char('/')))
        dir.prepend(QLatin1Char('/'));
    wizard()->setProperty("targetPath", dir);

    QStringList warnings;
    const Folder::Map map = FolderMan::instance()->map();
    for (Folder *f : map) {
        // Connections of other accounts live in a different remote tree, so equal paths there do
        // not overlap.
        if (f->accountState()->account() != _account)
            continue;
        QString curDir = f->remotePath();
        if (!curDir.startsWith(QLatin1Char('/')))
            curDir.prepend(QLatin1Char('/'));
        const QString cleanCurDir = QDir::cleanPath(curDir);
        // Both sides are cleaned, so "/Docs/" and "/Docs" count as the same folder. For the parent
        // test a slash is added: "/Docs" is a parent of "/Docs/Work" but not of "/Docs2". The path
        // "/" already ends in one and is used as it is, since "//" would match nothing.
        if (QDir::cleanPath(dir) == cleanCurDir) {
            warnings.append(tr("This folder is already being synced."));
        } else if (dir.startsWith(cleanCurDir.endsWith(QLatin1Char('/')) ? cleanCurDir : cleanCurDir + QLatin1Char('/'))) {
            // A connection of the whole account ("/") is a parent of every folder.
            warnings.append(tr("You are already syncing <i>%1</i>, which is a parent folder of <i>%2</i>.")
                                .arg(Utility::escape(curDir), Utility::escape(dir)));
        }
    }

    showWarn(formatWarnings(warnings));
    return true;
}

void FolderWizardRemotePath::initializePage()
{
    showWarn();
    // The tree is fetched anew at each visit, which also drops an earlier selection and typed
    // path.
    slotRefreshFolders();
}

void FolderWizardRemotePath::cleanupPage()
{
    showWarn();
}

// ---- selective sync ----

FolderWizardSelectiveSync::FolderWizardSelectiveSync(const AccountPtr &account)
{
    auto *layout = new QVBoxLayout(this);
    _selectiveSync = new SelectiveSyncWidget(account, this);
    layout->addWidget(_selectiveSync);
}

// Points the widget at the chosen remote folder, without the leading slash. The display name is
// the last part of the path: "Docs/Work" gives "Work". An empty path, meaning the whole account or
// a wizard without the remote page, takes the application's name.
void FolderWizardSelectiveSync::resetWidget(const QStringList &blackList)
{
    QString targetPath = wizard()->property("targetPath").toString();
    if (targetPath.startsWith(QLatin1Char('/')))
        targetPath.remove(0, 1);
    QString alias = targetPath.section(QLatin1Char('/'), -1);
    if (alias.isEmpty())
        alias = Theme::instance()->appName();
    _selectiveSync->setFolderInfo(targetPath, alias, blackList);
}

void FolderWizardSelectiveSync::initializePage()
{
    QStringList initialBlacklist;
    // With this theme setting the root starts on the black list, so the user picks what to sync
    // instead of what to leave out.
    if (Theme::instance()->wizardSelectiveSyncDefaultNothing())
        initialBlacklist = QStringList(QStringLiteral("/"));
    resetWidget(initialBlacklist);
    QWizardPage::initializePage();
}

bool FolderWizardSelectiveSync::validatePage()
{
    // Read from the widget when the page is left forwards or finished, so the property holds the
    // final choice.
    wizard()->setProperty("selectiveSyncBlackList", QVariant(_selectiveSync->createBlackList()));
    return true;
}

void FolderWizardSelectiveSync::cleanupPage()
{
    // Back discards the choice; the next visit lists the folder anew.
    resetWidget(QStringList());
    QWizardPage::cleanupPage();
}

// ---- the wizard ----

FolderWizard::FolderWizard(AccountPtr account, QWidget *parent)
    : QWizard(parent)
    , _folderWizardSourcePage(new FolderWizardLocalPath(account))
    , _folderWizardSelectiveSyncPage(new FolderWizardSelectiveSync(account))
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setPage(Page_Source, _folderWizardSourcePage);
    _folderWizardSourcePage->installEventFilter(this);
    // With a single sync folder there is no remote page. QWizard by default goes to the next
    // larger registered page id, and "targetPath" stays unset, which resetWidget() reads as the
    // whole account.
    if (!Theme::instance()->singleSyncFolder()) {
        _folderWizardTargetPage = new FolderWizardRemotePath(account);
        setPage(Page_Target, _folderWizardTargetPage);
        _folderWizardTargetPage->installEventFilter(this);
    }
    setPage(Page_SelectiveSync, _folderWizardSelectiveSyncPage);

    setWindowTitle(tr("Add Folder Sync Connection"));
    setOptions(QWizard::CancelButtonOnLeft);
    setButtonText(QWizard::FinishButton, tr("Add Sync Connection"));
}

bool FolderWizard::eventFilter(QObject *watched, QEvent *event)
{
    // Showing, hiding or changing a warning label sends such a request to the page. The new layout
    // is put off to the next turn of the event loop, after the current event has been handled, and
    // is dropped if the wizard is gone by then.
    if (event->type() == QEvent::LayoutRequest) {
        // Re-setting the title format makes the wizard lay its pages out again.
        QTimer::singleShot(0, this, [this] { setTitleFormat(titleFormat()); });
    }
    return QWizard::eventFilter(watched, event);
}

void FolderWizard::resizeEvent(QResizeEvent *event)
{
    QWizard::resizeEvent(event);

    // Word-wrapped warnings need more height than the wizard hands a page by itself.
    if (QWizardPage *page = currentPage()) {
        // A page of height 300 whose content needs 340 at its present width gets a minimum height
        // of 340. Without height-for-width content the call returns -1, and nothing is changed.
        const int hfw = page->heightForWidth(page->width());
        if (page->height() < hfw) {
            page->setMinimumSize(page->minimumSizeHint().width(), hfw);
            setTitleFormat(titleFormat());
        }
    }
}

} // namespace KZM
