#pragma once

#include "tallowmeresynclib.h"

#include "abstractnetworkjob.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QMap>
#include <QString>

namespace KZM {

/*
 * The requests of end-to-end encryption. Each job sends one request when started, reports exactly one outcome
 * (GetFolderEncryptStatusJob: its two success signals together) and then deletes itself. Only HTTP 200 (207 for
 * the folder status) is success; a network failure or time-out reports the status 0. Main thread only.
 */

/**
 * PROPFIND of the "is-encrypted" property below "remote.php/webdav" for @p folder (relative to the WebDAV root,
 * without leading or trailing "/"; empty for the root). The map is keyed by folder path relative to the WebDAV
 * root, percent-decoded, ending in "/"; files are left out.
 */
class TALLOWMERESYNC_EXPORT GetFolderEncryptStatusJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    GetFolderEncryptStatusJob(const AccountPtr &account, const QString &folder, QObject *parent = nullptr);

public Q_SLOTS:
    void start() override;

Q_SIGNALS:
    void encryptStatusReceived(const QMap<QString, bool> folderMetadata2EncryptionStatus);
    /** The flag of @p folder itself; false when the reply did not list it. */
    void encryptStatusFolderReceived(const QString &folder, bool isEncrypted);
    void encryptStatusError(int statusCode);

protected:
    bool finished() override;

private:
    QString _folder;
};

/**
 * Largest metadata reply read, in bytes. Reading a document costs about twelve times its size in memory; this
 * takes folders of some tens of thousands of files.
 */
constexpr qint64 maxMetadataReplyBytes = qint64(16) << 20;

/**
 * GET of "meta-data/" + id: the whole OCS reply as JSON on 200. A reply larger than maxMetadataReplyBytes, cut
 * short or not a JSON object fails, and errorString() says which it was.
 */
class TALLOWMERESYNC_EXPORT GetMetadataApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    GetMetadataApiJob(const AccountPtr &account, const QByteArray &fileId, QObject *parent = nullptr);

public Q_SLOTS:
    void start() override;

Q_SIGNALS:
    void jsonReceived(const QJsonDocument &json, int statusCode);
    void error(const QByteArray &fileId, int httpReturnCode);

protected:
    bool finished() override;

private:
    /** The metadata object in @p body, or a null document with errorString() saying what came instead. */
    QJsonDocument readMetadata(const QByteArray &body);

    QByteArray _fileId;
};

/** POST of a folder's first metadata to "meta-data/" + id, as the form field "metaData". */
class TALLOWMERESYNC_EXPORT StoreMetaDataApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    StoreMetaDataApiJob(const AccountPtr &account, const QByteArray &fileId, const QByteArray &metadata,
        QObject *parent = nullptr);

public Q_SLOTS:
    void start() override;

Q_SIGNALS:
    void success(const QByteArray &fileId);
    void error(const QByteArray &fileId, int httpReturnCode);

protected:
    bool finished() override;

private:
    QByteArray _fileId;
    QByteArray _b64Metadata;
};

/** PUT of new metadata to "meta-data/" + id under the lock @p token (in the query and in the form). */
class TALLOWMERESYNC_EXPORT UpdateMetadataApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    UpdateMetadataApiJob(const AccountPtr &account, const QByteArray &fileId, const QByteArray &metadata,
        const QByteArray &token, QObject *parent = nullptr);

public Q_SLOTS:
    void start() override;

Q_SIGNALS:
    void success(const QByteArray &fileId);
    void error(const QByteArray &fileId, int httpReturnCode);

protected:
    bool finished() override;

private:
    QByteArray _fileId;
    QByteArray _b64Metadata;
    QByteArray _token;
};

/** DELETE of "lock/" + id with the header "token". */
class TALLOWMERESYNC_EXPORT UnlockEncryptFolderApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    UnlockEncryptFolderApiJob(const AccountPtr &account, const QByteArray &fileId, const QByteArray &token,
        QObject *parent = nullptr);

public Q_SLOTS:
    void start() override;

Q_SIGNALS:
    void success(const QByteArray &fileId);
    void error(const QByteArray &fileId, int httpReturnCode);

protected:
    bool finished() override;

private:
    QByteArray _fileId;
    QByteArray _token;
};

/** DELETE of "meta-data/" + id. */
class TALLOWMERESYNC_EXPORT DeleteMetadataApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    DeleteMetadataApiJob(const AccountPtr &account, const QByteArray &fileId, QObject *parent = nullptr);

public Q_SLOTS:
    void start() override;

Q_SIGNALS:
    void success(const QByteArray &fileId);
    void error(const QByteArray &fileId, int httpErrorCode);

protected:
    bool finished() override;

private:
    QByteArray _fileId;
};

/**
 * POST of "lock/" + id; success carries ocs/data/token. An answer without a usable token is an error, with the
 * answer's status: 200 when the server granted a lock whose token was lost on the way (an answer cut short keeps
 * its token when it got to it whole).
 */
class TALLOWMERESYNC_EXPORT LockEncryptFolderApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    LockEncryptFolderApiJob(const AccountPtr &account, const QByteArray &fileId, QObject *parent = nullptr);

public Q_SLOTS:
    void start() override;

Q_SIGNALS:
    void success(const QByteArray &fileId, const QByteArray &token);
    void error(const QByteArray &fileId, int httpdErrorCode);

protected:
    bool finished() override;

private:
    QByteArray _fileId;
};

/** PUT of "encrypted/" + id: marks a folder encrypted. */
class TALLOWMERESYNC_EXPORT SetEncryptionFlagApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    SetEncryptionFlagApiJob(const AccountPtr &account, const QByteArray &fileId, QObject *parent = nullptr);

public Q_SLOTS:
    void start() override;

Q_SIGNALS:
    void success(const QByteArray &fileId);
    void error(const QByteArray &fileId, int httpReturnCode);

protected:
    bool finished() override;

private:
    QByteArray _fileId;
};

/** POST of the mnemonic-protected private key (form field "privateKey") to the creator's path. */
class TALLOWMERESYNC_EXPORT StorePrivateKeyApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    StorePrivateKeyApiJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);
    /** The body; replaces an earlier one. Call before start(). */
    void setPrivateKey(const QByteArray &privateKey);

public Q_SLOTS:
    void start() override;

Q_SIGNALS:
    /** Once, for success and failure alike; @p json is null when the body is no JSON. */
    void jsonReceived(const QJsonDocument &json, int statusCode);

protected:
    bool finished() override;

private:
    QByteArray _body;
};

/** POST of a certificate request (form field "csr") to the creator's path. */
class TALLOWMERESYNC_EXPORT SignPublicKeyApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    SignPublicKeyApiJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);
    /** The body; replaces an earlier one. Call before start(). */
    void setCsr(const QByteArray &csr);

public Q_SLOTS:
    void start() override;

Q_SIGNALS:
    /** Once, for success and failure alike; @p json is null when the body is no JSON. */
    void jsonReceived(const QJsonDocument &json, int statusCode);

protected:
    bool finished() override;

private:
    QByteArray _body;
};

} // namespace KZM
