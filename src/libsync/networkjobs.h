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
#include <QXmlStreamReader>

#include <functional>
#include <memory>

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
 * What one listed entry costs the program besides its texts, read and in the sync run (about 2 KB, the run's
 * closing listing counted).
 */
constexpr qint64 listingEntryCost = qint64(2) << 10;
/** What a listing's reply may read ahead of its parser: the body is read as it comes, never held whole. */
constexpr qint64 listingReadAhead = qint64(1) << 20;

/**
 * Reads the multistatus reply of a depth-1 listing, whole or piece by piece as it arrives. Every entry must be
 * the listed resource itself or one entry directly inside it: an href that names anything else (another
 * folder, "..", a name holding "/" or NUL once decoded) makes the whole reply malformed. An entry whose decoded
 * href is not UTF-8 has no name that text could carry: it is reported by directoryListingUndecodable() alone.
 * The entries read, and the bytes that wait for the end of a token, may take at most maxListingMemory: a
 * listing of more stops there (tooLarge()).
 */
class TALLOWMERESYNC_EXPORT LsColXMLParser : public QObject
{
    Q_OBJECT
public:
    LsColXMLParser();
    ~LsColXMLParser() override;

    /**
     * Parses @p xml, the complete body, for the listing of @p expectedPath (the request URL's decoded path):
     * begin(), addData() and finish() at once.
     */
    bool parse(const QByteArray &xml, QHash<QString, ExtraFolderInfo> *folderInfos, const QString &expectedPath);

    /**
     * Starts a listing of @p expectedPath read piece by piece. Fills @p folderInfos (when not null) by decoded
     * href, trailing "/" kept.
     */
    void begin(QHash<QString, ExtraFolderInfo> *folderInfos, const QString &expectedPath);
    /**
     * Reads the next piece of the body, emitting directoryListingIterated() per entry completed. False once the
     * body is malformed or the listing too large: the parse is over, feed no more.
     */
    bool addData(const QByteArray &data);
    /**
     * The body is complete: on success emits directoryListingSubfolders() and finishedWithoutError() and
     * returns true; false when the body is malformed. Entries before a fault may already have been reported.
     */
    bool finish();

    /** The last parse failed for an entry that names a path outside the listed folder. */
    bool hrefOutsideListing() const { return _hrefOutsideListing; }
    /** The last parse stopped at an entry past maxListingMemory. */
    bool tooLarge() const { return _tooLarge; }
    /** The ETag the listed resource's own entry (the first) named; empty when it named none. */
    QString folderEtag() const { return _folderEtag; }

    /**
     * Memory, in bytes, that one listing's entries may take, each counted as listingEntryCost and its texts: a
     * quarter of what the program may use (the machine's memory, or the system's limit for the process when
     * lower). KESTRUM_LISTING_MEMORY_BYTES sets another at load; tests lower it.
     */
    static qint64 maxListingMemory;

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
    struct State;
    bool readTokens();
    bool takeToken(QXmlStreamReader::TokenType type);
    bool takeTextToken(QXmlStreamReader::TokenType type);
    void takeProperty(const QString &name, const QString &content);
    bool endResponse();
    bool overBudget() const;

    std::unique_ptr<State> _state;
    bool _hrefOutsideListing = false;
    bool _tooLarge = false;
    QString _folderEtag;
};

/**
 * Depth-1 PROPFIND listing of one remote folder, below the WebDAV URL or at a full URL. Reads the body as it
 * arrives, forwarding the parser's signals and filling _folderInfos; ends with exactly one of
 * finishedWithoutError() and finishedWithError(). A listing too large for the memory it may take is stopped
 * there and its connection dropped; the account remembers it, and until the folder's ETag changes (asked with a
 * depth-0 PROPFIND) it is refused again without being fetched. The job deletes itself afterwards, so listeners
 * read _folderInfos inside their slots.
 */
class TALLOWMERESYNC_EXPORT LsColJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit LsColJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    LsColJob(AccountPtr account, const QUrl &url, QObject *parent = nullptr);
    ~LsColJob() override;
    void start() override;

    /** Entries as in PropfindJob ("getetag" is asked too, unless the list is empty); call before start(). */
    void setProperties(QList<QByteArray> properties);
    QList<QByteArray> properties() const;

    /**
     * True once finishedWithError() reported a 207 XML reply that could not be used (malformed XML, an entry
     * outside the listed folder, no multistatus): the server sent bad data rather than failing the request.
     */
    bool replyMalformed() const { return _replyMalformed; }
    /** The malformed reply named a path outside the listed folder. */
    bool hrefOutsideListing() const { return _hrefOutsideListing; }
    /** finishedWithError() came for a listing larger than the memory it may take; errorString() says so. */
    bool listingTooLarge() const { return _listingTooLarge; }

    /** Per decoded href (trailing "/" kept): file id and size. Never cleared by the job. */
    QHash<QString, ExtraFolderInfo> _folderInfos;

Q_SIGNALS:
    void directoryListingIterated(const QString &name, const QMap<QString, QString> &properties);
    void directoryListingSubfolders(const QStringList &items, const QMap<QString, KZM::RemotePermissions> &mapPermissions,
        const QMap<QString, QString> &mapOwners);
    void directoryListingUndecodable(const QByteArray &href, bool isCollection);
    void finishedWithoutError();
    void finishedWithError(QNetworkReply *reply);

protected:
    void newReplyHook(QNetworkReply *reply) override;

private Q_SLOTS:
    bool finished() override;
    void readListing();
    void keepOtherAnswer();

private:
    QUrl listingUrl() const;
    void sendListing();
    void takeBody();
    bool finishEtagCheck();
    bool listingReadable() const;
    void refuseTooLarge();

    QList<QByteArray> _properties;
    QUrl _url;
    std::unique_ptr<LsColXMLParser> _parser; // of the listing in flight
    bool _checkingEtag = false; // the reply in flight asks the ETag of a folder once refused
    bool _parseFailed = false;
    bool _replyMalformed = false;
    bool _hrefOutsideListing = false;
    bool _listingTooLarge = false;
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
