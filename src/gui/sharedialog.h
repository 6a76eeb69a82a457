#pragma once

#include "accountstate.h"
#include "sharemanager.h"

#include <QDialog>
#include <QList>
#include <QMetaType>
#include <QPointer>
#include <QSharedPointer>
#include <QVariantMap>

namespace KZM {

/** The page a share dialog opens on. */
enum ShareDialogStartPage {
    UsersAndGroups = 0,
};

namespace Ui {
    class ShareDialog;
}

class ShareLinkWidget;
class ShareUserGroupWidget;

/**
 * The window in which the user shares one item of a sync folder: the item's icon, name and server folder, and,
 * once the server confirmed that it may be shared, the user and group pane and one row per public link.
 */
class ShareDialog : public QDialog
{
    Q_OBJECT
public:
    ShareDialog(QPointer<AccountState> accountState, const QString &sharePath, const QString &localPath,
        SharePermissions maxSharingPermissions, const QByteArray &numericFileId, ShareDialogStartPage startPage,
        QWidget *parent = nullptr);
    ~ShareDialog() override;

Q_SIGNALS:
    void toggleAnimation(bool start);
    void styleChanged();

protected:
    void changeEvent(QEvent *event) override;

public Q_SLOTS:
    void done(int r) override;

private Q_SLOTS:
    void slotPropfindReceived(const QVariantMap &result);
    void slotPropfindError();
    void slotThumbnailFetched(int statusCode, const QByteArray &reply);
    void slotAccountStateChanged(int state);
    void slotSharesFetched(const QList<QSharedPointer<KZM::Share>> &shares);
    void slotAddLinkShareWidget(const QSharedPointer<KZM::LinkShare> &linkShare);
    void slotDeleteShare();
    void slotCreateLinkShare();
    void slotLinkCreationRefused(int code, const QString &message);

private:
    void showSharingUi();
    /** A line under the header in place of the sharing controls. */
    void showNotice(const QString &text);
    /** The line for a server that offers no way to share the item. */
    void showSharingUnavailable();
    void addLinkShareWidget(const QSharedPointer<LinkShare> &linkShare);
    void initLinkShareWidget();
    void removeLinkRow(ShareLinkWidget *row);

    Ui::ShareDialog *_ui;
    QPointer<AccountState> _accountState;
    QString _sharePath;
    QString _localPath;
    SharePermissions _maxSharingPermissions;
    QString _privateLinkUrl;
    ShareDialogStartPage _startPage;
    ShareManager *_manager = nullptr;
    QList<ShareLinkWidget *> _linkWidgetList;
    ShareLinkWidget *_emptyShareLinkWidget = nullptr;
    ShareUserGroupWidget *_userGroupWidget = nullptr;
    bool _sharingUiShown = false;
};

} // namespace KZM

Q_DECLARE_METATYPE(KZM::ShareDialogStartPage)
