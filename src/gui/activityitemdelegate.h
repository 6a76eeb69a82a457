#pragma once

#include <QStyledItemDelegate>

namespace KZM {

/**
 * Draws one row of the activity list from the model's roles: icon, subject, message and date, and, by kind,
 * a text button and an icon button at the right; turns releases of the mouse on those buttons into
 * primaryButtonClickedOnItemView() and secondaryButtonClickedOnItemView(). Each row's buttons are placed from
 * that row alone, the same way for drawing and for clicks. Main thread only.
 */
class ActivityItemDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    static int iconHeight();
    static int rowHeight();

    /** What a row's text button does. A notification whose button would do nothing has none. */
    enum class PrimaryAction {
        None,
        OpenLink, ///< the row's link, in the browser
        SendFirstAction, ///< the first of the row's actions: accepting a remote share
    };
    static PrimaryAction primaryAction(const QModelIndex &index);
    /**
     * The row's link where it may be opened in the browser (a notification's only when it is a web page); empty
     * otherwise. A share's text button accepts it; its link is then offered on the row's menu.
     */
    static QUrl openableLink(const QModelIndex &index);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    /** Width 0, height rowHeight(), for every row. */
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
        const QModelIndex &index) override;

Q_SIGNALS:
    void primaryButtonClickedOnItemView(const QModelIndex &index);
    void secondaryButtonClickedOnItemView(const QModelIndex &index);

private:
    /** Where a row's buttons go; an empty rectangle for a button the row does not have. */
    struct Buttons
    {
        QRect primary;
        QString primaryText;
        QRect secondary;
        QString secondaryIcon;
        /** Width kept free for the buttons at the right of the texts. */
        int reserved = 0;
    };
    static Buttons buttons(const QStyleOptionViewItem &option, const QModelIndex &index);

    static int _margin;
    static int _iconHeight;
    static const QString _remote_share;
    static const QString _call;
};

} // namespace KZM
