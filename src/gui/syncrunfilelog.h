#pragma once

#include "syncfileitem.h"

#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QTextStream>

#include <memory>

class QDateTime;

namespace KZM {

/**
 * The plain-text log of one sync folder's runs, in the application data directory: per run a start line, a
 * line when propagation starts, one line per synchronised item and a finish line. The folder owns one for
 * its whole life. Writing failures are not reported; the run goes on. Main thread only.
 */
class SyncRunFileLog
{
public:
    SyncRunFileLog();
    ~SyncRunFileLog();
    Q_DISABLE_COPY(SyncRunFileLog)

    /** Opens the log file of the folder at @p folderPath (ending in "/") and writes the run's start line. */
    void start(const QString &folderPath);
    /** One line for @p item; items without direction and ignored items leave none. */
    void logItem(const SyncFileItem &item);
    /** A line naming the step @p name with the time of the last step and the run so far. */
    void logLap(const QString &name);
    /** The finish line; closes the file until the next start(). */
    void finish();

    /** The file of the current or last run; empty before the first start(). */
    QString fileName() const;
    /** Where the folders' log files are kept. */
    static QString directory();

    /** A log file that grows beyond this many bytes is renamed to "<name>.1" at the next start(). */
    static constexpr qint64 maxLogSize = 10 * 1024 * 1024;

private:
    static QString logFileFor(const QString &dir, const QString &folderPath);
    static QString dateTimeStr(const QDateTime &dt);
    static QString directionToStr(SyncFileItem::Direction dir);
    static QString instructionToStr(trelk_instructions_e inst);

    std::unique_ptr<QFile> _file;
    QString _fileName; // the file opened by descriptor no longer knows its name
    QTextStream _out;
    QElapsedTimer _totalDuration;
    QElapsedTimer _lapDuration;
};

} // namespace KZM
