#pragma once

#include <QObject>
#include <QString>
#include <QUrlQuery>

namespace KZM {

/**
 * The process's updater: asks the update server whether a newer version exists. Made on first use by
 * instance(); there is none when the update address is unusable. Main thread only.
 */
class Updater : public QObject
{
    Q_OBJECT
public:
    /** Version numbers packed into one integer that orders like the versions. */
    class Helper
    {
    public:
        /** major << 56 | minor << 48 | patch << 40 | build; parts are not masked. */
        static qint64 versionToInt(qint64 major, qint64 minor, qint64 patch, qint64 build);
        /** The program's own version in that form. */
        static qint64 currentVersionToInt();
        /** Up to four dot-separated numbers; missing parts count 0, reading stops at the first non-number. */
        static qint64 stringVersionToInt(const QString &version);
    };

    /** The updater, made by create() on the first call (and tried again on later calls while there is none). */
    static Updater *instance();
    /** The query items of every check, in order: version, platform, oem, versionsuffix. */
    static QUrlQuery getQueryParams();
    /**
     * A new updater for the address in KZM_UPDATE_URL (else the maker's download page), its query replaced by
     * getQueryParams(); null when the address is unusable. The caller owns it; instance() keeps its own.
     */
    static Updater *create();

    virtual void checkForUpdate() = 0;
    virtual void backgroundCheckForUpdate() = 0;
    /** True when the program should end right after start-up. */
    virtual bool handleStartup() = 0;

protected:
    using QObject::QObject;

private:
    static Updater *_instance;
};

} // namespace KZM
