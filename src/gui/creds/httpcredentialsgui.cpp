#include "httpcredentialsgui.h"

#include <QTimer>

namespace KZM {

void HttpCredentialsGui::askFromUser()
{
    QTimer::singleShot(0, this, [this] { emit asked(); });
}

} // namespace KZM
