// A safety command of the user's as a sky monitor: a rain or cloud sensor
// read by a script, a web page looked at by curl. It is run every few
// seconds; its exit status says how the sky stands and its first line of
// output why.
#pragma once

#include "weather/sky_source.h"

#include <QByteArray>
#include <QString>

#include <sys/types.h>

class QSocketNotifier;
class QTimer;

namespace pavlune {

// Runs of the command in a row that gave no answer before the monitor is
// counted as lost.
inline constexpr int safety_no_answers_lost = 3;

// One run's answer: exit status 0 safe, 1 unsafe; anything else (another
// status, a signal, a program that does not start, a run longer than the
// interval) is no answer.
struct safety_answer {
    bool answered = false;
    bool safe = false;
    QString line;  // the first line of its output, trimmed; for no answer, why
};

// Why the command line cannot be run, checked at arming while someone is
// there to mend it: an empty line, a program that is not there, not a
// file, or not executable. Empty when it can be run.
QString safety_command_problem(const QString &command_line);

// What an exit status (as waitpid gives it) and the output say.
safety_answer safety_answer_from(int wait_status, const QByteArray &output);

class safety_command : public sky_source {
    Q_OBJECT
public:
    // command_line: split into words as the pre-stop command is, started
    // with no shell; every_ms: from the start of one run to the next, and
    // the longest a run may take.
    safety_command(const QString &command_line, int every_ms, QObject *parent = nullptr);
    ~safety_command() override;

    void start() override;
    void stop() override;
    QString name() const override;

    // The process of the run under way, 0 when none.
    qint64 running_pid() const { return m_pid; }

private:
    // The interval's turn: a run still going has overrun and is ended;
    // the next one starts.
    void next_run();
    void launch();
    // A run under way: its output read, its end looked for.
    void read_output();
    void look_for_end();
    // Ends the run under way and every process of its group, and collects it.
    void end_run();
    void answered(const safety_answer &a);
    void no_answer(const QString &why);
    void close_output();

    QString m_command;
    int m_every_ms;
    QTimer *m_period;
    QTimer *m_look;
    QSocketNotifier *m_notifier = nullptr;
    pid_t m_pid = 0;
    int m_out_fd = -1;
    QByteArray m_output;
    int m_no_answers = 0;
};

}  // namespace pavlune
