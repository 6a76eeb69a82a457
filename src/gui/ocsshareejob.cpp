/*
 * Runs one page of a sharee search as a GET. getSharees() adds the parameters and starts the job;
 * an accepted reply is passed on without its status code, so a receiver that needs the code must
 * read the envelope.
 */
#include "ocsshareejob.h"

#include "jsonapijob.h"

namespace KZM {

OcsShareeJob::OcsShareeJob(AccountPtr account)
    : OcsJob(std::move(account))
{
    setPath(QStringLiteral("ocs/v2.php/apps/files_sharing/api/v1/sharees"));
    setMaxReplySize(maxShareeReplyBytes);
    connect(this, &OcsJob::jobFinished, this, [this](const QJsonDocument &reply, int) { emit shareeJobFinished(reply); });
}

void OcsShareeJob::getSharees(const QString &search, const QString &itemType, int page, int perPage)
{
    setVerb("GET");
    addParam(QStringLiteral("search"), search);
    addParam(QStringLiteral("itemType"), itemType);
    addParam(QStringLiteral("page"), QString::number(page));
    addParam(QStringLiteral("perPage"), QString::number(perPage));
    start();
}

} // namespace KZM
