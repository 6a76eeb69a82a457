#pragma once

#include "tallowmeresynclib.h"

#include "kestrumpropagator.h"

#include <QByteArray>
#include <QString>

namespace KZM {

/** The local part of a full server file id: its first 8 bytes (all of it when shorter). */
TALLOWMERESYNC_EXPORT QByteArray localFileIdFromFullId(const QByteArray &id);

/**
 * Deletes a local file or folder (or moves it to the trash) and then its journal records. Runs at once
 * inside start().
 */
class TALLOWMERESYNC_EXPORT PropagateLocalRemove : public PropagateItemJob
{
    Q_OBJECT
public:
    using PropagateItemJob::PropagateItemJob;
    void start() override;

private:
    /**
     * Empties and removes the folder at the item's path + @p path (empty or starting with "/"). Entries
     * that could be removed lose their journal records at once when something else failed. True when the
     * folder itself is gone.
     */
    bool removeRecursively(const QString &path);

    QString _error;
    bool _moveToTrash = false;
};

/** Creates a local folder and gives it a placeholder journal record until its content is done. */
class TALLOWMERESYNC_EXPORT PropagateLocalMkdir : public PropagateItemJob
{
    Q_OBJECT
public:
    using PropagateItemJob::PropagateItemJob;
    void start() override;

    /** A file standing where the folder goes is deleted first (a file became a folder on the server). */
    void setDeleteExistingFile(bool enabled) { _deleteExistingFile = enabled; }

private:
    bool _deleteExistingFile = false;
};

/** Renames or moves a local file or folder and moves its journal record along. */
class TALLOWMERESYNC_EXPORT PropagateLocalRename : public PropagateItemJob
{
    Q_OBJECT
public:
    using PropagateItemJob::PropagateItemJob;
    void start() override;
    /** A folder rename runs alone: what lies inside it is addressed under the new name. */
    JobParallelism parallelism() override { return _item->isDirectory() ? WaitForFinished : FullParallelism; }
};

} // namespace KZM
