/*
 * Sends a notification's action to the account's server and fetches notification icons. An action
 * job needs its link and verb set before start, which either sends the request or, for a refused
 * link, schedules an empty result; finished passes on the reply text with the code found in it. An
 * icon job starts from its constructor and deletes itself, with a signal only when the download
 * succeeded.
 */
#include "notificationconfirmjob.h"

#include "accessmanager.h"
#include "guiutility.h"
#include "replyguard.h"

#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>

namespace KZM {

Q_LOGGING_CATEGORY(lcNotificationsJob, "corbelle.gui.notifications", QtInfoMsg)

namespace {
    // Notification icons are small; anything bigger is not an icon and is not kept in memory.
    constexpr qint64 maxIconBytes = 4 * 1024 * 1024;
}

NotificationConfirmJob::NotificationConfirmJob(AccountPtr account)
    : AbstractNetworkJob(account, QString())
{
    setIgnoreCredentialFailure(true);
}

void NotificationConfirmJob::setLinkAndVerb(const QUrl &link, const QByteArray &verb)
{
    _link = link;
    _verb = verb;
}

void NotificationConfirmJob::start()
{
    const bool valid = _link.isValid();
    // The request carries the account's login, and the access manager would also open local files.
    const bool onServer = Utility::isOnServer(_link, account()->url());
    if (!valid || !onServer) {
        if (!valid)
            qCWarning(lcNotificationsJob) << "Attempt to trigger invalid URL: " << _link.toString();
        else
            qCWarning(lcNotificationsJob) << "Not sending a notification action to" << _link.toString()
                                          << ", which is not on the account's server" << account()->url().toString();
        // Still reports, so that whoever counts running actions sees this one end.
        QTimer::singleShot(0, this, [this] {
            // Runs from the event loop, so the signal does not arrive inside the caller's start;
            // no reply will come to end this job, so it deletes itself here.
            emit jobFinished(QString(), 0);
            deleteLater();
        });
        return;
    }
    QNetworkRequest req;
    req.setRawHeader("Ocs-APIREQUEST", "true");
    req.setRawHeader("Content-Type", "application/x-www-form-urlencoded");
    sendRequest(_verb, _link, req);
    AbstractNetworkJob::start();
}

bool NotificationConfirmJob::finished()
{
    // Stays 0 when the body lacks the XML declaration or a numeric statuscode element; one holding
    // 100 gives 100. This is the code in the body, not the HTTP status.
    int replyCode = 0;
    // Up to the first NUL, like a C string.
    const QString replyStr = QString::fromUtf8(reply() ? reply()->readAll().constData() : "");
    if (replyStr.contains(QLatin1String("<?xml version=\"1.0\"?>"))) {
        static const QRegularExpression rex(QStringLiteral("<statuscode>(\\d+)</statuscode>"));
        const QRegularExpressionMatch match = rex.match(replyStr);
        if (match.hasMatch())
            replyCode = match.captured(1).toInt();
    }
    emit jobFinished(replyStr, replyCode);
    return true;
}

IconJob::IconJob(const QUrl &url, QObject *parent)
    : QObject(parent)
    , _accessManager(new AccessManager(this))
{
    connect(_accessManager, &QNetworkAccessManager::finished, this, &IconJob::finished);
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) {
        qCWarning(lcNotificationsJob) << "Not fetching a notification icon that is no web address:" << url.toString();
        QTimer::singleShot(0, this, &QObject::deleteLater);
        return;
    }
    QNetworkRequest request(url);
    // Follows redirects, including http to https, but not from https down to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    ReplyGuard::watch(_accessManager->get(request), maxIconBytes);
}

void IconJob::finished(QNetworkReply *reply)
{
    // Both deletions wait for the event loop, so the reply can still be read below, and they come
    // before the error check so that a failed download is cleaned up too.
    reply->deleteLater();
    deleteLater();
    if (reply->error() != QNetworkReply::NoError)
        return;
    emit jobFinished(reply->readAll());
}

} // namespace KZM
