#pragma once

#include "kestrumpropagator.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <deque>
#include <map>
#include <memory>

struct trelk_file_stat_s;

namespace KZM {

class DiscoverySingleDirectoryJob;

/**
 * The last step of a run's propagation: lists the folders whose content on the server the run changed,
 * deepest first, so that the next run need not. Where a listing shows exactly what the journal holds in the
 * folder (every entry with its record's type, ETag and file id, nothing more and nothing less, leaving aside
 * what discovery leaves out on purpose: KestrumPropagator::_leftOutOnPurpose), the folder's
 * record takes the listed ETag and its subfolders' records their permissions; for the sync folder itself the
 * listed root ETag is kept in the propagator. A listing that shows anything else (another client's change, a
 * job of this run that failed) changes no record, and the next run lists the folder as it would have. Uploads
 * whose answer carried no permissions take them from their folder's listing either way.
 *
 * Main thread only; child of the sync folder's job. Reports finished() exactly once, also after abort().
 */
class FolderSettler : public QObject
{
    Q_OBJECT
public:
    /** @p folders: local paths relative to the sync folder, "" for the sync folder itself. */
    FolderSettler(KestrumPropagator *propagator, const QSet<QString> &folders,
        const QHash<QString, KestrumPropagator::PermissionsToFill> &permissionsToFill, QObject *parent);
    ~FolderSettler() override;

    void start();
    /** Stops the listings under way; finished() follows. */
    void abort();

Q_SIGNALS:
    void finished();

private:
    struct Listing;
    using Entries = std::deque<std::unique_ptr<trelk_file_stat_s>>;

    void startNext();
    void listFolder(const QString &folder);
    void listed(const std::shared_ptr<Listing> &listing, bool ok);
    void fillUploadPermissions(const QString &folder, const Entries &entries);
    bool showsJournal(const QString &folder, const Entries &entries, bool *holdsLeftOut);
    void settle(const Listing &listing, const Entries &entries, bool holdsLeftOut);

    QPointer<KestrumPropagator> _propagator;
    std::map<int, QStringList> _levels; ///< folders by depth; the deepest go first
    QHash<QString, KestrumPropagator::PermissionsToFill> _permissionsToFill;
    QStringList _waiting; ///< folders of the level under way not listed yet
    QList<QPointer<DiscoverySingleDirectoryJob>> _running;
    bool _aborted = false;
    bool _finished = false;
};

} // namespace KZM
