// The mount on a serial line: the tracking_link over mount_link's port.
// Each send, and each check of the port, runs on the link's one sender
// thread, one after the other in the order they were given, so a device
// that does not take the bytes never holds the night's thread, and the port
// is never asked for while the program's own command still holds it.
#pragma once

#include "mount/mount_link.h"
#include "mount/tracking_link.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

class QSerialPort;
class QThread;

namespace pavlune {

class serial_link final : public tracking_link {
    Q_OBJECT

public:
    using tracking_link::tracking_link;
    // Drops the jobs not yet begun and waits for the one under way, which
    // ends within its time limits; the sender thread ends with it.
    ~serial_link() override;

    void open_mount_port(const config_record &config) override { m_port.open_mount_port(config); }
    QString description() const override { return m_port.description(); }
    QString check() override { return m_port.check_port(); }
    QString arming_note() const override;
    void send(quint8 mode_byte) override;
    void send_by_hand(quint8 mode_byte) override;
    // The check is a job in the queue of the sends, run on the sender's
    // thread: the port is opened only once the command before it has let
    // go of it.
    void begin_check(bool learn) override;
    // The sender opens the port and holds it for the next job, which it
    // then runs on the port it holds: the command's bytes leave without
    // the port's opening before them. A job the held port does not fit (a
    // check, a port changed since, a command that reads what the open port
    // cannot) runs as any other, once the held port is closed. Asked only
    // while no job is under way or waiting; a hold under way is kept as it is.
    void hold_port() override;
    void let_go_of_port() override;
    mount_answers answers() const override { return m_answers; }
    void take_answers(mount_answers answers) override { m_answers = answers; }
    QString answers_note() const override;

    const mount_link &port() const { return m_port; }
    QString device_missing() const override;
    port_seen seen_port() const override { return m_port.seen(); }
    void expect_port(const port_seen &seen) override { m_port.expect(seen); }

private:
    // One job waiting for its turn: a command or a check, with the port it
    // was given. A command has the mode byte, what the mount was known to
    // answer then, and whether to listen on a mount that did not answer at
    // arming; a check whether to ask the mount what it answers.
    struct queued_job {
        mount_link port;
        bool check = false;
        bool learn = false;
        quint8 mode_byte = 0;
        mount_answers answers = mount_answers::none;
        bool listen = false;
        // A check that asks what the mount answers: its number among them.
        // A command: how many of them had been reported when it was given;
        // what a later-reported one learned counts for the command instead
        // of answers.
        quint64 asked = 0;
        clock_source clock;  // the link's clock when it was given
    };
    // What a job found, handed back to the link's thread.
    struct job_result {
        QString failure;  // the command's failure, or the check's problem
        mount_reply reply;
        qint64 at = 0;
        std::optional<mount_probe> probe;  // a check that asked the mount
    };
    // The port hold_port() asked the sender to open, as the automatic stop
    // needs it.
    struct hold_request {
        mount_link port;
        mount_answers answers = mount_answers::none;
    };
    // A held port is let go of after this long without a job.
    static constexpr int hold_limit_ms = 3000;

    void queue(queued_job job);
    // Starts the sender thread, at the link's first job or hold.
    void start_sender();
    // The sender thread: runs the jobs in the order given, and holds the
    // port between a hold and the next job.
    void work();
    // Runs one job on the sender's thread; port: the port held open for
    // it, or nothing.
    static job_result run_job(const queued_job &job, QSerialPort *port, const QString &held_device);
    void job_done(const queued_job &job, const job_result &result);

    mount_link m_port;
    mount_answers m_answers = mount_answers::none;  // as learned at arming
    int m_unreported = 0;  // jobs given whose result has not come back
    quint64 m_asked = 0;           // checks given that ask what the mount answers
    quint64 m_asked_reported = 0;  // of them, reported
    QThread *m_sender = nullptr;  // waited for when the link ends

    // Shared with the sender, under m_mutex.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<queued_job> m_jobs;      // given and not yet begun
    std::optional<hold_request> m_hold;  // asked and not yet taken up
    bool m_let_go = false;               // the held port is to be closed
    bool m_ending = false;               // the link ends: no job is begun
};

}  // namespace pavlune
