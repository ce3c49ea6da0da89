// The serial link to the mount's controller and its two tracking commands.
//
// The port is configured once at start-up and opened only around one
// command, so other programs may use it in between. A command is the byte
// 'T' (0x54) and a mode byte; nothing is read back.
#pragma once

#include "settings/config_record.h"

#include <QString>
#include <QtGlobal>

namespace pavlune {

inline constexpr quint8 tracking_off = 0x00;
inline constexpr quint8 tracking_on = 0x02;

class mount_link {
public:
    // Takes the port number from the settings (other_port rounded, halves to
    // even, when port_choice is 4; port_choice itself otherwise) and the line
    // settings 9600 baud, 8 data bits, no parity, 1 stop bit. The port stays
    // closed; a number that cannot be used is reported when a command is sent.
    void open_mount_port(const config_record &config);

    double port_number() const { return m_port; }

    // The device behind the port number: the entry comN in the current
    // directory when there is one (a link to a USB adapter, say), otherwise
    // /dev/ttyS(N-1). Empty when the number is no usable port number.
    QString device() const;

    // Opens the port, sends 'T' and the mode byte, waits until both bytes
    // have left and closes the port. Returns the reason when the command did
    // not reach the line, empty when it did.
    QString send_tracking(quint8 mode_byte) const;

private:
    double m_port = 1;  // port number as configured, not yet checked
};

}  // namespace pavlune
