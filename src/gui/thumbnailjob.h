#pragma once

#include "abstractnetworkjob.h"

#include <QByteArray>

namespace KZM {

/**
 * Fetches the server's 150 x 150 preview of an item. Reports once, with the HTTP status (0 when there is none)
 * and whatever body arrived; judging the status is the caller's. A refused login here never invalidates the
 * account's credentials.
 */
class ThumbnailJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    /** @p path is appended to the preview path as given. */
    ThumbnailJob(const QString &path, AccountPtr account, QObject *parent = nullptr);
    void start() override;

Q_SIGNALS:
    void jobFinished(int statusCode, QByteArray reply);

private Q_SLOTS:
    bool finished() override;
};

} // namespace KZM
