#pragma once

#include <QLabel>

namespace KZM {

/** A label that shows its text shortened to its width, in the chosen elide mode, from its first resize on. */
class ElidedLabel : public QLabel
{
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget *parent = nullptr);
    explicit ElidedLabel(const QString &text, QWidget *parent = nullptr);

    /** Shows @p text in full until the next resize. */
    void setText(const QString &text);
    /** Takes effect at the next resize. */
    void setElideMode(Qt::TextElideMode mode);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QString _text;
    Qt::TextElideMode _elideMode = Qt::ElideNone;
};

} // namespace KZM
