#pragma once

#include <QString>

namespace KZM {

class AbstractCredentials;

namespace CredentialsFactory {

    /**
     * New, empty credentials of the kind stored under @p type ("http" or empty, "dummy", "webflow"); the caller owns
     * them. An unknown kind gives dummy credentials and a warning.
     */
    AbstractCredentials *create(const QString &type);

} // namespace CredentialsFactory
} // namespace KZM
