// The night outlives the window: the night kept in pavlune.night as the core
// arms, stops and ends; the real window, on an X server of the test's own,
// killed or cut from its display while armed, its guardian stopping the
// mount at the minute through a pseudo-terminal; and a window started beside
// a running headless night, which names it and can end it.
#include "control/stop_controller.h"
#include "lifetime/guardian.h"
#include "lifetime/instance_lock.h"
#include "night/night_core.h"
#include "night/night_file.h"
#include "settings/settings_file.h"
#include "test_support.h"
#include "x_server.h"
#include "ui/form1.h"
#include "ui/refuse_start.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <memory>

using namespace pavlune;
using test_support::at_clock_time;
using test_support::file_text;
using test_support::utc_of_local;
using test_support::pseudo_terminal;

namespace {

const QByteArray stop_bytes("\x54\x00", 2);

// Ended, or ended and waiting to be collected by whoever adopted it.
bool gone(qint64 pid)
{
    if (!process_running(pid))
        return true;
    const QString stat = file_text(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype paren = stat.lastIndexOf(QLatin1Char(')'));
    return paren < 0 || stat.mid(paren + 2, 1) == QLatin1String("Z");
}

QByteArray xdotool(const QString &display, const QStringList &args, bool *ok = nullptr)
{
    QProcess x;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    x.setProcessEnvironment(env);
    x.start(QStringLiteral("xdotool"), args);
    const bool done = x.waitForFinished(10000) && x.exitStatus() == QProcess::NormalExit && x.exitCode() == 0;
    if (ok)
        *ok = done;
    return done ? x.readAllStandardOutput().trimmed() : QByteArray();
}

}  // namespace

class tst_guardian : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void nightFileFollowsTheNight_data();
    void nightFileFollowsTheNight();
    void windowGoneStillStops_data();
    void windowGoneStillStops();
    void reArmedInsideTheStoppedMinuteThenKilled();
    void endsLeaveNoGuardianNorNight_data();
    void endsLeaveNoGuardianNorNight();
    void windowBesideARunningNight_data();
    void windowBesideARunningNight();
    void windowOffersANightLeftBehind_data();
    void windowOffersANightLeftBehind();

private:
    QProcessEnvironment environment(qint64 local_utc_ms) const;
    // Starts Xvfb and the real window on it, with the clock at local_utc_ms
    // now, and arms it with a click on タイマー実行. The guardian's process
    // id is kept for cleanup and returned.
    qint64 start_armed_window(QProcess &server, QProcess &window, QString &display, qint64 local_utc_ms);
    void click_arm(const QString &display, QProcess &server, QProcess &window);

    std::unique_ptr<test_support::work_folder> m_dir;
    std::unique_ptr<pseudo_terminal> m_pty;
};

void tst_guardian::init()
{
    m_dir = std::make_unique<test_support::work_folder>();
    m_pty = std::make_unique<pseudo_terminal>();
    QVERIFY(m_pty->ok());
    QVERIFY(m_pty->link_as_port(m_dir->dir(), 1));
}

void tst_guardian::cleanup()
{
    // No guardian outlives its test: any process with --guard whose folder
    // is this test's is ended.
    const QString folder = QFileInfo(m_dir->path()).canonicalFilePath();
    QDirIterator procs(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (procs.hasNext()) {
        procs.next();
        bool numeric = false;
        const qint64 pid = procs.fileName().toLongLong(&numeric);
        if (!numeric || QFileInfo(procs.filePath() + QStringLiteral("/cwd")).canonicalFilePath() != folder)
            continue;
        if (file_text(procs.filePath() + QStringLiteral("/cmdline")).contains(QStringLiteral("--guard")))
            ::kill(pid_t(pid), SIGKILL);
    }
    m_pty.reset();
    m_dir.reset();
}

QProcessEnvironment tst_guardian::environment(qint64 local_utc_ms) const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/pavlune-test-bus"));
    env.insert(QStringLiteral("PAVLUNE_CLOCK_OFFSET_MS"),
               QString::number(local_utc_ms - QDateTime::currentMSecsSinceEpoch()));
    if (env.contains(QStringLiteral("ASAN_OPTIONS")))
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":strict_string_checks=0"));
    return env;
}

void tst_guardian::click_arm(const QString &display, QProcess &server, QProcess &window)
{
    QByteArray id;
    QElapsedTimer patience;
    patience.start();
    while (id.isEmpty() && patience.elapsed() < 60000 && window.state() == QProcess::Running) {
        QTest::qWait(100);
        id = xdotool(display, {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                QStringLiteral("Pavlune Ver")});
    }
    if (id.isEmpty()) {
        // Everything the window and its X server said, to tell a window that
        // never started from one that ended or one that is slow.
        const QString account =
            QStringLiteral("the window did not show within %1 ms on display %2; window %3 (exit %4); "
                           "its output:\n%5\nthe X server %6, its output:\n%7\nthe log:\n%8")
                .arg(patience.elapsed())
                .arg(display,
                     window.state() == QProcess::Running ? QStringLiteral("running") : QStringLiteral("ended"))
                .arg(window.exitCode())
                .arg(QString::fromLocal8Bit(window.readAllStandardOutput() + window.readAllStandardError()),
                     server.state() == QProcess::Running ? QStringLiteral("running") : QStringLiteral("ended"),
                     QString::fromLocal8Bit(server.readAllStandardError()),
                     file_text(m_dir->file(QStringLiteral("pavlune.log"))));
        QFAIL(qPrintable(account));
    }
    // タイマー実行 (Command3), in the middle of the button.
    bool clicked = false;
    xdotool(display, {QStringLiteral("mousemove"), QStringLiteral("--window"), QString::fromLatin1(id.split('\n').first()),
                      QStringLiteral("292"), QStringLiteral("144"), QStringLiteral("click"), QStringLiteral("1")},
            &clicked);
    QVERIFY(clicked);
}

qint64 tst_guardian::start_armed_window(QProcess &server, QProcess &window, QString &display, qint64 local_utc_ms)
{
    display = test_support::start_x_server(server, QStringLiteral("640x480x24"));
    if (display.isEmpty())
        return 0;

    window.setWorkingDirectory(m_dir->path());
    QProcessEnvironment env = environment(local_utc_ms);
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    window.setProcessEnvironment(env);
    window.start(QStringLiteral(PAVLUNE_EXE), {});
    if (!window.waitForStarted())
        return 0;
    // On a busy machine a click that comes as the window first shows may be
    // lost: clicked again until the night is on disk (never once it is, a
    // second click would disarm).
    for (int attempt = 0; attempt < 5 && !read_night_file(m_dir->dir()).ok(); ++attempt) {
        click_arm(display, server, window);
        if (QTest::currentTestFailed())
            return 0;
        for (QElapsedTimer w; !w.isValid() || (w.elapsed() < 4000 && !read_night_file(m_dir->dir()).ok());) {
            if (!w.isValid())
                w.start();
            QTest::qWait(100);
        }
    }
    // Armed: the night is on disk and its guardian waits.
    QElapsedTimer t;
    const QRegularExpression started(QStringLiteral("監視プロセスを起動しました \\(プロセス番号 (\\d+)\\)"));
    QRegularExpressionMatch m;
    t.start();
    while (!(m = started.match(file_text(m_dir->file(QStringLiteral("pavlune.log"))))).hasMatch() && t.elapsed() < 30000)
        QTest::qWait(100);
    if (!m.hasMatch() || !read_night_file(m_dir->dir()).ok())
        return 0;
    return m.captured(1).toLongLong();
}

void tst_guardian::nightFileFollowsTheNight_data()
{
    QTest::addColumn<QString>("end");
    for (const char *end : {"disarm", "end confirmed", "end on request", "stop went through"})
        QTest::newRow(end) << QString::fromLatin1(end);
}

void tst_guardian::nightFileFollowsTheNight()
{
    QFETCH(QString, end);
    QCOMPARE(write_settings(m_dir->dir(), at_clock_time(QStringLiteral("21:30"))), QString());
    test_support::set_clock clock;
    clock.set_local(2024, 6, 1, 21, 0, 0);
    night_core core(clock.source());
    core.tick_timer()->stop();
    QCOMPARE(core.load(m_dir->dir(), {}), QString());
    QVERIFY(test_support::arm_now(core));
    const night_file_read kept = read_night_file(m_dir->dir());
    QVERIFY2(kept.ok(), qPrintable(kept.error));
    QCOMPARE(kept.night.pid, QCoreApplication::applicationPid());
    QCOMPARE(kept.night.mode, stop_by::clock_time);
    QCOMPARE(kept.night.armed_at_utc_ms, utc_of_local(21, 0, 0));
    QCOMPARE(kept.night.config.stop_time, QStringLiteral("21:30"));
    QCOMPARE(kept.night.phase, kept_phase::armed);

    if (end == QLatin1String("disarm")) {
        core.disarm();
    } else if (end == QLatin1String("end confirmed")) {
        core.end_confirmed();
    } else if (end == QLatin1String("end on request")) {
        core.end_on_request();
    } else {
        clock.set_local(2024, 6, 1, 21, 30, 0);
        core.tick();
        // Until the stop has gone through, the night stays on disk, as a
        // stop under way.
        if (core.sending()) {
            const night_file_read under_way = read_night_file(m_dir->dir());
            QVERIFY(under_way.ok());
            QCOMPARE(under_way.night.phase, kept_phase::stopping);
        }
        QCOMPARE(m_pty->read_bytes(2, 10000), stop_bytes);
        QTRY_COMPARE_WITH_TIMEOUT(core.state().outcome, night_outcome::sent, 10000);
    }
    QVERIFY(!QFile::exists(m_dir->file(night_file_name)));
}

namespace {
enum class window_fate {
    killed,                   // SIGKILL to the window
    display_gone,             // its X server killed
    guardian_killed_first,    // the guardian killed, then the window
    frozen,                   // the window's process stopped (SIGSTOP)
    display_frozen,           // its X server stopped: the window's thread waits on it
    woken_after_asked,        // stopped, then woken once its guardian's SIGTERM waits for it
};

// Whether the process has a SIGTERM waiting for it (sent while it was stopped).
bool sigterm_pending(qint64 pid)
{
    const QString status = file_text(QStringLiteral("/proc/%1/status").arg(pid));
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("ShdPnd:\\s*([0-9a-f]+)")).match(status);
    return m.hasMatch() && (m.captured(1).toULongLong(nullptr, 16) & (1ULL << (SIGTERM - 1)));
}
}  // namespace
Q_DECLARE_METATYPE(window_fate)

void tst_guardian::windowGoneStillStops_data()
{
    QTest::addColumn<window_fate>("fate");
    QTest::newRow("window killed") << window_fate::killed;
    QTest::newRow("display gone") << window_fate::display_gone;
    QTest::newRow("guardian killed, then the window") << window_fate::guardian_killed_first;
    QTest::newRow("window frozen") << window_fate::frozen;
    QTest::newRow("display frozen") << window_fate::display_frozen;
    QTest::newRow("window stopped, woken after its guardian asked it to end") << window_fate::woken_after_asked;
}

void tst_guardian::windowGoneStillStops()
{
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        QSKIP("needs Xvfb and xdotool (packages xvfb, xdotool)");
    QFETCH(window_fate, fate);
    // A frozen window is ended by its guardian. A window whose display
    // stops answering is not frozen: its night runs on a thread of its own
    // and stops the mount itself, on time, its guardian idle.
    const bool freezes = fate == window_fate::frozen || fate == window_fate::woken_after_asked;
    const bool window_stops = fate == window_fate::display_frozen;
    QCOMPARE(write_settings(m_dir->dir(), at_clock_time(QStringLiteral("21:30"))), QString());
    QProcess server, window;
    auto stop_all = qScopeGuard([&] {
        for (QProcess *p : {&window, &server}) {
            if (p->state() != QProcess::NotRunning)
                ::kill(pid_t(p->processId()), SIGCONT);
            p->kill();
            p->waitForFinished();
        }
    });
    // Thirty seconds before the minute: time to start and arm on a busy
    // machine; a minute when the guardian must first find the window's
    // night silent (ten seconds) and end the window.
    const int lead_s = freezes ? 60 : 30;
    QElapsedTimer since_start;
    since_start.start();
    QString display;
    qint64 guardian = start_armed_window(server, window, display, utc_of_local(21, 30, 0) - lead_s * 1000);
    QVERIFY2(guardian > 0, qPrintable(file_text(m_dir->file(QStringLiteral("pavlune.log")))));
    QVERIFY2(since_start.elapsed() < 25000, "armed too late to see the minute");
    if (fate == window_fate::guardian_killed_first) {
        // The window sees its guardian end and starts another at once.
        ::kill(pid_t(guardian), SIGKILL);
        const QRegularExpression again(QStringLiteral("監視プロセスが終わっていたため、起動し直しました \\(プロセス番号 (\\d+)\\)"));
        QRegularExpressionMatch m;
        QTRY_VERIFY_WITH_TIMEOUT((m = again.match(file_text(m_dir->file(QStringLiteral("pavlune.log"))))).hasMatch(), 10000);
        QVERIFY(gone(guardian));
        guardian = m.captured(1).toLongLong();
        QVERIFY(!gone(guardian));
    }

    switch (fate) {
    case window_fate::killed:
    case window_fate::guardian_killed_first:
        ::kill(pid_t(window.processId()), SIGKILL);
        break;
    case window_fate::display_gone:
        server.kill();
        break;
    case window_fate::frozen:
        ::kill(pid_t(window.processId()), SIGSTOP);
        break;
    case window_fate::woken_after_asked:
        // Its guardian finds the night silent and asks it to end; the
        // window wakes with the asking waiting for it (Ctrl-Z, then fg).
        ::kill(pid_t(window.processId()), SIGSTOP);
        QTRY_VERIFY_WITH_TIMEOUT(sigterm_pending(window.processId()), 30000);
        ::kill(pid_t(window.processId()), SIGCONT);
        break;
    case window_fate::display_frozen:
        ::kill(pid_t(server.processId()), SIGSTOP);
        break;
    }
    if (!window_stops) {
        QVERIFY(window.waitForFinished(freezes ? 40000 : 30000));
        // Woken, it leaves the night to its guardian and ends in order.
        if (fate == window_fate::woken_after_asked)
            QVERIFY(window.exitStatus() == QProcess::NormalExit);
        else
            QVERIFY(window.exitStatus() == QProcess::CrashExit || window.exitCode() != 0);
    }

    const QByteArray got = m_pty->read_bytes(2, 60000);
    const qint64 at_ms = since_start.elapsed();
    const QString log = file_text(m_dir->file(QStringLiteral("pavlune.log")));
    QVERIFY2(got == stop_bytes, qPrintable(log));
    // At its minute: not before, within 2 s.
    QVERIFY2(at_ms >= lead_s * 1000 - 100 && at_ms < lead_s * 1000 + 2000, qPrintable(QString::number(at_ms)));
    // The guardian lives as long as the window it watches.
    QTRY_VERIFY_WITH_TIMEOUT(gone(guardian) || window_stops, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(m_dir->file(night_file_name)), 10000);
    const QString after = file_text(m_dir->file(QStringLiteral("pavlune.log")));
    for (const char *line : {"停止条件成立: 21:30:00 JST", "自動停止: 追尾停止を送りました"})
        QVERIFY2(after.contains(QString::fromUtf8(line)), qPrintable(after));
    QVERIFY2(after.contains(QStringLiteral("タイマー実行中の夜を引き継ぎます")) != window_stops, qPrintable(after));
    QVERIFY2(!after.contains(QStringLiteral("自動停止が遅れました")), qPrintable(after));
    QCOMPARE(after.count(QStringLiteral("自動停止: 追尾停止を送りました")), 1);
    QCOMPARE(after.contains(QStringLiteral("ウィンドウを終わらせました")), freezes);
    // The guardian's asking is no user's end: nothing was disarmed.
    QVERIFY2(!after.contains(QStringLiteral("自動停止をせずに終わります")), qPrintable(after));
    QCOMPARE(after.contains(QStringLiteral("はそのまま監視プロセスが引き継ぎます")), fate == window_fate::woken_after_asked);
    QCOMPARE(m_pty->read(500), QByteArray());
    if (window_stops) {
        // The display answers again: the window, still there all along, is
        // whole and ends in order when asked.
        QVERIFY(window.state() == QProcess::Running);
        ::kill(pid_t(server.processId()), SIGCONT);
        ::kill(pid_t(window.processId()), SIGTERM);
        QVERIFY(window.waitForFinished(30000));
        QCOMPARE(window.exitStatus(), QProcess::NormalExit);
        QTRY_VERIFY_WITH_TIMEOUT(gone(guardian), 20000);
        QVERIFY2(file_text(m_dir->file(QStringLiteral("pavlune.log"))).contains(QStringLiteral("終了のシグナル SIGTERM を受けました")),
                 qPrintable(file_text(m_dir->file(QStringLiteral("pavlune.log")))));
        QCOMPARE(m_pty->read(500), QByteArray());
    }
}

// The stop went through at 21:30:00; the user arms at once for tomorrow,
// inside that minute, and the window is killed still inside it. The
// guardian takes the night up without stopping the mount a second time (a
// 追尾開始 pressed since would be undone) and keeps tomorrow's stop.
void tst_guardian::reArmedInsideTheStoppedMinuteThenKilled()
{
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        QSKIP("needs Xvfb and xdotool (packages xvfb, xdotool)");
    QCOMPARE(write_settings(m_dir->dir(), at_clock_time(QStringLiteral("21:30"))), QString());
    QProcess server, window;
    auto stop_all = qScopeGuard([&] {
        for (QProcess *p : {&window, &server}) {
            p->kill();
            p->waitForFinished();
        }
    });
    QElapsedTimer since_start;
    since_start.start();
    QString display;
    const qint64 guardian = start_armed_window(server, window, display, utc_of_local(21, 29, 30));
    QVERIFY2(guardian > 0, qPrintable(file_text(m_dir->file(QStringLiteral("pavlune.log")))));
    QCOMPARE(m_pty->read_bytes(2, 40000), stop_bytes);
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(m_dir->file(night_file_name)), 10000);

    // タイマー実行 again: tomorrow's 21:30.
    for (int attempt = 0; attempt < 5 && !read_night_file(m_dir->dir()).ok(); ++attempt) {
        click_arm(display, server, window);
        for (QElapsedTimer w; !w.isValid() || (w.elapsed() < 4000 && !read_night_file(m_dir->dir()).ok());) {
            if (!w.isValid())
                w.start();
            QTest::qWait(100);
        }
    }
    const night_file_read armed = read_night_file(m_dir->dir());
    QVERIFY2(armed.ok(), qPrintable(file_text(m_dir->file(QStringLiteral("pavlune.log")))));
    QVERIFY(armed.night.last_stop_condition_utc_ms >= utc_of_local(21, 30, 0));
    ::kill(pid_t(window.processId()), SIGKILL);
    QVERIFY(window.waitForFinished(30000));
    // Killed inside the stopped minute (the clock began at 21:29:30).
    QVERIFY2(since_start.elapsed() < 85000, qPrintable(QString::number(since_start.elapsed())));

    const QString log_path = m_dir->file(QStringLiteral("pavlune.log"));
    QTRY_VERIFY2_WITH_TIMEOUT(file_text(log_path).contains(QStringLiteral("タイマー実行中の夜を引き継ぎます")),
                              qPrintable(file_text(log_path).right(1500)), 20000);
    // The rest of the minute and a little more: nothing on the line.
    const qint64 minute_left_ms = 30000 + 60000 - since_start.elapsed();
    QCOMPARE(m_pty->read(int(std::max<qint64>(minute_left_ms, 0)) + 3000), QByteArray());
    QVERIFY(!gone(guardian));
    const night_file_read kept = read_night_file(m_dir->dir());
    QVERIFY2(kept.ok(), qPrintable(kept.error));
    QCOMPARE(kept.night.pid, guardian);
    QCOMPARE(kept.night.armed_at_utc_ms, armed.night.armed_at_utc_ms);
    const QString log = file_text(log_path);
    QVERIFY2(log.contains(QStringLiteral("停止予定 2024/06/02 21:30:00 JST")), qPrintable(log.right(1500)));
    QVERIFY2(!log.contains(QStringLiteral("自動停止が遅れました")), qPrintable(log.right(1500)));
}

void tst_guardian::endsLeaveNoGuardianNorNight_data()
{
    QTest::addColumn<QString>("end");
    for (const char *end : {"disarmed", "stop went through", "ended on request"})
        QTest::newRow(end) << QString::fromLatin1(end);
}

void tst_guardian::endsLeaveNoGuardianNorNight()
{
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        QSKIP("needs Xvfb and xdotool (packages xvfb, xdotool)");
    QFETCH(QString, end);
    QCOMPARE(write_settings(m_dir->dir(), at_clock_time(QStringLiteral("21:30"))), QString());
    QProcess server, window;
    auto stop_all = qScopeGuard([&] {
        for (QProcess *p : {&window, &server}) {
            p->kill();
            p->waitForFinished();
        }
    });
    QString display;
    const qint64 guardian = start_armed_window(server, window, display, utc_of_local(21, 29, 30));
    QVERIFY2(guardian > 0, qPrintable(file_text(m_dir->file(QStringLiteral("pavlune.log")))));

    if (end == QLatin1String("disarmed")) {
        for (int attempt = 0; attempt < 5 && QFile::exists(m_dir->file(night_file_name)); ++attempt) {
            click_arm(display, server, window);
            for (QElapsedTimer w; !w.isValid() || (w.elapsed() < 4000 && QFile::exists(m_dir->file(night_file_name)));) {
                if (!w.isValid())
                    w.start();
                QTest::qWait(100);
            }
        }
        QVERIFY(!QFile::exists(m_dir->file(night_file_name)));
    } else if (end == QLatin1String("stop went through")) {
        QCOMPARE(m_pty->read_bytes(2, 60000), stop_bytes);
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(m_dir->file(night_file_name)), 20000);
    }
    // The window ends; its guardian finds nothing to take up and ends too.
    window.terminate();
    QVERIFY(window.waitForFinished(30000));
    QCOMPARE(window.exitStatus(), QProcess::NormalExit);  // (under LeakSanitizer the status reports leaks of the X libraries)
    QTRY_VERIFY_WITH_TIMEOUT(gone(guardian), 20000);
    QVERIFY(!QFile::exists(m_dir->file(night_file_name)));
    const QString log = file_text(m_dir->file(QStringLiteral("pavlune.log")));
    QVERIFY2(!log.contains(QStringLiteral("引き継ぎます")), qPrintable(log));
    if (end != QLatin1String("stop went through")) {
        // The minute passes: nobody stops the mount.
        QCOMPARE(m_pty->read(100), QByteArray());
    }
}

void tst_guardian::windowBesideARunningNight_data()
{
    QTest::addColumn<bool>("end_it");
    QTest::addColumn<bool>("ends_while_asked");  // the night ends by itself before the answer
    QTest::newRow("ended") << true << false;
    QTest::newRow("left running") << false << false;
    QTest::newRow("ended by itself while asked") << true << true;
}

void tst_guardian::windowBesideARunningNight()
{
    QFETCH(bool, end_it);
    QFETCH(bool, ends_while_asked);
    QCOMPARE(write_settings(m_dir->dir(), at_clock_time(QStringLiteral("23:00"))), QString());
    QProcess night;
    night.setWorkingDirectory(m_dir->path());
    QProcessEnvironment env = environment(utc_of_local(21, 0, 0));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    night.setProcessEnvironment(env);
    night.start(QStringLiteral(PAVLUNE_EXE), {QStringLiteral("--headless"), QStringLiteral("--arm")});
    QVERIFY(night.waitForStarted());
    auto stop_night = qScopeGuard([&] {
        night.kill();
        night.waitForFinished();
    });
    QTRY_VERIFY_WITH_TIMEOUT(read_night_file(m_dir->dir()).ok(), 30000);
    const qint64 night_pid = night.processId();

    std::optional<instance_lock> lock(std::in_place, m_dir->dir());
    QVERIFY(lock->held_elsewhere());
    // The user reads the question and answers it.
    QString asked;
    QTimer answer;
    connect(&answer, &QTimer::timeout, this, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        answer.stop();
        asked = box->text();
        if (ends_while_asked) {
            // Its process number is free again by the answer: it is not
            // signalled (another process may have it by now).
            ::kill(pid_t(night_pid), SIGTERM);
            night.waitForFinished(30000);
        }
        for (QAbstractButton *b : box->buttons())
            if (b->text() == (end_it ? QStringLiteral("その夜を終わらせる") : QStringLiteral("そのままにする")))
                b->click();
    });
    answer.start(50);
    if (ends_while_asked)
        QTest::ignoreMessage(QtInfoMsg, qPrintable(QStringLiteral("夜 (プロセス番号 %1) は問いに答える前に終わっていました。シグナルは送りません。")
                                                       .arg(night_pid)));
    QString why;
    const night_offer offer = offer_to_end_night(lock, m_dir->dir(), utc_of_local(21, 0, 0), &why);
    // Leaving it running is a choice, told apart from a refusal: the
    // window ends without an error box.
    QCOMPARE(offer, end_it ? night_offer::may_start : night_offer::left_running);
    const bool may_start = offer == night_offer::may_start;
    QVERIFY2(asked.contains(QStringLiteral("指定時刻に停止 23:00")), qPrintable(asked));
    QVERIFY2(asked.contains(QStringLiteral("プロセス番号 %1").arg(night_pid)), qPrintable(asked));
    QCOMPARE(may_start, end_it);
    if (end_it) {
        // Disarmed, no stop: status 4, the night gone, the folder this one's.
        QVERIFY(night.state() == QProcess::NotRunning || night.waitForFinished(30000));
        QCOMPARE(night.exitCode(), 4);
        QVERIFY(!lock->held_elsewhere());
        QVERIFY(!QFile::exists(m_dir->file(night_file_name)));
    } else {
        QVERIFY2(why.contains(QStringLiteral("そのまま動いています")), qPrintable(why));
        QCOMPARE(night.state(), QProcess::Running);
        QVERIFY(read_night_file(m_dir->dir()).ok());
    }
    QCOMPARE(m_pty->read(100), QByteArray());
}

void tst_guardian::windowOffersANightLeftBehind_data()
{
    QTest::addColumn<QString>("answer");  // the button pressed; empty: no question is expected
    QTest::addColumn<int>("days_old");
    QTest::newRow("taken up") << QStringLiteral("引き継ぐ") << 0;
    QTest::newRow("left") << QStringLiteral("引き継がない") << 0;
    QTest::newRow("over a day old") << QString() << 2;
}

// A night left armed by a Pavlune that died with no guardian to take it
// up (pavlune.night, nobody holding the folder): the window that starts
// here says so and offers it. Taken up, the window is armed with the
// night's settings (not pavlune.ini's) and the night is this process's;
// left, or too old, it is set aside and nothing is armed.
void tst_guardian::windowOffersANightLeftBehind()
{
    QFETCH(QString, answer);
    QFETCH(int, days_old);
    QCOMPARE(write_settings(m_dir->dir(), at_clock_time(QStringLiteral("22:30"))), QString());
    kept_night left;
    left.config = at_clock_time(QStringLiteral("23:00"));
    left.mode = stop_by::clock_time;
    left.armed_at_utc_ms = utc_of_local(21, 0, 0) - days_old * 24LL * 3600 * 1000;
    left.pid = 4242;
    left.port = {m_dir->file(QStringLiteral("com1")), m_pty->slave_name()};
    QCOMPARE(write_night_file(m_dir->dir(), left), QString());

    test_support::set_clock clock;
    clock.set_local(2024, 6, 1, 22, 0, 0);
    Form1 window(clock.source(), m_dir->dir());
    QCOMPARE(window.Form_Load(), QString());
    window.core()->tick_timer()->stop();
    QString asked;
    QTimer press;
    connect(&press, &QTimer::timeout, this, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        press.stop();
        asked = box->text();
        for (QAbstractButton *b : box->buttons())
            if (b->text() == answer)
                b->click();
    });
    press.start(50);
    if (days_old == 0)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("タイマー実行中のまま終わった Pavlune の夜が残っています")));
    else
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("2024/05/30 の夜 .* は引き継ぎません")));
    offer_to_resume_night(window, m_dir->dir(), clock.utc_ms());
    press.stop();

    if (answer.isEmpty()) {
        QCOMPARE(asked, QString());
    } else {
        QVERIFY2(asked.contains(QStringLiteral("指定時刻に停止 23:00")), qPrintable(asked));
        QVERIFY2(asked.contains(QStringLiteral("プロセス番号 4242")), qPrintable(asked));
    }
    const bool taken_up = answer == QStringLiteral("引き継ぐ");
    QCOMPARE(window.core()->armed(), taken_up);
    if (taken_up) {
        QCOMPARE(window.Text3->text(), QStringLiteral("23:00"));
        const night_file_read now = read_night_file(m_dir->dir());
        QVERIFY2(now.ok(), qPrintable(now.error));
        QCOMPARE(now.night.pid, QCoreApplication::applicationPid());
        QCOMPARE(now.night.armed_at_utc_ms, left.armed_at_utc_ms);
        QCOMPARE(now.night.port, left.port);
        // Disarmed by the test: the night leaves with it.
        window.core()->disarm();
    } else {
        QVERIFY(!QFile::exists(m_dir->file(night_file_name)));
        QVERIFY(QFile::exists(m_dir->file(old_night_file_name)));
    }
    QCOMPARE(m_pty->read(100), QByteArray());
}

QTEST_MAIN(tst_guardian)
#include "tst_guardian.moc"
