// The night without widgets: what the program holds for the automatic stop
// (the settings in use, the stop controller, the link to the mount, the
// pre-stop command and its wait, the retried stop, the sleep inhibitor,
// the countdown's forecast, the night's log events and its summary line,
// the word of the stop to the desktop and the after-stop command), driven by the
// clock seam and its own tick timer. The window is one view and input of
// it (ui/form1.cpp), the headless run another (night/headless.cpp): they
// call its inputs and show what its signals say.
//
// What the night is at any moment is one plain record, night_state, so
// that it can be written down and taken up again; the objects around it
// (the link, the timers, the inhibitor) are rebuilt from it.
#pragma once

#include "control/countdown.h"
#include "control/stop_controller.h"
#include "control/stop_retry.h"
#include "mount/tracking_link.h"
#include "nightlog/stop_summary.h"
#include "notify/stop_word.h"
#include "night/night_file.h"
#include "settings/config_record.h"
#include "settings/link_choice.h"
#include "sky/clock.h"
#include "sky/sidereal.h"

#include <QDir>
#include <QObject>
#include <QQueue>
#include <QString>

#include <optional>

class QTimer;

namespace pavlune {

class sleep_inhibitor;
class timed_send;
struct timed_send_result;

// Where the night stands.
enum class night_phase {
    idle,      // not armed; no automatic stop under way
    armed,     // armed, waiting for the stop's minute
    stopping,  // the condition was met: the pre-stop command and its wait, up to the send
    sending,   // the automatic stop is on its way to the mount (the timer is disarmed)
    retrying,  // the automatic stop failed and is tried again every five seconds
};

// How the last automatic stop ended, until the next arming.
enum class night_outcome {
    none,       // no automatic stop since the last arming (or since start)
    sent,       // the automatic stop went through, at once or on a later try
    not_sent,   // it could not be sent: its tries are over or were ended
};

// Who asked the program to end once the stop under way is done.
enum class end_asked { no, by_window, by_request };

// The night as one plain record: everything that says what the night is,
// nothing that only serves to carry it out.
struct night_state {
    night_phase phase = night_phase::idle;
    config_record config;     // the settings in use (filled by the view's apply_config)
    int mode = no_stop_mode;  // the stop mode armed (the settings' numbers), while armed
    qint64 armed_at_utc_ms = 0;
    controller_state controller;  // the armed flag and the mode-3 target
    night_outcome outcome = night_outcome::none;
    QString auto_stop_status;  // the last automatic stop ("自動停止 01:16:05"), shown until the next arming
    // The automatic stop went through and no one has started tracking
    // since; tracking_resumed once someone has, until the next arming.
    bool stopped_automatically = false;
    bool tracking_resumed = false;
    end_asked end_after_stop = end_asked::no;
};

// What a view shows of where the telescope points: its hour angle and
// right ascension while the link vouches for them, otherwise why not and
// how long ago the last report came.
struct pointing_display {
    QString text;
    QString tooltip;
    bool unknown = false;  // the link reads pointings, but this one is not known now
};

// What a view shows of the night: the status of the title and of the arm
// button's tooltip, the note of the buttons greyed during the pre-stop
// wait, and why sleep cannot be held off, once that is known.
struct night_display {
    QString status;
    QString wait_note;
    QString sleep_note;
    // The mount was reported tracking again after the automatic stop went
    // through: status says so, until the next arming.
    bool tracking_resumed = false;
};

class night_core : public QObject {
    Q_OBJECT

public:
    // clock: where the time comes from (the wall clock in the program, a
    // set instant in tests). The serial link is in use until load() says
    // otherwise.
    explicit night_core(clock_source clock, QObject *parent = nullptr);
    ~night_core() override;

    // Reads pavlune.ini from settings_dir, applies the command line's link
    // choice, takes the INDI link when it is chosen, and writes the
    // program's start to the log. Returns the reason when the settings
    // file is bad. settings_found tells whether the file was there.
    QString load(const QDir &settings_dir, const link_option &option, bool *settings_found = nullptr);
    // The after-stop command the command line gave (an empty one sets
    // none), applied over the settings file's line 14 by load(). Without
    // it the file decides.
    void set_after_stop_option(const std::optional<QString> &command) { m_after_stop_option = command; }

    // The first tick now, then one after each half second of the clock.
    void start();
    // One tick: the clock is read, ticked() tells the views, the stop
    // condition is checked, a retry that is due is sent, the status follows.
    void tick();
    // The tick's timer (single shot, re-armed by each tick); a test may
    // stop it and give the ticks itself.
    QTimer *tick_timer() const { return m_tick_timer; }

    // --- The night's record and what it is made of ---
    const night_state &state() const { return m_state; }
    const config_record &config() const { return m_state.config; }
    // The settings in use change: a stop prepared for the old ones is dropped.
    void set_config(const config_record &config);
    const controller_state &controller() const { return m_controller.state(); }
    bool armed() const { return m_controller.armed(); }
    // From the tick that met the condition until the stop is on its way.
    bool stopping() const { return m_controller.stopping(); }
    // The stop is under way: stopping, or the automatic stop on its way.
    bool stop_sequence_running() const;
    const stop_retry &retry() const { return m_retry; }
    // The clock that counts the tries' five seconds and ten minutes; the
    // machine's elapsed time unless the program or a test sets its own.
    void set_elapsed_clock(clock_source elapsed) { m_retry.use_elapsed_clock(std::move(elapsed)); }
    tracking_link *link() const { return m_link; }
    // True while a tracking command is on its way to the mount.
    bool sending() const { return !m_sends.isEmpty(); }
    // The serial link is in use (false while an INDI server drives the mount).
    bool port_options_used() const { return m_port_options_used; }
    // The stop as forecast now, while armed; nothing otherwise.
    std::optional<stop_forecast> forecast();
    // The sender that writes the automatic stop at its instant on the serial
    // line (prepared about a second before, see look_at_prepared_stop).
    timed_send *prepared_sender() const { return m_timed; }

    // --- Inputs ---
    // The port the view shows now, saved or not: commands go there.
    // choice 1, 2 or 4, or 0 when no option is selected (the settings'
    // choice then holds); other_port the number typed for choice 4.
    void set_port_shown(int choice, double other_port);
    // The settings in use with the port the view shows.
    config_record port_choice_shown() const;

    // Arming in a mode, with the values as typed in the view (a box that
    // holds no number at all refuses the arming): what the stop will need
    // is tried now. button: the caption of the control that armed, named
    // when it ends the tries of a failed stop. False, with show_report(),
    // when the arming is refused.
    bool arm(int mode, const typed_stop_values &typed, const QString &button);
    // The same with the values of the settings in use, as a view filled
    // from them would show them (the headless run).
    bool arm_saved_mode();
    void disarm();

    // Takes up a night left on disk (pavlune.night) by a program that
    // ended while armed: its settings, mode and moment of arming. A stop
    // minute that passed since the arming stops the mount on the first
    // tick, late, and says by how much; a night whose stop was under way
    // sends the stop at once. False, with show_report(), when the night's
    // settings could never stop the mount.
    bool resume(const kept_night &night);

    // A tracking command by hand (追尾停止, 追尾開始): ends the tries of a
    // failed automatic stop, then sends; a failure is reported, not retried.
    void send_by_hand(quint8 mode_byte, const QString &button);

    // The stop condition on one tick (Timer1_Timer calls it with the same
    // reading and sky time the displays show).
    void check_stop(const clock_reading &clock, const sky_time &sky);

    // Where the telescope points now, as the link vouches for it; nothing
    // while it does not (the serial link, a link down, no report yet).
    std::optional<mount_pointing> pointing() const { return m_link->pointing(); }

    // Ending the program. The window was closed while the stop is under
    // way: the program ends once the stop has been sent.
    void end_after_stop_by_window();
    // The user agreed to end (closing while armed or while the stop is
    // tried again): the timer ends without a stop, then end_now().
    void end_confirmed();
    // Asked from outside (SIGTERM, SIGINT, SIGHUP): a stop under way is
    // finished first, an armed timer ends without a stop, then end_now().
    void end_on_request();

signals:
    // One tick's reading, its Julian Day and sky time, before the stop is
    // checked: the displays.
    void ticked(const pavlune::clock_reading &clock, double jd, const pavlune::sky_time &sky);
    // Armed (true) or disarmed (false).
    void armed_changed(bool armed);
    // The stop sequence began (true: no button may start a second one) or
    // reached the send (false).
    void stopping_changed(bool stopping);
    // The display of the night changed, or a tick passed.
    void display_changed(const pavlune::night_display &display);
    // Where the telescope points, each tick.
    void pointing_shown(const pavlune::pointing_display &display);
    // The mount's tracking as last sent or as the far end reports it.
    void tracking_status(const QString &status);
    // The link was tried: empty problem when it could be used.
    void port_checked(const QString &problem);
    // A message for the user.
    void show_report(const QString &text);
    // A note for the user that holds up nothing (no modal box): the
    // pre-stop command ended badly.
    void show_note(const QString &text);
    // The report of the failed automatic stop changed; reopen: show it
    // again even if it was closed.
    void retry_report(bool reopen);
    // The stop sequence is about to disarm: a view copies its settings in
    // now, as its arm button does.
    void settings_wanted();
    // The automatic stop went through (sent) or its tries are over.
    void stop_done(bool sent);
    // The program is to end now, without asking.
    void end_now();

private:
    void schedule_tick();
    void use_link(tracking_link *link);
    void send_tracking(quint8 mode_byte, int purpose);
    void tracking_sent(quint8 mode_byte, const QString &failure);
    // parked: the automatic stop went through as a park.
    void tracking_result(quint8 mode_byte, const QString &failure, int purpose, bool parked = false);
    // The automatic stop written at its instant, prepared beforehand.
    std::optional<qint64> stop_instant(qint64 now_utc_ms);
    bool clock_steady(qint64 now_utc_ms, qint64 now_ns);
    void look_at_prepared_stop();
    void prepared_finished(const timed_send_result &result);
    bool take_prepared_stop();
    void drop_prepared_stop(const QString &why);
    bool prepared_stop_on_way() const { return m_prepared_on_way; }
    void link_status_reported(const QString &status);
    // The telescope's hour angle at this tick's sidereal time, while its
    // pointing is known; the pointing's loss and return are written down
    // while the stop by the hour angle is armed.
    std::optional<double> look_at_pointing(const sky_time &sky);
    void show_pointing(const sky_time &sky);
    // Why the night cannot be armed for what the telescope must tell (the
    // stop by its hour angle, the park); empty when it can.
    QString pointing_refusal(int mode) const;
    void link_parked(const QString &failure);
    void stop_sequence();
    void command_proc();
    void poll_pre_stop_wait();
    void finish_stop_sequence();
    void stop_sequence_ended();
    // The night's stop is over: its summary line, and word of how it came out.
    void write_night_summary();
    // Tells the observer how the automatic stop came out: the desktop
    // notification and the after-stop command.
    void tell_stop(stop_result result, const QString &reason);
    // The report of the failed stop changed: written to the log when it
    // says something new, then shown by the views.
    void report_retry(bool reopen);
    void retry_stop_if_due();
    void end_retries_by_user(const QString &button);
    void update_status();
    void set_phase();
    void choose_link();
    // Writes the night to pavlune.night, its phase as it stands or as given.
    void keep_night(std::optional<kept_phase> phase = std::nullopt);
    void forget_night();

    clock_source m_clock;
    // The folder of pavlune.ini, where the armed night is kept on disk;
    // nothing until load() (a core in a test keeps no night).
    std::optional<QDir> m_night_dir;
    bool m_night_kept = false;  // this program wrote pavlune.night and has not removed it
    night_state m_state;
    stop_controller m_controller;
    tracking_link *m_link = nullptr;  // the mount: the serial line, or an INDI server
    bool m_port_options_used = true;
    int m_shown_port_choice = 0;
    std::optional<double> m_shown_other_port;
    QQueue<int> m_sends;  // what each command on its way was sent for, in the order sent
    // Commands that wait for the prepared stop's sender to let the port go
    // (their purposes are in m_sends already, in order).
    QQueue<quint8> m_waiting_for_port;

    // The automatic stop prepared for its instant: what it was prepared
    // for, so that it is dropped as soon as the night no longer agrees.
    struct prepared_stop {
        enum class stage { pending, written, dropped };
        quint64 id = 0;
        qint64 at_utc_ms = 0;  // the instant on the program's clock
        qint64 offset_ms = 0;  // the program's clock minus the monotonic clock then
        QString device;
        int mode = no_stop_mode;
        config_record config;
        controller_state controller;
        stage what = stage::pending;
        std::optional<QString> failure;  // once written: empty when the bytes left
    };
    timed_send *m_timed;
    std::optional<prepared_stop> m_prepared;
    quint64 m_awaited_id = 0;   // a prepared stop taken by the night, its result still to come
    bool m_prepared_on_way = false;  // a prepared stop taken, its result not yet handled
    // The pace of the program's clock against the monotonic clock.
    qint64 m_pace_offset_ms = 0;
    qint64 m_pace_since_ns = 0;
    bool m_pace_known = false;
    qint64 m_auto_stop_sent_ms = 0;  // when the automatic stop went to the link
    QTimer *m_tick_timer;
    QTimer *m_wait_timer;  // polls the clock during the pre-stop wait
    forecast_cache m_forecasts;
    stop_retry m_retry;
    QString m_sleep_note;
    sleep_inhibitor *m_sleep_inhibitor;
    std::optional<QString> m_after_stop_option;
    stop_word *m_stop_word;  // word of the stop: the desktop notification, the after-stop command
    report_changes m_report_changes;         // the retry report is logged only when it says something new
    std::optional<night_stop> m_night_stop;  // tonight's automatic stop, from its condition to its summary
    // The telescope's last known pointing and when it was last known, on
    // the program's clock; whether its loss has been written down.
    std::optional<mount_pointing> m_last_pointing;
    qint64 m_last_pointing_ms = 0;
    bool m_pointing_lost = false;
    bool m_parking = false;  // the automatic stop parks the mount, its result to come
};

}  // namespace pavlune
