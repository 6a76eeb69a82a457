#pragma once

#include "httpcredentials.h"

namespace KZM {

/**
 * The program's password credentials. There is no way to ask the user yet: askFromUser() reports back
 * without new secrets, which leaves the account signed out.
 */
class HttpCredentialsGui : public HttpCredentials
{
    Q_OBJECT
public:
    using HttpCredentials::HttpCredentials;

    /** Ends with asked() on the next turn of the event loop; the credentials stay as they were. */
    void askFromUser() override;
};

} // namespace KZM
