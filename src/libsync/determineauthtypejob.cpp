/*
 * Works out which login method a server expects by sending three requests at once and weighing
 * their outcomes together with the server version held by the account. start() launches the
 * probes. Each completion handler stores what it learned, sets its own done flag and calls
 * checkAllDone(), which decides nothing until all three flags are set. The order in which the
 * replies arrive therefore does not matter.
 */
#include "determineauthtypejob.h"

#include "jsonapijob.h"
#include "simplenetworkjob.h"

#include <QJsonObject>
#include <QLoggingCategory>

namespace KZM {

Q_LOGGING_CATEGORY(lcDetermineAuthTypeJob, "corbelle.sync.networkjob.determineauthtype", QtInfoMsg)

namespace {

    const int probeTimeoutMsec = 30 * 1000;

} // namespace

DetermineAuthTypeJob::DetermineAuthTypeJob(AccountPtr account, QObject *parent)
    : QObject(parent)
    , _account(account)
{
}

DetermineAuthTypeJob::~DetermineAuthTypeJob()
{
    // Holds the account; when that is the last reference, the account's end must not find this probe among
    // the objects it owns.
    setParent(nullptr);
}

void DetermineAuthTypeJob::start()
{
    qCInfo(lcDetermineAuthTypeJob) << "Determining auth type for" << _account->davUrl();

    // Anonymous: no credentials, no cached authentication, no cookies.
    QNetworkRequest req;
    req.setAttribute(QNetworkRequest::User, true);
    req.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);

    SimpleNetworkJob *get = _account->sendRequest("GET", _account->davUrl(), req);
    SimpleNetworkJob *propfind = _account->sendRequest("PROPFIND", _account->davUrl(), req);
    auto capabilities = new JsonApiJob(_account, QStringLiteral("/ocs/v2.php/cloud/capabilities"), this);
    capabilities->setMaxReplySize(maxCapabilitiesBytes);

    for (AbstractNetworkJob *job : { static_cast<AbstractNetworkJob *>(get), static_cast<AbstractNetworkJob *>(propfind),
             static_cast<AbstractNetworkJob *>(capabilities) }) {
        // checkAllDone() needs every probe to finish, so the timeout keeps one hanging request
        // from holding up the decision.
        job->setTimeout(probeTimeoutMsec);
        job->setIgnoreCredentialFailure(true);
    }

    connect(get, &SimpleNetworkJob::finishedSignal, this, [this]() {
        _getDone = true;
        checkAllDone();
    });
    connect(propfind, &SimpleNetworkJob::finishedSignal, this, [this](QNetworkReply *reply) {
        // Lower-cased because servers may spell the scheme as "Bearer" or "bearer". A challenge
        // that names only another scheme leaves the result at AuthBasic.
        const QByteArray authChallenge = reply->rawHeader("WWW-Authenticate").toLower();
        if (authChallenge.contains("bearer "))
            _resultPropfind = AuthOAuth;
        else if (authChallenge.isEmpty())
            qCWarning(lcDetermineAuthTypeJob) << "Did not receive WWW-Authenticate reply to auth-test PROPFIND";
        _propfindDone = true;
        checkAllDone();
    });
    connect(capabilities, &JsonApiJob::jsonReceived, this, [this](const QJsonDocument &json, int statusCode) {
        if (statusCode == 200) {
            // A missing level yields an empty object, and a missing "desktoplogin" reads as 0, so
            // an incomplete reply demands nothing.
            const QJsonObject caps = json.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data"))
                                         .toObject().value(QLatin1String("capabilities")).toObject();
            const QJsonObject globalscale = caps.value(QLatin1String("globalscale")).toObject();
            if (caps.contains(QLatin1String("globalscale"))
                && globalscale.value(QLatin1String("desktoplogin")).toInt() == 1) {
                _webViewDemanded = true;
            }
        }
        _capabilitiesDone = true;
        checkAllDone();
    });
    capabilities->start();
}

void DetermineAuthTypeJob::checkAllDone()
{
    if (!_getDone || !_propfindDone || !_capabilitiesDone || _emitted)
        return;
    _emitted = true;

    // Later checks override earlier ones. With a Bearer challenge, version 11 gives AuthOAuth, 15
    // gives AuthWebFlow and 16 gives AuthFlow2; a web view demanded by the capabilities turns even
    // the last into AuthWebFlow.
    AuthType result = _resultPropfind;
    const int version = _account->serverVersionInt();
    if (version >= Account::makeServerVersion(12, 0, 0))
        result = AuthWebFlow;
    if (version >= Account::makeServerVersion(16, 0, 0))
        result = AuthFlow2;
    if (_webViewDemanded)
        result = AuthWebFlow;

    qCInfo(lcDetermineAuthTypeJob) << "Auth type for" << _account->davUrl() << "is" << int(result);
    emit authType(result);
    // Deferred, because this runs inside a handler connected to one of the probes.
    deleteLater();
}

} // namespace KZM
