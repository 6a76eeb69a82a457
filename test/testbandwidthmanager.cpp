#include "bandwidthmanager.h"
#include "kestrumpropagator.h"
#include "messagecapture.h"
#include "propagatedownload.h"
#include "propagateupload.h"
#include "syncjournaldb.h"
#include "syncrun.h"
#include "testhelpers.h"
#include "wiretest.h"

#include <QBuffer>
#include <QDir>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace KZM;
using namespace KZM::Test;

// The bandwidth manager with real upload bodies and real downloads from the development server. Its timers
// are stopped and their steps called by the test, so every interval is one call; what each transfer moves
// per interval is counted in bytes.
namespace {

const int fileSize = 2 * 1000 * 1000;

// What the network stack can take from @p device now.
qint64 drain(UploadDevice *device)
{
    qint64 total = 0;
    char buffer[65536];
    for (;;) {
        const qint64 n = device->read(buffer, sizeof buffer);
        if (n <= 0)
            return total;
        total += n;
    }
}

struct Fixture
{
    std::chrono::milliseconds now { 1000 * 1000 };
    QTemporaryDir tmp;
    SyncJournalDb journal{ tmp.filePath(QStringLiteral("journal.db")) };
    std::unique_ptr<KestrumPropagator> propagator;
    BandwidthManager *manager = nullptr;
    QString source = tmp.filePath(QStringLiteral("source.bin"));
    std::vector<std::unique_ptr<UploadDevice>> devices;

    explicit Fixture(AccountPtr account = Account::create())
    {
        writeFile(source, QByteArray(fileSize, 'u'));
        propagator = std::make_unique<KestrumPropagator>(account, tmp.path(), QStringLiteral("/"), &journal);
        manager = &propagator->_bandwidthManager;
        manager->setClock([this] { return now; });
        for (QTimer *timer : manager->findChildren<QTimer *>())
            timer->stop();
        QCoreApplication::processEvents(); // the first limit check, queued at construction
    }

    // The absolute limit's next interval, a second after the last.
    void tick()
    {
        now += std::chrono::seconds(1);
        manager->absoluteLimitTimerExpired();
    }

    // The absolute download limit's next interval, a tenth of a second after the last.
    void tickDownloads()
    {
        now += std::chrono::milliseconds(100);
        manager->absoluteDownloadTimerExpired();
    }

    void setLimits(int upload, int download)
    {
        propagator->_uploadLimit.storeRelease(upload);
        propagator->_downloadLimit.storeRelease(download);
        manager->switchingTimerExpired();
    }

    UploadDevice *addDevice()
    {
        devices.push_back(std::make_unique<UploadDevice>());
        UploadDevice *device = devices.back().get();
        device->prepareAndOpen(source, 0, fileSize);
        manager->registerUploadDevice(device);
        return device;
    }

    QList<qint64> drainAll()
    {
        QList<qint64> moved;
        for (const auto &device : devices)
            moved.append(drain(device.get()));
        return moved;
    }
};

// The manager's log lines (debug included) while @p step runs, blanks simplified.
template<typename Step>
QStringList debugLines(Step step)
{
    QLoggingCategory::setFilterRules(QStringLiteral("corbelle.sync.bandwidthmanager.debug=true"));
    MessageCapture capture;
    step();
    QLoggingCategory::setFilterRules(QString());
    QStringList lines;
    for (const auto &message : capture.messages()) {
        if (message.category == QLatin1String("corbelle.sync.bandwidthmanager"))
            lines.append(message.text.simplified());
    }
    return lines;
}

// The receive buffer the system gives a new connection ("one receive buffer"), 128 KiB when it does not say.
qint64 systemReceiveBuffer()
{
    QFile settings(QStringLiteral("/proc/sys/net/ipv4/tcp_rmem"));
    const QList<QByteArray> values = settings.open(QIODevice::ReadOnly) ? settings.readAll().simplified().split(' ') : QList<QByteArray>();
    const qint64 initial = values.value(1).toLongLong();
    return initial > 0 ? initial : 128 * 1024;
}

// The receive buffers the system gives this process's connections to @p port now; it grows them, never
// shrinks them, while they are used.
qint64 receiveBuffersTo(quint16 port)
{
    qint64 total = 0;
    const QStringList fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : fds) {
        const int fd = name.toInt();
        sockaddr_storage peer {};
        socklen_t length = sizeof(peer);
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0)
            continue;
        quint16 peerPort = 0;
        if (peer.ss_family == AF_INET)
            peerPort = ntohs(reinterpret_cast<const sockaddr_in *>(&peer)->sin_port);
        else if (peer.ss_family == AF_INET6)
            peerPort = ntohs(reinterpret_cast<const sockaddr_in6 *>(&peer)->sin6_port);
        int size = 0;
        socklen_t sizeLength = sizeof(size);
        if (peerPort == port && getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &sizeLength) == 0)
            total += size;
    }
    return total;
}

// True once @p job's reply holds data the job has been told about but not read.
bool dataWaiting(GETFileJob *job)
{
    return job->reply() && job->reply()->bytesAvailable() > 0;
}

} // namespace

class TestBandwidthManager : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<DevServer> _server;

private slots:
    void initTestCase()
    {
        _server = std::make_unique<DevServer>();
        QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
        QVERIFY(_server->writeUserFile(_server->user(), QStringLiteral("big.bin"), QByteArray(600000, 'd')));
    }

    void testNoLimitMovesFreely()
    {
        Fixture f;
        UploadDevice *device = f.addDevice();
        QVERIFY(!device->isBandwidthLimited());
        QVERIFY(!device->isChoked());
        QCOMPARE(drain(device), qint64(fileSize));
    }

    void testAbsoluteUploadLimitPerInterval()
    {
        Fixture f;
        f.setLimits(1000000, 0);
        for (int i = 0; i < 4; ++i)
            f.addDevice();
        // The first to start has what the period has; the others wait for the next interval.
        QCOMPARE(f.drainAll(), QList<qint64>({ 1000000, 0, 0, 0 }));
        f.tick();
        QCOMPARE(f.drainAll(), QList<qint64>({ 250000, 250000, 250000, 250000 }));
        QCOMPARE(f.drainAll(), QList<qint64>({ 0, 0, 0, 0 }));
        f.tick();
        QCOMPARE(f.drainAll(), QList<qint64>({ 250000, 250000, 250000, 250000 }));

        // A device that goes shares the budget with fewer.
        f.devices.pop_back();
        f.tick();
        QCOMPARE(f.drainAll(), QList<qint64>({ 333333, 333333, 333333 }));
    }

    // Under an absolute limit no second hands out more than the limit, in whatever order transfers start,
    // end and run dry between the intervals; what the last second handed out is not handed out again.
    void testNoSecondMovesMoreThanTheLimit_data()
    {
        // Steps "<ms> <action>": "add" a device (which moves all it may), "add held" one that moves nothing,
        // "end <n>" the n-th device added, "tick" of the interval, "topup" of a held back interval.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QList<qint64>>("moved"); // after each step

        QTest::newRow("a device starts just before the tick")
            << QStringList { "900 add", "1000 tick", "2000 tick", "3000 tick" }
            << QList<qint64> { 100000, 0, 100000, 100000 };
        QTest::newRow("a device ends unused just before the tick, and one starts")
            << QStringList { "0 add held", "900 end 0", "900 add", "1000 tick", "2000 tick" }
            << QList<qint64> { 0, 0, 100000, 0, 100000 };
        QTest::newRow("a device that ran dry takes the rest of one that ends just before the tick")
            << QStringList { "0 add held", "0 add", "1000 tick", "1900 end 0", "2000 tick", "2900 topup", "3000 tick" }
            << QList<qint64> { 0, 0, 50000, 50000, 50000, 50000, 50000 };
    }

    void testNoSecondMovesMoreThanTheLimit()
    {
        QFETCH(QStringList, steps);
        QFETCH(QList<qint64>, moved);
        const qint64 limit = 100000;

        Fixture f;
        f.setLimits(int(limit), 0);
        const std::chrono::milliseconds start = f.now;
        std::vector<UploadDevice *> added;
        QSet<UploadDevice *> held;
        QList<QPair<qint64, qint64>> log; // ms, bytes
        for (int i = 0; i < steps.size(); ++i) {
            const QStringList step = steps.at(i).split(QLatin1Char(' '));
            const qint64 at = step.at(0).toLongLong();
            f.now = start + std::chrono::milliseconds(at);
            const QString action = step.at(1);
            if (action == QLatin1String("add")) {
                added.push_back(f.addDevice());
                if (step.value(2) == QLatin1String("held"))
                    held.insert(added.back());
            } else if (action == QLatin1String("end")) {
                UploadDevice *device = added.at(size_t(step.at(2).toInt()));
                f.devices.erase(std::find_if(f.devices.begin(), f.devices.end(),
                    [device](const std::unique_ptr<UploadDevice> &d) { return d.get() == device; }));
                held.remove(device);
            } else if (action == QLatin1String("tick")) {
                f.manager->absoluteLimitTimerExpired();
            } else {
                f.manager->uploadTopUpTimerExpired();
            }
            // What is handed out during the step is taken in the step.
            qint64 bytes = 0;
            for (qint64 n = -1; n != 0;) {
                n = 0;
                for (const auto &device : f.devices) {
                    if (!held.contains(device.get()))
                        n += drain(device.get());
                }
                bytes += n;
            }
            log.append({ at, bytes });
            for (const auto &entry : qAsConst(log)) {
                qint64 second = 0;
                for (const auto &other : qAsConst(log))
                    second += other.first >= entry.first && other.first < entry.first + 1000 ? other.second : 0;
                QVERIFY2(second <= limit, qPrintable(QStringLiteral("%1 bytes in the second from %2 ms, after \"%3\"")
                                                         .arg(second).arg(entry.first).arg(steps.at(i))));
            }
        }
        QList<qint64> movedPerStep;
        for (const auto &entry : qAsConst(log))
            movedPerStep.append(entry.second);
        QCOMPARE(movedPerStep, moved);
    }

    // One device moves at full speed while the others wait; then all share p percent of what it moved.
    void testRelativeUploadCycle_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("devices");
        QTest::addColumn<qint64>("measured");
        QTest::addColumn<qint64>("quota");
        QTest::addColumn<QString>("delayLine");

        // Whole multiples of the device's 16 KiB read buffer, so that the stack takes exactly that much.
        QTest::newRow("75 %, four devices") << -75 << 4 << qint64(983040) << qint64(184321) << "666 - 3332 msec for 75 %";
        QTest::newRow("-5 counts as 10 %") << -5 << 2 << qint64(409600) << qint64(20481) << "18000 - 38000 msec for 10 %";
        QTest::newRow("-95 counts as 90 %") << -95 << 1 << qint64(98304) << qint64(88474) << "222 - 2444 msec for 90 %";
        QTest::newRow("25 %") << -25 << 2 << qint64(81920) << qint64(10241) << "6000 - 14000 msec for 25 %";
        QTest::newRow("50 %") << -50 << 2 << qint64(81920) << qint64(20481) << "2000 - 6000 msec for 50 %";
    }

    void testRelativeUploadCycle()
    {
        QFETCH(int, limit);
        QFETCH(int, devices);
        QFETCH(qint64, measured);
        QFETCH(qint64, quota);
        QFETCH(QString, delayLine);

        Fixture f;
        f.setLimits(limit, 0);
        for (int i = 0; i < devices; ++i) {
            UploadDevice *device = f.addDevice();
            // Registered while the limit is relative: the first is measured at once, the others wait.
            QCOMPARE(device->isChoked(), i > 0);
            if (i > 0)
                QCOMPARE(drain(device), qint64(0));
        }

        f.manager->relativeUploadDelayTimerExpired();
        UploadDevice *first = f.devices.front().get();
        QVERIFY(!first->isChoked());
        QVERIFY(!first->isBandwidthLimited());
        for (size_t i = 1; i < f.devices.size(); ++i)
            QVERIFY(f.devices[i]->isChoked());

        // The network stack takes `measured` bytes and the server confirms them.
        char buffer[65536];
        qint64 taken = 0;
        while (taken < measured)
            taken += first->read(buffer, qMin<qint64>(sizeof buffer, measured - taken));
        QCOMPARE(first->readPosition(), measured);
        first->slotJobUploadProgress(measured, fileSize);

        QVERIFY(debugLines([&] { f.manager->relativeUploadMeasuringTimerExpired(); }).contains(delayLine));

        QList<qint64> expected;
        QList<qint64> nothing;
        for (int i = 0; i < devices; ++i) {
            expected.append(quota);
            nothing.append(0);
        }
        QCOMPARE(f.drainAll(), expected);
        QCOMPARE(f.drainAll(), nothing);

        // The next measurement takes the next device.
        f.manager->relativeUploadDelayTimerExpired();
        if (devices > 1) {
            QVERIFY(first->isChoked());
            QVERIFY(!f.devices[1]->isChoked());
        } else {
            QVERIFY(!first->isChoked());
        }
    }

    // The measured device ending hands the measurement on: what both moved counts.
    void testMeasuredDeviceGoingAway()
    {
        Fixture f;
        f.setLimits(-75, 0);
        f.addDevice();
        f.addDevice();
        f.manager->relativeUploadDelayTimerExpired();
        const auto moveAndConfirm = [](UploadDevice *device, qint64 bytes) {
            char buffer[16384];
            for (qint64 taken = 0; taken < bytes;)
                taken += device->read(buffer, qMin<qint64>(sizeof buffer, bytes - taken));
            device->slotJobUploadProgress(device->readPosition(), fileSize);
        };
        moveAndConfirm(f.devices.front().get(), 98304);
        f.devices.erase(f.devices.begin()); // the measured one

        UploadDevice *remaining = f.devices.front().get();
        QVERIFY(!remaining->isChoked());
        moveAndConfirm(remaining, 98304);
        f.manager->relativeUploadMeasuringTimerExpired();
        QCOMPARE(drain(remaining), qint64(0.75 * 2 * 98304 + 1));

        // A measurement without a device waits for one, and the first to start is measured at once.
        f.devices.clear();
        f.manager->relativeUploadDelayTimerExpired();
        QVERIFY(!f.addDevice()->isChoked());
        QCOMPARE(drain(f.devices.front().get()), qint64(fileSize));
    }

    // Many small files under a limit: each period moves what the limit allows, however many files that is,
    // and a file does not wait for the next period while the current one has bytes left.
    void testSmallFilesUnderALimit_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("parallel");
        QTest::addColumn<int>("files"); // of 10,000 bytes, offered in the first period; 30 more in the second
        QTest::addColumn<qint64>("firstPeriod");
        QTest::addColumn<qint64>("secondPeriod");
        QTest::newRow("fixed, one at a time") << 500000 << 1 << 60 << qint64(500000) << qint64(400000);
        QTest::newRow("fixed, three at a time") << 500000 << 3 << 60 << qint64(500000) << qint64(400000);
        QTest::newRow("fixed, fewer files than the limit") << 500000 << 3 << 20 << qint64(200000) << qint64(300000);
        // The measurement goes from file to file; the throttled period after it shares 75 % of what it saw.
        QTest::newRow("automatic, one at a time") << -75 << 1 << 30 << qint64(300000) << qint64(225000);
        QTest::newRow("automatic, three at a time") << -75 << 3 << 30 << qint64(300000) << qint64(225000);
    }

    void testSmallFilesUnderALimit()
    {
        QFETCH(int, limit);
        QFETCH(int, parallel);
        QFETCH(int, files);
        QFETCH(qint64, firstPeriod);
        QFETCH(qint64, secondPeriod);
        const qint64 size = 10000;

        Fixture f;
        const QString small = f.tmp.filePath(QStringLiteral("small.bin"));
        QVERIFY(writeFile(small, QByteArray(int(size), 's')));
        f.setLimits(limit, 0);
        std::vector<std::unique_ptr<UploadDevice>> running;
        int offered = files;
        int started = 0;
        // Starts files as the propagator would (the device registers itself before it is opened), lets the
        // network stack take what it may, and ends each file once it is sent, until nothing moves.
        const auto movePeriod = [&] {
            qint64 moved = 0;
            for (bool progress = true; progress;) {
                progress = false;
                while (int(running.size()) < parallel && started < offered) {
                    running.push_back(std::make_unique<UploadDevice>(f.manager));
                    running.back()->prepareAndOpen(small, 0, size);
                    ++started;
                }
                for (auto it = running.begin(); it != running.end();) {
                    const qint64 n = drain(it->get());
                    moved += n;
                    progress = progress || n > 0;
                    if ((*it)->atEnd()) {
                        (*it)->slotJobUploadProgress(size, size);
                        it = running.erase(it);
                        progress = true;
                    } else {
                        ++it;
                    }
                }
            }
            return moved;
        };

        QCOMPARE(movePeriod(), firstPeriod);
        offered += 30;
        if (limit > 0)
            f.tick();
        else
            f.manager->relativeUploadMeasuringTimerExpired();
        QCOMPARE(movePeriod(), secondPeriod);
        running.clear();
    }

    void testSwitchingLimitsReflagsTransfers()
    {
        Fixture f;
        f.setLimits(-75, 0);
        f.addDevice(); // measured at once
        UploadDevice *device = f.addDevice();
        QVERIFY(device->isChoked());
        QVERIFY(device->isBandwidthLimited());

        // Written by the engine while the run goes on; seen at the next switching tick.
        f.propagator->_uploadLimit.storeRelease(0);
        QCOMPARE(drain(device), qint64(0));
        QVERIFY(debugLines([&] { f.manager->switchingTimerExpired(); })
                    .contains(QStringLiteral("Upload Bandwidth limit changed -75 0")));
        QVERIFY(!device->isChoked());
        QVERIFY(!device->isBandwidthLimited());
        QCOMPARE(drain(device), qint64(fileSize));

        f.setLimits(5000, 0);
        UploadDevice *second = f.addDevice();
        QVERIFY(second->isBandwidthLimited());
        QVERIFY(!second->isChoked());
    }

    // Real downloads under an absolute limit: each job reads its share of a tenth of the limit per tenth of a
    // second.
    void testAbsoluteDownloadLimitPerInterval()
    {
        AccountPtr account = serverAccount(*_server);
        Fixture f(account);
        f.setLimits(0, 300000);

        std::vector<std::unique_ptr<QBuffer>> buffers;
        QList<GETFileJob *> jobs;
        for (int i = 0; i < 3; ++i) {
            buffers.push_back(std::make_unique<QBuffer>());
            buffers.back()->open(QIODevice::WriteOnly);
            auto *job = new GETFileJob(account, QStringLiteral("big.bin"), buffers.back().get(), {}, QByteArray(), 0);
            job->start();
            f.manager->registerDownloadJob(job);
            jobs.append(job);
        }

        for (int tick = 1; tick <= 2; ++tick) {
            f.tickDownloads();
            for (const auto &buffer : buffers)
                QTRY_COMPARE(buffer->size(), qint64(10000 * tick));
            // More data is there, but nothing beyond the quota is read.
            for (GETFileJob *job : jobs)
                QTRY_VERIFY(dataWaiting(job));
            QCoreApplication::processEvents();
            for (const auto &buffer : buffers)
                QCOMPARE(buffer->size(), qint64(10000 * tick));
        }

        // Lifting the limit lets them finish.
        QList<QPointer<GETFileJob>> guards;
        for (GETFileJob *job : jobs)
            guards.append(job);
        f.setLimits(0, 0);
        for (const auto &buffer : buffers)
            QTRY_COMPARE(buffer->size(), qint64(600000));
        for (const auto &guard : guards)
            QTRY_VERIFY(guard.isNull());
    }

    // Relative downloads: the quota is p percent of what the measured job moved, less what the network
    // buffers hold anyway (20,480 bytes), shared out.
    void testRelativeDownloadQuota()
    {
        AccountPtr account = serverAccount(*_server);
        Fixture f(account);
        f.setLimits(0, -90);

        // The measured job: its file position is what the test writes into its device.
        QBuffer measuredDevice;
        measuredDevice.open(QIODevice::WriteOnly);
        auto *measured = new GETFileJob(account, QStringLiteral("big.bin"), &measuredDevice, {}, QByteArray(), 0);
        f.manager->registerDownloadJob(measured);

        std::vector<std::unique_ptr<QBuffer>> buffers;
        QObject owner; // the jobs go before their buffers
        QList<GETFileJob *> jobs;
        for (int i = 0; i < 2; ++i) {
            buffers.push_back(std::make_unique<QBuffer>());
            buffers.back()->open(QIODevice::WriteOnly);
            auto *job = new GETFileJob(account, QStringLiteral("big.bin"), buffers.back().get(), {}, QByteArray(), 0, &owner);
            job->start();
            f.manager->registerDownloadJob(job);
            jobs.append(job);
        }

        f.manager->relativeDownloadDelayTimerExpired();
        QVERIFY(!measured->parent());
        measuredDevice.write(QByteArray(30000, 'm'));
        for (GETFileJob *job : jobs)
            QTRY_VERIFY(dataWaiting(job));
        QCoreApplication::processEvents();
        for (const auto &buffer : buffers)
            QCOMPARE(buffer->size(), qint64(0)); // choked while the other is measured

        QVERIFY(debugLines([&] { f.manager->relativeDownloadMeasuringTimerExpired(); })
                    .contains(QStringLiteral("ADJUSTING QUOTA FROM 27000 TO 6520")));
        // 6520 / 3 + 1 each.
        for (const auto &buffer : buffers)
            QTRY_COMPARE(buffer->size(), qint64(2174));
        delete measured;
    }

    void testDownloadLimitOnTheWire_data()
    {
        QTest::addColumn<int>("downloads");
        QTest::newRow("one download") << 1;
        QTest::newRow("three downloads") << 3;
    }

    // A sync run under an absolute download limit: in no second does more cross the connection than the limit
    // and what the system's receive buffer takes on top of it, as the server sees the bytes leave over the
    // whole transfer, however busy the machine.
    void testDownloadLimitOnTheWire()
    {
        QFETCH(int, downloads);
        const int limit = 200000;
        const qint64 size = 1600000 / downloads;
        const QString folder = QStringLiteral("limited-%1").arg(downloads);
        QVERIFY(_server->clearFaults());
        QList<int> rules;
        for (int i = 0; i < downloads; ++i) {
            const QString name = QStringLiteral("%1/file-%2.bin").arg(folder).arg(i);
            QVERIFY(_server->writeUserFile(_server->user(), name, QByteArray(int(size), char('a' + i))));
            rules.append(_server->addFault({ { "path", QStringLiteral("*/") + name }, { "log_sending", true } }));
            QVERIFY(rules.last() > 0);
        }
        SyncFolder sync(serverAccount(*_server), folder);
        sync.engine->setNetworkLimits(0, limit);
        const SyncRun run = sync.run(true);
        QVERIFY2(run.success, qPrintable(run.describe()));

        // Every answer's crossings, until each shows its whole body.
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
            for (const QJsonValue &rule : _server->control("GET", QStringLiteral("faults")).array()) {
                const QJsonArray crossings = rule[QStringLiteral("crossings")].toArray();
                if (rules.contains(rule[QStringLiteral("id")].toInt()) && (crossings.isEmpty() || crossings.last()[1].toDouble() < size))
                    return false;
            }
            return true;
        }()), 30000);
        // What crossed between two samples of an answer crossed somewhere in between: a busy machine may take a
        // sample late, so a second counts only the steps that lie wholly within it.
        struct Step
        {
            qint64 from;
            qint64 to;
            qint64 bytes;
        };
        QVector<Step> steps;
        for (const QJsonValue &rule : _server->control("GET", QStringLiteral("faults")).array()) {
            if (!rules.contains(rule[QStringLiteral("id")].toInt()))
                continue;
            const QJsonArray samples = rule[QStringLiteral("crossings")].toArray();
            for (int i = 1; i < samples.size(); ++i) {
                steps.append({ qint64(samples[i - 1][0].toDouble()), qint64(samples[i][0].toDouble()),
                    qint64(samples[i][1].toDouble() - samples[i - 1][1].toDouble()) });
            }
        }
        std::sort(steps.begin(), steps.end(), [](const Step &a, const Step &b) { return a.from < b.from; });
        QVERIFY(!steps.isEmpty());
        // Any second: the limit, what the system's receive buffers take once (it grows them for a busy reader, up
        // to megabytes), and a tenth of a second's share that a busy machine may read only after the next tenth
        // began.
        const qint64 buffers = qMax(downloads * systemReceiveBuffer(), receiveBuffersTo(quint16(_server->url().port())));
        const qint64 allowed = limit + buffers + limit / 10;
        for (int i = 0; i < steps.size(); ++i) {
            const qint64 end = steps[i].from + 1000;
            qint64 second = 0;
            for (int j = i; j < steps.size() && steps[j].from < end; ++j)
                second += steps[j].to <= end ? steps[j].bytes : 0;
            QVERIFY2(second <= allowed, qPrintable(QStringLiteral("%1 bytes crossed in the second from %2 ms (%3 allowed)")
                                                       .arg(second)
                                                       .arg(steps[i].from - steps.first().from)
                                                       .arg(allowed)));
        }
    }
};

QTEST_GUILESS_MAIN(TestBandwidthManager)
#include "testbandwidthmanager.moc"
