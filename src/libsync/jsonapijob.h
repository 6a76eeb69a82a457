#pragma once

#include "tallowmeresynclib.h"

#include "abstractnetworkjob.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QUrlQuery>

namespace KZM {

/** Largest OCS reply body the jobs take; far above any list the server sends. */
constexpr qint64 maxOcsReplyBytes = qint64(64) << 20;
/**
 * Largest OCS answer that describes the server or its user (capabilities, configuration, user data, the user's
 * keys, the server's apps): a few kilobytes on any server. Such an answer is parsed whole on the main thread, and
 * some are kept as a map of every value for as long as the account.
 */
constexpr qint64 maxOcsSettingsBytes = qint64(512) << 10;
/**
 * Largest capabilities answer taken: kilobytes to tens of kilobytes on real servers, hundreds with many apps;
 * kept as a map for as long as the account.
 */
constexpr qint64 maxCapabilitiesBytes = qint64(4) << 20;
/** Largest list of shares the sharing jobs take: thousands of shares. */
constexpr qint64 maxShareListBytes = qint64(8) << 20;
/** Largest page of sharee search results: the search asks for 50 at a time. */
constexpr qint64 maxShareeReplyBytes = qint64(1) << 20;

/**
 * GET of an OCS path below the server URL as JSON ("format=json", header "OCS-APIREQUEST: true"). Reports
 * the parsed document with the OCS status code of its "ocs"/"meta"/"statuscode" member once, with
 * jsonReceived(), and passes on the reply's ETag first. The job deletes itself after reporting.
 */
class TALLOWMERESYNC_EXPORT JsonApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit JsonApiJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);

    /** Replaces the extra query items; "format=json" is appended after them. */
    void addQueryParams(const QUrlQuery &params);
    /** Sets a header of every request of the job (the same name again replaces the value). */
    void addRawHeader(const QByteArray &headerName, const QByteArray &value);

public Q_SLOTS:
    void start() override;

Q_SIGNALS:
    /** The reply carried an ETag header; before jsonReceived(), never after a network error. */
    void etagResponseHeaderReceived(const QByteArray &value, int statusCode);
    /**
     * Always, once, last. @p json is null after a network error, for an empty body and for a body that is no
     * JSON. @p statusCode: the OCS status code of the body (the "statuscode" element of an XML body), 0 when
     * there is none; 304 for an empty 304 reply; the HTTP status after a network error.
     */
    void jsonReceived(const QJsonDocument &json, int statusCode);

protected:
    bool finished() override;

private:
    QUrlQuery _additionalParams;
    QNetworkRequest _request;
};

/**
 * DELETE of an OCS path below the server URL (header "OCS-APIREQUEST: true", no "format"). Reports the HTTP
 * status with result(), 0 when there is none; the body is not interpreted. Deletes itself after reporting.
 */
class TALLOWMERESYNC_EXPORT DeleteApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit DeleteApiJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    void start() override;

Q_SIGNALS:
    void result(int httpCode);

private Q_SLOTS:
    bool finished() override;
};

/**
 * The OCS status code of an OCS reply body: "ocs"/"meta"/"statuscode" of a JSON body (any layout), the first
 * "statuscode" element of an XML body; 0 when there is none.
 */
TALLOWMERESYNC_EXPORT int ocsStatusCode(const QByteArray &body, const QJsonDocument &json);

} // namespace KZM
