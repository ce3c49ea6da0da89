// The program's one window, Form1: start-up, the tick that drives the
// displays and the auto-stop, and the handlers of the buttons and options.
// The controls and their places are in form1.ui, a Qt Designer form, in
// pixels: the layout's twips divided by 15 (one pixel at 96 dpi). They
// keep the names the program's documents use, as objectName too, and are
// public members through Ui::Form1:
//   Command1 / Command2 stop / start tracking; Label11 tracking status;
//   Label8 date, Label12 time, Label1 Julian Day, Label3 sidereal time;
//   Label13 the time to the automatic stop and the Japan time it falls at;
//   Option1 stop at the clock time in Text3, Option2 at the transit,
//   Option3 after it by Text4 hours and Text5 minutes (Option3 lies on the
//   window, over Frame3); Command3 arm / disarm; Check1 run the command
//   line in Text1 first; Text2 east longitude; Text6 / Text7 right
//   ascension hours / minutes; Option6 Com1, Option7 Com2, Option9 the
//   port number in Text9; Command4 save settings.
#pragma once

#include "control/countdown.h"
#include "control/stop_controller.h"
#include "control/stop_retry.h"
#include "mount/tracking_link.h"
#include "nightlog/stop_summary.h"
#include "notify/stop_word.h"
#include "settings/config_record.h"
#include "settings/link_choice.h"
#include "sky/clock.h"

#include "ui_form1.h"

#include <QDir>
#include <QMessageBox>
#include <QPointer>
#include <QQueue>
#include <QWidget>

#include <optional>

class QButtonGroup;
class QTimer;

namespace pavlune {

class sleep_inhibitor;

class Form1 : public QWidget, public Ui::Form1 {
    Q_OBJECT

public:
    // clock: where the time comes from (the wall clock in the program, a set
    // instant in tests); settings_dir: where pavlune.ini lives.
    explicit Form1(clock_source clock, const QDir &settings_dir = QDir::current(), QWidget *parent = nullptr);
    // Writes the end of the program, and whether it was armed, to the log.
    ~Form1() override;

    // Reads the settings into the window, configures the port and runs the
    // first tick. Returns the reason when the settings file is bad; the
    // program then ends without showing the window.
    QString Form_Load();

    // The link the command line chose, applied over the settings file's
    // choice by Form_Load. Without it the file decides.
    void set_link_option(const link_option &option) { m_link_option = option; }
    // The command after the stop from the command line, over the file's.
    void set_after_stop_option(const std::optional<QString> &command) { m_after_stop_option = command; }

    void fill_window(const config_record &config);
    void apply_config();

    const config_record &config() const { return m_config; }
    const controller_state &controller() const { return m_controller.state(); }
    bool stop_under_way() const { return m_controller.stopping(); }
    tracking_link *link() const { return m_link; }
    // True while a tracking command is on its way to the mount.
    bool sending() const { return !m_sends.isEmpty(); }
    // The automatic stop that could not be sent, and its tries.
    const stop_retry &retry() const { return m_retry; }

    // The selected stop-mode option as its mode number, 0 when none is.
    int selected_stop_mode() const;

    // Red on black for dark-adapted eyes (Ctrl+N toggles it), or the
    // desktop's usual colours.
    void set_night_vision(bool on);
    bool night_vision() const { return m_night_vision; }

    QTimer *Timer1;  // the tick, on the half seconds of the clock

public slots:
    void Timer1_Timer();
    void Command1_Click();
    void Command2_Click();
    void Command3_Click();
    void Command4_Click();
    void Option1_Click();
    void Option2_Click();
    void Option3_Click();
    void Option6_Click();
    void Option7_Click();
    void Option9_Click();

    // The program is asked to end from outside (SIGTERM, SIGINT, SIGHUP): a
    // stop under way is finished first, an armed timer ends without a stop.
    void end_on_request();

protected:
    // Closing asks first while armed or while a failed stop is tried again;
    // during a stop under way it waits for the stop to be sent.
    void closeEvent(QCloseEvent *event) override;

private:
    // What a tracking command was sent for: its result is handled so.
    enum class send_purpose { by_hand, automatic_stop, retry };
    // Who asked the program to end once the stop under way is done.
    enum class end_asked { no, by_window, by_request };

    void fitCaptions();
    void createInputRules();

    void schedule_tick();
    void send_tracking(quint8 mode_byte, send_purpose purpose);
    void tracking_sent(quint8 mode_byte, const QString &failure);
    config_record port_choice_shown() const;
    void note_port(const QString &problem);
    void show_port();
    // The only places the timer is armed and disarmed (the stop sequence
    // disarms too, just before it sends the stop).
    void arm_timer();
    void disarm_timer();
    void check_stop(const clock_reading &clock, const sky_time &sky);
    void stop_sequence();
    void command_proc();
    void poll_pre_stop_wait();
    void finish_stop_sequence();
    // The automatic stop went through, or its tries are over.
    void stop_sequence_ended();
    bool stop_sequence_running() const;
    // The night's stop is over: its summary line.
    void write_night_summary();
    // Tells the observer how the automatic stop came out.
    void tell_stop(stop_result result, const QString &reason);
    void retry_stop_if_due();
    void end_retries_by_user(const QString &button);
    void show_retry_report(bool reopen);
    void ask_before_closing();
    // The program ends: the window closes without asking.
    void end_now();
    void set_settings_enabled(bool enabled);
    void set_manual_buttons_enabled(bool enabled);
    void report(const QString &text);
    // The window's font and colours for a box, and its icon, in reds at night.
    void dress_box(QMessageBox *box, QMessageBox::Icon icon);
    void update_status();
    // Label13: the countdown, or the last automatic stop.
    void show_countdown(const QString &status);
    void use_link(tracking_link *link);

    clock_source m_clock;
    QDir m_settings_dir;
    config_record m_config;
    stop_controller m_controller;
    tracking_link *m_link = nullptr;  // the mount: the serial line, or an INDI server
    link_option m_link_option;
    std::optional<QString> m_after_stop_option;
    stop_word *m_stop_word;  // word of the stop: the desktop notification, the after-stop command
    bool m_port_options_used = true;  // false while an INDI server drives the mount
    QQueue<send_purpose> m_sends;     // commands on their way, in the order sent
    QTimer *m_wait_timer;             // polls the clock during the pre-stop wait
    bool m_night_vision = false;
    QPalette m_day_tooltip_palette;  // the desktop's, given back when night vision ends
    QButtonGroup *m_stop_modes;  // Option1, Option2, Option3
    QButtonGroup *m_ports;       // Option6, Option7, Option9
    QString m_auto_stop_status;  // the last automatic stop, shown until the next arming
    forecast_cache m_forecasts;  // the countdown's forecast, kept between ticks
    stop_retry m_retry;
    report_changes m_report_changes;      // the retry report is logged only when it says something new
    std::optional<night_stop> m_night_stop;  // tonight's automatic stop, from its condition to its summary
    QPointer<QMessageBox> m_retry_report;  // the one report of a failed automatic stop
    QPointer<QMessageBox> m_close_question;
    // The last check of the port, and the port it was for.
    QString m_port_problem;
    QString m_port_problem_for;
    end_asked m_end_after_stop = end_asked::no;
    bool m_end_confirmed = false;  // closing goes through without asking
    QString m_sleep_note;  // why sleep cannot be held off, once that is known
    sleep_inhibitor *m_sleep_inhibitor;  // holds sleep off while armed and while the stop is sent
};

}  // namespace pavlune
