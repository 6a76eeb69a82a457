#include "activitydata.h"

#include <atomic>

namespace KZM {

qlonglong Activity::nextLocalId()
{
    static std::atomic<qlonglong> next { 1 };
    return next++;
}

void Activity::registerMetaTypes()
{
    qRegisterMetaType<Activity::Type>("KZM::Activity::Type");
    qRegisterMetaType<ActivityLink>("KZM::ActivityLink");
    qRegisterMetaType<Activity>("KZM::Activity");
    qRegisterMetaType<ActivityList>("KZM::ActivityList");
}

bool operator<(const Activity &lhs, const Activity &rhs)
{
    return rhs._dateText < lhs._dateText;
}

bool operator==(const Activity &lhs, const Activity &rhs)
{
    return lhs._type == rhs._type && lhs._id == rhs._id && lhs._accountName == rhs._accountName;
}

} // namespace KZM
