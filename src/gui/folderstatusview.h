#pragma once

#include <QTreeView>

namespace KZM {

/** The account page's folder tree: beside the add-folder button its row hits nothing. */
class FolderStatusView : public QTreeView
{
    Q_OBJECT
public:
    explicit FolderStatusView(QWidget *parent = nullptr);

    QModelIndex indexAt(const QPoint &point) const override;
    QRect visualRect(const QModelIndex &index) const override;
};

} // namespace KZM
