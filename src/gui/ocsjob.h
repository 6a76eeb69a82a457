#pragma once

#include "abstractnetworkjob.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QList>
#include <QNetworkRequest>
#include <QPair>
#include <QString>
#include <QVector>

namespace KZM {

/**
 * Base of the program's requests to the server's OCS APIs: one verb, a path below the server URL and ordered
 * parameters make one request with the OCS headers and "format=json"; the reply's OCS envelope decides
 * between jobFinished() and ocsError(). Refused credentials never invalidate the account's. Configure it, then
 * call start() once; the job deletes itself after reporting. Main thread only.
 */
class OcsJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    /** Accepts the OCS status codes 100, 200 and 304; the path starts empty. */
    explicit OcsJob(AccountPtr account);

    void setVerb(const QByteArray &verb);
    /** Parameters go out in the order they were added: the query for GET, the form body for POST and PUT. */
    void addParam(const QString &name, const QString &value);
    /** One more OCS status code that counts as success (100, 200 and 304 do from the start). */
    void addPassStatusCode(int code);
    /** Appends "/" and @p path to the job's path. */
    void appendPath(const QString &path);
    /** A header of the request, set before start(). */
    void addRawHeader(const QByteArray &headerName, const QByteArray &value);

    /** The envelope's "statuscode" (0 when missing or no number); its "message" goes to @p message. */
    static int getJsonReturnCode(const QJsonDocument &json, QString &message);

public Q_SLOTS:
    /** Sends the request and starts the time-out; call once, after everything is set. */
    void start() override;

Q_SIGNALS:
    /** An accepted status code; @p reply is null when the body was no JSON. */
    void jobFinished(QJsonDocument reply, int statusCode);
    /** An accepted status code and an "ETag" header; comes before jobFinished(). */
    void etagResponseHeaderReceived(const QByteArray &value, int statusCode);
    /** Any other status code, with the envelope's message (empty when the body was no JSON). */
    void ocsError(int statusCode, const QString &message);

private Q_SLOTS:
    bool finished() override;

private:
    Q_DISABLE_COPY(OcsJob)

    QString describeRequest() const;

    QByteArray _verb;
    QVector<QPair<QString, QString>> _params;
    QVector<int> _passStatusCodes;
    QNetworkRequest _request;
};

} // namespace KZM
