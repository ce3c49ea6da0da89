// A stand-in for systemd-logind on a private bus: owns org.freedesktop.login1,
// answers Manager.Inhibit with one end of a pipe, and prints one line for
// each call and one when the caller closes its end.
//
//   DBUS_SYSTEM_BUS_ADDRESS=unix:path=... logind_standin
//
// Lines on standard output, tab-separated:
//   ready
//   inhibit  N  what  who  why  mode
//   released N
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusUnixFileDescriptor>
#include <QSocketNotifier>

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

void say(const QStringList &fields)
{
    std::fputs(fields.join(QLatin1Char('\t')).toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

class login_manager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &who, const QString &why, const QString &mode)
    {
        const int n = ++m_calls;
        say({QStringLiteral("inhibit"), QString::number(n), what, who, why, mode});
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return {};
        // logind keeps the read end and sees the lock end when every copy of
        // the write end is closed.
        auto *watch = new QSocketNotifier(ends[0], QSocketNotifier::Read, this);
        connect(watch, &QSocketNotifier::activated, this, [watch, n, fd = ends[0]] {
            char c;
            if (::read(fd, &c, 1) > 0)
                return;
            watch->setEnabled(false);
            watch->deleteLater();
            ::close(fd);
            say({QStringLiteral("released"), QString::number(n)});
        });
        QDBusUnixFileDescriptor handed(ends[1]);  // a copy goes to the caller
        ::close(ends[1]);
        return handed;
    }

private:
    int m_calls = 0;
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS"),
                                                        QStringLiteral("standin"));
    login_manager manager;
    if (!bus.isConnected() || !bus.registerObject(QStringLiteral("/org/freedesktop/login1"), &manager,
                                                  QDBusConnection::ExportAllSlots)
        || !bus.registerService(QStringLiteral("org.freedesktop.login1"))) {
        std::fprintf(stderr, "logind_standin: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    say({QStringLiteral("ready")});
    return app.exec();
}

#include "logind_standin.moc"
