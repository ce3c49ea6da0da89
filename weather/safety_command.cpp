/*
 * Runs the user's command once every interval as a sky monitor and turns each run's end into a
 * reading. launch splits the command line, starts the program in a process group of its own with
 * its standard output on a pipe, and starts a 50 ms timer that polls for the program's end.
 * read_output keeps the first 4096 bytes of output. look_for_end ends the whole group, collects
 * the process and parses its status with safety_answer_from. Runs that give no answer in a row are
 * counted, and from the third on a lost, unsafe reading is emitted each time.
 */
#include "weather/safety_command.h"

#include "nightlog/child_process.h"

#include "weather/sky_watch.h"

#include <QFile>
#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace pavlune {

namespace {

// How often a run under way is looked at for its end.
constexpr int look_interval_ms = 50;
// Output kept of one run: its first line is all that is read.
constexpr qsizetype output_kept = 4096;
// The longest reason kept of a line, in characters.
constexpr qsizetype reason_longest = 200;

// The system's message for an errno value, decoded from the locale's encoding.
QString errno_text(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

}  // namespace

// A line that splits into no words is refused here; everything else is left to program_problem
// under this label.
QString safety_command_problem(const QString &command_line)
{
    if (QProcess::splitCommand(command_line).isEmpty())
        return QStringLiteral("安全確認コマンドが空です。");
    return program_problem(command_line, QStringLiteral("安全確認コマンド"));
}

// Only a normal exit with 0 or 1 is an answer: a signal, another end such as a stop, or any other
// code gives no answer, with why in line.
safety_answer safety_answer_from(int wait_status, const QByteArray &output)
{
    safety_answer a;
    if (WIFSIGNALED(wait_status)) {
        const int sig = WTERMSIG(wait_status);
        a.line = QStringLiteral("シグナル %1 (%2) で終わりました").arg(sig).arg(QString::fromLocal8Bit(::strsignal(sig)));
        return a;
    }
    if (!WIFEXITED(wait_status)) {
        a.line = QStringLiteral("終わり方がわかりません");
        return a;
    }
    const int code = WEXITSTATUS(wait_status);
    if (code != 0 && code != 1) {
        a.line = QStringLiteral("終了ステータス %1 で終わりました (0 が安全、1 が危険)").arg(code);
        return a;
    }
    a.answered = true;
    a.safe = code == 0;
    const qsizetype end = output.indexOf('\n');
    // Everything up to the first newline, trimmed and cut to 200 characters: output "Rain\nmore"
    // with exit 1 gives unsafe with line "Rain".
    a.line = QString::fromLocal8Bit(end < 0 ? output : output.left(end)).trimmed().left(reason_longest);
    return a;
}

// The period timer starts each run; the look timer runs only while a run is under way.
safety_command::safety_command(const QString &command_line, int every_ms, QObject *parent)
    : sky_source(parent), m_command(command_line), m_every_ms(every_ms)
{
    m_period = new QTimer(this);
    m_period->setInterval(m_every_ms);
    connect(m_period, &QTimer::timeout, this, &safety_command::next_run);
    m_look = new QTimer(this);
    m_look->setInterval(look_interval_ms);
    connect(m_look, &QTimer::timeout, this, &safety_command::look_for_end);
}

safety_command::~safety_command()
{
    stop();
}

QString safety_command::name() const
{
    return QStringLiteral("安全確認コマンド %1 (%2 秒ごと)").arg(m_command).arg(m_every_ms / 1000.0);
}

void safety_command::start()
{
    // A restart begins with no failures counted, and the first run starts at once instead of one
    // interval later.
    m_no_answers = 0;
    m_period->start();
    launch();
}

void safety_command::stop()
{
    m_period->stop();
    end_run();
}

void safety_command::next_run()
{
    // A run not yet collected when the next turn comes has taken the whole interval; it counts as
    // one no answer before the next run starts.
    if (m_pid != 0) {
        // Still running a whole interval later: ended, and no answer.
        end_run();
        no_answer(QStringLiteral("%1 秒たっても終わらないので止めました").arg(m_every_ms / 1000.0));
    }
    launch();
}

void safety_command::launch()
{
    const QStringList words = QProcess::splitCommand(m_command);
    if (words.isEmpty()) {
        no_answer(QStringLiteral("コマンドが空です"));
        return;
    }
    // A first word with a slash is used as given; any other is looked up on the PATH at each run.
    const QString program = words.first().contains(QLatin1Char('/')) ? words.first()
                                                                     : QStandardPaths::findExecutable(words.first());
    if (program.isEmpty()) {
        no_answer(QStringLiteral("プログラム「%1」が見つかりません").arg(words.first()));
        return;
    }
    std::vector<QByteArray> args;
    args.push_back(QFile::encodeName(program));
    for (qsizetype i = 1; i < words.size(); ++i)
        args.push_back(QFile::encodeName(words[i]));
    // These pointers point into the buffers of args, which must stay alive until spawn_program
    // returns.
    std::vector<char *> argv;
    for (QByteArray &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    // O_CLOEXEC keeps both ends of the pipe from passing on to programs started later.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        no_answer(QStringLiteral("出力を受けるパイプを作れません (%1)").arg(errno_text(errno)));
        return;
    }
    // A group of its own, so that an overrun ends whatever it started too.
    spawn_request request;
    request.argv = argv.data();
    request.out_fd = out[1];
    request.own_group = true;
    qint64 pid = 0;
    const int error = spawn_program(request, &pid);
    ::close(out[1]);
    if (error != 0) {
        ::close(out[0]);
        no_answer(QStringLiteral("「%1」を起動できません (%2)").arg(program, errno_text(error)));
        return;
    }
    m_pid = pid;
    m_out_fd = out[0];
    ::fcntl(m_out_fd, F_SETFL, ::fcntl(m_out_fd, F_GETFL) | O_NONBLOCK);
    m_output.clear();
    m_notifier = new QSocketNotifier(m_out_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &safety_command::read_output);
    m_look->start();
}

void safety_command::read_output()
{
    if (m_out_fd < 0)
        return;
    char buf[1024];
    for (;;) {
        // All that is ready is drained; bytes past the kept 4096 are read and thrown away so the
        // pipe never fills and stalls the command.
        const ssize_t n = ::read(m_out_fd, buf, sizeof buf);
        if (n > 0) {
            if (m_output.size() < output_kept)
                m_output.append(buf, std::min<qsizetype>(n, output_kept - m_output.size()));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // The end of its output (a process of its group may hold it open
        // longer: only the command's own end counts), or nothing more now.
        if (n == 0 && m_notifier)
            m_notifier->setEnabled(false);
        return;
    }
}

void safety_command::look_for_end()
{
    if (m_pid == 0)
        return;
    // Seen ended but not yet collected, so that its group can be ended
    // before its number may be given to another process.
    siginfo_t info{};
    // WNOHANG reports si_pid 0 while the command still runs; WNOWAIT leaves it unreaped, so its
    // pid, and so its group, keeps its number until the group is killed.
    if (::waitid(P_PID, id_t(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
        return;
    // Output written before the end is read before the group is killed.
    read_output();
    ::kill(-m_pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    // This catches output that arrived between the first read and the end of the group.
    read_output();
    m_pid = 0;
    m_look->stop();
    close_output();
    const safety_answer a = safety_answer_from(status, m_output);
    if (a.answered)
        answered(a);
    else
        no_answer(a.line);
}

void safety_command::end_run()
{
    if (m_pid != 0) {
        ::kill(-m_pid, SIGKILL);
        int status = 0;
        // Killed: it ends at once, and is collected here.
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = 0;
    }
    m_look->stop();
    close_output();
}

void safety_command::close_output()
{
    // Deleting the notifier before closing its descriptor keeps it from watching a closed or
    // reused number.
    delete m_notifier;
    m_notifier = nullptr;
    if (m_out_fd >= 0)
        ::close(m_out_fd);
    m_out_fd = -1;
}

void safety_command::answered(const safety_answer &a)
{
    // Recovery is logged once, with how many runs in a row gave no answer before it.
    if (m_no_answers > 0)
        qCInfo(lc_sky).noquote() << QStringLiteral("安全確認コマンドがまた答えました (%1 回答えなかった後)。").arg(m_no_answers);
    m_no_answers = 0;
    sky_reading r;
    r.state = a.safe ? sky_state::safe : sky_state::unsafe;
    // An answer with no output gets a stock reason for its state.
    r.reason = !a.line.isEmpty() ? a.line
               : a.safe          ? QStringLiteral("安全確認コマンド: 安全")
                                 : QStringLiteral("安全確認コマンド: 危険 (理由の出力なし)");
    emit reading(r);
}

void safety_command::no_answer(const QString &why)
{
    ++m_no_answers;
    // Said once as the answers stop, and once as the monitor is lost.
    if (m_no_answers == 1)
        qCWarning(lc_sky).noquote() << QStringLiteral("安全確認コマンド「%1」が答えませんでした: %2。").arg(m_command, why);
    // The first two runs in a row without an answer emit nothing, so the last reading stands; from
    // the third on, each one emits lost with the count so far.
    if (m_no_answers < safety_no_answers_lost)
        return;
    sky_reading r;
    r.state = sky_state::unsafe;
    r.lost = true;
    r.reason = QStringLiteral("安全確認コマンドが %1 回続けて答えません (最後: %2)").arg(m_no_answers).arg(why);
    emit reading(r);
}

}  // namespace pavlune
