#pragma once

#include "tallowmeresynclib.h"

#include "abstractnetworkjob.h"

#include <QImage>

namespace KZM {

/**
 * Fetches the avatar of a user at a pixel size; avatarPixmap() comes once, with a null image unless the server
 * answered 200 with an image. The job deletes itself after reporting.
 */
class TALLOWMERESYNC_EXPORT AvatarJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    /** @p userId is sent as one path segment, percent-encoded. */
    AvatarJob(AccountPtr account, const QString &userId, int size, QObject *parent = nullptr);
    void start() override;

    /** @p baseAvatar cut to the circle inside its width-sided square, on transparent. */
    static QImage makeCircularAvatar(const QImage &baseAvatar);

    QUrl avatarUrl() const { return _avatarUrl; }

Q_SIGNALS:
    void avatarPixmap(const QImage &image);

private Q_SLOTS:
    bool finished() override;

private:
    QUrl _avatarUrl;
};

} // namespace KZM
