/*
 * Diverts Qt's log output into one process-wide list. The constructor empties the list and
 * installs the handler, the destructor puts the previous handler back, and the query methods work
 * on copies taken under the mutex.
 */
#include "messagecapture.h"

#include <QMutex>

namespace KZM {

namespace {
    QMutex captureMutex;
    QList<Test::MessageCapture::Message> captured;

    void captureHandler(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        // Qt calls the handler in whichever thread logs, so access to the list is locked.
        QMutexLocker lock(&captureMutex);
        captured.append({ type, QString::fromLatin1(context.category ? context.category : ""), text });
    }
}

Test::MessageCapture::MessageCapture()
{
    clear();
    _previous = qInstallMessageHandler(captureHandler);
}

Test::MessageCapture::~MessageCapture()
{
    qInstallMessageHandler(_previous);
}

QList<Test::MessageCapture::Message> Test::MessageCapture::messages() const
{
    QMutexLocker lock(&captureMutex);
    return captured;
}

QStringList Test::MessageCapture::texts(QtMsgType type, const QString &category) const
{
    QStringList result;
    // messages() returns a copy, so the lock is not held during the filtering.
    for (const Message &m : messages()) {
        if (m.type == type && m.category == category)
            result.append(m.text);
    }
    return result;
}

void Test::MessageCapture::clear()
{
    QMutexLocker lock(&captureMutex);
    captured.clear();
}

} // namespace KZM
