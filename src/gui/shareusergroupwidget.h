#pragma once

#include "sharemanager.h"

#include <QTimer>
#include <QWidget>

class QCompleter;
class QModelIndex;
class QScrollArea;

namespace KZM {

namespace Ui {
    class ShareUserGroupWidget;
}

class ShareeModel;

/**
 * The share dialog's part for users, groups and users of other servers: a line with completions from the
 * server's sharee search, and the list of the item's shares, which it puts into its parent's scroll area
 * named "scrollArea". It lists and creates shares through a share manager of its own.
 */
class ShareUserGroupWidget : public QWidget
{
    Q_OBJECT
public:
    ShareUserGroupWidget(AccountPtr account, const QString &sharePath, const QString &localPath,
        SharePermissions maxSharingPermissions, const QString &privateLinkUrl, QWidget *parent = nullptr);
    ~ShareUserGroupWidget() override;

public Q_SLOTS:
    void getShares();
    void slotStyleChanged();

Q_SIGNALS:
    void styleChanged();

private Q_SLOTS:
    void slotSharesFetched(const QList<QSharedPointer<KZM::Share>> &shares);
    void on_shareeLineEdit_textChanged(const QString &text);
    void searchForSharees();
    void slotLineEditTextEdited(const QString &text);
    void slotLineEditReturn();
    void slotCompleterActivated(const QModelIndex &index);
    void slotCompleterHighlighted(const QModelIndex &index);
    void slotShareesReady();
    void slotAdjustScrollWidgetSize();
    void displayError(int code, const QString &message);

private:
    void customizeStyle();

    Ui::ShareUserGroupWidget *_ui;
    QScrollArea *_parentScrollArea = nullptr;
    AccountPtr _account;
    QString _sharePath;
    QString _localPath;
    SharePermissions _maxSharingPermissions;
    QString _privateLinkUrl;
    QCompleter *_completer;
    ShareeModel *_completerModel;
    QTimer _completionTimer;
    bool _isFile;
    bool _disableCompleterActivated = false;
    ShareManager *_manager;
};

} // namespace KZM
