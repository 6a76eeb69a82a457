/*
 * Converts between the server's permission letters and the 16-bit value RemotePermissions holds.
 * One table pairs letters with bit numbers: parsing searches it for each input character, and
 * writing walks it from top to bottom, so the text has a fixed order whatever order came in.
 * IsMountedSub has no letter, so it lives in the raw value alone and is lost on a way through
 * text.
 */
#include "remotepermissions.h"

#include <QDebug>

namespace KZM {

namespace {
    // The letters the server sends, in the order toString() writes them back.
    struct Letter
    {
        char letter;
        RemotePermissions::Permission permission;
    };
    constexpr Letter letters[] = {
        { 'W', RemotePermissions::CanWrite },
        { 'D', RemotePermissions::CanDelete },
        { 'N', RemotePermissions::CanRename },
        { 'V', RemotePermissions::CanMove },
        { 'C', RemotePermissions::CanAddFile },
        { 'K', RemotePermissions::CanAddSubDirectories },
        { 'R', RemotePermissions::CanReshare },
        { 'S', RemotePermissions::IsShared },
        { 'M', RemotePermissions::IsMounted },
    };

    quint16 parseLetters(const char *text)
    {
        quint16 value = 1; // reported, even when empty
        for (const char *c = text; *c; ++c) {
            for (const Letter &l : letters) {
                if (l.letter == *c) {
                    // "WD" takes the value from 1 to 3 to 7; a repeated letter changes nothing.
                    value |= quint16(1u << l.permission);
                    break;
                }
            }
        }
        return value;
    }
}

RemotePermissions::RemotePermissions(const char *serverText)
    : _value(serverText ? parseLetters(serverText) : 0)
{
}

RemotePermissions RemotePermissions::fromServerString(const QString &serverText)
{
    if (serverText.isNull())
        return RemotePermissions();
    // The temporary byte array lives until this full expression ends, so the pointer holds while
    // the constructor parses.
    return RemotePermissions(serverText.toLatin1().constData());
}

QString RemotePermissions::toString() const
{
    QString result;
    if (isNull())
        return result;
    for (const Letter &l : letters) {
        if (hasPermission(l.permission))
            result += QLatin1Char(l.letter);
    }
    return result;
}

QDebug operator<<(QDebug debug, RemotePermissions perms)
{
    QDebugStateSaver saver(debug);
    if (perms.isNull())
        debug.nospace() << "RemotePermissions(null)";
    else
        debug.nospace() << "RemotePermissions(" << perms.toString() << ')';
    return debug;
}

} // namespace KZM
