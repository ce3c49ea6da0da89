#include "control/pre_stop_command.h"

#include "nightlog/log.h"
#include "nightlog/night_log.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace pavlune {

namespace {

QString empty_command()
{
    return QStringLiteral("停止前のコマンドが空です。コマンドを入れるか、"
                          "「下記のコマンドを実行してから停止する」のチェックを外してください。");
}

}  // namespace

QString pre_stop_command_problem(const QString &command_line)
{
    const QStringList words = QProcess::splitCommand(command_line);
    if (words.isEmpty())
        return empty_command();
    const QString program = words.first();
    if (!program.contains(QLatin1Char('/'))) {
        if (QStandardPaths::findExecutable(program).isEmpty())
            return QStringLiteral("停止前のコマンドのプログラム「%1」が見つかりません (PATH のどのフォルダーにもありません)。"
                                  "名前を確かめるか、/usr/local/bin/%1 のようにフォルダーから書いてください。")
                .arg(program);
        return {};
    }
    const QFileInfo file(program);
    if (!file.exists())
        return QStringLiteral("停止前のコマンドのプログラム「%1」がありません。ファイルの場所と名前を確かめてください。")
            .arg(file.absoluteFilePath());
    if (file.isDir())
        return QStringLiteral("停止前のコマンドの「%1」はフォルダーです。その中の実行するファイルを書いてください。")
            .arg(file.absoluteFilePath());
    if (!file.isExecutable())
        return QStringLiteral("停止前のコマンドのプログラム「%1」は実行できません (実行の許可がありません)。"
                              "端末で chmod +x \"%1\" を実行してください。")
            .arg(file.absoluteFilePath());
    return {};
}

namespace {

// Watches one started command: reads its output into the log and reaps it.
class command_watch : public QObject {
public:
    command_watch(pid_t pid, int out_fd, int err_fd, const QString &name,
                  std::function<void(const QString &)> ended_badly, QObject *parent)
        : QObject(parent), m_pid(pid), m_name(name), m_ended_badly(std::move(ended_badly))
    {
        m_streams[0].fd = out_fd;
        m_streams[0].label = QStringLiteral("出力");
        m_streams[1].fd = err_fd;
        m_streams[1].label = QStringLiteral("エラー出力");
        for (stream &st : m_streams) {
            st.notifier = new QSocketNotifier(st.fd, QSocketNotifier::Read, this);
            connect(st.notifier, &QSocketNotifier::activated, this, [this, &st] { read(st); });
        }
        // The end is looked for a few times a second, for this child only,
        // so that no other part's children are reaped here.
        m_reap = new QTimer(this);
        m_reap->setInterval(200);
        connect(m_reap, &QTimer::timeout, this, &command_watch::reap);
        m_reap->start();
    }
    ~command_watch() override
    {
        for (stream &st : m_streams)
            close_stream(st);
    }

private:
    struct stream {
        int fd = -1;
        QString label;
        QByteArray partial;
        QSocketNotifier *notifier = nullptr;
    };

    void close_stream(stream &st)
    {
        if (st.fd < 0)
            return;
        delete st.notifier;
        st.notifier = nullptr;
        ::close(st.fd);
        st.fd = -1;
    }

    void log_line(const stream &st, const QByteArray &line)
    {
        if (m_lines >= pre_stop_output_lines) {
            if (m_lines++ == pre_stop_output_lines)
                qCInfo(lc_command).noquote()
                    << QStringLiteral("「%1」(%2) の出力が %3 行を超えました。ここから先は記録しません。")
                           .arg(m_name).arg(m_pid).arg(pre_stop_output_lines);
            return;
        }
        ++m_lines;
        qCInfo(lc_command).noquote()
            << QStringLiteral("「%1」(%2) %3: %4").arg(m_name).arg(m_pid).arg(st.label, QString::fromLocal8Bit(line));
    }

    void read(stream &st)
    {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(st.fd, buf, sizeof buf);
            if (n > 0) {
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
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            // The end of the stream.
            if (!st.partial.isEmpty())
                log_line(st, st.partial);
            st.partial.clear();
            close_stream(st);
            done_if_over();
            return;
        }
    }

    void reap()
    {
        int status = 0;
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == 0)
            return;
        m_reap->stop();
        if (r == m_pid) {
            // What is left in the pipes comes first.
            for (stream &st : m_streams)
                if (st.fd >= 0)
                    read(st);
            report_end(status);
        }
        m_reaped = true;
        done_if_over();
    }

    void report_end(int status)
    {
        QString how;
        bool bad = true;
        if (WIFEXITED(status)) {
            how = QStringLiteral("終了ステータス %1").arg(WEXITSTATUS(status));
            bad = WEXITSTATUS(status) != 0;
        } else if (WIFSIGNALED(status)) {
            how = QStringLiteral("シグナル %1 (%2)").arg(WTERMSIG(status)).arg(QString::fromLocal8Bit(::strsignal(WTERMSIG(status))));
        } else {
            return;
        }
        const QString event = QStringLiteral("停止前のコマンド「%1」(プロセス番号 %2) が終わりました: %3").arg(m_name).arg(m_pid).arg(how);
        if (!bad) {
            qCInfo(lc_stop).noquote() << event;
            return;
        }
        qCWarning(lc_stop).noquote() << event;
        if (m_ended_badly)
            m_ended_badly(QStringLiteral("停止前のコマンド「%1」が %2 で終わりました。うまくいかなかったようです。"
                                         "その出力は %3 にあります。追尾の停止はコマンドの結果を待たずに行います。")
                              .arg(m_name, how, night_log_file_name));
    }

    void done_if_over()
    {
        if (m_reaped && m_streams[0].fd < 0 && m_streams[1].fd < 0)
            deleteLater();
    }

    pid_t m_pid;
    QString m_name;
    std::function<void(const QString &)> m_ended_badly;
    stream m_streams[2];
    QTimer *m_reap = nullptr;
    int m_lines = 0;
    bool m_reaped = false;
};

QString spawn_failure(const QString &command_line, int error)
{
    return QStringLiteral("停止前のコマンド「%1」を起動できません: %2").arg(command_line, QString::fromLocal8Bit(std::strerror(error)));
}

}  // namespace

QString start_pre_stop_command(const QString &command_line, qint64 *pid, QObject *context,
                               std::function<void(const QString &)> ended_badly)
{
    const QStringList words = QProcess::splitCommand(command_line);
    if (words.isEmpty())
        return empty_command();
    // The program as the check before the night found it.
    const QString program = words.first().contains(QLatin1Char('/')) ? words.first()
                                                                     : QStandardPaths::findExecutable(words.first());
    if (program.isEmpty())
        return spawn_failure(command_line, ENOENT);

    std::vector<QByteArray> args;
    for (const QString &w : words)
        args.push_back(QFile::encodeName(w));
    std::vector<char *> argv;
    for (QByteArray &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        const int e = errno;
        for (int fd : {out[0], out[1], err[0], err[1]})
            if (fd >= 0)
                ::close(fd);
        return spawn_failure(command_line, e);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    pid_t child = 0;
    const QByteArray path = QFile::encodeName(program);
    const int spawned = ::posix_spawn(&child, path.constData(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return spawn_failure(command_line, spawned);
    }
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    ::fcntl(err[0], F_SETFL, O_NONBLOCK);
    new command_watch(child, out[0], err[0], QFileInfo(program).fileName(), std::move(ended_badly), context);
    if (pid)
        *pid = child;
    return {};
}

}  // namespace pavlune
