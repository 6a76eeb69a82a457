#pragma once

#include "sharemanager.h"

#include <QSharedPointer>
#include <QWidget>

class QAction;
class QMenu;

namespace KZM {

Q_DECLARE_LOGGING_CATEGORY(lcShareLink)

namespace Ui {
    class ShareLinkWidget;
}

/**
 * One public-link row of the share dialog. Without a link share it only offers to create one; with one it
 * copies the link and lets the user set a password and an expiry date or delete the link, showing a busy
 * indicator while a request runs and the server's message in red when one is refused.
 */
class ShareLinkWidget : public QWidget
{
    Q_OBJECT
public:
    ShareLinkWidget(AccountPtr account, const QString &sharePath, const QString &localPath,
        SharePermissions maxSharingPermissions, QWidget *parent = nullptr);
    ~ShareLinkWidget() override;

    /** Attaches the link; setupUiOptions() then shows it. */
    void setLinkShare(QSharedPointer<LinkShare> linkShare);
    QSharedPointer<LinkShare> linkShare() const { return _linkShare; }
    void setupUiOptions();

public Q_SLOTS:
    void slotDeleteShareFetched();
    void slotToggleAnimation(bool start);
    void slotServerError(int code, const QString &message);
    void slotCreateShareRequiresPassword(const QString &message);
    void slotStyleChanged();

Q_SIGNALS:
    void createLinkShare();
    /** The row without a link: the server wants a password for a new link, and the user gave one. */
    void createLinkShareWithPassword(const QString &password);
    void deleteLinkShare();

private Q_SLOTS:
    void slotCreateShareLink(bool clicked);
    void slotCreatePassword();
    void slotPasswordSet();
    void slotPasswordSetError(int code, const QString &message);
    void slotCreateNote();
    void slotNoteSet();
    /** Sends the calendar's date, unless it is not after today (then the row says so). */
    void slotSetExpireDate();
    /**
     * Return, or the user moved on to another field: a date the user changed goes out. The window closing or
     * losing the focus, or a menu opening, sends nothing.
     */
    void slotExpireDateEditingFinished();
    void slotExpireDateSet();
    void slotLinkContextMenuActionTriggered(QAction *action);
    void slotCopyLinkShare(bool clicked);

protected:
    /** Escape in the calendar abandons a changed date; tells how the calendar lost the focus. */
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void togglePasswordOptions(bool enable);
    void toggleExpireDateOptions(bool enable);
    void toggleNoteOptions(bool enable);
    /** Shows @p date in the calendar without sending it. */
    void showExpireDate(const QDate &date);
    /**
     * Shows what the link has, dropping a date the user changed: its date (with the expiry row shown), or,
     * while it has none, the date offered for one.
     */
    void showLinkExpireDate();
    void confirmAndDeleteShare();
    QString shareName() const;
    void customizeStyle();
    void startAnimation();
    void stopAnimation();

    Ui::ShareLinkWidget *_ui;
    AccountPtr _account;
    QString _sharePath;
    QString _localPath;
    QSharedPointer<LinkShare> _linkShare;
    bool _namesSupported = true;
    /** The user changed the calendar's date since it was last sent or shown. */
    bool _expireDateEdited = false;
    /** The calendar lost the focus to no other field of the window: its editing is not finished. */
    bool _expireDateSetAside = false;
    QMenu *_linkContextMenu = nullptr;
    QAction *_passwordProtectLinkAction = nullptr;
    QAction *_expirationDateLinkAction = nullptr;
    QAction *_unshareLinkAction = nullptr;
};

} // namespace KZM
