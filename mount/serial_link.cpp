#include "mount/serial_link.h"

#include <QFileInfo>
#include <QMetaObject>
#include <QThread>

namespace pavlune {

serial_link::~serial_link()
{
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

QString serial_link::learn_answers()
{
    // Asked with the port as it is configured now, on this thread: the
    // arming waits for it (a second for a mount that answers nothing, two
    // for one that answers the echo but not 't').
    const mount_probe probe = m_port.probe_answers();
    m_answers = probe.answers;
    return probe.note();
}

QString serial_link::device_missing() const
{
    // Only whether the device is there: the port is not opened, so the
    // look takes nothing from the mount or from another program.
    const QString device = m_port.device();
    if (device.isEmpty() && m_port.link_vanished())
        return QStringLiteral("ポート %1 がなくなりました: %2").arg(description(), m_port.vanished_link());
    if (device.isEmpty() && !m_port.changed_device().isEmpty())
        return QStringLiteral("ポート %1 は使えません: %2").arg(description(), m_port.changed_device());
    if (!device.isEmpty() && !QFileInfo::exists(device))
        return QStringLiteral("ポート %1 のデバイス %2 が見当たりません。USB シリアルアダプターがつながっているか確かめてください。"
                              "このままでは自動停止を送れません。")
            .arg(description(), device);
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
    queue(mode_byte, false);
}

void serial_link::send_by_hand(quint8 mode_byte)
{
    queue(mode_byte, true);
}

void serial_link::queue(quint8 mode_byte, bool listen)
{
    // The port and the mount's answers as they are now; later changes
    // count for later sends.
    m_waiting.enqueue({m_port, mode_byte, m_answers, listen});
    if (!m_sender)
        start_next();
}

void serial_link::start_next()
{
    if (m_waiting.isEmpty())
        return;
    const queued_send next = m_waiting.dequeue();
    // A new thread for each send: one at a time, so commands reach the line
    // in the order they were given, and each runs with the program's rights
    // as they are when it is sent.
    m_sender = QThread::create([this, next] {
        mount_word word;
        qint64 left_at = 0;
        const QString failure = next.port.send_tracking(next.mode_byte, next.answers, next.listen, &word, &left_at,
                                                        m_clock);
        // When the bytes left (the mount's word is read after), or when the
        // send was given up.
        const qint64 at = left_at != 0 ? left_at : m_clock();
        const quint8 mode_byte = next.mode_byte;
        // Delivered on the link's own thread; dropped if the link is gone.
        QMetaObject::invokeMethod(this, [this, mode_byte, failure, at, word] {
            m_sender->wait();
            delete m_sender;
            m_sender = nullptr;
            m_word = word;
            emit sent(mode_byte, failure, at);
            start_next();
        }, Qt::QueuedConnection);
    });
    m_sender->setObjectName(QStringLiteral("serial send"));
    m_sender->start();
}

}  // namespace pavlune
