// A real INDI server with its telescope simulator (or other drivers),
// started by the test on a free port, and the INDI command-line tools that
// read and set its properties as any other client would.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

inline const QString simulator_device = QStringLiteral("Telescope Simulator");
// The device of the tests' own stand-in driver (indi_standin.cpp).
inline const QString standin_device = QStringLiteral("Stand-in Mount");

class indi_server {
public:
    indi_server() : m_port(free_port()) {}
    ~indi_server() { kill(); }
    indi_server(const indi_server &) = delete;
    indi_server &operator=(const indi_server &) = delete;

    quint16 port() const { return m_port; }
    // By address, not "localhost": a machine without /etc/hosts (a bare
    // chroot, some containers) cannot look that name up.
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }

    // Starts indiserver with the simulator and waits until the device
    // answers, at most timeout_ms. The simulator keeps its park state and
    // configuration under $HOME/.indi: a home of its own gives each server
    // a simulator fresh from the box.
    bool start(int timeout_ms = 15000)
    {
        return start_driver(QStringLiteral("indi_simulator_telescope"), simulator_device, {}, timeout_ms);
    }

    // Starts indiserver with the tests' stand-in driver of that kind
    // (PAVLUNE_STANDIN_KIND: j2000, no_track_switch, alert_when_off,
    // slow_park) instead of the simulator.
    bool start_standin(const QString &driver_path, const QString &kind, int timeout_ms = 15000)
    {
        return start_driver(driver_path, standin_device, kind, timeout_ms);
    }

    bool start_driver(const QString &driver, const QString &device, const QString &kind, int timeout_ms)
    {
        return start_drivers({driver}, device, kind, timeout_ms);
    }

    // Starts indiserver with several drivers (a weather station beside the
    // telescope, say) and waits until device answers.
    bool start_drivers(const QStringList &drivers, const QString &device, const QString &kind = {},
                       int timeout_ms = 15000)
    {
        kill();
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_home.path());
        if (!kind.isEmpty())
            env.insert(QStringLiteral("PAVLUNE_STANDIN_KIND"), kind);
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        // Its local socket is named after the port too: by default every
        // indiserver takes the same one, and a second server on the machine
        // (another test's, the observer's own) would stop this one.
        m_process.start(QStringLiteral("indiserver"),
                        QStringList{QStringLiteral("-p"), QString::number(m_port), QStringLiteral("-u"),
                                    QStringLiteral("/tmp/pavlune-indiserver-%1").arg(m_port)}
                            + drivers);
        if (!m_process.waitForStarted())
            return false;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeout_ms) {
            if (!getprop(device + QStringLiteral(".CONNECTION.*")).isEmpty())
                return true;
            QThread::msleep(100);
        }
        return false;
    }

    // Ends the server at once, as a crash or a pulled cable would.
    void kill()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        thaw();
        m_process.kill();
        m_process.waitForFinished();
    }

    bool running() const { return m_process.state() == QProcess::Running; }

    // Ends the server's driver with SIGKILL, as a crash would; the server
    // starts it again, disconnected from its mount, as real drivers come
    // back. True when a driver of this server was found and signalled.
    bool kill_driver() const
    {
        const qint64 server = m_process.processId();
        QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(server));
        if (server <= 0 || !children.open(QIODevice::ReadOnly))
            return false;
        bool killed = false;
        for (const QByteArray &pid : children.readAll().split(' ')) {
            if (pid.trimmed().isEmpty())
                continue;
            QFile comm(QStringLiteral("/proc/%1/comm").arg(QString::fromLatin1(pid.trimmed())));
            if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed().startsWith("indi_"))
                killed = ::kill(pid_t(pid.trimmed().toLongLong()), SIGKILL) == 0 || killed;
        }
        return killed;
    }

    // Sends sig to the server's driver started from program (its file
    // name, "indi_simulator_weather"); true when one was found and signalled.
    bool signal_driver(const QString &program, int sig) const
    {
        const qint64 server = m_process.processId();
        QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(server));
        if (server <= 0 || !children.open(QIODevice::ReadOnly))
            return false;
        bool signalled = false;
        for (const QByteArray &pid : children.readAll().split(' ')) {
            if (pid.trimmed().isEmpty())
                continue;
            QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(QString::fromLatin1(pid.trimmed())));
            if (!cmdline.open(QIODevice::ReadOnly))
                continue;
            const QByteArray argv0 = cmdline.readAll().split('\0').value(0);
            if (argv0.split('/').last() == program.toLatin1())
                signalled = ::kill(pid_t(pid.trimmed().toLongLong()), sig) == 0 || signalled;
        }
        return signalled;
    }

    // Freezes the server (SIGSTOP) and lets it go on (SIGCONT): its socket
    // stays open, and nothing answers on it.
    void freeze() { ::kill(pid_t(m_process.processId()), SIGSTOP); }
    void thaw() { ::kill(pid_t(m_process.processId()), SIGCONT); }

    // "device.property.element=value" lines, empty when nothing matched.
    QString getprop(const QString &pattern) const
    {
        QProcess p;
        p.start(QStringLiteral("indi_getprop"),
                {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(m_port),
                 QStringLiteral("-t"), QStringLiteral("2"), pattern});
        p.waitForFinished(10000);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

    // "device.property.element=value", as another client (a planetarium,
    // say) sets it.
    bool setprop(const QString &assignment) const
    {
        return QProcess::execute(QStringLiteral("indi_setprop"),
                                 {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                                  QString::number(m_port), assignment})
            == 0;
    }

    // The simulator's tracking as the server reports it: "TRACK_ON",
    // "TRACK_OFF", or empty when it cannot be read.
    QString track_state() const
    {
        const QString lines = getprop(simulator_device + QStringLiteral(".TELESCOPE_TRACK_STATE.*"));
        for (const QString &line : lines.split(QLatin1Char('\n'))) {
            if (line.endsWith(QLatin1String("=On")))
                return line.section(QLatin1Char('.'), 2).section(QLatin1Char('='), 0, 0);
        }
        return {};
    }

    // Slews the simulator to ra and dec of date and has it track there, as a
    // planetarium would; true once the server reports it has arrived, within
    // timeout_ms. The event loop runs meanwhile.
    bool slew_to(double ra_hours, double dec_degrees, int timeout_ms = 60000) const
    {
        if (!setprop(simulator_device + QStringLiteral(".ON_COORD_SET.TRACK=On"))
            || !setprop(simulator_device + QStringLiteral(".EQUATORIAL_EOD_COORD.RA;DEC=%1;%2").arg(ra_hours).arg(dec_degrees)))
            return false;
        // The simulator says Ok on its first step inside the goto's
        // tolerance and then still moves for a second or two (5.5007 h, then
        // 5.5039 h for a goto to 5.5 h: 11 s of time). The slew is over when
        // the right ascension stays the same over more than two of its
        // once-a-second updates.
        const QString arrived = simulator_device + QStringLiteral(".EQUATORIAL_EOD_COORD._STATE=Ok");
        QElapsedTimer t;
        t.start();
        QString last;
        QElapsedTimer unchanged;
        while (t.elapsed() < timeout_ms) {
            if (getprop(simulator_device + QStringLiteral(".EQUATORIAL_EOD_COORD._STATE")) != arrived) {
                last.clear();
            } else if (const QString ra = getprop(simulator_device + QStringLiteral(".EQUATORIAL_EOD_COORD.RA")); ra.isEmpty() || ra != last) {
                last = ra;
                unchanged.start();
            } else if (unchanged.elapsed() > 2500) {
                return true;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
        }
        return false;
    }

    // The simulator's right ascension of date, as the server reports it.
    double ra_hours() const
    {
        return getprop(simulator_device + QStringLiteral(".EQUATORIAL_EOD_COORD.RA")).section(QLatin1Char('='), 1).toDouble();
    }

    static bool tools_installed()
    {
        for (const char *tool : {"indiserver", "indi_simulator_telescope", "indi_getprop", "indi_setprop"}) {
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                return false;
        }
        return true;
    }

private:
    // A port nobody listens on now: the kernel's pick for port 0.
    static quint16 free_port()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        socklen_t len = sizeof a;
        quint16 port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0
            && ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        ::close(fd);
        return port;
    }

    quint16 m_port;
    QTemporaryDir m_home;
    QProcess m_process;
};

}  // namespace test_support
