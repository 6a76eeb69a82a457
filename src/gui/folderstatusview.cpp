/*
 * Narrows the add-folder row to its button: visualRect() returns just the button's rectangle for
 * that row, and indexAt() relies on it to give an invalid index for a point elsewhere in the row.
 */
#include "folderstatusview.h"

#include "folderstatusdelegate.h"

namespace KZM {

FolderStatusView::FolderStatusView(QWidget *parent)
    : QTreeView(parent)
{
}

QModelIndex FolderStatusView::indexAt(const QPoint &point) const
{
    const QModelIndex index = QTreeView::indexAt(point);
    if (index.data(FolderStatusDelegate::AddButtonRole).toBool() && !visualRect(index).contains(point))
        return {};
    return index;
}

QRect FolderStatusView::visualRect(const QModelIndex &index) const
{
    const QRect rect = QTreeView::visualRect(index);
    if (index.data(FolderStatusDelegate::AddButtonRole).toBool())
        return FolderStatusDelegate::addButtonRect(rect, layoutDirection(), this);
    return rect;
}

} // namespace KZM
