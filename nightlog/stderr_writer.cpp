#include "nightlog/stderr_writer.h"

#include "nightlog/night_log.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <cstring>
#include <algorithm>
#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pavlune {

namespace {

// How long the writer waits for standard error to take bytes again before
// it looks whether it is to end.
constexpr int stalled_poll_ms = 100;

}  // namespace

stderr_writer::stderr_writer(clock_source clock, std::function<void(const QString &)> closed)
    : m_clock(std::move(clock)), m_closed_callback(std::move(closed))
{
    m_thread = std::thread([this] { loop(); });
}

stderr_writer::~stderr_writer()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    m_thread.join();
    if (m_fd >= 0)
        ::close(m_fd);
}

void stderr_writer::put(const QByteArray &line)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed)
            return;
        if (m_queued_bytes + line.size() > queue_limit) {
            ++m_dropped;
            return;
        }
        if (m_dropped > 0) {
            // Said where the gap is, once standard error takes lines again.
            const QByteArray note =
                log_line(m_clock(), QStringLiteral("log"),
                         QStringLiteral("標準エラー出力が受け取らなかったため、%1 行をここに書きませんでした "
                                        "(%2 にはすべて書いてあります)。")
                             .arg(m_dropped)
                             .arg(night_log_file_name))
                    .toUtf8()
                + '\n';
            m_queue.push_back(note);
            m_queued_bytes += note.size();
            m_dropped = 0;
        }
        m_queue.push_back(line);
        m_queued_bytes += line.size();
    }
    m_wake.notify_one();
}

bool stderr_writer::drain(int timeout_ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_drained.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [this] { return m_closed || (m_queue.empty() && !m_busy); });
}

bool stderr_writer::reopen_if_changed()
{
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0)
        return false;  // no standard error at all
    if (m_fd >= 0 && st.st_dev == m_dev && st.st_ino == m_ino)
        return true;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_dev = st.st_dev;
    m_ino = st.st_ino;
    m_socket = S_ISSOCK(st.st_mode);
    m_guarded = false;
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        // A descriptor of our own on the same pipe or terminal, so that it
        // can be non-blocking without changing standard error for anyone
        // else who shares it (the shell, the other programs in a pipe).
        m_fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (m_fd >= 0)
            return true;
        m_guarded = true;
    }
    // A socket is written with MSG_DONTWAIT; a file does not stall.
    m_fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    return m_fd >= 0;
}

ssize_t stderr_writer::write_some(const QByteArray &bytes)
{
    const char *p = bytes.constData() + m_front_written;
    size_t left = static_cast<size_t>(bytes.size() - m_front_written);
    ssize_t n = 0;
    if (m_socket) {
        n = ::send(m_fd, p, left, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
        if (m_guarded) {
            // A pipe that poll calls writable takes PIPE_BUF bytes at once.
            pollfd pfd{m_fd, POLLOUT, 0};
            if (::poll(&pfd, 1, 0) <= 0)
                return 0;
            left = std::min<size_t>(left, PIPE_BUF);
        }
        n = ::write(m_fd, p, left);
    }
    if (n >= 0)
        return n;
    switch (errno) {
    case EPIPE:
    case EIO:  // a terminal that was closed
    case EBADF:
    case ENXIO:
    case ECONNRESET:
        return -1;
    default:  // EAGAIN, EINTR, a full disk: try again later
        return 0;
    }
}

void stderr_writer::loop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        if (m_queue.empty())
            return;
        const QByteArray front = m_queue.front();
        m_busy = true;
        lock.unlock();
        errno = 0;
        const ssize_t n = reopen_if_changed() ? write_some(front) : -1;
        const int error = errno;
        lock.lock();
        m_busy = false;
        if (n < 0) {
            m_closed = true;
            m_queue.clear();
            m_queued_bytes = 0;
            m_drained.notify_all();
            lock.unlock();
            if (m_closed_callback) {
                const QString reason = m_fd < 0         ? QStringLiteral("標準エラー出力がありません")
                                       : error == EPIPE ? QStringLiteral("読む側のプログラムが終わりました")
                                       : error == EIO   ? QStringLiteral("端末が閉じられました")
                                                        : QString::fromLocal8Bit(std::strerror(error));
                m_closed_callback(reason);
            }
            return;
        }
        if (n > 0) {
            m_front_written += n;
            if (m_front_written >= front.size()) {
                m_queued_bytes -= front.size();
                m_queue.pop_front();
                m_front_written = 0;
            }
            if (m_queue.empty())
                m_drained.notify_all();
            continue;
        }
        // Standard error takes nothing now. At the end nothing is waited for.
        if (m_stop)
            return;
        lock.unlock();
        pollfd pfd{m_fd, POLLOUT, 0};
        ::poll(&pfd, 1, stalled_poll_ms);
        // A terminal may call itself writable and still take nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lock.lock();
    }
}

}  // namespace pavlune
