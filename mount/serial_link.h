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
    void send_by_hand(quint8 mode_byte) override;
    QString learn_answers() override;
    mount_answers answers() const override { return m_answers; }
    void take_answers(mount_answers answers) override { m_answers = answers; }
    QString answers_note() const override;

    const mount_link &port() const { return m_port; }
    QString device_missing() const override;
    port_seen seen_port() const override { return m_port.seen(); }
    void expect_port(const port_seen &seen) override { m_port.expect(seen); }

private:
    // One command waiting for its turn: the port it was given, what the
    // mount was known to answer then, and whether to listen on a mount
    // that did not answer at arming.
    struct queued_send {
        mount_link port;
        quint8 mode_byte = 0;
        mount_answers answers = mount_answers::none;
        bool listen = false;
    };
    void queue(quint8 mode_byte, bool listen);
    void start_next();

    mount_link m_port;
    mount_answers m_answers = mount_answers::none;  // as learned at arming
    QQueue<queued_send> m_waiting;
    QThread *m_sender = nullptr;  // the send under way, if any
};

}  // namespace pavlune
