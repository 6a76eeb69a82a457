#pragma once

#include <QModelIndex>
#include <QObject>
#include <QPoint>
#include <QVector>

class QTreeView;

namespace KZM {

/**
 * Keeps the tool tip of a tree view current: while one is shown and the model changes the tool tip of the item
 * under the mouse, the new text replaces it. Follows the model the view has at construction only. A child of
 * its view.
 */
class ToolTipUpdater : public QObject
{
    Q_OBJECT
public:
    explicit ToolTipUpdater(QTreeView *treeView);

protected:
    bool eventFilter(QObject *obj, QEvent *ev) override;

private slots:
    void dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QVector<int> &roles);

private:
    QTreeView *_treeView;
    QPoint _toolTipPos;
};

} // namespace KZM
