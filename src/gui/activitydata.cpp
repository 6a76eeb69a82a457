/*
 * Reads ids and times from a server's JSON, hands out local ids and defines how entries sort and
 * compare; unreadable input becomes 0 or an invalid time.
 */
#include "activitydata.h"

#include <atomic>
#include <cmath>

namespace KZM {

qlonglong Activity::nextLocalId()
{
    // Starts at 1, so a local id differs from the 0 that stands for no id.
    static std::atomic<qlonglong> next { 1 };
    return next++;
}

qlonglong Activity::idFromJson(const QJsonValue &value)
{
    if (value.isString())
        return value.toString().toLongLong();
    // Whole numbers within 2^53 come exactly; anything beyond the 64-bit range is no id.
    const double number = value.toDouble();
    // The negated comparison also turns away NaN, and the bound lies below 2^63, so the cast
    // cannot overflow.
    if (!value.isDouble() || !(std::fabs(number) < 9.2e18))
        return 0;
    return qlonglong(number);
}

void Activity::registerMetaTypes()
{
    qRegisterMetaType<Activity::Type>("KZM::Activity::Type");
    qRegisterMetaType<ActivityLink>("KZM::ActivityLink");
    qRegisterMetaType<Activity>("KZM::Activity");
    qRegisterMetaType<ActivityList>("KZM::ActivityList");
}

QDateTime Activity::timeFromJson(const QJsonValue &value)
{
    return QDateTime::fromString(value.toString(), Qt::ISODate);
}

QString Activity::dateText() const
{
    return _dateTime.isValid() ? _dateTime.toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) : QString();
}

bool operator<(const Activity &lhs, const Activity &rhs)
{
    // Mixed pairs are settled here; two entries without a time count as equivalent.
    if (lhs._dateTime.isValid() != rhs._dateTime.isValid())
        return lhs._dateTime.isValid();
    return rhs._dateTime < lhs._dateTime;
}

bool operator==(const Activity &lhs, const Activity &rhs)
{
    return lhs._type == rhs._type && lhs._id == rhs._id && lhs._accountName == rhs._accountName;
}

} // namespace KZM
