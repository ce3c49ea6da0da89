// A stand-in for a desktop's notification service on a private session
// bus: owns org.freedesktop.Notifications, answers Notify and prints one
// line for each notification.
//
//   DBUS_SESSION_BUS_ADDRESS=unix:path=... notify_standin
//
// Lines on standard output, tab-separated (line breaks in the body as \n):
//   ready
//   notify  app  icon  summary  body  urgency  timeout
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QStringList>
#include <QVariantMap>

#include <cstdio>

namespace {

void say(const QStringList &fields)
{
    QString line = fields.join(QLatin1Char('\t'));
    line.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

class notifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public slots:
    uint Notify(const QString &app, uint replaces, const QString &icon, const QString &summary, const QString &body,
                const QStringList &actions, const QVariantMap &hints, int timeout)
    {
        Q_UNUSED(replaces);
        Q_UNUSED(actions);
        say({QStringLiteral("notify"), app, icon, summary, body,
             QString::number(hints.value(QStringLiteral("urgency")).toUInt()), QString::number(timeout)});
        return ++m_last;
    }
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }

private:
    uint m_last = 0;
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    notifications service;
    if (!bus.isConnected() || !bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                                                  QDBusConnection::ExportAllSlots)
        || !bus.registerService(QStringLiteral("org.freedesktop.Notifications"))) {
        std::fprintf(stderr, "notify_standin: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    say({QStringLiteral("ready")});
    return app.exec();
}

#include "notify_standin.moc"
