// What the night needs of a mount link, whatever carries the commands: the
// serial line to the mount's controller, or an INDI server that drives the
// mount. The night core talks to this interface only.
#pragma once

#include "settings/config_record.h"
#include "sky/clock.h"

#include <QObject>
#include <QString>
#include <QtGlobal>

#include <optional>
#include <vector>

namespace pavlune {

// Where the mount points, as it reports it: right ascension and declination
// of date.
struct mount_pointing {
    double ra_hours = 0;
    double dec_degrees = 0;
    bool operator==(const mount_pointing &) const = default;
};

// The mode byte of a tracking command: 'T' and then one of these.
inline constexpr quint8 tracking_off = 0x00;
inline constexpr quint8 tracking_on = 0x02;

// The mount's tracking as a link reads it back.
enum class mount_state {
    unheard,        // nothing heard yet
    no_connection,  // the server does not answer
    no_device,      // the server has no such device
    not_connected,  // the device is not connected to its mount
    tracking,
    stopped,
    parked,
    unknown,        // the device says neither
};
// The word the window's status shows for it ("追尾中", "停止中", ...);
// empty for unheard.
QString mount_state_word(mount_state state);

// What the mount's controller says back on the link, as learned when the
// night was armed: nothing (the bytes are only sent), the echo and '#' but
// not its tracking mode (an older controller), or the echo, '#' and its
// tracking mode when asked.
enum class mount_answers { none, echo, echo_and_mode };

// The mount's own word on the command sent() reports: whether it confirmed
// it, and that in a few words for the log, the status and the stop's word.
struct mount_reply {
    enum class kind {
        none,       // the link has no word of its own (INDI: the driver's answer is the send's result)
        sent_only,  // the bytes left; the mount says nothing back
        confirmed,  // the mount answered as it should
        answered,   // a mount not asked at arming answered '#': noted, no more
        already,    // the mount reported tracking off before the stop: nothing was left to stop
    };
    kind what = kind::none;
    QString text;  // "停止を確認しました (追尾モード 0)", "送るだけ: 架台からの応答はありません"
    bool confirmed() const { return what == kind::confirmed; }
};

// A serial port there is now, as a user knows it: what it is (the
// adapter's description) and the name that stays the same from one
// plugging-in to the next (its /dev/serial/by-id link, its device when it
// has none). The built-in ports with no device behind them are left out.
struct named_port {
    QString what;
    QString path;
};
std::vector<named_port> serial_ports_by_name();

// The serial port a night's stop goes to, as seen when the night was
// armed: the folder's comN link or the port chosen by name (empty for the
// built-in port of the number), and the device it led to then. Both empty
// for a link that is not a serial port.
struct port_seen {
    QString link;
    QString device;
    bool empty() const { return link.isEmpty() && device.isEmpty(); }
    bool operator==(const port_seen &) const = default;
};

class tracking_link : public QObject {
    Q_OBJECT

public:
    explicit tracking_link(QObject *parent = nullptr) : QObject(parent) {}

    // The clock that stamps when each command went (the program's clock;
    // the wall clock until the night gives its own).
    void set_clock(clock_source clock) { m_clock = std::move(clock); }

    // Takes what the link needs from the settings as the window holds them
    // now: the serial link its port number; the INDI link nothing.
    virtual void open_mount_port(const config_record &config) = 0;

    // The link in a few words, for the window and for every message about
    // it: "COM3 (/dev/ttyUSB0)", "INDI: Telescope Simulator @ pier.local:7624".
    virtual QString description() const = 0;

    // Whether a command could go through, from what can be seen at once:
    // empty when it could, otherwise what is wrong and what to do. Never
    // waits on a network or on a device that does not answer: the INDI
    // link says what it last heard, the serial link opens the port and
    // closes it again on the caller's thread, beside any send under way.
    // begin_check() is the check that asks and takes its turn.
    virtual QString check() = 0;

    // Asks, without waiting, whether a command could go through now and,
    // when learn is set, what the mount answers (remembered for the night's
    // sends). checked() follows exactly once for
    // each call, on the thread this object lives in, after every command
    // given before the call has been reported by sent(): manual sends, the
    // check and the automatic stop take their turns in one queue, so a
    // command of this program's own that still holds the port is waited
    // for, never taken for another program.
    virtual void begin_check(bool learn) = 0;

    // The port the stop would go to now, as a night kept on disk records
    // it; nothing for a link that is not a serial port.
    virtual port_seen seen_port() const { return {}; }
    // A night taken up sends only where it was armed to: a comN link that
    // was there and is gone, or that leads now to another device, fails
    // each send with its reason (never the built-in port instead).
    virtual void expect_port(const port_seen &) {}

    // Said in the arming line when the link is not what the user may think
    // it is (the serial link on a built-in port, as no comN link is here);
    // empty otherwise.
    virtual QString arming_note() const { return {}; }

    // Sends a tracking command without blocking the caller; sent() follows,
    // once for each call and in the order of the calls, on the thread this
    // object lives in.
    virtual void send(quint8 mode_byte) = 0;
    // The next command is due within moments (the night's stop): the link
    // readies what sending it takes, so that send() has only the bytes left
    // to write. The serial link opens the port now and holds it for the
    // command that comes next, letting go of it after a few seconds, or at
    // let_go_of_port(), if none comes. Nothing is sent by this.
    virtual void hold_port() {}
    virtual void let_go_of_port() {}

    // The same for a button pressed by hand: the serial link also listens
    // for the mount's '#' on a mount it knows nothing of, to say whether an
    // answer came.
    virtual void send_by_hand(quint8 mode_byte) { send(mode_byte); }

    // What the mount answers, as learned at arming or as given back from a
    // night kept on disk.
    virtual mount_answers answers() const { return mount_answers::none; }
    virtual void take_answers(mount_answers) {}
    // What answers() means, for the arming line of a night taken up; empty
    // for a link that has nothing to say.
    virtual QString answers_note() const { return {}; }
    // The mount's word on the command that sent() reports, read inside the
    // handler of sent().
    const mount_reply &reply() const { return m_reply; }

    // Where the mount pointed at its last report, while the link still
    // vouches for it (pointing_problem() empty); nothing before the first
    // report. A link that reads nothing back never has one.
    virtual std::optional<mount_pointing> pointing() const { return std::nullopt; }
    // Why the mount's pointing is not known now, in a few words; empty
    // while it is.
    virtual QString pointing_problem() const
    {
        return QStringLiteral("シリアル接続では架台の向きを読めません。INDI サーバー経由でつないだ架台だけが向きを知らせます");
    }
    // Why the mount's device is not there now, looked at without opening
    // it (an adapter unplugged, a comN link gone); empty while it is, or
    // where the link cannot tell.
    virtual QString device_missing() const { return {}; }
    // The mount reports itself moving (a slew under way): its pointing is
    // not known until it settles, and is not lost either.
    virtual bool slewing() const { return false; }
    // The observing site's latitude in degrees (north positive) as the
    // mount reports it, while the link vouches for it; nothing when it
    // reports none (the serial link never does).
    virtual std::optional<double> site_latitude() const { return std::nullopt; }
    // The site's longitude in degrees east (-180 to 180) as the mount
    // reports it, while the link vouches for it; nothing when it reports none.
    virtual std::optional<double> site_longitude() const { return std::nullopt; }
    // Where pointing() comes from when the mount reports it otherwise than
    // of date ("J2000 (EQUATORIAL_COORD) をその日の分点に換算"); empty when
    // it reports it of date, or reports none.
    virtual QString pointing_source() const { return {}; }
    // Why tracking cannot be turned off through this link (a device with no
    // tracking switch); empty when it can, or when the link cannot tell yet.
    virtual QString tracking_problem() const { return {}; }
    // Whether the mount can be parked through this link now.
    virtual bool can_park() const { return false; }
    // Parks the mount without blocking the caller; parked() follows once.
    virtual void park();

signals:
    // The command has gone through (failure empty) or has not (the reason).
    // at_utc_ms: on the link's clock, when the bytes left for the mount (the
    // serial line) or the switch went to the server (INDI), whether it then
    // went through or not. Every report of the stop's time comes from it.
    void sent(quint8 mode_byte, const QString &failure, qint64 at_utc_ms);
    // The mount's tracking as the far end reports it, whoever changed it. A
    // link that reads nothing back never sends it.
    void status_reported(pavlune::mount_state state);
    // The mount reports itself parked (failure empty), or it could not be
    // parked (the reason).
    void parked(const QString &failure);
    // What the link reports of the mount besides its tracking (where it
    // points, its site, whether it is reachable) may have changed.
    void reports_changed();
    // The answer to begin_check(): problem empty when a command could go
    // through, otherwise what is wrong and what to do; answers_note, when
    // the check learned what the mount answers, that in words for the
    // arming line ("架台が応答しました (...)", "送るだけ: ..."), empty
    // otherwise.
    void checked(const QString &problem, const QString &answers_note);

protected:
    clock_source m_clock = system_clock();
    mount_reply m_reply;
};

}  // namespace pavlune
