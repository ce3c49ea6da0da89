// The serial link to the mount's controller and its two tracking commands.
//
// The port is configured once at start-up and opened only around one
// command, so other programs may use it in between. A command is the byte
// 'T' (0x54) and a mode byte; nothing is read back.
#pragma once

#include "mount/tracking_link.h"
#include "settings/config_record.h"

#include <QString>
#include <QtGlobal>

namespace pavlune {

class mount_link {
public:
    // Takes the port number from the settings (other_port rounded, halves to
    // even, when port_choice is 4; port_choice itself otherwise) and the line
    // settings 9600 baud, 8 data bits, no parity, 1 stop bit. The port stays
    // closed; a number that cannot be used is reported when a command is sent.
    void open_mount_port(const config_record &config);

    double port_number() const { return m_port; }
    // The port chosen by name (its stable path), empty for the Com number.
    const QString &named_device() const { return m_named; }

    // The port chosen by name when there is one. Otherwise the device
    // behind the port number: the entry comN in the current
    // directory when there is one (a link to a USB adapter, say), otherwise
    // /dev/ttyS(N-1). Empty when the number is no usable port number, and
    // when comN was there earlier in this run and is gone (link_vanished):
    // the built-in port is used only for a number that never had a link.
    QString device() const;

    // comN was seen in this run and is no longer there.
    bool link_vanished() const;
    // The device is the built-in /dev/ttyS(N-1): there is no comN here and
    // there never was in this run.
    bool built_in_port() const;

    // "COM3 (/dev/ttyUSB0)": the port and the device it stands for, with a
    // note when there is no comN here and the built-in port is meant.
    QString description() const;

    // Opens the port and closes it again, sending nothing. Returns the
    // reason when it cannot be opened, empty when it can.
    QString check_port() const;

    // Opens the port, sends 'T' and the mode byte, waits until both bytes
    // have left and closes the port, all within send_limit_ms. Returns the
    // reason when the command did not reach the line, empty when it did.
    // Blocks its caller for up to that long: the serial link runs it on a
    // thread of its own.
    QString send_tracking(quint8 mode_byte) const;

    static constexpr int send_limit_ms = 2000;

    // Why the port number cannot be used, said wherever a send is refused for it.
    QString unusable_number() const;
    QString vanished_link() const;

private:

    double m_port = 1;  // port number as configured, not yet checked
    QString m_named;    // the port chosen by name, which the number yields to
};

}  // namespace pavlune
