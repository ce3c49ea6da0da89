// The real window on a 1366x768 X server at the display scales laptops
// use (100 %, 150 %, 200 %), in the states whose words run longest: it
// lies on the screen, every control can be brought into sight, by the Tab
// key or by scrolling, and every label and frame title shows its text
// whole. Connected to the telescope simulator of a real INDI server, with
// the mount's site apart from the window's and the night's limits listed,
// it shows everything without scrolling at 100 %.
#include "indi_server.h"
#include "settings/settings_file.h"
#include "x_server.h"

#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace pavlune;

class tst_screen_fit : public QObject {
    Q_OBJECT

private slots:
    void everyTextShowsWhole_data();
    void everyTextShowsWhole();
};

void tst_screen_fit::everyTextShowsWhole_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("scale");
    const char *const states[] = {"opened",        "tracking confirmed", "stopped confirmed", "stuck",
                                  "unplugged",     "pointing lost",      "object",            "limits",
                                  "sky"};
    for (const char *state : states)
        for (const char *scale : {"1", "1.5", "2"})
            QTest::addRow("%s at %s", state, scale) << QString::fromLatin1(state) << QString::fromLatin1(scale);
    for (const char *scale : {"1", "1.5", "2"})
        QTest::addRow("indi at %s", scale) << QStringLiteral("indi") << QString::fromLatin1(scale);
}

void tst_screen_fit::everyTextShowsWhole()
{
    QFETCH(QString, state);
    QFETCH(QString, scale);
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
        QSKIP("needs Xvfb (package xvfb)");
    QProcess server;
    const QString display = test_support::start_x_server(server, QStringLiteral("1366x768x24"));
    QVERIFY(!display.isEmpty());
    auto stop_server = qScopeGuard([&] {
        server.terminate();
        server.waitForFinished();
    });

    QTemporaryDir folder;  // without pavlune.ini: the window's defaults
    test_support::indi_server indi;
    if (state == QLatin1String("indi")) {
        if (QStandardPaths::findExecutable(QStringLiteral("indiserver")).isEmpty())
            QSKIP("needs indiserver (package indi-bin)");
        QVERIFY(indi.start());
        // Tokyo's longitude and latitude, the simulator's own site apart
        // from them; the night ends at the transit or at dawn.
        config_record c;
        c.stop_mode = stop_by::transit;
        c.longitude_east = 139.74;
        c.latitude_north = 35.68;
        c.dawn_altitude = -18;
        c.indi_server = indi.address();
        c.indi_device = test_support::simulator_device;
        QVERIFY(write_settings(QDir(folder.path()), c).isEmpty());
    }
    QProcess window;
    window.setWorkingDirectory(folder.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), scale);
    env.remove(QStringLiteral("QT_SCREEN_SCALE_FACTORS"));
    env.remove(QStringLiteral("QT_AUTO_SCREEN_SCALE_FACTOR"));
    env.insert(QStringLiteral("HOME"), folder.path());
    // No session bus: without this, libdbus asks the X server to start one
    // (autolaunch) for the window's accessibility bridge and keeps that
    // attempt's buffer to the end, which LeakSanitizer counts. A desktop
    // always has its bus; the layout is what is tried here.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
    // Under AddressSanitizer: the X keyboard library hands strndup a string
    // without its end, which the strict string checks count as an overflow.
    if (env.contains(QStringLiteral("ASAN_OPTIONS")))
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":strict_string_checks=0"));
    window.setProcessEnvironment(env);
    QStringList arguments{state};
    // PAVLUNE_FIT_PICTURES: a folder the window of each row is saved to.
    if (const QString pictures = qEnvironmentVariable("PAVLUNE_FIT_PICTURES"); !pictures.isEmpty())
        arguments << QStringLiteral("%1/%2 %3.png").arg(pictures, state, scale);
    window.start(QStringLiteral(FIT_WINDOW), arguments);
    QVERIFY(window.waitForStarted());
    QVERIFY(window.waitForFinished(120000));
    const QString said = QString::fromUtf8(window.readAllStandardOutput());
    const QString complained = QString::fromUtf8(window.readAllStandardError());
    if (window.exitStatus() != QProcess::NormalExit || window.exitCode() != 0) {
        // A failure message is cut short; the window's whole account goes
        // to the log line by line.
        for (const QString &line : (said + complained).split(QLatin1Char('\n')))
            qInfo().noquote() << line;
        QFAIL("the window did not end with status 0 (its account is above)");
    }
    QVERIFY2(!said.contains(QLatin1String("FAIL")), qPrintable(said));
    // The Tab key went all the way round, to the last control and back
    // (armed, the settings are locked and skipped).
    if (state != QLatin1String("indi"))
        QVERIFY2(said.contains(QLatin1String(" Check2\n")) || said.contains(QLatin1String(" Command5\n")), qPrintable(said));
    const QString size = said.section(QLatin1Char('\n'), 0, 0);
    if (scale == QLatin1String("1")) {
        // At 100 % the window opens as wide as it always was, and shows
        // everything without scrolling, the INDI window's site lines too.
        if (state != QLatin1String("indi"))  // the server's name may ask a little more
            QVERIFY2(size.startsWith(QLatin1String("window 371x")), qPrintable(size));
        QVERIFY2(said.contains(QLatin1String("scrolls no\n")), qPrintable(said));
        QVERIFY2(said.contains(QLatin1String("scrolls sideways no\n")), qPrintable(said));
    }
    if (state == QLatin1String("indi")) {
        QVERIFY2(said.contains(QStringLiteral("緯度が架台と違います")) && said.contains(QStringLiteral("経度が架台と違います")),
                 qPrintable(said));
        QVERIFY2(said.contains(QStringLiteral("夜明け")), qPrintable(said));  // the limits listed
    }
}

QTEST_GUILESS_MAIN(tst_screen_fit)
#include "tst_screen_fit.moc"
