#pragma once

#include "tallowmeresynclib.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantMap>

namespace KZM {

/**
 * Read-only view of the "capabilities" object of the server's OCS capabilities reply. Missing entries give the
 * documented defaults. chunkingNg() and uploadConflictFiles() can be forced by the environment variables
 * KESTRUM_CHUNKING_NG and KESTRUM_UPLOAD_CONFLICT_FILES, read once per process on first use.
 */
class TALLOWMERESYNC_EXPORT Capabilities
{
public:
    explicit Capabilities(const QVariantMap &capabilities = QVariantMap());

    /** True when any capabilities were received. */
    bool isValid() const;

    bool shareAPI() const;
    bool sharePublicLink() const;
    bool sharePublicLinkAllowUpload() const;
    bool sharePublicLinkSupportsUploadOnly() const;
    bool sharePublicLinkEnforcePassword() const;
    bool sharePublicLinkEnforceExpireDate() const;
    int sharePublicLinkExpireDateDays() const;
    bool sharePublicLinkMultiple() const;
    bool shareResharing() const;

    bool clientSideEncryptionAvaliable() const;
    bool notificationsAvailable() const;
    bool hasActivities() const;

    QList<QByteArray> supportedChecksumTypes() const;
    QByteArray preferredUploadChecksumType() const;
    /** The preferred upload checksum type, else the first supported one, else empty (no checksum header). */
    QByteArray uploadChecksumType() const;

    /** Whether the new chunked-upload protocol is used: "dav"/"chunking" at least "1.0" (compared as text). */
    bool chunkingNg() const;
    bool chunkingParallelUploadDisabled() const;
    bool privateLinkPropertyAvailable() const;
    QList<int> httpErrorCodesThatResetFailingChunkedUploads() const;
    QString invalidFilenameRegex() const;
    /** Whether conflict copies are uploaded to the server. */
    bool uploadConflictFiles() const;

private:
    QVariantMap _capabilities;
};

} // namespace KZM
