#include "mount/timed_send.h"

#include "mount/port_errors.h"

#include <QMetaObject>
#include <QSerialPort>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

namespace pavlune {

namespace {

constexpr qint64 ms_ns = 1'000'000;

qint64 clock_ns(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<qint64>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

timespec to_timespec(qint64 ns)
{
    return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

qint64 monotonic_ns()
{
    return clock_ns(CLOCK_MONOTONIC);
}

// One send: what to write where and when, and whether it may still be
// written. The state is the one place a cancel and the instant meet.
struct timed_send::job {
    enum state : int {
        waiting,  // may still be written or cancelled
        writing,  // the write has begun: no cancel any more
        dropped,  // cancelled, or the port could not be opened: never written
    };

    job() : cancel_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), timer_fd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {}
    ~job()
    {
        if (cancel_fd >= 0)
            ::close(cancel_fd);
        if (timer_fd >= 0)
            ::close(timer_fd);
    }
    job(const job &) = delete;
    job &operator=(const job &) = delete;

    // Sleeps until at_ns on the monotonic clock. False when cancelled first.
    bool sleep_until(qint64 at_ns) const
    {
        if (timer_fd < 0 || cancel_fd < 0) {
            // Without the descriptors the wait still ends at the instant; a
            // cancel meanwhile is settled by the state all the same.
            const timespec t = to_timespec(std::max<qint64>(at_ns, 1));
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
            }
            return state.load() == waiting;
        }
        // A timer on the absolute instant, and the cancel's wake-up beside it.
        // (An all-zero time would disarm the timer: an instant at or before
        // the clock's start is simply past.)
        itimerspec expiry{};
        expiry.it_value = to_timespec(std::max<qint64>(at_ns, 1));
        if (::timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &expiry, nullptr) != 0)
            return state.load() == waiting;
        for (;;) {
            pollfd fds[2] = {{timer_fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
            const int n = ::poll(fds, 2, -1);
            if (n < 0 && errno == EINTR)
                continue;
            if (fds[1].revents || state.load() != waiting)
                return false;
            if (n > 0 && fds[0].revents) {
                quint64 expirations = 0;
                (void)!::read(timer_fd, &expirations, sizeof expirations);
                return true;
            }
            if (n < 0)
                return true;  // no way to wait any more: the instant decides nothing worse
        }
    }

    quint64 id = 0;
    QString device;
    QString description;
    QString unusable;  // set when the port number gives no device
    QByteArray bytes;
    std::function<bool()> still_due;  // the owner's last word at the instant
    qint64 at_ns = 0;
    qint64 prepare_at_ns = 0;
    std::atomic<int> state{waiting};
    bool delivered = false;  // finished() has been emitted (owner's thread only)
    const int cancel_fd;
    const int timer_fd;
};

timed_send::timed_send(QObject *parent) : QObject(parent)
{
    qRegisterMetaType<timed_send_result>();
}

timed_send::~timed_send()
{
    cancel();
    if (m_thread.joinable())
        m_thread.join();
}

bool timed_send::pending() const
{
    return m_job && !m_job->delivered;
}

bool timed_send::cancel()
{
    if (!m_job)
        return true;
    int expected = job::waiting;
    if (m_job->state.compare_exchange_strong(expected, job::dropped)) {
        const quint64 one = 1;
        (void)!::write(m_job->cancel_fd, &one, sizeof one);
        return true;
    }
    return expected == job::dropped;
}

quint64 timed_send::start(const mount_link &port, const QByteArray &bytes, qint64 at_ns, qint64 prepare_lead_ns,
                          std::function<bool()> still_due)
{
    if (m_job && !m_job->delivered && m_job->state.load() != job::dropped)
        return 0;
    auto j = std::make_shared<job>();
    j->id = ++m_last_id;
    j->device = port.device();
    j->description = port.description();
    if (j->device.isEmpty())
        j->unusable = port.unusable_number();
    j->bytes = bytes;
    j->at_ns = at_ns;
    j->prepare_at_ns = at_ns - std::max<qint64>(0, prepare_lead_ns);
    j->still_due = std::move(still_due);
    m_job = j;

    // The send before, if any, was cancelled: its thread closes its port
    // within moments, and this one waits for that before opening the port.
    std::thread previous = std::move(m_thread);
    m_thread = std::thread([this, j, previous = std::move(previous)]() mutable {
        if (previous.joinable())
            previous.join();
        timed_send_result r;
        r.id = j->id;
        auto deliver = [this, j](const timed_send_result &result) {
            QMetaObject::invokeMethod(this, [this, j, result] {
                j->delivered = true;
                emit finished(result);
            }, Qt::QueuedConnection);
        };
        auto failure = [&j](const QString &reason) {
            return QStringLiteral("ポート %1 に送れません: %2").arg(j->description, reason);
        };

        // Until shortly before the instant the port stays free.
        if (!j->sleep_until(j->prepare_at_ns)) {
            r.what = timed_send_result::outcome::cancelled;
            deliver(r);
            return;
        }

        // Preparing: everything that may wait on the disk or the device
        // (the lock file, opening, the line settings) happens now.
        QSerialPort port;
        QString not_opened;
        if (!j->unusable.isEmpty()) {
            not_opened = j->unusable;
        } else {
            port.setPortName(j->device);
            port.setBaudRate(QSerialPort::Baud9600);
            port.setDataBits(QSerialPort::Data8);
            port.setParity(QSerialPort::NoParity);
            port.setStopBits(QSerialPort::OneStop);
            if (!port.open(QIODevice::WriteOnly))
                not_opened = failure(port_failure_reason(port.error(), port.errorString(), j->device));
        }
        if (!not_opened.isEmpty()) {
            int expected = job::waiting;
            if (j->state.compare_exchange_strong(expected, job::dropped)) {
                r.what = timed_send_result::outcome::not_prepared;
                r.failure = not_opened;
            } else {
                r.what = timed_send_result::outcome::cancelled;
            }
            deliver(r);
            return;
        }
        const int fd = static_cast<int>(port.handle());
        QMetaObject::invokeMethod(this, [this, id = j->id] { emit prepared(id); }, Qt::QueuedConnection);

        // The instant: the write is claimed in one step, or the cancel has
        // claimed the send first and nothing is written.
        // The owner's clock is asked first: a send it would no longer make
        // is dropped here, as its cancel would drop it.
        int expected = job::waiting;
        const bool woke = j->sleep_until(j->at_ns);
        if (woke && j->still_due && !j->still_due()) {
            int waiting = job::waiting;
            j->state.compare_exchange_strong(waiting, job::dropped);
        }
        if (!woke || !j->state.compare_exchange_strong(expected, job::writing)) {
            port.close();
            r.what = timed_send_result::outcome::cancelled;
            deliver(r);
            return;
        }

        // The bytes, then the time they took to leave, all within the link's
        // send limit, so a device that takes nothing never holds the port.
        const qint64 deadline = monotonic_ns() + mount_link::send_limit_ms * ms_ns;
        const QString too_slow = failure(QStringLiteral("%1 秒以内に送り終わりません (アダプターが応答しません)。"
                                                        "アダプターを抜いて差し直してください。")
                                             .arg(mount_link::send_limit_ms / 1000));
        const char *p = j->bytes.constData();
        qsizetype left = j->bytes.size();
        QString write_failure;
        while (left > 0) {
            const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
            if (n > 0) {
                p += n;
                left -= n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN) {
                const qint64 remaining_ms = (deadline - monotonic_ns()) / ms_ns;
                pollfd out{fd, POLLOUT, 0};
                if (remaining_ms > 0 && ::poll(&out, 1, static_cast<int>(remaining_ms)) >= 0)
                    continue;
                write_failure = too_slow;
                break;
            }
            write_failure = failure(port_failure_reason(QSerialPort::WriteError,
                                                        QString::fromLocal8Bit(std::strerror(n < 0 ? errno : EIO)),
                                                        j->device));
            break;
        }
        r.sent_at_ns = monotonic_ns();
        r.sent_at_utc_ms = clock_ns(CLOCK_REALTIME) / ms_ns;
        if (write_failure.isEmpty()) {
            // The driver's output queue, watched rather than drained, since
            // tcdrain has no time limit.
            for (;;) {
                int queued = 0;
                if (::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0)
                    break;
                if (monotonic_ns() >= deadline) {
                    write_failure = too_slow;
                    break;
                }
                const timespec pause = to_timespec(ms_ns);
                nanosleep(&pause, nullptr);
            }
        }
        if (!write_failure.isEmpty()) {
            // Dropped, so that closing does not wait for them either.
            ::tcflush(fd, TCOFLUSH);
            r.what = timed_send_result::outcome::failed;
            r.failure = write_failure;
        } else {
            r.what = timed_send_result::outcome::sent;
            r.drained_at_ns = monotonic_ns();
        }
        port.close();
        deliver(r);
    });
    return j->id;
}

}  // namespace pavlune
