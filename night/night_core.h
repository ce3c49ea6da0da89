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
#include "control/night_limits.h"
#include "control/stop_controller.h"
#include "control/stop_retry.h"
#include "mount/tracking_link.h"
#include "nightlog/stop_summary.h"
#include "notify/stop_messenger.h"
#include "night/night_file.h"
#include "settings/config_record.h"
#include "settings/link_choice.h"
#include "settings/site.h"
#include "settings/sky_option.h"
#include "sky/clock.h"
#include "sky/sidereal.h"
#include "weather/sky_watch.h"

#include <QDir>
#include <QObject>
#include <QQueue>
#include <QString>

#include <functional>
#include <optional>

class QTimer;

namespace pavlune {

class sky_source;
class sleep_inhibitor;

// Where the night stands: one value, moved on in one place
// (night_core::move_to) and read in one place (night_core::check_stop).
enum class night_phase {
    idle,      // not armed, no automatic stop under way
    checking,  // arming was asked: the link is being tried before the night is armed
    armed,     // armed, waiting for the stop's condition
    stopping,  // the condition was met: the pre-stop command runs, the stop waits for its head start
    sending,   // the automatic stop (or the park) went to the link; its answer is awaited
    retrying,  // the automatic stop did not go through; it is tried again every five seconds
};
QString phase_name(night_phase phase);

// How the last automatic stop ended, until the next arming.
enum class night_outcome {
    none,       // no automatic stop since the last arming (or since start)
    sent,       // the automatic stop went through, at once or on a later try
    not_sent,   // it could not be sent: its tries are over or were ended
};

// Who asked the program to end once the stop under way is done.
enum class end_asked { no, by_window, by_request };

// The night as one plain record: everything that says what the night is,
// nothing that only serves to carry it out. Arming and taking a night up
// both begin it through night_core::begin_night; pavlune.night is written
// from it as it stands.
struct night_state {
    night_phase phase = night_phase::idle;
    config_record config;     // the settings in use (the view's snapshot at arming)
    stop_by mode = stop_by::none;  // the stop mode armed (the settings' numbers), while armed
    qint64 armed_at_utc_ms = 0;  // the press that armed (or the night taken up was armed then)
    controller_state controller;  // the armed flag and the mode-3 target
    night_outcome outcome = night_outcome::none;
    QString auto_stop_status;  // the last automatic stop ("自動停止 01:16:05"), shown until the next arming
    // The automatic stop went through and no one has started tracking
    // since; tracking_resumed once someone has, until the next arming.
    bool stopped_automatically = false;
    bool tracking_resumed = false;
    end_asked end_after_stop = end_asked::no;

    // Tonight's stop, from its condition on; all 0 or empty before it.
    // The minute that met the condition as the summary names it, and when
    // that minute began, on the program's clock.
    QString stop_minute;
    qint64 stop_minute_began_ms = 0;
    // The pre-stop command was started (or was about to be) then; 0 for none.
    qint64 command_started_ms = 0;
    // The stop was first handed to the link (or was about to be) then; 0 before.
    qint64 stop_sent_ms = 0;
    // The stop's moment, written down ahead by a tick within two seconds
    // of it (or by the pre-stop wait's last two seconds): from then on the
    // record on disk says the stop may have gone, and the bytes need not
    // wait for another. 0 before.
    qint64 stop_due_ms = 0;
    bool stop_by_park = false;      // the automatic send under way is a park
    bool stop_tried_again = false;  // the first send failed: its tries tell the rest
    // Dawn tonight: when the Sun rises through the dawn altitude, as
    // forecast from the arming; nothing with dawn off, or when it does not
    // come within a day of the arming (dawn_not_tonight).
    std::optional<qint64> dawn_ms;
    bool dawn_not_tonight = false;
    // The limit that met the condition, once it has; for an unsafe sky,
    // why the sky was unsafe (the lights, the command's line, a monitor lost).
    night_limit ended_by = night_limit::time;
    QString sky_reason;
    // The last press of the arm button the night has answered (armed or
    // refused): a view keeps its boxes locked until its press is answered.
    int answered_press = 0;
};

// One press of the arm button, as the view stood at that moment: the
// settings its boxes hold, the mode chosen and the boxes' texts. The night
// is armed with these and nothing typed later.
struct arming_request {
    int press = 0;  // counted by the view, answered in night_view::answered_press
    stop_by mode = stop_by::none;
    config_record config;
    typed_stop_values typed;
    QString button;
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
    // Every limit of the night with its forecast, the first marked, while
    // armed with more than one; empty otherwise.
    QString limits;
    QString wait_note;
    QString sleep_note;
    // The mount was reported tracking again after the automatic stop went
    // through: status says so, until the next arming.
    bool tracking_resumed = false;
    // The mount's own word on the last command that went through ("架台が
    // 停止を確認しました (追尾モード 0 停止)", "送るだけ: 架台からの応答は
    // ありません"), for the status's tooltip; empty for a link that has none.
    QString mount_said;
    // How the sky stands, while a monitor watches it: 安全, 警告, 危険 or
    // 不明 with the lights or the reason ("危険: Rain: Alert"), and the
    // monitors in the tooltip; empty when no monitor is set. sky_alert: a
    // warning or unsafe, shown as a warning.
    QString sky;
    QString sky_tooltip;
    bool sky_alert = false;
};

// What a view needs of the night besides its displays, as one value the
// night sends with every change: a window whose night runs on a thread of
// its own reads only this, never the night itself.
struct night_view {
    bool armed = false;
    bool checking = false;       // arming was asked and the link is being tried
    int answered_press = 0;      // the last arming press the night has answered
    bool stopping = false;       // the stop under way: no button may start a second one
    bool retry_active = false;   // the failed automatic stop is being tried again
    bool retry_sent = false;     // its tries ended with the stop sent
    QString retry_report;        // the report of those tries
    QString auto_stop_status;    // the last automatic stop, as the status says it
    bool port_options_used = true;
    QString link_description;    // the mount's link as the views name it
    std::optional<mount_pointing> pointing;  // where the telescope points, while the link vouches for it
    QString pointing_problem;    // why it is not known
    std::optional<double> site_latitude;     // the mount's latitude, when it reports one
    bool operator==(const night_view &) const = default;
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
    // The latitude and the dawn the command line gave, applied over the
    // settings file's lines 20 and 21 by load(). Without them the file decides.
    void set_site_option(const site_option &site) { m_site_option = site; }
    // The sky's monitors and their rules as the command line gave them,
    // over the settings file's lines 22 to 27 likewise.
    void set_sky_option(const sky_option &sky) { m_sky_option = sky; }

    // A run without a window (headless): its messages speak of no buttons.
    void set_without_buttons() { m_with_buttons = false; }

    // The first tick now, then one after each half second of the clock.
    void start();
    // One tick: the clock is read, ticked() tells the views, the stop
    // condition is checked, a retry that is due is sent, the status follows.
    void tick();
    // The tick's timer (single shot, re-armed by each tick); a test may
    // stop it and give the ticks itself.
    QTimer *tick_timer() const { return m_tick_timer; }
    // The wake at the stop's moment, aimed by the tick before it.
    QTimer *wake_timer() const { return m_wake_timer; }

    // --- The night's record and what it is made of ---
    const night_state &state() const { return m_state; }
    const config_record &config() const { return m_state.config; }
    // The settings in use change (the view's apply_config, at arming,
    // disarming and saving).
    void set_config(const config_record &config);
    const controller_state &controller() const { return m_controller.state(); }
    bool armed() const { return m_controller.armed(); }
    night_phase phase() const { return m_state.phase; }
    // From the tick that met the condition until the automatic stop's
    // answer came: no button may start a second stop meanwhile.
    bool stopping() const { return m_state.phase == night_phase::stopping || m_state.phase == night_phase::sending; }
    // The stop is under way: stopping, or the automatic stop on its way.
    bool stop_sequence_running() const { return stopping(); }
    const stop_retry &retry() const { return m_retry; }
    // The clock that counts the tries' five seconds and ten minutes; the
    // machine's elapsed time unless the program or a test sets its own.
    void set_elapsed_clock(clock_source elapsed)
    {
        m_elapsed = elapsed;
        m_retry.use_elapsed_clock(std::move(elapsed));
    }
    // What makes the night's monitors of the sky from its settings, at each
    // arming: make_sky_sources unless a test gives monitors of its own.
    using sky_source_maker = std::function<std::vector<sky_source *>(const config_record &, QObject *parent)>;
    void set_sky_source_maker(sky_source_maker make) { m_make_sky_sources = std::move(make); }
    tracking_link *link() const { return m_link; }
    // True while a tracking command is on its way to the mount.
    bool sending() const { return !m_sends.isEmpty(); }
    // The serial link is in use (false while an INDI server drives the mount).
    bool port_options_used() const { return m_port_options_used; }
    // When the stop's bytes will leave, as forecast now: while armed, the
    // condition's second (five seconds later with a pre-stop command);
    // during the pre-stop wait, its end. Nothing otherwise.
    std::optional<stop_forecast> forecast();

    // --- Inputs ---
    // The port the view shows now, saved or not: commands go there.
    // choice 1, 2 or 4, or 0 when no option is selected (the settings'
    // choice then holds); other_port the number typed for choice 4;
    // device the port chosen by name, which the Com number then yields to.
    void set_port_shown(std::optional<port_option> choice, double other_port, const std::optional<QString> &device = std::nullopt);
    // The settings in use with the port the view shows.
    config_record port_choice_shown() const;

    // Arming in a mode, with the values as typed in the view (a box that
    // holds no number at all refuses the arming): what the stop will need
    // is tried now. button: the caption of the control that armed, named
    // when it ends the tries of a failed stop. False, with show_report(),
    // when the arming is refused.
    //
    // The arming is one step, in the phase checking: the link is tried (and
    // the mount asked what it answers) without waiting here; the night is
    // armed when the answer comes, as of the moment of the press. A press
    // while not idle is answered at once and arms nothing again; a close or
    // an end asked meanwhile ends the check. arming_answered() tells how it
    // came out. False when it is refused at once.
    bool arm(const arming_request &request);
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

    // One tick of the night's sequence (Timer1_Timer calls it with the same
    // reading and sky time the displays show): what the phase waits for on
    // the clock is looked at now: the stop's condition (armed), the end of
    // the pre-stop wait (stopping), a try that is due (retrying).
    void check_stop(const clock_reading &clock, const sky_time &sky);

    // Where the telescope points now, as the link vouches for it; nothing
    // while it does not (the serial link, a link down, no report yet).
    std::optional<mount_pointing> pointing() const { return m_link->pointing(); }
    // A view asks where the telescope points, to fill the right ascension
    // from it; pointing_read() answers. At once while the link vouches for
    // a pointing (or cannot read one: the serial link). Otherwise the link
    // is checked without waiting here, which asks a device not connected
    // to its mount to connect, and the answer comes once the pointing is
    // reported: a slew under way is waited out, up to slew_wait_limit_ms;
    // a check that finds the link unusable answers with its reason, and so
    // does a pointing still unknown pointing_wait_limit_ms after the ask.
    void read_pointing();
    static constexpr int pointing_wait_limit_ms = 10000;
    static constexpr int slew_wait_limit_ms = 5 * 60 * 1000;

    // Ending the program. The window was closed while the stop is under
    // way: the program ends once the stop has been sent.
    void end_after_stop_by_window();
    // The user agreed to end (closing while armed or while the stop is
    // tried again): the timer ends without a stop, then end_now().
    void end_confirmed();
    // Asked from outside (SIGTERM, SIGINT, SIGHUP): a stop under way is
    // finished first, an armed timer ends without a stop, then end_now().
    void end_on_request();
    // The window's guardian asked this program to end (it found the night
    // silent: the process stopped, a disk that held it): the night is left
    // on disk as it stands, for the guardian to take up. Nothing is
    // disarmed; the program ends.
    void hand_over(qint64 guardian_pid);

signals:
    // The press of the arm button was answered: armed, or not (refused,
    // or the check was ended by an end of the program).
    void arming_answered(int press, bool armed);
    // One tick's reading, its Julian Day and sky time, before the stop is
    // checked: the displays.
    void ticked(const pavlune::clock_reading &clock, double jd, const pavlune::sky_time &sky);
    // Armed (true) or disarmed (false).
    void armed_changed(bool armed);
    // The stop sequence began (true: no button may start a second one) or
    // its first send has been answered (false).
    void stopping_changed(bool stopping);
    // The display of the night changed, or a tick passed.
    void display_changed(const pavlune::night_display &display);
    // Where the telescope points, each tick.
    void pointing_shown(const pavlune::pointing_display &display);
    // The mount's tracking as last sent or as the far end reports it;
    // confirmed when the mount itself said so over the serial line.
    void tracking_status(pavlune::mount_state state, bool confirmed);
    // The link was tried: empty problem when it could be used.
    void port_checked(const QString &problem);
    // The answer to read_pointing(): problem empty when the view's pointing
    // is where the telescope points now; otherwise why it could not be read.
    void pointing_read(const QString &problem);
    // A message for the user.
    void show_report(const QString &text);
    // A note for the user that holds up nothing (no modal box): the
    // pre-stop command ended badly.
    void show_note(const QString &text);
    // The report of the failed automatic stop changed; reopen: show it
    // again even if it was closed.
    void retry_report(bool reopen);
    // The automatic stop went through (sent) or its tries are over.
    void stop_done(bool sent);
    // The program is to end now, without asking.
    void end_now();
    // What the views read of the night changed; sent before each of the
    // signals above, so a view that reads it there reads it as it is.
    void view_changed(const pavlune::night_view &view);

private:
    // What a tracking command was sent for: its answer is handled so.
    enum class purpose { by_hand, automatic_stop, retry_of_stop };

    void schedule_tick();
    // When the night's condition comes within two seconds, the record
    // says from when the stop may have gone; before the next tick
    // (next_tick_in from now), a tick is aimed at its moment and the link
    // readies the stop's send; otherwise no wake, and a port held is let go of.
    void aim_wake(qint64 now, qint64 next_tick_in);
    // Sends view_changed when the view differs from the last one sent.
    void publish_view();
    void use_link(tracking_link *link);

    // --- The stop sequence ---
    // The night moves to another phase, and says why in the log's debug lines.
    void move_to(night_phase next, const char *why);
    // A new night begins, armed (or taken up) at armed_at_ms in mode: every
    // field of tonight is set here, for arming and resuming alike.
    void begin_night(stop_by mode, qint64 armed_at_ms);
    // The link's answer to the arming's check.
    void arming_checked(const QString &problem, const QString &answers_note);
    // The press is answered: the view unlocks its boxes.
    void answer_press(bool armed);
    // Every automatic send goes here: the first stop (or park), the
    // tracking off after a park that failed, each try of a stop that did
    // not go. The record says so on disk before the link is asked.
    enum class automatic_send { first, instead_of_park, retry };
    void send_automatic(automatic_send what);
    // The condition was met on this tick: the pre-stop command, or the stop.
    void begin_stop(const clock_reading &clock, const sky_time &sky, std::optional<double> hour_angle,
                    night_limit limit);
    // The stop by dawn: its lines and its summary, then the sequence.
    void begin_stop_at_dawn(const clock_reading &clock);
    // The stop by an unsafe sky: the same, with the sky's reason.
    void begin_stop_by_sky(const clock_reading &clock);
    // The stop for a limit met at met_at (dawn, the sky), its condition
    // logged with note; the stop sequence every limit uses.
    void begin_stop_at_limit(const QString &words, qint64 met_at, const clock_reading &clock, const QString &note);
    // The sky's monitors start with the night (armed or taken up) and end
    // with it: nothing of them runs once the stop is sent or the night disarmed.
    void start_sky();
    void stop_sky();
    // One monitor's reading.
    void sky_read(int source, const pavlune::sky_reading &reading);
    // The monitors for the arming line; empty without one.
    QString sky_at_arming() const;
    // The night has more than one limit: each is named where it ends the night.
    bool several_limits() const;
    // The limit that ended the night in words, with the sky's reason.
    QString ended_words() const;
    // The sky as the views show it.
    void sky_display(night_display &d) const;
    // The stop sequence, the same for every limit: the pre-stop command
    // and its head start, then the stop; late: the report of a late stop,
    // shown once the sequence is under way.
    void run_stop_sequence(const QString &late);
    // The limits with their forecasts for the arming line, when the night
    // has more than one; empty otherwise.
    QString limits_at_arming();
    // The observing site's latitude: the settings', or the mount's when
    // the settings have none.
    std::optional<double> site_latitude() const;
    // Every limit of the night armed, with its forecast now.
    std::vector<limit_forecast> limit_forecasts();
    // The stop mode's own forecast (without the pre-stop command's head start).
    std::optional<stop_forecast> mode_forecast();
    // Why dawn cannot be a limit of this night; empty when it can (or is off).
    QString dawn_refusal() const;
    void look_at_pre_stop_wait();
    void send_tracking(quint8 mode_byte, purpose why);
    void tracking_sent(quint8 mode_byte, const QString &failure, qint64 at_utc_ms);
    // The answer to the automatic stop's send (or its park).
    void stop_answered(const QString &failure, qint64 at_utc_ms, bool parked);
    void try_answered(const QString &failure, qint64 at_utc_ms);
    void link_parked(const QString &failure);
    // The mount's word on the command just answered, for the end of a log line.
    QString reply_said() const;
    // The tracking status after a command that went through, with the
    // mount's word on it.
    void show_tracking(mount_state state);
    // The night's stop is over (sent, or its tries are over or ended).
    void stop_sequence_ended(night_outcome outcome);
    // The night's stop is over: its summary line, and word of how it came out.
    void write_night_summary();
    // Tells the observer how the automatic stop came out: the desktop
    // notification and the after-stop command.
    void tell_stop(stop_result result, qint64 at_utc_ms, const QString &reason, const QString &mount_said = {},
                   bool confirmed = false);
    // The report of the failed stop changed: written to the log when it
    // says something new, then shown by the views.
    void report_retry(bool reopen);
    void end_retries_by_user(const QString &button);
    // An end while the link is being tried for an arming: the check ends,
    // nothing is armed, and why goes to the log.
    void end_check(const QString &why);

    void link_status_reported(pavlune::mount_state state);
    // A view's read_pointing() waits: answered when the pointing is known,
    // when check_problem (a check of the link just answered) says why it
    // cannot be, or when the wait is over.
    void look_at_pointing_read(const QString &check_problem = {});
    // The telescope's hour angle at this tick's sidereal time, while its
    // pointing is known; the pointing's loss and return are written down
    // while the stop by the hour angle is armed.
    std::optional<double> look_at_pointing(const sky_time &sky);
    void show_pointing(const sky_time &sky);
    // Why the night cannot be armed for what the telescope must tell (the
    // stop by its hour angle, the park); empty when it can.
    QString pointing_refusal(stop_by mode) const;
    // The longitude in use and the one the mount reports, when they are
    // more than longitude_tolerance_degrees apart; empty otherwise.
    QString longitude_mismatch() const;
    static constexpr double longitude_tolerance_degrees = 0.1;
    // The same for the latitude in the settings and the mount's.
    QString latitude_mismatch() const;
    // For the arming line: the telescope's hour angle now (the stop by its
    // hour angle) and a longitude the mount disagrees with.
    QString pointing_at_arming(stop_by mode) const;
    // When the telescope's hour angle reaches the limit, from where it was
    // last known to point; nothing before a first pointing.
    std::optional<stop_forecast> last_pointing_forecast() const;
    // Keeps a pointing the link vouches for as the last known one.
    void remember_pointing(const std::optional<mount_pointing> &p);
    void update_status();
    void choose_link();
    // The look at the port while armed on the serial line.
    void watch_port();
    // Writes the night to pavlune.night as it stands, synced to the disk.
    // False when it could not be written (said in the log): what comes
    // next happens all the same, without its record.
    bool keep_night();
    void forget_night();
    // The heartbeat the window's guardian watches, from the tick.
    void beat();

    clock_source m_clock;
    clock_source m_elapsed = elapsed_clock();
    // The folder of pavlune.ini, where the armed night is kept on disk;
    // nothing until load() (a core in a test keeps no night).
    std::optional<QDir> m_night_dir;
    bool m_night_kept = false;
    qint64 m_kept_due_ms = 0;  // the stop's moment as the last record written says it
    bool m_with_buttons = true;  // a window shows the night and its buttons
    qint64 m_last_beat_ms = -1;  // the last heartbeat, on the elapsed clock  // this program wrote pavlune.night and has not removed it
    night_state m_state;
    stop_controller m_controller;
    tracking_link *m_link = nullptr;  // the mount: the serial line, or an INDI server
    bool m_port_options_used = true;
    std::optional<port_option> m_shown_port_choice;
    std::optional<double> m_shown_other_port;
    std::optional<QString> m_shown_device;
    QQueue<purpose> m_sends;  // what each command on its way was sent for, in the order sent
    // The tick that met the last stop's condition, on m_clock: kept across
    // nights, so an arming inside that minute stops nothing more.
    qint64 m_last_condition_ms = 0;
    qint64 m_wait_ends_elapsed_ms = 0;  // the pre-stop wait's end, on the elapsed clock
    // The press being checked, while checking: as the view stood then.
    std::optional<arming_request> m_checking;
    qint64 m_press_ms = 0;  // when it was pressed, on m_clock
    QTimer *m_tick_timer;
    QTimer *m_wake_timer;  // the tick aimed at the stop's moment
    QTimer *m_wait_timer;  // wakes at the end of the pre-stop wait
    forecast_cache m_forecasts;
    stop_retry m_retry;
    QString m_sleep_note;
    sleep_inhibitor *m_sleep_inhibitor;
    std::optional<QString> m_after_stop_option;
    site_option m_site_option;
    sky_option m_sky_option;
    sky_source_maker m_make_sky_sources;
    std::vector<sky_source *> m_sky_sources;  // the monitors of the night under way
    sky_watch m_sky_watch;
    QTimer *m_port_watch;    // the look at the port while armed
    QString m_port_missing;  // what the last look found missing, empty when it was there
    stop_messenger *m_messenger;  // word of the stop: the desktop notification, the after-stop command
    report_changes m_report_changes;         // the retry report is logged only when it says something new
    std::optional<night_stop> m_night_stop;  // tonight's automatic stop, from its condition to its summary
    // The telescope's last known pointing and when it was last known, on
    // the program's clock; whether its loss has been written down.
    std::optional<mount_pointing> m_last_pointing;
    qint64 m_last_pointing_ms = 0;
    qint64 m_pointing_since_ms = 0;  // since when it has pointed there (the same right ascension)
    bool m_pointing_lost = false;
    bool m_judged_on_last_pointing = false;  // the stop's hour angle came from the last known pointing
    bool m_slew_seen = false;  // the mount was moving at the last look, while armed in mode 4
    // A view's read_pointing() not yet answered: since when, on the elapsed clock.
    std::optional<qint64> m_pointing_asked_ms;
    QString m_mount_said;          // the mount's word on the last command that went through
    std::optional<night_view> m_view_sent;  // the view last sent to the views
};

}  // namespace pavlune
