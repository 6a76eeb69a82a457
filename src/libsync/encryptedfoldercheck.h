#pragma once

#include "tallowmeresynclib.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

class trelk_tree;

namespace KZM {

class KestrumPropagator;
class SyncJournalDb;

/**
 * Tells whether a folder on the server lies inside an end-to-end-encrypted folder: asks for the encryption flag of
 * the folder and, when it has none, of the folders above it, from the top. A folder without the flag right inside
 * an encrypted folder whose metadata names it as a folder (its making was cut short) is marked encrypted on the way.
 * What the server answers stays with the propagator for the rest of its run, so that later checks ask less. A folder the
 * journal knows as encrypted (KestrumPropagator::_knownEncryptedFolders) stays so whatever the server says, and
 * whether or not it offers encryption at all: without the offer nothing is asked. Reports once through answered()
 * or failed(); owned by its caller, which may delete it at any time. Main thread.
 */
class TALLOWMERESYNC_EXPORT EncryptedFolderCheck : public QObject
{
    Q_OBJECT
public:
    enum class Result {
        Plain, ///< neither the folder nor any folder above it is encrypted
        Encrypted, ///< the folder is encrypted
        InsidePlain, ///< the folder is not encrypted, but a folder above it is: encryptedAncestor()
        /// The server flags neither the folder nor one above it, but the journal knows the folder or the one
        /// encryptedAncestor() names as encrypted: nothing may go there, in plain or otherwise.
        Unflagged,
    };
    Q_ENUM(Result)

    explicit EncryptedFolderCheck(KestrumPropagator *propagator, QObject *parent = nullptr);

    /** Starts the check of @p folder (relative to the WebDAV root, without "/" at either end). Once. */
    void start(const QString &folder);

    QString folder() const { return _folder; }
    /**
     * With Result::InsidePlain: the encrypted folder above; with Result::Unflagged: the folder itself or the one
     * above it that the journal knows as encrypted. Relative to the WebDAV root.
     */
    QString encryptedAncestor() const { return _encryptedAncestor; }

    /**
     * The folders @p journal knows as end-to-end encrypted, relative to the sync folder as the server names them
     * ("" the sync folder itself): each folder holding a record under a name of the server's own (only encrypted
     * folders have such names), and each folder remembered by rememberEncryptedFolders().
     */
    static QSet<QString> knownEncryptedFolders(SyncJournalDb *journal);
    /**
     * The local folders whose records @p journal knows as end-to-end encrypted, path -> inode (0 when the record
     * has none): the folders of knownEncryptedFolders() whose records it finds, and the folders inside them. A
     * folder keeps its inode wherever the user moves it, and its encryption goes with it.
     */
    static QHash<QString, quint64> knownEncryptedLocalFolders(SyncJournalDb *journal);
    /**
     * Remembers @p listedEncrypted, the folders this run's listings showed with the encryption flag (relative to
     * the sync folder as the server names them), and forgets each remembered folder that is neither listed so
     * now nor recorded in @p journal any more: an encrypted folder is known even when it holds nothing yet.
     */
    static void rememberEncryptedFolders(SyncJournalDb *journal, const QSet<QString> &listedEncrypted);
    /**
     * Forgets each folder @p journal knows as encrypted that the user took out of the sync folder (nothing stands
     * at its place here, and no folder here has its inode) while this run listed it on the server without the
     * encryption flag (@p listedPlain, named as for rememberEncryptedFolders()) and holding nothing under a name
     * of the server's own: the server's folder is the plain folder it is now, and comes down as such. The records
     * of what the folder held, gone on both sides, go with the memory. @p local and @p remote: the run's trees.
     * Returns the folders forgotten, relative to the sync folder. For a server that offers encryption only.
     */
    static QStringList forgetFoldersTakenOut(SyncJournalDb *journal, const QSet<QString> &listedPlain,
        const trelk_tree &local, const trelk_tree &remote);
    /**
     * The folder among @p folder (relative to the WebDAV root) and those above it that the propagator's run knows
     * as encrypted from its journal, the innermost; empty when there is none.
     */
    static QString knownEncryptedAt(const KestrumPropagator *propagator, const QString &folder);
    /**
     * Whether what the propagator's run writes or reads on the server needs a check at all: the server offers
     * encryption, or the journal knows an encrypted folder. Without, everything is plain.
     */
    static bool isNeeded(const KestrumPropagator *propagator);
    /**
     * Why nothing goes into the folder @p folder after Result::Unflagged, and what the user can do;
     * @p consequence says what is held back.
     */
    static QString unflaggedText(const KestrumPropagator *propagator, const QString &folder, const QString &consequence);

Q_SIGNALS:
    void answered(KZM::EncryptedFolderCheck::Result result);
    /** A flag could not be asked for; @p httpStatus is 0 without an answer. */
    void failed(int httpStatus);

private:
    void next();
    void answerPlain();
    void ask(const QString &folder);
    void completeFolder(const QString &parent);

    KestrumPropagator *_propagator;
    QString _folder;
    QStringList _parts;
    QString _encryptedAncestor;
    bool _completing = false;
};

} // namespace KZM
