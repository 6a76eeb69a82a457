/*
 * Shows one public link, or the offer to create the first one, and sends the user's changes to the
 * server. Without a link the main button emits createLinkShare(); setLinkShare() followed by
 * setupUiOptions() turns the row into one that copies the link and has a menu for password, expiry
 * and removal. Changes go to _linkShare, whose signals come back to the slots here, which stop the
 * busy indicator and show the result or the error. Two flags, _expireDateEdited and
 * _expireDateSetAside, decide whether a date in the calendar is sent when its editing ends.
 */
#include "sharelinkwidget.h"
#include "ui_sharelinkwidget.h"

#include "logger.h"
#include "theme.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>

#include <utility>

namespace KZM {

// Debug messages of this category are off unless logging rules turn them on.
Q_LOGGING_CATEGORY(lcShareLink, "corbelle.gui.sharelink", QtInfoMsg)

ShareLinkWidget::ShareLinkWidget(AccountPtr account, const QString &sharePath, const QString &localPath,
    SharePermissions maxSharingPermissions, QWidget *parent)
    : QWidget(parent)
    , _ui(new Ui::ShareLinkWidget)
    , _account(std::move(account))
    , _sharePath(sharePath)
    , _localPath(localPath)
{
    _ui->setupUi(this);
    _ui->shareLinkToolButton->hide();

    // Holds while the row has no link; setupUiOptions() replaces this connection with the one that
    // copies.
    connect(_ui->enableShareLink, &QAbstractButton::clicked, this, &ShareLinkWidget::slotCreateShareLink);
    connect(_ui->lineEdit_password, &QLineEdit::returnPressed, this, &ShareLinkWidget::slotCreatePassword);
    connect(_ui->confirmPassword, &QAbstractButton::clicked, this, &ShareLinkWidget::slotCreatePassword);
    connect(_ui->textEdit_note, &QTextEdit::textChanged, this, &ShareLinkWidget::slotCreateNote);
    connect(_ui->confirmNote, &QAbstractButton::clicked, this, &ShareLinkWidget::slotCreateNote);
    connect(_ui->confirmExpirationDate, &QAbstractButton::clicked, this, &ShareLinkWidget::slotSetExpireDate);
    // Typing a date changes it digit by digit: only the finished date goes to the server.
    connect(_ui->calendar, &QDateTimeEdit::dateChanged, this, [this] { _expireDateEdited = true; });
    connect(_ui->calendar, &QAbstractSpinBox::editingFinished, this, &ShareLinkWidget::slotExpireDateEditingFinished);
    // Lets eventFilter() see Escape and focus changes before the calendar acts on them.
    _ui->calendar->installEventFilter(this);

    _ui->errorLabel->hide();

    if (!_account->capabilities().sharePublicLink())
        qCWarning(lcShareLink) << "Link shares have been disabled";
    else if (!(maxSharingPermissions & PermissionShare))
        qCWarning(lcShareLink) << "The file can not be shared because it was shared without sharing permission.";

    _ui->enableShareLink->setChecked(false);
    _ui->shareLinkToolButton->setEnabled(false);
    _ui->shareLinkToolButton->hide();

    _namesSupported = _account->capabilities().sharePublicLinkMultiple();

    // No link is set yet, so these calls merely hide the fields; with a link, switching an option
    // off would send a request.
    togglePasswordOptions(false);
    toggleExpireDateOptions(false);
    toggleNoteOptions(false);

    if (sharePath.isEmpty())
        qCWarning(lcShareLink) << "Unable to share files not in a sync folder.";
}

ShareLinkWidget::~ShareLinkWidget()
{
    delete _ui;
}

void ShareLinkWidget::setLinkShare(QSharedPointer<LinkShare> linkShare)
{
    _linkShare = std::move(linkShare);
}

void ShareLinkWidget::startAnimation()
{
    // The dialog's signal and the row's own requests can both ask for a start, so one that is
    // already running is left alone.
    if (!_ui->progressIndicator->isAnimated())
        _ui->progressIndicator->startAnimation();
}

void ShareLinkWidget::stopAnimation()
{
    _ui->progressIndicator->stopAnimation();
}

void ShareLinkWidget::slotToggleAnimation(bool start)
{
    if (start)
        startAnimation();
    else
        stopAnimation();
}

// Call once, after setLinkShare(): the link is dereferenced at once, and a second call would
// double the connections and the menu.
void ShareLinkWidget::setupUiOptions()
{
    connect(_linkShare.data(), &LinkShare::expireDateSet, this, &ShareLinkWidget::slotExpireDateSet);
    connect(_linkShare.data(), &LinkShare::noteSet, this, &ShareLinkWidget::slotNoteSet);
    connect(_linkShare.data(), &LinkShare::passwordSet, this, &ShareLinkWidget::slotPasswordSet);
    connect(_linkShare.data(), &LinkShare::passwordSetError, this, &ShareLinkWidget::slotPasswordSetError);

    const QDate expireDate = _linkShare->getExpireDate().isValid() ? _linkShare->getExpireDate() : QDate();
    const Capabilities capabilities = _account->capabilities();

    _linkContextMenu = new QMenu(this);

    _passwordProtectLinkAction = _linkContextMenu->addAction(tr("Password Protect"));
    _passwordProtectLinkAction->setCheckable(true);
    if (_linkShare->isPasswordSet()) {
        // setChecked() does not fire QMenu::triggered, so ticking an entry from code sends nothing
        // to the server. The same holds for the other ticks set in this file.
        _passwordProtectLinkAction->setChecked(true);
        _ui->lineEdit_password->setPlaceholderText(QStringLiteral("********"));
        togglePasswordOptions(true);
    }
    // The user may not remove an enforced password.
    if (capabilities.sharePublicLinkEnforcePassword()) {
        _passwordProtectLinkAction->setChecked(true);
        // A disabled entry cannot be unticked, which keeps the user from reaching the branch of
        // togglePasswordOptions() that removes the password.
        _passwordProtectLinkAction->setEnabled(false);
    }

    _expirationDateLinkAction = _linkContextMenu->addAction(tr("Expiration Date"));
    _expirationDateLinkAction->setCheckable(true);
    if (capabilities.sharePublicLinkEnforceExpireDate()) {
        // A new maximum can move the calendar's date, and the resulting dateChanged would count as
        // an edit by the user. With a limit of 7 days on 10 March, the latest date offered is 17
        // March.
        const QSignalBlocker blocker(_ui->calendar);
        _ui->calendar->setMaximumDate(QDate::currentDate().addDays(capabilities.sharePublicLinkExpireDateDays()));
        _expirationDateLinkAction->setChecked(true);
        _expirationDateLinkAction->setEnabled(false);
    }
    if (!expireDate.isNull()) {
        showExpireDate(expireDate);
        _expirationDateLinkAction->setChecked(true);
        // Shown directly and not through toggleExpireDateOptions(), which would also pull the
        // keyboard focus to the calendar.
        _ui->calendar->setVisible(true);
        _ui->expirationLabel->setVisible(true);
        _ui->confirmExpirationDate->setVisible(true);
    }

    _unshareLinkAction = _linkContextMenu->addAction(QIcon(QStringLiteral(":/client/resources/delete.png")), tr("Unshare"));

    _ui->enableShareLink->setIcon(QIcon(QStringLiteral(":/client/resources/copy.svg")));
    // Without this, a click would ask for another link as well as copying this one.
    disconnect(_ui->enableShareLink, &QAbstractButton::clicked, this, &ShareLinkWidget::slotCreateShareLink);
    connect(_ui->enableShareLink, &QAbstractButton::clicked, this, &ShareLinkWidget::slotCopyLinkShare);

    connect(_linkContextMenu, &QMenu::triggered, this, &ShareLinkWidget::slotLinkContextMenuActionTriggered);
    // Going to the menu leaves a changed date behind, unsent.
    connect(_linkContextMenu, &QMenu::aboutToShow, this, [this] {
        if (_expireDateEdited)
            showLinkExpireDate();
    });
    _ui->shareLinkToolButton->setMenu(_linkContextMenu);
    _ui->shareLinkToolButton->setEnabled(true);
    _ui->enableShareLink->setEnabled(true);
    _ui->shareLinkToolButton->show();

    customizeStyle();
}

void ShareLinkWidget::slotCreateShareLink(bool)
{
    // Runs until the server answers: an error or a password demand stops it, and a new link
    // replaces this row.
    startAnimation();
    emit createLinkShare();
}

void ShareLinkWidget::slotCopyLinkShare(bool)
{
    QApplication::clipboard()->setText(_linkShare->getLink().toString());
}

void ShareLinkWidget::slotLinkContextMenuActionTriggered(QAction *action)
{
    // A checkable entry has already changed its tick when this signal arrives, so isChecked() is
    // the state the user wants.
    if (action == _passwordProtectLinkAction)
        togglePasswordOptions(action->isChecked());
    else if (action == _expirationDateLinkAction)
        toggleExpireDateOptions(action->isChecked());
    else if (action == _unshareLinkAction)
        confirmAndDeleteShare();
}

// Switching on just shows the field, and the password goes out later through slotCreatePassword().
// Switching off removes the password from the link at once; without a link it only hides the
// field.
void ShareLinkWidget::togglePasswordOptions(bool enable)
{
    _ui->passwordLabel->setVisible(enable);
    _ui->lineEdit_password->setVisible(enable);
    _ui->confirmPassword->setVisible(enable);
    if (enable) {
        _ui->lineEdit_password->setFocus();
    } else if (_linkShare) {
        startAnimation();
        _ui->errorLabel->hide();
        // An empty password stands for removal. The answer arrives in slotPasswordSet() or
        // slotPasswordSetError().
        _linkShare->setPassword(QString());
    }
}

void ShareLinkWidget::toggleExpireDateOptions(bool enable)
{
    // Set first: hiding the calendar ends its editing.
    _expireDateEdited = false;
    _ui->expirationLabel->setVisible(enable);
    _ui->calendar->setVisible(enable);
    _ui->confirmExpirationDate->setVisible(enable);
    if (enable) {
        // No earliest date is set on the calendar: it would refuse the first digit of many a later day while
        // it is typed.
        showLinkExpireDate();
        _ui->calendar->setFocus();
    } else if (_linkShare) {
        startAnimation();
        _ui->errorLabel->hide();
        // A null date removes the expiry. slotExpireDateSet() reports success; after a refusal,
        // slotServerError() brings the fields back through showLinkExpireDate().
        _linkShare->setExpireDate(QDate());
    }
}

void ShareLinkWidget::showExpireDate(const QDate &date)
{
    // The server's date, even one the range offered for new dates would not hold; nothing is sent back.
    const QSignalBlocker blocker(_ui->calendar);
    // The calendar does not take a date beyond its maximum: with a limit of 17 March and a link
    // that runs to 30 April, the limit first moves to 30 April.
    if (date > _ui->calendar->maximumDate())
        _ui->calendar->setMaximumDate(date);
    _ui->calendar->setDate(date);
    _expireDateEdited = false;
}

// Drops what the user typed and returns to the link's state. It serves Escape, opening the menu, a
// date that is too early and a server error alike.
void ShareLinkWidget::showLinkExpireDate()
{
    const QDate date = _linkShare ? _linkShare->getExpireDate() : QDate();
    if (!date.isValid()) {
        // Offered, not sent: the date goes out once the user changes or confirms it.
        showExpireDate(QDate::currentDate().addDays(1));
        return;
    }
    showExpireDate(date);
    // A refused removal leaves the date in place: show it so.
    if (_expirationDateLinkAction && !_expirationDateLinkAction->isChecked()) {
        _expirationDateLinkAction->setChecked(true);
        _ui->expirationLabel->setVisible(true);
        _ui->calendar->setVisible(true);
        _ui->confirmExpirationDate->setVisible(true);
    }
}

bool ShareLinkWidget::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != _ui->calendar)
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::KeyPress:
        // The first Escape only undoes the edit, and returning true keeps it from the dialog,
        // which would close. The undo clears the flag, so a second Escape passes through.
        if (_expireDateEdited && static_cast<QKeyEvent *>(event)->matches(QKeySequence::Cancel)) {
            showLinkExpireDate();
            return true;
        }
        break;
    case QEvent::FocusIn:
        // Clears a mark left from an earlier loss of focus, so that it cannot swallow the end of
        // the new edit.
        _expireDateSetAside = false;
        break;
    case QEvent::FocusOut:
        // The calendar ends its editing on any loss of focus, right after this filter. Moving on
        // by Tab, mouse or shortcut means the user is done with the date; other reasons, such as
        // switching to another window, mark it as set aside so that it is not sent.
        switch (static_cast<QFocusEvent *>(event)->reason()) {
        case Qt::TabFocusReason:
        case Qt::BacktabFocusReason:
        case Qt::MouseFocusReason:
        case Qt::ShortcutFocusReason:
            break;
        default:
            _expireDateSetAside = true;
            break;
        }
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void ShareLinkWidget::toggleNoteOptions(bool enable)
{
    // Notes are not offered: the row stays hidden whatever is asked.
    _ui->noteLabel->setVisible(false);
    _ui->textEdit_note->setVisible(false);
    _ui->confirmNote->setVisible(false);
    if (enable)
        _ui->textEdit_note->setFocus();
    else if (_linkShare)
        _linkShare->setNote(QString());
}

// Reached by Return in the field and by the confirm button. With a link it changes that link's
// password; without one it asks for a new link protected by the typed password.
void ShareLinkWidget::slotCreatePassword()
{
    if (!_linkShare) {
        // The row without a link asked for a password only after the server refused a link without one.
        const QString password = _ui->lineEdit_password->text();
        // A hidden field means that no password has been asked for yet, so there is nothing to
        // send.
        if (_ui->lineEdit_password->isHidden() || password.isEmpty())
            return;
        startAnimation();
        _ui->errorLabel->hide();
        _ui->lineEdit_password->clear();
        emit createLinkShareWithPassword(password);
        return;
    }
    // An empty field is no password: removing one is unticking "Password Protect".
    const QString password = _ui->lineEdit_password->text();
    if (password.isEmpty())
        return;
    startAnimation();
    _ui->errorLabel->hide();
    _linkShare->setPassword(password);
}

void ShareLinkWidget::slotPasswordSet()
{
    // The typed text is cleared after success. Asterisks in the placeholder then show that a
    // password exists; their number is fixed and says nothing about its length.
    _ui->lineEdit_password->setText(QString());
    if (_linkShare && _linkShare->isPasswordSet()) {
        _ui->lineEdit_password->setPlaceholderText(QStringLiteral("********"));
        _ui->lineEdit_password->setEnabled(true);
    } else {
        _ui->lineEdit_password->setPlaceholderText(QString());
    }
    stopAnimation();
}

void ShareLinkWidget::slotPasswordSetError(int code, const QString &message)
{
    // Goes first, as it stops the busy indicator and shows the reason; the steps below just bring
    // the fields back in line with the link.
    slotServerError(code, message);
    // A refused removal leaves the link protected: show it so.
    if (_linkShare && _linkShare->isPasswordSet() && _passwordProtectLinkAction
        && !_passwordProtectLinkAction->isChecked()) {
        _passwordProtectLinkAction->setChecked(true);
        _ui->passwordLabel->setVisible(true);
        _ui->lineEdit_password->setVisible(true);
        _ui->confirmPassword->setVisible(true);
    }
    _ui->lineEdit_password->setFocus();
}

void ShareLinkWidget::slotCreateNote()
{
    // Notes are not offered; nothing is sent from here.
}

void ShareLinkWidget::slotNoteSet()
{
    stopAnimation();
}

void ShareLinkWidget::slotSetExpireDate()
{
    // Cleared before sending, so that a refusal finds no edit in progress and slotServerError()
    // puts the link's own date back.
    _expireDateEdited = false;
    if (!_linkShare)
        return;
    const QDate date = _ui->calendar->date();
    // Today is too early as well: on 10 March the first date accepted is 11 March. A refused
    // choice is replaced by the link's date, or by tomorrow if it has none.
    if (date <= QDate::currentDate()) {
        _ui->errorLabel->setText(tr("Choose a date after today."));
        _ui->errorLabel->show();
        showLinkExpireDate();
        return;
    }
    startAnimation();
    _ui->errorLabel->hide();
    _linkShare->setExpireDate(date);
}

void ShareLinkWidget::slotExpireDateEditingFinished()
{
    // Reads the mark and clears it in one step, so it holds back a single end of editing. The edit
    // flag stays set, and the date can still go out when the user returns and finishes.
    if (std::exchange(_expireDateSetAside, false))
        return;
    // Passing through the calendar without changing it sends nothing.
    if (_expireDateEdited)
        slotSetExpireDate();
}

void ShareLinkWidget::slotExpireDateSet()
{
    stopAnimation();
    // Shows the date the link now holds, not the one typed. After a removal there is none, and the
    // calendar stays as it is.
    if (_linkShare && _linkShare->getExpireDate().isValid())
        showExpireDate(_linkShare->getExpireDate());
}

// Asks first and deletes later: open() returns at once, and the answer is handled in the lambda.
// The name is escaped because the text is HTML; a link named "<b>" would otherwise vanish into the
// markup.
void ShareLinkWidget::confirmAndDeleteShare()
{
    auto messageBox = new QMessageBox(QMessageBox::Question, tr("Confirm Link Share Deletion"),
        tr("<p>Do you really want to delete the public link share <i>%1</i>?</p>"
           "<p>Note: This action cannot be undone.</p>")
            .arg(shareName().toHtmlEscaped()),
        QMessageBox::NoButton, this);
    QPushButton *yesButton = messageBox->addButton(tr("Delete"), QMessageBox::YesRole);
    messageBox->addButton(tr("Cancel"), QMessageBox::NoRole);
    messageBox->setAttribute(Qt::WA_DeleteOnClose);

    connect(messageBox, &QMessageBox::finished, this, [messageBox, yesButton, this]() {
        // The link is tested again, since it may have been deleted while the question was open.
        // Closing the box without pressing Delete changes nothing.
        if (messageBox->clickedButton() == yesButton && _linkShare) {
            startAnimation();
            _linkShare->deleteShare();
        }
    });
    messageBox->open();
}

QString ShareLinkWidget::shareName() const
{
    // Needs a link. A given name comes first; without one, the token tells links apart where the
    // server allows several, and a general text does elsewhere.
    const QString name = _linkShare->getName();
    if (!name.isEmpty())
        return name;
    if (_namesSupported)
        return _linkShare->getToken();
    return tr("Public link");
}

void ShareLinkWidget::slotDeleteShareFetched()
{
    stopAnimation();
    // Released before the options are switched off: with the link still set, those calls would
    // send changes for a share that no longer exists.
    _linkShare.reset();
    togglePasswordOptions(false);
    toggleNoteOptions(false);
    toggleExpireDateOptions(false);
    // Comes last, as the dialog answers by taking this row out of its layout and its list.
    emit deleteLinkShare();
}

void ShareLinkWidget::slotCreateShareRequiresPassword(const QString &message)
{
    startAnimation();
    // Makes the field visible, which is also what allows slotCreatePassword() to act on a row
    // without a link.
    togglePasswordOptions(true);
    if (!message.isEmpty()) {
        _ui->errorLabel->setText(message);
        _ui->errorLabel->show();
    }
    _ui->lineEdit_password->setFocus();
}

// Shared end of failed requests, for the link as for _manager. It does not touch the password
// field, so a refused password can be corrected.
void ShareLinkWidget::slotServerError(int code, const QString &message)
{
    stopAnimation();
    qCWarning(lcSharing) << "Error from server" << code << logExcerpt(message);
    _ui->errorLabel->setText(shareErrorText(code, message));
    _ui->errorLabel->show();
    // A refused date leaves the link's own date in place; a date the user is still changing stays.
    if (!_expireDateEdited)
        showLinkExpireDate();
}

void ShareLinkWidget::slotStyleChanged()
{
    customizeStyle();
}

void ShareLinkWidget::customizeStyle()
{
    // The entry exists only after setupUiOptions(), whereas a style change may come at any time.
    if (_unshareLinkAction)
        _unshareLinkAction->setIcon(Theme::createColorAwareIcon(QStringLiteral(":/client/resources/delete.png")));
    _ui->enableShareLink->setIcon(Theme::createColorAwareIcon(QStringLiteral(":/client/resources/copy.svg")));
    _ui->shareLinkToolButton->setIcon(Theme::createColorAwareIcon(QStringLiteral(":/client/resources/more.svg")));
    _ui->confirmNote->setIcon(Theme::createColorAwareIcon(QStringLiteral(":/client/resources/confirm.svg")));
    _ui->confirmPassword->setIcon(Theme::createColorAwareIcon(QStringLiteral(":/client/resources/confirm.svg")));
    _ui->confirmExpirationDate->setIcon(Theme::createColorAwareIcon(QStringLiteral(":/client/resources/confirm.svg")));
    _ui->shareLinkIconLabel->setPixmap(Theme::createColorAwarePixmap(QStringLiteral(":/client/resources/public.svg")));
}

} // namespace KZM
