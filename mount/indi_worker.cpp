#include "mount/indi_worker.h"

#include "mount/indi_client.h"
#include "mount/indi_common.h"
#include "mount/indi_link.h"
#include "nightlog/child_process.h"

#include <libindi/indipropertyswitch.h>

#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pavlune {

namespace {


// The socket libindi opened for this connection: among the sockets that
// were not there before it connected (each now marked close-on-exec), the
// one TCP stream to the server's port; -1 when there is not exactly one
// (another client of the process connected at the same moment), and then
// it is left alone.
int connection_socket(const std::vector<open_socket> &before, quint16 port)
{
    int ours = -1;
    bool several = false;
    for (const int fd : close_new_sockets_on_exec(before)) {
        int type = 0;
        socklen_t type_len = sizeof type;
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_STREAM
            || ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_len) != 0 || peer.sin_family != AF_INET
            || ntohs(peer.sin_port) != port)
            continue;
        several = several || ours >= 0;
        ours = fd;
    }
    return several ? -1 : ours;
}

// Why a host name cannot be reached when all it has are IPv6 addresses
// (libindi's client connects over IPv4 only); empty otherwise, or when the
// name cannot be looked up at all.
QString ipv6_only_problem(const QString &host)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host.toUtf8().constData(), nullptr, &hints, &found) != 0)
        return {};
    bool v4 = false, v6 = false;
    for (const addrinfo *a = found; a; a = a->ai_next) {
        v4 = v4 || a->ai_family == AF_INET;
        v6 = v6 || a->ai_family == AF_INET6;
    }
    ::freeaddrinfo(found);
    if (v4 || !v6)
        return {};
    return QStringLiteral("ホスト名 %1 には IPv6 のアドレスしかありません。INDI サーバーへは IPv4 でしか接続できません。"
                          "サーバーの IPv4 アドレスか、IPv4 で引けるホスト名を指定してください。")
        .arg(host);
}

}  // namespace

indi_worker::indi_worker(indi_link *link, const indi_address &server, const QString &device)
    : m_link(link), m_server(server), m_device(device)
{
}

void indi_worker::start()
{
    m_retry = new QTimer(this);
    m_retry->setSingleShot(true);
    m_retry->setInterval(indi_link::reconnect_interval_ms);
    QObject::connect(m_retry, &QTimer::timeout, this, [this] { attempt(); });
    m_ping = new QTimer(this);
    m_ping->setInterval(indi_link::ping_interval_ms);
    QObject::connect(m_ping, &QTimer::timeout, this, [this] { ping(); });
    m_guard = new QTimer(this);
    m_guard->setInterval(indi_link::guard_interval_ms);
    QObject::connect(m_guard, &QTimer::timeout, this, [this] { guard(); });
    attempt();
}

void indi_worker::shutdown()
{
    if (m_retry)
        m_retry->stop();
    if (m_ping)
        m_ping->stop();
    if (m_guard)
        m_guard->stop();
    drop_client();
}

indi_worker::~indi_worker()
{
    if (m_epoll >= 0)
        ::close(m_epoll);
}

void indi_worker::reconnect(int generation)
{
    if (generation == m_generation)
        attempt();
}

void indi_worker::ping()
{
    if (m_client)
        release_indi_devices(m_client->take_removed());
    if (!m_client || !m_client->isServerConnected())
        return;
    m_client->sendPingRequest(std::to_string(++m_pings).c_str());
}

void indi_worker::send_switch(const QString &property, const QString &on, const QString &off)
{
    if (!m_client || !m_client->isServerConnected())
        return;  // the link hears of the lost server and fails the command
    INDI::PropertySwitch switches(2);
    switches[0].fill(on.toStdString(), std::string(), ISS_ON);
    switches[1].fill(off.toStdString(), std::string(), ISS_OFF);
    switches.fill(m_device.toUtf8().constData(), property.toLatin1().constData(), "", "", IP_RW, ISR_1OFMANY, 0,
                  IPS_IDLE);
    m_client->sendNewSwitch(switches);
}

void indi_worker::press_switch(const QString &property, const QString &element)
{
    if (!m_client || !m_client->isServerConnected())
        return;
    INDI::PropertySwitch switches(1);
    switches[0].fill(element.toStdString(), std::string(), ISS_ON);
    switches.fill(m_device.toUtf8().constData(), property.toLatin1().constData(), "", "", IP_RW, ISR_ATMOST1, 0,
                  IPS_IDLE);
    m_client->sendNewSwitch(switches);
}

// A server's messages are small (a mount's switch, a few numbers). A
// peer that sends more than message_limit_bytes without finishing a
// message (an element left open, elements nested without end) would
// have libindi buffer and build it all: the connection is dropped
// before the program swells, and made again a while later.
void indi_worker::guard()
{
    if (!m_client)
        return;
    const quint64 unparsed = m_client->bytes_unparsed();
    if (unparsed <= quint64(indi_link::message_limit_bytes))
        return;
    const int generation = m_generation;
    QMetaObject::invokeMethod(m_link, [l = m_link, generation, unparsed] { l->message_too_long(generation, unparsed); },
                              Qt::QueuedConnection);
    m_ping->stop();
    m_guard->stop();
    drop_client();
    m_retry->start();
}

// The guard looks each time bytes arrive on the connection, and only
// then: a quiet link costs no wakeups, and a peer that floods it is
// seen at its first megabyte. The socket is libindi's, read on its own
// thread; an edge-triggered epoll set tells this thread of each
// arrival without competing for the bytes. Where that cannot be made,
// the guard looks every guard_interval_ms instead.
// Measured by tools/link_cost.sh (simulator at 4 messages a second): this thread wakes 6.4 times a second so, 21.0 looking every 50 ms.
void indi_worker::watch_arrivals(int socket)
{
    stop_watching_arrivals();
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event wanted{};
    wanted.events = EPOLLIN | EPOLLET;
    wanted.data.fd = socket;
    if (m_epoll < 0 || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, socket, &wanted) != 0) {
        stop_watching_arrivals();
        m_guard->start();
        return;
    }
    m_arrivals = new QSocketNotifier(m_epoll, QSocketNotifier::Read, this);
    QObject::connect(m_arrivals, &QSocketNotifier::activated, this, [this] {
        // Taking the edge clears the set's readiness until the next arrival.
        epoll_event seen[4];
        while (::epoll_wait(m_epoll, seen, 4, 0) > 0) {
        }
        guard();
    });
    guard();  // what came before the watch began
}

// Called from the notifier's own signal too (the guard drops the
// client): the notifier goes once control is back in the event loop.
void indi_worker::stop_watching_arrivals()
{
    if (m_arrivals) {
        m_arrivals->setEnabled(false);
        m_arrivals->deleteLater();
        m_arrivals = nullptr;
    }
    if (m_epoll >= 0)
        ::close(m_epoll);
    m_epoll = -1;
}

void indi_worker::attempt()
{
    m_ping->stop();
    m_guard->stop();
    m_retry->stop();
    drop_client();
    const int generation = ++m_generation;
    // What libindi opens for this client is told apart from what was open before.
    const std::vector<open_socket> sockets_before = open_sockets();
    m_client = std::make_unique<indi_client>(m_link, this, generation, m_device.toStdString());
    m_client->m_lost = [this, generation] {
        if (generation == m_generation) {
            m_ping->stop();
            m_retry->start();
        }
    };
    m_client->setServer(m_server.host.toUtf8().constData(), m_server.port);
    // The device alone: libindi's plain watchDevice() asks the server for
    // every device it has, this form for the one named. Narrower still, a
    // request per property, loses the device's messages.
    m_client->watchDevice(m_device.toUtf8().constData(), [](INDI::BaseDevice) {});
    m_client->setConnectionTimeout(indi_link::server_connect_timeout_s, 0);
    // Blocks this thread until the server answers or the time is up.
    if (!m_client->connectServer()) {
        // A name with IPv6 addresses only fails like a dead server in
        // libindi, which looks up IPv4 alone: told apart here, while a
        // look-up already waits on this thread.
        const QString why = ipv6_only_problem(m_server.host);
        QMetaObject::invokeMethod(m_link, [l = m_link, generation, why] { l->server_unreachable(generation, why); },
                                  Qt::QueuedConnection);
        m_retry->start();
        return;
    }
    const int socket = connection_socket(sockets_before, m_server.port);
    if (socket >= 0) {
        // libindi writes a message in many small pieces, each after the first held by Nagle's algorithm until
        // the server's delayed acknowledgement. Measured: a command through the telescope simulator until its
        // result comes back takes 10.4 ms (median of 40) sent without delay, 50.8 ms with Nagle's algorithm.
        const int on = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ping();
    m_ping->start();
    if (socket >= 0) {
        m_client->watch_socket(socket);
        watch_arrivals(socket);
    }
}

void indi_worker::drop_client()
{
    stop_watching_arrivals();
    end_indi_client(m_client);
}


}  // namespace pavlune
