#pragma once

#include <QIcon>
#include <QPersistentModelIndex>
#include <QStyledItemDelegate>

class QFontMetrics;

namespace KZM {

/**
 * Paints the rows of an account page's folder tree: a sync folder as a block with status icon, header,
 * status or progress, conflict and error boxes and an options button; the add-folder row as a push button;
 * subfolder and label rows the standard way. Reads the model only through ItemRole and
 * FolderStatusModel::classify(). Main thread only.
 */
class FolderStatusDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    FolderStatusDelegate();

    // The numbers are shared with the model and the account page; keep them.
    enum ItemRole {
        AliasRole = Qt::UserRole + 100,
        HeaderTextRole,
        LocalPathRole,
        RemotePathRole,
        ConflictTextsRole,
        ErrorTextsRole,
        PausedRole,
        StatusIconRole,
        AccountConnectedRole,
        OverallPercentRole,
        OverallTextRole,
        ItemTextRole,
        WarningCountRole,
        SyncRunningRole,
        SyncTimeRole,
        AddButtonRole,
        StatusTextRole, ///< the line under the header while no progress shows
    };

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
        const QModelIndex &index) override;
    /** Over the conflict and error boxes, whose lines are shortened at the end: their whole texts. */
    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
        const QModelIndex &index) override;

    static QString addFolderText();
    /** Height of a sync folder row without conflict or error boxes. */
    static int rootFolderHeightWithoutErrors(const QFontMetrics &fm, const QFontMetrics &aliasFm);
    /**
     * Where the add-folder button sits inside a row of rectangle @p within, in the view @p view (whose screen
     * decides how wide the button's text is drawn; none: the primary screen's default).
     */
    static QRect addButtonRect(QRect within, Qt::LayoutDirection direction, const QWidget *view = nullptr);
    /** Where the options button of a sync folder row of rectangle @p within sits. */
    static QRect optionsButtonRect(QRect within, Qt::LayoutDirection direction);
    /** The area of the conflict and error boxes of a sync folder row. */
    static QRect errorsListRect(QRect within);

    /** The row whose add-folder button is held down; invalid when none. */
    QModelIndex pressedIndex() const { return _pressedIndex; }

private:
    QIcon _iconMore;
    QPersistentModelIndex _pressedIndex;
};

} // namespace KZM
