// What watches the sky and how an unsafe sky ends the night, as the
// command line gives it (--weather, --safety-command, --safety-every,
// --unsafe-delay, --unsafe-on-warning, --lost-monitor-warns) over the
// values of pavlune.ini, and the limits those values keep to.
#pragma once

#include "settings/config_record.h"
#include "settings/link_choice.h"

#include <QList>
#include <QString>

#include <optional>

class QCommandLineOption;
class QCommandLineParser;

namespace pavlune {

// Seconds between two runs of the safety command, and the grace delay of
// an unsafe sky, as the settings take them.
inline constexpr int safety_every_min_s = 1;
inline constexpr int safety_every_max_s = 3600;
inline constexpr int unsafe_delay_max_s = 3600;
bool safety_every_allowed(int seconds);
bool unsafe_delay_allowed(int seconds);

// The grace delay a text holds, in whole seconds, when it is one
// unsafe_delay_allowed takes; and why not, naming the field, when not.
std::optional<int> unsafe_delay_seconds(const QString &typed);
QString unsafe_delay_refusal(const QString &typed);

struct weather_place {
    QString device;
    indi_address server;
};

// "DEVICE" on the mount's own INDI server (mount_server; 127.0.0.1:7624,
// INDI's own default, when the mount is on a serial line), or
// "DEVICE@HOST[:PORT]" on another one. Empty, with *error saying why, when
// the text is no such thing or the server cannot be reached at that address.
std::optional<weather_place> parse_weather_place(const QString &text, const std::optional<indi_address> &mount_server,
                                                 QString *error);

// Why a weather device's name (DEVICE, DEVICE@HOST or DEVICE@HOST:PORT)
// cannot be used, as parse_weather_place reads it; empty when it can.
QString weather_device_problem(const QString &text);

// What the command line says about the sky; each part nothing when its
// option is not given, and the file's value holds.
struct sky_option {
    std::optional<QString> weather_device;
    std::optional<QString> safety_command;
    std::optional<int> safety_every_s;
    std::optional<int> unsafe_delay_s;
    bool unsafe_on_warning = false;   // given: a warning counts as unsafe
    bool lost_monitor_warns = false;  // given: a lost monitor only warns
};

QList<QCommandLineOption> sky_command_line_options();

// The values of those options once the parser has processed the
// arguments; *error gets a message naming the option when a value cannot
// be used.
sky_option sky_option_from(const QCommandLineParser &parser, QString *error);

// The record with the command line's values put over the file's.
void apply_sky_option(config_record &config, const sky_option &option);

}  // namespace pavlune
