#include "notify/bus_reach.h"

#include "lifetime/background_threads.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusError>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QMetaObject>

#include <memory>
#include <mutex>
#include <optional>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace pavlune {

namespace {

// Where a unix: address points: the socket's path, or its abstract name.
struct socket_place {
    QByteArray path;
    bool abstract = false;
};

// The first unix: address of a list ("unix:path=/run/dbus/system_bus_socket",
// "unix:abstract=/tmp/dbus-X,guid=…;tcp:…"); nothing for other kinds.
std::optional<socket_place> unix_place(const QString &address)
{
    for (const QString &one : address.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        if (!one.startsWith(QLatin1String("unix:")))
            continue;
        for (const QString &pair : one.mid(5).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const QString key = pair.section(QLatin1Char('='), 0, 0);
            // Values are escaped as in URLs (%2f and the like).
            const QByteArray value = QByteArray::fromPercentEncoding(pair.section(QLatin1Char('='), 1).toUtf8());
            if (key == QLatin1String("path"))
                return socket_place{value, false};
            if (key == QLatin1String("abstract"))
                return socket_place{value, true};
        }
    }
    return std::nullopt;
}

}  // namespace

QString system_bus_address()
{
    const QString given = qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
    return given.isEmpty() ? QStringLiteral("unix:path=/run/dbus/system_bus_socket") : given;
}

QString session_bus_address()
{
    const QString given = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!given.isEmpty())
        return given;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus")))
        return QStringLiteral("unix:path=") + runtime + QStringLiteral("/bus");
    return {};
}

namespace {

QString system_error()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Opens a socket to the bus at address and starts connecting, without
// waiting: a unix socket's connect either succeeds or fails at once. The
// descriptor, or -1 with *failure (empty for an address this look does not
// cover, which Qt's connect is left to try).
int open_bus_socket(const QString &address, QString *failure)
{
    const std::optional<socket_place> place = unix_place(address);
    if (!place)
        return -1;
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    const qsizetype room = qsizetype(sizeof(to.sun_path)) - 1;
    if (place->path.isEmpty() || place->path.size() > room) {
        *failure = QStringLiteral("アドレスが読めません: %1").arg(address);
        return -1;
    }
    socklen_t length = 0;
    if (place->abstract) {
        std::memcpy(to.sun_path + 1, place->path.constData(), size_t(place->path.size()));
        length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(place->path.size()));
    } else {
        std::memcpy(to.sun_path, place->path.constData(), size_t(place->path.size()));
        length = socklen_t(sizeof(to));
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *failure = system_error();
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), length) != 0 && errno != EINPROGRESS
        && errno != EAGAIN) {
        // Nothing listens there: no bus, as plainly as no address.
        const bool absent = errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR;
        *failure = absent ? bus_absent() : system_error();
        ::close(fd);
        return -1;
    }
    return fd;
}

// The rest of the look on a socket from open_bus_socket (closed here):
// empty when the bus answered the first step of its handshake in time.
QString finish_probe(int fd, int limit_ms)
{
    const QDeadlineTimer deadline(limit_ms);
    const QString silent = QStringLiteral("%1 秒以内に応答しません").arg(limit_ms / 1000.0);
    // Waits until fd is ready for events or the time is up; false then.
    auto wait_for = [&](short events) {
        for (;;) {
            pollfd p{fd, events, 0};
            const int n = ::poll(&p, 1, int(deadline.remainingTime()));
            if (n > 0)
                return true;
            if (n == 0 || errno != EINTR)
                return false;
        }
    };
    QString failure;
    // The handshake's first step: a zero byte, then our user id for the bus
    // to check; a bus that works answers with a line at once.
    QByteArray hello("\0AUTH EXTERNAL ", 15);
    hello += QByteArray::number(qulonglong(::getuid())).toHex() + "\r\n";
    qsizetype sent = 0;
    while (failure.isEmpty() && sent < hello.size()) {
        if (!wait_for(POLLOUT)) {
            failure = silent;
            break;
        }
        const ssize_t n = ::send(fd, hello.constData() + sent, size_t(hello.size() - sent), MSG_NOSIGNAL);
        if (n > 0)
            sent += n;
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            failure = system_error();
    }
    QByteArray answer;
    while (failure.isEmpty() && !answer.contains("\r\n")) {
        if (!wait_for(POLLIN)) {
            failure = silent;
            break;
        }
        char buffer[256];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0)
            answer.append(buffer, n);
        else if (n == 0)
            failure = QStringLiteral("接続を閉じられました");
        else if (errno != EAGAIN && errno != EINTR)
            failure = system_error();
    }
    ::close(fd);
    return failure;
}

}  // namespace

QString bus_absent()
{
    return QStringLiteral("バスがありません");
}

QString bus_failure(const QString &bus, const QString &failure)
{
    return failure == bus_absent() ? QStringLiteral("%1に接続できません").arg(bus)
                                   : QStringLiteral("%1に接続できません (%2)").arg(bus, failure);
}

QString probe_bus(const QString &address, int limit_ms)
{
    QString failure;
    const int fd = open_bus_socket(address, &failure);
    return fd < 0 ? failure : finish_probe(fd, limit_ms);
}

namespace {

// Where the thread leaves its outcome: a small object of the receiver's,
// which the thread may post to only while it lives (the lock keeps it from
// going in between).
struct reach_mailbox {
    std::mutex lock;
    QObject *box = nullptr;
};

class reach_box : public QObject {
public:
    reach_box(std::shared_ptr<reach_mailbox> mail, QObject *receiver) : QObject(receiver), m_mail(std::move(mail))
    {
        m_mail->box = this;
    }
    ~reach_box() override
    {
        const std::lock_guard<std::mutex> hold(m_mail->lock);
        m_mail->box = nullptr;
    }

private:
    std::shared_ptr<reach_mailbox> m_mail;
};

}  // namespace

void reach_bus(const QString &address, const QString &connection_name, QObject *receiver,
               std::function<void(const QString &failure)> done)
{
    auto mail = std::make_shared<reach_mailbox>();
    auto *box = new reach_box(mail, receiver);
    auto tell = [mail, done](const QString &failure) {
        const std::lock_guard<std::mutex> hold(mail->lock);
        if (QObject *to = mail->box)
            QMetaObject::invokeMethod(
                to,
                [to, done, failure] {
                    done(failure);
                    to->deleteLater();
                },
                Qt::QueuedConnection);
    };
    // No bus at all is known at once, and said at once, as plainly as
    // before the bus was reached in the background.
    QString failure = address.isEmpty() ? bus_absent() : QString();
    const int fd = address.isEmpty() ? -1 : open_bus_socket(address, &failure);
    if (!failure.isEmpty()) {
        delete box;
        done(failure);
        return;
    }
    // On a thread of the program's own, which the program's end waits for
    // (a bounded time): it must not still be inside Qt's D-Bus when the
    // program's end takes Qt's D-Bus apart.
    start_background_thread([fd, address, connection_name, tell] {
        // Even the look at Qt's connections is made here: it waits for Qt's
        // D-Bus lock, which a connect that hangs on another bus holds.
        if (QDBusConnection(connection_name).isConnected()) {
            if (fd >= 0)
                ::close(fd);
            tell({});
            return;
        }
        QString failure = fd >= 0 ? finish_probe(fd, probe_limit_ms) : QString();
        if (failure.isEmpty()) {
            // A connection of that name that was lost is dropped first; Qt
            // would hand it back as it is.
            QDBusConnection::disconnectFromBus(connection_name);
            const QDBusConnection bus = QDBusConnection::connectToBus(address, connection_name);
            if (!bus.isConnected()) {
                failure = bus.lastError().message();
                if (failure.isEmpty())
                    failure = bus_absent();
                QDBusConnection::disconnectFromBus(connection_name);
            }
        }
        tell(failure);
    });
}

}  // namespace pavlune
