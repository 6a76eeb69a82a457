#include "activityitemdelegate.h"

#include "activitydata.h"
#include "activitylistmodel.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionButton>

#include <cmath>

namespace KZM {

int ActivityItemDelegate::_margin = 0;
int ActivityItemDelegate::_iconHeight = 0;
int ActivityItemDelegate::_primaryButtonWidth = 0;
int ActivityItemDelegate::_secondaryButtonWidth = 0;
int ActivityItemDelegate::_spaceBetweenButtons = 0;
int ActivityItemDelegate::_buttonHeight = 0;
const QString ActivityItemDelegate::_remote_share = QStringLiteral("remote_share");
const QString ActivityItemDelegate::_call = QStringLiteral("call");

int ActivityItemDelegate::iconHeight()
{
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

void ActivityItemDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyledItemDelegate::paint(painter, option, index);
    painter->save();

    const QFont font = option.font;
    const QFontMetrics fm(font);
    const int lineHeight = fm.height();
    const QRect rect = option.rect;

    const auto type = qvariant_cast<Activity::Type>(index.data(ActivityListModel::ActivityTypeRole));
    const QIcon icon = qvariant_cast<QIcon>(index.data(ActivityListModel::ActivityIconRole));
    const QString objectType = index.data(ActivityListModel::ObjectTypeRole).toString();
    const QString subject = index.data(ActivityListModel::SubjectRole).toString();
    const QString message = index.data(ActivityListModel::MessageRole).toString();
    const QVariantList actionLinks = index.data(ActivityListModel::ActionLinksRole).toList();
    const QString dateText = index.data(ActivityListModel::DateTextRole).toString();
    const bool accountOnline = index.data(ActivityListModel::AccountOnlineRole).toBool();

    const int iconSize = qRound(lineHeight * 1.75);
    const int spacing = int(lineHeight / 2.5);
    const int buttonHeight = (rect.bottom() - rect.top() + 1) / 2;

    QStyleOptionButton secondaryButton;
    secondaryButton.rect = QRect(rect.right() - spacing - buttonHeight, rect.top() + 2 * spacing, buttonHeight + 1, 16);
    secondaryButton.features = QStyleOptionButton::Flat;
    secondaryButton.iconSize = QSize(16, 16);
    secondaryButton.state |= QStyle::State_Enabled;

    QStyleOptionButton primaryButton;
    primaryButton.features = QStyleOptionButton::DefaultButton;
    primaryButton.state |= QStyle::State_Raised | QStyle::State_Enabled;
    primaryButton.rect = QRect(0, rect.top() + spacing, 0, buttonHeight);

    switch (type) {
    case Activity::SyncItemType:
        secondaryButton.icon = QIcon(QStringLiteral(":/client/resources/folder.svg"));
        _primaryButtonWidth = 0;
        _secondaryButtonWidth = buttonHeight + 1;
        _spaceBetweenButtons = spacing;
        break;
    case Activity::SyncErrorType:
        secondaryButton.icon = QIcon(QStringLiteral(":/client/resources/folder.svg"));
        primaryButton.text = tr("Open Browser");
        break;
    case Activity::ServerNotificationType:
        secondaryButton.icon = QIcon(actionLinks.size() > 1 ? QStringLiteral(":/client/resources/more.svg")
                                                            : QStringLiteral(":/client/resources/close.svg"));
        if (objectType == _remote_share)
            primaryButton.text = tr("Accept");
        else if (objectType == _call)
            primaryButton.text = tr("Join");
        else
            primaryButton.text = tr("More information");
        break;
    default:
        _primaryButtonWidth = 0;
        _secondaryButtonWidth = 0;
        _spaceBetweenButtons = 4 * spacing;
        break;
    }

    const bool hasTextButton = type == Activity::SyncErrorType || type == Activity::ServerNotificationType;
    if (hasTextButton) {
        const int textWidth = fm.horizontalAdvance(primaryButton.text);
        const int right = secondaryButton.rect.left() - spacing;
        primaryButton.rect.setLeft(secondaryButton.rect.left() - 6 * spacing - textWidth);
        primaryButton.rect.setRight(right);
        _primaryButtonWidth = 5 * spacing + textWidth + 1;
        _secondaryButtonWidth = buttonHeight + 1;
        _spaceBetweenButtons = spacing;
        _buttonHeight = buttonHeight;
    }

    // The row icon.
    const int iconTop = qRound((rect.bottom() - rect.top() - 15) / 3.0);
    painter->drawPixmap(QPoint(rect.left() + iconSize / 3, rect.top() + iconTop), icon.pixmap(QSize(16, 16), QIcon::Normal, QIcon::Off));

    QPalette palette = option.palette;
    if (!accountOnline)
        palette.setCurrentColorGroup(QPalette::Disabled);
    const bool selected = option.state & QStyle::State_Selected;
    painter->setPen(selected ? palette.color(QPalette::HighlightedText) : palette.color(QPalette::Text));

    const int textLeft = rect.left() + iconSize + spacing;
    const int available = rect.right() - rect.left() - 6 * spacing - iconSize + iconSize / 3
        - (_primaryButtonWidth + _secondaryButtonWidth + _spaceBetweenButtons);
    const QString elidedSubject = fm.elidedText(subject, Qt::ElideRight, available);
    const QString elidedMessage = fm.elidedText(message, Qt::ElideRight, available);
    const QString date = tr("%1").arg(dateText);
    const QString elidedDate = fm.elidedText(date, Qt::ElideRight, available);

    const QRect subjectRect(textLeft, rect.top() + spacing + 2, spacing + fm.horizontalAdvance(subject) + 1, lineHeight);
    painter->drawText(subjectRect, Qt::AlignLeft | Qt::AlignVCenter, elidedSubject);

    if (hasTextButton) {
        QApplication::style()->drawControl(QStyle::CE_PushButton, &primaryButton, painter);
        QApplication::style()->drawControl(QStyle::CE_PushButton, &secondaryButton, painter);
    } else if (type == Activity::SyncItemType) {
        QApplication::style()->drawControl(QStyle::CE_PushButton, &secondaryButton, painter);
    }

    if (!message.isEmpty()) {
        const int top = subject.isEmpty() ? rect.top() + spacing + 2 : rect.top() + spacing + lineHeight;
        const QRect messageRect(textLeft, top, spacing + fm.horizontalAdvance(message) + 101, lineHeight + 1);
        painter->drawText(messageRect, Qt::AlignLeft | Qt::AlignVCenter, elidedMessage);
    }

    painter->setPen(selected ? palette.color(QPalette::Disabled, QPalette::HighlightedText)
                             : palette.color(QPalette::Disabled, QPalette::Text));
    const int dateTop = (!subject.isEmpty() && !message.isEmpty()) ? rect.top() + spacing + 2 + 2 * lineHeight
                                                                   : rect.top() + spacing + lineHeight;
    const QRect dateRect(textLeft, dateTop, spacing + fm.horizontalAdvance(date) + 101, lineHeight + 1);
    painter->drawText(dateRect, Qt::AlignLeft | Qt::AlignVCenter, elidedDate);

    painter->restore();
}

bool ActivityItemDelegate::editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
    const QModelIndex &index)
{
    const auto type = qvariant_cast<Activity::Type>(index.data(ActivityListModel::ActivityTypeRole));
    if (type != Activity::ServerActivityType && event->type() == QEvent::MouseButtonRelease) {
        const auto *mouseEvent = static_cast<QMouseEvent *>(event);
        const int x = qRound(mouseEvent->localPos().x());
        const int y = qRound(mouseEvent->localPos().y());

        const int right = option.rect.right();
        const int top = option.rect.top();
        const int primaryLeft = right - _primaryButtonWidth - _spaceBetweenButtons - _secondaryButtonWidth + 1;

        if (primaryLeft < x && x < right + 1 && top < y && y < top + _buttonHeight) {
            if (x < primaryLeft + _primaryButtonWidth)
                emit primaryButtonClickedOnItemView(index);
            else if (right - _secondaryButtonWidth + 1 < x)
                emit secondaryButtonClickedOnItemView(index);
        }
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

} // namespace KZM
