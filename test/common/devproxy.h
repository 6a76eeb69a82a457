#pragma once

#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include "childprocess.h"
#include <QString>
#include <QStringList>

namespace KZM {
namespace Test {

    /**
     * The project's development proxy (devserver/devproxy.py) for one test: a forward proxy on a free loopback
     * port that forwards to loopback addresses only and, with logins, asks for one (407). The constructor
     * starts it and waits for its READY line; the destructor stops it. Use it from the thread that made it.
     */
    class DevProxy
    {
    public:
        /**
         * @p logins as "name:password"; none: no login is asked for. Each of @p aliases is a host name the
         * proxy takes for 127.0.0.1 (Qt sends loopback addresses past an application-wide proxy).
         */
        explicit DevProxy(const QStringList &logins = QStringList(), const QStringList &aliases = QStringList());
        ~DevProxy();
        Q_DISABLE_COPY(DevProxy)

        bool isRunning() const;
        QString errorString() const;
        quint16 port() const { return _port; }
        /** An HTTP proxy of this process, with the given login (none by default). */
        QNetworkProxy proxy(const QString &user = QString(), const QString &password = QString()) const;

        /** The requests handled since the last clear: {"method", "target", "proxy_user", "status"}. */
        QJsonArray requestLog();
        bool clearRequestLog();

    private:
        QByteArray controlRequest(const QByteArray &verb);

        ChildProcess _process;
        quint16 _port = 0;
        QString _error;
        QNetworkAccessManager _manager;
    };

} // namespace Test
} // namespace KZM
