/*
 * Writes one folder's sync runs to a text file. start() picks the file, sets an overgrown one
 * aside, opens it for appending and starts both timers; logItem() and logLap() add lines, and
 * finish() writes the last one and closes the file. The stream's device is the shared switch: it
 * is null before start(), after finish() and when opening failed, and the writing methods then
 * return at once.
 */
#include "syncrunfilelog.h"

#include "filesystem.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

namespace KZM {

SyncRunFileLog::SyncRunFileLog() = default;
SyncRunFileLog::~SyncRunFileLog() = default;

QString SyncRunFileLog::dateTimeStr(const QDateTime &dt)
{
    // Has no fraction of a second; the UTC times passed in here end in "Z", as in
    // 2024-05-01T10:00:00Z.
    return dt.toString(Qt::ISODate);
}

QString SyncRunFileLog::directionToStr(SyncFileItem::Direction dir)
{
    switch (dir) {
    case SyncFileItem::Up:
        return QStringLiteral("Up");
    case SyncFileItem::Down:
        return QStringLiteral("Down");
    default:
        return QStringLiteral("N");
    }
}

QString SyncRunFileLog::instructionToStr(trelk_instructions_e inst)
{
    switch (inst) {
    case TRELK_INSTRUCTION_NONE:
        return QStringLiteral("INST_NONE");
    case TRELK_INSTRUCTION_EVAL:
        return QStringLiteral("INST_EVAL");
    case TRELK_INSTRUCTION_REMOVE:
        return QStringLiteral("INST_REMOVE");
    case TRELK_INSTRUCTION_RENAME:
        return QStringLiteral("INST_RENAME");
    case TRELK_INSTRUCTION_NEW:
        return QStringLiteral("INST_NEW");
    case TRELK_INSTRUCTION_CONFLICT:
        return QStringLiteral("INST_CONFLICT");
    case TRELK_INSTRUCTION_IGNORE:
        return QStringLiteral("INST_IGNORE");
    case TRELK_INSTRUCTION_SYNC:
        return QStringLiteral("INST_SYNC");
    case TRELK_INSTRUCTION_STAT_ERROR:
        return QStringLiteral("INST_STAT_ERR");
    case TRELK_INSTRUCTION_ERROR:
        return QStringLiteral("INST_ERROR");
    case TRELK_INSTRUCTION_TYPE_CHANGE:
        return QStringLiteral("INST_TYPE_CHANGE");
    case TRELK_INSTRUCTION_UPDATE_METADATA:
        return QStringLiteral("INST_METADATA");
    case TRELK_INSTRUCTION_EVAL_RENAME:
        return QStringLiteral("INST_EVAL_RENAME");
    }
    // Reached only by a value outside the enumeration's cases. Leaving out a default label lets
    // the compiler warn when an instruction is added without a name.
    return QString();
}

// Folders whose paths end in the same name share a directory: each file's first line names its folder, and
// a taken name grows by the next parent's name, then by "_1".
QString SyncRunFileLog::logFileFor(const QString &dir, const QString &folderPath)
{
    // The closing "/" yields an empty last part, so the folder's own name is the one before it:
    // "/home/u/Docs/" splits into "", "home", "u", "Docs", "" with n = 5, and the name is "Docs".
    const QStringList parts = folderPath.split(QLatin1Char('/'));
    const int n = parts.size();
    QString name = n >= 2 ? parts.at(n - 2) : folderPath;
    QString candidate = dir + QLatin1Char('/') + name + QLatin1String("_sync.log");
    // With that path, taken names lead to "u_Docs", "home_u_Docs" and "_home_u_Docs" for i = 2 to
    // 4; from i = 5 on, "_1" is added each time. A candidate is accepted when it does not exist or
    // its first line is this very path. A file that cannot be read counts as taken.
    for (int i = 2;; ++i) {
        if (!QFileInfo::exists(candidate))
            return candidate;
        QFile existing(candidate);
        if (existing.open(QIODevice::ReadOnly | QIODevice::Text)) {
            QString firstLine = QString::fromUtf8(existing.readLine());
            if (firstLine.endsWith(QLatin1Char('\n')))
                firstLine.chop(1);
            if (firstLine == folderPath)
                return candidate;
        }
        if (i < n)
            name = parts.at(n - i - 1) + QLatin1Char('_') + name;
        else
            name += QLatin1String("_1");
        candidate = dir + QLatin1Char('/') + name + QLatin1String("_sync.log");
    }
}

QString SyncRunFileLog::directory()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

void SyncRunFileLog::start(const QString &folderPath)
{
    const QString dir = directory();
    // The logs name every synced file: the directory (made with its parents in a fresh home) and the files
    // are the user's alone.
    FileSystem::makePrivateDirectory(dir);

    const QString logFile = logFileFor(dir, folderPath);
    // Has to be found out before opening, which creates the file.
    bool isNew = !QFileInfo::exists(logFile);
    if (!isNew && QFileInfo(logFile).size() > maxLogSize) {
        const QString rotated = logFile + QLatin1String(".1");
        // QFile::rename() does not overwrite, so the older copy has to go first. One earlier file
        // is kept at most.
        QFile::remove(rotated);
        QFile::rename(logFile, rotated);
        isNew = true;
    }

    // The stream has to let go of the old file before the next lines destroy it, in case the last
    // run was never finished.
    _out.setDevice(nullptr);
    _fileName = logFile;
    _file = std::make_unique<QFile>();
    // A file that cannot be opened leaves the stream without a device: the run's lines go nowhere.
    if (FileSystem::openPrivateFile(*_file, logFile, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        _out.setDevice(_file.get());
    // The folder path in the first line is compared when the file is chosen: keep it byte-exact whatever
    // the locale.
    _out.setCodec("UTF-8");

    _totalDuration.start();
    _lapDuration.start();
    if (!_out.device())
        return;

    if (isNew) {
        _out << folderPath << Qt::endl;
        // The column order has to match what logItem() writes, field by field.
        _out << "# timestamp | duration | file | instruction | dir | modtime | etag | "
                "size | fileId | status | errorString | http result code | "
                "other size | other modtime | other etag | other fileId | "
                "other instruction"
             << Qt::endl;
        FileSystem::setFileHidden(logFile, true);
    }

    _out << "#=#=#=# Syncrun started " << dateTimeStr(QDateTime::currentDateTimeUtc()) << Qt::endl;
}

void SyncRunFileLog::logItem(const SyncFileItem &item)
{
    if (!_out.device() || item.direction == SyncFileItem::None || item.instruction == TRELK_INSTRUCTION_IGNORE)
        return;

    // Shortens a full date to its time: "Tue, 15 Nov 1994 08:12:31 GMT" becomes "08:12:31". A text
    // without such a time is written unchanged.
    static const QRegularExpression timeRx(QStringLiteral("(\\d\\d:\\d\\d:\\d\\d)"));
    QString ts = QString::fromLatin1(item.responseTimestamp);
    if (ts.size() > 6) {
        const QRegularExpressionMatch match = timeRx.match(ts);
        if (match.hasMatch())
            ts = match.captured(1);
    }

    const QChar L = QLatin1Char('|');
    _out << ts << L;
    // The duration column stays empty but keeps its separator, so that later fields stay under
    // their headings.
    _out << L;
    if (item.instruction != TRELK_INSTRUCTION_RENAME)
        _out << item.file << L;
    else
        _out << item.file << QLatin1String(" -> ") << item.renameTarget << L;
    _out << instructionToStr(item.instruction) << L;
    _out << directionToStr(item.direction) << L;
    _out << QString::number(item.modtime) << L;
    _out << QString::fromUtf8(item.etag) << L;
    _out << QString::number(quint64(item.size)) << L;
    _out << QString::fromUtf8(item.fileId) << L;
    _out << QString::number(int(item.status)) << L;
    _out << item.errorString << L;
    _out << QString::number(item.httpErrorCode) << L;
    _out << QString::number(quint64(item.otherSize)) << L;
    _out << QString::number(item.otherModtime) << L;
    // The last three columns, other etag, other fileId and other instruction, are left empty.
    _out << L;
    _out << L;
    _out << L;
    // Qt::endl also flushes, so a finished line does not wait in the stream's buffer.
    _out << Qt::endl;
}

void SyncRunFileLog::logLap(const QString &name)
{
    if (!_out.device())
        return;
    // restart() returns the time since the last lap and begins a new one, while the total runs on.
    // A lap at 200 ms and a finish at 500 ms report last steps of 200 and 300, with totals of 200
    // and 500.
    _out << "#=#=#=#=# " << name << " " << dateTimeStr(QDateTime::currentDateTimeUtc()) << " (last step: "
         << _lapDuration.restart() << " msec"
         << ", total: " << _totalDuration.elapsed() << " msec)" << Qt::endl;
}

void SyncRunFileLog::finish()
{
    if (!_out.device())
        return;
    _out << "#=#=#=# Syncrun finished " << dateTimeStr(QDateTime::currentDateTimeUtc()) << " (last step: "
         << _lapDuration.elapsed() << " msec"
         << ", total: " << _totalDuration.elapsed() << " msec)" << Qt::endl;
    // Detached before the file closes, so the stream never points at a closed file. The name stays
    // for fileName().
    _out.setDevice(nullptr);
    if (_file)
        _file->close();
}

QString SyncRunFileLog::fileName() const
{
    return _fileName;
}

} // namespace KZM
