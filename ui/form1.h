// The program's one window, Form1: it shows the night core (on a thread of
// its own) and hands it the user's input: the buttons, the options, the
// boxes, and the tick that its timer gives.
// The controls are in form1.ui, a Qt Designer form laid out in rows and
// columns inside a scroll area (Scroll, its sheet Sheet), so the window can
// be resized and every control stays reachable on a small screen. They
// keep the names the program's documents use, as objectName too, and are
// public members through Ui::Form1:
//   Command1 / Command2 stop / start tracking; Label11 tracking status;
//   Label8 date, Label12 time, Label1 Julian Day, Label3 sidereal time;
//   Label13 the time to the automatic stop and the Japan time it falls at;
//   Option1 stop at the clock time in Text3, Option2 at the transit,
//   Option3 after it by Text4 hours and Text5 minutes; Command3 arm / disarm; Check1 run the command
//   line in Text1 first; Text2 east longitude; Text6 / Text7 right
//   ascension hours / minutes (of date), Command5 fills them from where
//   the mount points; Text11 an object's name that fills them, Combo1 how
//   a typed right ascension is read (当日 / 元期 J2000), Text12 the J2000
//   declination for it, Label18 what was chosen or why not; Option6 Com1,
//   Option7 Com2, Option9 the port number in Text9, Option10 the serial
//   port chosen by name in Combo2;
//   Command4 save settings; in Frame7, Option4 stop when the telescope's
//   own hour angle is Text10 minutes past the meridian, Check2 park instead
//   of stopping, Label15 where the telescope points.
#pragma once

#include "night/night_core.h"
#include "settings/config_record.h"
#include "settings/link_choice.h"
#include "sky/clock.h"

// The form's header is written by uic while the build runs, possibly at the
// same moment moc reads this file: moc, which needs nothing from it, is
// kept from opening a half-written copy.
#ifndef Q_MOC_RUN
#include "ui_form1.h"
#endif

#include <QColor>
#include <QDir>
#include <QMessageBox>
#include <QPointer>
#include <QThread>
#include <QWidget>

#include <functional>
#include <optional>

class QButtonGroup;
class QThread;
class QTimer;

namespace pavlune {

class object_box;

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
    void set_after_stop_option(const std::optional<QString> &command) { m_core->set_after_stop_option(command); }
    void set_site_option(const site_option &site) { m_core->set_site_option(site); }
    void set_sky_option(const sky_option &sky) { m_core->set_sky_option(sky); }

    void fill_window(const config_record &config);
    void apply_config();

    // The settings in use, as the window last handed them to the night.
    const config_record &config() const { return m_config; }
    // What the window knows of the night, as the night last told it.
    const night_view &view() const { return m_view; }
    bool stop_under_way() const { return m_view.stopping; }
    // A press of the arm button the night has not answered yet: the boxes
    // and buttons are locked meanwhile, the button says 確認中….
    bool arming_unanswered() const { return m_press_awaited != 0; }
    // The clock that counts the tries' five seconds and ten minutes; the
    // machine's elapsed time unless a test sets its own. Before Form_Load.
    void set_elapsed_clock(clock_source elapsed) { m_core->set_elapsed_clock(std::move(elapsed)); }
    // The night the window shows and drives.
    night_core *core() const { return m_core; }
    // The night itself, read on the window's thread: only while the night
    // runs there (the tests' windows, and start-up before the night's
    // thread starts); a read from any other thread ends the program.
    const controller_state &controller() const { return night_here()->controller(); }
    tracking_link *link() const { return night_here()->link(); }
    // True while a tracking command is on its way to the mount.
    bool sending() const { return night_here()->sending(); }
    // The automatic stop that could not be sent, and its tries.
    const stop_retry &retry() const { return night_here()->retry(); }

    // After Form_Load: the night goes on a thread of its own, so that
    // nothing the window waits on (a display that stops answering, a
    // dialog, a slow paint) holds a tick, the stop or the log. The window
    // then gives its input and receives what to show by queued calls and
    // signals only.
    void run_night_on_own_thread();
    // The program's end: says so in the log, then ends the night and its
    // thread, so that nothing of the night starts work after the program
    // has waited for its background threads. Once; the window's destructor
    // does it when no one did before.
    void end_night();
    // Takes up a night left on disk, as --resume does (the window shows its
    // settings first).
    void resume_night(const kept_night &night);

    // The selected stop-mode option as its mode number, 0 when none is.
    stop_by selected_stop_mode() const;
    // The port option selected, if any.
    std::optional<port_option> selected_port() const;
    // An object's hour angle in hours at the stop the window is set for,
    // given its right ascension of date; nothing when none is foreseen.
    std::optional<double> stop_hour_angle(double ra_hours_of_date) const;

    // Red on black for dark-adapted eyes (Ctrl+N toggles it), or the
    // desktop's usual colours.
    void set_night_vision(bool on);
    bool night_vision() const { return m_night_vision; }

    QTimer *Timer1;  // the tick, on the half seconds of the clock: the night core's

public slots:
    void Timer1_Timer();
    void Command1_Click();
    void Command2_Click();
    void Command3_Click();
    void Command4_Click();
    void Command5_Click();
    void Option1_Click();
    void Option2_Click();
    void Option3_Click();
    void Option4_Click();
    void Option6_Click();
    void Option7_Click();
    void Option9_Click();
    void Option10_Click();

    // The program is asked to end from outside (SIGTERM, SIGINT, SIGHUP): a
    // stop under way is finished first, an armed timer ends without a stop.
    void end_on_request();
    // The window's guardian asked the program to end (it found the night
    // silent): the night is left on disk for it, armed as it was.
    void hand_over(qint64 guardian_pid);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    // Closing asks first while armed or while a failed stop is tried again;
    // during a stop under way it waits for the stop to be sent.
    void closeEvent(QCloseEvent *event) override;

private:
    void fitCaptions();
    void fit_to_screen();
    // The window grows to the height its contents now need, as far as the
    // screen allows: a longer status or more lines get their room.
    void grow_to_contents();
    void createInputRules();
    void connect_core();
    // Runs f on the night's thread: at once while the night runs on the
    // window's, queued once it has a thread of its own.
    template <typename F>
    void to_night(F f)
    {
        QMetaObject::invokeMethod(m_core, std::move(f));
    }
    // The night told the window what it now is.
    void take_view(const night_view &view);

    // The port the window shows now, handed to the night core.
    void push_port_shown();
    void note_port(const QString &problem);
    void show_port();
    void arm_timer();
    void disarm_timer();
    void show_display(const night_display &display);
    void show_ticked(const clock_reading &clock, double jd, const sky_time &sky);
    void armed_changed(bool armed);
    void show_retry_report(bool reopen);
    void ask_before_closing();
    // The program ends: the window closes without asking.
    void end_now();
    void set_settings_enabled(bool enabled);
    void set_manual_buttons_enabled(bool enabled);
    void report(const QString &text);
    // A box that holds up nothing, not even this window's input.
    void note(const QString &text);
    // The window's font and colours for a box, and its icon, in reds at night.
    void dress_box(QMessageBox *box, QMessageBox::Icon icon);
    // Label13: the countdown, or the last automatic stop.
    void show_countdown(const QString &status);
    // Label15: where the telescope points, red while it is not known.
    void show_pointing(const pointing_display &display);
    // The buttons and boxes that need the INDI link, by the link in use.
    void enable_pointing_controls();
    // The night answered Command5's read of the pointing.
    void pointing_read(const QString &problem);
    // Fills the right ascension boxes from where the mount points.
    void fill_from_mount(const mount_pointing &p);
    // Combo2: the serial ports there are now, by name, with `keep` among
    // them (marked when it is not there) and chosen.
    void list_ports_by_name(const QString &keep);
    QString port_chosen_by_name() const;
    // What in the boxes of the site and the sky keeps them from being used
    // (a latitude, dawn or grace delay that is no value); empty when none.
    QString site_boxes_problem() const;
    // Says the first problem that is not empty, after what it keeps from
    // being done ("設定を保存できません。"); true when there was one.
    bool refused(const QString &cannot, std::initializer_list<QString> problems);

    // The night core, asked for on the thread it lives on: a night that
    // has its own thread is never read from the window's.
    night_core *night_here() const
    {
        if (m_core->thread() != QThread::currentThread())
            qFatal("the night was read from a thread it does not live on");
        return m_core;
    }

    QDir m_settings_dir;
    clock_source m_clock;  // the program's clock, for what the window foresees itself
    night_core *m_core;
    QThread *m_night_thread = nullptr;  // the night's own thread, once it has one
    bool m_night_ended = false;         // end_night has been done
    night_view m_view;                  // the night as it last told the window
    config_record m_config;             // the settings in use, as last handed to the night
    object_box *m_object;  // the object's name box and the J2000 choice
    link_option m_link_option;
    bool m_night_vision = false;
    QPalette m_day_tooltip_palette;  // the desktop's, given back when night vision ends
    night_display m_display;         // what the night said last, shown again when the look changes
    QButtonGroup *m_stop_modes;  // Option1, Option2, Option3, Option4
    pointing_display m_pointing;  // what Label15 shows, shown again when the look changes
    std::optional<QColor> m_pointing_mark;  // Label15's red, while it has one
    QButtonGroup *m_ports;       // Option6, Option7, Option9, Option10
    QPointer<QMessageBox> m_retry_report;  // the one report of a failed automatic stop
    QPointer<QMessageBox> m_close_question;
    // The last check of the port, and the port it was for.
    QString m_port_problem;
    QString m_port_problem_for;
    std::function<void()> m_fit_longitude;  // the longitude box's font to its text and width
    bool m_sized = false;  // the window has been fitted to its screen
    bool m_grow_queued = false;  // grow_to_contents is on its way
    bool m_end_confirmed = false;  // closing goes through without asking
    int m_presses = 0;             // presses of the arm button handed to the night
    int m_press_awaited = 0;       // the press the night has not answered yet; 0 for none
    bool m_pointing_asked = false;  // Command5 waits for the night to read the pointing
};

}  // namespace pavlune
