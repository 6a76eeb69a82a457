#pragma once

#include "tallowmeresynclib.h"

#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QObject>
#include <QString>

#include <memory>

class QJsonDocument;
class QJsonObject;
class QTextStream;
class TestLogger;

namespace KZM {

/** Bytes of a body (or characters of a text) that logExcerpt() keeps. */
constexpr int maxLoggedBodyBytes = 2048;

/**
 * What a log line tells of a body, a text or a JSON document that came from elsewhere (a server's answer, most
 * of all): all of it when it is short, else its head and its size. The one way such content goes into the log,
 * so that a line stays small whatever was received.
 */
TALLOWMERESYNC_EXPORT QString logExcerpt(const QByteArray &body);
/** The same for a body read piece by piece, of which @p head was kept and @p totalBytes came in all. */
TALLOWMERESYNC_EXPORT QString logExcerpt(const QByteArray &head, qint64 totalBytes);
TALLOWMERESYNC_EXPORT QString logExcerpt(const QString &text);
TALLOWMERESYNC_EXPORT QString logExcerpt(const QJsonObject &json);
TALLOWMERESYNC_EXPORT QString logExcerpt(const QJsonDocument &json);

/** One log record: when and what. */
struct Log
{
    QDateTime timeStamp;
    QString message;
};

/**
 * The process-wide sink of every Qt log message: writes each line to the current output (a file or standard
 * output), hands it to the log window, keeps numbered "brannoch.log.N" files in a log directory (the next one
 * once the current one passes maxLogFileBytes, at most maxLogFiles of them) and deletes expired ones, and
 * relays notifications from the library to the tray.
 *
 * Messages may come from any thread; the setters are called on the GUI thread. Signals are emitted on the
 * thread that caused them.
 */
class TALLOWMERESYNC_EXPORT Logger : public QObject
{
    Q_OBJECT
public:
    /** A numbered file that grows past this many bytes is followed by the next one. */
    static constexpr qint64 maxLogFileBytes = qint64(10) << 20;
    /** Numbered files kept in the log directory, the one being written included; older ones go. */
    static constexpr int maxLogFiles = 50;
    /** A longer line is cut to this many characters, with a note of its length. */
    static constexpr int maxLineChars = 64 * 1024;

    /** The logger, created (and installed as Qt's message handler) on first use; it lives until exit. */
    static Logger *instance();
    ~Logger() override;

    /** True when no output is open and no log window wants lines: messages are then dropped unformatted. */
    bool isNoop() const;
    /** True while a file or standard output is open. */
    bool isLoggingToFile() const;

    /** Writes a finished line to the output (if any) and emits logWindowLog(). */
    void doLog(const QString &line);
    /** Writes the record as "MM-dd hh:mm:ss:zzz <thread address> <message>". */
    void log(Log record);
    /** log() of a record stamped now (UTC). */
    static void pelorinLog(const QString &message);

    void postGuiLog(const QString &title, const QString &message);
    void postOptionalGuiLog(const QString &title, const QString &message);
    void postGuiMessage(const QString &title, const QString &message);

    void setLogWindowActivated(bool activated);
    /** Closes the output and opens @p name: "" for none, "-" for standard output, else that file (emptied). */
    void setLogFile(const QString &name);
    /** Age in hours after which enterNextLogFile() deletes numbered files; 0 or less keeps them. */
    void setLogExpire(int hours);
    void setLogDir(const QString &dir);
    void setLogFlush(bool flush);
    /** Switches debug output of the "sync." and "gui." categories on or off. */
    void setLogDebug(bool debug);
    bool logDebug() const { return _logDebug; }

    /** The private per-user directory that setupTemporaryFolderLogDir() uses. */
    static QString temporaryFolderLogDirPath();
    /** Makes the private temporary directory the log directory, with debug output and a 4-hour expiry. */
    void setupTemporaryFolderLogDir();
    /** Leaves the temporary directory again: debug off, no log directory, no output. */
    void disableTemporaryFolderLogDir();

signals:
    void logWindowLog(const QString &line);
    void guiLog(const QString &title, const QString &message);
    void guiMessage(const QString &title, const QString &message);
    void optionalGuiLog(const QString &title, const QString &message);

public slots:
    /**
     * Deletes expired numbered files and opens the next one, then the oldest beyond maxLogFiles; does nothing
     * without a log directory.
     */
    void enterNextLogFile();

private:
    explicit Logger(QObject *parent = nullptr);
    Q_DISABLE_COPY(Logger)

    friend class ::TestLogger;

    // Holds _mutex for a scope; messages that Qt raises on this thread meanwhile are written after it.
    class StreamLock
    {
    public:
        explicit StreamLock(const Logger *logger)
            : _logger(logger)
        {
            _logger->lockStream();
        }
        ~StreamLock() { _logger->unlockStream(); }

    private:
        Q_DISABLE_COPY(StreamLock)
        const Logger *_logger;
    };

    void lockStream() const;
    void unlockStream() const;

    /**
     * With _mutex held: closes the output and opens @p name (see setLogFile()), as the numbered file
     * @p number or, with -1, as none; false when it could not be opened.
     */
    bool openOutputLocked(const QString &name, qint64 number);
    void reportOpenFailure(const QString &name);

    bool _showTime = true;
    bool _logWindowActivated = false; // guarded by _mutex
    QFile _logFile; // guarded by _mutex
    QString _numberedFileBase; // guarded by _mutex: the log directory's file name without the number
    qint64 _logNumber = -1; // guarded by _mutex: the number of the numbered file written, else -1
    bool _doFileFlush = false;
    int _logExpire = 168;
    bool _logDebug = false;
    std::unique_ptr<QTextStream> _logstream; // guarded by _mutex
    mutable QMutex _mutex;
    QString _logDirectory;
    bool _temporaryFolderLogDir = false;
};

} // namespace KZM
