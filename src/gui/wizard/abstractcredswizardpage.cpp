/*
 * When the user steps back from a sign-in page, puts dummy credentials in place of real ones on
 * the wizard's account; without a KestrumWizard, account or credentials it changes nothing.
 */
#include "abstractcredswizardpage.h"

#include "creds/credentialsfactory.h"
#include "dummycredentials.h"
#include "kestrumwizard.h"

namespace KZM {

void AbstractCredentialsWizardPage::cleanupPage()
{
    auto *kzWizard = qobject_cast<KestrumWizard *>(wizard());
    if (!kzWizard || !kzWizard->account())
        return;
    AccountPtr account = kzWizard->account();
    AbstractCredentials *creds = account->credentials();
    if (creds && !qobject_cast<DummyCredentials *>(creds))
        account->setCredentials(CredentialsFactory::create(QStringLiteral("dummy")));
}

} // namespace KZM
