#pragma once

#include "account.h"
#include "sharepermissions.h"

#include <QDate>
#include <QJsonDocument>
#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QUrl>
#include <QVariant>

namespace KZM {

Q_DECLARE_LOGGING_CATEGORY(lcSharing)

class OcsShareJob;

/** The recipient of a user, group or remote share. */
class Sharee
{
public:
    /** The same numbers as the share types. */
    enum Type {
        ShareeUser = 0,
        ShareeGroup = 1,
        ShareeRemote = 6,
    };

    Sharee(const QString &shareWith, const QString &displayName, Type type);

    /** What the server expects in a create request: user id, group id or federated address. */
    QString shareWith() const;
    QString displayName() const;
    Type type() const;
    /** The display name, with " (group)" or " (remote)" for groups and remote recipients. */
    QString format() const;

private:
    QString _shareWith;
    QString _displayName;
    Type _type;
};

/** One share of an item; changes go to the server, and the share keeps its state when they are refused. */
class Share : public QObject
{
    Q_OBJECT
public:
    enum ShareType {
        ShareTypeUser = 0,
        ShareTypeGroup = 1,
        ShareTypeLink = 3,
        ShareTypeRemote = 6,
    };

    Share(AccountPtr account, const QString &id, const QString &uidOwner, const QString &ownerDisplayName,
        const QString &path, ShareType shareType, SharePermissions permissions = {},
        QSharedPointer<Sharee> shareWith = QSharedPointer<Sharee>());

    AccountPtr account() const;
    QString getId() const;
    QString getUidOwner() const;
    QString getOwnerDisplayName() const;
    QString path() const;
    ShareType getShareType() const;
    SharePermissions getPermissions() const;
    /** Null for link shares. */
    QSharedPointer<Sharee> getShareWith() const;

    /** On success the share keeps the set the server stored, or the set it sent when the reply names none. */
    void setPermissions(SharePermissions permissions);
    void deleteShare();

Q_SIGNALS:
    void permissionsSet();
    void shareDeleted();
    void serverError(int code, const QString &message);

protected:
    /** A job of this share whose refusals become serverError(). */
    OcsShareJob *newJob();

    AccountPtr _account;
    QString _id;
    QString _uidOwner;
    QString _ownerDisplayName;
    QString _path;
    ShareType _shareType;
    SharePermissions _permissions;
    QSharedPointer<Sharee> _shareWith;
};

/** A public link. */
class LinkShare : public Share
{
    Q_OBJECT
public:
    LinkShare(AccountPtr account, const QString &id, const QString &uidOwner, const QString &ownerDisplayName,
        const QString &path, const QString &name, const QString &token, SharePermissions permissions,
        bool passwordSet, const QUrl &url, const QDate &expireDate);

    QUrl getLink() const;
    QString getName() const;
    QString getToken() const;
    bool isPasswordSet() const;
    /** Invalid when the link does not expire. */
    QDate getExpireDate() const;

    /** An empty password removes it; refusals come as passwordSetError(), not serverError(). */
    void setPassword(const QString &password);
    /** An invalid date removes the expiry. */
    void setExpireDate(const QDate &date);
    void setNote(const QString &note);

Q_SIGNALS:
    void passwordSet();
    void passwordSetError(int code, const QString &message);
    void expireDateSet();
    void noteSet();

private:
    QString _name;
    QString _token;
    bool _passwordSet;
    QDate _expireDate;
    QUrl _url;
};

/**
 * Lists the shares of a server path and creates new ones, one request each; it keeps none of them. Every share
 * it reports is handed out once, in a signal, and lives as long as someone holds it.
 */
class ShareManager : public QObject
{
    Q_OBJECT
public:
    explicit ShareManager(AccountPtr account, QObject *parent = nullptr);

    void fetchShares(const QString &path);
    /** Name and password are sent only when not empty. */
    void createLinkShare(const QString &path, const QString &name, const QString &password);
    /** Asks for no more than the user received when the item was shared with them. */
    void createShare(const QString &path, Share::ShareType shareType, const QString shareWith,
        SharePermissions desiredPermissions);

    /** A share read from one element of a share list or a create reply. */
    QSharedPointer<Share> parseShare(const QJsonObject &data) const;
    QSharedPointer<LinkShare> parseLinkShare(const QJsonObject &data) const;

Q_SIGNALS:
    void sharesFetched(const QList<QSharedPointer<KZM::Share>> &shares);
    void shareCreated(const QSharedPointer<KZM::Share> &share);
    void linkShareCreated(const QSharedPointer<KZM::LinkShare> &share);
    void linkShareRequiresPassword(const QString &message);
    void serverError(int code, const QString &message);

private:
    OcsShareJob *newJob();

    AccountPtr _account;
};

/**
 * Makes every sync folder of @p account that contains the server @p path look at that path on the server
 * again at its next sync, and schedules those folders soon.
 */
void updateFolder(const AccountPtr &account, const QString &path);

/**
 * The ocs object of an accepted reply, or an empty object and false when the body was no OCS document (then
 * @p message says so).
 */
bool readOcsReply(const QJsonDocument &reply, QJsonObject &ocs, QString &message);

/**
 * What to show for a refused sharing request: the server's @p message, or, when it sent none (no answer, or
 * a body that was no OCS document), a general text that names @p code.
 */
QString shareErrorText(int code, const QString &message);

} // namespace KZM

Q_DECLARE_METATYPE(QSharedPointer<KZM::Share>)
Q_DECLARE_METATYPE(QSharedPointer<KZM::LinkShare>)
