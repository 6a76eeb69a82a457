#pragma once

#include "tallowmeresynclib.h"

#include "abstractnetworkjob.h"

namespace KZM {

/**
 * One request with any verb, reported as the finished reply. Made by KZM::Account::sendRequest(); the job
 * deletes itself after finishedSignal().
 */
class TALLOWMERESYNC_EXPORT SimpleNetworkJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit SimpleNetworkJob(AccountPtr account, QObject *parent = nullptr);

    /** Sends the request, starts the time-out and returns the reply; @p requestBody moves to the reply. */
    QNetworkReply *startRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req = QNetworkRequest(),
        QIODevice *requestBody = nullptr);

Q_SIGNALS:
    /** Once, however the request ended; the reply may be read during the emission only. */
    void finishedSignal(QNetworkReply *reply);

private Q_SLOTS:
    bool finished() override;
};

} // namespace KZM
