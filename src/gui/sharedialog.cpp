/*
 * Builds the header for one item, asks the server what may be done with it, then adds the controls
 * the answer allows. The constructor starts a PROPFIND whose result or failure ends in
 * showSharingUi(), which creates the user and group pane and has _manager list the links. Links
 * become rows in _linkWidgetList; a row without a link stands in when there are none, so that a
 * first one can be created. Rows send their requests by signal and the dialog passes them to
 * _manager. _accountState can turn null while replies are pending, so the slots that need the
 * account test it first.
 */
#include "sharedialog.h"
#include "ui_sharedialog.h"

#include "configfile.h"
#include "networkjobs.h"
#include "sharelinkwidget.h"
#include "shareusergroupwidget.h"
#include "theme.h"
#include "thumbnailjob.h"

#include <QFileIconProvider>
#include <QFileInfo>
#include <QLabel>
#include <QPixmap>

namespace KZM {

namespace {
    // Serves as the size of the local file icon and as the height of the server thumbnail that
    // replaces it, so the header keeps its height when the thumbnail arrives.
    const int thumbnailSize = 40;
}

// The account state must not be null here: it is dereferenced without a test, unlike in the slots
// that run later.
ShareDialog::ShareDialog(QPointer<AccountState> accountState, const QString &sharePath, const QString &localPath,
    SharePermissions maxSharingPermissions, const QByteArray &numericFileId, ShareDialogStartPage startPage,
    QWidget *parent)
    : QDialog(parent)
    , _ui(new Ui::ShareDialog)
    , _accountState(std::move(accountState))
    , _sharePath(sharePath)
    , _localPath(localPath)
    , _maxSharingPermissions(maxSharingPermissions)
    , _startPage(startPage)
{
    const AccountPtr account = _accountState->account();
    // A first value made from the caller's file id, so that a link exists even if the PROPFIND
    // fails; slotPropfindReceived() replaces it when the server sends something better.
    _privateLinkUrl = account->deprecatedPrivateLinkUrl(numericFileId).toString(QUrl::FullyEncoded);

    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    // Closing the window deletes it, so a caller that keeps a pointer to it needs a guarded one.
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("SharingDialog"));
    _ui->setupUi(this);

    connect(_accountState.data(), &AccountState::stateChanged, this, &ShareDialog::slotAccountStateChanged);

    const QPixmap icon = QFileIconProvider().icon(QFileInfo(_localPath)).pixmap(thumbnailSize, thumbnailSize);
    if (icon.width() > 0)
        _ui->label_icon->setPixmap(icon);

    const QString fileName = QFileInfo(_localPath).fileName();
    _ui->label_name->setText(tr("%1").arg(fileName));
    QFont font = _ui->label_name->font();
    // The cast cuts off the fraction: 10 points become 14, and 9 points become 12 (from 12.6).
    font.setPointSize(static_cast<int>(font.pointSize() * 1.4));
    _ui->label_name->setFont(font);

    // Cuts the item's name off the server path and trims the slashes: "/Docs/Work/a.txt" loses the
    // 5 characters of "a.txt" and ends as "Docs/Work", while "/a.txt" ends empty. This counts on
    // the local name being as long as the last part of the server path.
    QString folderPath = _sharePath;
    folderPath.chop(fileName.size());
    while (folderPath.startsWith(QLatin1Char('/')))
        folderPath.remove(0, 1);
    while (folderPath.endsWith(QLatin1Char('/')))
        folderPath.chop(1);
    // Both labels leave the grid first, because the name is put back with a row span that depends
    // on whether there is a folder line.
    _ui->gridLayout->removeWidget(_ui->label_name);
    _ui->gridLayout->removeWidget(_ui->label_sharePath);
    if (!folderPath.isEmpty()) {
        _ui->gridLayout->addWidget(_ui->label_name, 0, 1);
        _ui->gridLayout->addWidget(_ui->label_sharePath, 1, 1);
        // arg() fills the lowest-numbered marker present, so a lone %2 works like %1.
        _ui->label_sharePath->setText(tr("Folder: %2").arg(folderPath));
    } else {
        // An item at the top of the user's files: the name takes both rows.
        _ui->gridLayout->addWidget(_ui->label_name, 0, 1, 2, 1);
        _ui->label_sharePath->setText(QString());
        _ui->label_sharePath->hide();
    }

    setWindowTitle(tr("%1 Sharing").arg(Theme::instance()->appNameGUI()));

    // Leaving here means no PROPFIND and no _manager, so showSharingUi() is not reached and the
    // notice stays the only content below the header.
    if (!account->capabilities().shareAPI()) {
        showSharingUnavailable();
        return;
    }

    // A folder, or an item with no file at the local path, keeps the icon set above.
    if (QFileInfo(_localPath).isFile()) {
        auto job = new ThumbnailJob(_sharePath, account, this);
        connect(job, &ThumbnailJob::jobFinished, this, &ShareDialog::slotThumbnailFetched);
        job->start();
    }

    auto job = new PropfindJob(account, _sharePath);
    job->setProperties(QList<QByteArray>() << "http://open-collaboration-services.org/ns:share-permissions"
                                           << "urn:corbelle:kz:fileid"
                                           << "urn:corbelle:kz:privatelink");
    // The sharing controls wait for this job, so its timeout limits how long the window shows just
    // the header.
    job->setTimeout(10 * 1000);
    connect(job, &PropfindJob::result, this, &ShareDialog::slotPropfindReceived);
    connect(job, &PropfindJob::finishedWithError, this, &ShareDialog::slotPropfindError);
    job->start();

    // Decided on the caller's permissions, since the server's answer is not in yet. In the first
    // two cases _manager stays null, which showSharingUi() and the creating slots take to mean
    // that there are no link shares.
    if (!account->capabilities().sharePublicLink()) {
        qCWarning(lcSharing) << "Link shares have been disabled";
    } else if (!(_maxSharingPermissions & PermissionShare)) {
        qCWarning(lcSharing) << "The file can not be shared because it was shared without sharing permission.";
    } else {
        _manager = new ShareManager(account, this);
        connect(_manager, &ShareManager::sharesFetched, this, &ShareDialog::slotSharesFetched);
        connect(_manager, &ShareManager::linkShareCreated, this, &ShareDialog::slotAddLinkShareWidget);
        // Refusals of the first link reach the row that asked for it; a server that wants a password for
        // every link gets one from that row.
        connect(_manager, &ShareManager::linkShareRequiresPassword, this, [this](const QString &message) {
            // Rows that have a link are connected to this signal themselves in
            // addLinkShareWidget(); this handler serves just the row without one, which may not
            // exist.
            if (!_emptyShareLinkWidget)
                return;
            _emptyShareLinkWidget->slotCreateShareRequiresPassword(message);
            // Must follow the call above, which starts the busy indicator; now the dialog waits
            // for the user to type, not for the server.
            _emptyShareLinkWidget->slotToggleAnimation(false);
        });
        connect(_manager, &ShareManager::serverError, this, &ShareDialog::slotLinkCreationRefused);
    }
}

ShareDialog::~ShareDialog()
{
    // Drops the pointers only. The rows are child widgets and go with the dialog, as do the
    // widgets that _ui points to.
    _linkWidgetList.clear();
    delete _ui;
}

// Accepting, rejecting and closing the window all pass through here. The geometry is saved before
// the base class hides the window and, with WA_DeleteOnClose, has it deleted.
void ShareDialog::done(int r)
{
    ConfigFile cfg;
    cfg.saveGeometry(this);
    QDialog::done(r);
}

void ShareDialog::slotPropfindReceived(const QVariantMap &result)
{
    if (!_accountState)
        return;
    const QVariant receivedPermissions = result.value(QStringLiteral("share-permissions"));
    // Tested as text, so that a received 0 counts as an answer and takes the permissions away,
    // while a missing property leaves the caller's value in force.
    if (!receivedPermissions.toString().isEmpty()) {
        _maxSharingPermissions = static_cast<SharePermissions>(receivedPermissions.toInt());
        qCInfo(lcSharing) << "Received sharing permissions for" << _sharePath << _maxSharingPermissions;
    }
    const QVariant privateLinkUrl = result.value(QStringLiteral("privatelink"));
    const QVariant numericFileId = result.value(QStringLiteral("fileid"));
    // The server's own link wins; a file id is turned into a link only when no link came, and with
    // neither the one from the constructor stays.
    if (!privateLinkUrl.toString().isEmpty()) {
        qCInfo(lcSharing) << "Received private link url for" << _sharePath << privateLinkUrl;
        _privateLinkUrl = privateLinkUrl.toString();
    } else if (!numericFileId.toString().isEmpty()) {
        qCInfo(lcSharing) << "Received numeric file id for" << _sharePath << numericFileId;
        _privateLinkUrl = _accountState->account()->deprecatedPrivateLinkUrl(numericFileId.toByteArray()).toString(QUrl::FullyEncoded);
    }
    showSharingUi();
}

void ShareDialog::slotPropfindError()
{
    // The caller's permissions decide.
    showSharingUi();
}

// Runs its body once: the flag keeps a second call from inserting the panes again.
// _maxSharingPermissions has to be final by now, since the widgets receive it when they are
// created.
void ShareDialog::showSharingUi()
{
    if (_sharingUiShown || !_accountState)
        return;
    _sharingUiShown = true;

    if (!(_maxSharingPermissions & PermissionShare)) {
        showNotice(tr("The file can not be shared because it was shared without sharing permission."));
        return;
    }

    const AccountPtr account = _accountState->account();
    auto theme = Theme::instance();
    // Needs both the theme's consent and a server of at least 8.2.0. Index 1 places the pane right
    // below the header.
    if (theme->userGroupSharing() && account->serverVersionInt() >= Account::makeServerVersion(8, 2, 0)) {
        _userGroupWidget = new ShareUserGroupWidget(account, _sharePath, _localPath, _maxSharingPermissions, _privateLinkUrl, this);
        connect(this, &ShareDialog::styleChanged, _userGroupWidget, &ShareUserGroupWidget::slotStyleChanged);
        _ui->verticalLayout->insertWidget(1, _userGroupWidget);
        _userGroupWidget->getShares();
    }

    // Fetching the list leads to slotSharesFetched(), or to slotLinkCreationRefused() on an error,
    // and both see to a link row. The notice appears only if neither links nor the pane are on
    // offer.
    const bool links = theme->linkSharing() && _manager;
    if (links)
        _manager->fetchShares(_sharePath);
    else if (!_userGroupWidget)
        showSharingUnavailable();
}

void ShareDialog::showNotice(const QString &text)
{
    auto label = new QLabel(text, this);
    label->setWordWrap(true);
    _ui->verticalLayout->insertWidget(1, label);
}

void ShareDialog::showSharingUnavailable()
{
    // Not a blank window: the user learns that the server, not the program, stands in the way.
    showNotice(tr("Sharing is not available on this account's server."));
}

void ShareDialog::slotSharesFetched(const QList<QSharedPointer<Share>> &shares)
{
    if (!_accountState)
        return;
    emit toggleAnimation(true);
    const AccountPtr account = _accountState->account();
    qCInfo(lcSharing) << account->serverVersion() << "Fetched" << shares.count() << "shares";
    for (const auto &share : shares) {
        // The list holds other kinds of shares and may hold links of other users; just the links
        // owned by this account's user get a row.
        if (share->getShareType() != Share::ShareTypeLink || share->getUidOwner() != account->davUser())
            continue;
        addLinkShareWidget(share.objectCast<LinkShare>());
    }
    // Comes after the loop, because it decides by the number of rows: with none added, it offers
    // the row that creates a link.
    initLinkShareWidget();
    emit toggleAnimation(false);
}

void ShareDialog::slotAddLinkShareWidget(const QSharedPointer<LinkShare> &linkShare)
{
    if (!_accountState)
        return;
    emit toggleAnimation(true);
    addLinkShareWidget(linkShare);
    initLinkShareWidget();
    emit toggleAnimation(false);
}

// Makes the row for an existing link. The link is set before setupUiOptions(), which dereferences
// it; a null link, such as from a failed cast, is ignored.
void ShareDialog::addLinkShareWidget(const QSharedPointer<LinkShare> &linkShare)
{
    if (!linkShare)
        return;
    auto row = new ShareLinkWidget(_accountState->account(), _sharePath, _localPath, _maxSharingPermissions, this);
    _linkWidgetList.append(row);
    row->setLinkShare(linkShare);

    connect(linkShare.data(), &Share::serverError, row, &ShareLinkWidget::slotServerError);
    connect(linkShare.data(), &Share::shareDeleted, row, &ShareLinkWidget::slotDeleteShareFetched);
    // _manager is not tied to one link, so its password demands and errors reach the rows with a
    // link, while the two connections above concern this row's own share.
    connect(_manager, &ShareManager::linkShareRequiresPassword, row, &ShareLinkWidget::slotCreateShareRequiresPassword);
    connect(_manager, &ShareManager::serverError, row, &ShareLinkWidget::slotServerError);
    connect(this, &ShareDialog::toggleAnimation, row, &ShareLinkWidget::slotToggleAnimation);
    connect(row, &ShareLinkWidget::createLinkShare, this, &ShareDialog::slotCreateLinkShare);
    connect(row, &ShareLinkWidget::deleteLinkShare, this, &ShareDialog::slotDeleteShare);
    connect(this, &ShareDialog::styleChanged, row, &ShareLinkWidget::slotStyleChanged);

    // The row is already in the list and counts in the size: the first goes to index 2, below the
    // pane at index 1, and the second to index 3.
    _ui->verticalLayout->insertWidget(_linkWidgetList.size() + 1, row);
    row->setupUiOptions();
}

// Called after the list changed. An empty list gets the row without a link; otherwise that row, if
// present, is taken away because a real link has arrived. That row counts as a member of the list
// too.
void ShareDialog::initLinkShareWidget()
{
    if (_linkWidgetList.isEmpty()) {
        _emptyShareLinkWidget = new ShareLinkWidget(_accountState->account(), _sharePath, _localPath, _maxSharingPermissions, this);
        _linkWidgetList.append(_emptyShareLinkWidget);
        connect(_emptyShareLinkWidget, &ShareLinkWidget::createLinkShare, this, &ShareDialog::slotCreateLinkShare);
        connect(_emptyShareLinkWidget, &ShareLinkWidget::createLinkShareWithPassword, this, [this](const QString &password) {
            if (_manager)
                _manager->createLinkShare(_sharePath, QString(), password);
        });
        _ui->verticalLayout->insertWidget(_linkWidgetList.size() + 1, _emptyShareLinkWidget);
        _emptyShareLinkWidget->show();
    } else if (_emptyShareLinkWidget) {
        removeLinkRow(_emptyShareLinkWidget);
        _emptyShareLinkWidget = nullptr;
    }
}

// Takes the row out of sight and out of the list without deleting it: slotDeleteShare() runs
// inside a signal of that very row, so deleting it here would destroy the sender. As a child it
// lives until the dialog goes.
void ShareDialog::removeLinkRow(ShareLinkWidget *row)
{
    row->hide();
    _ui->verticalLayout->removeWidget(row);
    _linkWidgetList.removeAll(row);
}

// Asks for a link with no name and no password. The outcome comes back through _manager: a new
// row, a demand for a password, or an error.
void ShareDialog::slotCreateLinkShare()
{
    if (_manager)
        _manager->createLinkShare(_sharePath, QString(), QString());
}

// The test for an empty list matters, because initLinkShareWidget() would remove a row without a
// link that is already there.
void ShareDialog::slotLinkCreationRefused(int code, const QString &message)
{
    // A refused listing leaves no row at all: offer the one that creates a link, with the reason.
    if (_linkWidgetList.isEmpty() && _accountState)
        initLinkShareWidget();
    // The row without a link is wired to nothing else; without this its busy indicator would run on.
    if (_emptyShareLinkWidget)
        _emptyShareLinkWidget->slotServerError(code, message);
}

void ShareDialog::slotDeleteShare()
{
    // Finds the row by the signal's sender, so this slot has no effect when called directly.
    auto row = qobject_cast<ShareLinkWidget *>(sender());
    if (!row)
        return;
    removeLinkRow(row);
    if (_accountState)
        initLinkShareWidget();
}

void ShareDialog::slotThumbnailFetched(int statusCode, const QByteArray &reply)
{
    if (statusCode != 200) {
        qCWarning(lcSharing) << "Thumbnail status code: " << statusCode;
        return;
    }
    QPixmap p;
    p.loadFromData(reply, "PNG");
    // Keeps the proportions: a 256 by 128 image becomes 80 by 40, so the width may exceed
    // thumbnailSize.
    p = p.scaledToHeight(thumbnailSize, Qt::SmoothTransformation);
    _ui->label_icon->setPixmap(p);
    _ui->label_icon->show();
}

// Any state other than Connected disables the controls, as their requests need the server; the
// window stays open, and they come back with the connection.
void ShareDialog::slotAccountStateChanged(int state)
{
    const bool enabled = (state == AccountState::Connected);
    qCDebug(lcSharing) << "Account connected?" << enabled;
    if (_userGroupWidget)
        _userGroupWidget->setEnabled(enabled);
    for (ShareLinkWidget *row : qAsConst(_linkWidgetList))
        row->setEnabled(enabled);
}

void ShareDialog::changeEvent(QEvent *e)
{
    switch (e->type()) {
    case QEvent::StyleChange:
    case QEvent::PaletteChange:
    case QEvent::ThemeChange:
        // The pane and the rows with a link listen to this signal and re-colour their icons. The
        // event still goes on to the base class below.
        emit styleChanged();
        break;
    default:
        break;
    }
    QDialog::changeEvent(e);
}

} // namespace KZM
