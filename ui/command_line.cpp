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
const char *const window_system_switches[] = {"reverse", "widgetcount", "sync", "nograb", "dograb"};

QString usage_hint(const QString &program)
{
    return QStringLiteral("%1 --help で使い方を表示します (--help shows the usage)").arg(program);
}

}  // namespace

command_line parse_command_line(const QStringList &arguments)
{
    const QString program = arguments.isEmpty() ? QStringLiteral("pavlune") : QFileInfo(arguments.first()).fileName();

    QCommandLineParser parser;
    // Qt's own options have one dash (-platform offscreen): read a word
    // after one dash as one option, never as a row of letters.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        QStringLiteral("赤道儀の追尾を指定時刻や天体の南中で停止します。設定はカレントディレクトリの pavlune.ini にあります。\n"
                       "Stops an equatorial mount's tracking at a set time or at an object's transit; "
                       "the settings are in pavlune.ini in the current directory."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("この説明を表示して終了 (show this help)"));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("版を表示して終了 (show the version)"));
    const QCommandLineOption night(QStringLiteral("night"),
                                   QStringLiteral("夜間表示 (黒地に赤) で起動; Ctrl+N で切り替え "
                                                  "(start red on black for dark-adapted eyes; Ctrl+N toggles)"));
    const QCommandLineOption headless(QStringLiteral("headless"),
                                      QStringLiteral("ウィンドウなしで動く (画面がなくてよい); --arm と使う "
                                                     "(run the night with no window and no display; use with --arm)"));
    const QCommandLineOption arm(QStringLiteral("arm"),
                                 QStringLiteral("pavlune.ini の停止方法ですぐにタイマー実行し、自動停止が済んだら終わる "
                                                "(with --headless: arm the saved mode at once, end when the stop is done)"));
    const QCommandLineOption after_stop(
        QStringLiteral("after-stop"),
        QStringLiteral("自動停止の後に実行するコマンド。結果は環境変数 PAVLUNE_RESULT (stopped / failed / given_up)、"
                       "PAVLUNE_STOP_TIME、PAVLUNE_LINK、PAVLUNE_REASON。設定保存で pavlune.ini に残り、"" で消えます "
                       "(command run after the automatic stop, with its outcome in the environment)"),
        QStringLiteral("command"));
    const QCommandLineOption resume(QStringLiteral("resume"),
                                    QStringLiteral("pavlune.night に残った夜を引き継ぐ。過ぎた停止の分はすぐに止める "
                                                   "(with --headless: take up the night left in pavlune.night; "
                                                   "a stop minute that has passed stops at once)"));
    const QCommandLineOption guard(QStringLiteral("guard"),
                                   QStringLiteral("PID のプロセスが終わったら、残った夜を引き継ぐ (ウィンドウが起動する見張り) "
                                                  "(with --headless: when process PID ends, take up the night it left; "
                                                  "the window starts this guardian at arming)"),
                                   QStringLiteral("PID"));
    parser.addOptions({help, version, night, headless, arm, resume, guard, after_stop});
    parser.addOptions(link_command_line_options());
    for (const char *name : window_system_options_with_value) {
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
        const QString what = unknown.isEmpty()
                                 ? parser.errorText().chopped(parser.errorText().endsWith(QLatin1Char('.')) ? 1 : 0)
                                 : QStringLiteral("知らないオプション %1 (unknown option)").arg(unknown.join(QLatin1Char(' ')));
        result.message = QStringLiteral("%1: コマンドラインを読めません: %2; %3\n").arg(program, what, usage_hint(program));
        return result;
    }
    if (parser.isSet(help)) {
        result.exit_status = 0;
        // The first line names the program as it was started; the parser
        // would take the name from an application object, and there is none yet.
        result.message = parser.helpText();
        result.message.replace(0, result.message.indexOf(QLatin1Char('\n')),
                               QStringLiteral("使い方 (usage): %1 [options]").arg(program));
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
    QString link_error;
    result.link = link_option_from(parser, &link_error);
    if (!link_error.isEmpty()) {
        result.exit_status = 2;
        result.message = QStringLiteral("%1: %2; %3\n").arg(program, link_error, usage_hint(program));
        return result;
    }
    result.night = parser.isSet(night);
    result.headless = parser.isSet(headless);
    result.arm = parser.isSet(arm);
    result.resume = parser.isSet(resume);
    if (parser.isSet(guard)) {
        bool ok = false;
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
