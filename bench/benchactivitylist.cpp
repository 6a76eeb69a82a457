// Activity list speed: the cost of one completed sync item reaching an account's activity list that already
// holds many, shown by the activity page's list with the event loop running between items as in the program.
//
//     benchactivitylist [ITEMS...]     (default: 1000 16000 64000)

#include "activitylistmodel.h"
#include "activitywidget.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QLoggingCategory>

#include <cstdio>

namespace {

constexpr int timedItems = 500;

KZM::Activity syncedItem(int n, const QDateTime &start)
{
    KZM::Activity a;
    a._type = KZM::Activity::SyncItemType;
    a._id = KZM::Activity::nextLocalId();
    a._status = 4; // success
    a._file = QStringLiteral("dir%1/file%2.txt").arg(n / 100).arg(n);
    a._message = QStringLiteral("Synced ") + a._file;
    a._folder = QStringLiteral("bench");
    // A few items finish within each second, as in a first sync.
    a._dateTime = start.addSecs(n / 4);
    return a;
}

// Milliseconds per item for the last timedItems items that bring the list to @p items.
double perItem(int items)
{
    KZM::ActivityWidget page(nullptr);
    page.resize(page.sizeHint());
    page.show();
    KZM::ActivityListModel *model = page.model();
    QApplication::processEvents();

    const QDateTime start = QDateTime::currentDateTime();
    const int untimed = items - timedItems;
    for (int n = 0; n < untimed; ++n)
        model->addSyncFileItemToActivityList(syncedItem(n, start));
    QApplication::processEvents();

    QElapsedTimer timer;
    timer.start();
    for (int n = untimed; n < items; ++n) {
        model->addSyncFileItemToActivityList(syncedItem(n, start));
        QApplication::processEvents();
    }
    return timer.nsecsElapsed() / 1e6 / timedItems;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("corbelle.gui.activity.info=false"));

    QList<int> sizes;
    for (int i = 1; i < argc; ++i) {
        bool ok = false;
        const int n = QString::fromLocal8Bit(argv[i]).toInt(&ok);
        if (!ok || n < timedItems) {
            std::fprintf(stderr, "usage: %s [ITEMS...]  (each at least %d)\n", argv[0], timedItems);
            return 2;
        }
        sizes << n;
    }
    if (sizes.isEmpty())
        sizes = { 1000, 16000, 64000 };

    std::printf("| items in the list | ms per added sync item (last %d timed) |\n|---|---|\n", timedItems);
    for (int items : sizes) {
        std::printf("| %d | %.3f |\n", items, perItem(items));
        std::fflush(stdout);
    }
    return 0;
}
