#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace KZM {
namespace Test {

    /**
     * Collects every Qt log message of the calling process while it exists, instead of printing it.
     * Messages below a category's enabled level never arrive here. Not nestable.
     */
    class MessageCapture
    {
    public:
        struct Message
        {
            QtMsgType type;
            QString category;
            QString text;
        };

        MessageCapture();
        ~MessageCapture();
        Q_DISABLE_COPY(MessageCapture)

        QList<Message> messages() const;
        /** The texts of the messages of @p type in @p category, in order. */
        QStringList texts(QtMsgType type, const QString &category) const;
        void clear();

    private:
        QtMessageHandler _previous;
    };

} // namespace Test
} // namespace KZM
