#include "utility.h"

#include <QCoreApplication>

namespace KZM {

QString Utility::octetsToString(qint64 octets)
{
    static const char *const units[] = {
        QT_TRANSLATE_NOOP("Utility", "%L1 B"),
        QT_TRANSLATE_NOOP("Utility", "%L1 KB"),
        QT_TRANSLATE_NOOP("Utility", "%L1 MB"),
        QT_TRANSLATE_NOOP("Utility", "%L1 GB"),
        QT_TRANSLATE_NOOP("Utility", "%L1 TB"),
    };
    constexpr int lastUnit = sizeof(units) / sizeof(units[0]) - 1;

    double value = octets;
    int unit = 0;
    while (unit < lastUnit && qAbs(value) >= 1024.0) {
        value /= 1024.0;
        ++unit;
    }
    // Bytes are always whole; larger units keep one decimal while the number is small.
    const int decimals = (unit > 0 && qAbs(value) < 10.0) ? 1 : 0;
    return QCoreApplication::translate("Utility", units[unit]).arg(value, 0, 'f', decimals);
}

QUrl Utility::concatUrlPath(const QUrl &url, const QString &path, const QUrlQuery &query)
{
    QUrl result = url;
    if (!path.isEmpty()) {
        QString base = url.path(QUrl::FullyDecoded);
        if (base.endsWith(QLatin1Char('/')))
            base.chop(1);
        const QString tail = path.startsWith(QLatin1Char('/')) ? path.mid(1) : path;
        result.setPath(base + QLatin1Char('/') + tail, QUrl::DecodedMode);
    }
    if (!query.isEmpty())
        result.setQuery(query);
    return result;
}

QUrl Utility::concatUrlPath(const QString &url, const QString &path, const QUrlQuery &query)
{
    return concatUrlPath(QUrl(url), path, query);
}

} // namespace KZM
