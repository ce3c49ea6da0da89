#include "lifetime/guardian.h"

#include "nightlog/child_process.h"
#include "nightlog/log.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pavlune {

qint64 start_guardian(const QString &program, const QDir &folder, qint64 watched_pid, QString *why, QObject *parent,
                      std::function<void()> ended)
{
    child_launch launch;
    launch.program = program;
    launch.arguments = {QStringLiteral("--headless"), QStringLiteral("--guard"), QString::number(watched_pid)};
    launch.name = QStringLiteral("監視プロセス");
    launch.own_session = true;
    launch.follow_output = false;  // its lines go to pavlune.log itself
    launch.folder = folder.absolutePath();
    child_watch *watch = start_child(launch, parent, why);
    if (!watch)
        return 0;
    const qint64 pid = watch->pid();
    QObject::connect(watch, &child_watch::ended_with, watch, [pid, ended](const child_end &end) {
        qCInfo(lc_start).noquote() << QStringLiteral("監視プロセス (プロセス番号 %1) が終わりました: %2").arg(pid).arg(end.how);
        if (ended)
            ended();
    });
    return pid;
}

bool process_running(qint64 pid)
{
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

void detach_from_session()
{
    // A session of its own: the terminal's hangup, its Ctrl-C and the end
    // of the desktop session's process group do not reach it.
    ::setsid();
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0)
        return;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        ::dup2(null_fd, fd);
    if (null_fd > STDERR_FILENO)
        ::close(null_fd);
}

process_end_watch::process_end_watch(qint64 pid, QObject *parent) : QObject(parent), m_pid(pid)
{
#ifdef SYS_pidfd_open
    m_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_t(pid), 0));
#endif
    if (m_pidfd >= 0) {
        // The pidfd becomes readable when the process ends.
        m_notifier = new QSocketNotifier(m_pidfd, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &process_end_watch::end_seen);
        return;
    }
    if (!process_running(pid)) {
        m_ended = true;
        QTimer::singleShot(0, this, &process_end_watch::process_ended);
        return;
    }
    // No pidfd on this system: a look once a second.
    m_fallback = new QTimer(this);
    connect(m_fallback, &QTimer::timeout, this, [this, pid] {
        if (!process_running(pid))
            end_seen();
    });
    m_fallback->start(1000);
}

process_end_watch::~process_end_watch()
{
    if (m_pidfd >= 0)
        ::close(m_pidfd);
}

bool process_end_watch::send_signal(int signal)
{
    if (m_ended)
        return false;
#ifdef SYS_pidfd_send_signal
    // Through the pidfd: it reaches this process and no other, even if its
    // number were already taken by a new one.
    if (m_pidfd >= 0)
        return ::syscall(SYS_pidfd_send_signal, m_pidfd, signal, nullptr, 0) == 0;
#endif
    return ::kill(pid_t(m_pid), signal) == 0;
}

void process_end_watch::end_seen()
{
    if (m_ended)
        return;
    m_ended = true;
    if (m_notifier)
        m_notifier->setEnabled(false);
    if (m_fallback)
        m_fallback->stop();
    emit process_ended();
}

}  // namespace pavlune
