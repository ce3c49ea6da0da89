/*
 * Starts external programs with posix_spawn and watches each one until it ends. start_child builds
 * argv and a merged environment, makes two stream files under passing names, hands their write
 * ends to spawn_program, then renames the files after the child's process id and gives the read
 * ends to a new child_watch. The watch's timer polls waitpid without blocking, and between polls
 * follow reads whatever the files have gained and logs it line by line under lc_command. Once the
 * child is collected, finish flushes unfinished lines, builds a child_end, removes the files
 * unless the line cap was passed, emits ended_with and schedules the watch's deletion.
 */
#include "nightlog/child_process.h"

#include "nightlog/log.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The process's environment: start_child copies it under the launch's additions, and spawn_program
// passes it when a request has no envp.
extern char **environ;

namespace pavlune {

namespace {

// How often a running child is looked at: its new output, and whether it
// has ended. Only this child is collected, so no other part's children
// are reaped here.
constexpr int look_interval_ms = 200;

// Text for an errno value, or for the error number posix_spawn returns, in the local encoding.
QString errno_text(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A new file for one of the child's streams, made under a passing name
// until its process id is known: the child's end for writing (appended)
// and this program's for reading. False with errno when it cannot be made.
bool make_stream_file(const QString &folder, const char *suffix, QString *path, int *write_fd, int *read_fd)
{
    // Example: suffix ".out" gives a template ending XXXXXX.out; mkostemps replaces the six X's
    // and is told that the last 4 characters are a suffix to keep.
    QByteArray name = QFile::encodeName(folder + QStringLiteral("/pavlune-command-XXXXXX")) + suffix;
    const int fd = ::mkostemps(name.data(), int(std::strlen(suffix)), O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The read end is a separate open of the file, so its offset advances on its own as follow
    // reads, while O_APPEND keeps the child's writes at the end of the file.
    const int r = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (r < 0) {
        // errno is saved across close and unlink so that the caller's warning reports why the open
        // failed.
        const int e = errno;
        ::close(fd);
        ::unlink(name.constData());
        errno = e;
        return false;
    }
    *path = QFile::decodeName(name);
    *write_fd = fd;
    *read_fd = r;
    return true;
}

}  // namespace

QString child_output_file(const QString &folder, qint64 pid)
{
    return QStringLiteral("%1/pavlune-command-%2.out").arg(folder).arg(pid);
}

QString child_error_file(const QString &folder, qint64 pid)
{
    return QStringLiteral("%1/pavlune-command-%2.err").arg(folder).arg(pid);
}

child_watch *start_child(const child_launch &launch, QObject *parent, QString *why)
{
    // Every failure path returns through here; why may be null.
    auto fail = [why](const QString &text) -> child_watch * {
        if (why)
            *why = text;
        return nullptr;
    };
    const QString folder = launch.folder.isEmpty() ? QDir::currentPath() : launch.folder;

    std::vector<QByteArray> args;
    args.push_back(QFile::encodeName(launch.program));
    for (const QString &a : launch.arguments)
        args.push_back(QFile::encodeName(a));
    std::vector<char *> argv;
    // The program's own name as the first word, as a shell gives it.
    argv.push_back(args[0].data());
    for (size_t i = 1; i < args.size(); ++i)
        argv.push_back(args[i].data());
    argv.push_back(nullptr);

    // This program's environment, with the launch's names set over it.
    std::vector<QByteArray> env;
    QList<QByteArray> extra;
    for (const QString &kv : launch.environment)
        extra.append(kv.toLocal8Bit());
    // Each inherited NAME=value is kept unless an added entry starts with the same "NAME=". An
    // inherited entry with no '=' gives an empty key (indexOf -1, left(0)) and is always kept.
    // Example: inherited LANG=C with added LANG=ja_JP.UTF-8 leaves only the added one, which goes
    // after the inherited entries.
    for (char **e = environ; e && *e; ++e) {
        const QByteArray kv(*e);
        const QByteArray key = kv.left(kv.indexOf('=') + 1);
        bool replaced = false;
        for (const QByteArray &x : extra)
            replaced = replaced || (!key.isEmpty() && x.startsWith(key));
        if (!replaced)
            env.push_back(kv);
    }
    for (const QByteArray &x : extra)
        env.push_back(x);
    // envp and argv point into the buffers of env and args, so those vectors must outlive the
    // spawn; all of them live until this function returns.
    std::vector<char *> envp;
    for (QByteArray &kv : env)
        envp.push_back(kv.data());
    envp.push_back(nullptr);

    QString paths[2];
    int write_fds[2] = {-1, -1};
    int read_fds[2] = {-1, -1};
    // Closes only this program's copies of the write ends; after the spawn the child holds its own
    // copies on descriptors 1 and 2.
    auto close_all = [&] {
        for (int i = 0; i < 2; ++i) {
            if (write_fds[i] >= 0)
                ::close(write_fds[i]);
            write_fds[i] = -1;
        }
    };
    // Closes the read ends and deletes the files; used when output will not be followed or the
    // spawn failed.
    auto drop_files = [&] {
        for (int i = 0; i < 2; ++i) {
            if (read_fds[i] >= 0)
                ::close(read_fds[i]);
            read_fds[i] = -1;
            if (!paths[i].isEmpty())
                QFile::remove(paths[i]);
        }
    };
    bool follow = launch.follow_output;
    if (follow) {
        // If the .err file fails after the .out file was made, both are undone, so output is
        // followed for both streams or for neither.
        for (int i = 0; i < 2 && follow; ++i) {
            if (!make_stream_file(folder, i == 0 ? ".out" : ".err", &paths[i], &write_fds[i], &read_fds[i])) {
                // The command runs all the same; only its output is lost.
                qCWarning(lc_command).noquote()
                    << QStringLiteral("「%1」の出力を残すファイルを %2 に作れません (%3)。出力は捨てます。")
                           .arg(launch.name, QDir::toNativeSeparators(folder), errno_text(errno));
                close_all();
                drop_files();
                follow = false;
            }
        }
    }

    spawn_request request;
    request.argv = argv.data();
    request.envp = envp.data();
    // Without follow, out_fd and err_fd stay -1 and spawn_program sends both streams to /dev/null.
    if (follow) {
        request.out_fd = write_fds[0];
        request.err_fd = write_fds[1];
    }
    // The launch's own folder rather than the defaulted one: empty means the child keeps the
    // current directory, which is where the files were made.
    request.folder = launch.folder;
    request.own_session = launch.own_session;
    qint64 child = 0;
    const int spawned = spawn_program(request, &child);
    // Closed whatever the outcome, before the failure check.
    close_all();
    if (spawned != 0) {
        drop_files();
        return fail(errno_text(spawned));
    }
    if (follow) {
        // Named by the process id, for the user who looks for them.
        const QString named[2] = {child_output_file(folder, child), child_error_file(folder, child)};
        for (int i = 0; i < 2; ++i) {
            QFile::remove(named[i]);  // a file left by an earlier process of the same number
            // If the rename fails, paths keeps the passing name, so the watch still removes or
            // reports the file that exists.
            if (QFile::rename(paths[i], named[i]))
                paths[i] = named[i];
        }
    }
    auto *watch = new child_watch(child, launch.name, read_fds[0], read_fds[1], parent);
    watch->m_streams[0].path = paths[0];
    watch->m_streams[1].path = paths[1];
    return watch;
}

int spawn_program(const spawn_request &request, qint64 *pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Actions run in the order added: descriptors 0 to 2 are set up first, then closefrom_np
    // closes everything from 3 up in the child, so the dup2 copies on 1 and 2 survive.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (request.out_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, request.out_fd, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (request.err_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, request.err_fd, STDERR_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // An empty folder adds no chdir, so the child starts in this program's current directory.
    const QByteArray folder = QFile::encodeName(request.folder);
    if (!folder.isEmpty())
        posix_spawn_file_actions_addchdir_np(&actions, folder.constData());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // These signals go back to their default action in the child, so an ignore set by this
    // program, which exec would otherwise keep, is not passed on.
    for (int s : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (request.own_session)
        flags |= POSIX_SPAWN_SETSID;
    if (request.own_group) {
        // A process group id of 0 makes the child the leader of a new group named by its own pid.
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    pid_t child = 0;
    // posix_spawn rather than posix_spawnp: argv[0] is used as a path, with no PATH search.
    const int spawned = ::posix_spawn(&child, request.argv[0], &actions, &attr, request.argv,
                                      request.envp ? request.envp : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself instead of setting errno; *pid is untouched on
    // failure.
    if (spawned == 0 && pid)
        *pid = child;
    return spawned;
}

QString program_problem(const QString &command_line, const QString &named)
{
    // Split with QProcess's quoting rules; only the first word is checked. Example: "ls -l" looks
    // up "ls" on PATH, while "./run.sh" is checked as a file relative to the current directory.
    const QStringList words = QProcess::splitCommand(command_line);
    if (words.isEmpty())
        return {};
    const QString program = words.first();
    if (!program.contains(QLatin1Char('/'))) {
        if (QStandardPaths::findExecutable(program).isEmpty())
            return QStringLiteral("%1のプログラム「%2」が見つかりません (PATH のどのフォルダーにもありません)。"
                                  "名前を確かめるか、/usr/local/bin/%2 のようにフォルダーから書いてください。")
                .arg(named, program);
        return {};
    }
    const QFileInfo file(program);
    if (!file.exists())
        return QStringLiteral("%1のプログラム「%2」がありません。ファイルの場所と名前を確かめてください。")
            .arg(named, file.absoluteFilePath());
    if (file.isDir())
        return QStringLiteral("%1の「%2」はフォルダーです。その中の実行するファイルを書いてください。")
            .arg(named, file.absoluteFilePath());
    if (!file.isExecutable())
        return QStringLiteral("%1のプログラム「%2」は実行できません (実行の許可がありません)。"
                              "端末で chmod +x \"%2\" を実行してください。")
            .arg(named, file.absoluteFilePath());
    return {};
}

std::vector<open_socket> open_sockets()
{
    std::vector<open_socket> found;
    // One symbolic link per open descriptor; without /proc the list is empty.
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return found;
    while (const dirent *entry = ::readdir(dir)) {
        char target[64] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        // A socket's link reads like "socket:[inode]"; "." and ".." fail the readlink, and other
        // links fail the prefix test. target is zeroed and takes at most 63 bytes, so it stays
        // terminated.
        if (::readlink(path.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "socket:", 7) == 0)
            found.emplace_back(std::atoi(entry->d_name), target);
    }
    ::closedir(dir);
    return found;
}

std::vector<int> close_new_sockets_on_exec(const std::vector<open_socket> &before)
{
    std::vector<int> fresh;
    for (const open_socket &socket : open_sockets()) {
        // Matched on both number and name, so a descriptor number reused by another socket since
        // before counts as new.
        if (std::find(before.begin(), before.end(), socket) != before.end())
            continue;
        const int fd = socket.first;
        // The flag is set only where it is missing, but every new socket is returned either way.
        if (const int flags = ::fcntl(fd, F_GETFD); flags >= 0 && !(flags & FD_CLOEXEC))
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        fresh.push_back(fd);
    }
    return fresh;
}

child_watch::child_watch(qint64 pid, const QString &name, int out_fd, int err_fd, QObject *parent)
    : QObject(parent), m_pid(pid), m_name(name)
{
    m_streams[0].fd = out_fd;
    m_streams[0].label = QStringLiteral("出力");
    m_streams[1].fd = err_fd;
    m_streams[1].label = QStringLiteral("エラー出力");
    m_look = new QTimer(this);
    // Output to follow is looked at often; a child with none (the
    // guardian) only for its end.
    m_look->setInterval(out_fd >= 0 ? look_interval_ms : 1000);
    connect(m_look, &QTimer::timeout, this, &child_watch::look_for_end);
    m_look->start();
}

child_watch::~child_watch()
{
    // Still running when the watch goes: what the files hold now is logged, and a note tells where
    // the rest will be; the files are left in place.
    if (!m_reaped) {
        follow();
        if (m_streams[0].fd >= 0)
            qCInfo(lc_command).noquote() << QStringLiteral("「%1」(%2) は動き続けます。この先の出力は %3 と %4 にあります。")
                                                .arg(m_name)
                                                .arg(m_pid)
                                                .arg(QDir::toNativeSeparators(m_streams[0].path),
                                                     QDir::toNativeSeparators(m_streams[1].path));
    }
    for (stream &st : m_streams)
        if (st.fd >= 0)
            ::close(st.fd);
}

bool child_watch::wait_for_end(int ms)
{
    // Polls every 20 ms and blocks the calling thread; with ms of 0 or less it still looks once.
    // If finish runs, the watch is only scheduled for deletion, so it stays valid for this return.
    QElapsedTimer t;
    t.start();
    while (!m_reaped) {
        look_for_end();
        if (m_reaped || t.elapsed() >= ms)
            break;
        QThread::msleep(20);
    }
    return m_reaped;
}

void child_watch::follow()
{
    for (stream &st : m_streams)
        follow(st, false);
}

void child_watch::follow(stream &st, bool to_end)
{
    if (st.fd < 0)
        return;
    char buf[4096];
    for (;;) {
        // Reads until read returns 0 (nothing more in the file for now) or fails other than with
        // EINTR; anything unread waits for the next look.
        const ssize_t n = ::read(st.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Bytes after the last newline stay in partial across calls. Example: reading "a\nbc" logs
        // "a" and keeps "bc" until its newline arrives.
        st.partial.append(buf, n);
        qsizetype end;
        while ((end = st.partial.indexOf('\n')) >= 0) {
            log_line(st, st.partial.left(end));
            st.partial.remove(0, end + 1);
        }
        // A line without end that grows too long is written as it is.
        if (st.partial.size() > 4096) {
            log_line(st, st.partial);
            st.partial.clear();
        }
    }
    if (to_end && !st.partial.isEmpty()) {
        log_line(st, st.partial);
        st.partial.clear();
    }
}

void child_watch::log_line(const stream &st, const QByteArray &line)
{
    // Past the cap, the line that finds m_lines at 200 writes the note once; later lines only
    // count up and are not logged.
    if (m_lines >= child_output_lines) {
        if (m_lines++ == child_output_lines)
            qCInfo(lc_command).noquote() << QStringLiteral("「%1」(%2) の出力が %3 行を超えました。ここから先は %4 と %5 にあります。")
                                                .arg(m_name)
                                                .arg(m_pid)
                                                .arg(child_output_lines)
                                                .arg(QDir::toNativeSeparators(m_streams[0].path),
                                                     QDir::toNativeSeparators(m_streams[1].path));
        return;
    }
    ++m_lines;
    qCInfo(lc_command).noquote() << QStringLiteral("「%1」(%2) %3: %4").arg(m_name).arg(m_pid).arg(st.label, QString::fromLocal8Bit(line));
}

void child_watch::look_for_end()
{
    if (m_reaped)
        return;
    int status = 0;
    pid_t r;
    do {
        // With WNOHANG this returns 0 while the child runs, its pid once it is collected here, and
        // -1 when it cannot be waited for.
        r = ::waitpid(pid_t(m_pid), &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
        follow();
        return;
    }
    // Any nonzero result ends the watching: the timer stops and no later call waits again.
    m_reaped = true;
    m_look->stop();
    // In this case no ended_with is emitted and the watch is not deleted here; it stays until its
    // parent goes.
    if (r != pid_t(m_pid)) {
        // Collected elsewhere: its end is not known here.
        follow();
        return;
    }
    finish(status);
}

void child_watch::finish(int status)
{
    // What it wrote comes first, then how it ended.
    for (stream &st : m_streams)
        follow(st, true);
    // A status that is neither an exit nor a signal leaves how empty, bad false and exit_code -1.
    child_end end;
    if (WIFEXITED(status)) {
        end.exit_code = WEXITSTATUS(status);
        end.how = QStringLiteral("終了ステータス %1").arg(end.exit_code);
        end.bad = end.exit_code != 0;
    } else if (WIFSIGNALED(status)) {
        end.how = QStringLiteral("シグナル %1 (%2)").arg(WTERMSIG(status)).arg(QString::fromLocal8Bit(::strsignal(WTERMSIG(status))));
        end.bad = true;
    }
    // All of it is in the log: its files are of no more use.
    for (stream &st : m_streams) {
        if (st.fd >= 0)
            ::close(st.fd);
        st.fd = -1;
        // The files are kept once the cap was passed (m_lines 201 or more), because the log lacks
        // part of the output; at exactly 200 lines they are removed.
        if (m_lines <= child_output_lines && !st.path.isEmpty())
            QFile::remove(st.path);
    }
    emit ended_with(end);
    // Deleted on the next return to the event loop, so receivers of ended_with can still use the
    // watch.
    deleteLater();
}

}  // namespace pavlune
