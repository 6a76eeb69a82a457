#pragma once

#include "dravlinlib.h"

#include <QMetaType>
#include <QString>

class QDebug;

namespace KZM {

/**
 * The server's permissions of one entry, 16 bits. Bit 0 tells whether the server reported permissions at
 * all: a null value (bit 0 clear) never forbids anything. Stored raw in the journal.
 */
class DRAVLIN_EXPORT RemotePermissions
{
public:
    /** Bit numbers. */
    enum Permission {
        CanWrite = 1,
        CanDelete = 2,
        CanRename = 3,
        CanMove = 4,
        CanAddFile = 5,
        CanAddSubDirectories = 6,
        CanReshare = 7,
        IsShared = 8,
        IsMounted = 9,
        IsMountedSub = 10,
    };

    /** Null: nothing reported. */
    RemotePermissions() = default;

    /** Parses the server's permission letters; null for a null pointer. */
    explicit RemotePermissions(const char *serverText);

    /**
     * Parses the server's permission letters. A null string gives null permissions; any other text, even
     * an empty one, sets bit 0. Unknown letters are ignored.
     */
    static RemotePermissions fromServerString(const QString &serverText);

    static RemotePermissions fromRawValue(quint16 raw) { return RemotePermissions(raw); }
    quint16 rawValue() const { return _value; }

    bool isNull() const { return !(_value & notNullBit); }
    bool hasPermission(Permission p) const { return _value & (1u << p); }
    /** Setting any permission also marks the value as reported. */
    void setPermission(Permission p) { _value |= quint16((1u << p) | notNullBit); }
    void unsetPermission(Permission p) { _value &= quint16(~(1u << p)); }

    /** The letters of the set permissions, in the server's order; empty for null. */
    QString toString() const;

    friend bool operator==(RemotePermissions a, RemotePermissions b) { return a._value == b._value; }
    friend bool operator!=(RemotePermissions a, RemotePermissions b) { return a._value != b._value; }

private:
    explicit RemotePermissions(quint16 raw)
        : _value(raw)
    {
    }

    static constexpr quint16 notNullBit = 0x1;
    quint16 _value = 0;
};

DRAVLIN_EXPORT QDebug operator<<(QDebug debug, RemotePermissions perms);

} // namespace KZM

Q_DECLARE_METATYPE(KZM::RemotePermissions)
