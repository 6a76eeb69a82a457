#pragma once

#include "account.h"
#include "sharemanager.h"

#include <QAbstractListModel>
#include <QJsonDocument>
#include <QSharedPointer>
#include <QVector>

namespace KZM {

/** Finds a recipient again in a new result list: same format() and same display name. */
class FindShareeHelper
{
public:
    explicit FindShareeHelper(const QSharedPointer<Sharee> &sharee)
        : _sharee(sharee)
    {
    }
    bool operator()(const QSharedPointer<Sharee> &other) const;

private:
    const QSharedPointer<Sharee> &_sharee;
};

/**
 * The recipients the server's sharee search offers for a typed text, without those the caller excludes, as a
 * flat list model for a completer. New results keep the completer's rows on the same recipients.
 */
class ShareeModel : public QAbstractListModel
{
    Q_OBJECT
public:
    using ShareeSet = QVector<QSharedPointer<Sharee>>;

    /** @p type ("file" or "folder") goes to the server as the item type. */
    ShareeModel(const AccountPtr &account, const QString &type, QObject *parent = nullptr);

    /** One page of at most 50 results; earlier searches are not cancelled, the last reply wins. */
    void fetch(const QString &search, const ShareeSet &blacklist);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    /** Null for a row outside the list. */
    QSharedPointer<Sharee> getSharee(int row) const;
    QString currentSearch() const { return _search; }

Q_SIGNALS:
    void shareesReady();
    void displayErrorMessage(int code, const QString &message);

private Q_SLOTS:
    void shareesFetched(const QJsonDocument &reply);

private:
    QSharedPointer<Sharee> parseSharee(const QJsonObject &data) const;
    void setNewSharees(const QVector<QSharedPointer<Sharee>> &newSharees);

    AccountPtr _account;
    QString _search;
    QString _type;
    QVector<QSharedPointer<Sharee>> _sharees;
    QVector<QSharedPointer<Sharee>> _shareeBlacklist;
};

} // namespace KZM

Q_DECLARE_METATYPE(QSharedPointer<KZM::Sharee>)
