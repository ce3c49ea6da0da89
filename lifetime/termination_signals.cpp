#include "lifetime/termination_signals.h"

#include "nightlog/log.h"

#include <QCoreApplication>
#include <QMetaMethod>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdint>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pavlune {

namespace {

constexpr int caught[] = {SIGTERM, SIGINT, SIGHUP};

// The signal handler writes the signal's number here; the event loop
// reads it from the other end.
int signal_pair[2] = {-1, -1};
struct sigaction former[std::size(caught)];
bool installed[std::size(caught)] = {};

// What the handler passes on: the signal and the process that sent it (0
// when the kernel or a terminal did). One write of it is one datagram-sized
// piece of a stream socket, never split.
struct noted_signal {
    std::int32_t number;
    std::int32_t sender;
};

extern "C" void note_signal(int signal_number, siginfo_t *info, void *)
{
    const int saved = errno;
    const noted_signal noted{signal_number, info && info->si_code <= 0 ? std::int32_t(info->si_pid) : 0};
    // Nothing else is safe in a signal handler; a full socket drops the
    // note, and the signals already noted do the same work.
    [[maybe_unused]] const ssize_t n = ::write(signal_pair[0], &noted, sizeof noted);
    errno = saved;
}

// Does nothing: a write to a pipe whose reader has gone then fails with
// EPIPE instead of ending the program. A handler rather than SIG_IGN,
// because an ignored signal stays ignored in the programs we start (the
// pre-stop command), and theirs must behave as usual.
extern "C" void note_broken_pipe(int) {}

const char *signal_name(int signal_number)
{
    return signal_number == SIGTERM ? "SIGTERM" : signal_number == SIGINT ? "SIGINT" : "SIGHUP";
}

}  // namespace

void open_missing_standard_streams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free number: fd itself, the lower ones being open.
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

void survive_broken_pipes()
{
    struct sigaction now = {};
    if (::sigaction(SIGPIPE, nullptr, &now) == 0 && now.sa_handler == SIG_IGN)
        return;  // already ignored by whoever started us: left so
    struct sigaction action = {};
    action.sa_handler = note_broken_pipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &action, nullptr);
}

termination_signals::termination_signals(QObject *parent) : QObject(parent)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, signal_pair) != 0) {
        qCWarning(lc_start).noquote() << "終了のシグナル (SIGTERM など) を受ける準備ができません。シグナルを受けるとすぐに終わります。";
        return;
    }
    m_notifier = new QSocketNotifier(signal_pair[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &termination_signals::read_signal);
    struct sigaction action = {};
    action.sa_sigaction = note_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    for (size_t i = 0; i < std::size(caught); ++i) {
        // A signal ignored when the program was started stays ignored:
        // nohup ignores SIGHUP so that the program outlives the terminal.
        if (::sigaction(caught[i], nullptr, &former[i]) == 0 && former[i].sa_handler == SIG_IGN) {
            // Said once the event loop runs, by when the log is there.
            const QString note = QStringLiteral("%1 は起動したときから無視する設定です (nohup など)。このシグナルでは終わりません。")
                                     .arg(QLatin1String(signal_name(caught[i])));
            QTimer::singleShot(0, this, [note] { qCInfo(lc_start).noquote() << note; });
            continue;
        }
        installed[i] = ::sigaction(caught[i], &action, &former[i]) == 0;
    }
}

termination_signals::~termination_signals()
{
    if (!m_notifier)
        return;
    for (size_t i = 0; i < std::size(caught); ++i) {
        if (installed[i])
            ::sigaction(caught[i], &former[i], nullptr);
        installed[i] = false;
    }
    delete m_notifier;
    ::close(signal_pair[0]);
    ::close(signal_pair[1]);
    signal_pair[0] = signal_pair[1] = -1;
}

void termination_signals::read_signal()
{
    noted_signal noted{};
    while (::read(signal_pair[1], &noted, sizeof noted) == ssize_t(sizeof noted)) {
        const int signal_number = noted.number;
        const char *name = signal_name(signal_number);
        qCInfo(lc_start).noquote() << QStringLiteral("終了のシグナル %1 を受けました。").arg(QLatin1String(name));
        if (isSignalConnected(QMetaMethod::fromSignal(&termination_signals::received)))
            emit received(signal_number, noted.sender);
        else
            QCoreApplication::exit(0);
    }
}

}  // namespace pavlune
