// The command line: the options read before the window system starts, and
// the real program answering --help and --version, and ending in one line
// when no display can be opened.
#include "ui/command_line.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <clocale>
#include <cmath>
#include <cwchar>

using namespace pavlune;

// Two kinds of test share this class. Some call parse_command_line on a list of words and read the
// command_line it returns. Others start the built program (PAVLUNE_BIN) as a process and read its
// exit code, output and error output.
class tst_command_line : public QObject {
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void siteOptions_data();
    void siteOptions();
    void skyOptions_data();
    void skyOptions();
    void program_data();
    void program();
    void programStartsWithAWindowSystem();
    void helpFitsATerminal();

private:
    // The directory is made once with the test object and shared by every row of program and by
    // programStartsWithAWindowSystem. A pavlune.night left by one row would fail the check of
    // every row after it.
    QTemporaryDir m_work;  // no pavlune.ini: the program's defaults
};

void tst_command_line::parse_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exit_status");  // -1: the window opens
    QTest::addColumn<bool>("night");
    QTest::addColumn<QString>("message");  // a part of what is printed

    // An exit status left empty is written here as -1. parse reads it back with value_or(-1).
    QTest::newRow("nothing: the window") << QStringList{} << -1 << false << QString();
    QTest::newRow("night") << QStringList{"--night"} << -1 << true << QString();
    QTest::newRow("help names every option")
        << QStringList{"--help"} << 0 << false << "Usage: pavlune [options]";
    QTest::newRow("-h as --help") << QStringList{"-h"} << 0 << false << "--night";
    // PAVLUNE_VERSION must be a string literal for this concatenation to compile. The trailing
    // newline means the whole version line is matched, not just its start.
    QTest::newRow("version") << QStringList{"--version"} << 0 << false << "Pavlune " PAVLUNE_VERSION "\n";
    // --night comes before -h, yet night is expected false. Asking for help therefore leaves night
    // unset wherever it stands.
    QTest::newRow("help wins over night") << QStringList{"--night", "-h"} << 0 << false << "--version";
    // Qt's own options, some with a value such as offscreen or :0, pass without a refusal. The
    // --night among them is still read.
    QTest::newRow("window system options are left to Qt")
        << QStringList{"-platform", "offscreen", "-display", ":0", "--night", "-reverse"} << -1 << true << QString();
    // -stylesheet holds an h but must not be taken for -h. It passes as a Qt option with its
    // value, and the window opens.
    QTest::newRow("a Qt option with h in it is no -h")
        << QStringList{"-stylesheet", "night.qss"} << -1 << false << QString();
    QTest::newRow("misspelt option") << QStringList{"--nite"} << 2 << false << "nite";
    // A Qt option that needs a value is refused when the value is missing, and the message names
    // the option.
    QTest::newRow("option without its value") << QStringList{"-platform"} << 2 << false << "platform";
    QTest::newRow("stray argument") << QStringList{"pavlune.ini"} << 2 << false << "pavlune.ini";
}

void tst_command_line::parse()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exit_status);
    QFETCH(bool, night);
    QFETCH(QString, message);

    // parse_command_line takes the words as argv gives them, program path first, so the rows list
    // only what follows it.
    arguments.prepend(QStringLiteral("/usr/bin/pavlune"));
    const command_line c = parse_command_line(arguments);
    QCOMPARE(c.exit_status.value_or(-1), exit_status);
    QCOMPARE(c.night, night);
    // Every string contains an empty QString, so rows with no message check nothing here.
    QVERIFY2(c.message.contains(message), qPrintable(c.message));
    // Every refusal with status 2 must point the user to --help.
    if (exit_status == 2)  // says what to do next
        QVERIFY2(c.message.contains(QStringLiteral("--help")), qPrintable(c.message));
}

// --latitude and --dawn: read in the forms the window takes, a value that
// begins with a minus read as the value, a bad one refused naming the option.
void tst_command_line::siteOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exit_status");  // -1: read
    QTest::addColumn<double>("latitude");  // NaN: not given
    QTest::addColumn<bool>("dawn_given");
    QTest::addColumn<double>("dawn");      // NaN: off
    QTest::addColumn<QString>("message");  // a part of the refusal
    // NaN marks a value that is not given, because the column type is a plain double. The
    // comparisons below test it with std::isnan.
    const double none = std::nan("");
    QTest::newRow("neither: the file decides") << QStringList{} << -1 << none << false << none << "";
    QTest::newRow("latitude") << QStringList{"--latitude", "35.6"} << -1 << 35.6 << false << none << "";
    // -33.9 follows --latitude and begins with a minus, yet it is read as the latitude, not as
    // another option.
    QTest::newRow("latitude in the south, after a minus")
        << QStringList{"--headless", "--arm", "--latitude", "-33.9"} << -1 << -33.9 << false << none << "";
    // 南緯 makes the angle south: 33 + 54/60 = 33.9, read as -33.9.
    QTest::newRow("degrees and minutes, 南緯") << QStringList{"--latitude=南緯33度54分"} << -1 << -33.9 << false << none << "";
    QTest::newRow("a latitude that is no angle") << QStringList{"--latitude", "bad"} << 2 << none << false << none
                                                 << "--latitude: 観測地の北緯「bad」";
    QTest::newRow("a latitude past the pole") << QStringList{"--latitude", "91"} << 2 << none << false << none
                                              << "--latitude";
    QTest::newRow("dawn after a minus") << QStringList{"--dawn", "-12"} << -1 << none << true << -12.0 << "";
    QTest::newRow("dawn with =") << QStringList{"--dawn=-12"} << -1 << none << true << -12.0 << "";
    QTest::newRow("nautical") << QStringList{"--dawn", "nautical"} << -1 << none << true << -12.0 << "";
    // 35度40分 is 35 + 40/60 ≈ 35.667 degrees north.
    QTest::newRow("astronomical, with a latitude")
        << QStringList{"--latitude", "35度40分", "--dawn", "astronomical"} << -1 << 35 + 40 / 60.0 << true << -18.0 << "";
    // off counts as given, but it holds no altitude: dawn_given is true and dawn is NaN.
    QTest::newRow("off") << QStringList{"--dawn", "off"} << -1 << none << true << none << "";
    QTest::newRow("past the zenith") << QStringList{"--dawn", "91"} << 2 << none << false << none << "--dawn: ";
    QTest::newRow("a word it does not know") << QStringList{"--dawn", "dusk"} << 2 << none << false << none << "--dawn: ";
    QTest::newRow("no value") << QStringList{"--dawn"} << 2 << none << false << none << "dawn";
}

void tst_command_line::siteOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exit_status);
    QFETCH(double, latitude);
    QFETCH(bool, dawn_given);
    QFETCH(double, dawn);
    QFETCH(QString, message);

    arguments.prepend(QStringLiteral("/usr/bin/pavlune"));
    const command_line c = parse_command_line(arguments);
    QCOMPARE(c.exit_status.value_or(-1), exit_status);
    if (exit_status == 2) {
        QVERIFY2(c.message.contains(message) && c.message.contains(QStringLiteral("--help")), qPrintable(c.message));
        return;
    }
    // A latitude must be present exactly when the row gives one.
    QCOMPARE(c.site.latitude_north.has_value(), !std::isnan(latitude));
    if (c.site.latitude_north)
        QVERIFY(std::abs(*c.site.latitude_north - latitude) < 1e-9);
    QCOMPARE(c.site.dawn_altitude.has_value(), dawn_given);
    if (dawn_given)
        QCOMPARE(*c.site.dawn_altitude, std::isnan(dawn) ? std::nullopt : std::optional<double>(dawn));

    // Applied over the file's values: what is not given stays as it was.
    config_record file;
    file.latitude_north = 10;
    file.dawn_altitude = -6;
    apply_site_option(file, c.site);
    QCOMPARE(file.latitude_north, c.site.latitude_north ? c.site.latitude_north : std::optional<double>(10));
    // When off is given, the file's -6 is replaced by an empty value instead of being kept. off
    // overrides the file, it does not leave it alone.
    QCOMPARE(file.dawn_altitude, dawn_given ? *c.site.dawn_altitude : std::optional<double>(-6));
}

void tst_command_line::skyOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exit_status");  // -1: none, the program goes on
    QTest::addColumn<QString>("said");     // with exit status 2, a part of the message; otherwise the record's fields
    // The fields joined are weather_device, safety_command, safety_every_s, unsafe_delay_s and the
    // two switches as 0 or 1. With nothing given, 30 and 60 are what a fresh config_record holds.
    QTest::newRow("none: the file decides") << QStringList{} << -1 << "|old check|30|60|0|0";
    QTest::newRow("a device on the mount's server") << QStringList{"--weather", "Weather Simulator"} << -1
                                                   << "Weather Simulator|old check|30|60|0|0";
    QTest::newRow("a device on a server of its own")
        << QStringList{"--weather=SQM@pier.local:7625"} << -1 << "SQM@pier.local:7625|old check|30|60|0|0";
    // A delay of 0 is accepted, while an interval of 0 is refused (row "an interval of no
    // seconds").
    QTest::newRow("every value and both switches")
        << QStringList{"--safety-command", "/usr/local/bin/rain -q", "--safety-every", "10", "--unsafe-delay", "0",
                       "--unsafe-on-warning", "--lost-monitor-warns"}
        << -1 << "|/usr/local/bin/rain -q|10|0|1|1";
    QTest::newRow("a device with no name") << QStringList{"--weather", "@pier"} << 2 << "--weather: ";
    // Port 0 is refused, so the port is read as a number and checked, not passed on as text.
    QTest::newRow("a device on a port that is none") << QStringList{"--weather", "W@pier:0"} << 2 << "--weather: ";
    QTest::newRow("an empty command") << QStringList{"--safety-command", " "} << 2 << "--safety-command: ";
    QTest::newRow("an interval of no seconds") << QStringList{"--safety-every", "0"} << 2 << "--safety-every: ";
    // The interval must be whole seconds, so 0.5 is refused rather than rounded.
    QTest::newRow("an interval in parts of a second") << QStringList{"--safety-every", "0.5"} << 2 << "--safety-every: ";
    QTest::newRow("a delay below nothing") << QStringList{"--unsafe-delay=-5"} << 2 << "--unsafe-delay: ";
    QTest::newRow("a delay past an hour") << QStringList{"--unsafe-delay", "3601"} << 2 << "--unsafe-delay: ";
    QTest::newRow("a delay as a word") << QStringList{"--unsafe-delay", "minute"} << 2 << "--unsafe-delay: ";
}

void tst_command_line::skyOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exit_status);
    QFETCH(QString, said);

    arguments.prepend(QStringLiteral("/usr/bin/pavlune"));
    const command_line c = parse_command_line(arguments);
    QCOMPARE(c.exit_status.value_or(-1), exit_status);
    if (exit_status == 2) {
        QVERIFY2(c.message.contains(said) && c.message.contains(QStringLiteral("--help")), qPrintable(c.message));
        return;
    }
    // Applied over the file's values: what is not given stays as it was.
    config_record file;
    // Only safety_command is preset. A row that does not give --safety-command shows "old check"
    // kept in its place.
    file.safety_command = QStringLiteral("old check");
    apply_sky_option(file, c.sky);
    QCOMPARE(QStringList({file.weather_device, file.safety_command, QString::number(file.safety_every_s),
                          QString::number(file.unsafe_delay_s), QString::number(int(file.unsafe_on_warning)),
                          QString::number(int(file.lost_monitor_warns))})
                 .join(QLatin1Char('|')),
             said);
}

void tst_command_line::program_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("environment");  // added to one without a display
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");

    // This is the single line the program prints when no window system can be opened. program
    // compares it whole with what is printed.
    const QString no_display = no_display_message();
    QTest::newRow("help without a display") << QStringList{"--help"} << QStringList{} << 0
                                            << "red on black" << QString();
    QTest::newRow("version without a display") << QStringList{"--version"} << QStringList{} << 0
                                               << "Pavlune " PAVLUNE_VERSION "\n" << QString();
    QTest::newRow("no display at all") << QStringList{} << QStringList{} << 1 << QString() << no_display;
    // The platform and display are named, but the display does not answer, so the program must
    // still end with status 1 and that one line.
    QTest::newRow("a display nobody serves")
        << QStringList{"--night"} << QStringList{"QT_QPA_PLATFORM=xcb", "DISPLAY=:97"} << 1 << QString()
        << no_display;
    QTest::newRow("wayland without its compositor")
        << QStringList{} << QStringList{"QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=pavlune-none"} << 1 << QString()
        << no_display;
    QTest::newRow("misspelt option") << QStringList{"--nite"} << QStringList{} << 2 << QString()
                                     << "pavlune: コマンドラインを読めません";
    // Each headless row ends with 2, not 1, though no display exists. Option errors are therefore
    // reported before any window system is tried.
    QTest::newRow("a headless night with no latitude") << QStringList{"--headless", "--arm", "--latitude", "north"}
                                                       << QStringList{} << 2 << QString() << "pavlune: --latitude";
    QTest::newRow("a headless night with a dawn past the zenith")
        << QStringList{"--headless", "--arm", "--dawn=91"} << QStringList{} << 2 << QString() << "pavlune: --dawn";
    QTest::newRow("a headless night with a delay below nothing")
        << QStringList{"--headless", "--arm", "--unsafe-delay", "-1"} << QStringList{} << 2 << QString()
        << "pavlune: --unsafe-delay";
    QTest::newRow("a headless night with a weather device of no name")
        << QStringList{"--headless", "--arm", "--weather", "@localhost"} << QStringList{} << 2 << QString() << "pavlune: --weather";
}

void tst_command_line::program()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, environment);
    QFETCH(int, exit_code);
    QFETCH(QString, out);
    QFETCH(QString, err);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // These variables are removed so that the host's own session cannot give the program a
    // display. Only the row's settings can.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"})
        env.remove(QString::fromLatin1(name));
    for (const QString &setting : environment)
        env.insert(setting.section(QLatin1Char('='), 0, 0), setting.section(QLatin1Char('='), 1));
    QProcess p;
    p.setProcessEnvironment(env);
    // A fresh directory with no pavlune.ini makes the program run on its defaults.
    p.setWorkingDirectory(m_work.path());
    p.start(QStringLiteral(PAVLUNE_BIN), arguments);
    // If the program hangs past a minute, the row fails here instead of blocking the run.
    QVERIFY(p.waitForFinished(60000));
    const QString stdout_text = QString::fromUtf8(p.readAllStandardOutput());
    const QString stderr_text = QString::fromUtf8(p.readAllStandardError());
    // A crash would show as CrashExit; its error output is printed to explain why.
    QVERIFY2(p.exitStatus() == QProcess::NormalExit, qPrintable(stderr_text));
    QCOMPARE(p.exitCode(), exit_code);
    QVERIFY2(stdout_text.contains(out), qPrintable(stdout_text));
    // contains() passes on an empty out whatever was printed, so an empty out instead demands
    // empty standard output.
    if (out.isEmpty())
        QCOMPARE(stdout_text, QString());
    // Nothing was armed: no night is left on disk.
    QVERIFY(!QFileInfo::exists(QDir(m_work.path()).absoluteFilePath(QStringLiteral("pavlune.night"))));
    // The no-display line must be all of standard error. The other refusals need only begin with
    // the expected text, which is followed by the rest of the explanation.
    if (err == no_display_message())
        QCOMPARE(stderr_text, err);  // that one line and nothing else
    else
        QVERIFY2(stderr_text.startsWith(err), qPrintable(stderr_text));
}

void tst_command_line::programStartsWithAWindowSystem()
{
    // -platform offscreen needs no display: the window opens and stays.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    QProcess p;
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(m_work.path());
    p.start(QStringLiteral(PAVLUNE_BIN), {QStringLiteral("--night"), QStringLiteral("-platform"), QStringLiteral("offscreen")});
    QVERIFY(p.waitForStarted());
    // waitForFinished returning false means the program was still running after 1.5 s. If it ended
    // sooner, its error output is shown.
    QVERIFY2(!p.waitForFinished(1500), qPrintable(p.readAllStandardError()));
    p.kill();
    // This collects the killed process before p goes out of scope, so that no running child is
    // left behind.
    p.waitForFinished();
}

// The usage as an 80-column terminal shows it, columns counted as the
// terminal counts them (a kanji takes two): every line whole, every
// option there, in English, with the empty command that sets none and the
// way to the manual.
void tst_command_line::helpFitsATerminal()
{
    const command_line c = parse_command_line({QStringLiteral("pavlune"), QStringLiteral("--help")});
    QCOMPARE(c.exit_status.value_or(-1), 0);
    // wcswidth counts columns by LC_CTYPE. The test fails here if C.UTF-8 is not available,
    // instead of measuring by an unknown locale.
    QVERIFY(std::setlocale(LC_CTYPE, "C.UTF-8"));
    for (const QString &line : c.message.split(QLatin1Char('\n'))) {
        const std::wstring wide = line.toStdWString();
        // wcswidth gives -1 for a line holding a non-printable character such as a tab, which the
        // check below also refuses.
        const int columns = ::wcswidth(wide.c_str(), wide.size());
        QVERIFY2(columns >= 0 && columns <= 80, qPrintable(QStringLiteral("%1 columns: %2").arg(columns).arg(line)));
    }
    // The argument placeholders are part of each string, so the usage must spell them exactly as
    // listed, not only name the option.
    for (const char *option : {"--help", "--version", "--night", "--headless", "--arm", "--resume", "--guard PID",
                               "--after-stop COMMAND", "--indi HOST[:PORT]", "--indi-device NAME", "--serial",
                               "--weather DEVICE[@HOST[:PORT]]", "--safety-command COMMAND", "--safety-every S",
                               "--unsafe-delay S", "--unsafe-on-warning", "--lost-monitor-warns"})
        QVERIFY2(c.message.contains(QLatin1String(option)), option);
    // Words are whole: each environment variable on one line.
    for (const char *name : {"PAVLUNE_RESULT", "PAVLUNE_STOP_TIME", "PAVLUNE_LINK", "PAVLUNE_REASON"})
        QVERIFY2(c.message.contains(QLatin1String(name)), name);
    // The help must show the empty command written as a pair of double quotes.
    QVERIFY2(c.message.contains(QLatin1String("--after-stop \"\"")), qPrintable(c.message));
    QVERIFY2(c.message.contains(QLatin1String("man pavlune")), qPrintable(c.message));
    // No Japanese sentence (they all have kana); the one caption named is
    // the button's.
    QVERIFY2(!c.message.contains(QRegularExpression(QStringLiteral("[\\x{3041}-\\x{30ff}]"))), qPrintable(c.message));
}

// The test binary needs no window system of its own; only the program it starts tries to open one.
QTEST_GUILESS_MAIN(tst_command_line)
#include "tst_command_line.moc"
