#pragma once

#include "tallowmeresynclib.h"

#include <QNetworkAccessManager>

namespace KZM {

/**
 * The network access manager of every account. Each request gets the common headers (User-Agent, Accept,
 * a fresh X-Request-ID), the WebDAV content type for PROPFIND and, over https, permission to use HTTP/2.
 * A raw "cookie" header of a request is also stored in the manager's KZM::CookieJar.
 * Subclasses that authenticate add their headers in createRequest() and then call this one.
 */
class TALLOWMERESYNC_EXPORT AccessManager : public QNetworkAccessManager
{
    Q_OBJECT
public:
    explicit AccessManager(QObject *parent = nullptr);
    ~AccessManager() override;

    /** Stores "name=value" (split at the first "=") in the jar for @p url. */
    void setRawCookie(const QByteArray &rawCookie, const QUrl &url);

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override;

private:
    Q_DISABLE_COPY(AccessManager)
};

} // namespace KZM
