#pragma once

#include <QApplication>
#include <QString>

class QWidget;

namespace SharedTools {

class QtLocalPeer;
class QtLockedFile;

/**
 * An application that runs once per user and application id: every instance registers its process id in a
 * registry shared between processes, the first one still running is the "first peer", and a later start can
 * hand it text messages. Names live in the user's private runtime directory (QtLocalPeer::runtimeDirectory())
 * and carry the user id; without that directory every instance runs alone. Main thread only.
 */
class QtSingleApplication : public QApplication
{
    Q_OBJECT
public:
    /** Registers this process under @p id; without a usable registry it behaves as the only instance. */
    QtSingleApplication(const QString &id, int &argc, char **argv);
    /** Leaves the registry, keeping the other instances that still run in their order. */
    ~QtSingleApplication() override;

    /** Whether the first peer (@p pid -1) or the process @p pid runs as an instance of this id. */
    bool isRunning(qint64 pid = -1);

    /** With @p activateOnMessage, every received message brings @p window to the front. */
    void setActivationWindow(QWidget *window, bool activateOnMessage = true);
    QWidget *activationWindow() const { return actWin; }
    QString applicationId() const { return appId; }
    /** Senders wait until the receiver has closed the connection. */
    void setBlock(bool value) { block = value; }

    bool event(QEvent *event) override;

public Q_SLOTS:
    /** Hands @p message to the first peer (@p pid -1) or to @p pid; true when it acknowledged it. */
    bool sendMessage(const QString &message, int timeout = 5000, qint64 pid = -1);
    void activateWindow();

Q_SIGNALS:
    void messageReceived(const QString &message, QObject *socket);
    void fileOpenRequest(const QString &file);

private:
    Q_DISABLE_COPY(QtSingleApplication)

    QString instancesLockFilename() const;
    /**
     * The registry: the process ids of the instances in the order they came, one a line, read and written only
     * under the write lock of instancesLockFilename(); gone while no instance is registered.
     */
    QString registryFilename() const;
    QList<qint64> readRegistry() const;
    void writeRegistry(const QList<qint64> &pids) const;
    /** Opens the registry's lock file, only when it belongs to this user. */
    static bool openOwnLockFile(QtLockedFile &file);
    QString peerId(qint64 pid) const;

    qint64 firstPeer = -1;
    bool registered = false;
    QtLocalPeer *pidPeer = nullptr;
    QWidget *actWin = nullptr;
    QString appId;
    bool block = false;
};

} // namespace SharedTools
