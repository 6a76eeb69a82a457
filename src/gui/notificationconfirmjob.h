#pragma once

#include "abstractnetworkjob.h"

#include <QByteArray>
#include <QUrl>

namespace KZM {

/**
 * Carries out one action of a server notification: sends its verb to its link with the OCS headers and reports
 * the reply text and the OCS status code of an XML reply with jobFinished(), once, also after a network error
 * (which networkError() announces first) and for a link that is no URL. Refused credentials never invalidate
 * the account's. Deletes itself after reporting. Main thread only.
 */
class NotificationConfirmJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit NotificationConfirmJob(AccountPtr account);

    void setLinkAndVerb(const QUrl &link, const QByteArray &verb);

    void start() override;

Q_SIGNALS:
    /** @p replyCode: the "statuscode" of an XML OCS reply, else 0. */
    void jobFinished(const QString &reply, int replyCode);

private Q_SLOTS:
    bool finished() override;

private:
    QUrl _link;
    QByteArray _verb;
};

/**
 * Downloads one image with an access manager of its own, so that no account's login or cookies go with it.
 * Reports the body once with jobFinished() when the download worked, nothing otherwise, and deletes itself
 * either way. Only http and https addresses are fetched, and at most a few megabytes.
 */
class IconJob : public QObject
{
    Q_OBJECT
public:
    /** Starts the download at once. */
    explicit IconJob(const QUrl &url, QObject *parent = nullptr);

Q_SIGNALS:
    void jobFinished(const QByteArray &iconData);

private Q_SLOTS:
    void finished(QNetworkReply *reply);

private:
    QNetworkAccessManager *_accessManager;
};

} // namespace KZM
