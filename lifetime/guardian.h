// The window's guardian: a second copy of the program, `pavlune --headless
// --guard PID`, started when the window arms. It lives apart from the
// window's terminal and session, waits for the window's process to end, and
// then takes up the night the window left on disk (if any). A window killed,
// crashed or cut from its display still stops the mount at its minute.
#pragma once

#include <QDir>
#include <QObject>
#include <QString>

#include <functional>

class QSocketNotifier;
class QTimer;

namespace pavlune {

// Starts `program --headless --guard watched_pid` in folder: its own
// session, standard input, output and error on /dev/null (its lines go to
// pavlune.log), nothing else of this process's open. Its end is collected
// and logged while parent lives. Returns its process id, or 0 with *why
// when it could not be started.
// ended, when given, is called (on parent's thread) once the guardian has
// ended.
qint64 start_guardian(const QString &program, const QDir &folder, qint64 watched_pid, QString *why,
                      QObject *parent, std::function<void()> ended = {});

// True while the process runs (a process that has ended but is not yet
// collected counts as ended only where the system can tell; see
// process_end_watch for the exact moment).
bool process_running(qint64 pid);

// The guardian's side: cuts the process loose from the terminal and the
// session it was started from (a session of its own, standard input and
// output and error on /dev/null).
void detach_from_session();

// Tells, through the event loop and without polling, when a process ends:
// it waits on a pidfd for it. Where the system has no pidfd, it looks once a
// second instead.
class process_end_watch : public QObject {
    Q_OBJECT

public:
    process_end_watch(qint64 pid, QObject *parent = nullptr);
    ~process_end_watch() override;
    // True once the process is known to have ended (also when it had ended
    // before the watch began).
    bool ended() const { return m_ended; }
    // Sends the process a signal while it has not been seen to end; false
    // when it could not be sent.
    bool send_signal(int signal);

signals:
    void process_ended();

private:
    void end_seen();

    qint64 m_pid;
    int m_pidfd = -1;
    bool m_ended = false;
    QSocketNotifier *m_notifier = nullptr;
    QTimer *m_fallback = nullptr;
};

}  // namespace pavlune
