// The programs the night starts: the user's pre-stop and after-stop
// commands and the window's guardian. One runner for all of them:
//
// - the child starts with only standard input, output and error open
//   (nothing of this program's: not the mount's line, not the INDI
//   connection, not the log);
// - its output goes to files of its own in the folder, never to a pipe, so
//   a command that outlives this program keeps running and writing; while
//   this program runs, what it writes is followed into pavlune.log line by
//   line, and the files are removed once it has ended and all of it is in
//   the log;
// - nothing kills it: not this program's end, not its own output;
// - its end (exit status or signal) is logged when seen.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <string>
#include <utility>
#include <vector>

class QTimer;

namespace pavlune {

// Lines of one child's output kept in pavlune.log; past that, its files
// stay in the folder with the rest.
inline constexpr int child_output_lines = 200;

// The files a child's standard output and error go to, in folder, by its
// process id.
QString child_output_file(const QString &folder, qint64 pid);
QString child_error_file(const QString &folder, qint64 pid);

struct child_launch {
    QString program;          // the file to run: a path, already looked up
    QStringList arguments;    // after the program's name
    QString name;             // the name the log gives it: the program's file name
    QStringList environment;  // NAME=value added to this program's environment
    // A session of its own: the terminal's hangup and Ctrl-C do not reach it.
    bool own_session = false;
    // Output into files in folder, followed into pavlune.log; otherwise
    // standard output and error go to /dev/null.
    bool follow_output = true;
    QString folder;  // where the output files go and the child runs; empty: the current directory
};

struct child_end {
    QString how;       // "終了ステータス 3" or "シグナル 9 (Killed)"
    bool bad = false;  // a status other than 0, or a signal
    int exit_code = -1;
};

// Watches one started child until it ends: follows its output into the log
// and collects its end. Ends with its parent object; the child goes on.
class child_watch : public QObject {
    Q_OBJECT

public:
    qint64 pid() const { return m_pid; }
    bool ended() const { return m_reaped; }

    // Waits up to ms for the child to end, following its output; true when
    // it ended. For the end of the program, where a command's result is
    // still worth a few seconds.
    bool wait_for_end(int ms);

signals:
    void ended_with(const pavlune::child_end &end);

private:
    friend child_watch *start_child(const child_launch &, QObject *, QString *);
    child_watch(qint64 pid, const QString &name, int out_fd, int err_fd, QObject *parent);
    ~child_watch() override;

    struct stream {
        int fd = -1;
        QString label;
        QString path;
        QByteArray partial;
    };
    void follow();
    void follow(stream &st, bool to_end);
    void log_line(const stream &st, const QByteArray &line);
    void look_for_end();
    void finish(int status);

    qint64 m_pid;
    QString m_name;
    stream m_streams[2];
    QTimer *m_look = nullptr;
    int m_lines = 0;
    bool m_reaped = false;
};

// Starts the child as described. Returns its watch (a child of parent), or
// nullptr with *why set when it could not be started.
child_watch *start_child(const child_launch &launch, QObject *parent, QString *why);

// How a program is started, for every program this one starts: standard
// input from /dev/null, standard output and error to the descriptors given
// (/dev/null for -1), nothing else of this program's open (not the mount's
// line, not a server's socket, not a lock, whoever opened it and however),
// the signals as a freshly started program has them (this program's
// ignored SIGPIPE or blocked signals are not handed on), in folder (empty:
// here), in a session or a process group of its own when asked.
struct spawn_request {
    char *const *argv = nullptr;  // argv[0] is the file to run, a path
    char *const *envp = nullptr;  // nullptr: this program's environment
    int out_fd = -1;
    int err_fd = -1;
    QString folder;
    bool own_session = false;
    bool own_group = false;
};
// 0 with *pid set, or the errno of the failure.
int spawn_program(const spawn_request &request, qint64 *pid);

// Why the program a command line starts with cannot be started, told of
// the command as named ("停止前のコマンド", "安全確認コマンド"): not found on
// PATH, not there, a folder, not executable; empty when it can, or when the
// line is empty (the caller says that in its own words).
QString program_problem(const QString &command_line, const QString &named);

// The process's sockets, each as its descriptor and the kernel's name for
// it (its inode: a descriptor number closed and opened again names another).
using open_socket = std::pair<int, std::string>;
std::vector<open_socket> open_sockets();
// The sockets opened since before was taken, each now marked close-on-exec:
// a library that opens its sockets without it (libindi's client) hands
// nothing on to a program started later by whatever means.
std::vector<int> close_new_sockets_on_exec(const std::vector<open_socket> &before);

}  // namespace pavlune
