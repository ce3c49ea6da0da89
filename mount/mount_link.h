// The serial link to the mount's controller and its two tracking commands.
//
// The port is configured once at start-up and opened only around one
// command, so other programs may use it in between (the automatic stop's
// command finds it opened a moment ahead: open_for_command). A command is the byte
// 'T' (0x54) and a mode byte. Controllers of the answering kind answer
// every command with '#', the echo 'K' X with X and '#', and 't' with
// their tracking mode (0 off, 2 equatorial north, 3 equatorial south) and
// '#'; older ones answer the echo but not 't', simpler ones nothing.
#pragma once

#include "mount/tracking_link.h"
#include "settings/config_record.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>
#include <QtGlobal>

#include <optional>

class QSerialPort;

namespace pavlune {

// What the controller answered when asked at arming.
struct mount_probe {
    mount_answers answers = mount_answers::none;
    std::optional<quint8> mode;  // its tracking mode then, when it tells it
    QByteArray garbled;          // what came back when it was no answer to the echo
    QString failure;             // the port could not be used
    // For the arming line: "架台が応答しました (追尾モードを知らせます: いまは 2 赤道儀・北)".
    QString note() const;
};

// The tracking mode byte in words: "0 停止", "2 赤道儀・北", "3 赤道儀・南".
QString mode_text(quint8 mode);
// Bytes as the log shows what a mount sent: "41 42 0D".
QString hex_bytes(const QByteArray &bytes);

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

    // The port as a night armed on it saw it (the comN link and the device
    // it led to, or the port chosen by name): from now on, while the same
    // port is chosen, device() gives that device or none. A comN link that
    // was seen and is gone counts as vanished; one that leads elsewhere now,
    // or a comN that appeared where the built-in port was armed, as changed.
    void expect(const port_seen &seen);
    // The port as device() sees it now (or as expected, once expect() was
    // given it), for the night kept on disk.
    port_seen seen() const;
    // Why device() is empty because the comN link leads now to another
    // device than the night was armed with; empty otherwise.
    QString changed_device() const;

    // comN was seen in this run and is no longer there.
    bool link_vanished() const;
    // The device is the built-in /dev/ttyS(N-1): there is no comN here and
    // there never was in this run.
    bool built_in_port() const;

    // "COM3 (/dev/ttyUSB0)": the port and the device it stands for, with a
    // note when there is no comN here and the built-in port is meant.
    QString description() const;
    // The port alone, "COM3" or the name it was chosen by: for a message
    // that goes on to say what became of its device.
    QString name() const;

    // Opens the port and closes it again, sending nothing. Returns the
    // reason when it cannot be opened, empty when it can.
    QString check_port() const;

    // Opens the port, sends 'T' and the mode byte, waits until both bytes
    // have left and closes the port, all within send_limit_ms. Returns the
    // reason when the command did not reach the line, empty when it did.
    // Blocks its caller for up to that long: the serial link runs it on a
    // thread of its own.
    //
    // Then, on a mount that answered at arming (answers), the mount's word
    // is read: '#' within answer_wait_ms, and on a mount that tells its
    // tracking mode, 't' and the mode, which must be 0 after tracking off
    // and 2 or 3 after tracking on. A missing or wrong answer fails the
    // send with what came back. On a mount that did not answer at arming,
    // the '#' is listened for only when listen is set (a button pressed by
    // hand), and its absence is no failure. The reading always comes after
    // the bytes have left: the command is never later for it. reply, when
    // given, gets the mount's reply to a send that went through; left_at,
    // when given with a clock, the moment the bytes had left.
    QString send_tracking(quint8 mode_byte, mount_answers answers = mount_answers::none, bool listen = false,
                          mount_reply *reply = nullptr, qint64 *left_at = nullptr, const clock_source &clock = {}) const;

    // send_tracking in two steps, for a port opened ahead of its command:
    // opens the port as a command with these answers needs it (for reading
    // too when the mount's word is read); the reason, as send_tracking
    // gives it, when it cannot. device, when given, gets the device opened.
    QString open_for_command(QSerialPort &port, mount_answers answers, bool listen, QString *device = nullptr) const;
    // The rest of send_tracking on a port open_for_command opened on device:
    // the bytes, their draining within deadline, the mount's word; the port
    // is closed after.
    QString send_on_open_port(QSerialPort &port, const QString &device, const QDeadlineTimer &deadline,
                              quint8 mode_byte, mount_answers answers, bool listen, mount_reply *reply = nullptr,
                              qint64 *left_at = nullptr, const clock_source &clock = {}) const;

    // Opens the port, asks the controller for the echo ('K' and a byte) and,
    // when it answers, for its tracking mode ('t'), each answer waited for
    // up to answer_wait_ms, and closes the port. 't' is asked only of a
    // controller that answered the echo: one that knows only 'T' and a mode
    // byte gets nothing but one more pair of bytes.
    mount_probe probe_answers() const;

    static constexpr int send_limit_ms = 2000;
    static constexpr int answer_wait_ms = 1000;
    // The byte the echo asks back.
    static constexpr quint8 echo_byte = 0x55;

    // Why the port number cannot be used, said wherever a send is refused for it.
    QString unusable_number() const;
    QString vanished_link() const;

private:
    // For a port chosen by number whose comN link is not there: whether
    // it was there earlier in this run. Nothing when the port is chosen by
    // name, has no link of its own, or its link is there.
    std::optional<bool> missing_link_was_seen() const;
    // The device behind the port as it is now, before any expectation.
    QString resolved_device() const;
    // The expectation holds for the port chosen now.
    bool expected_here() const;
    // Why device() is empty: the link vanished or changed, or the number.
    QString no_device_reason() const;

    double m_port = 1;  // port number as configured, not yet checked
    QString m_named;    // the port chosen by name, which the number yields to
    // The port as a night taken up was armed on, and the choice it was
    // seen for (the number and the name as they were then).
    std::optional<port_seen> m_expected;
    double m_expected_port = 0;
    QString m_expected_named;
};

}  // namespace pavlune
