#pragma once

#include "tallowmeresynclib.h"

#include "abstractnetworkjob.h"

#include <QJsonObject>
#include <QSslConfiguration>

namespace KZM {

/**
 * Asks a server for "status.php" below the account URL: whether it is a sync server and which version it runs.
 * Follows redirects, adopts a permanent move of the server where the account's login may follow it
 * (Account::mayMoveTo()) and follows no other, retries once below "corbelle/" when the file is missing, and
 * keeps the TLS session data on the account. Ends with exactly one of instanceFound(), instanceNotFound() and
 * timeout(), then deletes itself. Credential failures never reach the account.
 */
class TALLOWMERESYNC_EXPORT CheckServerJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit CheckServerJob(AccountPtr account, QObject *parent = nullptr);
    void start() override;

    /**
     * Adopts a permanent move to any server. For the probe of an address just typed, which has no login yet
     * and whose user then signs in to the server found.
     */
    void setAdoptAnyMove(bool adopt) { _adoptAnyMove = adopt; }
    /** Where a permanent move that was not followed pointed (the server's new base URL); empty when none. */
    QUrl refusedMove() const { return _refusedMove; }

    /** "version" of a status object; empty when missing or no text. */
    static QString version(const QJsonObject &info);
    /** "versionstring" of a status object. */
    static QString versionString(const QJsonObject &info);
    /** "installed" of a status object as a boolean; false when missing. */
    static bool installed(const QJsonObject &info);

Q_SIGNALS:
    /** A 200 answer with a JSON object holding "installed"; @p url is the server URL, moved by permanent redirects. */
    void instanceFound(const QUrl &url, const QJsonObject &info);
    /** Any other finished answer, a refused move included; @p reply is valid during the emission only. */
    void instanceNotFound(QNetworkReply *reply);
    /** The time-out fired while the request was running; nothing else follows. */
    void timeout(const QUrl &url);

protected:
    bool finished() override;
    void onTimedOut() override;

private Q_SLOTS:
    virtual void metaDataChangedSlot();
    virtual void encryptedSlot();
    void slotRedirected(QNetworkReply *reply, const QUrl &targetUrl, int redirectCount);

private:
    bool _subdirFallback = false;
    QUrl _serverUrl;
    int _permanentRedirects = 0;
    bool _adoptAnyMove = false;
    QUrl _refusedMove;
    bool _done = false;
};

/**
 * Keeps on @p account what the account settings show about the connection: the peer certificate chain, the
 * session cipher and the session ticket, each only when @p config has one.
 */
TALLOWMERESYNC_EXPORT void mergeSslConfigurationForSslButton(const QSslConfiguration &config, AccountPtr account);

} // namespace KZM
