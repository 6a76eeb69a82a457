#pragma once

#include <QFlags>
#include <QMetaType>

namespace KZM {

/** Permissions of a share, sent to the server as the decimal value of the whole set. */
enum SharePermission {
    PermissionRead = 1,
    PermissionUpdate = 2,
    PermissionCreate = 4,
    PermissionDelete = 8,
    PermissionShare = 16,
    /** Nothing chosen: the server applies its default. A set carrying this bit is never sent. */
    PermissionServerDefault = 1 << 30,
};
Q_DECLARE_FLAGS(SharePermissions, SharePermission)

} // namespace KZM

Q_DECLARE_OPERATORS_FOR_FLAGS(KZM::SharePermissions)
Q_DECLARE_METATYPE(KZM::SharePermissions)
