#pragma once

#include "sharemanager.h"

#include <QImage>
#include <QSharedPointer>
#include <QWidget>

class QAction;
class QMenu;

namespace KZM {

namespace Ui {
    class ShareUserLine;
}

/**
 * One user, group or remote share in the sharing pane's list: the recipient with an avatar, "can edit" and a
 * menu with the finer permissions and "Unshare". The row is disabled while a change is on its way; after the
 * server confirmed a deletion it shrinks away and deletes itself.
 */
class ShareUserLine : public QWidget
{
    Q_OBJECT
public:
    ShareUserLine(QSharedPointer<Share> share, SharePermissions maxSharingPermissions, bool isFile, QWidget *parent = nullptr);
    ~ShareUserLine() override;

    QSharedPointer<Share> share() const;

public Q_SLOTS:
    void slotStyleChanged();

Q_SIGNALS:
    void resizeRequested();
    void visualDeletionDone();

private Q_SLOTS:
    void slotPermissionsChanged();
    void slotEditPermissionsChanged();
    void slotDeleteAnimationFinished();
    void slotShareDeleted();
    void slotPermissionsSet();
    void slotAvatarLoaded(QImage avatar);
    void slotServerError(int code, const QString &message);

private:
    // Not a slot, so that the form's automatic connections do not look for a button of that name.
    void on_deleteShareButton_clicked();
    /** The rights "can edit" stands for. */
    SharePermissions editPermissions() const;
    void displayPermissions();
    void loadAvatar();
    void customizeStyle();

    Ui::ShareUserLine *_ui;
    QSharedPointer<Share> _share;
    bool _isFile;
    QMenu *_permissionMenu;
    QAction *_permissionReshare;
    QAction *_deleteShareButton;
    QAction *_permissionCreate = nullptr;
    QAction *_permissionChange = nullptr;
    QAction *_permissionDelete = nullptr;
};

} // namespace KZM
