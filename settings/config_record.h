// The user settings, in the order of pavlune.ini: eleven lines, two more
// while the mount is driven through an INDI server, a fourteenth while a
// command is to run after the stop, a fifteenth and sixteenth while the
// stop by the telescope's own hour angle or the park are in use, a
// seventeenth while the right ascension is an object's chosen by name, an
// eighteenth while right ascensions are typed for J2000, a nineteenth
// while the serial port is chosen by name, a twentieth and twenty-first
// while the observer's latitude is known or the night ends at dawn, and
// the twenty-second to twenty-seventh while a monitor watches the sky or
// its rules differ from the defaults.
#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

namespace pavlune {

// How the night's stop is chosen, numbered as line 1 of the file and the
// window's options number it. A number outside these read from the file is
// kept as it is and written back unchanged; it arms no stop.
enum class stop_by : qint16 {
    none = 0,           // no mode chosen
    clock_time = 1,     // a time of the clock
    transit = 2,        // the object crossing the meridian
    after_transit = 3,  // a set time after that
    hour_angle = 4,     // the telescope's own hour angle reaching a limit
};

// Which serial port, as line 8 numbers it. Another number read from the
// file is kept as it is, and is the port's number itself (3 opens COM3).
enum class port_option : qint16 {
    com1 = 1,
    com2 = 2,
    other_number = 4,  // the number in other_port
};

// A check box's line (10, 16): 1 while ticked. Any other number read from
// the file leaves the box unticked and is written back unchanged.
enum class check_mark : qint16 {
    off = 0,
    on = 1,
};
inline constexpr bool is_on(check_mark mark) { return mark == check_mark::on; }
inline constexpr check_mark mark_of(bool on) { return on ? check_mark::on : check_mark::off; }

struct config_record {
    stop_by stop_mode = stop_by::after_transit;
    QString stop_time = QStringLiteral("00:00");  // as typed, "HH:MM"
    double elapsed_hours = 1;     // mode 3: hours after the transit
    double elapsed_minutes = 30;  // mode 3: minutes after the transit
    double longitude_east = 140;  // degrees, east positive
    double ra_hours = 0;          // object's right ascension, hours part
    double ra_minutes = 0;        // object's right ascension, minutes part
    port_option port_choice = port_option::com1;
    double other_port = 3;        // port number used when port_choice is other_number
    check_mark run_command = check_mark::off;  // on: start command_line before stopping
    QString command_line;         // empty until the user types one
    // The INDI link: the server as "host:port" and the device's name. An
    // empty server means the serial link, and the device is then empty too.
    QString indi_server;
    QString indi_device;
    // A command line started after the automatic stop with its outcome in
    // the environment; empty for none. Kept in the file only when set.
    QString after_stop_command;
    // Mode 4: minutes of the telescope's hour angle past the meridian at
    // which it stops (negative: before the meridian).
    double hour_angle_limit = 0;
    // on: the automatic stop parks the mount instead (the INDI link).
    check_mark park_instead = check_mark::off;
    // The object whose right ascension of date the boxes were filled with
    // ("M42", "ベテルギウス"); empty when the right ascension was typed.
    QString object_name;
    // Whether a right ascension typed in the window is for J2000, turned
    // into the right ascension of date as it is typed; otherwise it is of
    // date, as the boxes and lines 6 and 7 always hold it.
    bool ra_j2000 = false;
    // A serial port chosen by name: its stable path, such as
    // /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0, used in
    // place of the Com number; empty when the Com number is used.
    QString serial_device;
    // The observer's latitude in degrees, north positive; nothing while it
    // is not known.
    std::optional<double> latitude_north;
    // The Sun's altitude in degrees at which, rising through it, the Sun
    // ends the night (-18 astronomical, -12 nautical, -6 civil twilight);
    // nothing while the night does not end at dawn.
    std::optional<double> dawn_altitude;
    // What watches the sky, if anything: an INDI weather or safety device
    // ("DEVICE" on the mount's own server, or "DEVICE@HOST[:PORT]"), and a
    // command of the user's run every safety_every_s seconds (exit 0 safe,
    // 1 unsafe). Empty for none.
    QString weather_device;
    QString safety_command;
    int safety_every_s = 30;
    // How long the sky must stay unsafe before it ends the night, seconds.
    int unsafe_delay_s = 60;
    // A warning (a light Busy) counts as unsafe too.
    bool unsafe_on_warning = false;
    // A monitor that is lost only warns, instead of counting as unsafe.
    bool lost_monitor_warns = false;

    bool operator==(const config_record &) const = default;
};

}  // namespace pavlune
