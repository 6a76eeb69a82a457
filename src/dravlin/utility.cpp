/*
 * Collects stateless helpers for formatting, URLs, ETags, text decoding and conflict file names,
 * plus a small stopwatch. The conflict functions depend on each other: makeConflictFileName builds
 * a name through conflictName, while isConflictFile and conflictFileBaseName recognise it with one
 * shared pattern, so the format and the pattern must change together. Paths given as bytes are
 * decoded by fromUtf8Exact before that pattern sees them. The duration functions share one table
 * of units and its rounding. StopWatch is the one part that keeps state between calls, and its lap
 * times are measured from the last start.
 */
#include "utility.h"

#include <QByteArrayMatcher>
#include <QCollator>
#include <QCoreApplication>
#include <QFile>
#include <QLocale>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTextCodec>
#include <QThread>

#include <climits>
#include <cstdlib>
#include <cstring>

#include <sys/statvfs.h>

namespace KZM {

Q_LOGGING_CATEGORY(lcUtility, "dravlin.utility", QtInfoMsg)

namespace {
    // Looks the text up when called, so tables of marked literals follow the language installed at
    // that moment.
    QString tr(const char *text)
    {
        return QCoreApplication::translate("Utility", text);
    }
}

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
    // 1536 becomes 1.5 KB and 15360 becomes 15 KB. The absolute value lets negative amounts scale
    // too, and the bound on unit keeps anything above the last unit in TB.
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
        // The path is joined decoded and set in DecodedMode, so a literal percent sign in a file
        // name gets encoded instead of being read as an escape. One slash is dropped from each
        // side: "/dav/" and "/a" give "/dav/a".
        QString base = url.path(QUrl::FullyDecoded);
        if (base.endsWith(QLatin1Char('/')))
            base.chop(1);
        const QString tail = path.startsWith(QLatin1Char('/')) ? path.mid(1) : path;
        result.setPath(base + QLatin1Char('/') + tail, QUrl::DecodedMode);
    }
    // An empty query keeps the one already in the URL; any other replaces it.
    if (!query.isEmpty())
        result.setQuery(query);
    return result;
}

QUrl Utility::concatUrlPath(const QString &url, const QString &path, const QUrlQuery &query)
{
    return concatUrlPath(QUrl(url), path, query);
}

QByteArray Utility::userAgentString()
{
    // Passing all three strings to one arg call fills the markers in a single pass, so a percent
    // sequence inside a name is not expanded again.
    return QStringLiteral("Mozilla/5.0 (%1) %2/%3")
        .arg(platformName(), QCoreApplication::applicationName(), QCoreApplication::applicationVersion())
        .toUtf8();
}

QByteArray Utility::normalizeEtag(QByteArray etag)
{
    // The weak prefix has to go first, because it hides the opening quote from the test below.
    // W/"abc-gzip" becomes "abc-gzip", then "abc" in quotes, then plain abc.
    if (etag.startsWith("W/"))
        etag.remove(0, 2);
    etag.replace("-gzip", "");
    if (etag.size() >= 2 && etag.startsWith('"') && etag.endsWith('"'))
        etag = etag.mid(1, etag.size() - 2);
    return etag;
}

qint64 Utility::freeDiskSpace(const QString &path)
{
    struct statvfs info;
    if (::statvfs(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. Both are
    // widened before multiplying so the product is computed in 64 bits.
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

QString Utility::platformName()
{
    // Read once: the system's name comes from a file, and every request's User-Agent carries it.
    static const QString name = QSysInfo::prettyProductName();
    return name;
}

namespace {
    struct DurationUnit
    {
        quint64 msecs;
        const char *one;
        const char *many;
    };
    // Must stay ordered from largest to smallest, with each unit a whole multiple of the next:
    // leadingUnit scans downwards, and the two-part format divides neighbours.
    const DurationUnit durationUnits[] = {
        { 86400000, QT_TRANSLATE_NOOP("Utility", "1 day"), QT_TRANSLATE_NOOP("Utility", "%1 days") },
        { 3600000, QT_TRANSLATE_NOOP("Utility", "1 hour"), QT_TRANSLATE_NOOP("Utility", "%1 hours") },
        { 60000, QT_TRANSLATE_NOOP("Utility", "1 minute"), QT_TRANSLATE_NOOP("Utility", "%1 minutes") },
        { 1000, QT_TRANSLATE_NOOP("Utility", "1 second"), QT_TRANSLATE_NOOP("Utility", "%1 seconds") },
    };
    constexpr int unitCount = sizeof(durationUnits) / sizeof(durationUnits[0]);

    QString unitText(const DurationUnit &unit, quint64 count)
    {
        return count == 1 ? tr(unit.one) : tr(unit.many).arg(count);
    }

    // The largest unit the duration reaches, seconds for anything shorter.
    int leadingUnit(quint64 msecs)
    {
        int i = 0;
        while (i < unitCount - 1 && msecs < durationUnits[i].msecs)
            ++i;
        return i;
    }

    // Rounds halves up: 1499 ms is 1 second, 1500 ms is 2.
    quint64 roundedCount(quint64 msecs, quint64 unit)
    {
        return (msecs + unit / 2) / unit;
    }
}

QString Utility::durationToDescriptiveString1(quint64 msecs)
{
    int i = leadingUnit(msecs);
    // Rounding may reach the next unit: 59.7 seconds are "1 minute".
    while (i > 0 && roundedCount(msecs, durationUnits[i].msecs) * durationUnits[i].msecs >= durationUnits[i - 1].msecs)
        --i;
    // The count is rounded afresh in the chosen unit, so 90 minutes reads "2 hours".
    return unitText(durationUnits[i], roundedCount(msecs, durationUnits[i].msecs));
}

QString Utility::durationToDescriptiveString2(quint64 msecs)
{
    int first = leadingUnit(msecs);
    // Seconds have no smaller neighbour, so returning here keeps first + 1 inside the table.
    if (first == unitCount - 1)
        return durationToDescriptiveString1(msecs);

    // Round in the smaller unit, then split; a result that reaches the next unit moves up.
    while (first > 0
        && roundedCount(msecs, durationUnits[first + 1].msecs) * durationUnits[first + 1].msecs >= durationUnits[first - 1].msecs)
        --first;
    const DurationUnit &big = durationUnits[first];
    const DurationUnit &small = durationUnits[first + 1];
    // Counting the whole duration in the smaller unit lets the rounding carry over. 1 h 30 min 30
    // s is 91 minutes, split by the ratio 60 into "1 hour 31 minutes". 23 h 59 min 59 s has moved
    // up to days by now: it rounds to 24 hours, which is "1 day" with no remainder.
    const quint64 total = roundedCount(msecs, small.msecs);
    const quint64 ratio = big.msecs / small.msecs;
    const quint64 bigCount = total / ratio;
    const quint64 smallCount = total % ratio;
    if (smallCount == 0)
        return unitText(big, bigCount);
    return tr("%1 %2").arg(unitText(big, bigCount), unitText(small, smallCount));
}

QString Utility::compactFormatDouble(double value, int precision, const QString &unit)
{
    const QLocale locale;
    QString text = locale.toString(value, 'f', precision);
    const QString decimal = locale.decimalPoint();
    // Zeros are stripped only from a fraction: 1.50 becomes 1.5 and 100.00 becomes 100. Without
    // this test, 100 at precision 0 would shrink to 1.
    if (precision > 0 && text.contains(decimal)) {
        while (text.endsWith(locale.zeroDigit()))
            text.chop(1);
        if (text.endsWith(decimal))
            text.chop(decimal.size());
    }
    if (!unit.isEmpty())
        text += QLatin1Char(' ') + unit;
    return text;
}

qint64 Utility::qDateTimeToTime_t(const QDateTime &dateTime)
{
    // An invalid date gives 0, which cannot be told apart from the epoch itself.
    return dateTime.isValid() ? dateTime.toSecsSinceEpoch() : 0;
}

QDateTime Utility::qDateTimeFromTime_t(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds);
}

// Fixed per platform at compile time; the file system a path lies on is not examined.
bool Utility::fsCasePreserving()
{
#ifdef Q_OS_MACOS
    return true;
#else
    return false;
#endif
}

int Utility::convertSizeToInt(qint64 size)
{
    // Saturates instead of wrapping: 3000000000 gives INT_MAX, where a plain cast would typically
    // turn negative.
    if (size > INT_MAX || size < INT_MIN) {
        qCWarning(lcUtility) << "Size" << size << "does not fit into an int";
        return size > 0 ? INT_MAX : INT_MIN;
    }
    return int(size);
}

QString Utility::escape(const QString &text)
{
    return text.toHtmlEscaped();
}

QString Utility::formatFingerprint(const QByteArray &hexDigest, bool colonSeparated)
{
    const QByteArray hex = hexDigest.trimmed();
    QStringList pairs;
    // "a1b2c3" becomes "a1:b2:c3"; with an odd length the last digit stands alone.
    for (int i = 0; i < hex.size(); i += 2)
        pairs.append(QString::fromLatin1(hex.mid(i, 2)));
    return pairs.join(colonSeparated ? QStringLiteral(":") : QStringLiteral(" "));
}

void Utility::sortFilenames(QStringList &fileNames)
{
    QCollator collator;
    // Numeric mode compares runs of digits by value, placing "file2" before "file10".
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::sort(fileNames.begin(), fileNames.end(), collator);
}

void Utility::sleep(int seconds)
{
    // A negative value would turn into a huge wait when cast to unsigned, so it is raised to 0.
    // The calling thread blocks meanwhile.
    QThread::sleep(static_cast<unsigned long>(qMax(seconds, 0)));
}

void Utility::crash()
{
    std::abort();
}

// Conflict copies: "name (conflict [user ]yyyy-MM-dd HHmmss).ext" beside the original.
namespace {
    // The digit groups in conflictNamePattern mirror this layout; a change here needs the same
    // change there.
    const QString conflictTimeFormat = QStringLiteral("yyyy-MM-dd HHmmss");

    // Captures: 1 the base name, 2 the extension (with its "."), on the last path component only.
    // The greedy start takes the last conflict bracket, so a copy of a copy gives back the first copy.
    const QRegularExpression &conflictNamePattern()
    {
        // The user name and the trailing copy number are both optional. "photo (conflict ann TIME
        // 2).jpg" captures "photo" and ".jpg". The dot option lets names containing line breaks
        // match.
        static const QRegularExpression re(QStringLiteral(
            "^(.*) \\(conflict(?: .+)? \\d{4}-\\d{2}-\\d{2} \\d{6}(?: \\d+)?\\)((?:\\.[^.]*)?)$"),
            QRegularExpression::DotMatchesEverythingOption);
        return re;
    }

    int extensionStart(const QString &fileName)
    {
        // A dot in first place marks a hidden file, so ".profile" has no extension, and "a.tar.gz"
        // has ".gz". Returning the full size makes the extension an empty string.
        const int dot = fileName.lastIndexOf(QLatin1Char('.'));
        return dot > 0 ? dot : fileName.size();
    }

    // The usual file system limit for one path component, counted in bytes, not characters.
    const int maxNameBytes = 255;
    // What a shortened copy's name keeps of a user name.
    const int maxUserBytes = 64;

    // Also called with an empty base, to measure how many bytes everything around the base name
    // takes.
    QString conflictName(const QString &base, const QString &user, const QString &time, const QString &extension)
    {
        return base + QStringLiteral(" (conflict ") + (user.isEmpty() ? QString() : user + QLatin1Char(' ')) + time
            + QLatin1Char(')') + extension;
    }
}

bool Utility::decodeUtf8(const QByteArray &bytes, QString *text)
{
    static QTextCodec *const codec = QTextCodec::codecForName("UTF-8");
    // Without IgnoreHeader the codec drops a byte-order mark at the start.
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    const QString decoded = codec->toUnicode(bytes.constData(), bytes.size(), &state);
    if (text)
        *text = decoded;
    // remainingChars catches a sequence cut off at the end of the input, which is not counted as
    // invalid. The text is handed over even when the result is false.
    return state.invalidChars == 0 && state.remainingChars == 0;
}

QString Utility::fromUtf8Exact(const QByteArray &bytes)
{
    if (bytes.isNull())
        return QString();
    // QString::fromUtf8() drops only a mark at the very start.
    if (!bytes.startsWith("\xEF\xBB\xBF"))
        return QString::fromUtf8(bytes.constData(), bytes.size());
    QString text;
    decodeUtf8(bytes, &text);
    return text;
}

QString Utility::cutToUtf8Bytes(const QString &text, int maxBytes)
{
    int bytes = 0;
    int end = 0;
    while (end < text.size()) {
        const ushort c = text.at(end).unicode();
        const bool pair = QChar::isHighSurrogate(c) && end + 1 < text.size() && text.at(end + 1).isLowSurrogate();
        // Computes the encoded length without encoding. A surrogate pair takes 4 bytes and is kept
        // or dropped whole; a lone surrogate counts 3, the size of the replacement character. With
        // a limit of 3, a 1-byte, a 2-byte and a 3-byte character are cut after the second. A
        // limit of 0 or less gives an empty string.
        const int size = pair ? 4 : c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
        if (bytes + size > maxBytes)
            break;
        bytes += size;
        end += pair ? 2 : 1;
    }
    return text.left(end);
}

QString Utility::makeConflictFileName(const QString &path, const QDateTime &mtime, const QString &user, int number)
{
    // Without a slash this is -1, which makes the folder empty and the file name the whole path.
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const QString folder = path.left(slash + 1);
    const QString fileName = path.mid(slash + 1);
    int ext = extensionStart(fileName);
    // A display name must not turn the copy into a path elsewhere.
    QString safeUser = user;
    safeUser.replace(QLatin1Char('/'), QLatin1Char('_')).replace(QChar(0), QLatin1Char('_'));
    // UTC keeps the name independent of the machine's time zone. A number of 1 or less adds
    // nothing; the second copy ends in " 2".
    QString time = mtime.toUTC().toString(conflictTimeFormat);
    if (number > 1)
        time += QLatin1Char(' ') + QString::number(number);

    const QString copy = conflictName(fileName.left(ext), safeUser, time, fileName.mid(ext));
    // A UTF-16 unit needs at most 3 bytes in UTF-8, so names of up to 85 units fit without being
    // encoded to check.
    if (copy.size() * 3 <= maxNameBytes || copy.toUtf8().size() <= maxNameBytes)
        return folder + copy;
    // Too long to be written: the marker stays whole, and so does an extension of a sensible length; the user
    // name and the base name are cut.
    if (fileName.midRef(ext).toUtf8().size() > maxNameBytes / 2)
        ext = fileName.size();
    safeUser = cutToUtf8Bytes(safeUser, maxUserBytes);
    const QString extension = fileName.mid(ext);
    // What is left for the base name. With a four-digit year, the marker, user and copy number
    // take at most 105 bytes and the extension 127, so at least 23 remain.
    const int room = maxNameBytes - conflictName(QString(), safeUser, time, extension).toUtf8().size();
    return folder + conflictName(cutToUtf8Bytes(fileName.left(ext), room), safeUser, time, extension);
}

bool Utility::isConflictFile(const QString &path)
{
    // Cheap test first: the matcher asks this for every entry of a tree.
    if (!path.contains(QLatin1String(" (conflict ")))
        return false;
    // The first test may have matched a folder's name; only the last component decides.
    const QString fileName = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    return fileName.contains(QLatin1String(" (conflict ")) && conflictNamePattern().match(fileName).hasMatch();
}

bool Utility::isConflictFile(const QByteArray &path)
{
    // Asked for every path a run saw; hardly any holds a "(" at all.
    if (!std::memchr(path.constData(), '(', size_t(path.size())))
        return false;
    static const QByteArrayMatcher marker(QByteArrayLiteral(" (conflict "));
    // The marker is pure ASCII, which never occurs inside a multi-byte UTF-8 sequence, so raw
    // bytes can be searched. Decoding and the regular expression run just for paths that contain
    // it.
    return marker.indexIn(path) >= 0 && isConflictFile(fromUtf8Exact(path));
}

bool Utility::isConflictFile(const char *path)
{
    return isConflictFile(fromUtf8Exact(QByteArray(path)));
}

QByteArray Utility::conflictFileBaseName(const QByteArray &conflictPath)
{
    const QString path = fromUtf8Exact(conflictPath);
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const auto match = conflictNamePattern().match(path.mid(slash + 1));
    // A null array means the name is no conflict copy. Otherwise one marker is removed and the
    // folder kept; for a copy whose name was shortened, the result is the cut base name, not the
    // original one.
    if (!match.hasMatch())
        return QByteArray();
    return (path.left(slash + 1) + match.captured(1) + match.captured(2)).toUtf8();
}

void Utility::StopWatch::start()
{
    _laps.clear();
    _stoppedAt = 0;
    _timer.start();
    _running = true;
}

void Utility::StopWatch::stop()
{
    // A second stop keeps the time taken by the first.
    if (_running)
        _stoppedAt = quint64(_timer.elapsed());
    _running = false;
}

void Utility::StopWatch::reset()
{
    _laps.clear();
    _stoppedAt = 0;
    _running = false;
    // An invalidated timer has no meaningful elapsed time; with _running false, addLapTime reads
    // _stoppedAt instead.
    _timer.invalidate();
}

quint64 Utility::StopWatch::addLapTime(const QString &lapName)
{
    // Once stopped, further laps all get the frozen time.
    const quint64 now = _running ? quint64(_timer.elapsed()) : _stoppedAt;
    _laps.insert(lapName, now);
    return now;
}

quint64 Utility::StopWatch::durationOfLap(const QString &lapName) const
{
    // An unknown lap gives 0, the same as a lap taken right at the start.
    return _laps.value(lapName, 0);
}

} // namespace KZM
