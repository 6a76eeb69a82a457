#pragma once

#include <QWizardPage>

namespace KZM {

class AbstractCredentials;

/** Base of the sign-in pages of the setup wizard: each one makes the credentials for the new account. */
class AbstractCredentialsWizardPage : public QWizardPage
{
    Q_OBJECT
public:
    using QWizardPage::QWizardPage;

    /** Going back drops credentials a sign-in already put on the account (dummy ones stay). */
    void cleanupPage() override;
    /** A new credentials object; the caller owns it. */
    virtual AbstractCredentials *getCredentials() const = 0;
};

} // namespace KZM
