/*
 * Lays out, paints and hit-tests the rows of the activity list. Painting and mouse handling both
 * call buttons(), which works out the rectangles afresh from the row's option and index, so a
 * click lands on what was drawn. buttons() in turn asks primaryAction() whether a notification
 * gets a text button, and primaryAction() falls back on openableLink(). The only state kept
 * between calls is the pair of font-based sizes, shared by all delegates and computed on first
 * use.
 */
#include "activityitemdelegate.h"

#include "activitydata.h"
#include "activitylistmodel.h"
#include "guiutility.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionButton>

#include <cmath>

namespace KZM {

int ActivityItemDelegate::_margin = 0;
int ActivityItemDelegate::_iconHeight = 0;
const QString ActivityItemDelegate::_remote_share = QStringLiteral("remote_share");
const QString ActivityItemDelegate::_call = QStringLiteral("call");

int ActivityItemDelegate::iconHeight()
{
    // Zero means not computed yet. The size comes from a default option's font, not the row's, and
    // is kept from then on: a font height of 15 gives 15 / 5 * 8 = 24.
    if (_iconHeight == 0) {
        QStyleOptionViewItem option;
        QFont font = option.font;
        QFontMetrics fm(font);
        _iconHeight = qRound(fm.height() / 5.0 * 8.0);
    }
    return _iconHeight;
}

int ActivityItemDelegate::rowHeight()
{
    // Half the font height, also computed once. With a font height of 15 the margin is 7 and the
    // row is 24 + 5 * 7 = 59 high.
    if (_margin == 0) {
        QStyleOptionViewItem opt;
        QFont f = opt.font;
        QFontMetrics fm(f);
        _margin = fm.height() / 2;
    }
    return iconHeight() + 5 * _margin;
}

QSize ActivityItemDelegate::sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const
{
    return QSize(0, rowHeight());
}

// Kinds other than notifications and sync errors give an empty link whatever LinkRole holds, and
// primaryAction() reads an empty link as nothing to open.
QUrl ActivityItemDelegate::openableLink(const QModelIndex &index)
{
    const auto type = qvariant_cast<Activity::Type>(index.data(ActivityListModel::ActivityTypeRole));
    if (type != Activity::ServerNotificationType && type != Activity::SyncErrorType)
        return {};
    const QUrl link = index.data(ActivityListModel::LinkRole).toUrl();
    // A notification's link comes from the server: only a web page goes to the desktop, which would open local
    // files, network shares or other programs as well.
    if (type == Activity::ServerNotificationType && !Utility::isWebUrl(link))
        return {};
    return link;
}

ActivityItemDelegate::PrimaryAction ActivityItemDelegate::primaryAction(const QModelIndex &index)
{
    const auto type = qvariant_cast<Activity::Type>(index.data(ActivityListModel::ActivityTypeRole));
    if (type == Activity::ServerNotificationType
        && index.data(ActivityListModel::ObjectTypeRole).toString() == _remote_share) {
        // "Accept" accepts, also when the server names a page about the share as well.
        const QVariantList actions = index.data(ActivityListModel::ActionLinksRole).toList();
        // The label is compared with this class's translation of "Accept", so whatever fills the
        // action links has to give the first one the same translated text. Otherwise the share is
        // treated like any other notification and its button depends on the link.
        if (!actions.isEmpty() && qvariant_cast<ActivityLink>(actions.first())._label == tr("Accept"))
            return PrimaryAction::SendFirstAction;
    }
    return openableLink(index).isEmpty() ? PrimaryAction::None : PrimaryAction::OpenLink;
}

ActivityItemDelegate::Buttons ActivityItemDelegate::buttons(const QStyleOptionViewItem &option, const QModelIndex &index)
{
    const QRect rect = option.rect;
    const QFontMetrics fm(option.font);
    const int spacing = int(fm.height() / 2.5);
    // QRect's bottom() is top + height - 1, so the 1 is added back: a row 59 high gives 29.
    const int buttonHeight = (rect.bottom() - rect.top() + 1) / 2;
    // Placed from the right edge inwards; the text button is then placed from this rectangle's
    // left side, so moving it moves both.
    const QRect iconButton(rect.right() - spacing - buttonHeight, rect.top() + 2 * spacing, buttonHeight + 1, 16);

    Buttons b;
    const auto type = qvariant_cast<Activity::Type>(index.data(ActivityListModel::ActivityTypeRole));
    switch (type) {
    case Activity::SyncItemType:
        b.secondary = iconButton;
        b.secondaryIcon = QStringLiteral(":/client/resources/folder.svg");
        break;
    case Activity::SyncErrorType:
        b.secondary = iconButton;
        b.secondaryIcon = QStringLiteral(":/client/resources/folder.svg");
        b.primaryText = tr("Open Browser");
        break;
    case Activity::ServerNotificationType: {
        b.secondary = iconButton;
        // With more than one action the icon stands for a menu, with one or none for closing the
        // entry.
        const bool severalActions = index.data(ActivityListModel::ActionLinksRole).toList().size() > 1;
        b.secondaryIcon = severalActions ? QStringLiteral(":/client/resources/more.svg") : QStringLiteral(":/client/resources/close.svg");
        const QString objectType = index.data(ActivityListModel::ObjectTypeRole).toString();
        // Leaves the text empty, which below means no text button and room kept for the icon
        // button alone.
        if (primaryAction(index) == PrimaryAction::None)
            break;
        if (objectType == _remote_share)
            b.primaryText = tr("Accept");
        else if (objectType == _call)
            b.primaryText = tr("Join");
        else
            b.primaryText = tr("More information");
        break;
    }
    default:
        // No buttons here, but the texts still stay a little clear of the right edge.
        b.reserved = 4 * spacing;
        break;
    }

    if (!b.primaryText.isEmpty()) {
        const int textWidth = fm.horizontalAdvance(b.primaryText);
        // Both corners belong to the rectangle, so its width is 5 * spacing + textWidth + 1. With
        // spacing 6, a text 80 wide and buttonHeight 29 that is 111.
        b.primary = QRect(QPoint(iconButton.left() - 6 * spacing - textWidth, rect.top() + spacing),
            QPoint(iconButton.left() - spacing, rect.top() + spacing + buttonHeight - 1));
        // The text button, one spacing and the icon button: 111 + 6 + 30 = 147 for the same
        // numbers. Must change together with the rectangles above, or the texts run under the
        // buttons.
        b.reserved = 5 * spacing + textWidth + 1 + spacing + buttonHeight + 1;
    } else if (!b.secondary.isEmpty()) {
        b.reserved = buttonHeight + 1 + spacing;
    }
    return b;
}

void ActivityItemDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    // The base class goes first because it draws the item's background and selection, which would
    // otherwise cover what follows. The painter is saved after that and restored at the end, so
    // the pen set here does not leak into the next row.
    QStyledItemDelegate::paint(painter, option, index);
    painter->save();

    const QFont font = option.font;
    const QFontMetrics fm(font);
    const int lineHeight = fm.height();
    const QRect rect = option.rect;

    const QIcon icon = qvariant_cast<QIcon>(index.data(ActivityListModel::ActivityIconRole));
    const QString subject = index.data(ActivityListModel::SubjectRole).toString();
    const QString message = index.data(ActivityListModel::MessageRole).toString();
    const QString dateText = index.data(ActivityListModel::DateTextRole).toString();
    const bool accountOnline = index.data(ActivityListModel::AccountOnlineRole).toBool();

    const int iconSize = qRound(lineHeight * 1.75);
    const int spacing = int(lineHeight / 2.5);
    const Buttons buttons = ActivityItemDelegate::buttons(option, index);

    // The row icon.
    const int iconTop = qRound((rect.bottom() - rect.top() - 15) / 3.0);
    painter->drawPixmap(QPoint(rect.left() + iconSize / 3, rect.top() + iconTop), icon.pixmap(QSize(16, 16), QIcon::Normal, QIcon::Off));

    QPalette palette = option.palette;
    // Rows of an account that is not online take the greyed colours for subject and message; the
    // date uses them in either case.
    if (!accountOnline)
        palette.setCurrentColorGroup(QPalette::Disabled);
    const bool selected = option.state & QStyle::State_Selected;
    painter->setPen(selected ? palette.color(QPalette::HighlightedText) : palette.color(QPalette::Text));

    const int textLeft = rect.left() + iconSize + spacing;
    // What is left for text after the icon, the gaps and the buttons. With right - left = 399,
    // spacing 6, iconSize 26 and 147 reserved: 399 - 36 - 26 + 8 - 147 = 198. The three texts are
    // cut to this width.
    const int available = rect.right() - rect.left() - 6 * spacing - iconSize + iconSize / 3 - buttons.reserved;
    const QString elidedSubject = fm.elidedText(subject, Qt::ElideRight, available);
    const QString elidedMessage = fm.elidedText(message, Qt::ElideRight, available);
    const QString date = tr("%1").arg(dateText);
    const QString elidedDate = fm.elidedText(date, Qt::ElideRight, available);

    // Measured from the uncut subject, so the rectangle does not limit the text; the elision above
    // does.
    const QRect subjectRect(textLeft, rect.top() + spacing + 2, spacing + fm.horizontalAdvance(subject) + 1, lineHeight);
    painter->drawText(subjectRect, Qt::AlignLeft | Qt::AlignVCenter, elidedSubject);

    if (!buttons.primary.isEmpty()) {
        QStyleOptionButton primaryButton;
        primaryButton.features = QStyleOptionButton::DefaultButton;
        // A new style option carries no state flags, so without State_Enabled the style would draw
        // the button as disabled.
        primaryButton.state |= QStyle::State_Raised | QStyle::State_Enabled;
        primaryButton.rect = buttons.primary;
        primaryButton.text = buttons.primaryText;
        QApplication::style()->drawControl(QStyle::CE_PushButton, &primaryButton, painter);
    }
    if (!buttons.secondary.isEmpty()) {
        QStyleOptionButton secondaryButton;
        secondaryButton.features = QStyleOptionButton::Flat;
        secondaryButton.state |= QStyle::State_Enabled;
        secondaryButton.rect = buttons.secondary;
        secondaryButton.icon = QIcon(buttons.secondaryIcon);
        secondaryButton.iconSize = QSize(16, 16);
        QApplication::style()->drawControl(QStyle::CE_PushButton, &secondaryButton, painter);
    }

    if (!message.isEmpty()) {
        // A message without a subject moves up into the subject's line, so no gap is left.
        const int top = subject.isEmpty() ? rect.top() + spacing + 2 : rect.top() + spacing + lineHeight;
        const QRect messageRect(textLeft, top, spacing + fm.horizontalAdvance(message) + 101, lineHeight + 1);
        painter->drawText(messageRect, Qt::AlignLeft | Qt::AlignVCenter, elidedMessage);
    }

    painter->setPen(selected ? palette.color(QPalette::Disabled, QPalette::HighlightedText)
                             : palette.color(QPalette::Disabled, QPalette::Text));
    // Third line when subject and message are both there, second line otherwise. With a line
    // height of 15 and spacing 6 the date starts 38 or 21 below the row's top.
    const int dateTop = (!subject.isEmpty() && !message.isEmpty()) ? rect.top() + spacing + 2 + 2 * lineHeight
                                                                   : rect.top() + spacing + lineHeight;
    const QRect dateRect(textLeft, dateTop, spacing + fm.horizontalAdvance(date) + 101, lineHeight + 1);
    painter->drawText(dateRect, Qt::AlignLeft | Qt::AlignVCenter, elidedDate);

    painter->restore();
}

bool ActivityItemDelegate::editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
    const QModelIndex &index)
{
    // Positions are compared in the same coordinates as option.rect. A button the row lacks has an
    // empty rectangle, which contains no point, so at most one signal goes out per release. The
    // event then still goes to the base class, whose answer is returned.
    if (event->type() == QEvent::MouseButtonRelease) {
        const QPoint at = static_cast<QMouseEvent *>(event)->localPos().toPoint();
        const Buttons b = buttons(option, index);
        if (b.primary.contains(at))
            emit primaryButtonClickedOnItemView(index);
        else if (b.secondary.contains(at))
            emit secondaryButtonClickedOnItemView(index);
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

} // namespace KZM
