/*
 * Maps each share operation to a verb, a path and parameters of the base job. Listing and creating
 * use the collection's path, while deleting and changing first append the share's id. The setters
 * of single properties keep the sent value in _value and go through changeShare(), and the
 * constructor's connection hands that value out with the reply.
 */
#include "ocssharejob.h"

#include "jsonapijob.h"

namespace KZM {

OcsShareJob::OcsShareJob(AccountPtr account)
    : OcsJob(std::move(account))
{
    setPath(QStringLiteral("ocs/v1.php/apps/files_sharing/api/v1/shares"));
    setMaxReplySize(maxShareListBytes);
    // _value is read when the reply arrives, and stays an invalid QVariant for operations that set
    // none. The status code is dropped here, so receivers tell an accepted 403 or 404 from a
    // success by the envelope.
    connect(this, &OcsJob::jobFinished, this, [this](const QJsonDocument &reply, int) {
        emit shareJobFinished(reply, _value);
    });
}

void OcsShareJob::getShares(const QString &path)
{
    setVerb("GET");
    addParam(QStringLiteral("path"), path);
    addParam(QStringLiteral("reshares"), QStringLiteral("true"));
    addPassStatusCode(404);
    start();
}

void OcsShareJob::getSharedWithMe()
{
    setVerb("GET");
    addParam(QStringLiteral("shared_with_me"), QStringLiteral("true"));
    start();
}

void OcsShareJob::createLinkShare(const QString &path, const QString &name, const QString &password)
{
    setVerb("POST");
    addParam(QStringLiteral("path"), path);
    addParam(QStringLiteral("shareType"), QString::number(3));
    if (!name.isEmpty())
        addParam(QStringLiteral("name"), name);
    if (!password.isEmpty())
        addParam(QStringLiteral("password"), password);
    addPassStatusCode(403);
    start();
}

void OcsShareJob::createShare(const QString &path, int shareType, const QString &shareWith, SharePermissions permissions)
{
    setVerb("POST");
    addParam(QStringLiteral("path"), path);
    addParam(QStringLiteral("shareType"), QString::number(shareType));
    addParam(QStringLiteral("shareWith"), shareWith);
    if (!permissions.testFlag(PermissionServerDefault))
        addParam(QStringLiteral("permissions"), QString::number(static_cast<int>(permissions)));
    start();
}

void OcsShareJob::deleteShare(const QString &shareId)
{
    // Share "42" is addressed as ".../shares/42"; this must come before start(), which builds the
    // address.
    appendPath(shareId);
    setVerb("DELETE");
    start();
}

void OcsShareJob::changeShare(const QString &shareId, const QString &name, const QString &value)
{
    appendPath(shareId);
    setVerb("PUT");
    addParam(name, value);
    start();
}

void OcsShareJob::setPermissions(const QString &shareId, SharePermissions permissions)
{
    // Stored before changeShare(), which already starts the request; receivers get a plain int.
    _value = static_cast<int>(permissions);
    changeShare(shareId, QStringLiteral("permissions"), QString::number(static_cast<int>(permissions)));
}

void OcsShareJob::setPassword(const QString &shareId, const QString &password)
{
    _value = password;
    // Sent even when empty, as "password=", unlike in createLinkShare(), which leaves an empty
    // password out.
    changeShare(shareId, QStringLiteral("password"), password);
}

void OcsShareJob::setNote(const QString &shareId, const QString &note)
{
    _value = note;
    changeShare(shareId, QStringLiteral("note"), note);
}

void OcsShareJob::setExpireDate(const QString &shareId, const QDate &date)
{
    _value = date;
    // 5 March 2030 goes out as "2030-03-05"; an invalid date still sends the parameter, with an
    // empty value.
    changeShare(shareId, QStringLiteral("expireDate"), date.isValid() ? date.toString(QStringLiteral("yyyy-MM-dd")) : QString());
}

} // namespace KZM
