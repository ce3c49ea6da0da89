// The auto-stop: arming, the four stop conditions and the state of a stop
// under way. The window feeds it each tick's clock reading and sky time and
// carries out what it decides (start the pre-stop command, disarm, send the
// stop-tracking command).
#pragma once

#include "settings/config_record.h"
#include "sky/clock.h"
#include "sky/sidereal.h"

#include <QString>

#include <optional>

namespace pavlune {

// Stop modes, as the window's options and the settings number them.
enum stop_mode_number {
    no_stop_mode = 0,
    stop_at_clock_time = 1,
    stop_at_transit = 2,
    stop_after_transit = 3,
    stop_at_hour_angle = 4,  // the telescope's own hour angle reaches the limit
};

struct controller_state {
    int timer_armed = 0;       // 1 while the auto-stop is armed
    int target_set = 0;        // 1 once the mode-3 target has been computed
    double target_hour = 0;    // mode-3 target: sidereal whole hour
    double target_minute = 0;  // mode-3 target: sidereal whole minute
    // 1 when armed inside the occurrence of the stop minute whose stop has
    // already run: that occurrence stops nothing more, the next one does.
    int occurrence_stopped = 0;
};

// The stop time as the clock shows it ("HH:MM"), from "HH:MM" or "H:MM",
// full-width digits and colon included; nothing when the text is no clock
// time.
std::optional<QString> stop_clock_time(const QString &stop_time);

// Why arming in this mode could never stop the mount, naming the field and
// what it must hold; empty when the condition can be met.
QString arming_refusal(int mode, const config_record &config);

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
QString arming_refusal(int mode, const config_record &config, const typed_stop_values &typed);

// The reading as whole seconds of local time counted from the Modified
// Julian Day epoch: readings compare and subtract through it, across
// midnight and across months.
double local_seconds(const clock_reading &reading);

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

    // Arming at a moment: a stop minute that passes between it and the
    // first tick counts. Without a moment, counting starts at the first tick.
    // Armed again inside the minute whose stop has just run (the next
    // night's arming, made at once), that minute stops nothing more: each
    // occurrence of a stop minute stops the mount at most once.
    void arm(int mode, const config_record &config, const clock_reading &now, const sky_time &sky);
    void arm();
    // A stop that ran before this controller existed (a night taken up from
    // disk), its condition met at the tick of at: its occurrence counts as
    // stopped at the next arming, as if this controller had run it.
    void remember_stop(int mode, const config_record &config, const clock_reading &at, const sky_time &sky);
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
    // round again.
    //
    // Mode 4 is met on the first tick that sees the telescope's hour angle
    // (hour_angle, in hours; nothing while the pointing is unknown) at the
    // limit or past it: a slew past the limit, or the first pointing known
    // again after a gap, stops at once.
    bool check_stop(int mode, const config_record &config, const clock_reading &clock, const sky_time &sky,
                    std::optional<double> hour_angle = std::nullopt);

    // Seconds since the stop's minute began, when the last firing was late
    // because its minute passed between two ticks; nothing when it came in
    // its minute.
    std::optional<double> late_by_s() const { return m_late_by_s; }
    // The same for the user: the minute that was passed, by how much and
    // why that can happen; empty when the stop came in its minute.
    QString late_report() const { return m_late_report; }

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
    };
    bool minute_passed_unseen(int mode, double target_minute, const tick_seen &previous, const tick_seen &now) const;
    // Whether the occurrence of the stop's minute (target, minute of the
    // day) that now is in, or that comes next within two minutes (a clock
    // set back after the stop), is the one the last stop ran in.
    bool in_stopped_occurrence(int mode, double target, const tick_seen &now) const;
    // The stop's minute of the day for the mode: clock minutes for mode 1,
    // sidereal for 2 and 3; -1 for none.
    double target_of(int mode, const config_record &config);

    controller_state m_state;
    bool m_stopping = false;
    std::optional<tick_seen> m_previous;
    std::optional<tick_seen> m_last_fired;  // the tick the last stop ran on
    int m_last_fired_mode = no_stop_mode;
    double m_last_fired_target = -1;
    std::optional<double> m_late_by_s;
    QString m_late_report;
};

}  // namespace pavlune
