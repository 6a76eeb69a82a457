#pragma once

#include "ocsjob.h"

namespace KZM {

/**
 * Asks the server for the web applications of the signed-in user ("ocs/v2.php/core/navigation/apps", with
 * absolute addresses). Reports once through appsJobFinished() or ocsError(), then deletes itself.
 */
class OcsNavigationAppsJob : public OcsJob
{
    Q_OBJECT
public:
    explicit OcsNavigationAppsJob(AccountPtr account);

    /** Sends the request; call once. */
    void getNavigationApps();

Q_SIGNALS:
    /** @p reply is null when the body was no JSON (a 304 answer among them). */
    void appsJobFinished(const QJsonDocument &reply, int statusCode);

private Q_SLOTS:
    void jobDone(const QJsonDocument &reply, int statusCode);

private:
    Q_DISABLE_COPY(OcsNavigationAppsJob)
};

} // namespace KZM
