/*
 * Takes Qt's log messages and the program's own records and writes them to a file or standard
 * output, while a signal carries the same lines to listeners. Both the message handler and log()
 * end in doLog(), which cuts long lines, writes them and moves on from a full numbered file. The
 * output is swapped only in openOutputLocked(), with the mutex held; signals and the clean-up of
 * old files come after its release. Setting a log directory opens nothing by itself:
 * enterNextLogFile() has to follow.
 */
#include "logger.h"

#include "filesystem.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>
#include <QTextStream>
#include <QThread>
#include <QVector>

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace KZM {

namespace {
    const char messagePattern[] = "%{time MM-dd hh:mm:ss} [%{type} %{category}]\t[%{function}]: \t%{message}";
    const char debugRules[] = "sync.*.debug=true\ngui.*.debug=true";
    const char logFilePrefix[] = "brannoch.log";
    const char temporaryDirName[] = "Brannoch-logdir";

    // Qt may log while this thread holds the logger's (non-recursive) mutex, for instance from inside a file
    // operation. Such messages are kept here and written once the lock is released, instead of deadlocking.
    thread_local bool t_holdsLock = false;
    thread_local QStringList t_pending;

    void pelorinLogCatcher(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (t_holdsLock) {
            // Formatted now rather than when it is written, so that the line shows the time at
            // which the message was raised.
            t_pending.append(qFormatLogMessage(type, context, message));
            return;
        }
        Logger *logger = Logger::instance();
        // The lock is released again before doLog() takes it, so the output may close in between;
        // doLog() therefore checks the stream for itself.
        if (logger->isNoop())
            return;
        logger->doLog(qFormatLogMessage(type, context, message));
    }

    QStringList logFileNames(const QDir &dir)
    {
        // The pattern is wider than the numbered names: "brannoch.log.old" is listed too. It gets
        // the number -1, so the limit on the number of files passes over it, but the expiry in
        // enterNextLogFile() removes it by its age.
        return dir.entryList({ QLatin1String(logFilePrefix) + QStringLiteral(".*") }, QDir::Files, QDir::NoSort);
    }

    // The number of a numbered log file ("brannoch.log.<n>", maybe more after it), 0 when it does not fit an
    // int; -1 for any other name.
    qint64 logFileNumber(const QString &name)
    {
        static const QRegularExpression numbered(QStringLiteral("^brannoch\\.log\\.(\\d+).*$"));
        const QRegularExpressionMatch match = numbered.match(name);
        // "brannoch.log.12.gz" gives 12, "brannoch.log.old" gives -1.
        return match.hasMatch() ? match.captured(1).toInt() : -1;
    }

    // Deletes the numbered files of @p dir beyond the @p keep newest.
    void deleteOldestLogFiles(QDir dir, int keep)
    {
        QVector<QPair<qint64, QString>> files;
        for (const QString &name : logFileNames(dir)) {
            const qint64 number = logFileNumber(name);
            if (number >= 0)
                files.append({ number, name });
        }
        // Pairs sort by number first, so 9 comes before 10, which a sort by name would turn round.
        // With 53 files and a keep of 50 the first three go; with fewer than keep the bound is
        // negative and the loop does not run.
        std::sort(files.begin(), files.end());
        for (int i = 0; i < files.size() - keep; ++i)
            dir.remove(files.at(i).second);
    }
} // namespace

QString logExcerpt(const QByteArray &body)
{
    if (body.size() <= maxLoggedBodyBytes)
        return QString::fromUtf8(body);
    return QStringLiteral("%1... (%2 bytes in all)").arg(QString::fromUtf8(body.left(maxLoggedBodyBytes)), QString::number(body.size()));
}

QString logExcerpt(const QByteArray &head, qint64 totalBytes)
{
    // The total decides, not the size of the head: a head of 2048 bytes from a body of 10000 must
    // still be marked as cut.
    if (totalBytes <= maxLoggedBodyBytes)
        return QString::fromUtf8(head.left(maxLoggedBodyBytes));
    return QStringLiteral("%1... (%2 bytes in all)")
        .arg(QString::fromUtf8(head.left(maxLoggedBodyBytes)), QString::number(totalBytes));
}

QString logExcerpt(const QString &text)
{
    if (text.size() <= maxLoggedBodyBytes)
        return text;
    return QStringLiteral("%1... (%2 characters in all)").arg(text.left(maxLoggedBodyBytes), QString::number(text.size()));
}

QString logExcerpt(const QJsonObject &json)
{
    return logExcerpt(QJsonDocument(json));
}

QString logExcerpt(const QJsonDocument &json)
{
    return logExcerpt(json.toJson(QJsonDocument::Compact));
}

void Logger::lockStream() const
{
    _mutex.lock();
    // Set once the mutex is held and cleared before it is released, so the flag is true only while
    // this thread owns the lock. Messages of other threads wait for the mutex instead of being put
    // aside.
    t_holdsLock = true;
}

void Logger::unlockStream() const
{
    t_holdsLock = false;
    _mutex.unlock();
    if (t_pending.isEmpty())
        return;
    // The list is emptied before its lines are written: doLog() locks and unlocks again, and would
    // otherwise find the same lines here and call itself without end.
    const QStringList pending = std::exchange(t_pending, QStringList());
    if (isNoop())
        return;
    for (const QString &line : pending)
        const_cast<Logger *>(this)->doLog(line);
}

Logger *Logger::instance()
{
    static Logger logger;
    return &logger;
}

Logger::Logger(QObject *parent)
    : QObject(parent)
{
    qSetMessagePattern(QString::fromLatin1(messagePattern));
    qInstallMessageHandler(pelorinLogCatcher);
}

Logger::~Logger()
{
    // Gives Qt its default handler back, so that messages raised later during exit do not reach a
    // destroyed logger.
    qInstallMessageHandler(nullptr);
}

bool Logger::isNoop() const
{
    StreamLock lock(this);
    return !_logstream && !_logWindowActivated;
}

bool Logger::isLoggingToFile() const
{
    StreamLock lock(this);
    return _logstream != nullptr;
}

void Logger::doLog(const QString &fullLine)
{
    // A line that would hold a whole answer of a server (or any other flood) keeps its head only.
    const QString line = fullLine.size() <= maxLineChars
        ? fullLine
        : QStringLiteral("%1... (line of %2 characters cut)").arg(fullLine.left(maxLineChars), QString::number(fullLine.size()));
    QString next; // the numbered file that follows a full one
    bool opened = true;
    {
        StreamLock lock(this);
        if (_logstream) {
            *_logstream << line << Qt::endl;
            if (_doFileFlush)
                _logstream->flush();
            // Left at once, under the lock: no other line goes into a full file.
            if (_logNumber >= 0 && _logFile.pos() >= maxLogFileBytes) {
                // Only numbered files are followed by another; a file named through setLogFile()
                // has the number -1 and goes on growing. The size is checked after the write, so a
                // file may pass the limit by its last line. After "brannoch.log.12" comes
                // "brannoch.log.13".
                next = _numberedFileBase + QLatin1Char('.') + QString::number(_logNumber + 1);
                opened = openOutputLocked(next, _logNumber + 1);
            }
        }
    }
    // Emitted without the lock: a directly connected slot that calls back into the logger, for
    // instance isLoggingToFile(), would otherwise wait for a mutex its own thread holds.
    emit logWindowLog(line);
    if (!opened)
        reportOpenFailure(next);
    else if (!next.isEmpty())
        deleteOldestLogFiles(QFileInfo(next).dir(), maxLogFiles);
}

void Logger::log(Log record)
{
    QString line;
    if (_showTime)
        line = record.timeStamp.toString(QStringLiteral("MM-dd hh:mm:ss:zzz")) + QLatin1Char(' ');
    line += QString::asprintf("%p ", static_cast<void *>(QThread::currentThread()));
    line += record.message;
    doLog(line);
}

void Logger::pelorinLog(const QString &message)
{
    instance()->log(Log { QDateTime::currentDateTimeUtc(), message });
}

void Logger::postGuiLog(const QString &title, const QString &message)
{
    emit guiLog(title, message);
}

void Logger::postOptionalGuiLog(const QString &title, const QString &message)
{
    emit optionalGuiLog(title, message);
}

void Logger::postGuiMessage(const QString &title, const QString &message)
{
    emit guiMessage(title, message);
}

void Logger::setLogWindowActivated(bool activated)
{
    StreamLock lock(this);
    _logWindowActivated = activated;
}

void Logger::setLogFile(const QString &name)
{
    bool opened = false;
    {
        StreamLock lock(this);
        opened = openOutputLocked(name, -1);
    }
    if (!opened)
        reportOpenFailure(name);
}

bool Logger::openOutputLocked(const QString &name, qint64 number)
{
    if (_logstream) {
        // The stream goes first: its destructor still writes buffered text to _logFile, which must
        // be open for that.
        _logstream.reset();
        _logFile.close();
    }
    _logNumber = -1;
    if (name.isEmpty())
        return true;
    // DontCloseHandle leaves the process's standard output open when the log moves elsewhere.
    const bool opened = name == QLatin1String("-")
        ? _logFile.open(STDOUT_FILENO, QIODevice::WriteOnly, QFileDevice::DontCloseHandle)
        : FileSystem::openPrivateFile(_logFile, name, QIODevice::WriteOnly);
    if (!opened)
        return false;
    _logstream = std::make_unique<QTextStream>(&_logFile);
    if (number >= 0) {
        _logNumber = number;
        _numberedFileBase = name.left(name.lastIndexOf(QLatin1Char('.')));
    }
    return true;
}

void Logger::reportOpenFailure(const QString &name)
{
    emit guiMessage(tr("Error"),
        tr("<nobr>File '%1'<br/>cannot be opened for writing.<br/><br/>"
           "The log output can <b>not</b> be saved!</nobr>")
            .arg(name));
}

void Logger::setLogExpire(int hours)
{
    _logExpire = hours;
}

void Logger::setLogDir(const QString &dir)
{
    _logDirectory = dir;
}

void Logger::setLogFlush(bool flush)
{
    _doFileFlush = flush;
}

void Logger::setLogDebug(bool debug)
{
    QLoggingCategory::setFilterRules(debug ? QString::fromLatin1(debugRules) : QString());
    _logDebug = debug;
}

QString Logger::temporaryFolderLogDirPath()
{
    // Private to the user: the runtime directory when the session has one, else the user's cache directory.
    QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (base.isEmpty() || !QDir::isAbsolutePath(base) || !QFileInfo(base).isDir())
        base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    return QDir(base).filePath(QLatin1String(temporaryDirName));
}

void Logger::setupTemporaryFolderLogDir()
{
    const QString dir = temporaryFolderLogDirPath();
    // Without the directory nothing is changed, and disableTemporaryFolderLogDir() later has
    // nothing to undo.
    if (!FileSystem::makePrivateDirectory(dir))
        return;
    setLogDebug(true);
    _logExpire = 4;
    _logDirectory = dir;
    _temporaryFolderLogDir = true;
}

void Logger::disableTemporaryFolderLogDir()
{
    if (!_temporaryFolderLogDir)
        return;
    // Has to run while the directory is still set, since it returns at once without one. It lets
    // expired files go; the file it opens is closed again by setLogFile() below.
    enterNextLogFile();
    setLogDir(QString());
    setLogDebug(false);
    setLogFile(QString());
    _temporaryFolderLogDir = false;
}

void Logger::enterNextLogFile()
{
    if (_logDirectory.isEmpty())
        return;
    QDir dir(_logDirectory);
    // The logs name synced files and servers: a folder made for them is the user's alone.
    if (!dir.exists())
        FileSystem::makePrivateDirectory(_logDirectory);

    const QDateTime now = QDateTime::currentDateTime();
    qint64 highest = -1;
    for (const QString &name : logFileNames(dir)) {
        if (_logExpire > 0) {
            const QFileInfo info(dir.absoluteFilePath(name));
            // The default of 168 hours makes 604800 seconds, so files last written more than seven
            // days ago are deleted.
            if (info.lastModified().addSecs(qint64(_logExpire) * 3600) < now)
                dir.remove(name);
        }
        // A deleted file still counts: numbers never come back while a higher one exists.
        highest = qMax(highest, logFileNumber(name));
    }
    const QString base = dir.filePath(QLatin1String(logFilePrefix));
    QString name;
    bool opened = false;
    {
        StreamLock lock(this);
        // Another thread may have left a full file meanwhile: the one it went on with is not emptied.
        if (_logNumber >= 0 && _numberedFileBase == base)
            highest = qMax(highest, _logNumber);
        // With the numbers 3 and 7 in the directory the next file is 8; in an empty one the
        // highest stays -1 and the first file is 0.
        name = base + QLatin1Char('.') + QString::number(highest + 1);
        opened = openOutputLocked(name, highest + 1);
    }
    if (!opened)
        reportOpenFailure(name);
    // Runs after the opening, so that the new file counts among those kept.
    deleteOldestLogFiles(dir, maxLogFiles);
}

} // namespace KZM
