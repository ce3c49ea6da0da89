/*
 * Reads the observing site's latitude and dawn altitude from the command line and lays them over a
 * config_record. site_command_line_options gives the parser its two options; after parsing,
 * site_option_from turns their texts into a site_option and apply_site_option writes only the
 * parts that were given. A dawn text is read by dawn_altitude_degrees, and dawn_altitude_refusal
 * says why a text fails. On a bad value site_option_from returns an empty option with *error set,
 * so callers must check the error rather than the option.
 */
#include "settings/site.h"

#include "settings/longitude.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

namespace pavlune {

namespace {

// The same names both declare the options and look them up in the parser, so the two cannot drift
// apart.
const QString latitude_name = QStringLiteral("latitude");
const QString dawn_name = QStringLiteral("dawn");

}  // namespace

bool dawn_altitude_allowed(double degrees)
{
    // Both ends are inclusive: -90 and 90 pass, -90.1 does not.
    return degrees >= -90 && degrees <= 90;
}

std::optional<double> dawn_altitude_degrees(const QString &typed)
{
    // An altitude has no side: a plain angle, below the horizon negative.
    const std::optional<double> angle = angle_degrees(typed, angle_axis::no_side);
    // An out-of-range angle and an unreadable text both give nothing; only dawn_altitude_refusal
    // tells the two apart.
    if (!angle || !dawn_altitude_allowed(*angle))
        return std::nullopt;
    return angle;
}

QString dawn_altitude_refusal(const QString &typed)
{
    const QString how = QStringLiteral("夜明けとする太陽の高度を度で入れてください (例 -12、-10.5。地平線の下はマイナス)。");
    // The blank check runs on the NFKC form, so a text of only full-width spaces counts as empty.
    if (typed.normalized(QString::NormalizationForm_KC).trimmed().isEmpty())
        return QStringLiteral("夜明けの太陽の高度が空です。") + how;
    if (dawn_altitude_degrees(typed))
        return {};
    // The text is read again without the range check to pick the message: "-95" reads as an angle
    // but fails the range, so it gets the range message; "abc" falls through to the unreadable
    // one.
    if (const std::optional<double> angle = angle_degrees(typed, angle_axis::no_side); angle && !dawn_altitude_allowed(*angle))
        return QStringLiteral("夜明けの太陽の高度「%1」は -90 度から 90 度の範囲外です。").arg(typed) + how;
    return QStringLiteral("夜明けの太陽の高度「%1」は角度として読めません。").arg(typed) + how;
}

QList<QCommandLineOption> site_command_line_options()
{
    QStringList words;
    // Each twilight appears in the help as its word and altitude, such as "nautical (-12)".
    for (const twilight &t : twilights)
        words << QStringLiteral("%1 (%2)").arg(QLatin1String(t.word)).arg(t.altitude);
    return {
        QCommandLineOption(latitude_name,
                           QStringLiteral("the observer's latitude in degrees, north positive (35.68, 35度40分, "
                                          "-33.87 or 南緯33度52分 for the south), over the one in pavlune.ini"),
                           QStringLiteral("DEG")),
        QCommandLineOption(dawn_name,
                           QStringLiteral("end the night when the Sun rises through this altitude in degrees: a "
                                          "number (--dawn -12 or --dawn=-12), %1; off for no end at dawn. Over the "
                                          "choice in pavlune.ini")
                               .arg(words.join(QStringLiteral(", "))),
                           QStringLiteral("ALT|off")),
    };
}

site_option site_option_from(const QCommandLineParser &parser, QString *error)
{
    site_option option;
    // error is written without a null check, so callers must pass a valid pointer.
    if (parser.isSet(latitude_name)) {
        const QString typed = parser.value(latitude_name);
        option.latitude_north = latitude_degrees(typed);
        if (!option.latitude_north) {
            *error = QStringLiteral("--latitude: ") + latitude_refusal(typed);
            return {};
        }
    }
    if (parser.isSet(dawn_name)) {
        const QString typed = parser.value(dawn_name);
        // Trimmed and lower-cased for the word match only, so " Off" and "NAUTICAL" match; the
        // numeric reading gets the text as typed.
        const QString word = typed.trimmed().toLower();
        if (word == QLatin1String("off")) {
            // The outer optional is set and the inner one left empty, which apply_site_option
            // turns into no dawn end.
            option.dawn_altitude.emplace(std::nullopt);
            // Returning early here is harmless because dawn is the last option read.
            return option;
        }
        for (const twilight &t : twilights) {
            if (word == QLatin1String(t.word)) {
                option.dawn_altitude.emplace(t.altitude);
                return option;
            }
        }
        const std::optional<double> altitude = dawn_altitude_degrees(typed);
        if (!altitude) {
            *error = QStringLiteral("--dawn: %1 (--dawn には高度の数値か astronomical、nautical、civil、off を指定します)")
                         .arg(dawn_altitude_refusal(typed));
            return {};
        }
        option.dawn_altitude.emplace(altitude);
    }
    return option;
}

void apply_site_option(config_record &config, const site_option &option)
{
    if (option.latitude_north)
        config.latitude_north = option.latitude_north;
    // The inner value is assigned even when empty, so "--dawn off" clears the file's dawn rather
    // than leaving it.
    if (option.dawn_altitude)
        config.dawn_altitude = *option.dawn_altitude;
}

}  // namespace pavlune
