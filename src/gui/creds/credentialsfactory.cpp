/*
 * Maps the stored kind name to a fresh credentials object through exact, case-sensitive
 * comparisons.
 */
#include "credentialsfactory.h"

#include "creds/httpcredentialsgui.h"
#include "creds/webflowcredentials.h"
#include "dummycredentials.h"

#include <QLoggingCategory>

namespace KZM {

Q_LOGGING_CATEGORY(lcGuiCredentials, "corbelle.gui.credentials", QtInfoMsg)

namespace CredentialsFactory {

    AbstractCredentials *create(const QString &type)
    {
        // The empty name is what old settings without a kind have.
        if (type.isEmpty() || type == QLatin1String("http"))
            return new HttpCredentialsGui;
        if (type == QLatin1String("dummy"))
            return new DummyCredentials;
        if (type == QLatin1String("webflow"))
            return new WebFlowCredentials;
        // Reached by "HTTP" too, since case counts. The caller still gets an object rather than
        // null, so it need not test for one.
        qCWarning(lcGuiCredentials, "Unknown credentials type: %s", qPrintable(type));
        return new DummyCredentials;
    }

} // namespace CredentialsFactory
} // namespace KZM
