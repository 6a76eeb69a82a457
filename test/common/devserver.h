#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include "childprocess.h"
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

namespace KZM {
namespace Test {

    /**
     * The project's development server (devserver/devserver.py) for one test: its own data directory, a free
     * loopback port, and small helpers around its control endpoint. The constructor starts it and waits for its
     * READY line; the destructor stops it. Use it from the thread that created it; the control helpers spin a
     * local event loop until the server answers.
     */
    class DevServer
    {
    public:
        struct Options
        {
            /** Users as "name:password"; the first one is user() / password(). */
            QStringList users = {QStringLiteral("alice:secret")};
            bool https = false;
            bool demo = false;
            /** What status.php reports; empty keeps the server's default. */
            QString version;
            /** A data directory to use instead of a new temporary one (kept after the server stops). */
            QString dataDir;
            QStringList extraArguments;
        };

        DevServer();
        explicit DevServer(const Options &options);
        ~DevServer();
        Q_DISABLE_COPY(DevServer)

        /** True once the server has announced its URL; errorString() says why not. */
        bool isRunning() const;
        QString errorString() const;

        /** Stops the server and starts it again on the same data directory (and a new port). */
        bool restart();
        void stop();

        /** Base URL, ending in "/", e.g. http://127.0.0.1:43111/ */
        QUrl url() const;
        /** The WebDAV root of @p user: url() + "remote.php/dav/files/<user>/". */
        QUrl davUrl(const QString &user = QString()) const;
        QString dataDir() const;
        QString user() const;
        QString password() const;
        /** "Basic ..." value of an Authorization header for user() / password(). */
        QByteArray basicAuthorization() const;

        /** Absolute path of @p path (relative to the user's WebDAV root) in the data directory. */
        QString userFilePath(const QString &user, const QString &path) const;
        /** Content of a user's file as the server stores it; null when it does not exist. */
        QByteArray userFile(const QString &user, const QString &path) const;
        /** Writes a user's file directly into the data directory and lets the server take it over. */
        bool writeUserFile(const QString &user, const QString &path, const QByteArray &contents);

        /** Adds a fault rule (see devserver/README.md); returns its id, or -1 on failure. */
        int addFault(const QJsonObject &rule);
        bool clearFaults();
        /** Every request seen since the last clearRequestLog(): method, path, headers, status. */
        QJsonArray requestLog();
        bool clearRequestLog();
        /** Permission letters of @p path; a null @p permissions restores the default. */
        bool setPermissions(const QString &user, const QString &path, const QString &permissions);
        bool setProperties(const QString &user, const QString &path, const QJsonObject &properties);
        bool setCapabilities(const QJsonObject &capabilities);
        bool mergeCapabilities(const QJsonObject &capabilities);
        bool setVersion(const QString &version);
        bool setStatus(const QJsonObject &status);
        bool setSettings(const QJsonObject &settings);
        bool addUser(const QString &name, const QString &password);
        bool addAppPassword(const QString &user, const QString &appPassword);
        bool addToken(const QString &user, const QString &token);
        bool rescan(const QString &user = QString());

        /**
         * One control request: @p verb on /_control/@p what with @p body as JSON (none when null). Returns
         * the JSON reply, or a null document when the request failed.
         */
        QJsonDocument control(const QByteArray &verb, const QString &what,
            const QJsonDocument &body = QJsonDocument());

    private:
        bool start();

        Options _options;
        std::unique_ptr<QTemporaryDir> _tempDir;
        QString _dataDir;
        ChildProcess _process;
        QUrl _url;
        QString _error;
        QNetworkAccessManager _manager;
    };

} // namespace Test
} // namespace KZM
