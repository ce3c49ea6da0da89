// The command started before the auto-stop halts the mount.
#pragma once

#include <QString>

namespace pavlune {

// Why the command line could not be started, checked before the night: an
// empty line, a program that is not there, not a file, or not executable.
// A program named without a folder is looked for on PATH as the started
// process would look for it; one with a folder is taken relative to the
// current directory. Empty when it can be started.
QString pre_stop_command_problem(const QString &command_line);

// Splits the command line into program and arguments as a shell splits
// words (blanks, double quotes) and starts it detached, with no shell in
// between: a command line is never interpreted beyond that. Returns the
// reason when it could not be started, empty when it was; pid, when given,
// receives the started process's id.
QString start_pre_stop_command(const QString &command_line, qint64 *pid = nullptr);

}  // namespace pavlune
