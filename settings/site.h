// The observing site's latitude and the dawn that ends the night, as the
// command line gives them (--latitude DEG, --dawn ALT|off) over the values
// of pavlune.ini, and the limits both keep to.
#pragma once

#include "settings/config_record.h"

#include <QList>
#include <QString>

#include <optional>

class QCommandLineOption;
class QCommandLineParser;

namespace pavlune {

// The named twilights a dawn is chosen by: the Sun this many degrees below
// the horizon. The window's choices and the words --dawn takes.
struct twilight {
    const char *word;      // as --dawn takes it: "nautical"
    const char *name;      // as the window shows it: "航海薄明"
    double altitude;       // degrees: -12
};
inline constexpr twilight twilights[] = {
    {"astronomical", "天文薄明", -18},
    {"nautical", "航海薄明", -12},
    {"civil", "市民薄明", -6},
};

// Whether the Sun's altitude can end a night: from -90 to 90 degrees.
bool dawn_altitude_allowed(double degrees);

// The Sun's altitude a text holds (-12, -10.5, -10度30分, full-width too),
// when it is one dawn_altitude_allowed takes.
std::optional<double> dawn_altitude_degrees(const QString &typed);

// Why the text cannot be the Sun's altitude at dawn, naming the field;
// empty when it can.
QString dawn_altitude_refusal(const QString &typed);

// What the command line says about the site; each part nothing when its
// option is not given, and the file's value holds.
struct site_option {
    std::optional<double> latitude_north;                // --latitude DEG
    std::optional<std::optional<double>> dawn_altitude;  // --dawn ALT, or nothing inside for --dawn off
};

// --latitude DEG and --dawn ALT|off.
QList<QCommandLineOption> site_command_line_options();

// The values of those options once the parser has processed the
// arguments; *error gets a message naming the option when a value cannot
// be used.
site_option site_option_from(const QCommandLineParser &parser, QString *error);

// The record with the command line's values put over the file's.
void apply_site_option(config_record &config, const site_option &option);

}  // namespace pavlune
