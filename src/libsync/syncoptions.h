#pragma once

#include <QtGlobal>

namespace KZM {

/**
 * The options of one sync run. The folder layer fills them before each run; the engine copies them into
 * the discovery job and into every propagator. A plain value, copied by assignment.
 */
struct SyncOptions
{
    /** A new remote folder at least this big (bytes) is left out and announced; -1 switches the check off. */
    qint64 newBigFolderSizeLimit = -1;

    /** Copied along with the others; discovery syncs a new folder on external storage and announces it. */
    bool confirmExternalStorage = false;

    /** Local deletions go to the trash instead of being removed. */
    bool moveToTrash = false;

    /** First chunk size of chunked uploads, in bytes; also the size above which new chunking is used. */
    qint64 initialChunkSize = 10 * 1000 * 1000;

    /** Lower bound of the dynamic chunk size, in bytes. */
    qint64 minChunkSize = 1 * 1000 * 1000;

    /** Upper bound of the dynamic chunk size, in bytes. */
    qint64 maxChunkSize = 100 * 1000 * 1000;

    /** Wished duration of one chunk upload in milliseconds; 0 or less keeps the chunk size fixed. */
    qint64 targetChunkUploadDuration = 60 * 1000;

    /** Propagation may run several network jobs at once. */
    bool parallelNetworkJobs = true;
};

} // namespace KZM
