// The real window on a 1366x768 X server at the display scales laptops
// use (100 %, 150 %, 200 %): it lies on the screen, and every control can
// be brought into sight, by the Tab key or by scrolling.
#include "x_server.h"

#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

class tst_screen_fit : public QObject {
    Q_OBJECT

private slots:
    void everyControlIsReachable_data();
    void everyControlIsReachable();
};

void tst_screen_fit::everyControlIsReachable_data()
{
    QTest::addColumn<QString>("scale");
    QTest::newRow("100 %") << QStringLiteral("1");
    QTest::newRow("150 %") << QStringLiteral("1.5");
    QTest::newRow("200 %") << QStringLiteral("2");
}

void tst_screen_fit::everyControlIsReachable()
{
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

    QTemporaryDir folder;  // no pavlune.ini: the window's defaults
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
    window.start(QStringLiteral(FIT_WINDOW), {});
    QVERIFY(window.waitForStarted());
    QVERIFY(window.waitForFinished(60000));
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
    // The Tab key went all the way round, to the last control and back.
    QVERIFY2(said.contains(QLatin1String(" Check2\n")) || said.contains(QLatin1String(" Command5\n")), qPrintable(said));
    const QString size = said.section(QLatin1Char('\n'), 0, 0);
    if (scale == QLatin1String("1")) {
        // At 100 % the window is as wide as it always was, and shows
        // everything without scrolling.
        QVERIFY2(size.startsWith(QLatin1String("window 371x")), qPrintable(size));
        QVERIFY2(said.contains(QLatin1String("scrolls no")), qPrintable(said));
    }
}

QTEST_GUILESS_MAIN(tst_screen_fit)
#include "tst_screen_fit.moc"
