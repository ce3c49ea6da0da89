#include "control/pre_stop_command.h"

#include <QProcess>

namespace pavlune {

QString start_pre_stop_command(const QString &command_line, qint64 *pid)
{
    QStringList words = QProcess::splitCommand(command_line);
    if (words.isEmpty())
        return QStringLiteral("停止前のコマンドが空です。");
    QProcess process;
    process.setProgram(words.takeFirst());
    process.setArguments(words);
    if (!process.startDetached(pid))
        return QStringLiteral("停止前のコマンド「%1」を起動できません: %2").arg(command_line, process.errorString());
    return {};
}

}  // namespace pavlune
