/*
 * Draws and measures the rows of a folder list: a folder row with icon, texts, message boxes,
 * progress bar and options button, a row with a single push button, and plain rows left to
 * QStyledItemDelegate. FolderStatusModel::classify() picks the path in both sizeHint() and
 * paint(). The space one reserves must match what the other draws, so both build on the same font
 * helpers and rootFolderHeightWithoutErrors(), as do the functions that give the rectangles of the
 * options button and the message area. editorEvent() keeps the pressed index, which paint() reads
 * to show the push button sunken. Layout is computed left to right and mirrored by
 * QStyle::visualRect() just before use.
 */
#include "folderstatusdelegate.h"

#include "folderstatusmodel.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QTextDocument>
#include <QToolTip>

namespace KZM {

namespace {
    // Measuring and painting both take the alias font from here, so a change of size moves row
    // height and text together. The base font must have its size in points, as pointSize() gives
    // -1 for a font sized in pixels.
    QFont aliasFontOf(const QFont &base)
    {
        QFont f = base;
        f.setWeight(75);
        f.setPointSize(f.pointSize() + 2);
        return f;
    }

    // Needs a base font of more than 2 points, since setPointSize() takes positive sizes only: 9
    // points become 7.
    QFont progressFontOf(const QFont &base)
    {
        QFont f = base;
        f.setPointSize(f.pointSize() - 2);
        return f;
    }

    // The button's text is measured as the view draws it: a font takes its size in pixels from the screen the
    // view is on, which need not be the default one.
    QSize addButtonSize(const QStyleOption &common, const QWidget *view)
    {
        const QFont btnFont = view ? QFont(QApplication::font("QPushButton"), view) : QApplication::font("QPushButton");
        QStyleOptionButton opt;
        // Assigning through the base copies the common part, such as state, rectangle and palette,
        // while opt keeps its own option type, so the style still sees a push button.
        static_cast<QStyleOption &>(opt) = common;
        opt.text = FolderStatusDelegate::addFolderText();
        const QSize textSize = QFontMetrics(btnFont).size(Qt::TextSingleLine, opt.text);
        return QApplication::style()
            ->sizeFromContents(QStyle::CT_PushButton, &opt, textSize);
    }
}

FolderStatusDelegate::FolderStatusDelegate()
    : QStyledItemDelegate()
    , _iconMore(QStringLiteral(":/client/resources/more.svg"))
{
}

// addButtonSize() measures this text and paint() draws it, so the button fits its label in every
// translation.
QString FolderStatusDelegate::addFolderText()
{
    return tr("Add Folder Sync Connection");
}

// With an alias height of 20 and a normal height of 16 this gives 20 + 10 + 16 + 4 * 3 + 16 = 74.
// paint() steps down the row with the same margins and starts the first message box at that
// offset, so the two must change together.
int FolderStatusDelegate::rootFolderHeightWithoutErrors(const QFontMetrics &fm, const QFontMetrics &aliasFm)
{
    // top margin, header, margin, second line, margin, third line, bottom margin
    return aliasFm.height() + aliasFm.height() / 2 + fm.height() + (fm.height() / 4) * 3 + fm.height();
}

QSize FolderStatusDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const QFont aliasFont = aliasFontOf(option.font);
    const QFont font = option.font;
    const QFontMetrics fm(font);
    const QFontMetrics aliasFm(aliasFont);

    const auto *model = qobject_cast<const FolderStatusModel *>(index.model());
    // With another model the row counts as a subfolder row and gets the base class's size; paint()
    // likewise stops after the base painting.
    const FolderStatusModel::RowKind kind = model ? model->classify(index) : FolderStatusModel::SubfolderRow;
    switch (kind) {
    case FolderStatusModel::AddFolderRow: {
        QSize size = addButtonSize(option, option.widget);
        // The extra alias height becomes the space around the button, half above and half below,
        // because addButtonRect() centres it: a button 28 high with an alias height of 20 gives a
        // row of 48 and a button that starts 10 down.
        size.setHeight(size.height() + aliasFm.height());
        return size;
    }
    case FolderStatusModel::FolderRow: {
        int h = rootFolderHeightWithoutErrors(fm, aliasFm);
        const int margin = fm.height() / 4;
        // Each kind of message has its own box: one line per text, two margins of padding and one
        // margin of gap. With lines of 16 and a margin of 4, two texts add 12 + 32 = 44. An empty
        // list draws no box and so adds nothing.
        for (int role : { ConflictTextsRole, ErrorTextsRole }) {
            const QStringList texts = index.data(role).toStringList();
            if (!texts.isEmpty())
                h += margin * 3 + texts.count() * fm.height();
        }
        return { 0, h };
    }
    default:
        return QStyledItemDelegate::sizeHint(option, index);
    }
}

void FolderStatusDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyleOptionViewItem opt = option;
    if (index.data(AddButtonRole).toBool())
        opt.showDecorationSelected = false;
    // The base painting comes first, so that what follows lies on top of the row's background and
    // selection.
    QStyledItemDelegate::paint(painter, opt, index);

    const auto *model = qobject_cast<const FolderStatusModel *>(index.model());
    if (!model)
        return;
    const FolderStatusModel::RowKind kind = model->classify(index);

    if (kind == FolderStatusModel::AddFolderRow) {
        QStyleOptionButton btnOpt;
        static_cast<QStyleOption &>(btnOpt) = option;
        // The button looks sunken only while the pointer is over the row that editorEvent()
        // recorded as pressed; dragging off it raises the button again.
        if ((option.state & QStyle::State_Enabled) && (option.state & QStyle::State_MouseOver)
            && index == _pressedIndex) {
            btnOpt.state |= QStyle::State_Sunken;
        } else {
            btnOpt.state |= QStyle::State_Raised;
        }
        btnOpt.text = addFolderText();
        btnOpt.rect = addButtonRect(option.rect, option.direction, option.widget);
        painter->save();
        // The label is drawn in the push button font that addButtonSize() measured, not in the
        // row's font.
        painter->setFont(QApplication::font("QPushButton"));
        QApplication::style()->drawControl(QStyle::CE_PushButton, &btnOpt, painter, option.widget);
        painter->restore();
        return;
    }
    if (kind != FolderStatusModel::FolderRow)
        return;

    // The view uses one painter for many rows, so pen, brush and font changes must not leak out;
    // the matching restore() comes before the options button is drawn.
    painter->save();

    const QFont aliasFont = aliasFontOf(option.font);
    const QFont subFont = option.font;
    const QFont errorFont = subFont;
    const QFont progressFont = progressFontOf(subFont);
    const QFontMetrics subFm(subFont);
    const QFontMetrics aliasFm(aliasFont);
    const int aliasMargin = aliasFm.height() / 2;
    const int margin = subFm.height() / 4;

    const QIcon statusIcon = qvariant_cast<QIcon>(index.data(StatusIconRole));
    const QString aliasText = index.data(HeaderTextRole).toString();
    const QString pathText = index.data(LocalPathRole).toString();
    const QStringList conflictTexts = index.data(ConflictTextsRole).toStringList();
    const QStringList errorTexts = index.data(ErrorTextsRole).toStringList();
    const int overallPercent = index.data(OverallPercentRole).toInt();
    const QString overallString = index.data(OverallTextRole).toString();
    const QString itemString = index.data(ItemTextRole).toString();
    const int warningCount = index.data(WarningCountRole).toInt();
    const bool syncOngoing = index.data(SyncRunningRole).toBool();
    const QString statusText = index.data(StatusTextRole).toString();
    const bool accountConnected = index.data(AccountConnectedRole).toBool();

    QRect iconRect = option.rect;
    QRect aliasRect = option.rect;
    iconRect.setLeft(option.rect.left() + aliasMargin);
    iconRect.setTop(iconRect.top() + aliasMargin);

    aliasRect.setTop(aliasRect.top() + aliasMargin);
    aliasRect.setBottom(aliasRect.top() + aliasFm.height());
    aliasRect.setRight(aliasRect.right() - aliasMargin);

    QRect localPathRect = aliasRect;
    localPathRect.setTop(aliasRect.bottom() + margin);
    localPathRect.setBottom(localPathRect.top() + subFm.height());

    QRect remotePathRect = localPathRect;
    remotePathRect.setTop(localPathRect.bottom() + margin);
    remotePathRect.setBottom(remotePathRect.top() + subFm.height());

    // The icon is a square as high as the three text lines, so its size is known only once the
    // last line is placed, and the left edge of the texts only after that. With heights of 20 and
    // 16 in a row at 0, it runs from 10 to 70, is 61 wide, and the texts start at 80.
    iconRect.setBottom(remotePathRect.bottom());
    iconRect.setWidth(iconRect.height());
    const int iconSize = iconRect.width();

    const int nextToIcon = iconRect.right() + aliasMargin;
    aliasRect.setLeft(nextToIcon);
    localPathRect.setLeft(nextToIcon);
    remotePathRect.setLeft(nextToIcon);

    const QRect optionsButtonVisualRect = optionsButtonRect(option.rect, option.direction);

    const QIcon::Mode iconMode = accountConnected ? QIcon::Normal : QIcon::Disabled;
    const QPixmap pm = statusIcon.pixmap(iconSize, iconSize, iconMode);
    painter->drawPixmap(QStyle::visualRect(option.direction, option.rect, iconRect).left(), iconRect.top(), pm);

    // The warning mark shows only during a run. It covers the lower left corner of the status
    // icon, or the lower right one once mirrored.
    if (warningCount > 0 && syncOngoing) {
        QRect warnRect;
        warnRect.setLeft(iconRect.left());
        warnRect.setTop(iconRect.bottom() - 17);
        warnRect.setWidth(16);
        warnRect.setHeight(16);
        const QIcon warnIcon(QStringLiteral(":/client/resources/warning"));
        const QPixmap wpm = warnIcon.pixmap(16, 16, iconMode);
        warnRect = QStyle::visualRect(option.direction, option.rect, warnRect);
        painter->drawPixmap(QPoint(warnRect.left(), warnRect.top()), wpm);
    }

    // A disabled row stays in the disabled colours whether or not its window is active; only an
    // enabled row changes to the inactive ones.
    QPalette::ColorGroup cg = (option.state & QStyle::State_Enabled) ? QPalette::Normal : QPalette::Disabled;
    if (cg == QPalette::Normal && !(option.state & QStyle::State_Active))
        cg = QPalette::Inactive;
    const QPalette palette = option.palette;
    if (option.state & QStyle::State_Selected)
        painter->setPen(palette.color(cg, QPalette::HighlightedText));
    else
        painter->setPen(palette.color(cg, QPalette::Text));

    const QString elidedAlias = aliasFm.elidedText(aliasText, Qt::ElideRight, aliasRect.width());
    painter->setFont(aliasFont);
    painter->drawText(QStyle::visualRect(option.direction, option.rect, aliasRect), Qt::AlignLeft, elidedAlias);

    // The item text only helps decide whether progress is shown; the text drawn under the bar is
    // the overall one. Progress takes the place of the status and path lines.
    const bool showProgress = !overallString.isEmpty() || !itemString.isEmpty();
    if (!showProgress) {
        painter->setFont(subFont);
        // Despite the names, the status text goes on the second line and the local path on the
        // third. Both rectangles have the same left and right edges, so one width serves for both.
        const QString elidedRemote = subFm.elidedText(statusText, Qt::ElideRight, remotePathRect.width());
        painter->drawText(QStyle::visualRect(option.direction, option.rect, localPathRect), Qt::AlignLeft,
            elidedRemote);
        // Shortening in the middle keeps the start of the path and its last folder name readable.
        const QString elidedPath = subFm.elidedText(pathText, Qt::ElideMiddle, remotePathRect.width());
        painter->drawText(QStyle::visualRect(option.direction, option.rect, remotePathRect), Qt::AlignLeft,
            elidedPath);
    }

    // Top edge of the next box. The lambda moves it below each box it draws, so conflicts come
    // first and errors follow, or move up when there are no conflicts.
    int h = iconRect.bottom() + margin;
    auto drawTextBox = [&](const QStringList &texts, QColor color) {
        QRect rect = localPathRect;
        rect.setLeft(iconRect.left());
        rect.setTop(h);
        rect.setHeight(texts.count() * subFm.height() + 2 * margin);
        rect.setRight(option.rect.right() - margin);

        painter->setBrush(color);
        painter->setPen(QColor(0xaa, 0xaa, 0xaa));
        painter->drawRoundedRect(QStyle::visualRect(option.direction, option.rect, rect), 4, 4);
        painter->setPen(Qt::white);
        painter->setFont(errorFont);
        QRect textRect(rect.left() + margin, rect.top() + margin, rect.width() - 2 * margin, subFm.height());
        for (const QString &eText : texts) {
            painter->drawText(QStyle::visualRect(option.direction, option.rect, textRect), Qt::AlignLeft,
                subFm.elidedText(eText, Qt::ElideRight, textRect.width()));
            textRect.translate(0, textRect.height());
        }
        h = rect.bottom() + margin;
    };
    if (!conflictTexts.isEmpty())
        drawTextBox(conflictTexts, QColor(0xba, 0xba, 0x4d));
    if (!errorTexts.isEmpty())
        drawTextBox(errorTexts, QColor(0xbb, 0x4d, 0x4d));

    if (showProgress) {
        // The line height is that of the normal font, while the text is drawn in the smaller
        // progress font and centred in it.
        const int fileNameTextHeight = subFm.boundingRect(tr("File")).height();
        const int barHeight = 7;
        // Keeps the bar clear of the options button. That rectangle is already mirrored, so only
        // its width may be used here. In a row 400 wide with texts at 80, an alias margin of 10
        // and a button of 24, this is 399 - 10 - 24 - 80 = 285; less two margins of 4, the bar
        // ends at 356.
        const int overallWidth = option.rect.right() - aliasMargin - optionsButtonVisualRect.width() - nextToIcon;

        painter->save();
        QRect pBRect;
        pBRect.setTop(localPathRect.top());
        pBRect.setLeft(nextToIcon);
        pBRect.setHeight(barHeight);
        pBRect.setWidth(overallWidth - 2 * margin);

        QStyleOptionProgressBar pBarOpt;
        pBarOpt.state = option.state | QStyle::State_Horizontal;
        pBarOpt.minimum = 0;
        pBarOpt.maximum = 100;
        pBarOpt.progress = overallPercent;
        pBarOpt.orientation = Qt::Horizontal;
        pBarOpt.rect = QStyle::visualRect(option.direction, option.rect, pBRect);
        QApplication::style()->drawControl(QStyle::CE_ProgressBar, &pBarOpt, painter);

        QRect overallProgressRect;
        overallProgressRect.setTop(pBRect.bottom() + margin);
        overallProgressRect.setHeight(fileNameTextHeight);
        overallProgressRect.setLeft(pBRect.left());
        overallProgressRect.setWidth(pBRect.width());
        painter->setFont(progressFont);
        painter->drawText(QStyle::visualRect(option.direction, option.rect, overallProgressRect),
            Qt::AlignLeft | Qt::AlignVCenter, overallString);
        painter->restore();
    }

    painter->restore();

    QStyleOptionToolButton btnOpt;
    btnOpt.state = option.state;
    // The button takes over the row's state, but must not look selected or focused just because
    // the row is.
    btnOpt.state &= ~(QStyle::State_Selected | QStyle::State_HasFocus);
    btnOpt.state |= QStyle::State_Raised;
    btnOpt.arrowType = Qt::NoArrow;
    btnOpt.subControls = QStyle::SC_ToolButton;
    btnOpt.rect = optionsButtonVisualRect;
    btnOpt.icon = _iconMore;
    const int e = QApplication::style()->pixelMetric(QStyle::PM_ButtonIconSize);
    btnOpt.iconSize = QSize(e, e);
    QApplication::style()->drawComplexControl(QStyle::CC_ToolButton, &btnOpt, painter);
}

bool FolderStatusDelegate::editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
    const QModelIndex &index)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
        if (const auto *view = qobject_cast<const QAbstractItemView *>(option.widget)) {
            auto *me = static_cast<QMouseEvent *>(event);
            QModelIndex pressed;
            // A move without a button held leaves the index invalid, which clears an earlier
            // press. The repaint is asked for only on a change, not on every mouse move.
            if (me->buttons())
                pressed = view->indexAt(me->pos());
            if (pressed != _pressedIndex) {
                _pressedIndex = pressed;
                view->viewport()->update();
            }
        }
        break;
    case QEvent::MouseButtonRelease:
        _pressedIndex = QModelIndex();
        break;
    default:
        break;
    }
    // The event is only observed above; the base class still handles it and decides the result.
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

QRect FolderStatusDelegate::addButtonRect(QRect within, Qt::LayoutDirection direction, const QWidget *view)
{
    QStyleOptionButton opt;
    const QSize size = addButtonSize(opt, view);
    const QRect r(QPoint(within.left(), within.top() + within.height() / 2 - size.height() / 2), size);
    return QStyle::visualRect(direction, within, r);
}

// Centres the button in the part of the row above the message boxes, so it stays in place when
// boxes appear. The heights come from the application's default font, as no view font is passed
// in. With a part 74 high, a row 400 wide, a button of 24 and a margin of 6, it starts at 369, 25;
// mirrored, at 7, 25.
QRect FolderStatusDelegate::optionsButtonRect(QRect within, Qt::LayoutDirection direction)
{
    const QFont font;
    const QFont aliasFont = aliasFontOf(font);
    within.setHeight(rootFolderHeightWithoutErrors(QFontMetrics(font), QFontMetrics(aliasFont)));

    QStyleOptionToolButton opt;
    const int e = QApplication::style()->pixelMetric(QStyle::PM_ButtonIconSize);
    opt.rect.setSize(QSize(e, e));
    const QSize size = QApplication::style()
                           ->sizeFromContents(QStyle::CT_ToolButton, &opt, opt.rect.size());
    int margin = QApplication::style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing);
    // A style answers with a negative value when it has no single spacing for all controls.
    if (margin < 0)
        margin = 6;
    const QRect r(QPoint(within.right() - size.width() - margin, within.top() + within.height() / 2 - size.height() / 2),
        size);
    return QStyle::visualRect(direction, within, r);
}

bool FolderStatusDelegate::helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
    const QModelIndex &index)
{
    // A box line is shortened at its end: the box's tool tip holds its texts whole, as they were written.
    if (event->type() == QEvent::ToolTip && errorsListRect(option.rect).contains(event->pos())) {
        const QStringList texts = index.data(ConflictTextsRole).toStringList() + index.data(ErrorTextsRole).toStringList();
        if (!texts.isEmpty()) {
            // The tool tip would read text that looks like markup as rich text; the conversion
            // escapes it and keeps the line breaks. Given the row's rectangle, the tip closes when
            // the pointer leaves the row.
            QToolTip::showText(event->globalPos(), Qt::convertFromPlainText(texts.join(QLatin1Char('\n'))), view,
                view ? view->visualRect(index) : QRect());
            return true;
        }
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

// What is left of the row below its fixed part. In a row with no boxes, sized by the same font,
// nothing is left: the top moves past the bottom and contains() finds no point in it.
QRect FolderStatusDelegate::errorsListRect(QRect within)
{
    const QFont font;
    const QFont aliasFont = aliasFontOf(font);
    within.setTop(within.top() + rootFolderHeightWithoutErrors(QFontMetrics(font), QFontMetrics(aliasFont)));
    return within;
}

} // namespace KZM
