/*
 * Lets QLabel handle the press first, then emits clicked(), whichever mouse button was used.
 */
#include "qclickablelabel.h"

namespace KZM {

QClickableLabel::QClickableLabel(const QString &text, QWidget *parent)
    : QLabel(text, parent)
{
}

void QClickableLabel::mousePressEvent(QMouseEvent *event)
{
    QLabel::mousePressEvent(event);
    emit clicked();
}

} // namespace KZM
