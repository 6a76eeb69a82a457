#pragma once

#include "ocsjob.h"

namespace KZM {

/** One request of the server's sharee search; reports once and deletes itself. */
class OcsShareeJob : public OcsJob
{
    Q_OBJECT
public:
    explicit OcsShareeJob(AccountPtr account);

    /** Starts the search at once. */
    void getSharees(const QString &search, const QString &itemType, int page = 1, int perPage = 50);

Q_SIGNALS:
    void shareeJobFinished(QJsonDocument reply);
};

} // namespace KZM
