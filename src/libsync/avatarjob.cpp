/*
 * Fetches one user's avatar from the account's server and hands it out as an image. The
 * constructor fixes the URL and a size limit, start() sends the request, and finished() decodes
 * the reply and emits the result. makeCircularAvatar() stands apart and cuts a picture to a
 * circle.
 */
#include "avatarjob.h"

#include "account.h"

#include <QLoggingCategory>
#include <QPainter>
#include <QPainterPath>

namespace KZM {

Q_LOGGING_CATEGORY(lcAvatarJob, "corbelle.sync.networkjob.avatar", QtInfoMsg)

namespace {
    // Avatars are small images.
    const qint64 maxAvatarBytes = qint64(16) << 20;
}

AvatarJob::AvatarJob(AccountPtr account, const QString &userId, int size, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
{
    // The id is one segment: a "/", "?" or ".." in it must not change which URL is asked.
    const QString user = QString::fromLatin1(QUrl::toPercentEncoding(userId));
    const QString sizeText = QString::number(size);
    // An unknown version counts as 0 and takes the older route: user a/b at size 128 gives
    // index.php/avatar/a%2Fb/128.
    const QString path = account->serverVersionInt() < Account::makeServerVersion(10, 0, 0)
        ? QStringLiteral("index.php/avatar/%1/%2").arg(user, sizeText)
        : QStringLiteral("remote.php/dav/avatars/%1/%2.png").arg(user, sizeText);

    _avatarUrl = account->url();
    QString basePath = _avatarUrl.path(QUrl::FullyEncoded);
    if (basePath.endsWith(QLatin1Char('/')))
        basePath.chop(1);
    // The id is already encoded, and strict mode keeps its %2F from becoming %252F.
    _avatarUrl.setPath(basePath + QLatin1Char('/') + path, QUrl::StrictMode);
    _avatarUrl.setQuery(QString());
    setMaxReplySize(maxAvatarBytes);
}

void AvatarJob::start()
{
    sendRequest("GET", _avatarUrl);
    AbstractNetworkJob::start();
}

bool AvatarJob::finished()
{
    QImage avatarImage;
    if (reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200) {
        const QByteArray data = reply()->readAll();
        if (!data.isEmpty() && avatarImage.loadFromData(data))
            qCDebug(lcAvatarJob) << "Retrieved Avatar pixmap!";
    }
    // Another status or undecodable data gives a null image, so receivers still get an answer.
    emit avatarPixmap(avatarImage);
    return true;
}

QImage AvatarJob::makeCircularAvatar(const QImage &baseAvatar)
{
    // Only the width counts: a picture 64 wide and 80 high becomes 64 by 64 and loses its lowest
    // 16 rows.
    const int dim = baseAvatar.width();

    QImage avatar(dim, dim, QImage::Format_ARGB32);
    avatar.fill(Qt::transparent);

    QPainter painter(&avatar);
    painter.setRenderHint(QPainter::Antialiasing);

    QPainterPath path;
    path.addEllipse(0, 0, dim, dim);
    painter.setClipPath(path);

    painter.drawImage(0, 0, baseAvatar);
    painter.end();

    return avatar;
}

} // namespace KZM
