/*
 * Keeps an account's cookies, announces newly received ones, and moves the persistent ones to and
 * from a binary file. Saving and restoring pass their lists through the same expiry filter, so a
 * session cookie is neither written to a file nor taken back from one. The stream layout that
 * save() writes is the one readCookies() expects, so the two must change together.
 */
#include "cookiejar.h"

#include <QDataStream>
#include <QDateTime>
#include <QFile>
#include <QLoggingCategory>
#include <QSaveFile>

#include <sys/stat.h>

namespace KZM {

Q_LOGGING_CATEGORY(lcCookieJar, "corbelle.sync.cookiejar", QtInfoMsg)

namespace {

    // A change of layout needs a new number here, so that files in the earlier layout read as
    // empty instead of being misread.
    const quint32 cookieFileVersion = 23;

    // Only names reach the log: cookie values are session secrets.
    QStringList cookieNames(const QList<QNetworkCookie> &cookies)
    {
        QStringList names;
        names.reserve(cookies.size());
        for (const QNetworkCookie &cookie : cookies)
            names.append(QString::fromUtf8(cookie.name()));
        return names;
    }

    QList<QNetworkCookie> readCookies(QIODevice *device)
    {
        QList<QNetworkCookie> list;
        QDataStream stream(device);
        quint32 version = 0;
        stream >> version;
        // An empty or truncated file leaves the version at 0 and ends here too.
        if (version != cookieFileVersion)
            return list;

        quint32 count = 0;
        stream >> count;
        // The count comes from the file, so the end of the stream bounds the loop as well: a count
        // of 5 with two entries present stops after two.
        for (quint32 i = 0; i < count && !stream.atEnd(); ++i) {
            QByteArray value;
            stream >> value;
            const QList<QNetworkCookie> parsed = QNetworkCookie::parseCookies(value);
            if (parsed.isEmpty() && !value.isEmpty())
                qCWarning(lcCookieJar) << "CookieJar: Unable to parse saved cookie:" << "entry" << i << "of"
                                       << value.size() << "bytes";
            list.append(parsed);
        }
        return list;
    }

} // namespace

CookieJar::CookieJar(QObject *parent)
    : QNetworkCookieJar(parent)
{
}

CookieJar::~CookieJar() = default;

QList<QNetworkCookie> CookieJar::cookiesForUrl(const QUrl &url) const
{
    const QList<QNetworkCookie> cookies = QNetworkCookieJar::cookiesForUrl(url);
    qCDebug(lcCookieJar) << url << "requests:" << cookieNames(cookies);
    return cookies;
}

bool CookieJar::setCookiesFromUrl(const QList<QNetworkCookie> &cookieList, const QUrl &url)
{
    if (!QNetworkCookieJar::setCookiesFromUrl(cookieList, url))
        return false;
    // The signal carries the whole list received, because the base jar reports only that at least
    // one cookie was set, not which.
    emit newCookiesForUrl(cookieList, url);
    return true;
}

void CookieJar::clearSessionCookies()
{
    setAllCookies(removeExpired(allCookies()));
}

void CookieJar::save(const QString &fileName)
{
    qCDebug(lcCookieJar) << fileName;
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly)) {
        qCWarning(lcCookieJar) << "Cannot write the cookie file" << fileName << file.errorString();
        return;
    }
    // Narrow the new file before the first cookie is written; the rename then keeps this mode.
    if (::fchmod(file.handle(), S_IRUSR | S_IWUSR) != 0) {
        qCWarning(lcCookieJar) << "Cannot restrict the cookie file" << fileName << "to its owner";
        file.cancelWriting();
        return;
    }

    // The filter works on a copy, so the running jar keeps its session cookies after a save.
    const QList<QNetworkCookie> cookies = removeExpired(allCookies());
    QDataStream stream(&file);
    stream << cookieFileVersion << quint32(cookies.size());
    for (const QNetworkCookie &cookie : cookies)
        stream << cookie.toRawForm(QNetworkCookie::Full);

    // Failed writes surface here, since commit() refuses once one has gone wrong, and the previous
    // file then stays in place.
    if (!file.commit())
        qCWarning(lcCookieJar) << "Cannot write the cookie file" << fileName << file.errorString();
}

void CookieJar::restore(const QString &fileName)
{
    QFile file(fileName);
    QList<QNetworkCookie> cookies;
    // A file that cannot be opened leaves the list empty, and the jar is emptied with it.
    if (file.open(QIODevice::ReadOnly))
        cookies = readCookies(&file);
    setAllCookies(removeExpired(cookies));
}

QList<QNetworkCookie> CookieJar::removeExpired(const QList<QNetworkCookie> &cookies)
{
    QList<QNetworkCookie> kept;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const QNetworkCookie &cookie : cookies) {
        if (!cookie.isSessionCookie() && cookie.expirationDate().toUTC() > now)
            kept.append(cookie);
    }
    return kept;
}

} // namespace KZM
