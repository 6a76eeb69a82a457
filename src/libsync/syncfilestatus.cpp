/*
 * Turns a status tag and its shared flag into the word used in the file-manager protocol.
 */
#include "syncfilestatus.h"

namespace KZM {

QString SyncFileStatus::toSocketAPIString() const
{
    QString word;
    switch (_tag) {
    case StatusNone:
        return QStringLiteral("NOP"); // unknown files are never marked shared
    case StatusSync:
        word = QStringLiteral("SYNC");
        break;
    case StatusWarning:
        word = QStringLiteral("IGNORE");
        break;
    case StatusUpToDate:
        word = QStringLiteral("OK");
        break;
    case StatusError:
        word = QStringLiteral("ERROR");
        break;
    }
    // StatusNone has already returned, so the suffix always follows a word: a shared
    // StatusUpToDate gives "OK+SWM".
    if (_shared)
        word += QStringLiteral("+SWM");
    return word;
}

} // namespace KZM
