/*
 * Turns sharing operations into server requests and turns the JSON replies into share objects and
 * signals. Each operation creates a job, connects its refusal signal and a reply handler, and then
 * starts the request, so the result arrives later by signal and not as a return value. Replies
 * pass through one common check for an ocs object before a handler reads them. A share changes its
 * own fields in the handler, after the server has accepted, so a refused change leaves them as
 * they were. Creating or deleting a share also makes the sync folders that contain its path look
 * at the server again.
 */
#include "sharemanager.h"

#include "accountstate.h"
#include "folder.h"
#include "folderman.h"
#include "ocssharejob.h"
#include "utility.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QUrlQuery>

namespace KZM {

// The QtInfoMsg threshold keeps the qCDebug output of this category silent until a logging rule
// turns it on.
Q_LOGGING_CATEGORY(lcSharing, "corbelle.gui.sharing", QtInfoMsg)

namespace {

    // Ids and owners come as numbers from some servers and as strings from others.
    QString variantText(const QJsonValue &value)
    {
        // Going through QVariant accepts both forms: the number 42 and the string "42" both give
        // "42". A missing value gives an empty string.
        return value.toVariant().toString();
    }

    QString stringOnly(const QJsonValue &value)
    {
        return value.isString() ? value.toString() : QString();
    }

    // The zeros are literal text in the pattern, so "2030-05-01 00:00:00" gives 1 May 2030, while
    // the same day with another time of day, or with none, gives an invalid date, which a link
    // share treats as no expiry.
    const QString expiryPattern = QStringLiteral("yyyy-MM-dd 00:00:00");

    // Hands an accepted reply's ocs object to @p handler; a body that is no OCS document goes to @p error.
    template <typename Receiver, typename Base, typename Handler>
    void onReply(OcsShareJob *job, Receiver *receiver, void (Base::*error)(int, const QString &), Handler handler)
    {
        // The receiver is the context object of the connection: once it is destroyed the lambda no
        // longer runs, so handlers may capture the receiver's this pointer. Base is deduced apart
        // from Receiver because a signal inherited by LinkShare, such as serverError, has the type
        // of a Share member.
        QObject::connect(job, &OcsShareJob::shareJobFinished, receiver,
            [receiver, error, handler](const QJsonDocument &reply, const QVariant &value) {
                QJsonObject ocs;
                QString message;
                // An unreadable body is reported with code 0 and a text, and the handler is
                // skipped. Handlers can therefore rely on an ocs object being there, but not on
                // what it contains.
                if (!readOcsReply(reply, ocs, message))
                    return (receiver->*error)(0, message);
                handler(ocs, value);
            });
    }

} // namespace

// Writes ocs in both cases but message only on failure. A body that is empty, is a JSON array or
// holds a non-object under "ocs" fails; an empty ocs object passes, so callers still have to check
// the fields they need.
bool readOcsReply(const QJsonDocument &reply, QJsonObject &ocs, QString &message)
{
    const QJsonValue value = reply.object().value(QLatin1String("ocs"));
    if (!value.isObject()) {
        ocs = QJsonObject();
        message = QCoreApplication::translate("KZM::ShareManager", "The server sent a reply that could not be read.");
        return false;
    }
    ocs = value.toObject();
    return true;
}

QString shareErrorText(int code, const QString &message)
{
    // The text has to be tested before the code, because an unreadable reply also carries code 0
    // and would otherwise be shown as an unreachable server. With no text, code 0 gives the
    // unreachable message and 404 gives "(code 404)".
    if (!message.isEmpty())
        return message;
    if (code == 0)
        return QCoreApplication::translate("KZM::ShareManager", "The server could not be reached.");
    return QCoreApplication::translate("KZM::ShareManager", "The server refused the request (code %1).").arg(code);
}

// ---- Sharee ---------------------------------------------------------------------------------------------

Sharee::Sharee(const QString &shareWith, const QString &displayName, Type type)
    : _shareWith(shareWith)
    , _displayName(displayName)
    , _type(type)
{
}

QString Sharee::shareWith() const { return _shareWith; }
QString Sharee::displayName() const { return _displayName; }
Sharee::Type Sharee::type() const { return _type; }

QString Sharee::format() const
{
    // parseShare() casts the server's number to this type unchecked, so a value outside the enum
    // can get here. It matches no case and falls through to the plain display name.
    switch (_type) {
    case ShareeGroup:
        return _displayName + QLatin1String(" (group)");
    case ShareeRemote:
        return _displayName + QLatin1String(" (remote)");
    case ShareeUser:
        break;
    }
    return _displayName;
}

// ---- Share ----------------------------------------------------------------------------------------------

Share::Share(AccountPtr account, const QString &id, const QString &uidOwner, const QString &ownerDisplayName,
    const QString &path, ShareType shareType, SharePermissions permissions, QSharedPointer<Sharee> shareWith)
    : _account(std::move(account))
    , _id(id)
    , _uidOwner(uidOwner)
    , _ownerDisplayName(ownerDisplayName)
    , _path(path)
    , _shareType(shareType)
    , _permissions(permissions)
    , _shareWith(std::move(shareWith))
{
}

AccountPtr Share::account() const { return _account; }
QString Share::getId() const { return _id; }
QString Share::getUidOwner() const { return _uidOwner; }
QString Share::getOwnerDisplayName() const { return _ownerDisplayName; }
QString Share::path() const { return _path; }
Share::ShareType Share::getShareType() const { return _shareType; }
SharePermissions Share::getPermissions() const { return _permissions; }
QSharedPointer<Sharee> Share::getShareWith() const { return _shareWith; }

OcsShareJob *Share::newJob()
{
    // Refusals are connected here and unreadable replies in onReply(); both end in serverError(),
    // so a caller has one failure signal to watch.
    auto job = new OcsShareJob(_account);
    connect(job, &OcsJob::ocsError, this, &Share::serverError);
    return job;
}

void Share::setPermissions(SharePermissions permissions)
{
    auto job = newJob();
    onReply(job, this, &Share::serverError, [this](const QJsonObject &ocs, const QVariant &value) {
        // The server may keep fewer than were asked for (a file holds no create or delete right).
        const QJsonValue stored = ocs.value(QLatin1String("data")).toObject().value(QLatin1String("permissions"));
        // The reply wins over the request: if 31 was sent and the reply says 19, the share keeps
        // 19. If the reply holds no number, the 31 that was sent, handed back by the job as value,
        // is kept.
        _permissions = SharePermissions(stored.isDouble() ? stored.toInt() : value.toInt());
        emit permissionsSet();
    });
    job->setPermissions(getId(), permissions);
}

void Share::deleteShare()
{
    auto job = newJob();
    onReply(job, this, &Share::serverError, [this](const QJsonObject &, const QVariant &) {
        // A receiver may drop the last reference to this share in its slot.
        const AccountPtr account = _account;
        const QString path = _path;
        emit shareDeleted();
        // Uses the two local copies and no member, since the signal has already run. The folders
        // are updated last, after receivers have heard of the deletion.
        updateFolder(account, path);
    });
    job->deleteShare(getId());
}

// ---- LinkShare ------------------------------------------------------------------------------------------

LinkShare::LinkShare(AccountPtr account, const QString &id, const QString &uidOwner, const QString &ownerDisplayName,
    const QString &path, const QString &name, const QString &token, SharePermissions permissions, bool passwordSet,
    const QUrl &url, const QDate &expireDate)
    : Share(std::move(account), id, uidOwner, ownerDisplayName, path, ShareTypeLink, permissions)
    , _name(name)
    , _token(token)
    , _passwordSet(passwordSet)
    , _expireDate(expireDate)
    , _url(url)
{
}

QUrl LinkShare::getLink() const { return _url; }
QString LinkShare::getName() const { return _name; }
QString LinkShare::getToken() const { return _token; }
bool LinkShare::isPasswordSet() const { return _passwordSet; }
QDate LinkShare::getExpireDate() const { return _expireDate; }

void LinkShare::setPassword(const QString &password)
{
    // newJob() is not used here because it would connect refusals to serverError(), and a refused
    // password has its own signal.
    auto job = new OcsShareJob(_account);
    connect(job, &OcsJob::ocsError, this, &LinkShare::passwordSetError);
    onReply(job, this, &LinkShare::passwordSetError, [this](const QJsonObject &, const QVariant &value) {
        // The value is the password that was sent. Sending "abc" sets the flag, and sending an
        // empty string, which removes the password, clears it.
        _passwordSet = !value.toString().isEmpty();
        emit passwordSet();
    });
    job->setPassword(getId(), password);
}

void LinkShare::setExpireDate(const QDate &date)
{
    auto job = newJob();
    onReply(job, this, &LinkShare::serverError, [this](const QJsonObject &ocs, const QVariant &value) {
        const QJsonValue expiration = ocs.value(QLatin1String("data")).toObject().value(QLatin1String("expiration"));
        // A date string in the reply replaces the one asked for, so a date the server adjusted is
        // what the link shows. Otherwise the date sent is kept; when the expiry was removed that
        // date is invalid, which means no expiry.
        _expireDate = expiration.isString() ? QDate::fromString(expiration.toString(), expiryPattern) : value.toDate();
        emit expireDateSet();
    });
    job->setExpireDate(getId(), date);
}

void LinkShare::setNote(const QString &note)
{
    auto job = newJob();
    onReply(job, this, &LinkShare::serverError, [this](const QJsonObject &, const QVariant &) {
        // The share stores no copy of the note, so the signal reports success and there is no
        // getter to read the text back.
        emit noteSet();
    });
    job->setNote(getId(), note);
}

// ---- ShareManager ---------------------------------------------------------------------------------------

ShareManager::ShareManager(AccountPtr account, QObject *parent)
    : QObject(parent)
    , _account(std::move(account))
{
}

OcsShareJob *ShareManager::newJob()
{
    auto job = new OcsShareJob(_account);
    connect(job, &OcsJob::ocsError, this, &ShareManager::serverError);
    return job;
}

void ShareManager::fetchShares(const QString &path)
{
    auto job = newJob();
    onReply(job, this, &ShareManager::serverError, [this](const QJsonObject &ocs, const QVariant &) {
        // A reply whose data is missing or not an array gives an empty array, so receivers get an
        // empty list and not an error.
        const QJsonArray data = ocs.value(QLatin1String("data")).toArray();
        qCDebug(lcSharing) << _account->serverVersion() << "Fetched" << data.count() << "shares";

        QList<QSharedPointer<Share>> shares;
        for (const QJsonValue &element : data) {
            const QJsonObject object = element.toObject();
            // Link entries become LinkShare objects stored under the base type. A receiver that
            // needs the link's URL or expiry has to cast the pointer back.
            if (object.value(QLatin1String("share_type")).toInt() == Share::ShareTypeLink)
                shares.append(parseLinkShare(object));
            else
                shares.append(parseShare(object));
        }
        qCDebug(lcSharing) << "Sending " << shares.count() << "shares";
        emit sharesFetched(shares);
    });
    job->getShares(path);
}

void ShareManager::createLinkShare(const QString &path, const QString &name, const QString &password)
{
    auto job = newJob();
    onReply(job, this, &ShareManager::serverError, [this](const QJsonObject &ocs, const QVariant &) {
        const QJsonObject meta = ocs.value(QLatin1String("meta")).toObject();
        // This refusal comes in through the reply handler and not through ocsError. It must be
        // tested before the data check below, which would otherwise report a missing share and
        // hide that a password is wanted. The caller can then repeat the request with a password.
        if (meta.value(QLatin1String("statuscode")).toInt() == 403)
            return emit linkShareRequiresPassword(meta.value(QLatin1String("message")).toString());

        const QJsonValue data = ocs.value(QLatin1String("data"));
        if (!data.isObject()) {
            // Without the new share there is nothing to show; a silent empty link would look like success.
            return emit serverError(0, tr("The server did not send the new share."));
        }
        // The local pointer keeps the share alive during the signal and the folder update. If no
        // receiver stores a copy, the share is released when the handler ends.
        const QSharedPointer<LinkShare> share = parseLinkShare(data.toObject());
        emit linkShareCreated(share);
        updateFolder(_account, share->path());
    });
    job->createLinkShare(path, name, password);
}

void ShareManager::createShare(const QString &path, Share::ShareType shareType, const QString shareWith,
    SharePermissions desiredPermissions)
{
    // Two requests run in sequence: the first lists what was shared with this user, and its reply
    // handler sends the second, which creates the share. If the first one fails, serverError() is
    // emitted and nothing is created.
    auto job = newJob();
    // Bound to this manager: once it is gone, no share is created.
    onReply(job, this, &ShareManager::serverError,
        [this, path, shareType, shareWith, desiredPermissions](const QJsonObject &ocs, const QVariant &) {
            // The default value doubles as "no match found". It stays when no received share has
            // exactly this path as its target, and the wanted permissions then go out unchanged.
            SharePermissions existing = PermissionServerDefault;
            const QJsonArray received = ocs.value(QLatin1String("data")).toArray();
            for (const QJsonValue &element : received) {
                const QJsonObject object = element.toObject();
                if (object.value(QLatin1String("file_target")) == QJsonValue(path))
                    existing = SharePermissions(object.value(QLatin1String("permissions")).toInt());
            }

            SharePermissions permissions = desiredPermissions;
            // Limits the request to the bits the user holds: wanting 31 with 19 received sends 31
            // & 19 = 19. A request for the server default is first replaced by the received set,
            // so it sends 19 as well.
            if (existing != PermissionServerDefault) {
                if (permissions == PermissionServerDefault)
                    permissions = existing;
                permissions &= existing;
            }

            auto createJob = newJob();
            onReply(createJob, this, &ShareManager::serverError, [this](const QJsonObject &ocs, const QVariant &) {
                const QJsonValue data = ocs.value(QLatin1String("data"));
                if (!data.isObject())
                    return emit serverError(0, tr("The server did not send the new share."));
                const QSharedPointer<Share> share = parseShare(data.toObject());
                emit shareCreated(share);
                updateFolder(_account, share->path());
            });
            createJob->createShare(path, shareType, shareWith, permissions);
        });
    job->getSharedWithMe();
}

QSharedPointer<Share> ShareManager::parseShare(const QJsonObject &data) const
{
    const int type = data.value(QLatin1String("share_type")).toInt();
    // One number serves both enums, since Sharee::Type uses the same values as the share types.
    const auto sharee = QSharedPointer<Sharee>::create(data.value(QLatin1String("share_with")).toString(),
        data.value(QLatin1String("share_with_displayname")).toString(), static_cast<Sharee::Type>(type));

    // With deleteLater as the deleter, dropping the last reference does not destroy the object on
    // the spot but when control returns to the event loop. A slot may therefore release a share
    // while that share is still emitting a signal.
    return QSharedPointer<Share>(new Share(_account, variantText(data.value(QLatin1String("id"))),
        variantText(data.value(QLatin1String("uid_owner"))), variantText(data.value(QLatin1String("displayname_owner"))),
        data.value(QLatin1String("path")).toString(), static_cast<Share::ShareType>(type),
        SharePermissions(data.value(QLatin1String("permissions")).toInt()), sharee),
        &QObject::deleteLater);
}

QSharedPointer<LinkShare> ShareManager::parseLinkShare(const QJsonObject &data) const
{
    const QString token = data.value(QLatin1String("token")).toString();
    QUrl url;
    // A URL sent by the server takes precedence. Otherwise the link is built from the token: for
    // the token abc, servers from 8.0.0 on get index.php/s/abc, and older ones get public.php with
    // the query service=files&t=abc.
    if (data.contains(QLatin1String("url"))) {
        url = QUrl(data.value(QLatin1String("url")).toString());
    } else if (_account->serverVersionInt() >= Account::makeServerVersion(8, 0, 0)) {
        url = Utility::concatUrlPath(_account->url(), QLatin1String("index.php/s/") + token);
    } else {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("service"), QStringLiteral("files"));
        query.addQueryItem(QStringLiteral("t"), token);
        url = Utility::concatUrlPath(_account->url(), QStringLiteral("public.php"), query);
    }

    // Stays invalid when the reply has a null or no expiration, which getExpireDate() reports as a
    // link that does not expire.
    QDate expireDate;
    const QJsonValue expiration = data.value(QLatin1String("expiration"));
    if (expiration.isString())
        expireDate = QDate::fromString(expiration.toString(), expiryPattern);

    // For a link, share_with names no recipient: a string there means that a password is set, and
    // null or a missing field means none. No Sharee is created, so getShareWith() stays null.
    return QSharedPointer<LinkShare>(new LinkShare(_account, variantText(data.value(QLatin1String("id"))),
        stringOnly(data.value(QLatin1String("uid_owner"))), stringOnly(data.value(QLatin1String("displayname_owner"))),
        data.value(QLatin1String("path")).toString(), data.value(QLatin1String("name")).toString(), token,
        SharePermissions(data.value(QLatin1String("permissions")).toInt()),
        data.value(QLatin1String("share_with")).isString(), url, expireDate),
        &QObject::deleteLater);
}

// ---- folder update --------------------------------------------------------------------------------------

void updateFolder(const AccountPtr &account, const QString &path)
{
    FolderMan *folderMan = FolderMan::instance();
    if (!folderMan)
        return;
    const Folder::Map folders = folderMan->map();
    for (Folder *folder : folders) {
        // Folders of other accounts are skipped, because the same path there means a different
        // item.
        if (!folder->accountState() || folder->accountState()->account() != account)
            continue;
        const QString folderPath = folder->remotePath();
        if (!path.startsWith(folderPath))
            continue;
        // A matching prefix must end at a folder boundary: "/Photos" is a prefix of "/Photos2/a",
        // but the character at index 7 is "2", so that folder is skipped. A remote path ending in
        // a slash, such as "/", is already at a boundary. The size comparison comes first so that
        // at() is not called past the end when both paths are equal.
        if (path.size() != folderPath.size() && !folderPath.endsWith(QLatin1Char('/')) && path.at(folderPath.size()) != QLatin1Char('/'))
            continue;
        QString relative = path.mid(folderPath.size());
        // The journal is given a path relative to the sync folder, without a leading slash:
        // "/Photos/a/b.jpg" in "/Photos" becomes "a/b.jpg". If the shared item is the sync
        // folder's own root, the result is empty.
        if (relative.startsWith(QLatin1Char('/')))
            relative.remove(0, 1);
        // The journal is marked before the folder is scheduled, so the mark is in place when that
        // sync starts. The loop then goes on, as several folders of the account may contain the
        // path.
        folder->journalDb().avoidReadFromDbOnNextSync(relative.toUtf8());
        folder->scheduleThisFolderSoon();
    }
}

} // namespace KZM
