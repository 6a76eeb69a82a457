#pragma once

#include <QLineEdit>

namespace KZM {

/** A line edit that paints a fixed text after what the user typed; the postfix is not part of text(). */
class PostfixLineEdit : public QLineEdit
{
    Q_OBJECT
public:
    explicit PostfixLineEdit(QWidget *parent = nullptr);

    /** Keeps room for @p postfix at the right; each call adds to the room kept. */
    void setPostfix(const QString &postfix);
    QString postfix() const;
    /** The typed text followed by the postfix. */
    QString fullText() const;
    /** Takes @p text as typed text, without the postfix when it ends with it. */
    void setFullText(const QString &text);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString _postfix;
};

} // namespace KZM
