/*
 * Shows one share as a row and turns clicks into changes of its permission set. The share object
 * holds the truth: a click disables the row, derives a complete new set from the share's current
 * one and hands it over. The share's signals then redraw the controls from it and enable the row
 * again, after success and failure alike. A confirmed deletion takes another path, through a
 * shrinking animation to the signals that let the surrounding list adjust and reload. The allowed
 * maximum is kept only as the enabled state of the controls.
 */
#include "shareuserline.h"
#include "ui_shareuserline.h"

#include "avatarjob.h"
#include "logger.h"
#include "theme.h"
#include "utility.h"

#include <QCryptographicHash>
#include <QMenu>
#include <QPropertyAnimation>

namespace KZM {

ShareUserLine::ShareUserLine(QSharedPointer<Share> share, SharePermissions maxSharingPermissions, bool isFile, QWidget *parent)
    : QWidget(parent)
    , _ui(new Ui::ShareUserLine)
    , _share(std::move(share))
    , _isFile(isFile)
{
    _ui->setupUi(this);

    _ui->sharedWith->setElideMode(Qt::ElideRight);
    _ui->sharedWith->setText(_share->getShareWith()->format());

    // "can edit" needs every permission it stands for.
    bool enabled = maxSharingPermissions & PermissionUpdate;
    // With a maximum of 1 + 2 + 4 = 7 a file can be edited, but a folder cannot, because delete
    // (8) is missing.
    if (!_isFile)
        enabled = enabled && (maxSharingPermissions & PermissionCreate) && (maxSharingPermissions & PermissionDelete);
    _ui->permissionsEdit->setEnabled(enabled);
    // clicked comes from the user and not from setCheckState, so displayPermissions can set the
    // box without sending a change.
    connect(_ui->permissionsEdit, &QAbstractButton::clicked, this, &ShareUserLine::slotEditPermissionsChanged);

    _permissionMenu = new QMenu(this);
    _permissionReshare = new QAction(tr("Can reshare"), this);
    _permissionReshare->setCheckable(true);
    _permissionReshare->setEnabled(maxSharingPermissions & PermissionShare);
    // The action carries its permission bit, which lets slotPermissionsChanged serve every
    // permission action through sender().
    _permissionReshare->setData(int(PermissionShare));
    _permissionMenu->addAction(_permissionReshare);
    connect(_permissionReshare, &QAction::triggered, this, &ShareUserLine::slotPermissionsChanged);

    _permissionMenu->addSeparator();
    _deleteShareButton = new QAction(tr("Unshare"), this);
    _permissionMenu->addAction(_deleteShareButton);
    connect(_deleteShareButton, &QAction::triggered, this, &ShareUserLine::on_deleteShareButton_clicked);

    // A file gets none of these three, and their pointers stay null. Code that uses them has to
    // check _isFile first.
    if (!_isFile) {
        auto addPermission = [&](const QString &text, SharePermission permission) {
            auto action = new QAction(text, this);
            action->setCheckable(true);
            action->setEnabled(maxSharingPermissions & permission);
            action->setData(int(permission));
            _permissionMenu->addAction(action);
            connect(action, &QAction::triggered, this, &ShareUserLine::slotPermissionsChanged);
            return action;
        };
        _permissionCreate = addPermission(tr("Can create"), PermissionCreate);
        _permissionChange = addPermission(tr("Can change"), PermissionUpdate);
        _permissionDelete = addPermission(tr("Can delete"), PermissionDelete);
    }

    _ui->permissionToolButton->setMenu(_permissionMenu);
    _ui->permissionToolButton->setPopupMode(QToolButton::InstantPopup);

    // Needs the actions created above, since it sets their check marks.
    displayPermissions();

    // Older servers cannot change the permissions of a remote share.
    if (_share->getShareType() == Share::ShareTypeRemote
        && _share->account()->serverVersionInt() < Account::makeServerVersion(9, 1, 0)) {
        _permissionReshare->setVisible(false);
        _ui->permissionToolButton->setVisible(false);
    }

    connect(_share.data(), &Share::permissionsSet, this, &ShareUserLine::slotPermissionsSet);
    connect(_share.data(), &Share::shareDeleted, this, &ShareUserLine::slotShareDeleted);
    connect(_share.data(), &Share::serverError, this, &ShareUserLine::slotServerError);

    // Hides the action only. A reshare bit the share already has is still kept by
    // slotEditPermissionsChanged.
    if (!_share->account()->capabilities().shareResharing())
        _permissionReshare->setVisible(false);

    loadAvatar();
    customizeStyle();
}

ShareUserLine::~ShareUserLine()
{
    delete _ui;
}

QSharedPointer<Share> ShareUserLine::share() const
{
    return _share;
}

// Used for showing the box as well as for changing it, so both agree on its meaning: 2 for a file,
// 2 + 4 + 8 = 14 for a folder.
SharePermissions ShareUserLine::editPermissions() const
{
    return _isFile ? SharePermissions(PermissionUpdate) : (PermissionUpdate | PermissionCreate | PermissionDelete);
}

// Draws the controls from the share and sends nothing, because setChecked and setCheckState emit
// neither triggered nor clicked.
void ShareUserLine::displayPermissions()
{
    const SharePermissions perm = _share->getPermissions();
    const SharePermissions editBits = editPermissions();

    // For a folder, 15 & 14 is 14 and gives checked; 7 & 14 is 6 and gives partial; 17 & 14 is 0
    // and gives unchecked, with the reshare mark set. Partial also makes a QCheckBox tristate, so
    // a later click can stop at partial, which slotEditPermissionsChanged turns into checked.
    if ((perm & editBits) == editBits)
        _ui->permissionsEdit->setCheckState(Qt::Checked);
    else if (!_isFile && (perm & editBits))
        _ui->permissionsEdit->setCheckState(Qt::PartiallyChecked);
    else if (perm & PermissionRead)
        _ui->permissionsEdit->setCheckState(Qt::Unchecked);

    _permissionReshare->setChecked(perm & PermissionShare);

    if (!_isFile) {
        _permissionCreate->setChecked(perm & PermissionCreate);
        _permissionChange->setChecked(perm & PermissionUpdate);
        _permissionDelete->setChecked(perm & PermissionDelete);
    }
}

// By now the box has its new state. For a folder share with 19, unchecking gives (19 & ~14) | 1 =
// 17; checking gives 17 + 14 = 31 if all three rights are allowed.
void ShareUserLine::slotEditPermissionsChanged()
{
    setEnabled(false);

    // A click never ends in the partial state.
    if (_ui->permissionsEdit->checkState() == Qt::PartiallyChecked)
        _ui->permissionsEdit->setCheckState(Qt::Checked);

    // Only the edit rights change; reshare and the rest stay as the server has them.
    SharePermissions permissions = (_share->getPermissions() & ~editPermissions()) | PermissionRead;
    if (_ui->permissionsEdit->checkState() == Qt::Checked) {
        if (_isFile) {
            permissions |= PermissionUpdate;
        } else {
            // The action's enabled state stands for the allowed maximum. Disabling the row above
            // does not change it, since a QAction is not disabled with its parent widget.
            if (_permissionChange->isEnabled())
                permissions |= PermissionUpdate;
            if (_permissionCreate->isEnabled())
                permissions |= PermissionCreate;
            if (_permissionDelete->isEnabled())
                permissions |= PermissionDelete;
        }
    }

    _share->setPermissions(permissions);
}

// Works only when called by an action's signal. The check comes before the row is disabled,
// because without a request no answer would enable it again.
void ShareUserLine::slotPermissionsChanged()
{
    auto action = qobject_cast<QAction *>(sender());
    if (!action)
        return;
    setEnabled(false);

    // Only the permission of the action changes.
    const SharePermissions permission(action->data().toInt());
    // Starts from the whole set, since the server receives the whole set. Checking "Can create" on
    // a share with 3 gives 3 + 4 = 7; unchecking "Can change" on 15 gives 13. Read is added each
    // time, so taking away the last other right leaves 1 and not 0.
    SharePermissions permissions = _share->getPermissions() | PermissionRead;
    if (action->isChecked())
        permissions |= permission;
    else
        permissions &= ~permission;

    _share->setPermissions(permissions);
}

// Drawn from the share and not from the click, so the box and the menu agree again: "can edit"
// changes up to three menu marks, and one menu mark can make the box partial.
void ShareUserLine::slotPermissionsSet()
{
    displayPermissions();
    setEnabled(true);
}

void ShareUserLine::slotServerError(int code, const QString &message)
{
    // A refused change leaves the share as it was: show that again and let the user retry.
    qCWarning(lcSharing) << "Error from server" << code << logExcerpt(message);
    // The click has already moved the check mark, so it has to be set back from the share.
    displayPermissions();
    // A tool tip that looks like markup is shown as rich text: the server's words are escaped into one.
    setToolTip(QLatin1String("<qt>") + Utility::escape(shareErrorText(code, message)) + QLatin1String("</qt>"));
    setEnabled(true);
}

// The row stays visible but disabled until the share reports its deletion, so a second "Unshare"
// cannot be chosen meanwhile.
void ShareUserLine::on_deleteShareButton_clicked()
{
    setEnabled(false);
    _share->deleteShare();
}

// Runs the maximum height down to 0 within half a second. It starts from the current height
// because the default maximum is far larger, and most of the time would pass without visible
// movement. Each step asks the list to resize with it.
void ShareUserLine::slotShareDeleted()
{
    auto animation = new QPropertyAnimation(this, "maximumHeight", this);
    animation->setDuration(500);
    animation->setStartValue(height());
    animation->setEndValue(0);
    connect(animation, &QAbstractAnimation::finished, this, &ShareUserLine::slotDeleteAnimationFinished);
    connect(animation, &QVariantAnimation::valueChanged, this, &ShareUserLine::resizeRequested);
    animation->start();
}

// The signals go out while the row still exists; deleteLater removes it once control is back in
// the event loop. The parent repaints after that, and the connection ends by itself if the parent
// goes first.
void ShareUserLine::slotDeleteAnimationFinished()
{
    emit resizeRequested();
    emit visualDeletionDone();
    deleteLater();
    if (QWidget *parentWidget = this->parentWidget())
        connect(this, &QObject::destroyed, parentWidget, qOverload<>(&QWidget::repaint));
}

void ShareUserLine::loadAvatar()
{
    const int avatarSize = 36;
    _ui->avatar->setMinimumSize(avatarSize, avatarSize);
    _ui->avatar->setMaximumSize(avatarSize, avatarSize);
    _ui->avatar->setAlignment(Qt::AlignCenter);

    // A colour of the recipient's own until the picture arrives.
    const QByteArray hash = QCryptographicHash::hash(_share->getShareWith()->format().toUtf8(), QCryptographicHash::Md5);
    // The first byte of the hash, 0 to 255, becomes a hue from 0 to 1: 51 gives 0.2. The same
    // recipient gets the same colour each time.
    const double hue = static_cast<quint8>(hash.at(0)) / 255.;
    const QColor background = QColor::fromHslF(hue, 0.7, 0.68);

    // Half of 36 is 18, and this radius turns the square label into a circle.
    const QString style = QStringLiteral("* {\n"
                                         "        color: #fff;\n"
                                         "        background-color: %1;\n"
                                         "        border-radius: %2px;\n"
                                         "        text-align: center;\n"
                                         "        line-height: %2px;\n"
                                         "        font-size: %2px;\n"
                                         "    }")
                              .arg(background.name(), QString::number(avatarSize / 2));
    _ui->avatar->setStyleSheet(style);

    const QString displayName = _share->getShareWith()->displayName();
    // An empty name has no first character to take, so the circle stays without a letter.
    _ui->avatar->setText(displayName.isEmpty() ? QString() : displayName.at(0).toUpper());

    // Groups and remote recipients keep the coloured letter.
    if (_share->getShareWith()->type() == Sharee::ShareeUser) {
        auto job = new AvatarJob(_share->account(), _share->getShareWith()->shareWith(), avatarSize, this);
        connect(job, &AvatarJob::avatarPixmap, this, &ShareUserLine::slotAvatarLoaded);
        job->start();
    }
}

// A null image leaves the letter in place. Otherwise the pixmap replaces the text, and the style
// is cleared so that its colour does not show around the round picture.
void ShareUserLine::slotAvatarLoaded(QImage avatar)
{
    if (avatar.isNull())
        return;
    avatar = AvatarJob::makeCircularAvatar(avatar);
    _ui->avatar->setPixmap(QPixmap::fromImage(avatar));
    _ui->avatar->setStyleSheet(QString());
}

void ShareUserLine::slotStyleChanged()
{
    customizeStyle();
}

// Needs the delete action, so the constructor calls it after building the menu. The bundled icon
// is used where the desktop theme has no "user-trash".
void ShareUserLine::customizeStyle()
{
    _ui->permissionToolButton->setIcon(Theme::createColorAwareIcon(QStringLiteral(":/client/resources/more.svg")));
    const QIcon deleteIcon = QIcon::fromTheme(QStringLiteral("user-trash"),
        Theme::createColorAwareIcon(QStringLiteral(":/client/resources/delete.png")));
    _deleteShareButton->setIcon(deleteIcon);
}

} // namespace KZM
