#pragma once

#include "tallowmeresynclib.h"

#include "account.h"

#include <QObject>

namespace KZM {

/**
 * Finds out how the user logs in to a server: three probes at once (an anonymous GET and PROPFIND of the
 * WebDAV URL, and the capabilities), decided together with the server version the account holds. Emits
 * authType() once, then deletes itself. Never fails: a probe that fails or times out (30 s) just decides
 * nothing.
 */
class TALLOWMERESYNC_EXPORT DetermineAuthTypeJob : public QObject
{
    Q_OBJECT
public:
    enum AuthType {
        AuthBasic = 0,
        AuthOAuth = 1,
        // 2 is not produced by this probe.
        AuthWebFlow = 3,
        AuthFlow2 = 4,
    };
    Q_ENUM(AuthType)

    explicit DetermineAuthTypeJob(AccountPtr account, QObject *parent = nullptr);
    ~DetermineAuthTypeJob() override;
    void start();

Q_SIGNALS:
    void authType(KZM::DetermineAuthTypeJob::AuthType type);

private:
    void checkAllDone();

    AccountPtr _account;
    AuthType _resultPropfind = AuthBasic;
    bool _webViewDemanded = false;
    bool _getDone = false;
    bool _propfindDone = false;
    bool _capabilitiesDone = false;
    bool _emitted = false;
};

} // namespace KZM
