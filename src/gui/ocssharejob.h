#pragma once

#include "ocsjob.h"
#include "sharepermissions.h"

#include <QDate>
#include <QVariant>

namespace KZM {

/**
 * One request of the server's share API: list, create, change or delete shares. Create it with the account,
 * call exactly one operation (which starts the request at once); it reports once and deletes itself.
 * Operations that change one property carry the value they sent back with the reply.
 */
class OcsShareJob : public OcsJob
{
    Q_OBJECT
public:
    explicit OcsShareJob(AccountPtr account);

    /** Every share of @p path, reshares included; an OCS 404 (nothing shared) is a success. */
    void getShares(const QString &path = QString());
    void getSharedWithMe();
    /** Name and password go out only when not empty; an OCS 403 (a password is required) is a success. */
    void createLinkShare(const QString &path, const QString &name, const QString &password);
    /** No permissions parameter goes out when @p permissions carries PermissionServerDefault. */
    void createShare(const QString &path, int shareType, const QString &shareWith, SharePermissions permissions);
    void deleteShare(const QString &shareId);
    void setPermissions(const QString &shareId, SharePermissions permissions);
    /** An empty password removes it. */
    void setPassword(const QString &shareId, const QString &password);
    void setNote(const QString &shareId, const QString &note);
    /** An invalid date removes the expiry. */
    void setExpireDate(const QString &shareId, const QDate &date);

Q_SIGNALS:
    void shareJobFinished(QJsonDocument reply, QVariant value);

private:
    void changeShare(const QString &shareId, const QString &name, const QString &value);

    QVariant _value;
};

} // namespace KZM
