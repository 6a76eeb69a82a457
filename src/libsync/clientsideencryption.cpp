#include "clientsideencryption.h"

#include "account.h"

namespace KZM {

ClientSideEncryption::ClientSideEncryption() = default;

ClientSideEncryption::~ClientSideEncryption() = default;

void ClientSideEncryption::setAccount(const AccountPtr &account)
{
    _account = account;
}

AccountPtr ClientSideEncryption::account() const
{
    return _account.toStrongRef();
}

} // namespace KZM
