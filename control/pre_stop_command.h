// The command started before the auto-stop halts the mount.
#pragma once

#include <QString>

#include "nightlog/child_process.h"

#include <functional>

class QObject;

namespace pavlune {

// Why the command line could not be started, checked before the night: an
// empty line, a program that is not there, not a file, or not executable.
// A program named without a folder is looked for on PATH as the started
// process would look for it; one with a folder is taken relative to the
// current directory. Empty when it can be started.
QString pre_stop_command_problem(const QString &command_line);

// Lines of a command's output kept in pavlune.log; the rest stays in its
// output files in the folder.
inline constexpr int pre_stop_output_lines = child_output_lines;

// Splits the command line into program and arguments as a shell splits
// words (blanks, double quotes) and starts it, with no shell in between: a
// command line is never interpreted beyond that. Returns the reason when it
// could not be started, empty when it was; pid, when given, receives the
// started process's id.
//
// The command runs on its own; nothing waits for it and nothing ends it
// (see child_process.h). Its standard output and error go to pavlune.log
// line by line, with a prefix, at most pre_stop_output_lines lines; never
// to this program's standard error. When it ends, its exit status, or the
// signal that ended it, goes to pavlune.log with its pid; ended_badly is
// then called with a text for the user when that status is not 0. The
// watching ends with context (the command goes on); without a context it
// ends when the command does.
QString start_pre_stop_command(const QString &command_line, qint64 *pid = nullptr, QObject *context = nullptr,
                               std::function<void(const QString &)> ended_badly = {});

}  // namespace pavlune
