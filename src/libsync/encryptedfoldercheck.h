#pragma once

#include "tallowmeresynclib.h"

#include <QObject>
#include <QString>
#include <QStringList>

namespace KZM {

class KestrumPropagator;

/**
 * Tells whether a folder on the server lies inside an end-to-end-encrypted folder: asks for the encryption flag of
 * the folder and, when it has none, of the folders above it, from the top. A folder without the flag right inside
 * an encrypted folder whose metadata names it (its making was cut short) is marked encrypted on the way. What the
 * server answers stays with the propagator for the rest of its run, so that later checks ask less. Reports once
 * through answered() or failed(); owned by its caller, which may delete it at any time. Main thread.
 */
class TALLOWMERESYNC_EXPORT EncryptedFolderCheck : public QObject
{
    Q_OBJECT
public:
    enum class Result {
        Plain, ///< neither the folder nor any folder above it is encrypted
        Encrypted, ///< the folder is encrypted
        InsidePlain, ///< the folder is not encrypted, but a folder above it is: encryptedAncestor()
    };
    Q_ENUM(Result)

    explicit EncryptedFolderCheck(KestrumPropagator *propagator, QObject *parent = nullptr);

    /** Starts the check of @p folder (relative to the WebDAV root, without "/" at either end). Once. */
    void start(const QString &folder);

    QString folder() const { return _folder; }
    /** With Result::InsidePlain: the encrypted folder above, relative to the WebDAV root. */
    QString encryptedAncestor() const { return _encryptedAncestor; }

Q_SIGNALS:
    void answered(KZM::EncryptedFolderCheck::Result result);
    /** A flag could not be asked for; @p httpStatus is 0 without an answer. */
    void failed(int httpStatus);

private:
    void next();
    void ask(const QString &folder);
    void completeFolder();

    KestrumPropagator *_propagator;
    QString _folder;
    QStringList _parts;
    QString _encryptedAncestor;
    bool _completing = false;
};

} // namespace KZM
