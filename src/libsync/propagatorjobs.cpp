#include "propagatorjobs.h"

#include "checksums.h"
#include "filesystem.h"
#include "kestrumpropagator_p.h"
#include "propagatedownload.h"
#include "propagateremotemove.h"
#include "utility.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPair>
#include <QVector>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace KZM {

Q_LOGGING_CATEGORY(lcLocalRemove, "corbelle.sync.propagator.localremove", QtInfoMsg)
Q_LOGGING_CATEGORY(lcLocalMkdir, "corbelle.sync.propagator.localmkdir", QtInfoMsg)
Q_LOGGING_CATEGORY(lcLocalRename, "corbelle.sync.propagator.localrename", QtInfoMsg)

namespace {

    /** Makes @p path a folder, with the folders above it; false with the system's reason in @p error. */
    bool makeFolderPath(const QString &path, QString *error)
    {
        if (QFileInfo(path).isDir())
            return true;
        const QString parent = QFileInfo(path).absolutePath();
        if (parent != path && !makeFolderPath(parent, error))
            return false;
        if (::mkdir(QFile::encodeName(path).constData(), 0777) == 0)
            return true;
        const int reason = errno;
        if (reason == EEXIST && QFileInfo(path).isDir())
            return true;
        *error = QString::fromLocal8Bit(strerror(reason));
        return false;
    }

} // namespace

SyncJournalFileRecord recordBeforeMove(SyncJournalDb *journal, const SyncFileItem &item)
{
    SyncJournalFileRecord record;
    journal->getFileRecord(journalPath(item), &record);
    // Below a folder renamed in this run the records went along with the folder's already.
    if (!record.isValid() && !item.renameTarget.isEmpty() && item.renameTarget != journalPath(item))
        journal->getFileRecord(item.renameTarget, &record);
    return record;
}

QByteArray localFileIdFromFullId(const QByteArray &id)
{
    return id.left(8);
}

bool fileDiffersFromRecord(const QString &absolutePath, const SyncJournalFileRecord &record)
{
    trelk_file_stat_s st;
    if (trelk_vio_local_stat(absolutePath.toUtf8().constData(), &st) != 0)
        return true;
    const bool otherInode = record.inode != 0 && st.inode != record.inode;
    if (st.size == record.size && st.modtime == record.modtime && !otherInode && !record.fileAsNewAsRecord())
        return false;
    // Only touched, or time and size cannot tell (another inode, a record as new as its file): the content does,
    // when the journal has its checksum.
    QByteArray type;
    QByteArray checksum;
    if (st.size != record.size || !parseChecksumHeader(record.checksumHeader, &type, &checksum) || type.isEmpty())
        return true;
    return computeChecksum(absolutePath, type).compare(checksum, Qt::CaseInsensitive) != 0;
}

bool changedSinceRecorded(SyncJournalDb *journal, const QString &absolutePath, const QString &journalPath)
{
    const QFileInfo info(absolutePath);
    if (info.isSymLink())
        return false; // a link holds no data of its own
    // What a cut download left for its next try is ours, not the user's: it goes with its folder. Its download
    // may have moved on (with a folder renamed since), so its name tells, not the journal.
    if (info.isFile() && isDownloadTmpFileName(info.fileName()))
        return false;
    SyncJournalFileRecord record;
    if (!journal->getFileRecord(journalPath.toUtf8(), &record) || !record.isValid())
        return true; // the run never saw it
    if (info.isDir())
        return record.type != ItemTypeDirectory;
    if (record.type == ItemTypeDirectory)
        return true;
    return fileDiffersFromRecord(absolutePath, record);
}

// ---- PropagateLocalRemove -------------------------------------------------------------------------------

void PropagateLocalRemove::start()
{
    KestrumPropagator *prop = propagator();
    _moveToTrash = prop->syncOptions().moveToTrash;
    if (prop->isAborting())
        return;

    const QString filename = prop->_localDir + _item->file;
    qCDebug(lcLocalRemove) << filename;

    if (prop->localFileNameClash(_item->file)) {
        done(SyncFileItem::NormalError,
            tr("Could not remove %1 because of a local file name clash").arg(QDir::toNativeSeparators(filename)));
        return;
    }

    // The folder's watcher sees each removal too: touched files are no news to the folder.
    const QFileInfo info(filename);
    QString removeError;
    if (_moveToTrash) {
        emit prop->touchedFile(filename);
        if ((info.isDir() || FileSystem::fileExists(filename)) && !FileSystem::moveToTrash(filename, &removeError)) {
            done(SyncFileItem::NormalError, removeError);
            return;
        }
    } else if (_item->isDirectory() && info.isDir() && !info.isSymLink()) {
        emit prop->touchedFile(filename);
        if (!removeRecursively(QString())) {
            // Only kept changes: the next run takes them up.
            done(_removalFailed ? SyncFileItem::NormalError : SyncFileItem::SoftError, _error);
            return;
        }
    } else if (FileSystem::fileExists(filename) && changedSinceRecorded(prop->_journal, filename, journalPath(*_item))) {
        done(SyncFileItem::SoftError, keptText(filename));
        return;
    } else if (FileSystem::fileExists(filename)) {
        // A file, or a link standing where the folder was: the link goes, never what it points to.
        emit prop->touchedFile(filename);
        if (!FileSystem::remove(filename, &removeError)) {
            done(SyncFileItem::NormalError, removeError);
            return;
        }
    }

    prop->reportProgress(*_item, 0);
    prop->_journal->deleteFileRecord(journalPath(*_item), _item->isDirectory());
    prop->_journal->commit(QStringLiteral("Local remove"));
    done(SyncFileItem::Success);
}

bool PropagateLocalRemove::removeRecursively(const QString &path)
{
    KestrumPropagator *prop = propagator();
    const QString absolute = prop->_localDir + _item->file + path;
    const QString journalBase = journalPath(*_item) + path + QLatin1Char('/');

    QDirIterator it(absolute, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    bool success = true;
    QVector<QPair<QString, bool>> removed; // name, is folder

    while (it.hasNext()) {
        it.next();
        const QFileInfo entry = it.fileInfo();
        // Links are removed as links and never followed.
        const bool isFolder = entry.isDir() && !entry.isSymLink() && !FileSystem::isJunction(it.filePath());
        bool ok = false;
        if (changedSinceRecorded(prop->_journal, it.filePath(), journalBase + it.fileName())) {
            // Came or changed after discovery, so the user's: it stays, and so does the folder.
            _error += keptText(it.filePath()) + QLatin1Char(' ');
            qCInfo(lcLocalRemove) << "Keeping" << it.filePath() << "which changed after discovery";
        } else if (isFolder) {
            emit prop->touchedFile(it.filePath());
            ok = removeRecursively(path + QLatin1Char('/') + it.fileName());
        } else {
            QString removeError;
            emit prop->touchedFile(it.filePath());
            ok = FileSystem::remove(it.filePath(), &removeError);
            if (!ok) {
                _removalFailed = true;
                _error += tr("Error removing '%1': %2;").arg(QDir::toNativeSeparators(it.filePath()), removeError)
                    + QLatin1Char(' ');
                qCWarning(lcLocalRemove) << "Error removing " << it.filePath() << ':' << removeError;
            }
        }

        // Once something stays, the journal must follow the disk entry by entry.
        if (success && !ok) {
            for (const auto &done : qAsConst(removed))
                prop->_journal->deleteFileRecord(journalBase + done.first, done.second);
            success = false;
            removed.clear();
        } else if (success) {
            removed.append(qMakePair(it.fileName(), isFolder));
        } else if (ok) {
            prop->_journal->deleteFileRecord(journalBase + it.fileName(), isFolder);
        }
    }

    if (success && !QDir().rmdir(absolute)) {
        _removalFailed = true;
        _error += tr("Could not remove folder '%1'").arg(QDir::toNativeSeparators(absolute)) + QLatin1Char(' ');
        qCWarning(lcLocalRemove) << "Error removing folder" << absolute;
        return false;
    }
    return success;
}

QString PropagateLocalRemove::keptText(const QString &absolutePath) const
{
    return tr("'%1' changed after the sync run looked at it and was kept;").arg(QDir::toNativeSeparators(absolutePath));
}

// ---- PropagateLocalMkdir --------------------------------------------------------------------------------

void PropagateLocalMkdir::start()
{
    KestrumPropagator *prop = propagator();
    if (prop->isAborting())
        return;

    const QString newDirStr = QDir::toNativeSeparators(prop->getFilePath(_item->file));
    const QFileInfo info(newDirStr);
    QString conflictText;

    if (info.exists() && info.isFile()) {
        if (_deleteExistingFile) {
            QString removeError;
            if (changedSinceRecorded(prop->_journal, newDirStr, journalPath(*_item))) {
                // Edited after discovery: the next run moves it aside as a conflict instead.
                done(SyncFileItem::SoftError,
                    tr("The file %1 changed after the sync run looked at it and was kept").arg(newDirStr));
                return;
            }
            if (!FileSystem::remove(newDirStr, &removeError)) {
                done(SyncFileItem::NormalError, tr("could not delete file %1, error: %2").arg(newDirStr, removeError));
                return;
            }
        } else if (_item->instruction == TRELK_INSTRUCTION_CONFLICT) {
            QString error;
            if (!prop->createConflict(_item, _associatedComposite, &error)) {
                done(SyncFileItem::SoftError, error);
                return;
            }
            conflictText = tr("The local file was moved aside as a conflict copy to make room for the server's folder");
        }
    }

    if (Utility::fsCasePreserving() && prop->localFileNameClash(_item->file)) {
        qCWarning(lcLocalMkdir) << "New folder to create locally already exists with different case:" << _item->file;
        done(SyncFileItem::NormalError, tr("Attention, possible case sensitivity clash with %1").arg(newDirStr));
        return;
    }

    emit prop->touchedFile(newDirStr);
    // A link in place of the folder would lead its content out of the sync folder.
    QString mkdirError = tr("a link stands in its place");
    if (QFileInfo(newDirStr).isSymLink() || !makeFolderPath(prop->getFilePath(_item->file), &mkdirError)) {
        done(SyncFileItem::NormalError, tr("could not create folder %1: %2").arg(newDirStr, mkdirError));
        return;
    }

    // The real ETag is written by the folder's job once its content is done.
    SyncJournalFileRecord record = _item->toSyncJournalFileRecordWithInode(newDirStr);
    record.etag = QByteArrayLiteral("_invalid_");
    if (!prop->_journal->setFileRecord(record)) {
        done(SyncFileItem::FatalError, tr("Error writing metadata to the database"));
        return;
    }
    // At once: a folder made here that the journal does not know would be made again on the server should
    // the server remove or rename it before the next run.
    prop->_journal->commit(QStringLiteral("localMkdir"));

    done(_item->instruction == TRELK_INSTRUCTION_CONFLICT ? SyncFileItem::Conflict : SyncFileItem::Success, conflictText);
}

// ---- PropagateLocalRename -------------------------------------------------------------------------------

void PropagateLocalRename::start()
{
    KestrumPropagator *prop = propagator();
    if (prop->isAborting())
        return;

    const QString existingFile = prop->getFilePath(_item->file);
    const QString targetFile = prop->getFilePath(_item->renameTarget);

    // Inside a renamed folder path and target are equal: the folder's rename moved the file already.
    if (_item->file != _item->renameTarget) {
        prop->reportProgress(*_item, 0);
        qCDebug(lcLocalRename) << "MOVE " << existingFile << " => " << targetFile;

        if (QString::compare(_item->file, _item->renameTarget, Qt::CaseInsensitive) != 0
            && prop->localFileNameClash(_item->renameTarget)) {
            done(SyncFileItem::NormalError,
                tr("File %1 can not be renamed to %2 because of a local file name clash")
                    .arg(QDir::toNativeSeparators(_item->file), QDir::toNativeSeparators(_item->renameTarget)));
            return;
        }

        emit prop->touchedFile(existingFile);
        emit prop->touchedFile(targetFile);
        QString renameError;
        if (!FileSystem::rename(existingFile, targetFile, &renameError)) {
            done(SyncFileItem::NormalError, renameError);
            return;
        }
    }

    const QString from = journalPath(*_item);
    const SyncJournalFileRecord oldRecord = recordBeforeMove(prop->_journal, *_item);
    prop->_journal->deleteFileRecord(from);
    // The folders the record leaves or enters (not those holding both places) keep an ETag that does not cover
    // it: should the run end before their jobs record them anew, the next run must list them, or a server that
    // shows that ETag again (its folder moved away and back) would have the journal stand for what is there.
    for (const QString &path : { from, _item->renameTarget }) {
        const QString &other = path == from ? _item->renameTarget : from;
        for (QString dir = path; dir.contains(QLatin1Char('/'));) {
            dir.truncate(dir.lastIndexOf(QLatin1Char('/')));
            if (other.startsWith(dir + QLatin1Char('/')))
                break;
            prop->_journal->invalidateFolderEtag(dir.toUtf8());
        }
    }

    const QString oldFile = _item->file;
    _item->file = _item->renameTarget;

    // The entry discovery compared, which the rename took along: another one may stand at the target by now.
    SyncJournalFileRecord record =
        _item->inode != 0 ? _item->toSyncJournalFileRecord() : _item->toSyncJournalFileRecordWithInode(targetFile);
    record.path = _item->renameTarget.toUtf8();
    if (oldRecord.isValid()) {
        record.checksumHeader = oldRecord.checksumHeader;
        // A rename reads nothing: the record keeps the moment its local state was last compared.
        record.recordedAt = oldRecord.recordedAt;
    }

    if (_item->isDirectory()) {
        // The folder's ETag is recorded by its directory job once the content is done; until then it is listed
        // again. The records of its content move with its own, in the same commit: a crash before its content's
        // jobs ran leaves the old or the new paths, never a folder whose files the journal knows elsewhere.
        record.etag = QByteArrayLiteral("_invalid_");
        if ((from != _item->renameTarget
                && !prop->moveRecordsBelow(from, _item->renameTarget, QString::fromUtf8(oldRecord.encryptedName),
                    _item->encryptedFileName))
            || !PropagateRemoteMove::adjustSelectiveSync(prop->_journal, oldFile, _item->renameTarget)) {
            done(SyncFileItem::FatalError, tr("Error writing metadata to the database"));
            return;
        }
    }
    if (!prop->_journal->setFileRecord(record)) {
        done(SyncFileItem::FatalError, tr("Error writing metadata to the database"));
        return;
    }

    prop->_movesOutPending.remove(_item);
    prop->_journal->commit(QStringLiteral("localRename"));
    done(SyncFileItem::Success);
}

} // namespace KZM
