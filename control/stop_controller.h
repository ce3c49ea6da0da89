// The auto-stop: arming, the three stop conditions and the state of a stop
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
enum stop_mode_number { no_stop_mode = 0, stop_at_clock_time = 1, stop_at_transit = 2, stop_after_transit = 3 };

struct controller_state {
    int timer_armed = 0;       // 1 while the auto-stop is armed
    int target_set = 0;        // 1 once the mode-3 target has been computed
    double target_hour = 0;    // mode-3 target: sidereal whole hour
    double target_minute = 0;  // mode-3 target: sidereal whole minute
};

// The stop time as the clock shows it ("HH:MM"), from "HH:MM" or "H:MM",
// full-width digits and colon included; nothing when the text is no clock
// time.
std::optional<QString> stop_clock_time(const QString &stop_time);

// Why arming in this mode could never stop the mount, naming the field and
// what it must hold; empty when the condition can be met.
QString arming_refusal(int mode, const config_record &config);

// The window's boxes for the numbers of a stop, as typed.
struct typed_stop_values {
    QString elapsed_hours;
    QString elapsed_minutes;
    QString longitude_east;
    QString ra_hours;
    QString ra_minutes;
};

// As above, and first: a box the mode uses that holds no number at all (an
// empty right ascension, a word for the longitude) refuses the arming with
// the field's name, where the record would quietly hold 0.
QString arming_refusal(int mode, const config_record &config, const typed_stop_values &typed);

// The second at which the pre-stop wait ends: the reading's second plus
// five, wrapped past 59.
int pre_stop_target_second(const clock_reading &now);

class stop_controller {
public:
    const controller_state &state() const { return m_state; }
    bool armed() const { return m_state.timer_armed == 1; }
    // True from the tick that met the condition until the stop sequence ends.
    bool stopping() const { return m_stopping; }

    // At start-up: no mode-3 target yet.
    void clear_target() { m_state.target_set = 0; }

    void arm();
    // Disarming also forgets the mode-3 target, so changed values count at
    // the next arming.
    void disarm();

    // One tick: true when the condition of the selected mode is met now and
    // the stop sequence must run. From then on nothing fires until
    // finish_stop(); each arming stops the mount at most once.
    bool check_stop(int mode, const config_record &config, const clock_reading &clock, const sky_time &sky);

    // The pre-stop wait: begins at a reading, is over when the clock's
    // seconds show the target second.
    void begin_wait(const clock_reading &now) { m_wait_second = pre_stop_target_second(now); }
    int wait_second() const { return m_wait_second; }
    bool wait_over(const clock_reading &now) const;

    // The stop sequence has run to its end.
    void finish_stop() { m_stopping = false; }

private:
    controller_state m_state;
    bool m_stopping = false;
    int m_wait_second = -1;
};

}  // namespace pavlune
