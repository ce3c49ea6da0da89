// The mount on a serial line: the tracking_link over mount_link's port.
// Each send runs on a thread of its own, so a device that does not take
// the bytes never stops the window.
#pragma once

#include "mount/mount_link.h"
#include "mount/tracking_link.h"

#include <QQueue>

class QThread;

namespace pavlune {

class serial_link final : public tracking_link {
    Q_OBJECT

public:
    using tracking_link::tracking_link;
    // Waits for a send under way, which ends within its time limit.
    ~serial_link() override;

    void open_mount_port(const config_record &config) override { m_port.open_mount_port(config); }
    QString description() const override { return m_port.description(); }
    QString check() override { return m_port.check_port(); }
    QString arming_note() const override;
    void send(quint8 mode_byte) override;

    const mount_link &port() const { return m_port; }

private:
    void start_next();

    mount_link m_port;
    // Sends wait here while one is under way, with the port each was given.
    QQueue<std::pair<mount_link, quint8>> m_waiting;
    QThread *m_sender = nullptr;  // the send under way, if any
};

}  // namespace pavlune
