/*
 * Sends one request with the caller's verb and signals its reply at the end, without checking it
 * for errors.
 */
#include "simplenetworkjob.h"

namespace KZM {

SimpleNetworkJob::SimpleNetworkJob(AccountPtr account, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
{
}

QNetworkReply *SimpleNetworkJob::startRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req,
    QIODevice *requestBody)
{
    QNetworkReply *reply = sendRequest(verb, url, req, requestBody);
    // Follows sendRequest(), so the reply exists before the time-out runs.
    start();
    return reply;
}

bool SimpleNetworkJob::finished()
{
    emit finishedSignal(reply());
    return true;
}

} // namespace KZM
