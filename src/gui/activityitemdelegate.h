#pragma once

#include <QStyledItemDelegate>

namespace KZM {

/**
 * Draws one row of the activity list from the model's roles: icon, subject, message and date, and, by kind,
 * a text button and an icon button at the right; turns releases of the mouse on those buttons into
 * primaryButtonClickedOnItemView() and secondaryButtonClickedOnItemView(). Its layout numbers are shared by all
 * rows (the hit test uses what the row painted last left). Main thread only.
 */
class ActivityItemDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    static int iconHeight();
    static int rowHeight();

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    /** Width 0, height rowHeight(), for every row. */
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
        const QModelIndex &index) override;

Q_SIGNALS:
    void primaryButtonClickedOnItemView(const QModelIndex &index);
    void secondaryButtonClickedOnItemView(const QModelIndex &index);

private:
    static int _margin;
    static int _iconHeight;
    static int _primaryButtonWidth;
    static int _secondaryButtonWidth;
    static int _spaceBetweenButtons;
    static int _buttonHeight;
    static const QString _remote_share;
    static const QString _call;
};

} // namespace KZM
