#pragma once

#include <QLabel>

namespace KZM {

/** A label that reports a mouse press on it. */
class QClickableLabel : public QLabel
{
    Q_OBJECT
public:
    explicit QClickableLabel(const QString &text, QWidget *parent = nullptr);

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
};

} // namespace KZM
