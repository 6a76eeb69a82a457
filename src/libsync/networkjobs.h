#pragma once

#include "tallowmeresynclib.h"

#include "abstractnetworkjob.h"
#include "remotepermissions.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QNetworkReply>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <functional>

namespace KZM {

/**
 * The server's private WebDAV property namespaces, bound to the prefixes "kz" and "cb". A property of one of
 * them is named to the jobs below as the URI, ":" and the local name.
 */
inline constexpr char kzNamespaceUri[] = "urn:corbelle:kz";
inline constexpr char cbNamespaceUri[] = "urn:corbelle:cb";

/** Largest folder listing the jobs take: a folder of several hundred thousand entries. */
constexpr qint64 maxListingBytes = qint64(512) << 20;

/**
 * PROPFIND of "getetag" for a path below the WebDAV URL, depth 0 on servers whose root ETag covers everything
 * (8.1.0 and later), else depth 1, whose answer may be as large as a folder listing. Reports only a complete,
 * readable 207 answer, with etagRetreived(); otherwise (another status, an answer cut off or too large, XML
 * that cannot be read) the job just deletes itself. The job deletes itself after reporting.
 */
class TALLOWMERESYNC_EXPORT RequestEtagJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit RequestEtagJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    void start() override;

Q_SIGNALS:
    /** The texts of every DAV "getetag" of the reply, joined without separator (quotes as the server sent). */
    void etagRetreived(const QString &etag);

private Q_SLOTS:
    bool finished() override;
};

/**
 * MKCOL of a path below the WebDAV URL, or of a full URL with extra headers. Reports the reply's network error
 * once with finished(QNetworkReply::NetworkError), whatever the status; the receiver judges it.
 */
class TALLOWMERESYNC_EXPORT MkColJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit MkColJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    /** MKCOL of @p url; @p extraHeaders are set after "Content-Length: 0" and may replace it. */
    MkColJob(AccountPtr account, const QUrl &url, const QMap<QByteArray, QByteArray> &extraHeaders,
        QObject *parent = nullptr);
    void start() override;

Q_SIGNALS:
    /** Connect by the full signature: the name also belongs to the job's own finishing step. */
    void finished(QNetworkReply::NetworkError error);

private Q_SLOTS:
    bool finished() override;

private:
    QUrl _url;
    QMap<QByteArray, QByteArray> _extraHeaders;
};

/**
 * Depth-0 PROPFIND of named properties of a path below the WebDAV URL. A property is a plain DAV name or a
 * namespace URI, ":" and a local name. result() maps local names to texts; finishedWithError() reports any
 * other status and unreadable XML. The job deletes itself after reporting.
 */
class TALLOWMERESYNC_EXPORT PropfindJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit PropfindJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    void start() override;

    void setProperties(QList<QByteArray> properties);
    QList<QByteArray> properties() const;

Q_SIGNALS:
    /**
     * Status 207: local property name to its text without child elements; properties of every propstat, also
     * those the server reported as missing (with empty text).
     */
    void result(const QVariantMap &values);
    /** Any other status, or an XML error; @p reply is the job's reply, valid during the emission. */
    void finishedWithError(QNetworkReply *reply = nullptr);

private Q_SLOTS:
    bool finished() override;

private:
    QList<QByteArray> _properties;
};

/**
 * PROPPATCH setting properties of a path below the WebDAV URL. Keys are named like PropfindJob's properties;
 * values are texts and are sent XML-escaped. success() on 207 (per-property statuses are not read).
 */
class TALLOWMERESYNC_EXPORT ProppatchJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit ProppatchJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    void start() override;

    void setProperties(QMap<QByteArray, QByteArray> properties);
    QMap<QByteArray, QByteArray> properties() const;

Q_SIGNALS:
    void success();
    void finishedWithError();

private Q_SLOTS:
    bool finished() override;

private:
    QMap<QByteArray, QByteArray> _properties;
};

/** HEAD of a path below the server URL (not the WebDAV URL); exists() always comes, with the reply. */
class TALLOWMERESYNC_EXPORT EntityExistsJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit EntityExistsJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    void start() override;

Q_SIGNALS:
    /** The receiver reads the reply's error and status during the emission. */
    void exists(QNetworkReply *reply);

private Q_SLOTS:
    bool finished() override;
};

/** Extra data of one listed entry. */
struct ExtraFolderInfo
{
    QByteArray fileId;
    /** Bytes, from "size" or "quota-used-bytes"; -1 when unknown. */
    qint64 size = -1;
};

/**
 * Reads the multistatus reply of a depth-1 listing. Every entry must be the listed resource itself or one
 * entry directly inside it: an href that names anything else (another folder, "..", a name holding "/" or
 * NUL once decoded) makes the whole reply malformed. An entry whose decoded href is not UTF-8 has no name
 * that text could carry: it is reported by directoryListingUndecodable() alone.
 */
class TALLOWMERESYNC_EXPORT LsColXMLParser : public QObject
{
    Q_OBJECT
public:
    LsColXMLParser();

    /**
     * Parses @p xml, the complete body, for the listing of @p expectedPath (the request URL's decoded path).
     * Fills @p folderInfos (when not null) by decoded href, trailing "/" kept. Emits directoryListingIterated()
     * per entry, then, on success, directoryListingSubfolders() and finishedWithoutError(). False when the
     * body is malformed; entries before the fault may already have been reported.
     */
    bool parse(const QByteArray &xml, QHash<QString, ExtraFolderInfo> *folderInfos, const QString &expectedPath);

    /** The last parse() failed for an entry that names a path outside the listed folder. */
    bool hrefOutsideListing() const { return _hrefOutsideListing; }
    /** The last parse() stopped at an entry past maxEntries. */
    bool tooManyEntries() const { return _tooManyEntries; }

    /**
     * Most entries a listing may name besides the listed resource itself. Every entry costs memory as it is
     * read and again in the sync run (about 2 KB in all, the closing listing of a run counted): this bounds
     * what one listing can cost, far below the bytes maxListingBytes lets through. Tests lower it.
     */
    static int maxEntries;

Q_SIGNALS:
    /** @p name: the decoded href without its trailing "/"; @p properties: those of the HTTP 200 propstat. */
    void directoryListingIterated(const QString &name, const QMap<QString, QString> &properties);
    /** The collections (decoded hrefs, "/" kept) in reply order, with each one's permissions and owner. */
    void directoryListingSubfolders(const QStringList &items, const QMap<QString, KZM::RemotePermissions> &mapPermissions,
        const QMap<QString, QString> &mapOwners);
    /** An entry inside the listed folder whose decoded href @p href (bytes, no trailing "/") is not UTF-8. */
    void directoryListingUndecodable(const QByteArray &href, bool isCollection);
    void finishedWithoutError();
    /** Declared for the job's sake; the parser never emits it. */
    void finishedWithError(QNetworkReply *reply);

private:
    bool _hrefOutsideListing = false;
    bool _tooManyEntries = false;
};

/**
 * Depth-1 PROPFIND listing of one remote folder, below the WebDAV URL or at a full URL. Forwards the parser's
 * signals and fills _folderInfos while parsing; ends with exactly one of finishedWithoutError() and
 * finishedWithError(). The job deletes itself afterwards, so listeners read _folderInfos inside their slots.
 */
class TALLOWMERESYNC_EXPORT LsColJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit LsColJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    LsColJob(AccountPtr account, const QUrl &url, QObject *parent = nullptr);
    void start() override;

    /** Entries as in PropfindJob; call before start(). */
    void setProperties(QList<QByteArray> properties);
    QList<QByteArray> properties() const;

    /**
     * True once finishedWithError() reported a 207 XML reply that could not be used (malformed XML, an entry
     * outside the listed folder, no multistatus): the server sent bad data rather than failing the request.
     */
    bool replyMalformed() const { return _replyMalformed; }
    /** The malformed reply named a path outside the listed folder. */
    bool hrefOutsideListing() const { return _hrefOutsideListing; }

    /** Per decoded href (trailing "/" kept): file id and size. Never cleared by the job. */
    QHash<QString, ExtraFolderInfo> _folderInfos;

Q_SIGNALS:
    void directoryListingIterated(const QString &name, const QMap<QString, QString> &properties);
    void directoryListingSubfolders(const QStringList &items, const QMap<QString, KZM::RemotePermissions> &mapPermissions,
        const QMap<QString, QString> &mapOwners);
    void directoryListingUndecodable(const QByteArray &href, bool isCollection);
    void finishedWithoutError();
    void finishedWithError(QNetworkReply *reply);

private Q_SLOTS:
    bool finished() override;

private:
    QList<QByteArray> _properties;
    QUrl _url;
    bool _replyMalformed = false;
    bool _hrefOutsideListing = false;
};

/**
 * Finds the private link of @p remotePath (below the WebDAV root) by a PROPFIND of "fileid" and "privatelink"
 * (10 s time-out), owned by @p target. Calls @p targetFun exactly once in @p target's context: with the
 * server's private link, else the old-style link of the server's file id, else (also on any failure) the
 * old-style link of @p numericFileId, or an empty text when that is empty. Not called when @p target goes
 * first. @p targetFun must be set.
 */
TALLOWMERESYNC_EXPORT void fetchPrivateLinkUrl(AccountPtr account, const QString &remotePath,
    const QByteArray &numericFileId, QObject *target, std::function<void(const QString &url)> targetFun);

} // namespace KZM
