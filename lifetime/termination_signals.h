// SIGTERM, SIGINT and SIGHUP (a service manager, Ctrl-C in a terminal, the
// end of a session) turned into a Qt signal on the event loop's thread, so
// the program ends through its own code: a save is never cut halfway and a
// stop under way can finish first.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace pavlune {

// SIGPIPE no longer ends the program (`pavlune 2>&1 | tee night.txt` whose
// reader ended): a write to a closed pipe fails with EPIPE instead, and the
// writer stops writing there. Left as it is when the program was started
// with SIGPIPE ignored.
void survive_broken_pipes();

// Standard input, output or error closed by whoever started the program
// (`pavlune --headless --arm >&- 2>&-`) are opened on /dev/null, first
// thing: otherwise the next descriptor the program opens (the signal
// socket, the log, the port) takes the number 2, and every line meant for
// standard error is written into it.
void open_missing_standard_streams();

class termination_signals : public QObject {
    Q_OBJECT

public:
    // Catches the three signals from now on, except one that was ignored
    // when the program started (nohup's SIGHUP), which stays ignored and
    // is said once in the log. While nothing is connected to
    // received(), a signal ends the event loop. One object at a time.
    explicit termination_signals(QObject *parent = nullptr);
    // The signals' former handling comes back.
    ~termination_signals() override;

signals:
    // sender_pid: the process that sent it (kill, the guardian), 0 when
    // none did (a terminal's Ctrl-C, the end of a session).
    void received(int signal_number, qint64 sender_pid);

private:
    void read_signal();

    QSocketNotifier *m_notifier = nullptr;
};

}  // namespace pavlune
