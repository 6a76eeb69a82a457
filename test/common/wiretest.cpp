/*
 * Connects the tests to the development server: builds accounts for it, runs network jobs to their
 * end, and reads the server's JSON request log. The functions that read one log entry give an
 * empty or false result where the entry or field is missing. SentRequests collects request ids
 * from finished replies, so that log entries can be matched to them. PeakMemory and faultRule()
 * stand apart from this.
 */
#include "wiretest.h"

#include <QFile>
#include <QJsonArray>
#include <QNetworkReply>
#include <QSignalSpy>

namespace KZM {
namespace Test {

AccountPtr serverAccount(const DevServer &server, const QString &serverVersion)
{
    AccountPtr account = Account::create();
    account->setUrl(server.url());
    account->setCredentials(new PlainHttpCredentials(server.user(), server.password()));
    if (!serverVersion.isEmpty())
        account->setServerVersion(serverVersion);
    if (server.url().scheme() == QLatin1String("https"))
        account->setApprovedCerts({ serverCertificate(server) });
    return account;
}

bool runToEnd(AbstractNetworkJob *job)
{
    // The spy must exist before start(). wait() counts emissions from its own call on, so a job
    // deleted inside start() would count as a time-out; after true, the pointer is dead.
    QSignalSpy destroyed(job, &QObject::destroyed);
    job->start();
    return destroyed.wait(30000);
}

void SentRequests::watch(QNetworkAccessManager *manager)
{
    connect(manager, &QNetworkAccessManager::finished, this,
        [this](QNetworkReply *reply) { _ids.insert(QString::fromLatin1(reply->request().rawHeader("X-Request-ID"))); });
}

bool SentRequests::contains(const QJsonValue &entry) const
{
    const QString id = loggedHeader(entry, QStringLiteral("X-Request-ID"));
    // A finished request without the header leaves an empty id in _ids, which must not match a log
    // entry that lacks it too.
    return !id.isEmpty() && _ids.contains(id);
}

QJsonValue onlyRequest(DevServer &server)
{
    const QJsonArray log = server.requestLog();
    return log.size() == 1 ? log.first() : QJsonValue(QJsonValue::Undefined);
}

QSslCertificate serverCertificate(const DevServer &server)
{
    QFile file(server.dataDir() + QStringLiteral("/cert.pem"));
    if (!file.open(QIODevice::ReadOnly))
        return QSslCertificate();
    return QSslCertificate(file.readAll());
}

QString loggedHeader(const QJsonValue &entry, const QString &name)
{
    const QJsonObject headers = entry.toObject().value(QStringLiteral("headers")).toObject();
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            return it.value().toString();
    }
    return QString();
}

bool hasLoggedHeader(const QJsonValue &entry, const QString &name)
{
    // Finds a header that is present with an empty value, which loggedHeader() cannot tell from a
    // missing one.
    const QJsonObject headers = entry.toObject().value(QStringLiteral("headers")).toObject();
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QByteArray loggedBody(const QJsonValue &entry)
{
    return QByteArray::fromBase64(entry.toObject().value(QStringLiteral("body")).toString().toLatin1());
}

QString loggedMethod(const QJsonValue &entry)
{
    return entry.toObject().value(QStringLiteral("method")).toString();
}

QString loggedPath(const QJsonValue &entry)
{
    return entry.toObject().value(QStringLiteral("path")).toString();
}

namespace {
    // A "VmRSS:" or "VmHWM:" line of /proc/self/status, in bytes.
    qint64 statusBytes(const char *key)
    {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &line : status.readAll().split('\n')) {
            // A line "VmRSS:   12345 kB" gives 12345 * 1024 = 12641280 bytes.
            if (line.startsWith(key))
                return line.mid(int(qstrlen(key))).trimmed().split(' ').value(0).toLongLong() * 1024;
        }
        return -1;
    }
}

void PeakMemory::restart()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    // Writing 5 sets VmHWM back to the current resident size; without that, growth() would also
    // count peaks from before the start.
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
    _start = statusBytes("VmRSS:");
}

qint64 PeakMemory::growth() const
{
    return statusBytes("VmHWM:") - _start;
}

QJsonObject faultRule(const QString &path, int status, const QJsonObject &headers, const QString &body)
{
    QJsonObject rule{ { QStringLiteral("path"), path }, { QStringLiteral("status"), status } };
    if (!headers.isEmpty())
        rule.insert(QStringLiteral("headers"), headers);
    // Null leaves the key out; an empty but non-null string goes into the rule as an empty body.
    if (!body.isNull())
        rule.insert(QStringLiteral("body"), body);
    return rule;
}

} // namespace Test
} // namespace KZM
