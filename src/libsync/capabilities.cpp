/*
 * Answers questions about the server by looking up nested entries in one variant map that is set
 * at construction and not changed here. Most getters walk down through mapAt() and convert the
 * last value, so a missing level turns into an empty map and then into false, 0 or an empty value.
 * The share switches that default to true test for their key first, and two getters let an
 * environment variable overrule the server.
 */
#include "capabilities.h"

#include <QLoggingCategory>

#include <cstring>

namespace KZM {

Q_LOGGING_CATEGORY(lcServerCapabilities, "corbelle.sync.server.capabilities", QtInfoMsg)

namespace {

    // A missing key, or a value that is no map, gives an empty map. Calls can therefore be nested
    // without a check at each level.
    QVariantMap mapAt(const QVariantMap &map, const char *key)
    {
        return map.value(QLatin1String(key)).toMap();
    }

} // namespace

Capabilities::Capabilities(const QVariantMap &capabilities)
    : _capabilities(capabilities)
{
}

bool Capabilities::isValid() const
{
    // An empty map is also what the default constructor argument gives, so false covers "not asked
    // yet" too.
    return !_capabilities.isEmpty();
}

bool Capabilities::shareAPI() const
{
    const QVariantMap sharing = mapAt(_capabilities, "files_sharing");
    // Presence is tested apart from the value, because toBool() on a missing entry would give
    // false, the opposite of the default wanted here.
    if (sharing.contains(QStringLiteral("api_enabled")))
        return sharing.value(QStringLiteral("api_enabled")).toBool();
    // Servers older than the switch always had the API.
    return true;
}

bool Capabilities::sharePublicLink() const
{
    const QVariantMap sharing = mapAt(_capabilities, "files_sharing");
    // With a "public" entry both switches must be on: "enabled" true still gives false when
    // "api_enabled" is false.
    if (sharing.contains(QStringLiteral("public")))
        return shareAPI() && mapAt(sharing, "public").value(QStringLiteral("enabled")).toBool();
    return true;
}

bool Capabilities::sharePublicLinkAllowUpload() const
{
    return mapAt(mapAt(_capabilities, "files_sharing"), "public").value(QStringLiteral("upload")).toBool();
}

bool Capabilities::sharePublicLinkSupportsUploadOnly() const
{
    return mapAt(mapAt(_capabilities, "files_sharing"), "public").value(QStringLiteral("supports_upload_only")).toBool();
}

bool Capabilities::sharePublicLinkEnforcePassword() const
{
    return mapAt(mapAt(mapAt(_capabilities, "files_sharing"), "public"), "password")
        .value(QStringLiteral("enforced"))
        .toBool();
}

bool Capabilities::sharePublicLinkEnforceExpireDate() const
{
    return mapAt(mapAt(mapAt(_capabilities, "files_sharing"), "public"), "expire_date")
        .value(QStringLiteral("enforced"))
        .toBool();
}

int Capabilities::sharePublicLinkExpireDateDays() const
{
    // 0 when the entry is missing or is no number. Whether a date is demanded at all is told by
    // sharePublicLinkEnforceExpireDate().
    return mapAt(mapAt(mapAt(_capabilities, "files_sharing"), "public"), "expire_date")
        .value(QStringLiteral("days"))
        .toInt();
}

bool Capabilities::sharePublicLinkMultiple() const
{
    return mapAt(mapAt(_capabilities, "files_sharing"), "public").value(QStringLiteral("multiple")).toBool();
}

bool Capabilities::shareResharing() const
{
    return mapAt(_capabilities, "files_sharing").value(QStringLiteral("resharing")).toBool();
}

bool Capabilities::clientSideEncryptionAvaliable() const
{
    const auto it = _capabilities.constFind(QStringLiteral("end-to-end-encryption"));
    // An entry without "enabled" counts as off, just like no entry.
    if (it == _capabilities.constEnd())
        return false;
    return it->toMap().value(QStringLiteral("enabled"), false).toBool();
}

bool Capabilities::notificationsAvailable() const
{
    // The "ocs-endpoints" key must be there, but its content is not looked at.
    return _capabilities.contains(QStringLiteral("notifications"))
        && mapAt(_capabilities, "notifications").contains(QStringLiteral("ocs-endpoints"));
}

bool Capabilities::hasActivities() const
{
    // The mere presence of the key counts, whatever its value.
    return _capabilities.contains(QStringLiteral("activity"));
}

QList<QByteArray> Capabilities::supportedChecksumTypes() const
{
    QList<QByteArray> list;
    // The server's order is kept, because uploadChecksumType() takes the first element.
    const QVariantList types = mapAt(_capabilities, "checksums").value(QStringLiteral("supportedTypes")).toList();
    list.reserve(types.size());
    for (const QVariant &type : types)
        list.append(type.toByteArray());
    return list;
}

QByteArray Capabilities::preferredUploadChecksumType() const
{
    return mapAt(_capabilities, "checksums").value(QStringLiteral("preferredUploadType")).toByteArray();
}

QByteArray Capabilities::uploadChecksumType() const
{
    const QByteArray preferred = preferredUploadChecksumType();
    if (!preferred.isEmpty())
        return preferred;
    const QList<QByteArray> supported = supportedChecksumTypes();
    if (!supported.isEmpty())
        return supported.first();
    return QByteArray();
}

bool Capabilities::chunkingNg() const
{
    static const QByteArray forced = qgetenv("KESTRUM_CHUNKING_NG");
    // Only the exact texts "0" and "1" force a result; with anything else, or no variable, the
    // server's version decides. A missing version is an empty text, which sorts before "1.0" and
    // gives false.
    if (forced == "0")
        return false;
    if (forced == "1")
        return true;
    // Version texts compare byte-wise, so "10" counts as newer than "1.0" and "1" as older.
    const QByteArray version = mapAt(_capabilities, "dav").value(QStringLiteral("chunking")).toByteArray();
    return std::strcmp(version.constData(), "1.0") >= 0;
}

bool Capabilities::chunkingParallelUploadDisabled() const
{
    return mapAt(_capabilities, "dav").value(QStringLiteral("chunkingParallelUploadDisabled")).toBool();
}

bool Capabilities::privateLinkPropertyAvailable() const
{
    return mapAt(_capabilities, "files").value(QStringLiteral("privateLinks")).toBool();
}

QList<int> Capabilities::httpErrorCodesThatResetFailingChunkedUploads() const
{
    QList<int> list;
    const QVariantList codes =
        mapAt(_capabilities, "dav").value(QStringLiteral("httpErrorCodesThatResetFailingChunkedUploads")).toList();
    list.reserve(codes.size());
    // An entry that is no number becomes 0 instead of being skipped.
    for (const QVariant &code : codes)
        list.append(code.toInt());
    return list;
}

QString Capabilities::invalidFilenameRegex() const
{
    return mapAt(_capabilities, "dav").value(QStringLiteral("invalidFilenameRegex")).toString();
}

bool Capabilities::uploadConflictFiles() const
{
    // Set and value are kept apart so that "0" can force the answer to false. Text that is no
    // number also reads as 0 and forces false, while an empty variable leaves the choice to the
    // server.
    static const bool forcedSet = !qEnvironmentVariableIsEmpty("KESTRUM_UPLOAD_CONFLICT_FILES");
    static const int forcedValue = qEnvironmentVariableIntValue("KESTRUM_UPLOAD_CONFLICT_FILES");
    if (forcedSet)
        return forcedValue != 0;
    return _capabilities.value(QStringLiteral("uploadConflictFiles")).toBool();
}

} // namespace KZM
