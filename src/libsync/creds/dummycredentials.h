#pragma once

#include "abstractcredentials.h"

namespace KZM {

/** Credentials of last resort: no secrets, no authentication, always ready and never refused. */
class TALLOWMERESYNC_EXPORT DummyCredentials : public AbstractCredentials
{
    Q_OBJECT
public:
    QString authType() const override;
    QString user() const override;
    /** A plain KZM::AccessManager without authentication of its own. */
    QNetworkAccessManager *createQNAM() const override;
    bool ready() const override;
    /** Emits fetched() before returning. */
    void fetchFromKeychain() override;
    /** Emits asked() before returning. */
    void askFromUser() override;
    bool stillValid(QNetworkReply *reply) override;
    void persist() override;
    void invalidateToken() override;
    void forgetSensitiveData() override;

    QString _user;
    QString _password;
};

} // namespace KZM
