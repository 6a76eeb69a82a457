/*
 * Turns a typed text into a list of possible share recipients. fetch() remembers the text and the
 * exclusions and starts a job; its reply reaches shareesFetched(), which parses the entries, drops
 * the excluded ones and hands the rest to setNewSharees(). That method swaps the list while moving
 * persistent indexes along, so a completer's selection survives. shareesReady() follows once the
 * new rows are in place; failures go out as displayErrorMessage() and leave the old rows.
 */
#include "sharee.h"

#include "ocsshareejob.h"

#include <QJsonArray>
#include <QJsonObject>

namespace KZM {

bool FindShareeHelper::operator()(const QSharedPointer<Sharee> &other) const
{
    return other->format() == _sharee->format() && other->displayName() == _sharee->displayName();
}

ShareeModel::ShareeModel(const AccountPtr &account, const QString &type, QObject *parent)
    : QAbstractListModel(parent)
    , _account(account)
    , _type(type)
{
    qRegisterMetaType<QSharedPointer<Sharee>>("QSharedPointer<KZM::Sharee>");
}

void ShareeModel::fetch(const QString &search, const ShareeSet &blacklist)
{
    _search = search;
    // Kept until the reply arrives, since the exclusions are applied here and not by the server.
    _shareeBlacklist = blacklist;
    auto job = new OcsShareeJob(_account);
    connect(job, &OcsShareeJob::shareeJobFinished, this, &ShareeModel::shareesFetched);
    connect(job, &OcsJob::ocsError, this, &ShareeModel::displayErrorMessage);
    job->getSharees(_search, _type, 1, 50);
}

void ShareeModel::shareesFetched(const QJsonDocument &reply)
{
    QJsonObject ocs;
    QString message;
    if (!readOcsReply(reply, ocs, message))
        return emit displayErrorMessage(0, message);

    const QJsonObject data = ocs.value(QLatin1String("data")).toObject();
    const QJsonObject exact = data.value(QLatin1String("exact")).toObject();
    QVector<QSharedPointer<Sharee>> candidates;
    // The exact matches are read first and so head the list; the other matches sit beside "exact"
    // under the same three keys. A missing key yields an empty array and adds nothing.
    for (const QJsonObject &group : { exact, data }) {
        for (const char *kind : { "users", "groups", "remotes" }) {
            const QJsonArray entries = group.value(QLatin1String(kind)).toArray();
            for (const QJsonValue &entry : entries)
                candidates.append(parseSharee(entry.toObject()));
        }
    }

    QVector<QSharedPointer<Sharee>> filtered;
    for (const auto &candidate : qAsConst(candidates)) {
        const bool excluded = std::any_of(_shareeBlacklist.cbegin(), _shareeBlacklist.cend(), [&](const QSharedPointer<Sharee> &entry) {
            // Type and identifier must both match: excluding the user "sales" still leaves a group
            // "sales" on offer.
            return entry->type() == candidate->type() && entry->shareWith() == candidate->shareWith();
        });
        if (!excluded)
            filtered.append(candidate);
    }
    setNewSharees(filtered);
    emit shareesReady();
}

QSharedPointer<Sharee> ShareeModel::parseSharee(const QJsonObject &data) const
{
    // The label is for display, while shareWith identifies the recipient. Missing fields do not
    // fail: they give empty strings and type 0.
    const QString displayName = data.value(QLatin1String("label")).toString();
    const QJsonObject value = data.value(QLatin1String("value")).toObject();
    const QString shareWith = value.value(QLatin1String("shareWith")).toString();
    const auto type = static_cast<Sharee::Type>(value.value(QLatin1String("shareType")).toInt());
    return QSharedPointer<Sharee>::create(shareWith, displayName, type);
}

// Follows Qt's order for a layout change: announce it, note what the persistent indexes stand for,
// swap the list, remap the indexes, announce the end.
void ShareeModel::setNewSharees(const QVector<QSharedPointer<Sharee>> &newSharees)
{
    emit layoutAboutToBeChanged();
    const QModelIndexList oldPersistent = persistentIndexList();
    QVector<QSharedPointer<Sharee>> oldSharees;
    // Has to happen before _sharees is replaced, because data() reads the recipient from the
    // current list.
    for (const QModelIndex &index : oldPersistent)
        oldSharees.append(index.data(Qt::UserRole).value<QSharedPointer<Sharee>>());

    _sharees = newSharees;

    QModelIndexList newPersistent;
    for (const auto &old : qAsConst(oldSharees)) {
        QModelIndex found;
        if (old) {
            const auto it = std::find_if(_sharees.cbegin(), _sharees.cend(), FindShareeHelper(old));
            if (it != _sharees.cend())
                found = index(static_cast<int>(it - _sharees.cbegin()), 0);
        }
        // Adds one entry per old index, even an invalid one, since changePersistentIndexList()
        // pairs the two lists by position. A recipient that moved from row 3 to row 0 gets row 0;
        // one that is gone gets an invalid index.
        newPersistent.append(found);
    }
    changePersistentIndexList(oldPersistent, newPersistent);
    emit layoutChanged();
}

int ShareeModel::rowCount(const QModelIndex &) const
{
    return _sharees.size();
}

QVariant ShareeModel::data(const QModelIndex &index, int role) const
{
    if (index.row() < 0 || index.row() >= _sharees.size())
        return QVariant();
    const auto &sharee = _sharees.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return sharee->format();
    case Qt::EditRole:
        // The completer matches the name and the identifier.
        return QStringLiteral("%1 (%2)").arg(sharee->displayName(), sharee->shareWith());
    case Qt::UserRole:
        return QVariant::fromValue(sharee);
    default:
        return QVariant();
    }
}

QSharedPointer<Sharee> ShareeModel::getSharee(int row) const
{
    if (row < 0 || row >= _sharees.size())
        return QSharedPointer<Sharee>();
    return _sharees.at(row);
}

} // namespace KZM
