#pragma once

#include "tallowmeresynclib.h"

#include <QMetaType>
#include <QString>

namespace KZM {

/** The overlay state of one path for the file manager, with its word in the file-manager protocol. */
class TALLOWMERESYNC_EXPORT SyncFileStatus
{
public:
    // The numbers travel to the file-manager channel.
    enum SyncFileStatusTag {
        StatusNone = 0, ///< unknown to the sync
        StatusSync = 1, ///< being synchronised or waiting to be
        StatusWarning = 2, ///< excluded, ignored, conflicted, locked, or an error somewhere below
        StatusUpToDate = 3,
        StatusError = 4,
    };

    SyncFileStatus() = default;
    /** A status that is not shared. */
    explicit SyncFileStatus(SyncFileStatusTag tag)
        : _tag(tag)
    {
    }

    void set(SyncFileStatusTag tag) { _tag = tag; }
    SyncFileStatusTag tag() const { return _tag; }
    void setShared(bool isShared) { _shared = isShared; }
    bool shared() const { return _shared; }

    /** "NOP", "SYNC", "IGNORE", "OK" or "ERROR"; a shared status adds "+SWM", except to "NOP". */
    QString toSocketAPIString() const;

private:
    SyncFileStatusTag _tag = StatusNone;
    bool _shared = false;
};

} // namespace KZM

Q_DECLARE_METATYPE(KZM::SyncFileStatus)
