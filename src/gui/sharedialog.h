#pragma once

#include <QMetaType>

namespace KZM {

/** The page a share dialog opens on. The dialog itself comes with sharing, which is not built yet. */
enum ShareDialogStartPage {
    UsersAndGroups = 0,
};

} // namespace KZM

Q_DECLARE_METATYPE(KZM::ShareDialogStartPage)
