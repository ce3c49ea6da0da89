#include "mount/serial_link.h"

#include <QFileInfo>
#include <QMetaObject>
#include <QSerialPort>
#include <QThread>

#include <algorithm>
#include <chrono>

namespace pavlune {

serial_link::~serial_link()
{
    if (!m_sender)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ending = true;
        m_jobs.clear();
    }
    m_wake.notify_one();
    m_sender->wait();
    delete m_sender;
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
    queued_job job;
    job.mode_byte = mode_byte;
    queue(std::move(job));
}

void serial_link::send_by_hand(quint8 mode_byte)
{
    queued_job job;
    job.mode_byte = mode_byte;
    job.listen = true;
    queue(std::move(job));
}

void serial_link::begin_check(bool learn)
{
    queued_job job;
    job.check = true;
    job.learn = learn;
    queue(std::move(job));
}

void serial_link::queue(queued_job job)
{
    // The port, the mount's answers and the clock as they are now; later
    // changes count for later jobs.
    job.port = m_port;
    job.answers = m_answers;
    job.clock = m_clock;
    job.asked = job.check && job.learn ? ++m_asked : m_asked_reported;
    start_sender();
    ++m_unreported;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void serial_link::start_sender()
{
    if (m_sender)
        return;
    // One thread for the link's life, a QThread as the port's notifiers
    // need one: the jobs reach the line in the order they were given, and
    // a check opens the port only once the command before it has closed it.
    m_sender = QThread::create([this] { work(); });
    m_sender->setObjectName(QStringLiteral("serial sender"));
    m_sender->start();
}

void serial_link::hold_port()
{
    // Only while nothing is under way or waiting: a job of its own opens
    // the port as it always does.
    if (m_unreported > 0)
        return;
    start_sender();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Opened as the automatic stop needs it: for reading too on a mount
        // that answered at arming.
        m_hold = hold_request{m_port, m_answers};
    }
    m_wake.notify_one();
}

void serial_link::let_go_of_port()
{
    if (!m_sender)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold.reset();
        m_let_go = true;
    }
    m_wake.notify_one();
}

void serial_link::work()
{
    // The port held for the next job: the device it is, and whether it was
    // opened for reading too. A port that would not open is held as none
    // for as long: the job that comes runs as any other and reports why.
    QSerialPort held;
    QString held_device;
    bool held_reads = false;
    bool holding = false;
    QDeadlineTimer hold_ends;
    // What the latest check that asked the mount learned, and its number.
    quint64 learned_by = 0;
    mount_answers learned = mount_answers::none;

    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_ending) {
        if (!m_jobs.empty()) {
            queued_job job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            // What a check given before the command learned counts for it,
            // though it was given with what was known then.
            if (!job.check && learned_by > job.asked)
                job.answers = learned;
            // The held port serves the job only when the job would have
            // opened the same device the same way.
            const bool fits = holding && held.isOpen() && !job.check && job.port.device() == held_device
                              && (job.answers != mount_answers::none || job.listen) == held_reads;
            if (!fits && held.isOpen())
                held.close();
            holding = false;
            const job_result result = run_job(job, fits ? &held : nullptr, held_device);
            if (held.isOpen())
                held.close();
            if (job.check && job.learn && result.probe) {
                learned_by = job.asked;
                learned = result.probe->answers;
            }
            // Delivered on the link's own thread; dropped if the link is gone.
            QMetaObject::invokeMethod(this, [this, job, result] { job_done(job, result); }, Qt::QueuedConnection);
            lock.lock();
            continue;
        }
        if (m_let_go || (holding && hold_ends.hasExpired())) {
            m_let_go = false;
            if (holding) {
                holding = false;
                lock.unlock();
                if (held.isOpen())
                    held.close();
                lock.lock();
            }
            continue;
        }
        if (m_hold) {
            const hold_request hold = std::move(*m_hold);
            m_hold.reset();
            // A hold under way is kept as it is, its time not lengthened.
            if (holding)
                continue;
            lock.unlock();
            held_device.clear();
            hold.port.open_for_command(held, hold.answers, false, &held_device);
            lock.lock();
            holding = true;
            held_reads = hold.answers != mount_answers::none;
            hold_ends.setRemainingTime(hold_limit_ms);
            continue;
        }
        if (holding)
            m_wake.wait_for(lock, std::chrono::milliseconds(std::max<qint64>(hold_ends.remainingTime(), 0)));
        else
            m_wake.wait(lock);
    }
    lock.unlock();
    if (held.isOpen())
        held.close();
}

serial_link::job_result serial_link::run_job(const queued_job &job, QSerialPort *port, const QString &held_device)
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
                                                    job.clock);
    else
        result.failure =
            job.port.send_tracking(job.mode_byte, job.answers, job.listen, &result.reply, &left_at, job.clock);
    // When the bytes left (the mount's word is read after), or when the
    // send was given up.
    result.at = left_at != 0 ? left_at : job.clock();
    return result;
}

void serial_link::job_done(const queued_job &job, const job_result &result)
{
    --m_unreported;
    if (!job.check) {
        m_reply = result.reply;
        emit sent(job.mode_byte, result.failure, result.at);
        return;
    }
    if (job.learn)
        m_asked_reported = job.asked;
    QString note;
    if (result.probe) {
        // What the mount answers counts from here on, for the commands
        // given after the check too, though they were given with what was
        // known then (the sender puts it in their place).
        m_answers = result.probe->answers;
        note = result.probe->note();
    }
    emit checked(result.failure, note);
    // The mode the mount told is its tracking now: the status follows
    // it, whatever an earlier night last said.
    if (result.probe && result.probe->answers == mount_answers::echo_and_mode && result.probe->mode)
        emit status_reported(*result.probe->mode == 0 ? mount_state::stopped : mount_state::tracking);
}

}  // namespace pavlune
