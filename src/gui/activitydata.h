#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonValue>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QUrl>
#include <QVector>

namespace KZM {

/** One action offered for an activity entry: a button or menu text and the request it sends. */
class ActivityLink
{
public:
    QString _label;
    QString _link;
    /** Empty for an action carried out locally. */
    QByteArray _verb;
    bool _primary = false;
};

/**
 * One line of an account's activity list: a server activity, a server notification, a sync error or a
 * completed sync item. A plain value; entries are equal when kind, id and account agree.
 */
class Activity
{
public:
    enum Type {
        ServerActivityType = 0,
        ServerNotificationType = 1,
        SyncErrorType = 2,
        SyncItemType = 3,
    };

    // Set here too, so that entries nobody gave a kind, id or status still compare and draw predictably.
    Type _type = ServerActivityType;
    qlonglong _id = 0;
    QString _objectType;
    QString _subject;
    QString _message;
    QString _folder;
    QString _file;
    QUrl _link;
    /** When it happened: the sort key. Invalid when the server sent no date that could be read. */
    QDateTime _dateTime;
    QString _accountName;
    /** A sync item's status; 7 for a sync error. */
    int _status = 0;
    QVector<ActivityLink> _actionLinks;

    /** An id for an entry made by this program; ids of local entries never repeat within the process. */
    static qlonglong nextLocalId();
    /** A server id, sent as a number or as text; 0 for anything else. */
    static qlonglong idFromJson(const QJsonValue &value);
    /** A server's date and time (ISO 8601, with its offset); invalid for anything else. */
    static QDateTime timeFromJson(const QJsonValue &value);
    /** The time in the one format of the activity page, in local time; empty without a time. */
    QString dateText() const;
    /** Registers the entry types with Qt's meta-type system; call before they travel in signals or variants. */
    static void registerMetaTypes();
};

using ActivityList = QList<Activity>;

/** Newest first: true when @p lhs happened after @p rhs; entries without a time come last. */
bool operator<(const Activity &lhs, const Activity &rhs);
/** Same kind, id and account. */
bool operator==(const Activity &lhs, const Activity &rhs);

} // namespace KZM

Q_DECLARE_METATYPE(KZM::Activity::Type)
Q_DECLARE_METATYPE(KZM::ActivityLink)
Q_DECLARE_METATYPE(KZM::Activity)
Q_DECLARE_METATYPE(KZM::ActivityList)
