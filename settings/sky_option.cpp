/*
 * Reads the sky-watching options (weather device, safety command and its interval, unsafe delay
 * and two flags) from the command line and lays them over a config_record.
 * sky_command_line_options declares them; after parsing, sky_option_from checks each given value
 * in turn and stops at the first bad one with an empty option and *error set; apply_sky_option
 * then writes only what was given. Weather device texts are read by parse_weather_place, which
 * falls back to the mount's INDI server or a local default for a bare device name, and
 * weather_device_problem reuses it as a plain check.
 */
#include "settings/sky_option.h"

#include "settings/link_choice.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

namespace pavlune {

namespace {

// Each name serves both the option's declaration and its lookup, keeping them in step.
const QString weather_name = QStringLiteral("weather");
const QString safety_command_name = QStringLiteral("safety-command");
const QString safety_every_name = QStringLiteral("safety-every");
const QString unsafe_delay_name = QStringLiteral("unsafe-delay");
const QString unsafe_on_warning_name = QStringLiteral("unsafe-on-warning");
const QString lost_monitor_warns_name = QStringLiteral("lost-monitor-warns");

// Whole seconds as typed: digits only, within [low, high].
std::optional<int> seconds(const QString &typed, int low, int high)
{
    // The text is trimmed first; toInt then refuses anything that is not a whole number, and an
    // explicit plus sign is refused even though toInt would take it, so "+5" fails while "5"
    // passes. The low bound refuses negatives, such as "-1" when low is 0.
    const QString t = typed.trimmed();
    bool ok = false;
    const int v = t.toInt(&ok);
    if (!ok || t.startsWith(QLatin1Char('+')) || v < low || v > high)
        return std::nullopt;
    return v;
}

}  // namespace

bool safety_every_allowed(int s)
{
    // Inclusive on both ends, 1 to 3600 seconds.
    return s >= safety_every_min_s && s <= safety_every_max_s;
}

bool unsafe_delay_allowed(int s)
{
    // Zero is allowed: an unsafe sky then ends the night at once.
    return s >= 0 && s <= unsafe_delay_max_s;
}

std::optional<int> unsafe_delay_seconds(const QString &typed)
{
    // The NFKC form turns full-width digits into ASCII before the whole-seconds check.
    return seconds(typed.normalized(QString::NormalizationForm_KC), 0, unsafe_delay_max_s);
}

QString unsafe_delay_refusal(const QString &typed)
{
    // Empty when the text is accepted, so callers can test the message for emptiness.
    if (unsafe_delay_seconds(typed))
        return {};
    return QStringLiteral("危険の猶予「%1」は 0 から %2 までの整数の秒数ではありません。").arg(typed).arg(unsafe_delay_max_s);
}

std::optional<weather_place> parse_weather_place(const QString &text, const std::optional<indi_address> &mount_server,
                                                 QString *error)
{
    // error may be null here; the reason is stored only when a place for it is given.
    const auto refuse = [&](const QString &why) -> std::optional<weather_place> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    const QString t = text.trimmed();
    // A host never holds an @; a device's name may.
    const qsizetype at = t.lastIndexOf(QLatin1Char('@'));
    weather_place place;
    place.device = (at < 0 ? t : t.left(at)).trimmed();
    // A text such as "@host" or only blanks leaves no device name and is refused.
    if (place.device.isEmpty())
        return refuse(QStringLiteral("気象装置の名前がありません (「装置名」か「装置名@ホスト[:ポート]」の形で指定してください): %1").arg(text));
    if (at < 0) {
        place.server = mount_server.value_or(indi_address{QStringLiteral("127.0.0.1"), indi_default_port});
    } else {
        const std::optional<indi_address> server = parse_indi_server(t.mid(at + 1));
        if (!server)
            return refuse(QStringLiteral("気象装置の INDI サーバーが「ホスト[:ポート]」の形ではありません (ポートは 1 から 65535): %1").arg(text));
        place.server = *server;
    }
    // The address is checked even for the fallback servers, so a bare name can still be refused
    // here.
    if (const QString problem = indi_address_problem(place.server); !problem.isEmpty())
        return refuse(problem);
    return place;
}

QString weather_device_problem(const QString &text)
{
    QString problem;
    parse_weather_place(text, std::nullopt, &problem);
    return problem;
}

QList<QCommandLineOption> sky_command_line_options()
{
    return {
        QCommandLineOption(weather_name,
                           QStringLiteral("an INDI weather or safety device that watches the sky, on the mount's own INDI "
                                          "server or on HOST[:PORT]; an unsafe sky ends the night"),
                           QStringLiteral("DEVICE[@HOST[:PORT]]")),
        QCommandLineOption(safety_command_name,
                           QStringLiteral("a command run every --safety-every seconds that watches the sky: exit 0 safe, exit 1 "
                                          "unsafe, its first line of output the reason; any other end is no answer, and three "
                                          "in a row are a lost monitor"),
                           QStringLiteral("COMMAND")),
        QCommandLineOption(safety_every_name,
                           QStringLiteral("seconds between two runs of the safety command (%1 to %2, 30 by default)")
                               .arg(safety_every_min_s)
                               .arg(safety_every_max_s),
                           QStringLiteral("S")),
        QCommandLineOption(unsafe_delay_name,
                           QStringLiteral("seconds the sky must stay unsafe before the night ends (0 to %1, 60 by default)")
                               .arg(unsafe_delay_max_s),
                           QStringLiteral("S")),
        QCommandLineOption(unsafe_on_warning_name, QStringLiteral("a warning of the sky's monitor counts as unsafe")),
        QCommandLineOption(lost_monitor_warns_name,
                           QStringLiteral("a sky monitor that is lost only warns, instead of counting as unsafe")),
    };
}

sky_option sky_option_from(const QCommandLineParser &parser, QString *error)
{
    sky_option option;
    if (parser.isSet(weather_name)) {
        // The trimmed text is both checked and stored, so the record never gets surrounding
        // blanks.
        const QString typed = parser.value(weather_name).trimmed();
        if (const QString problem = weather_device_problem(typed); !problem.isEmpty()) {
            *error = QStringLiteral("--weather: ") + problem;
            return {};
        }
        option.weather_device = typed;
    }
    if (parser.isSet(safety_command_name)) {
        const QString typed = parser.value(safety_command_name);
        // A command of only blanks is refused, but an accepted command is stored as typed, blanks
        // included.
        if (typed.trimmed().isEmpty()) {
            *error = QStringLiteral("--safety-command: コマンドが空です");
            return {};
        }
        option.safety_command = typed;
    }
    if (parser.isSet(safety_every_name)) {
        // Read straight by seconds, with 1 to 3600 as bounds, rather than through an NFKC step as
        // the unsafe delay is.
        option.safety_every_s = seconds(parser.value(safety_every_name), safety_every_min_s, safety_every_max_s);
        if (!option.safety_every_s) {
            *error = QStringLiteral("--safety-every: 「%1」は %2 から %3 までの整数の秒数ではありません")
                         .arg(parser.value(safety_every_name))
                         .arg(safety_every_min_s)
                         .arg(safety_every_max_s);
            return {};
        }
    }
    if (parser.isSet(unsafe_delay_name)) {
        option.unsafe_delay_s = unsafe_delay_seconds(parser.value(unsafe_delay_name));
        if (!option.unsafe_delay_s) {
            *error = QStringLiteral("--unsafe-delay: 「%1」は 0 から %2 までの整数の秒数ではありません")
                         .arg(parser.value(unsafe_delay_name))
                         .arg(unsafe_delay_max_s);
            return {};
        }
    }
    // Unlike the other parts, the flags are always set, false when the option is absent.
    option.unsafe_on_warning = parser.isSet(unsafe_on_warning_name);
    option.lost_monitor_warns = parser.isSet(lost_monitor_warns_name);
    return option;
}

void apply_sky_option(config_record &config, const sky_option &option)
{
    if (option.weather_device)
        config.weather_device = *option.weather_device;
    if (option.safety_command)
        config.safety_command = *option.safety_command;
    if (option.safety_every_s)
        config.safety_every_s = *option.safety_every_s;
    if (option.unsafe_delay_s)
        config.unsafe_delay_s = *option.unsafe_delay_s;
    // The flags can only switch the file's values on; leaving an option out never turns a true
    // value in the file off.
    if (option.unsafe_on_warning)
        config.unsafe_on_warning = true;
    if (option.lost_monitor_warns)
        config.lost_monitor_warns = true;
}

}  // namespace pavlune
