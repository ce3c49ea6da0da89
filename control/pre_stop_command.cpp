#include "control/pre_stop_command.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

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

QString start_pre_stop_command(const QString &command_line, qint64 *pid)
{
    QStringList words = QProcess::splitCommand(command_line);
    if (words.isEmpty())
        return empty_command();
    QProcess process;
    process.setProgram(words.takeFirst());
    process.setArguments(words);
    if (!process.startDetached(pid))
        return QStringLiteral("停止前のコマンド「%1」を起動できません: %2").arg(command_line, process.errorString());
    return {};
}

}  // namespace pavlune
