// The program's one window, Form1: the controls, start-up, the tick that
// drives the displays and the auto-stop, and the handlers of the buttons
// and options. Controls keep the names the program's documents use
// (Command1, Text9, Label11 ...), as objectName too.
#pragma once

#include "control/stop_controller.h"
#include "mount/tracking_link.h"
#include "settings/config_record.h"
#include "sky/clock.h"

#include <QDir>
#include <QWidget>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTimer;

namespace pavlune {

class sleep_inhibitor;

class Form1 : public QWidget {
    Q_OBJECT

public:
    // clock: where the time comes from (the wall clock in the program, a set
    // instant in tests); settings_dir: where pavlune.ini lives.
    explicit Form1(clock_source clock, const QDir &settings_dir = QDir::current(), QWidget *parent = nullptr);

    // Reads the settings into the window, configures the port and runs the
    // first tick. Returns the reason when the settings file is bad; the
    // program then ends without showing the window.
    QString Form_Load();

    void fill_window(const config_record &config);
    void apply_config();

    const config_record &config() const { return m_config; }
    const controller_state &controller() const { return m_controller.state(); }
    bool stop_under_way() const { return m_controller.stopping(); }
    tracking_link *link() const { return m_link; }
    // True while a tracking command is on its way to the mount.
    bool sending() const { return m_sends_in_flight > 0; }

    // The selected stop-mode option as its mode number, 0 when none is.
    int selected_stop_mode() const;

    // Manual operation
    QGroupBox *Frame2;
    QPushButton *Command1;  // stop tracking
    QPushButton *Command2;  // start tracking
    QLabel *Label8;         // date
    QLabel *Label12;        // time
    QLabel *Label11;        // tracking status
    QLabel *Label1;         // Julian Day
    QLabel *Label3;         // sidereal time
    // Timer operation
    QGroupBox *Frame3;
    QRadioButton *Option1;  // stop at a clock time
    QLineEdit *Text3;       // stop time
    QPushButton *Command3;  // arm / disarm
    QRadioButton *Option2;  // stop at the transit
    QLineEdit *Text4;       // elapsed hours
    QLabel *Label5;
    QLineEdit *Text5;  // elapsed minutes
    QLabel *Label6;
    QGroupBox *Frame6;
    QCheckBox *Check1;     // run the command first
    QLineEdit *Text1;      // command line
    QRadioButton *Option3;  // stop a set time after the transit (on the window)
    // Observing site
    QGroupBox *Frame1;
    QLabel *Label2;
    QLineEdit *Text2;  // east longitude
    QLabel *Label4;
    // Object position
    QGroupBox *Frame4;
    QLabel *Label7;
    QLineEdit *Text6;  // right ascension, hours
    QLabel *Label9;
    QLineEdit *Text7;  // right ascension, minutes
    QLabel *Label10;
    // Serial port
    QGroupBox *Frame5;
    QRadioButton *Option6;  // Com1
    QRadioButton *Option7;  // Com2
    QRadioButton *Option9;  // other number
    QLineEdit *Text9;       // other port number
    QPushButton *Command4;  // save settings
    QTimer *Timer1;         // the tick, on the half seconds of the clock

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

private:
    void createManualGroup();
    void createTimerGroup();
    void createSiteGroup();
    void createObjectGroup();
    void createPortGroup();
    void fitCaptions();

    void schedule_tick();
    void send_tracking(quint8 mode_byte);
    void tracking_sent(quint8 mode_byte, const QString &failure);
    config_record port_choice_shown() const;
    void check_stop(const clock_reading &clock, const sky_time &sky);
    void stop_sequence();
    void command_proc();
    void poll_pre_stop_wait();
    void finish_stop_sequence();
    void set_settings_enabled(bool enabled);
    void set_manual_buttons_enabled(bool enabled);
    void report(const QString &text);

    clock_source m_clock;
    QDir m_settings_dir;
    config_record m_config;
    stop_controller m_controller;
    tracking_link *m_link;  // the mount: the serial line, or an INDI server
    int m_sends_in_flight = 0;
    QTimer *m_wait_timer;  // polls the clock during the pre-stop wait
    sleep_inhibitor *m_sleep_inhibitor;  // holds sleep off while armed
};

}  // namespace pavlune
