#pragma once

#include "abstractnetworkjob.h"
#include "account.h"
#include "devserver.h"
#include "httpcredentials.h"
#include "replyguard.h"
#include "stallwatch.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QSet>
#include <QSslCertificate>
#include <QSslKey>

namespace KZM {
namespace Test {

    /** The program's password credentials without a dialog: asking the user just reports back. */
    class PlainHttpCredentials : public HttpCredentials
    {
        Q_OBJECT
    public:
        using HttpCredentials::HttpCredentials;
        void askFromUser() override { emit asked(); }

        // What the program's GUI kind reads and writes after a login.
        QString refreshTokenValue() const { return refreshToken; }
        void setRefreshToken(const QString &token) { refreshToken = token; }
        QString lastPasswordValue() const { return lastPassword; }
        QString keychainError() const { return keychainErrorText; }
        QSslCertificate certificate() const { return clientCertificate; }
        QSslKey key() const { return clientKey; }
        bool inLegacyKeyMode() const { return legacyKeyMode; }
    };

    /**
     * An account of @p server for its first user with ready password credentials, trusting the server's own
     * certificate over https; @p serverVersion as the status probe would have set it.
     */
    AccountPtr serverAccount(const DevServer &server, const QString &serverVersion = QString());

    /** The certificate of a server started with https; null otherwise. */
    QSslCertificate serverCertificate(const DevServer &server);

    /** Header @p name (any letter case) of one request-log entry; empty when absent. */
    QString loggedHeader(const QJsonValue &entry, const QString &name);
    bool hasLoggedHeader(const QJsonValue &entry, const QString &name);
    /** The request body of one entry; the server logs bodies only with its "log_bodies" setting on. */
    QByteArray loggedBody(const QJsonValue &entry);
    QString loggedMethod(const QJsonValue &entry);
    /** The request target as sent: encoded path and query. */
    QString loggedPath(const QJsonValue &entry);

    /** Starts @p job, which deletes itself when done, and waits (at most 30 s) until it is gone. */
    bool runToEnd(AbstractNetworkJob *job);

    /**
     * Notes the X-Request-ID of every request that the network access managers it watches end (answered, failed
     * or aborted), so that a test can tell its own run's entries in the server's request log: a request that an
     * earlier run aborted may still reach the server, and its log, after that run has ended and the log was
     * cleared.
     */
    class SentRequests : public QObject
    {
    public:
        using QObject::QObject;
        /** From now on, as long as both live; once per manager. */
        void watch(QNetworkAccessManager *manager);
        /** Forgets the requests noted so far. */
        void clear() { _ids.clear(); }
        /** Whether the request of log entry @p entry is one of those noted. */
        bool contains(const QJsonValue &entry) const;

    private:
        QSet<QString> _ids;
    };

    /** The one request the server logged since its log was cleared; undefined when there were more or none. */
    QJsonValue onlyRequest(DevServer &server);

    /** The stall window of every transfer (StallWatch::windowMsec) set to @p msec until restore() or the end. */
    class StallWindow
    {
    public:
        explicit StallWindow(qint64 msec)
            : _saved(StallWatch::windowMsec)
        {
            StallWatch::windowMsec = msec;
        }
        ~StallWindow() { restore(); }
        Q_DISABLE_COPY(StallWindow)
        void restore() { StallWatch::windowMsec = _saved; }

    private:
        qint64 _saved;
    };

    /**
     * The user's time-out setting (AbstractNetworkJob::httpTimeout) set to @p seconds until the end: for the jobs
     * made and the replies sent from then on.
     */
    class UserTimeout
    {
    public:
        explicit UserTimeout(int seconds)
            : _saved(AbstractNetworkJob::httpTimeout)
        {
            AbstractNetworkJob::httpTimeout = seconds;
        }
        ~UserTimeout() { AbstractNetworkJob::httpTimeout = _saved; }
        Q_DISABLE_COPY(UserTimeout)

    private:
        int _saved;
    };

    /**
     * The peak of this process's resident memory from construction (or restart()) on, above what it held then;
     * the kernel's own count (VmHWM, reset through /proc/self/clear_refs), so every allocation counts, Qt's too.
     */
    class PeakMemory
    {
    public:
        PeakMemory() { restart(); }
        void restart();
        /** Bytes the peak lies above the start. */
        qint64 growth() const;

    private:
        qint64 _start = 0;
    };

    /** A fault rule that answers @p path (a glob) with @p status, and optionally headers and a text body. */
    QJsonObject faultRule(const QString &path, int status, const QJsonObject &headers = QJsonObject(),
        const QString &body = QString());

} // namespace Test
} // namespace KZM
