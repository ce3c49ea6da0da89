// A bus that is not one: a unix socket that takes connections and then
// stalls, as a hung dbus-daemon or desktop session does. It runs on a
// thread of the test's own, so it stalls whether the test waits or not.
//
//   silent:        takes the connection and never says a word
//   answers_first: answers the first line of each connection's handshake
//                  (after answer_delay_ms), then says nothing more, so the
//                  program's own look passes and Qt's connect hangs
//
// stop() closes every connection: a client still waiting hears the end.
#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace test_support {

class stalling_bus {
public:
    enum kind { silent, answers_first };

    stalling_bus(const QString &socket_path, kind how, int answer_delay_ms = 0)
        : m_path(socket_path.toLocal8Bit()), m_how(how), m_delay_ms(answer_delay_ms)
    {
        m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        if (m_listen < 0 || size_t(m_path.size()) >= sizeof at.sun_path || ::pipe2(m_wake, O_CLOEXEC) != 0)
            return;
        std::memcpy(at.sun_path, m_path.constData(), size_t(m_path.size()));
        ::unlink(m_path.constData());
        if (::bind(m_listen, reinterpret_cast<const sockaddr *>(&at), sizeof at) != 0 || ::listen(m_listen, 16) != 0)
            return;
        m_ok = true;
        m_thread = std::thread([this] { loop(); });
    }
    ~stalling_bus() { stop(); }
    stalling_bus(const stalling_bus &) = delete;
    stalling_bus &operator=(const stalling_bus &) = delete;

    bool ok() const { return m_ok; }
    QString address() const { return QStringLiteral("unix:path=") + QString::fromLocal8Bit(m_path); }
    // Connections taken so far.
    int connections() const { return m_connections.load(); }

    void stop()
    {
        if (m_thread.joinable()) {
            const char byte = 0;
            (void)!::write(m_wake[1], &byte, 1);
            m_thread.join();
        }
        for (int fd : {m_listen, m_wake[0], m_wake[1]})
            if (fd >= 0)
                ::close(fd);
        m_listen = m_wake[0] = m_wake[1] = -1;
        ::unlink(m_path.constData());
    }

private:
    struct client {
        int fd = -1;
        QByteArray heard;
        bool answered = false;
        std::chrono::steady_clock::time_point answer_at{};
        bool line_heard = false;
    };

    void loop()
    {
        std::vector<client> clients;
        for (;;) {
            std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listen, POLLIN, 0}};
            for (const client &c : clients)
                fds.push_back({c.fd, POLLIN, 0});
            const int n = ::poll(fds.data(), nfds_t(fds.size()), 20);
            // The clients polled; one accepted below has no revents yet.
            const size_t polled = clients.size();
            if (n > 0 && fds[0].revents)
                break;
            if (n > 0 && (fds[1].revents & POLLIN)) {
                const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    client c;
                    c.fd = fd;
                    clients.push_back(c);
                    ++m_connections;
                }
            }
            const auto now = std::chrono::steady_clock::now();
            std::vector<client> kept;
            for (size_t i = 0; i < clients.size(); ++i) {
                client c = clients[i];
                if (n > 0 && i < polled && fds[i + 2].revents) {
                    char buffer[512];
                    const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                        ::close(c.fd);  // the client hung up
                        continue;
                    }
                    if (got > 0 && m_how == answers_first && !c.line_heard) {
                        c.heard.append(buffer, got);
                        if (c.heard.contains("\r\n")) {
                            c.line_heard = true;
                            c.answer_at = now + std::chrono::milliseconds(m_delay_ms);
                        }
                    }
                }
                if (c.line_heard && !c.answered && now >= c.answer_at) {
                    static const char ok[] = "OK 0123456789abcdef0123456789abcdef\r\n";
                    (void)!::send(c.fd, ok, sizeof ok - 1, MSG_NOSIGNAL);
                    c.answered = true;
                }
                kept.push_back(c);
            }
            clients = std::move(kept);
        }
        for (const client &c : clients)
            ::close(c.fd);
    }

    QByteArray m_path;
    kind m_how;
    int m_delay_ms;
    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    bool m_ok = false;
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

}  // namespace test_support
