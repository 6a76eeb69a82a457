/*
 * Fetches the list of web applications with one GET: getNavigationApps() sets it up and starts it,
 * and the base class's jobFinished() is passed on through jobDone() with reply and status
 * unchanged.
 */
#include "ocsnavigationappsjob.h"

#include "jsonapijob.h"

namespace KZM {

OcsNavigationAppsJob::OcsNavigationAppsJob(AccountPtr account)
    : OcsJob(std::move(account))
{
    setPath(QStringLiteral("ocs/v2.php/core/navigation/apps"));
    setMaxReplySize(maxOcsSettingsBytes);
    connect(this, &OcsJob::jobFinished, this, &OcsNavigationAppsJob::jobDone);
}

void OcsNavigationAppsJob::getNavigationApps()
{
    setVerb("GET");
    addParam(QStringLiteral("absolute"), QStringLiteral("true"));
    start();
}

void OcsNavigationAppsJob::jobDone(const QJsonDocument &reply, int statusCode)
{
    emit appsJobFinished(reply, statusCode);
}

} // namespace KZM
