/*
 * Turns the program's arguments into a command_line record: an exit status and a message when the
 * run must end at once (help, version or a refused argument), or else the options the run goes on
 * with. The parser knows the shown options and also the options Qt's application object consumes,
 * hidden from the help, so that those are stepped over rather than refused. Checks run in a fixed
 * order, and the first failure sets status 2 and a message ending with a hint to run --help. The
 * help is laid out in terminal columns, counting East Asian wide characters as two, so Japanese
 * text wraps correctly at 79 columns.
 */
#include "ui/command_line.h"

#include <QCommandLineParser>
#include <QFileInfo>

namespace pavlune {

namespace {

// Options the application object takes out of the command line itself;
// the parser only has to step over them and their values.
const char *const window_system_options_with_value[] = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "qwindowicon", "qwindowtitle",
    "session", "display", "name", "geometry", "title", "icon", "style", "stylesheet", "qmljsdebugger",
};
// Qt's options that take no value; they are listed so that the word after one stays a separate
// argument.
const char *const window_system_switches[] = {"reverse", "widgetcount", "sync", "nograb", "dograb"};

QString usage_hint(const QString &program)
{
    return QStringLiteral("%1 --help で使い方を表示します (--help shows the usage)").arg(program);
}

// The columns a character takes in a terminal: two for the wide and
// full-width characters of East Asian scripts, none for combining marks.
int columns(char32_t c)
{
    // Zero-width space, combining diacritics and the combining kana voicing marks add no column of
    // their own.
    if (c == 0x200B || (c >= 0x0300 && c <= 0x036F) || (c >= 0x3099 && c <= 0x309A))
        return 0;
    // For example, each of 停, 止 and 中 lies in 0x4E00–0x9FFF, so "停止中" takes 6 columns; ASCII
    // letters take 1.
    const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF)
                   || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF)
                   || (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F)
                   || (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
    return wide ? 2 : 1;
}

int columns(const QString &text)
{
    int n = 0;
    // Working on UCS-4 counts a character outside the Basic Multilingual Plane once, not as its
    // two UTF-16 halves.
    for (char32_t c : text.toUcs4())
        n += columns(c);
    return n;
}

// The text in lines of at most `width` terminal columns, broken between
// words, each line after `indent` blanks.
QString wrapped(const QString &text, int indent, int width, int first_line_used = -1)
{
    QString out;
    // With first_line_used given, the caller has already filled the first line up to that column,
    // so no indent is written and the count starts there.
    int used = first_line_used >= 0 ? first_line_used : indent;
    if (first_line_used < 0)
        out += QString(indent, QLatin1Char(' '));
    bool line_start = true;
    for (const QString &word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const int w = columns(word);
        // Only a word that is not first on its line moves down; a single word wider than the room
        // stays on its own line and overruns width. Example: indent 28, width 79, used 70, a
        // 10-column word: 70+1+10=81>79, so it starts a new line at column 28.
        if (!line_start && used + 1 + w > width) {
            out += QLatin1Char('\n') + QString(indent, QLatin1Char(' '));
            used = indent;
            line_start = true;
        }
        if (!line_start) {
            out += QLatin1Char(' ');
            ++used;
        }
        out += word;
        used += w;
        line_start = false;
    }
    // The result always ends in a newline; empty text gives only the indent (or nothing, when
    // first_line_used is given) before it.
    return out + QLatin1Char('\n');
}

// The usage for an 80-column terminal: the options, each with what it
// does, then where the manual page is.
QString help_text(const QString &program, const QString &description, const QList<QCommandLineOption> &options)
{
    const int width = 79;   // a terminal's 80 columns, the last left free
    const int column = 28;  // where the descriptions start
    QString text = QStringLiteral("Usage: %1 [options]\n").arg(program);
    text += wrapped(description, 0, width);
    text += QStringLiteral("\nOptions:\n");
    for (const QCommandLineOption &o : options) {
        QStringList names;
        for (const QString &name : o.names())
            names << (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
        QString left = QStringLiteral("  ") + names.join(QStringLiteral(", "));
        if (!o.valueName().isEmpty())
            left += QLatin1Char(' ') + o.valueName();
        // A left part that would leave fewer than two blanks before column 28 goes on a line of
        // its own, and the description starts under the column on the next line. "  --after-stop
        // COMMAND" takes 22 columns, 22+2=24≤28, so it is padded with 6 blanks and the description
        // follows on the same line.
        if (columns(left) + 2 > column) {
            text += left + QLatin1Char('\n');
            text += wrapped(o.description(), column, width);
        } else {
            text += left + QString(column - columns(left), QLatin1Char(' '));
            // Passing column as first_line_used continues the line right after the padding instead
            // of starting a fresh indented line.
            text += wrapped(o.description(), column, width, column);
        }
    }
    text += QStringLiteral("\nQt's own options, such as -platform offscreen, are passed on to Qt.\n"
                           "See man pavlune for the window, the files and the exit statuses.\n");
    return text;
}

}  // namespace

command_line parse_command_line(const QStringList &arguments)
{
    // With no arguments the name falls back to "pavlune"; otherwise only the file name of the path
    // is used, so "/usr/bin/pavlune" gives "pavlune".
    const QString program = arguments.isEmpty() ? QStringLiteral("pavlune") : QFileInfo(arguments.first()).fileName();

    QCommandLineParser parser;
    // Qt's own options have one dash (-platform offscreen): read a word
    // after one dash as one option, never as a row of letters.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        QStringLiteral("Stops an equatorial mount's tracking at a set time, at an object's transit or a set "
                       "time after it. The settings are in pavlune.ini in the current directory."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("show this help and end"));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("show the version and end"));
    const QCommandLineOption night(QStringLiteral("night"),
                                   QStringLiteral("start red on black, for eyes adapted to the dark (Ctrl+N toggles it)"));
    const QCommandLineOption headless(QStringLiteral("headless"),
                                      QStringLiteral("run the night with no window and no display; with --arm, --resume or --guard"));
    const QCommandLineOption arm(QStringLiteral("arm"),
                                 QStringLiteral("with --headless: arm the mode saved in pavlune.ini at once, and end when the stop is done"));
    const QCommandLineOption after_stop(
        QStringLiteral("after-stop"),
        QStringLiteral("a command to run after the automatic stop, its outcome in the environment: PAVLUNE_RESULT "
                       "(stopped, failed or given_up), PAVLUNE_STOP_TIME, PAVLUNE_LINK and PAVLUNE_REASON. "
                       "設定保存 (save) keeps it in pavlune.ini; --after-stop \"\" sets none"),
        QStringLiteral("COMMAND"));
    const QCommandLineOption resume(QStringLiteral("resume"),
                                    QStringLiteral("with --headless: take up the night left in pavlune.night; a stop time that has "
                                                   "passed stops at once"));
    const QCommandLineOption guard(QStringLiteral("guard"),
                                   QStringLiteral("with --headless: when process PID ends, take up the night it left (the window starts "
                                                  "this watching process when it is armed)"),
                                   QStringLiteral("PID"));
    // This order is the order the help lists them in; the site, sky and link options added here
    // are read back below by their *_option_from functions.
    const QList<QCommandLineOption> shown = QList<QCommandLineOption>{help, version, night, headless, arm, resume, guard, after_stop}
                                          + site_command_line_options() + sky_command_line_options()
                                          + link_command_line_options();
    parser.addOptions(shown);
    for (const char *name : window_system_options_with_value) {
        // Giving these a value name makes the parser take the next word as the option's value, not
        // as a positional argument.
        QCommandLineOption o(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        o.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(o);
    }
    for (const char *name : window_system_switches) {
        QCommandLineOption o(QString::fromLatin1(name));
        o.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(o);
    }

    command_line result;
    if (!parser.parse(arguments)) {
        result.exit_status = 2;
        const QStringList unknown = parser.unknownOptionNames();
        // Unknown option names are all reported together; otherwise Qt's own error text is used
        // with its final period dropped so that "; hint" follows it.
        const QString what = unknown.isEmpty()
                                 ? parser.errorText().chopped(parser.errorText().endsWith(QLatin1Char('.')) ? 1 : 0)
                                 : QStringLiteral("不明なオプション %1 (unknown option)").arg(unknown.join(QLatin1Char(' ')));
        result.message = QStringLiteral("%1: コマンドラインを読めません: %2; %3\n").arg(program, what, usage_hint(program));
        return result;
    }
    // Help is checked before version and before positional arguments, so "-h -v" or "--help extra"
    // still shows the help with status 0.
    if (parser.isSet(help)) {
        result.exit_status = 0;
        // The first line names the program as it was started; the parser
        // would take the name from an application object, and there is none yet.
        result.message = help_text(program, parser.applicationDescription(), shown);
        return result;
    }
    if (parser.isSet(version)) {
        result.exit_status = 0;
        result.message = QStringLiteral("Pavlune %1\n").arg(QStringLiteral(PAVLUNE_VERSION));
        return result;
    }
    if (!parser.positionalArguments().isEmpty()) {
        result.exit_status = 2;
        result.message = QStringLiteral("%1: 余分な引数です: %2 (unexpected argument); %3\n")
                             .arg(program, parser.positionalArguments().join(QLatin1Char(' ')), usage_hint(program));
        return result;
    }
    // An option's value refused: said with the option's name, status 2.
    QString error;
    // Each *_option_from reports a refusal through error; the first non-empty one ends parsing, so
    // only one refused value is reported, in the order link, site, sky.
    const auto refused = [&] {
        if (error.isEmpty())
            return false;
        result.exit_status = 2;
        result.message = QStringLiteral("%1: %2; %3\n").arg(program, error, usage_hint(program));
        return true;
    };
    result.link = link_option_from(parser, &error);
    if (refused())
        return result;
    result.site = site_option_from(parser, &error);
    if (refused())
        return result;
    result.sky = sky_option_from(parser, &error);
    if (refused())
        return result;
    result.night = parser.isSet(night);
    result.headless = parser.isSet(headless);
    result.arm = parser.isSet(arm);
    result.resume = parser.isSet(resume);
    if (parser.isSet(guard)) {
        bool ok = false;
        // A value that is not a whole number, or is zero or negative, as "--guard abc" or "--guard
        // 0", is refused with status 2.
        result.guard_pid = parser.value(guard).toLongLong(&ok);
        if (!ok || result.guard_pid <= 0) {
            result.exit_status = 2;
            result.message = QStringLiteral("%1: --guard にはプロセス番号が要ります (--guard needs a process id): %2; %3\n")
                                 .arg(program, parser.value(guard), usage_hint(program));
            return result;
        }
    }
    // A headless run has no one to arm it later: it arms at once, takes up
    // a night left on disk, or guards a window's night; exactly one of
    // them. They belong to the headless run; the window is armed by hand.
    const int nights = int(result.arm) + int(result.resume) + int(result.guard_pid > 0);
    // Passes only when headless and exactly one of the three are both given or both absent.
    // "--arm" alone gives headless false and nights 1; "--headless --arm --resume" gives nights 2.
    // This branch sets status 2 and the message but does not return, so --after-stop is still read
    // below.
    if (result.headless != (nights == 1)) {
        result.exit_status = 2;
        result.message = QStringLiteral("%1: %2; %3\n")
                             .arg(program,
                                  !result.headless ? QStringLiteral("--arm、--resume、--guard は --headless と使います "
                                                                    "(--arm, --resume and --guard need --headless)")
                                  : nights == 0    ? QStringLiteral("--headless には --arm、--resume、--guard のどれかが要ります "
                                                                    "(--headless needs --arm, --resume or --guard)")
                                                   : QStringLiteral("--arm、--resume、--guard はどれか一つです "
                                                                    "(use one of --arm, --resume and --guard)"),
                                  usage_hint(program));
    }
    // Written only when the option is present, so --after-stop "" stores an empty command, while
    // leaving the option out keeps the record's own value.
    if (parser.isSet(after_stop))
        result.after_stop = parser.value(after_stop);
    return result;
}

QString no_display_message()
{
    return QStringLiteral("Pavlune: 画面を開けません。デスクトップのセッションの中で起動してください "
                          "(no display: start Pavlune inside a graphical desktop session)\n");
}

}  // namespace pavlune
