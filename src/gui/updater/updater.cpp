/*
 * Creates the process's updater and supplies what a check needs: the request address and versions
 * as comparable integers. instance() calls create() while there is no updater; create() picks the
 * address, attaches getQueryParams() and returns a PassiveUpdateNotifier.
 */
#include "updater.h"

#include "kzupdater.h"
#include "theme.h"
#include "version.h"

#include <QLoggingCategory>
#include <QUrl>

#include <cstdio>

namespace KZM {

Q_LOGGING_CATEGORY(lcUpdater, "corbelle.gui.updater", QtInfoMsg)

Updater *Updater::_instance = nullptr;

// Version 3.14.1 with build 7 gives 3 << 56 | 14 << 48 | 1 << 40 | 7, so a higher major number
// outweighs whatever follows. Minor and patch have 8 bits each: a value above 255 would run into
// the part above it.
qint64 Updater::Helper::versionToInt(qint64 major, qint64 minor, qint64 patch, qint64 build)
{
    // Shifted as unsigned: a major of 128 or more lands in the sign bit instead of overflowing.
    const quint64 packed = quint64(major) << 56 | quint64(minor) << 48 | quint64(patch) << 40 | quint64(build);
    return qint64(packed);
}

qint64 Updater::Helper::currentVersionToInt()
{
    return versionToInt(TALLOWMERE_VERSION_MAJOR, TALLOWMERE_VERSION_MINOR, TALLOWMERE_VERSION_PATCH,
        TALLOWMERE_VERSION_BUILD);
}

qint64 Updater::Helper::stringVersionToInt(const QString &version)
{
    if (version.isEmpty())
        return 0;
    const QByteArray text = version.toLatin1();
    // The zeros stand for parts sscanf() does not reach: "2.5" and "2.5rc1" both become 2.5.0.0.
    int major = 0, minor = 0, patch = 0, build = 0;
    std::sscanf(text.constData(), "%d.%d.%d.%d", &major, &minor, &patch, &build);
    return versionToInt(major, minor, patch, build);
}

Updater *Updater::instance()
{
    if (!_instance)
        _instance = create();
    return _instance;
}

QUrlQuery Updater::getQueryParams()
{
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("version"),
        QStringLiteral("%1.%2.%3.%4")
            .arg(TALLOWMERE_VERSION_MAJOR)
            .arg(TALLOWMERE_VERSION_MINOR)
            .arg(TALLOWMERE_VERSION_PATCH)
            .arg(TALLOWMERE_VERSION_BUILD));
    // The server knows the program by the platform it was first made for.
    query.addQueryItem(QStringLiteral("platform"), QStringLiteral("macos"));
    query.addQueryItem(QStringLiteral("oem"), Theme::instance()->appName());
    query.addQueryItem(QStringLiteral("versionsuffix"), QStringLiteral("git"));
    return query;
}

Updater *Updater::create()
{
    // An unset variable gives an empty address, which leads to the theme's.
    QUrl updateBaseUrl(QString::fromLocal8Bit(qgetenv("KZM_UPDATE_URL")), QUrl::TolerantMode);
    if (updateBaseUrl.isEmpty())
        updateBaseUrl = QUrl(Theme::instance()->updateCheckUrl());
    if (!updateBaseUrl.isValid() || updateBaseUrl.host() == QLatin1String(".")) {
        qCWarning(lcUpdater) << "Not a valid updater URL, will not do update check";
        return nullptr;
    }
    updateBaseUrl.setQuery(getQueryParams());
    return new PassiveUpdateNotifier(updateBaseUrl);
}

} // namespace KZM
