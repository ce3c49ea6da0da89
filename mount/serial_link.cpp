#include "mount/serial_link.h"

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

void serial_link::send(quint8 mode_byte)
{
    // The port as it is configured now; later changes count for later sends.
    m_waiting.enqueue({m_port, mode_byte});
    if (!m_sender)
        start_next();
}

void serial_link::start_next()
{
    if (m_waiting.isEmpty())
        return;
    const auto [port, mode_byte] = m_waiting.dequeue();
    // A new thread for each send: one at a time, so commands reach the line
    // in the order they were given, and each runs with the program's rights
    // as they are when it is sent.
    m_sender = QThread::create([this, port, mode_byte] {
        const QString failure = port.send_tracking(mode_byte);
        const qint64 at = m_clock();  // the bytes have left, or the send was given up
        // Delivered on the link's own thread; dropped if the link is gone.
        QMetaObject::invokeMethod(this, [this, mode_byte, failure, at] {
            m_sender->wait();
            delete m_sender;
            m_sender = nullptr;
            emit sent(mode_byte, failure, at);
            start_next();
        }, Qt::QueuedConnection);
    });
    m_sender->setObjectName(QStringLiteral("serial send"));
    m_sender->start();
}

}  // namespace pavlune
