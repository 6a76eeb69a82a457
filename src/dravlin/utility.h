#pragma once

#include "dravlinlib.h"

#include <QString>
#include <QUrl>
#include <QUrlQuery>

namespace KZM {

/** Small stateless helpers shared by the library and the program; safe to call from any thread. */
namespace Utility {

    /** Human-readable size: base 1024 with "B", "KB", "MB", "GB", "TB" and one decimal below 10. */
    DRAVLIN_EXPORT QString octetsToString(qint64 octets);

    /**
     * Joins @p path to the path of @p url with exactly one "/" between them and sets @p query when it is not
     * empty. @p path is taken decoded: "%", "#", "?" and blanks in file names are encoded here.
     */
    DRAVLIN_EXPORT QUrl concatUrlPath(const QUrl &url, const QString &path, const QUrlQuery &query = QUrlQuery());
    DRAVLIN_EXPORT QUrl concatUrlPath(const QString &url, const QString &path, const QUrlQuery &query = QUrlQuery());

} // namespace Utility
} // namespace KZM
