#include "propagateupload.h"

namespace KZM {

void PropagateUploadFileV1::start()
{
    if (propagator()->isAborting())
        return;
    // Not built yet: the item fails visibly and is tried again by the next run.
    done(SyncFileItem::NormalError, tr("Uploading is not available in this version"));
}

} // namespace KZM
