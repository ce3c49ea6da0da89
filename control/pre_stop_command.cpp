/*
 * Checks and starts the command run before the auto-stop halts the mount, returning an empty
 * string when it starts and a reason for the user otherwise. Both functions split the line with
 * QProcess::splitCommand. start_pre_stop_command then resolves the program, hands it to
 * start_child and connects to the returned watch. That connection logs the command's end and, when
 * the end was bad, passes a text to ended_badly.
 */
#include "control/pre_stop_command.h"

#include "nightlog/child_process.h"
#include "nightlog/log.h"
#include "nightlog/night_log.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <cstring>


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
    if (QProcess::splitCommand(command_line).isEmpty())
        return empty_command();
    return program_problem(command_line, QStringLiteral("停止前のコマンド"));
}

namespace {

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
    // findExecutable gives an empty string for a name not found on PATH. That case is reported
    // with the system text for ENOENT.
    if (program.isEmpty())
        return spawn_failure(command_line, ENOENT);

    child_launch launch;
    launch.program = program;
    launch.arguments = words.mid(1);
    launch.name = QFileInfo(program).fileName();
    QString why;
    child_watch *watch = start_child(launch, context, &why);
    if (!watch)
        return QStringLiteral("停止前のコマンド「%1」を起動できません: %2").arg(command_line, why);
    const QString name = launch.name;
    const qint64 child = watch->pid();
    // The watch is the connection's context, so the handler lasts as long as the watch. Name, pid
    // and callback are captured by value because the end comes after this function has returned.
    QObject::connect(watch, &child_watch::ended_with, watch, [name, child, ended_badly](const child_end &end) {
        const QString event = QStringLiteral("停止前のコマンド「%1」(プロセス番号 %2) が終わりました: %3").arg(name).arg(child).arg(end.how);
        if (!end.bad) {
            qCInfo(lc_stop).noquote() << event;
            return;
        }
        qCWarning(lc_stop).noquote() << event;
        if (ended_badly)
            ended_badly(QStringLiteral("停止前のコマンド「%1」が %2 で終わりました。うまくいかなかったようです。"
                                       "その出力は %3 にあります。追尾の停止はコマンドの結果を待たずに行います。")
                            .arg(name, end.how, night_log_file_name));
    });
    // pid is written only after a successful start. On any refusal it is left untouched.
    if (pid)
        *pid = child;
    return {};
}

}  // namespace pavlune
