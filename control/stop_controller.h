// The auto-stop: arming, the four stop conditions and the state of a stop
// under way. The night core feeds it each tick's clock reading and sky time
// and carries out what it decides (start the pre-stop command, disarm, send
// the stop-tracking command).
#pragma once

#include "settings/config_record.h"
#include "sky/clock.h"
#include "sky/sidereal.h"

#include <QString>

#include <optional>

namespace pavlune {


struct controller_state {
    int timer_armed = 0;       // 1 while the auto-stop is armed
    int target_set = 0;        // 1 once the mode-3 target has been computed
    double target_hour = 0;    // mode-3 target: sidereal whole hour
    double target_minute = 0;  // mode-3 target: sidereal whole minute
    // 1 when the occurrence of the stop minute that the latest tick (or
    // the arming) is in, or that comes next after it, is one whose stop has
    // already run: it stops nothing more, the one after it does.
    int occurrence_stopped = 0;
    // When that stopped occurrence began, UTC ms; 0 when occurrence_stopped
    // is 0. A clock set back by hours after the stop puts it hours ahead.
    qint64 stopped_began_utc_ms = 0;
};

// The stop minute that fired, as the night's summary names it, and when
// that occurrence of it began.
struct fired_minute {
    QString text;             // "13:26 JST" for a clock time, "恒星時 05:35" for a transit
    double began_local_s = 0; // in local_seconds (JST seconds from the MJD epoch)
    qint64 began_utc_ms = 0;  // the same moment, UTC ms since 1970
};

// The stop time as the clock shows it ("HH:MM"), from "HH:MM" or "H:MM",
// full-width digits and colon included; nothing when the text is no clock
// time.
std::optional<QString> stop_clock_time(const QString &stop_time);

// Why arming in this mode could never stop the mount, naming the field and
// what it must hold; empty when the condition can be met.
QString arming_refusal(stop_by mode, const config_record &config);

// The sidereal whole hour and minute at which mode 3 stops: the right
// ascension plus the elapsed time, carried into hours and wrapped into one
// sidereal day, whole days dropped first (so even a huge elapsed time gives
// a target within the day).
std::pair<double, double> after_transit_target(const config_record &config);

// The window's boxes for the numbers of a stop, as typed.
struct typed_stop_values {
    QString elapsed_hours;
    QString elapsed_minutes;
    QString longitude_east;
    QString ra_hours;
    QString ra_minutes;
    QString hour_angle_limit;  // minutes past the meridian, mode 4
};

// As above, and first: a box the mode uses that holds no number at all (an
// empty right ascension, a word for the longitude) refuses the arming with
// the field's name, where the record would quietly hold 0.
QString arming_refusal(stop_by mode, const config_record &config, const typed_stop_values &typed);

// The reading as whole seconds of local time counted from the Modified
// Julian Day epoch: readings compare and subtract through it, across
// midnight and across months.
double local_seconds(const clock_reading &reading);
// A moment in local_seconds as UTC milliseconds since 1970.
qint64 utc_ms_of_local_seconds(double local_s);

// How long the pre-stop command is given before the mount is stopped: the
// stop's bytes leave no sooner than this after the command started,
// counted on the elapsed clock, so a clock set meanwhile neither shortens
// nor lengthens it.
inline constexpr qint64 pre_stop_wait_ms = 5000;

class stop_controller {
public:
    const controller_state &state() const { return m_state; }
    bool armed() const { return m_state.timer_armed == 1; }
    // True from the tick that met the condition until the stop sequence ends.
    bool stopping() const { return m_stopping; }

    // At start-up: no mode-3 target yet.
    void clear_target() { m_state.target_set = 0; }

    // Arming at a moment (the press, its reading and its sky): the stop
    // minute in progress at that moment, and any that begins after it,
    // counts at the first tick, late when the tick comes after the minute
    // has ended (a slow probe of the mount between the press and the tick).
    // What ticks seen before the arming left behind is forgotten. Without a
    // moment, counting starts at the first tick.
    //
    // Each occurrence of a stop minute stops the mount at most once: an
    // occurrence whose stop has run stops nothing more, however far the
    // clock is set back within its day and whether or not the timer was
    // armed again since (the next night's arming, made at once).
    void arm(stop_by mode, const config_record &config, const clock_reading &now, const sky_time &sky);
    void arm();
    // A stop that ran before this controller existed (a night taken up from
    // disk), its condition met at the tick of at: its occurrence (the one
    // that tick was in, or the last one before it for a late stop) counts
    // as stopped, as if this controller had run it.
    void remember_stop(stop_by mode, const config_record &config, const clock_reading &at, const sky_time &sky);
    // Disarming also forgets the mode-3 target, so changed values count at
    // the next arming.
    void disarm();

    // One tick, armed or not: true when the condition of the selected mode
    // is met now and the stop sequence must run. From then on nothing fires
    // until finish_stop(); each arming stops the mount at most once.
    //
    // The condition is met on the first tick of its minute, or, when the
    // minute began and ended between the previous tick and this one (the
    // clock stepped forward, the program was frozen, the machine slept), on
    // this tick: the stop is then late, by late_by_s(). A clock stepped
    // backwards passes no minute; the stop comes when its minute comes
    // round again, unless that occurrence has stopped already.
    //
    // Mode 4 is met on the first tick that sees the telescope's hour angle
    // (hour_angle, in hours; nothing while the pointing is unknown) at the
    // limit or past it: a slew past the limit, or the first pointing known
    // again after a gap, stops at once.
    bool check_stop(stop_by mode, const config_record &config, const clock_reading &clock, const sky_time &sky,
                    std::optional<double> hour_angle = std::nullopt);

    // Seconds since the stop's minute began, when the last firing was late
    // because its minute passed between two ticks; nothing when it came in
    // its minute.
    std::optional<double> late_by_s() const { return m_late_by_s; }
    // The same for the user: the minute that was passed, by how much and
    // why that can happen; empty when the stop came in its minute.
    QString late_report() const { return m_late_report; }
    // The minute of the last firing and when that occurrence began; late_by_s
    // is counted from the same beginning. Nothing for the telescope's hour
    // angle, which has no minute.
    const std::optional<fired_minute> &fired() const { return m_fired; }

    // A stop already under way (a night taken up between its condition and
    // its send): nothing fires until finish_stop().
    void fire_now() { m_stopping = true; }
    // The stop sequence has run to its end.
    void finish_stop() { m_stopping = false; }

private:
    // What check_stop keeps of each tick for the next one.
    struct tick_seen {
        double local_s = 0;        // local_seconds of the reading
        double sky_minute = 0;     // sidereal minute of the day shown, 0-1439
        double sky_hours = 0;      // sidereal time, hours
        // The moment of an arming, not a tick: the minute in progress at it
        // has not been looked at yet.
        bool arming = false;
    };
    // An occurrence of a stop's minute, by the moment it began.
    struct occurrence {
        bool sidereal = false;  // a sidereal minute (modes 2 and 3), or the clock's
        double target = -1;     // the minute of the day
        double began_local_s = 0;
    };
    bool minute_passed_unseen(stop_by mode, double target_minute, const tick_seen &previous, const tick_seen &now) const;
    // The occurrence of the stop's minute that a moment is in, or the last
    // one before it.
    static occurrence last_began(stop_by mode, double target, const tick_seen &at);
    // The occurrence that a moment is in, or the next one after it.
    static occurrence in_or_next(stop_by mode, double target, const tick_seen &at);
    // Whether an occurrence is the one whose stop has run.
    bool stopped(const occurrence &o) const;
    // occurrence_stopped and stopped_began_utc_ms, from a tick or an arming.
    void note_stopped_ahead(stop_by mode, double target, const tick_seen &at);
    // The stop's minute of the day for the mode: clock minutes for mode 1,
    // sidereal for 2 and 3; -1 for none.
    double target_of(stop_by mode, const config_record &config);

    controller_state m_state;
    bool m_stopping = false;
    std::optional<tick_seen> m_previous;
    std::optional<occurrence> m_stopped;  // the occurrence the last stop ran in
    std::optional<double> m_late_by_s;
    QString m_late_report;
    std::optional<fired_minute> m_fired;
};

}  // namespace pavlune
