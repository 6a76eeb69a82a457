#pragma once

#include "tallowmeresynclib.h"

#include <QNetworkCookie>
#include <QNetworkCookieJar>

namespace KZM {

/**
 * The cookie store of an account's access manager, with a binary cookie file: a big-endian QDataStream holding
 * the format version 23, the count, then each persistent, unexpired cookie in its full Set-Cookie form.
 * Cookie values are never logged; the file is replaced atomically and readable by its owner only.
 */
class TALLOWMERESYNC_EXPORT CookieJar : public QNetworkCookieJar
{
    Q_OBJECT
public:
    explicit CookieJar(QObject *parent = nullptr);
    ~CookieJar() override;

    QList<QNetworkCookie> cookiesForUrl(const QUrl &url) const override;
    /** Stores what the base jar accepts and, when it accepted anything, emits newCookiesForUrl(). */
    bool setCookiesFromUrl(const QList<QNetworkCookie> &cookieList, const QUrl &url) override;

    /** Drops session cookies and expired cookies. */
    void clearSessionCookies();

    /** Writes the persistent, unexpired cookies to @p fileName (mode 0600, replaced atomically). */
    void save(const QString &fileName);
    /** Replaces every cookie by the unexpired persistent ones read from @p fileName; empty on any mismatch. */
    void restore(const QString &fileName);

    /** Makes the jar hold exactly @p cookieList. */
    using QNetworkCookieJar::setAllCookies;
    using QNetworkCookieJar::allCookies;

    /** The cookies of @p cookies that expire later than now and are not session cookies, in their order. */
    static QList<QNetworkCookie> removeExpired(const QList<QNetworkCookie> &cookies);

Q_SIGNALS:
    void newCookiesForUrl(const QList<QNetworkCookie> &cookieList, const QUrl &url);

private:
    Q_DISABLE_COPY(CookieJar)
};

} // namespace KZM
