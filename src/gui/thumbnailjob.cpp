/*
 * Requests a server preview with the account's address and passes the HTTP status and the body on
 * in one signal; the base class's start() runs only after the request is sent.
 */
#include "thumbnailjob.h"

#include <QNetworkReply>

namespace KZM {

ThumbnailJob::ThumbnailJob(const QString &path, AccountPtr account, QObject *parent)
    : AbstractNetworkJob(std::move(account), QStringLiteral("index.php/apps/files/api/v1/thumbnail/150/150/") + path, parent)
{
    setIgnoreCredentialFailure(true);
}

void ThumbnailJob::start()
{
    sendRequest("GET", makeAccountUrl(path()));
    AbstractNetworkJob::start();
}

bool ThumbnailJob::finished()
{
    emit jobFinished(reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply()->readAll());
    return true;
}

} // namespace KZM
