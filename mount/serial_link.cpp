#include "mount/serial_link.h"

#include <QFileInfo>
#include <QMetaObject>
#include <QSerialPort>
#include <QThread>

#include <chrono>

namespace pavlune {

serial_link::~serial_link()
{
    let_go_of_port();
    if (m_sender) {
        m_sender->wait();
        delete m_sender;
    }
}

QString serial_link::arming_note() const
{
    if (!m_port.built_in_port())
        return {};
    return QStringLiteral("、送り先は内蔵のポート %1").arg(m_port.description());
}

QString serial_link::device_missing() const
{
    // Only whether the device is there: the port is not opened, so the
    // look takes nothing from the mount or from another program.
    const QString device = m_port.device();
    // A link gone or turned elsewhere: the reason names the link and what
    // became of it, so the port is named bare.
    if (device.isEmpty() && m_port.link_vanished())
        return QStringLiteral("ポート %1: %2").arg(m_port.name(), m_port.vanished_link());
    if (device.isEmpty() && !m_port.changed_device().isEmpty())
        return QStringLiteral("ポート %1 は使えません: %2。").arg(m_port.name(), m_port.changed_device());
    if (!device.isEmpty() && !QFileInfo::exists(device)) {
        const QString advice = QStringLiteral("USB シリアルアダプターがつながっているか確かめてください。このままでは自動停止を送れません。");
        // A port chosen by name is its device: named once.
        if (!m_port.named_device().isEmpty())
            return QStringLiteral("ポート %1 が見当たりません。").arg(m_port.name()) + advice;
        return QStringLiteral("ポート %1 のデバイス %2 が見当たりません。").arg(description(), device) + advice;
    }
    return {};
}

QString serial_link::answers_note() const
{
    switch (m_answers) {
    case mount_answers::echo_and_mode:
        return QStringLiteral("架台は応答します (停止は追尾モードで確かめます)");
    case mount_answers::echo:
        return QStringLiteral("架台は応答します (追尾モードは知らせない架台です: 停止は「#」だけで確かめます)");
    case mount_answers::none:
        break;
    }
    return QStringLiteral("送るだけ: 架台からの応答はありません");
}

void serial_link::send(quint8 mode_byte)
{
    queue({m_port, false, false, mode_byte, m_answers, false});
}

void serial_link::send_by_hand(quint8 mode_byte)
{
    queue({m_port, false, false, mode_byte, m_answers, true});
}

void serial_link::begin_check(bool learn)
{
    queue({m_port, true, learn});
}

void serial_link::queue(const queued_job &job)
{
    // The port and the mount's answers as they are now; later changes
    // count for later jobs.
    m_waiting.enqueue(job);
    start_next();
}

void serial_link::start_next()
{
    // One at a time: a handler of sent() or checked() that gives a new job
    // finds the sender free, and the job after it waits its turn.
    if (m_waiting.isEmpty())
        return;
    if (m_sender && m_held) {
        // The sender holding the port takes the next job, while it still
        // takes one; otherwise the job waits until it has let go.
        {
            std::lock_guard<std::mutex> lock(m_held->mutex);
            if (m_held->taking && !m_held->let_go && !m_held->job)
                m_held->job = m_waiting.dequeue();
        }
        m_held->wake.notify_one();
        return;
    }
    if (m_sender)
        return;
    const queued_job next = m_waiting.dequeue();
    // A new thread for each job: one at a time, so commands reach the line
    // in the order they were given, a check opens the port only once the
    // command before it has closed it, and each runs with the program's
    // rights as they are when it runs.
    m_sender = QThread::create([this, next] {
        const job_result result = run_job(next, nullptr, {});
        // Delivered on the link's own thread; dropped if the link is gone.
        QMetaObject::invokeMethod(this, [this, next, result] { job_done(next, result); }, Qt::QueuedConnection);
    });
    m_sender->setObjectName(next.check ? QStringLiteral("serial check") : QStringLiteral("serial send"));
    m_sender->start();
}

serial_link::job_result serial_link::run_job(const queued_job &job, QSerialPort *port, const QString &held_device) const
{
    job_result result;
    if (job.check) {
        result.failure = job.port.check_port();
        if (result.failure.isEmpty() && job.learn) {
            result.probe = job.port.probe_answers();
            // The port that opened a moment ago would not open for the
            // question: that is the check's answer, and nothing is learned.
            if (!result.probe->failure.isEmpty()) {
                result.failure = result.probe->failure;
                result.probe.reset();
            }
        }
        return result;
    }
    qint64 left_at = 0;
    if (port)
        result.failure = job.port.send_on_open_port(*port, held_device, QDeadlineTimer(mount_link::send_limit_ms),
                                                    job.mode_byte, job.answers, job.listen, &result.reply, &left_at,
                                                    m_clock);
    else
        result.failure = job.port.send_tracking(job.mode_byte, job.answers, job.listen, &result.reply, &left_at, m_clock);
    // When the bytes left (the mount's word is read after), or when the
    // send was given up.
    result.at = left_at != 0 ? left_at : m_clock();
    return result;
}

void serial_link::hold_port()
{
    // Only while nothing else is under way or waiting: a job of its own
    // opens the port as it always does.
    if (m_sender || !m_waiting.isEmpty())
        return;
    auto held = std::make_shared<held_port>();
    m_held = held;
    // Opened as the automatic stop needs it: for reading too on a mount
    // that answered at arming.
    const mount_link port_now = m_port;
    const mount_answers answers = m_answers;
    m_sender = QThread::create([this, held, port_now, answers] {
        QSerialPort port;
        QString device;
        // A port that will not open is not held: the job that comes runs as
        // any other and reports why.
        const bool open = port_now.open_for_command(port, answers, false, &device).isEmpty();
        std::optional<queued_job> job;
        {
            std::unique_lock<std::mutex> lock(held->mutex);
            held->wake.wait_for(lock, std::chrono::milliseconds(hold_limit_ms),
                                [&] { return held->job.has_value() || held->let_go; });
            held->taking = false;
            job = std::move(held->job);
        }
        // The held port serves the job only when the job would have opened
        // the same device the same way.
        const bool fits = open && job && !job->check && job->port.device() == device
                          && (job->answers != mount_answers::none || job->listen) == (answers != mount_answers::none);
        if (!fits && port.isOpen())
            port.close();
        if (!job) {
            QMetaObject::invokeMethod(this, [this] { job_done(std::nullopt, {}); }, Qt::QueuedConnection);
            return;
        }
        const job_result result = run_job(*job, fits ? &port : nullptr, device);
        QMetaObject::invokeMethod(this, [this, next = *job, result] { job_done(next, result); }, Qt::QueuedConnection);
    });
    m_sender->setObjectName(QStringLiteral("serial held port"));
    m_sender->start();
}

void serial_link::let_go_of_port()
{
    if (!m_held)
        return;
    {
        std::lock_guard<std::mutex> lock(m_held->mutex);
        m_held->let_go = true;
    }
    m_held->wake.notify_one();
}

void serial_link::job_done(const std::optional<queued_job> &done, const job_result &result)
{
    m_sender->wait();
    delete m_sender;
    m_sender = nullptr;
    m_held.reset();
    if (!done) {
        // A held port let go of without a job.
        start_next();
        return;
    }
    const queued_job &job = *done;
    if (!job.check) {
        m_reply = result.reply;
        emit sent(job.mode_byte, result.failure, result.at);
    } else {
        QString note;
        if (result.probe) {
            // What the mount answers counts from here on, for the commands
            // given after the check too, though they wait in the queue
            // with what was known when they were given.
            m_answers = result.probe->answers;
            for (queued_job &later : m_waiting)
                later.answers = m_answers;
            note = result.probe->note();
        }
        emit checked(result.failure, note);
        // The mode the mount told is its tracking now: the status follows
        // it, whatever an earlier night last said.
        if (result.probe && result.probe->answers == mount_answers::echo_and_mode && result.probe->mode)
            emit status_reported(*result.probe->mode == 0 ? mount_state::stopped : mount_state::tracking);
    }
    start_next();
}

}  // namespace pavlune
