/*
 * Finds a recipient for an item and shows the people it is shared with. Typing restarts a timer;
 * when it runs out the sharee model is asked, and its rows open as the completer's popup. Choosing
 * a row, or pressing return on a text that matches one, creates the share, and the manager's
 * answer leads through getShares to a rebuilt list. That list lives in the parent's scroll area,
 * which must exist before this widget is constructed. The flag _disableCompleterActivated ties the
 * return key and the completer together, so that one key press makes one share.
 */
#include "shareusergroupwidget.h"
#include "ui_shareusergroupwidget.h"

#include "abstractcredentials.h"
#include "logger.h"
#include "sharee.h"
#include "shareuserline.h"
#include "theme.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QFileInfo>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace KZM {

ShareUserGroupWidget::ShareUserGroupWidget(AccountPtr account, const QString &sharePath, const QString &localPath,
    SharePermissions maxSharingPermissions, const QString &privateLinkUrl, QWidget *parent)
    : QWidget(parent)
    , _ui(new Ui::ShareUserGroupWidget)
    , _account(std::move(account))
    , _sharePath(sharePath)
    , _localPath(localPath)
    , _maxSharingPermissions(maxSharingPermissions)
    , _privateLinkUrl(privateLinkUrl)
{
    setAttribute(Qt::WA_DeleteOnClose);
    // Set before setupUi, which gives the widget the form's name only if it has none yet.
    setObjectName(QStringLiteral("SharingDialogUG"));
    _ui->setupUi(this);
    // It shows a name the server gives for another user.
    _ui->mainOwnerLabel->setTextFormat(Qt::PlainText);
    // A path that does not exist locally counts as a folder. The flag decides the item kind in the
    // sharee search, the permissions of a new remote share and the menu of each row.
    _isFile = QFileInfo(_localPath).isFile();

    _completer = new QCompleter(this);
    _completerModel = new ShareeModel(_account, _isFile ? QStringLiteral("file") : QStringLiteral("folder"), _completer);
    connect(_completerModel, &ShareeModel::shareesReady, this, &ShareUserGroupWidget::slotShareesReady);
    connect(_completerModel, &ShareeModel::displayErrorMessage, this, &ShareUserGroupWidget::displayError);
    _completer->setModel(_completerModel);
    _completer->setCaseSensitivity(Qt::CaseInsensitive);
    // The rows are already the result of a search for the typed text, so the completer shows them
    // as they are and does not filter them again.
    _completer->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
    _ui->shareeLineEdit->setCompleter(_completer);

    _manager = new ShareManager(_account, this);
    connect(_manager, &ShareManager::sharesFetched, this, &ShareUserGroupWidget::slotSharesFetched);
    connect(_manager, &ShareManager::shareCreated, this, &ShareUserGroupWidget::getShares);
    connect(_manager, &ShareManager::serverError, this, &ShareUserGroupWidget::displayError);

    connect(_ui->shareeLineEdit, &QLineEdit::returnPressed, this, &ShareUserGroupWidget::slotLineEditReturn);
    connect(_ui->confirmShare, &QAbstractButton::clicked, this, &ShareUserGroupWidget::slotLineEditReturn);
    connect(_completer, qOverload<const QModelIndex &>(&QCompleter::activated), this,
        &ShareUserGroupWidget::slotCompleterActivated, Qt::QueuedConnection);
    connect(_completer, qOverload<const QModelIndex &>(&QCompleter::highlighted), this,
        &ShareUserGroupWidget::slotCompleterHighlighted, Qt::QueuedConnection);
    // Queued so that it runs after the direct textChanged slot, which stops the timer. The other
    // way round, the stop would cancel the search that this slot has just scheduled.
    connect(_ui->shareeLineEdit, &QLineEdit::textEdited, this, &ShareUserGroupWidget::slotLineEditTextEdited,
        Qt::QueuedConnection);

    connect(&_completionTimer, &QTimer::timeout, this, &ShareUserGroupWidget::searchForSharees);
    _completionTimer.setSingleShot(true);
    _completionTimer.setInterval(600);

    _ui->errorLabel->hide();
    // Null without a parent or without such an area; the slots that fill and resize the list then
    // return at once.
    _parentScrollArea = parentWidget() ? parentWidget()->findChild<QScrollArea *>(QStringLiteral("scrollArea")) : nullptr;
    customizeStyle();
}

ShareUserGroupWidget::~ShareUserGroupWidget()
{
    delete _ui;
}

// Connected by its name in setupUi. Any change of the text drops the pending search. After a key
// stroke slotLineEditTextEdited starts the wait again; a text set by code starts none.
void ShareUserGroupWidget::on_shareeLineEdit_textChanged(const QString &)
{
    _completionTimer.stop();
}

// An edit lifts the block that slotLineEditReturn leaves on the completer. An emptied line leaves
// the timer stopped, so nothing is searched for.
void ShareUserGroupWidget::slotLineEditTextEdited(const QString &text)
{
    _disableCompleterActivated = false;
    // Searching starts 600 ms after the last key stroke.
    if (!text.isEmpty())
        _completionTimer.start();
}

void ShareUserGroupWidget::searchForSharees()
{
    _completionTimer.stop();
    ShareeModel::ShareeSet blacklist;
    // The user never shares with themselves, nor twice with the same recipient.
    const QString user = _account->credentials() ? _account->credentials()->user() : QString();
    blacklist << QSharedPointer<Sharee>::create(user, QString(), Sharee::ShareeUser);
    // The recipients are read from the rows on screen, so the exclusion is as fresh as the last
    // fetched list. Link shares have no row and exclude nobody.
    if (_parentScrollArea) {
        const auto lines = _parentScrollArea->findChildren<ShareUserLine *>();
        for (ShareUserLine *line : lines)
            blacklist << line->share()->getShareWith();
    }
    _ui->errorLabel->hide();
    _completerModel->fetch(_ui->shareeLineEdit->text(), blacklist);
}

void ShareUserGroupWidget::getShares()
{
    _manager->fetchShares(_sharePath);
}

// Every answer builds a new viewport instead of updating rows. The counter x runs on through both
// loops, and height is what the area is fixed to at the end; without shares it stays 0 and the
// area is hidden.
void ShareUserGroupWidget::slotSharesFetched(const QList<QSharedPointer<Share>> &shares)
{
    if (!_parentScrollArea)
        return;
    auto newViewPort = new QWidget(_parentScrollArea);
    auto layout = new QVBoxLayout(newViewPort);
    layout->setContentsMargins(0, 0, 0, 0);
    int x = 0;
    int height = 0;
    QStringList linkOwners;

    for (const auto &share : shares) {
        if (share->getShareType() == Share::ShareTypeLink) {
            if (!share->getUidOwner().isEmpty() && share->getUidOwner() != share->account()->davUser())
                linkOwners.append(share->getOwnerDisplayName());
            continue;
        }

        const QString user = _account->credentials() ? _account->credentials()->user() : QString();
        // Links do not count in x, so this looks at the first user, group or remote share, even if
        // links come before it.
        if (x == 0 && !share->getUidOwner().isEmpty() && share->getUidOwner() != user)
            _ui->mainOwnerLabel->setText(QStringLiteral("Shared with you by ") + share->getOwnerDisplayName());

        auto s = new ShareUserLine(share, _maxSharingPermissions, _isFile, _parentScrollArea);
        connect(s, &ShareUserLine::resizeRequested, this, &ShareUserGroupWidget::slotAdjustScrollWidgetSize);
        connect(s, &ShareUserLine::visualDeletionDone, this, &ShareUserGroupWidget::getShares);
        connect(this, &ShareUserGroupWidget::styleChanged, s, &ShareUserLine::slotStyleChanged);
        // The count is taken before the row is added: 0 gives the first row Base, 1 gives the
        // second AlternateBase.
        s->setBackgroundRole(layout->count() % 2 == 0 ? QPalette::Base : QPalette::AlternateBase);
        layout->addWidget(s);

        ++x;
        // The scroll area grows with the first three rows; further rows scroll.
        if (x <= 3)
            height = newViewPort->sizeHint().height();
    }

    for (const QString &owner : qAsConst(linkOwners)) {
        auto ownerLabel = new QLabel(owner + QLatin1String(" shared via link"));
        ownerLabel->setTextFormat(Qt::PlainText);
        layout->addWidget(ownerLabel);
        ownerLabel->setVisible(true);
        ++x;
        // The labels continue the count of the rows. Two rows and five link owners end at x = 7,
        // and the height is last measured at 6.
        if (x <= 6)
            height = newViewPort->sizeHint().height();
    }

    _parentScrollArea->setFrameShape(x > 6 ? QFrame::StyledPanel : QFrame::NoFrame);
    _parentScrollArea->setVisible(!shares.isEmpty());
    _parentScrollArea->setFixedHeight(height);
    // QScrollArea takes over the new widget and deletes the one it had, and the old rows go with
    // it.
    _parentScrollArea->setWidget(newViewPort);

    _disableCompleterActivated = false;
    _ui->shareeLineEdit->setEnabled(true);
}

// Follows a row that shrinks away, once per animation step. Up to three rows the area takes the
// viewport's new size hint; with more, the height set by slotSharesFetched stays and only the
// content gets shorter.
void ShareUserGroupWidget::slotAdjustScrollWidgetSize()
{
    if (!_parentScrollArea)
        return;
    const int count = _parentScrollArea->findChildren<ShareUserLine *>().count();
    _parentScrollArea->setVisible(count > 0);
    if (count > 0 && count <= 3)
        _parentScrollArea->setFixedHeight(_parentScrollArea->widget()->sizeHint().height());
    _parentScrollArea->setFrameShape(count > 3 ? QFrame::StyledPanel : QFrame::NoFrame);
}

void ShareUserGroupWidget::slotShareesReady()
{
    if (_completerModel->rowCount() == 0) {
        displayError(0, tr("No results for '%1'").arg(_completerModel->currentSearch()));
        return;
    }
    _completer->complete();
}

// Reached queued from the completer and directly from slotLineEditReturn. A row without a sharee
// is ignored.
void ShareUserGroupWidget::slotCompleterActivated(const QModelIndex &index)
{
    if (_disableCompleterActivated)
        return;
    const auto sharee = _completerModel->data(index, Qt::UserRole).value<QSharedPointer<Sharee>>();
    if (sharee.isNull())
        return;

    // Read and update make 1 + 2 = 3; the folder case below makes 1 + 2 + 4 + 8 = 15.
    SharePermissions permissions = PermissionRead | PermissionUpdate;
    // Older servers give a remote recipient of a folder every permission but sharing.
    if (sharee->type() == Sharee::ShareeRemote && _account->serverVersionInt() < Account::makeServerVersion(9, 1, 0))
        permissions = _isFile ? (PermissionRead | PermissionUpdate) : (PermissionRead | PermissionUpdate | PermissionCreate | PermissionDelete);

    _manager->createShare(_sharePath, static_cast<Share::ShareType>(sharee->type()), sharee->shareWith(), permissions);

    // The line stays disabled until a new list or an error arrives, so no second share starts from
    // it meanwhile. Clearing the text also stops a pending search through textChanged.
    _ui->shareeLineEdit->setEnabled(false);
    _ui->shareeLineEdit->setText(QString());
}

// setText emits textChanged but not textEdited, so moving through the popup starts no search that
// would replace the rows being looked at.
void ShareUserGroupWidget::slotCompleterHighlighted(const QModelIndex &index)
{
    _ui->shareeLineEdit->setText(index.data(Qt::DisplayRole).toString());
}

// The text must equal a row's formatted name, display name or share id exactly, including case,
// and the first such row wins. Without a match the text is searched for after the usual wait.
void ShareUserGroupWidget::slotLineEditReturn()
{
    _disableCompleterActivated = false;
    const QString text = _ui->shareeLineEdit->text();
    for (int i = 0; i < _completerModel->rowCount(); ++i) {
        const auto sharee = _completerModel->getSharee(i);
        if (sharee->format() == text || sharee->displayName() == text || sharee->shareWith() == text) {
            // Called before the flag is set, because the slot returns at once when it finds the
            // flag set.
            slotCompleterActivated(_completerModel->index(i));
            // The completer's own activation follows, queued; it must not share a second time.
            _disableCompleterActivated = true;
            return;
        }
    }
    _completionTimer.start();
}

// Serves the manager, the model and, with code 0, a search without results. The line is enabled
// again because slotCompleterActivated may have disabled it for the request that failed.
void ShareUserGroupWidget::displayError(int code, const QString &message)
{
    qCWarning(lcSharing) << "Sharing error from server" << code << logExcerpt(message);
    _ui->errorLabel->setText(shareErrorText(code, message));
    _ui->errorLabel->show();
    _ui->shareeLineEdit->setEnabled(true);
}

// Existing rows learn of the change through the signal; rows built later style themselves in their
// constructor.
void ShareUserGroupWidget::slotStyleChanged()
{
    customizeStyle();
    emit styleChanged();
}

void ShareUserGroupWidget::customizeStyle()
{
    _ui->confirmShare->setIcon(Theme::createColorAwareIcon(QStringLiteral(":/client/resources/confirm.svg")));
}

} // namespace KZM
