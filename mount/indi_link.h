// The mount through an INDI server: the tracking_link over libindi's client.
//
// The link keeps one connection to the server, made at start-up and made
// again every few seconds while the server is away, and watches one device:
// its CONNECTION, TELESCOPE_TRACK_STATE, TELESCOPE_PARK and
// TELESCOPE_ABORT_MOTION properties, where it points (EQUATORIAL_EOD_COORD,
// or EQUATORIAL_COORD in J2000 on a driver without it), its site
// (GEOGRAPHIC_COORD) and its messages.
// The server is asked for a sign of life every second (INDI's pingRequest);
// a connection that stays silent for a few seconds is dropped and made anew,
// since a network that died without a word would otherwise hold it open.
// Everything that waits on the network runs on a thread of the link's own;
// the library calls back on a thread of its own too. What the callbacks
// learn is copied and handed to the link's thread, where the state lives.
#pragma once

#include "mount/tracking_link.h"
#include "settings/link_choice.h"

#include <QQueue>
#include <QStringList>

#include <QElapsedTimer>

#include <functional>
#include <optional>

class QThread;
class QTimer;

namespace pavlune {

class indi_client;
class indi_worker;

class indi_link final : public tracking_link {
    Q_OBJECT

public:
    indi_link(const indi_address &server, const QString &device, QObject *parent = nullptr);
    // Closes the connection. Waits for a connection attempt under way,
    // which gives up within server_connect_timeout_s.
    ~indi_link() override;

    // The server and the device are given at construction.
    void open_mount_port(const config_record &) override {}
    QString description() const override;
    // Says from what the link knows now, without waiting and without
    // asking the server anything: the server's last answer too long ago,
    // the link not ready, the device not connected (it is asked to connect,
    // once for each connection to the server).
    QString check() override;
    // Asks the server for a live answer and, when the device is not yet
    // connected to its hardware, asks it to connect; checked() follows once
    // both have come, or live_check_limit_ms after the check began, and
    // after the commands given before it. Checks given one after another
    // are asked one after another. learn changes nothing: the mount answers
    // through the server, not on a line of its own.
    void begin_check(bool learn) override;
    void send(quint8 mode_byte) override;

    // Where the mount points while the connection is alive and the device
    // offers EQUATORIAL_EOD_COORD; a device that offers only EQUATORIAL_COORD
    // (J2000) has its place brought to the equinox of date. Drivers send the coordinates when they
    // change, not on a clock (a tracking mount's stand still), so a
    // pointing is vouched for by a connection that answers its pings, not
    // by the age of the last report.
    std::optional<mount_pointing> pointing() const override;
    QString pointing_problem() const override;
    bool slewing() const override;
    std::optional<double> site_latitude() const override;
    std::optional<double> site_longitude() const override;
    QString pointing_source() const override;
    // The connected device has no TELESCOPE_TRACK_STATE: it can be parked,
    // if it has TELESCOPE_PARK, but its tracking cannot be turned off.
    QString tracking_problem() const override;
    // Said at arming: the mount's tracking is off already; its pointing is
    // read in J2000 and brought to the date.
    QString arming_note() const override;
    // The device offers TELESCOPE_PARK and is connected.
    bool can_park() const override;
    // Sets TELESCOPE_PARK to PARK; parked() once the mount reports PARK
    // and Ok, or with the reason once it refuses, the link fails, or the
    // park limit passes. At the limit a park still under way is ended with
    // TELESCOPE_ABORT_MOTION, so the mount does not slew on unwatched.
    void park() override;
    // A park may take this long: the mount slews to its park position.
    static constexpr int park_limit_ms = 5 * 60 * 1000;
    // Another limit for the park (a test's, which cannot wait five minutes).
    void set_park_limit_ms(int ms) { m_park_limit_ms = ms; }
    // When the last park was asked of the server and when it ended (parked,
    // refused, or given up at the limit), on the link's clock; 0 before.
    qint64 park_asked_ms() const { return m_park_asked_ms; }
    qint64 park_ended_ms() const { return m_park_ended_ms; }

    // Drops the connection and makes a new one at once, as the link does
    // by itself with a connection that has gone silent.
    void reconnect();

    // The last state given by status_reported, unheard before the first.
    mount_state status() const { return m_state_seen; }

    // A command has gone through when the device reports the new state
    // within this time of its being sent to the server.
    static constexpr int command_limit_ms = 3000;
    // A device asked to connect to its hardware before a command gets this
    // long to do it.
    static constexpr int device_connect_limit_ms = 15000;
    // While the server is away, a new connection is tried this often.
    static constexpr int reconnect_interval_ms = 3000;
    // One connection attempt gives up after this long (a host that does
    // not answer at all).
    static constexpr int server_connect_timeout_s = 3;
    // The server is asked for a sign of life this often while connected ...
    static constexpr int ping_interval_ms = 1000;
    // ... and a connection that has not answered for this long is dropped.
    static constexpr int silence_limit_ms = 6000;
    // A message from the server may be this long at most; a connection
    // that brings more without finishing one is dropped. Checked as bytes
    // arrive, or this often where arrivals cannot be watched.
    static constexpr int message_limit_bytes = 1024 * 1024;
    static constexpr int guard_interval_ms = 50;
    // How long begin_check() waits for the server's and the device's answer.
    static constexpr int live_check_limit_ms = 2000;

private:
    // Both hand the library's reports over to the link (the report
    // methods below) from their own threads.
    friend class indi_client;
    friend class indi_worker;

    struct command {
        quint8 mode_byte;
        bool switch_sent = false;   // TELESCOPE_TRACK_STATE has gone to the server
        int answers_at_send = 0;    // m_answers when it went
        QStringList messages;      // the device's messages since then
        qint64 at_utc_ms = 0;       // when it was given, then when the switch went
        bool was_off = false;       // a stop sent to a mount that reported tracking off already
    };

    // Reports from the library's thread, applied here.
    void server_connected(int generation);
    void server_unreachable(int generation, const QString &why);
    void server_lost(int generation);
    void fail_current_for_lost_server();
    void device_present(int generation, bool present);
    void switch_changed(int generation, const QString &property, const QString &on_element, int state,
                        bool defined);
    void device_message(int generation, const QString &text);
    void coordinates_changed(int generation, bool j2000, double ra_hours, double dec_degrees, int state, bool defined);
    void site_changed(int generation, double latitude, double longitude, bool defined);
    // The coordinates the pointing is read from: EQUATORIAL_EOD_COORD when
    // the device offers it, otherwise EQUATORIAL_COORD (J2000).
    struct coordinates {
        bool defined = false;
        int state = 0;  // as libindi's IPState
        std::optional<mount_pointing> values;
    };
    const coordinates &coordinates_used() const { return m_eod.defined || !m_j2000.defined ? m_eod : m_j2000; }
    bool using_j2000() const { return !m_eod.defined && m_j2000.defined; }
    void judge_park(const QString &on_element, int state);
    void finish_park(const QString &failure);
    QString device_not_connected() const;
    void park_timed_out();
    void server_answered(int generation);
    void message_too_long(int generation, quint64 bytes);

    // Drops the connection (gone silent, say) and has a new one made.
    void drop_connection(const QString &why);
    void watch_connection();
    void state_changed();
    // The check under way is judged after every change of state and at its
    // time limit (time_up): once it has its answer, the next one begins.
    void look_at_checks(bool time_up = false);
    // The check's answer once it ends, given the ping answers when it began.
    QString live_check_result(int answers_at_start) const;
    // The answers of the checks whose commands before them have all been
    // reported, said in order.
    void report_checks();
    // sent() for one command, counted for the checks behind it.
    void report_sent(quint8 mode_byte, const QString &failure, qint64 at, const mount_reply &word);

    QString server_text() const { return m_server.text(); }
    QString not_ready() const;
    void ask_device_to_connect();
    void start_next();
    void send_switch();
    void judge_reply(const QString &on_element, int state);
    void command_timed_out();
    void finish(const QString &failure, bool already_off = false);
    void clear_device();
    // Before the device's state is forgotten: a connected device is to be
    // connected again when it is back, since nobody chose to disconnect it.
    void connect_when_back(const QString &why);
    void update_status();

    indi_address m_server;
    QString m_device;
    QString m_address_problem;  // why the server cannot be reached at its address at all
    QString m_unreachable_why;  // what the last failed attempt found wrong with the address, if anything
    QThread *m_thread;
    indi_worker *m_worker;

    // Where the link stands with the server and its device. Each state
    // holds those before it: a device connected is on a connection that
    // answers.
    enum class link_state {
        untried,           // no connection attempt has ended yet
        down,              // no connection: the server unreachable, lost, or its connection dropped
        silent,            // connected; the server has not said anything in INDI yet
        no_device,         // the server answers; the device is not there
        device_there,      // the device is there, not connected to its mount
        device_connected,  // ... and connected (CONNECT, neither Busy nor Alert)
    };
    link_state m_state = link_state::untried;
    int m_generation = 0;  // the connection m_state belongs to, counted by the worker
    // A report is stale when it comes from a connection older than the
    // latest, or from the latest once the link has let it go (lost,
    // dropped). The client reports nothing of a connection before it is
    // made, so a newer one is the next attempt's outcome, or the worker's
    // drop of a connection whose making is still on its way here.
    bool stale(int generation) const
    {
        return generation < m_generation || (generation == m_generation && !server_up());
    }
    bool server_up() const { return m_state >= link_state::silent; }
    bool answered() const { return m_state >= link_state::no_device; }
    bool device_seen() const { return m_state >= link_state::device_there; }
    bool device_connected() const { return m_state == link_state::device_connected; }
    // Anything the server says in INDI is its first answer, when it has
    // not answered yet.
    void heard();

    int m_answers = 0;              // ping answers so far, on every connection
    QElapsedTimer m_last_answer;    // since the last answer (or the connection)
    QTimer *m_watch;  // ends a connection silent for silence_limit_ms
    // Running from the moment a connection is made until its first answer
    // is due: till then the link's state is not said anew, since a server
    // answers within moments and a "接続なし" would not be true.
    QTimer *m_first_answer;
    bool m_connect_requested = false; // check() has asked the device to connect, once per connection to the server
    // The device vanished while connected (its driver or the whole server
    // restarted): it is connected again when it is back. Empty when not,
    // else what took it away, for the log.
    QString m_connect_on_return;
    bool m_track_defined = false;     // TELESCOPE_TRACK_STATE is there
    QString m_track_on;               // its element that is on: TRACK_ON or TRACK_OFF
    int m_track_state = 0;            // its state, as libindi's IPState
    mount_state m_state_seen = mount_state::unheard;
    coordinates m_eod;                   // EQUATORIAL_EOD_COORD: while defined, its state and last values
    coordinates m_j2000;                 // EQUATORIAL_COORD, the same
    std::optional<double> m_latitude;    // GEOGRAPHIC_COORD's LAT, while defined
    std::optional<double> m_longitude;   // its LONG, east, -180 to 180
    bool m_abort_defined = false;        // TELESCOPE_ABORT_MOTION is there
    bool m_park_defined = false;         // TELESCOPE_PARK is there
    QString m_park_on;                   // PARK or UNPARK
    int m_park_state = 0;
    bool m_parking = false;              // a park is under way
    QStringList m_park_messages;         // the device's messages since it began
    QTimer *m_park_deadline;
    int m_park_limit_ms = park_limit_ms;
    qint64 m_park_asked_ms = 0;
    qint64 m_park_ended_ms = 0;

    std::optional<command> m_current;  // the command under way
    QQueue<quint8> m_waiting;          // commands given while one is under way
    QTimer *m_deadline;

    // Commands given so far, and reported by sent() so far: a check's
    // answer waits until every command given before it is reported.
    int m_commands_given = 0;
    int m_commands_reported = 0;
    struct check_answer {
        int after_commands;
        QString problem;
    };
    QQueue<int> m_checks;               // checks not yet answered, by the commands given before each; the first is under way
    bool m_check_started = false;       // the first of m_checks has asked the server
    int m_check_answers = 0;            // m_answers when it did
    QQueue<check_answer> m_checks_done; // answered, waiting for the commands before them
    QTimer *m_check_deadline;
};

}  // namespace pavlune
