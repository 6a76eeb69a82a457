#include "postfixlineedit.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

namespace KZM {

namespace {
    const int horizontalMargin = 4;
    const int verticalMargin = 3;
}

PostfixLineEdit::PostfixLineEdit(QWidget *parent)
    : QLineEdit(parent)
{
}

void PostfixLineEdit::setPostfix(const QString &postfix)
{
    _postfix = postfix;
    const QFontMetricsF metrics(font());
    QMargins margins = textMargins();
    margins.setRight(static_cast<int>(margins.right() + metrics.horizontalAdvance(postfix) + horizontalMargin));
    setTextMargins(margins);
}

QString PostfixLineEdit::postfix() const
{
    return _postfix;
}

QString PostfixLineEdit::fullText() const
{
    return text() + _postfix;
}

void PostfixLineEdit::setFullText(const QString &text)
{
    QString prefixString = text;
    if (!_postfix.isEmpty() && prefixString.endsWith(_postfix))
        prefixString.chop(_postfix.length());
    setText(prefixString);
}

void PostfixLineEdit::paintEvent(QPaintEvent *event)
{
    QLineEdit::paintEvent(event);
    if (_postfix.isEmpty())
        return;
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::Disabled, QPalette::Text));
    const QFontMetricsF metrics(font());
    const int start = static_cast<int>(rect().right() - metrics.horizontalAdvance(_postfix));
    QStyleOptionFrame panel;
    initStyleOption(&panel);
    const QRect r = style()->subElementRect(QStyle::SE_LineEditContents, &panel, this);
    const QRect postfixRect(QPoint(start - horizontalMargin, r.top() + verticalMargin), r.bottomRight());
    painter.drawText(postfixRect, _postfix);
}

} // namespace KZM
