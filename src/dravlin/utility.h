#pragma once

#include "dravlinlib.h"

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

namespace KZM {

/**
 * Small helpers shared by the library and the program. All are safe on any thread, except the start-up
 * and favourite helpers, which touch desktop files and belong to the main thread.
 */
namespace Utility {

    /** Human-readable size: base 1024 with "B", "KB", "MB", "GB", "TB" and one decimal below 10. */
    DRAVLIN_EXPORT QString octetsToString(qint64 octets);

    /**
     * Joins @p path to the path of @p url with exactly one "/" between them and sets @p query when it is not
     * empty. @p path is taken decoded: "%", "#", "?" and blanks in file names are encoded here.
     */
    DRAVLIN_EXPORT QUrl concatUrlPath(const QUrl &url, const QString &path, const QUrlQuery &query = QUrlQuery());
    DRAVLIN_EXPORT QUrl concatUrlPath(const QString &url, const QString &path, const QUrlQuery &query = QUrlQuery());

    /** The client's User-Agent, built from the application's name and version and the platform. */
    DRAVLIN_EXPORT QByteArray userAgentString();

    /** A listing's ETag without a weak "W/" prefix, "-gzip" suffixes and surrounding double quotes. */
    DRAVLIN_EXPORT QByteArray normalizeEtag(QByteArray etag);

    /** Free bytes for an unprivileged user on the volume holding @p path; negative when unknown. */
    DRAVLIN_EXPORT qint64 freeDiskSpace(const QString &path);

    /** The operating system's name and version, for log lines. */
    DRAVLIN_EXPORT QString platformName();

    /** A duration as one rounded unit ("3 minutes"). */
    DRAVLIN_EXPORT QString durationToDescriptiveString1(quint64 msecs);
    /** A duration as at most two units ("1 hour 5 minutes"). */
    DRAVLIN_EXPORT QString durationToDescriptiveString2(quint64 msecs);

    /** @p value with at most @p precision decimals and no trailing zeros, followed by " " and @p unit if given. */
    DRAVLIN_EXPORT QString compactFormatDouble(double value, int precision, const QString &unit = QString());

    /** Seconds since the epoch; 0 for an invalid date. */
    DRAVLIN_EXPORT qint64 qDateTimeToTime_t(const QDateTime &dateTime);
    DRAVLIN_EXPORT QDateTime qDateTimeFromTime_t(qint64 seconds);

    /** True when the tray sits on a dark background, so that light icons are wanted. Needs a GUI application. */
    DRAVLIN_EXPORT bool hasDarkSystray();

    /** True on volumes that ignore case but keep it; false here, where names are case-sensitive. */
    DRAVLIN_EXPORT bool fsCasePreserving();

    /** @p size narrowed to int, clamped to the int range (logged) instead of overflowing. */
    DRAVLIN_EXPORT int convertSizeToInt(qint64 size);

    /** @p text with HTML's special characters escaped. */
    DRAVLIN_EXPORT QString escape(const QString &text);

    /** A hex digest in pairs: joined by ":" when @p colonSeparated, else by blanks. */
    DRAVLIN_EXPORT QString formatFingerprint(const QByteArray &hexDigest, bool colonSeparated = true);

    /** Sorts file names in place the way people expect: case-insensitive, numbers by value. */
    DRAVLIN_EXPORT void sortFilenames(QStringList &fileNames);

    /** Whether the program starts at login (an enabled autostart desktop entry named after @p appName). */
    DRAVLIN_EXPORT bool hasLaunchOnStartup(const QString &appName);
    /** Adds or removes the autostart entry for the running executable; failures are only logged. */
    DRAVLIN_EXPORT void setLaunchOnStartup(const QString &appName, const QString &guiName, bool enable);

    /** Adds @p folder to the file manager's bookmarks unless it is there already. */
    DRAVLIN_EXPORT void setupFavLink(const QString &folder);

    /** Blocks the calling thread for @p seconds. */
    DRAVLIN_EXPORT void sleep(int seconds);

    /** Ends the process abnormally; does not return. */
    [[noreturn]] DRAVLIN_EXPORT void crash();

    /**
     * True when @p bytes are valid UTF-8. @p text, when given, gets them decoded, each invalid sequence as U+FFFD
     * and a byte-order mark at the start kept, as fromUtf8Exact() does.
     */
    DRAVLIN_EXPORT bool decodeUtf8(const QByteArray &bytes, QString *text = nullptr);

    /**
     * @p bytes (UTF-8) as text, each invalid sequence as U+FFFD; null for null. Unlike QString::fromUtf8(), a
     * byte-order mark at the start is kept (in a path or a name it is a character like any other) and so is
     * everything after a NUL. Use it for every path.
     */
    DRAVLIN_EXPORT QString fromUtf8Exact(const QByteArray &bytes);

    /** The longest start of @p text whose UTF-8 form has at most @p maxBytes bytes; characters stay whole. */
    DRAVLIN_EXPORT QString cutToUtf8Bytes(const QString &text, int maxBytes);

    /**
     * The name of the conflict copy of @p path (relative to the sync folder), made from the local file's
     * modification time and an optional user name, in the same folder as @p path:
     * "a/b (conflict [user ]yyyy-MM-dd HHmmss).txt"; a @p number above 1 names a further copy of the same
     * second: "a/b (conflict yyyy-MM-dd HHmmss 2).txt". The copy's name keeps to 255 bytes of UTF-8, the
     * common limit of file systems: where it would be longer, the user name and the base name are cut.
     */
    DRAVLIN_EXPORT QString makeConflictFileName(
        const QString &path, const QDateTime &mtime, const QString &user = QString(), int number = 1);

    /** True when the last component of @p path is a conflict copy's name. */
    DRAVLIN_EXPORT bool isConflictFile(const QString &path);
    DRAVLIN_EXPORT bool isConflictFile(const QByteArray &path);
    DRAVLIN_EXPORT bool isConflictFile(const char *path);

    /** The path of the file the conflict copy @p conflictPath belongs to; empty when it is no conflict copy. */
    DRAVLIN_EXPORT QByteArray conflictFileBaseName(const QByteArray &conflictPath);

    /** Lap times of a run in milliseconds since start(). Not thread-safe. */
    class DRAVLIN_EXPORT StopWatch
    {
    public:
        void start();
        void stop();
        void reset();
        /** Records a lap and returns the milliseconds since start(). */
        quint64 addLapTime(const QString &lapName);
        /** The time recorded for @p lapName, 0 when there is none. */
        quint64 durationOfLap(const QString &lapName) const;

    private:
        QElapsedTimer _timer;
        QHash<QString, quint64> _laps;
        quint64 _stoppedAt = 0;
        bool _running = false;
    };

} // namespace Utility
} // namespace KZM
