// pavlune --headless --arm, the real executable, with no display at all
// (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM unset), a pseudo-terminal
// as the mount, and the program's clock set through its test seam
// (PAVLUNE_CLOCK_OFFSET_MS, PAVLUNE_CLOCK_RATE).
#include "control/hour_angle.h"
#include "control/stop_controller.h"
#include "indi_server.h"
#include "lifetime/background_threads.h"
#include "notification_standin.h"
#include "private_bus.h"
#include "stalling_bus.h"
#include "lifetime/instance_lock.h"
#include "night/night_file.h"
#include "settings/settings_file.h"
#include "sky/sun.h"
#include "test_support.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include <cmath>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <memory>

using namespace pavlune;
using test_support::at_clock_time;
using test_support::file_text;
using test_support::utc_of_local;
using test_support::pseudo_terminal;

namespace {

const QByteArray stop_bytes("\x54\x00", 2);

}  // namespace

class tst_headless : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void stopsAtItsMinuteAndExitsZero();
    void stopWritesItsSummaryAndRunsTheAfterStopCommand();
    void commandComesFirstAndOutlivesTheNight();
    void closedStandardStreamsLoseNothing();
    void portThatNeverComesBackExitsThree();
    void portPulledOutWhileArmedIsSaidAtOnce();
    void latitudeAndDawnOptionsCountOverTheFile();
    void busesThatNeverAnswerHoldNothing();
    void nightsInARowEndWithTheirStatus_data();
    void nightsInARowEndWithTheirStatus();
    void refusedArmingExitsOneWithTheReason();
    void signalWhileArmedEndsWithoutAStop();
    void signalDuringTheStopFinishesItFirst();
    void oneCopyPerFolder();
    void oneCopyPerFolderWithoutALockFile_data();
    void oneCopyPerFolderWithoutALockFile();
    void needsArmAndSettings();
    void stopsThroughAnIndiServer();
    void stopsAtTheTelescopesHourAngle();
    void nightFileRefusesWhatIsNotWhole_data();
    void nightFileRefusesWhatIsNotWhole();
    void resumeStopsAtOnceAfterAMissedMinute_data();
    void resumeStopsAtOnceAfterAMissedMinute();
    void resumeWaitsForAMinuteToCome();
    void resumeInsideTheMinuteJustStoppedWaitsForTheNextNight();
    void resumeRefusesWithoutAWholeNight();
    void resumeSendsOnlyWhereTheNightWasArmed_data();
    void nightOverADayOldIsNotTakenUp_data();
    void fewDescriptorsStillStopOrRefuseAtArming();
    void nightOverADayOldIsNotTakenUp();
    void resumeSendsOnlyWhereTheNightWasArmed();
    void dawnEndsTheNightAndSaysSo();
    void unsafeSkyEndsTheNightOnceCommandFirst();
    void nightTheSkyEndedTakenUpStillSaysWhy();
    void takeoverAtAnyMomentKeepsTheStopOnce_data();
    void takeoverAtAnyMomentKeepsTheStopOnce();
    void signalWhileWaitingForTheIndiServerEndsFour();

private:
    // Starts pavlune with the clock at local 2024-06-01 h:mi:s.ms (Japan
    // time) when it starts, running rate times the wall clock's pace.
    // streams_closed: started with its standard output and error closed,
    // as `pavlune ... >&- 2>&-` starts it.
    // in_front: a command that runs pavlune (a private mount namespace, say),
    // given the program and its arguments after its own.
    void start(QProcess &p, const QStringList &args, qint64 local_utc_ms, double rate = 1, bool streams_closed = false,
               const QStringList &in_front = {});
    // Waits until the standard error so far holds text.
    bool wait_for_error(QProcess &p, QByteArray &err, const QString &text, int timeout_ms = 30000);
    config_record at_clock_time(const QString &hh_mm)
    {
        config_record c;
        c.stop_mode = stop_by::clock_time;
        c.stop_time = hh_mm;
        c.port_choice = port_option::com1;
        return c;
    }

    // What the after-stop script of these tests wrote of its environment
    // (its PAVLUNE_ names, sorted) into the folder's file env, once it is
    // there; nothing after ten seconds without it.
    QStringList after_stop_environment()
    {
        QFile env(m_dir->file(QStringLiteral("env")));
        if (!QTest::qWaitFor([&] { return env.exists(); }, 10000) || !env.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(env.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    std::unique_ptr<test_support::work_folder> m_dir;
    std::unique_ptr<pseudo_terminal> m_pty;
    QHash<QString, QString> m_env;  // over the environment start() gives
};

void tst_headless::init()
{
    m_dir = std::make_unique<test_support::work_folder>();
    m_pty = std::make_unique<pseudo_terminal>();
    QVERIFY(m_pty->ok());
    QVERIFY(m_pty->link_as_port(m_dir->dir(), 1));
}

void tst_headless::cleanup()
{
    m_env.clear();
    m_pty.reset();
    m_dir.reset();
}

void tst_headless::start(QProcess &p, const QStringList &args, qint64 local_utc_ms, double rate, bool streams_closed,
                         const QStringList &in_front)
{
    p.setWorkingDirectory(m_dir->path());
    QProcessEnvironment env = test_support::program_environment(local_utc_ms);
    env.insert(QStringLiteral("PAVLUNE_CLOCK_RATE"), QString::number(rate));
    for (auto i = m_env.cbegin(); i != m_env.cend(); ++i)
        env.insert(i.key(), i.value());
    p.setProcessEnvironment(env);
    if (!in_front.isEmpty())
        p.start(in_front.first(), in_front.mid(1) + QStringList{QStringLiteral(PAVLUNE_EXE)} + args);
    else if (streams_closed)
        p.start(QStringLiteral("/bin/sh"), QStringList{QStringLiteral("-c"), QStringLiteral("exec \"$0\" \"$@\" >&- 2>&-"),
                                                      QStringLiteral(PAVLUNE_EXE)} + args);
    else
        p.start(QStringLiteral(PAVLUNE_EXE), args);
    QVERIFY(p.waitForStarted());
}

bool tst_headless::wait_for_error(QProcess &p, QByteArray &err, const QString &text, int timeout_ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeout_ms) {
        err += p.readAllStandardError();
        if (QString::fromUtf8(err).contains(text))
            return true;
        if (p.state() != QProcess::Running)
            return false;
        p.waitForReadyRead(50);
    }
    return false;
}

void tst_headless::stopsAtItsMinuteAndExitsZero()
{
    QCOMPARE(write_settings(m_dir->dir(), at_clock_time(QStringLiteral("21:30"))), QString());
    QProcess p;
    // Six seconds before the minute, so a slow start still arms in time.
    QElapsedTimer since_start;
    since_start.start();
    start(p, {QStringLiteral("--headless"), QStringLiteral("--arm")}, utc_of_local(21, 29, 54));
    const QByteArray got = m_pty->read_bytes(2, 30000);
    const qint64 at_ms = since_start.elapsed();
    QCOMPARE(got, stop_bytes);
    QVERIFY(p.waitForFinished(20000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QVERIFY2(p.exitCode() == 0, qPrintable(err));
    // At its minute, six seconds after the start, and not before; how soon
    // after is the benchmark's to measure.
    QVERIFY2(at_ms >= 5900, qPrintable(QString::number(at_ms)));
    qInfo("the stop came %lld ms after the start (its minute at 6000)", static_cast<long long>(at_ms));

    const QString log = file_text(m_dir->file(QStringLiteral("pavlune.log")));
    for (const char *line : {"タイマー実行: 指定時刻に停止 21:30", "停止条件成立: 21:30:00 JST", "自動停止: 追尾停止を送りました (COM1",
                             "終了 (待っている自動停止はありません)"})
        QVERIFY2(log.contains(QString::fromUtf8(line)), qPrintable(log));
    QVERIFY2(!log.contains(QStringLiteral("自動停止が遅れました")), qPrintable(log));
    // With no display there is no screen to send the reader to.
    QVERIFY2(!log.contains(QStringLiteral("と画面")), qPrintable(log));
    QVERIFY(!QFile::exists(m_dir->file(night_file_name)));
    // The same lines on standard error.
    QVERIFY2(err.contains(QStringLiteral("停止条件成立: 21:30:00 JST")), qPrintable(err));
    QCOMPARE(m_pty->read(100), QByteArray());
}

// The night's summary line and the after-stop command belong to the night,
// not to the window: a headless stop has them too, the command given on
// the command line over the settings file's.
void tst_headless::stopWritesItsSummaryAndRunsTheAfterStopCommand()
{
    config_record c = at_clock_time(QStringLiteral("21:30"));
    c.after_stop_command = QStringLiteral("/bin/false");  // the command line's counts over it
    QCOMPARE(write_settings(m_dir->dir(), c), QString());
    const QString script = m_dir->file(QStringLiteral("after stop.sh"));
    // It records what it was told (the clock seam's variables left out).
    QVERIFY(test_support::write_script(script, "env | grep -E '^PAVLUNE_(RESULT|STOP_TIME|LINK|REASON|LIMIT)=' | sort > \"$1/env.tmp\"\n"
                                               "mv \"$1/env.tmp\" \"$1/env\"\n"));
    QProcess p;
    start(p, {QStringLiteral("--headless"), QStringLiteral("--arm"), QStringLiteral("--after-stop"),
              QStringLiteral("\"%1\" \"%2\"").arg(script, m_dir->path())},
          utc_of_local(21, 29, 54));
    QCOMPARE(m_pty->read_bytes(2, 30000), stop_bytes);
    QVERIFY(p.waitForFinished(20000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(p.exitCode() == 0, qPrintable(err));

    QCOMPARE(after_stop_environment(),
             QStringList({QStringLiteral("PAVLUNE_LIMIT=time"), QStringLiteral("PAVLUNE_LINK=COM1 (%1)").arg(m_pty->slave_name()),
                          QStringLiteral("PAVLUNE_REASON="),
                          QStringLiteral("PAVLUNE_RESULT=stopped"), QStringLiteral("PAVLUNE_STOP_TIME=2024/06/01 21:30:00")}));

    const QString log = file_text(m_dir->file(QStringLiteral("pavlune.log")));
    QCOMPARE(log.count(QStringLiteral("今夜の自動停止: ")), 1);
    QVERIFY2(log.contains(QStringLiteral("今夜の自動停止: 停止時刻 21:30 JST、追尾停止を送れたのは 2024/06/01 21:30:00.")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("送り先 COM1 (%1)、停止前のコマンド なし、結果: 停止しました").arg(m_pty->slave_name())),
             qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("停止後のコマンドが終了しました (stopped、終了状態 0)")), qPrintable(log));
    // No session bus here: said once, and the stop went on.
    QCOMPARE(log.count(QStringLiteral("デスクトップ通知は出せません")), 1);
    // A headless run saves no settings: the file keeps its own command.
    QCOMPARE(read_settings(m_dir->dir()).record.after_stop_command, QStringLiteral("/bin/false"));
}

// The pre-stop command has its five seconds before the bytes; every
// report gives the one time they left; a command still running when the
// headless night ends runs on, writing its later output to its file.
void tst_headless::commandComesFirstAndOutlivesTheNight()
{
    const QString marker = m_dir->file(QStringLiteral("marker"));
    config_record c = at_clock_time(QStringLiteral("21:30"));
    c.run_command = check_mark::on;
    c.command_line = QStringLiteral("sh -c \"echo started; sleep 9; echo late; echo done > '%1'\"").arg(marker);
    QCOMPARE(write_settings(m_dir->dir(), c), QString());
    const QString script = m_dir->file(QStringLiteral("after.sh"));
    QVERIFY(test_support::write_script(script, "echo \"$PAVLUNE_STOP_TIME\" > \"$1/told.tmp\"; mv \"$1/told.tmp\" \"$1/told\"\n"));
    QProcess p;
    start(p, {QStringLiteral("--headless"), QStringLiteral("--arm"), QStringLiteral("--after-stop"),
              QStringLiteral("\"%1\" \"%2\"").arg(script, m_dir->path())},
          utc_of_local(21, 29, 55));
    QCOMPARE(m_pty->read_bytes(2, 30000), stop_bytes);
    QVERIFY(p.waitForFinished(20000));
    QVERIFY2(p.exitCode() == 0, qPrintable(QString::fromUtf8(p.readAllStandardError())));
    QVERIFY2(!QFile::exists(marker), "the command ended before the night did: no test of its outliving it");
    // The command holds nothing of the night's: the folder is free at once.
    QCOMPARE(instance_lock::live_holder(m_dir->dir()), 0);
    QVERIFY(!instance_lock(m_dir->dir()).held_elsewhere());

    const QString log = file_text(m_dir->file(QStringLiteral("pavlune.log")));
    // The command's start and the stop's bytes, as the log stamps them.
    const QRegularExpression started(QStringLiteral("(\\d\\d:\\d\\d:\\d\\d\\.\\d{3}) \\[stop\\] 停止前のコマンドを起動しました \\(プロセス番号 (\\d+)\\)"));
    const QRegularExpression sent(QStringLiteral("追尾停止を送れたのは 2024/06/01 (\\d\\d:\\d\\d:\\d\\d)\\.(\\d{3})"));
    const QRegularExpressionMatch a = started.match(log);
    const QRegularExpressionMatch b = sent.match(log);
    QVERIFY2(a.hasMatch() && b.hasMatch(), qPrintable(log));
    const QTime command_at = QTime::fromString(a.captured(1), QStringLiteral("HH:mm:ss.zzz"));
    const QTime bytes_at = QTime::fromString(b.captured(1) + QLatin1Char('.') + b.captured(2), QStringLiteral("HH:mm:ss.zzz"));
    QVERIFY2(command_at.msecsTo(bytes_at) >= 5000, qPrintable(log));
    QCOMPARE(log.count(QStringLiteral("今夜の自動停止: ")), 1);
    // The after-stop command is told the same second.
    QFile told(m_dir->file(QStringLiteral("told")));
    QTRY_VERIFY_WITH_TIMEOUT(told.exists(), 10000);
    QVERIFY(told.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(told.readAll()).trimmed(), QStringLiteral("2024/06/01 ") + b.captured(1));

    // Pavlune has ended; the command runs on and writes on.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 15000);
    QFile out(m_dir->file(QStringLiteral("pavlune-command-%1.out").arg(a.captured(2))));
    QVERIFY(out.open(QIODevice::ReadOnly));
    QCOMPARE(out.readAll(), QByteArray("started\nlate\n"));
    QVERIFY2(log.contains(QStringLiteral("は動き続けます。この先の出力は %1").arg(out.fileName())), qPrintable(log));
}

// Started with standard output and error closed: the night and its record
// are as with them open.
void tst_headless::closedStandardStreamsLoseNothing()
{
    QCOMPARE(write_settings(m_dir->dir(), at_clock_time(QStringLiteral("21:30"))), QString());
    QProcess p;
    start(p, {QStringLiteral("--headless"), QStringLiteral("--arm")}, utc_of_local(21, 29, 56), 1, true);
    QCOMPARE(m_pty->read_bytes(2, 30000), stop_bytes);
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitCode(), 0);
    QCOMPARE(m_pty->read(100), QByteArray());
    const QString log = file_text(m_dir->file(QStringLiteral("pavlune.log")));
    QCOMPARE(log.count(QStringLiteral("今夜の自動停止: ")), 1);
    QVERIFY2(!log.contains(QStringLiteral("終了のシグナル")), qPrintable(log.left(2000)));
    QVERIFY2(log.size() < 20000, qPrintable(QString::number(log.size())));
    QVERIFY(!QFile::exists(m_dir->file(QStringLiteral("pavlune.log.1"))));
}

void tst_headless::portThatNeverComesBackExitsThree()
{
    QCOMPARE(write_settings(m_dir->dir(), at_clock_time(QStringLiteral("21:30"))), QString());
    QProcess p;
    // Sixty times the wall clock's pace: the minute comes after five
    // seconds, the ten minutes of tries pass in ten.
    start(p, {QStringLiteral("--headless"), QStringLiteral("--arm")}, utc_of_local(21, 25, 0), 60);
    QByteArray err;
    QVERIFY2(wait_for_error(p, err, QStringLiteral("タイマー実行: 指定時刻に停止 21:30")), err.constData());
    // The adapter is pulled out after arming, for good.
    m_pty.reset();
    QFile::remove(m_dir->file(QStringLiteral("com1")));
    QVERIFY(QFile::link(QStringLiteral("/dev/pavlune-unplugged"), m_dir->file(QStringLiteral("com1"))));
    QVERIFY(p.waitForFinished(90000));
    err += p.readAllStandardError();
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QVERIFY2(p.exitCode() == 3, qPrintable(QString::number(p.exitCode()) + QLatin1Char('\n') + QString::fromUtf8(err)));
    const QString log = file_text(m_dir->file(QStringLiteral("pavlune.log")));
    for (const char *line : {"自動停止を送れませんでした。5 秒ごとに 10 分間送り直します。", "送り直しても送れませんでした",
                             "架台は追尾を続けているかもしれません", "送り直しは終了のシグナル (SIGTERM、Ctrl-C) でやめられます。"})
        QVERIFY2(log.contains(QString::fromUtf8(line)), qPrintable(log));
    // No window, no buttons to speak of.
    QVERIFY2(!log.contains(QStringLiteral("押して")) && !log.contains(QStringLiteral("押すか")), qPrintable(log));
}

// Headless as in the window: the adapter pulled out while armed is said
// within seconds, not first at the stop, and so is its return; the looks
// send the mount nothing.
void tst_headless::portPulledOutWhileArmedIsSaidAtOnce()
{
    QCOMPARE(write_settings(m_dir->dir(), at_clock_time(QStringLiteral("23:00"))), QString());
    QProcess p;
    start(p, {QStringLiteral("--headless"), QStringLiteral("--arm")}, utc_of_local(21, 0, 0));
    QByteArray err;
    QVERIFY2(wait_for_error(p, err, QStringLiteral("タイマー実行: 指定時刻に停止 23:00")), err.constData());
    const QString com1 = m_dir->file(QStringLiteral("com1"));
    QVERIFY(QFile::remove(com1));
    QVERIFY(QFile::link(QStringLiteral("/dev/pavlune-unplugged"), com1));
    QVERIFY2(wait_for_error(p, err, QStringLiteral("このままでは自動停止を送れません"), 15000), err.constData());
    QFile::remove(com1);
    QVERIFY(m_pty->link_as_port(m_dir->dir(), 1));
    QVERIFY2(wait_for_error(p, err, QStringLiteral("ポート COM1"), 15000), err.constData());
    QVERIFY2(wait_for_error(p, err, QStringLiteral("がまた見えます"), 15000), err.constData());
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitCode(), 4);
    QCOMPARE(m_pty->read(100), QByteArray());
}

// --latitude and --dawn count over lines 20 and 21 for the run: the night
// armed, as kept on disk for a taker-over, holds them; the file keeps its own.
void tst_headless::latitudeAndDawnOptionsCountOverTheFile()
{
    config_record c = at_clock_time(QStringLiteral("23:00"));
    c.latitude_north = 10;
    c.dawn_altitude = -6;
    QCOMPARE(write_settings(m_dir->dir(), c), QString());
    QProcess p;
    start(p, {QStringLiteral("--headless"), QStringLiteral("--arm"), QStringLiteral("--latitude"), QStringLiteral("-33.9"),
              QStringLiteral("--dawn"), QStringLiteral("off")},
          utc_of_local(21, 0, 0));
    QByteArray err;
    QVERIFY2(wait_for_error(p, err, QStringLiteral("タイマー実行: 指定時刻に停止 23:00")), err.constData());
    night_file_read kept;
    QTRY_VERIFY_WITH_TIMEOUT((kept = read_night_file(m_dir->dir())).ok(), 10000);
    QCOMPARE(kept.night.config.latitude_north, std::optional<double>(-33.9));
    QCOMPARE(kept.night.config.dawn_altitude, std::nullopt);
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitCode(), 4);
    const settings_read file = read_settings(m_dir->dir());
    QCOMPARE(file.record.latitude_north, std::optional<double>(10));
    QCOMPARE(file.record.dawn_altitude, std::optional<double>(-6));
}

// A system bus and a session bus that take the connection and never say a
// word (a stuck dbus-daemon, a desktop session that hangs): the night arms,
// stops at its minute and ends; a night ended by a signal meanwhile ends in
// order. Each costs a line in the log.
void tst_headless::busesThatNeverAnswerHoldNothing()
{
    // A socket that listens and is never read: the kernel takes the
    // connection, no one answers it.
    const QString socket_path = m_dir->file(QStringLiteral("mute-bus"));
    const int mute = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(mute >= 0);
    auto close_mute = qScopeGuard([mute] { ::close(mute); });
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    const QByteArray path = socket_path.toLocal8Bit();
    QVERIFY(size_t(path.size()) < sizeof at.sun_path);
    std::memcpy(at.sun_path, path.constData(), size_t(path.size()));
    QCOMPARE(::bind(mute, reinterpret_cast<const sockaddr *>(&at), sizeof at), 0);
    QCOMPARE(::listen(mute, 16), 0);
    m_env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=") + socket_path);
    m_env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + socket_path);

    QCOMPARE(write_settings(m_dir->dir(), at_clock_time(QStringLiteral("21:30"))), QString());
    QProcess p;
    // Ten seconds ahead: the bus's look (two seconds) is over well before.
    start(p, {QStringLiteral("--headless"), QStringLiteral("--arm")}, utc_of_local(21, 29, 50));
    QCOMPARE(m_pty->read_bytes(2, 30000), stop_bytes);
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    const QString log = file_text(m_dir->file(QStringLiteral("pavlune.log")));
    for (const char *line : {"停止条件成立: 21:30:00 JST", "スリープ防止が使えません(システムバスに接続できません (2 秒以内に応答しません))"})
        QVERIFY2(log.contains(QString::fromUtf8(line)), qPrintable(log));
    QVERIFY2(!log.contains(QStringLiteral("自動停止が遅れました")), qPrintable(log));

    // Armed for later and ended by a signal while the bus is still tried.
    QCOMPARE(write_settings(m_dir->dir(), at_clock_time(QStringLiteral("23:00"))), QString());
    QProcess q;
    start(q, {QStringLiteral("--headless"), QStringLiteral("--arm")}, utc_of_local(21, 0, 0));
    QByteArray err;
    QVERIFY2(wait_for_error(q, err, QStringLiteral("タイマー実行: 指定時刻に停止 23:00")), err.constData());
    ::kill(static_cast<pid_t>(q.processId()), SIGTERM);
    QVERIFY(q.waitForFinished(20000));
    QCOMPARE(q.exitStatus(), QProcess::NormalExit);
    QCOMPARE(q.exitCode(), 4);
    QCOMPARE(m_pty->read(100), QByteArray());
}

// Night after night under a session bus, the program ends with its status
// after the stop, never with a signal: the threads that reach the buses
// (the sleep lock's at arming, the notification's at the stop) are waited
// for before the program takes Qt's D-Bus apart. A bus that answers the
// first step of its handshake and then hangs holds Qt's connect for far
// longer than the end waits: the program then ends without it, says so in
// the log, and still with status 0. The seed sets how long before the
// minute each night starts, and how long such a bus takes to answer.
void tst_headless::nightsInARowEndWithTheirStatus_data()
{
    QTest::addColumn<int>("bus");  // -1: a dbus-daemon with a notification service; else a stalling_bus kind
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<int>("nights");
    QTest::newRow("desktop session bus") << -1 << 20240601u << 3;
    QTest::newRow("bus that says nothing") << int(test_support::stalling_bus::silent) << 7u << 3;
    QTest::newRow("bus that answers the first step, then hangs")
        << int(test_support::stalling_bus::answers_first) << 1130u << 3;
}

void tst_headless::nightsInARowEndWithTheirStatus()
{
    QFETCH(int, bus);
    QFETCH(quint32, seed);
    QFETCH(int, nights);
    QRandomGenerator random(seed);
    test_support::private_bus desktop;
    std::unique_ptr<test_support::notification_standin> service;
    if (bus < 0) {
        QVERIFY2(desktop.start(), "dbus-daemon (package dbus) must be installed");
        // The stand-in is started with the test's environment.
        const QByteArray before = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        qputenv("DBUS_SESSION_BUS_ADDRESS", desktop.address().toUtf8());
        service = std::make_unique<test_support::notification_standin>();
        const bool started = service->start();
        qputenv("DBUS_SESSION_BUS_ADDRESS", before);
        QVERIFY(started);
    }
    QCOMPARE(write_settings(m_dir->dir(), at_clock_time(QStringLiteral("21:30"))), QString());
    for (int night = 1; night <= nights; ++night) {
        const int answer_delay_ms = int(random.bounded(1500));
        std::unique_ptr<test_support::stalling_bus> stall;
        QString address = desktop.address();
        if (bus >= 0) {
            stall = std::make_unique<test_support::stalling_bus>(m_dir->file(QStringLiteral("bus")),
                                                                 test_support::stalling_bus::kind(bus), answer_delay_ms);
            QVERIFY(stall->ok());
            address = stall->address();
        }
        m_env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address);
        m_env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
        // Five to six and a half seconds before the minute: armed in time
        // on a busy machine.
        const int lead_ms = 5000 + int(random.bounded(1500));
        QProcess p;
        start(p, {QStringLiteral("--headless"), QStringLiteral("--arm")}, utc_of_local(21, 30, 0) - lead_ms);
        QCOMPARE(m_pty->read_bytes(2, 30000), stop_bytes);
        QElapsedTimer since_stop;
        since_stop.start();
        QVERIFY(p.waitForFinished(20000));
        const qint64 end_ms = since_stop.elapsed();
        const QString err = QString::fromUtf8(p.readAllStandardError());
        qInfo("night %d (seed %u): started %d ms before the minute, bus answers after %d ms; ended %lld ms after the stop",
              night, seed, lead_ms, bus == test_support::stalling_bus::answers_first ? answer_delay_ms : -1, end_ms);
        QVERIFY2(p.exitStatus() == QProcess::NormalExit, qPrintable(QStringLiteral("night %1 ended by a signal\n%2").arg(night).arg(err)));
        QVERIFY2(p.exitCode() == 0, qPrintable(QStringLiteral("night %1: status %2\n%3").arg(night).arg(p.exitCode()).arg(err)));
        const QString log = file_text(m_dir->file(QStringLiteral("pavlune.log")));
        // One stop a night, counted by its summary, which names the minute:
        // the condition's line gives the tick's second, 21:30:01 when a
        // busy machine held the tick past the minute's first second.
        QVERIFY2(log.count(QStringLiteral("今夜の自動停止: 停止時刻 21:30 JST")) == night,
                 qPrintable(log.split(QLatin1Char('\n')).filter(QStringLiteral("[stop]")).join(QLatin1Char('\n'))));
        const int left_unwaited = log.count(QStringLiteral("待たずに終了します (終了状態 0)"));
        if (bus == test_support::stalling_bus::answers_first) {
            // The sleep lock's connect has hung since the arming: the end
            // waited its limit for it, and no more.
            QCOMPARE(left_unwaited, night);
            QVERIFY2(end_ms < background_end_limit_ms + 5000, qPrintable(QString::number(end_ms)));
        } else {
            QCOMPARE(left_unwaited, 0);
        }
    }
}

void tst_headless::refusedArmingExitsOneWithTheReason()
{
    const config_record c = at_clock_time(QStringLiteral("25:00"));
    QCOMPARE(write_settings(m_dir->dir(), c), QString());
    const QString reason = arming_refusal(stop_by::clock_time, c);
    QVERIFY(!reason.isEmpty());
    QProcess p;
    start(p, {QStringLiteral("--headless"), QStringLiteral("--arm")}, utc_of_local(21, 0, 0));
    QVERIFY(p.waitForFinished(30000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QCOMPARE(p.exitCode(), 1);
    QVERIFY2(err.contains(reason), qPrintable(err));
    QVERIFY2(file_text(m_dir->file(QStringLiteral("pavlune.log"))).contains(reason), qPrintable(err));

    // A safety command whose program is not there would leave the night to
    // end as a lost monitor: refused while someone is there to mend it.
    QCOMPARE(write_settings(m_dir->dir(), at_clock_time(QStringLiteral("21:30"))), QString());
    QProcess sky;
    start(sky, {QStringLiteral("--headless"), QStringLiteral("--arm"), QStringLiteral("--safety-command"),
                m_dir->file(QStringLiteral("rian-check"))},
          utc_of_local(21, 0, 0));
    QVERIFY(sky.waitForFinished(30000));
    const QString sky_err = QString::fromUtf8(sky.readAllStandardError());
    QCOMPARE(sky.exitCode(), 1);
    QVERIFY2(sky_err.contains(QStringLiteral("安全確認コマンドのプログラム「%1」がありません").arg(m_dir->file(QStringLiteral("rian-check")))),
             qPrintable(sky_err));
    QCOMPARE(m_pty->read(50), QByteArray());

    // The port is tried at arming, as in the window.
    QCOMPARE(write_settings(m_dir->dir(), at_clock_time(QStringLiteral("21:30"))), QString());
    m_pty.reset();
    QFile::remove(m_dir->file(QStringLiteral("com1")));
    QVERIFY(QFile::link(QStringLiteral("/dev/pavlune-unplugged"), m_dir->file(QStringLiteral("com1"))));
    QProcess again;
    start(again, {QStringLiteral("--headless"), QStringLiteral("--arm")}, utc_of_local(21, 0, 0));
    QVERIFY(again.waitForFinished(30000));
    const QString err2 = QString::fromUtf8(again.readAllStandardError());
    QCOMPARE(again.exitCode(), 1);
    QVERIFY2(err2.contains(QStringLiteral("タイマーを実行できません。このままでは架台を止められません。")), qPrintable(err2));
}

void tst_headless::signalWhileArmedEndsWithoutAStop()
{
    QCOMPARE(write_settings(m_dir->dir(), at_clock_time(QStringLiteral("23:00"))), QString());
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        QProcess p;
        start(p, {QStringLiteral("--headless"), QStringLiteral("--arm")}, utc_of_local(21, 0, 0));
        QByteArray err;
        QVERIFY2(wait_for_error(p, err, QStringLiteral("タイマー実行: 指定時刻に停止 23:00")), err.constData());
        ::kill(static_cast<pid_t>(p.processId()), sig);
        QVERIFY(p.waitForFinished(20000));
        err += p.readAllStandardError();
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QVERIFY2(p.exitCode() == 4, qPrintable(QString::fromUtf8(err)));
        QVERIFY2(QString::fromUtf8(err).contains(QStringLiteral("終了を求められました。タイマーは自動停止をせずに終わります。")),
                 err.constData());
        QVERIFY(!QFile::exists(m_dir->file(QLatin1String(lock_file_name))));
    }
    QCOMPARE(m_pty->read(100), QByteArray());
}

void tst_headless::signalDuringTheStopFinishesItFirst()
{
    const QString script = m_dir->file(QStringLiteral("before.sh"));
    QVERIFY(test_support::write_script(script, "exit 0\n"));
    config_record c = at_clock_time(QStringLiteral("21:30"));
    c.run_command = check_mark::on;
    c.command_line = QStringLiteral("\"%1\"").arg(script);
    QCOMPARE(write_settings(m_dir->dir(), c), QString());
    QProcess p;
    start(p, {QStringLiteral("--headless"), QStringLiteral("--arm")}, utc_of_local(21, 29, 56));
    QByteArray err;
    // SIGTERM during the five seconds given to the command: the stop is
    // still sent, then the program ends with the stop's status.
    QVERIFY2(wait_for_error(p, err, QStringLiteral("停止前のコマンドを起動しました")), err.constData());
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    QCOMPARE(m_pty->read_bytes(2, 30000), stop_bytes);
    QVERIFY(p.waitForFinished(20000));
    err += p.readAllStandardError();
    QVERIFY2(p.exitCode() == 0, err.constData());
    QVERIFY2(QString::fromUtf8(err).contains(QStringLiteral("停止の途中です。追尾停止を送ってから終了します。")), err.constData());
}

void tst_headless::oneCopyPerFolder()
{
    QCOMPARE(write_settings(m_dir->dir(), at_clock_time(QStringLiteral("23:00"))), QString());
    QProcess first;
    start(first, {QStringLiteral("--headless"), QStringLiteral("--arm")}, utc_of_local(21, 0, 0));
    QByteArray err;
    QVERIFY2(wait_for_error(first, err, QStringLiteral("タイマー実行")), err.constData());
    QProcess second;
    start(second, {QStringLiteral("--headless"), QStringLiteral("--arm")}, utc_of_local(21, 0, 0));
    QVERIFY(second.waitForFinished(30000));
    QCOMPARE(second.exitCode(), 1);
    const QString refused = QString::fromUtf8(second.readAllStandardError());
    QVERIFY2(refused.contains(QStringLiteral("Pavlune がすでに動いています (プロセス番号 %1)").arg(first.processId())),
             qPrintable(refused));
    ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
    QVERIFY(first.waitForFinished(20000));
    QCOMPARE(first.exitCode(), 4);
}

void tst_headless::oneCopyPerFolderWithoutALockFile_data()
{
    // Run inside a private mount namespace with the folder as $1 and the
    // test's folder as the working directory: pavlune.ini and com1 are
    // there when it ends, and no pavlune.lock can be made.
    QTest::addColumn<QString>("make_folder");
    QTest::newRow("full tmpfs") << QStringLiteral(
        "mount -t tmpfs -o size=256k pavlune-full \"$1\" || exit 77; cp pavlune.ini \"$1\" && cp -P com1 \"$1\" || exit 78; "
        "dd if=/dev/zero of=\"$1/fill\" bs=4096 2>/dev/null; touch \"$1/more\" && echo x >> \"$1/more\" && exit 79; :");
    QTest::newRow("read-only folder") << QStringLiteral(
        "cp pavlune.ini \"$1\" && cp -P com1 \"$1\" || exit 78; "
        "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" || exit 77; touch \"$1/more\" 2>/dev/null && exit 79; :");
    // $2, $3: a process that has ended, and this computer's name.
    QTest::newRow("read-only folder, a crashed copy's lock in it") << QStringLiteral(
        "cp pavlune.ini \"$1\" && cp -P com1 \"$1\" && printf '%s\\npavlune\\n%s\\n' \"$2\" \"$3\" > \"$1/pavlune.lock\" || exit 78; "
        "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" || exit 77; touch \"$1/more\" 2>/dev/null && exit 79; :");
}

// Two `pavlune --headless --arm` started at once in a folder where
// pavlune.lock cannot be made: one arms, the other is refused, naming the
// first and saying that pavlune.lock could not be made. Once the first is
// killed (nothing cleaned up), the folder is free for the next.
void tst_headless::oneCopyPerFolderWithoutALockFile()
{
    QFETCH(QString, make_folder);
    QCOMPARE(write_settings(m_dir->dir(), at_clock_time(QStringLiteral("23:00"))), QString());
    QVERIFY(m_dir->dir().mkdir(QStringLiteral("night")));
    const QString folder = m_dir->file(QStringLiteral("night"));
    QProcess ended;
    ended.start(QStringLiteral("true"), {});
    QVERIFY(ended.waitForStarted());
    const qint64 ended_pid = ended.processId();
    QVERIFY(ended.waitForFinished());
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);

    // The namespace is held by a process of its own; each copy enters it.
    QProcess space;
    space.setWorkingDirectory(m_dir->path());
    space.start(QStringLiteral("unshare"), {QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private"),
                                            QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                                            make_folder + QStringLiteral("; echo ready; exec sleep 600"), QStringLiteral("sh"),
                                            folder, QString::number(ended_pid), QString::fromLocal8Bit(host)});
    QVERIFY(space.waitForStarted());
    auto end_space = qScopeGuard([&] {
        space.kill();
        space.waitForFinished();
    });
    QByteArray said;
    while (!said.contains("ready") && space.waitForReadyRead(10000))
        said += space.readAllStandardOutput();
    if (space.state() != QProcess::Running && space.exitCode() == 77)
        QSKIP("needs unshare -m and mount (a private mount namespace)");
    QVERIFY2(space.state() == QProcess::Running,
             qPrintable(QStringLiteral("status %1: %2").arg(space.exitCode()).arg(QString::fromLocal8Bit(space.readAllStandardError()))));
    const QStringList in_front = {QStringLiteral("nsenter"), QStringLiteral("-t"), QString::number(space.processId()),
                                  QStringLiteral("-m"), QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                                  QStringLiteral("cd \"$0\" && exec \"$@\""), folder};
    const QStringList arm = {QStringLiteral("--headless"), QStringLiteral("--arm")};

    std::unique_ptr<QProcess> copies[2] = {std::make_unique<QProcess>(), std::make_unique<QProcess>()};
    auto end_copies = qScopeGuard([&] {
        for (auto &p : copies) {
            p->kill();
            p->waitForFinished();
        }
    });
    for (auto &p : copies)
        start(*p, arm, utc_of_local(21, 0, 0), 1, false, in_front);
    // One ends refused; the one that goes on is the one it names.
    QElapsedTimer t;
    t.start();
    while (copies[0]->state() == QProcess::Running && copies[1]->state() == QProcess::Running && t.elapsed() < 30000)
        QTest::qWait(20);
    const int refused = copies[0]->state() == QProcess::Running ? 1 : 0;
    QProcess &second = *copies[refused];
    QProcess &first = *copies[1 - refused];
    QVERIFY2(second.state() == QProcess::NotRunning || second.waitForFinished(30000), "neither copy was refused");
    const QString why = QString::fromUtf8(second.readAllStandardError());
    QVERIFY2(second.exitCode() == 1, qPrintable(why));
    QByteArray err;
    QVERIFY2(wait_for_error(first, err, QStringLiteral("タイマー実行: 指定時刻に停止 23:00")),
             qPrintable(QString::fromUtf8(err) + QStringLiteral("\nthe other: ") + why));
    QVERIFY2(why.contains(QStringLiteral("Pavlune がすでに動いています (プロセス番号 %1)").arg(first.processId())), qPrintable(why));
    QVERIFY2(why.contains(QStringLiteral("pavlune.lock を作れません")), qPrintable(why));
    QVERIFY2(!why.contains(QStringLiteral("タイマー実行")), qPrintable(why));
    // The one running said why it holds the folder without pavlune.lock.
    QVERIFY2(QString::fromUtf8(err).contains(QStringLiteral("pavlune.lock を作れません")), err.constData());

    // Killed, it leaves nothing behind that holds the folder.
    first.kill();
    QVERIFY(first.waitForFinished(10000));
    QProcess next;
    start(next, arm, utc_of_local(21, 0, 0), 1, false, in_front);
    auto end_next = qScopeGuard([&] {
        next.kill();
        next.waitForFinished();
    });
    err.clear();
    QVERIFY2(wait_for_error(next, err, QStringLiteral("タイマー実行: 指定時刻に停止 23:00")), err.constData());
    ::kill(static_cast<pid_t>(next.processId()), SIGTERM);
    QVERIFY(next.waitForFinished(20000));
    QCOMPARE(next.exitCode(), 4);
    QCOMPARE(m_pty->read(100), QByteArray());  // no stop was sent
}

void tst_headless::needsArmAndSettings()
{
    QProcess bare;
    start(bare, {QStringLiteral("--headless")}, utc_of_local(21, 0, 0));
    QVERIFY(bare.waitForFinished(30000));
    QCOMPARE(bare.exitCode(), 2);
    QVERIFY(QString::fromUtf8(bare.readAllStandardError()).contains(QStringLiteral("--headless には --arm、--resume、--guard のどれかが要ります")));

    // No pavlune.ini: the defaults are no night anyone set up.
    QProcess no_settings;
    start(no_settings, {QStringLiteral("--headless"), QStringLiteral("--arm")}, utc_of_local(21, 0, 0));
    QVERIFY(no_settings.waitForFinished(30000));
    QCOMPARE(no_settings.exitCode(), 1);
    const QString err = QString::fromUtf8(no_settings.readAllStandardError());
    QVERIFY2(err.contains(QStringLiteral("pavlune.ini がありません")), qPrintable(err));
    // Only the refusal: no word of defaults to save, and no log begun in a
    // folder that holds no night.
    QVERIFY2(!err.contains(QStringLiteral("設定保存を押すと")), qPrintable(err));
    QVERIFY(!QFile::exists(m_dir->file(QStringLiteral("pavlune.log"))));
    QCOMPARE(m_pty->read(100), QByteArray());
}

void tst_headless::stopsThroughAnIndiServer()
{
    using test_support::indi_server;
    using test_support::simulator_device;
    QVERIFY2(indi_server::tools_installed(), "indiserver and indi_simulator_telescope (Debian indi-bin) are needed");
    indi_server server;
    QVERIFY2(server.port() != 0, "no free port");
    QVERIFY2(server.start(), "indiserver with the telescope simulator did not start");
    // The file says serial; the command line chooses the server.
    QCOMPARE(write_settings(m_dir->dir(), at_clock_time(QStringLiteral("22:01"))), QString());
    QProcess p;
    start(p,
          {QStringLiteral("--headless"), QStringLiteral("--arm"), QStringLiteral("--indi"), server.address(),
           QStringLiteral("--indi-device"), simulator_device},
          QDateTime(QDate(2024, 6, 1), QTime(22, 0, 45), Qt::UTC).toMSecsSinceEpoch() - local_offset_ms);
    QByteArray err;
    QVERIFY2(wait_for_error(p, err, QStringLiteral("タイマー実行: 指定時刻に停止 22:01")), err.constData());
    // The mount tracks, as another client (a planetarium) set it.
    QVERIFY(server.setprop(simulator_device + QStringLiteral(".TELESCOPE_TRACK_STATE.TRACK_ON=On")));
    QTRY_COMPARE_WITH_TIMEOUT(server.track_state(), QStringLiteral("TRACK_ON"), 10000);
    QVERIFY(p.waitForFinished(60000));
    err += p.readAllStandardError();
    QVERIFY2(p.exitCode() == 0, err.constData());
    QCOMPARE(server.track_state(), QStringLiteral("TRACK_OFF"));
    QVERIFY2(QString::fromUtf8(err).contains(QStringLiteral("自動停止: 追尾停止を送りました (INDI: Telescope Simulator @ %1)")
                                                 .arg(server.address())),
             err.constData());
}

void tst_headless::stopsAtTheTelescopesHourAngle()
{
    using test_support::indi_server;
    using test_support::simulator_device;
    QVERIFY2(indi_server::tools_installed(), "indiserver and indi_simulator_telescope (Debian indi-bin) are needed");
    indi_server server;
    QVERIFY2(server.port() != 0, "no free port");
    QVERIFY2(server.start(), "indiserver with the telescope simulator did not start");
    // A planetarium has the mount on an object and tracking.
    QVERIFY(server.setprop(simulator_device + QStringLiteral(".CONNECTION.CONNECT=On")));
    QTRY_VERIFY_WITH_TIMEOUT(!server.getprop(simulator_device + QStringLiteral(".EQUATORIAL_EOD_COORD.RA")).isEmpty(), 30000);
    QVERIFY(server.slew_to(10, 30));
    const double ra = server.ra_hours();

    // The program's clock starts 15 s before the telescope is 5 minutes
    // past the meridian at 140 degrees east.
    config_record c;
    c.stop_mode = stop_by::hour_angle;
    c.hour_angle_limit = 5;
    c.indi_server = server.address();
    c.indi_device = simulator_device;
    QCOMPARE(write_settings(m_dir->dir(), c), QString());
    const qint64 t0 = utc_of_local(22, 0, 0);
    const double ha0 = hour_angle_hours(sky_at(reading_at(t0), 140).lst_hours, ra);
    const qint64 limit_at = t0 + qint64((5.0 / 60 - ha0) * 3600e3 / sidereal_rate);
    QProcess p;
    start(p, {QStringLiteral("--headless"), QStringLiteral("--arm")}, limit_at - 15000);
    QByteArray err;
    QVERIFY2(wait_for_error(p, err, QStringLiteral("タイマー実行: 望遠鏡の時角が +0:05")), err.constData());
    // The arming line gives where the telescope is now and when it stops.
    const QString armed = QString::fromUtf8(err).section(QStringLiteral("タイマー実行: 望遠鏡の時角が"), 1).section(QLatin1Char('\n'), 0, 0);
    QVERIFY2(armed.contains(QStringLiteral("、停止予定 %1 ").arg(reading_at(limit_at).date_text)), qPrintable(armed));
    QVERIFY2(armed.contains(QStringLiteral("、いまの望遠鏡の時角 +0:04:")), qPrintable(armed));
    QVERIFY(p.waitForFinished(60000));
    err += p.readAllStandardError();
    QVERIFY2(p.exitCode() == 0, err.constData());
    QCOMPARE(server.track_state(), QStringLiteral("TRACK_OFF"));
    QVERIFY2(QString::fromUtf8(err).contains(QStringLiteral("望遠鏡の時角 +0:05 (限界 +0:05")), err.constData());
}

namespace {

kept_night sample_night()
{
    kept_night n;
    n.config.stop_mode = stop_by::clock_time;
    n.config.stop_time = QStringLiteral("21:30");
    n.config.command_line = QStringLiteral("notify-send \"止めます\"\n2行目");
    n.mode = stop_by::clock_time;
    n.armed_at_utc_ms = utc_of_local(20, 0, 0);
    n.pid = 4242;
    return n;
}

}  // namespace

void tst_headless::nightFileRefusesWhatIsNotWhole_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");
    const QByteArray whole = night_bytes(sample_night());
    QByteArray changed = whole;
    changed.replace("mode=1", "mode=2");
    QByteArray older = whole;
    older.replace("pavlune-night 1", "pavlune-night 0");
    QTest::newRow("cut short") << whole.left(whole.size() / 2) << QStringLiteral("途中で切れているか");
    QTest::newRow("last line cut") << whole.chopped(5) << QStringLiteral("途中で切れているか");
    QTest::newRow("a value changed") << changed << QStringLiteral("書き換えられています");
    QTest::newRow("another version") << older << QStringLiteral("別のバージョンの Pavlune が書いた形式です (pavlune-night 0)");
    QTest::newRow("not a night file") << QByteArray("[Desktop Entry]\n") << QStringLiteral("夜のファイルではありません");
    QTest::newRow("empty") << QByteArray() << QStringLiteral("夜のファイルではありません");
    kept_night answering = sample_night();
    answering.answers = mount_answers::echo;
    QByteArray unknown_answers = night_bytes(answering);
    unknown_answers.replace("mount_answers=echo\n", "mount_answers=loud\n");
    const qsizetype sum_at = unknown_answers.lastIndexOf("sha256=");
    unknown_answers = unknown_answers.left(sum_at) + "sha256="
                      + QCryptographicHash::hash(unknown_answers.left(sum_at), QCryptographicHash::Sha256).toHex() + '\n';
    QTest::newRow("unknown mount answers") << unknown_answers << QStringLiteral("欠けている値か読めない値があります");
}

void tst_headless::nightFileRefusesWhatIsNotWhole()
{
    // A whole file gives back the night as written, settings included.
    const night_file_read back = parse_night(night_bytes(sample_night()), QStringLiteral("pavlune.night"));
    QVERIFY2(back.ok(), qPrintable(back.error));
    kept_night expected = sample_night();
    expected.config.command_line = single_line(expected.config.command_line);
    QCOMPARE(back.night, expected);
    // The stop at the telescope's hour angle, its limit and the park too.
    kept_night by_pointing = expected;
    by_pointing.mode = by_pointing.config.stop_mode = stop_by::hour_angle;
    by_pointing.config.hour_angle_limit = -12.5;
    by_pointing.config.park_instead = check_mark::on;
    const night_file_read pointing_back = parse_night(night_bytes(by_pointing), QStringLiteral("pavlune.night"));
    QVERIFY2(pointing_back.ok(), qPrintable(pointing_back.error));
    QCOMPARE(pointing_back.night, by_pointing);
    // The port as armed, a folder with a space, a percent sign and a
    // line break in its name included, and the moment the stop was sent.
    kept_night with_port = expected;
    with_port.port = {QStringLiteral("/home/星 100%/a b\nc/com1"), QStringLiteral("/dev/pts/4")};
    with_port.stop_sent_at_utc_ms = utc_of_local(21, 30, 0, 4);
    with_port.stop_due_at_utc_ms = utc_of_local(21, 30, 0);
    const night_file_read port_back = parse_night(night_bytes(with_port), QStringLiteral("pavlune.night"));
    QVERIFY2(port_back.ok(), qPrintable(port_back.error));
    QCOMPARE(port_back.night, with_port);
    // A night the sky ended keeps why, for a taker-over to tell.
    kept_night by_sky = expected;
    by_sky.phase = kept_phase::stopping;
    by_sky.stop_limit = QStringLiteral("unsafe");
    by_sky.stop_reason = QStringLiteral("雨を検出 100% (センサー=3)");
    const night_file_read sky_back = parse_night(night_bytes(by_sky), QStringLiteral("pavlune.night"));
    QVERIFY2(sky_back.ok(), qPrintable(sky_back.error));
    QCOMPARE(sky_back.night, by_sky);
    // What the mount answered at arming, so a night taken up still waits
    // for its word on the stop.
    for (const mount_answers answers : {mount_answers::echo, mount_answers::echo_and_mode}) {
        kept_night answering = expected;
        answering.answers = answers;
        const night_file_read answering_back = parse_night(night_bytes(answering), QStringLiteral("pavlune.night"));
        QVERIFY2(answering_back.ok(), qPrintable(answering_back.error));
        QCOMPARE(answering_back.night, answering);
    }

    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    const night_file_read r = parse_night(bytes, QStringLiteral("/x/pavlune.night"));
    QVERIFY(!r.ok());
    QVERIFY2(r.error.contains(reason) && r.error.contains(QStringLiteral("/x/pavlune.night")), qPrintable(r.error));
    QCOMPARE(r.night, kept_night{});
}

void tst_headless::resumeStopsAtOnceAfterAMissedMinute_data()
{
    QTest::addColumn<int>("phase");
    QTest::addColumn<bool>("send_began");  // the stop had been handed to the link
    QTest::addColumn<bool>("due");         // the record said the stop goes from its minute on
    QTest::addColumn<QString>("said");
    QTest::newRow("armed, the minute passed") << int(kept_phase::armed) << false << false
                                              << QStringLiteral("自動停止が遅れました");
    QTest::newRow("armed, written just before its minute") << int(kept_phase::armed) << false << true
                                                           << QStringLiteral("前のプログラムは 21:30:00 からの自動停止の間際に終わりました。"
                                                                             "これから送る追尾停止は、その時に送られた停止の繰り返しかもしれません。");
    QTest::newRow("the stop was under way") << int(kept_phase::stopping) << false << false
                                            << QStringLiteral("前のプログラムは自動停止の途中で終わりました");
    QTest::newRow("its send had begun") << int(kept_phase::stopping) << true << false
                                        << QStringLiteral("前のプログラムは 21:30:00 に追尾停止を送り始めたところで終わりました。"
                                                          "これから送る追尾停止は、その直前に送られた停止の繰り返しかもしれません。");
}

void tst_headless::resumeStopsAtOnceAfterAMissedMinute()
{
    QFETCH(int, phase);
    QFETCH(bool, send_began);
    QFETCH(bool, due);
    QFETCH(QString, said);
    // Armed at 21:00 for 21:30 by a program that died; taken up at 21:42.
    kept_night n = sample_night();
    n.armed_at_utc_ms = utc_of_local(21, 0, 0);
    n.phase = kept_phase(phase);
    if (send_began)
        n.stop_sent_at_utc_ms = utc_of_local(21, 30, 0, 4);
    if (due)
        n.stop_due_at_utc_ms = utc_of_local(21, 30, 0);
    n.config.run_command = check_mark::off;
    QCOMPARE(write_night_file(m_dir->dir(), n), QString());
    QProcess p;
    QElapsedTimer since_start;
    since_start.start();
    start(p, {QStringLiteral("--headless"), QStringLiteral("--resume")}, utc_of_local(21, 42, 10));
    QCOMPARE(m_pty->read_bytes(2, 30000), stop_bytes);
    qInfo("the stop came %lld ms after the start", static_cast<long long>(since_start.elapsed()));
    QVERIFY(p.waitForFinished(20000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(p.exitCode() == 0, qPrintable(err));
    const QString log = file_text(m_dir->file(QStringLiteral("pavlune.log")));
    QVERIFY2(log.contains(QStringLiteral("残っていた夜を引き継ぎます (21:00:00 にタイマー実行、プロセス番号 4242)")), qPrintable(log));
    QVERIFY2(log.contains(said), qPrintable(log));
    if (n.phase == kept_phase::armed)
        QVERIFY2(log.contains(QStringLiteral("12 分")), qPrintable(log));  // how late
    // A stop that may repeat one already sent is said only when it may.
    QCOMPARE(log.contains(QStringLiteral("繰り返しかもしれません")), send_began || due);
    // The night is over: nothing is left to take up.
    QVERIFY(!QFile::exists(m_dir->file(night_file_name)));
}

void tst_headless::resumeWaitsForAMinuteToCome()
{
    kept_night n = sample_night();
    n.armed_at_utc_ms = utc_of_local(21, 0, 0);
    QCOMPARE(write_night_file(m_dir->dir(), n), QString());
    QProcess p;
    QElapsedTimer since_start;
    since_start.start();
    start(p, {QStringLiteral("--headless"), QStringLiteral("--resume")}, utc_of_local(21, 29, 54));
    QByteArray err;
    QVERIFY2(wait_for_error(p, err, QStringLiteral("残っていた夜を引き継ぎます")), err.constData());
    // The night is now this process's: written just after that line.
    night_file_read kept;
    QTRY_VERIFY_WITH_TIMEOUT((kept = read_night_file(m_dir->dir())).ok() && kept.night.pid == p.processId(), 10000);
    QCOMPARE(kept.night.armed_at_utc_ms, n.armed_at_utc_ms);
    QCOMPARE(m_pty->read_bytes(2, 30000), stop_bytes);
    const qint64 at_ms = since_start.elapsed();
    QVERIFY2(at_ms >= 5900, qPrintable(QString::number(at_ms)));
    qInfo("the stop came %lld ms after the start (its minute at 6000)", static_cast<long long>(at_ms));
    QVERIFY(p.waitForFinished(20000));
    err += p.readAllStandardError();
    QVERIFY2(p.exitCode() == 0, err.constData());
    QVERIFY2(!err.contains("自動停止が遅れました"), err.constData());
    QVERIFY(!QFile::exists(m_dir->file(night_file_name)));
}

// The next night armed at once inside the minute just stopped, then the
// program gone in that minute: the night taken up does not stop the mount
// again (undoing a 追尾開始 the user may have pressed); it waits for the
// next night's minute.
void tst_headless::resumeInsideTheMinuteJustStoppedWaitsForTheNextNight()
{
    kept_night n = sample_night();
    n.armed_at_utc_ms = utc_of_local(21, 30, 20);
    n.last_stop_condition_utc_ms = utc_of_local(21, 30, 0) + 200;
    QCOMPARE(write_night_file(m_dir->dir(), n), QString());
    QProcess p;
    start(p, {QStringLiteral("--headless"), QStringLiteral("--resume")}, utc_of_local(21, 30, 40));
    QByteArray err;
    QVERIFY2(wait_for_error(p, err, QStringLiteral("残っていた夜を引き継ぎます")), err.constData());
    QVERIFY2(wait_for_error(p, err, QStringLiteral("停止予定 2024/06/02 21:30:00 JST")), err.constData());
    // The rest of the minute and a little more: nothing on the line.
    QCOMPARE(m_pty->read_bytes(1, 21000), QByteArray());
    QVERIFY(p.state() == QProcess::Running);
    ::kill(pid_t(p.processId()), SIGTERM);
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitCode(), 4);
}

void tst_headless::resumeRefusesWithoutAWholeNight()
{
    QProcess none;
    start(none, {QStringLiteral("--headless"), QStringLiteral("--resume")}, utc_of_local(21, 0, 0));
    QVERIFY(none.waitForFinished(30000));
    QCOMPARE(none.exitCode(), 1);
    QVERIFY(QString::fromUtf8(none.readAllStandardError()).contains(QStringLiteral("引き継ぐ夜 (pavlune.night) がありません")));

    // A file cut short is refused and left as it was, the mount untouched.
    const QByteArray cut = night_bytes(sample_night()).left(60);
    {
        QFile f(m_dir->file(night_file_name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(cut);
    }
    QProcess damaged;
    start(damaged, {QStringLiteral("--headless"), QStringLiteral("--resume")}, utc_of_local(21, 42, 0));
    QVERIFY(damaged.waitForFinished(30000));
    QCOMPARE(damaged.exitCode(), 1);
    QVERIFY(QString::fromUtf8(damaged.readAllStandardError()).contains(QStringLiteral("途中で切れているか")));
    QFile f(m_dir->file(night_file_name));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), cut);
    QCOMPARE(m_pty->read(100), QByteArray());
}

void tst_headless::resumeSendsOnlyWhereTheNightWasArmed_data()
{
    QTest::addColumn<bool>("link_removed");  // else com1 is pointed at the decoy
    QTest::addColumn<bool>("guardian");      // else --resume
    QTest::addColumn<QString>("reason");
    QTest::newRow("link removed, --resume") << true << false << QStringLiteral("com1 のリンクがなくなりました");
    QTest::newRow("link removed, guardian") << true << true << QStringLiteral("com1 のリンクがなくなりました");
    QTest::newRow("link leads elsewhere, --resume") << false << false << QStringLiteral("com1 の行き先が変わりました");
}

// Armed on com1 (a pseudo-terminal), the program gone; before the night is
// taken up, com1 is removed (and a decoy stands at /dev/ttyS0, the
// built-in port of the same number, in a mount namespace of the run's own)
// or pointed at the decoy. The stop's minute fails with the reason and is
// tried again; neither terminal gets a byte.
void tst_headless::resumeSendsOnlyWhereTheNightWasArmed()
{
    QFETCH(bool, link_removed);
    QFETCH(bool, guardian);
    QFETCH(QString, reason);
    pseudo_terminal decoy;
    QVERIFY(decoy.ok());
    QStringList in_front;
    if (link_removed) {
        QProcess probe;
        probe.start(QStringLiteral("unshare"), {QStringLiteral("-m"), QStringLiteral("--propagation"),
                                                QStringLiteral("private"), QStringLiteral("true")});
        if (!probe.waitForFinished(10000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
            QSKIP("needs unshare -m (a private mount namespace) to put a decoy at /dev/ttyS0");
        if (!QFileInfo::exists(QStringLiteral("/dev/ttyS0")))
            QSKIP("no /dev/ttyS0 to put a decoy over");
        in_front = {QStringLiteral("unshare"), QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private"),
                    QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                    QStringLiteral("mount --bind \"$0\" /dev/ttyS0 && exec \"$@\""), decoy.slave_name()};
    }

    kept_night n = sample_night();
    n.config.run_command = check_mark::off;
    n.armed_at_utc_ms = utc_of_local(21, 0, 0);
    n.port = {m_dir->file(QStringLiteral("com1")), m_pty->slave_name()};
    QCOMPARE(write_night_file(m_dir->dir(), n), QString());
    if (link_removed)
        QVERIFY(QFile::remove(m_dir->file(QStringLiteral("com1"))));
    else
        QVERIFY(decoy.link_as_port(m_dir->dir(), 1));

    QProcess window_gone;  // the window the guardian watches, ended once it waits
    QProcess p;
    if (guardian) {
        window_gone.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        QVERIFY(window_gone.waitForStarted());
        start(p, {QStringLiteral("--headless"), QStringLiteral("--guard"), QString::number(window_gone.processId())},
              utc_of_local(21, 29, 57), 1, false, in_front);
        QTest::qWait(500);
        window_gone.kill();
        QVERIFY(window_gone.waitForFinished());
    } else {
        start(p, {QStringLiteral("--headless"), QStringLiteral("--resume")}, utc_of_local(21, 29, 57), 1, false, in_front);
    }
    auto stop = qScopeGuard([&] {
        p.kill();
        p.waitForFinished();
    });
    const QString log_path = m_dir->file(QStringLiteral("pavlune.log"));
    // The minute's send fails, then one try five seconds later (its
    // second).
    QTRY_VERIFY2_WITH_TIMEOUT(file_text(log_path).contains(QStringLiteral("自動停止を送れませんでした")),
                              qPrintable(file_text(log_path).right(1500)), 30000);
    QTRY_VERIFY2_WITH_TIMEOUT(file_text(log_path).contains(QStringLiteral("自動停止の送り直し 2 回目")), qPrintable(file_text(log_path).right(1500)), 15000);
    const QString log = file_text(log_path);
    QVERIFY2(log.contains(reason), qPrintable(log));
    QCOMPARE(decoy.read_raw(500), QByteArray());
    QCOMPARE(m_pty->read_raw(100), QByteArray());
    // The night stays kept as it was armed: a later run is held to it too.
    const night_file_read kept = read_night_file(m_dir->dir());
    QVERIFY2(kept.ok(), qPrintable(kept.error));
    QCOMPARE(kept.night.port, n.port);
    ::kill(pid_t(p.processId()), SIGTERM);
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitCode(), 3);
}

void tst_headless::nightOverADayOldIsNotTakenUp_data()
{
    QTest::addColumn<int>("days_before");  // the night was armed this many days before the run
    QTest::addColumn<bool>("guardian");    // else --resume
    QTest::addColumn<int>("phase");
    QTest::addColumn<bool>("taken_up");
    QTest::newRow("two days old, --resume") << 2 << false << int(kept_phase::armed) << false;
    QTest::newRow("two days old, guardian") << 2 << true << int(kept_phase::armed) << false;
    QTest::newRow("two days old, stop under way") << 2 << false << int(kept_phase::stopping) << false;
    // 21:30 yesterday is 23 h 30 min before 21:00 today: still taken up, late.
    QTest::newRow("a day old, inside the day") << 1 << false << int(kept_phase::armed) << true;
}

// A night left by a program that ended days ago is over: stopping the
// mount on its word would cut short tonight's observing.
void tst_headless::nightOverADayOldIsNotTakenUp()
{
    QFETCH(int, days_before);
    QFETCH(bool, guardian);
    QFETCH(int, phase);
    QFETCH(bool, taken_up);
    const qint64 day_ms = 24LL * 3600 * 1000;
    kept_night n = sample_night();
    n.config.run_command = check_mark::off;
    n.armed_at_utc_ms = utc_of_local(20, 0, 0) - days_before * day_ms;
    n.phase = kept_phase(phase);
    QCOMPARE(write_night_file(m_dir->dir(), n), QString());
    const QByteArray written = night_bytes(n);

    QProcess window_gone;
    QProcess p;
    if (guardian) {
        window_gone.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        QVERIFY(window_gone.waitForStarted());
        start(p, {QStringLiteral("--headless"), QStringLiteral("--guard"), QString::number(window_gone.processId())},
              utc_of_local(21, 0, 0));
        QTest::qWait(300);
        window_gone.kill();
        QVERIFY(window_gone.waitForFinished());
    } else {
        start(p, {QStringLiteral("--headless"), QStringLiteral("--resume")}, utc_of_local(21, 0, 0));
    }
    QVERIFY(p.waitForFinished(30000));
    const QString log = file_text(m_dir->file(QStringLiteral("pavlune.log")));
    if (taken_up) {
        QVERIFY2(p.exitCode() == 0, qPrintable(log));
        QCOMPARE(m_pty->read(300), stop_bytes);
        QVERIFY2(log.contains(QStringLiteral("自動停止が遅れました")), qPrintable(log));
        return;
    }
    QVERIFY2(p.exitCode() == 5, qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("2024/05/30 の夜 (停止時刻 2024/05/30 21:30 JST")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("は引き継ぎません")), qPrintable(log));
    if (!guardian)
        QVERIFY(QString::fromUtf8(p.readAllStandardError()).contains(QStringLiteral("2024/05/30 の夜")));
    QCOMPARE(m_pty->read_raw(300), QByteArray());
    // Set aside whole, so the next start arms afresh and the old night can
    // still be read.
    QVERIFY(!QFile::exists(m_dir->file(night_file_name)));
    QFile old(m_dir->file(old_night_file_name));
    QVERIFY(old.open(QIODevice::ReadOnly));
    QCOMPARE(old.readAll(), written);
}

// Started with only twelve descriptors to open (ulimit -n 12): the night
// is never cut short by an abort. Either the stop goes at its minute, or
// the arming is refused at once with the reason, while someone can act.
void tst_headless::fewDescriptorsStillStopOrRefuseAtArming()
{
    QCOMPARE(write_settings(m_dir->dir(), at_clock_time(QStringLiteral("21:30"))), QString());
    QProcess p;
    start(p, {QStringLiteral("--headless"), QStringLiteral("--arm")}, utc_of_local(21, 29, 54), 1, false,
          {QStringLiteral("/bin/sh"), QStringLiteral("-c"), QStringLiteral("ulimit -n 12 && exec \"$0\" \"$@\"")});
    // A refusal comes at once; a night that runs stops six seconds on.
    const QByteArray got = p.waitForFinished(3000) ? m_pty->read(100) : m_pty->read_bytes(2, 15000);
    QVERIFY(p.state() == QProcess::NotRunning || p.waitForFinished(30000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(p.exitStatus() == QProcess::NormalExit, qPrintable(err));
    if (got == stop_bytes) {
        QVERIFY2(p.exitCode() == 0, qPrintable(err));
        return;
    }
    QCOMPARE(got, QByteArray());
    QVERIFY2(p.exitCode() == 1, qPrintable(err));
    QVERIFY2(err.contains(QStringLiteral("タイマーを実行できません")) && err.contains(QStringLiteral("ulimit -n")), qPrintable(err));
}

QTEST_GUILESS_MAIN(tst_headless)
// Armed for 05:00 with nautical dawn in Tokyo (03:20 on 2024-06-02): dawn
// comes first and ends the night; the arming line lists both limits, the
// first marked; the summary and the after-stop command name it.
void tst_headless::dawnEndsTheNightAndSaysSo()
{
    config_record c = at_clock_time(QStringLiteral("05:00"));
    c.longitude_east = 139.74;
    QCOMPARE(write_settings(m_dir->dir(), c), QString());
    const qint64 dawn = next_dawn(utc_of_local(23, 0, 0), 35.68, c.longitude_east, -12).utc_ms;
    const QString script = m_dir->file(QStringLiteral("after.sh"));
    QVERIFY(test_support::write_script(script, "env | grep -E '^PAVLUNE_(RESULT|LIMIT|REASON)=' | sort > \"$1/env.tmp\"\n"
                                               "mv \"$1/env.tmp\" \"$1/env\"\n"));
    QProcess p;
    start(p, {QStringLiteral("--headless"), QStringLiteral("--arm"), QStringLiteral("--latitude"), QStringLiteral("35.68"),
              QStringLiteral("--dawn"), QStringLiteral("-12"), QStringLiteral("--after-stop"),
              QStringLiteral("\"%1\" \"%2\"").arg(script, m_dir->path())},
          dawn - 6000);
    QCOMPARE(m_pty->read_bytes(2, 30000), stop_bytes);
    QVERIFY(p.waitForFinished(20000));
    QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
    QCOMPARE(after_stop_environment(),
             QStringList({QStringLiteral("PAVLUNE_LIMIT=dawn"), QStringLiteral("PAVLUNE_REASON=夜明け 航海薄明 (-12°)"),
                          QStringLiteral("PAVLUNE_RESULT=stopped")}));
    const QString log = file_text(m_dir->file(QStringLiteral("pavlune.log")));
    const QString at = reading_at(dawn).time_text;
    QVERIFY2(log.contains(QStringLiteral("止める条件: 指定時刻 05:00 05:00:00 JST、◎夜明け 航海薄明 (-12°) %1 JST").arg(at)), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("停止条件成立: 夜明け 航海薄明 (-12°)")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("今夜の自動停止: 停止時刻 夜明け 航海薄明 (-12°) %1 JST").arg(at)), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("、止めた条件 夜明け 航海薄明 (-12°)")), qPrintable(log));
}

// A safety command that says the sky is unsafe, held past a two-second
// delay, ends a night armed for much later: the pre-stop command first,
// its head start, then the stop once; the summary, PAVLUNE_LIMIT and
// PAVLUNE_REASON carry the command's line; no run of it outlives the night.
void tst_headless::unsafeSkyEndsTheNightOnceCommandFirst()
{
    config_record c = at_clock_time(QStringLiteral("23:59"));
    c.run_command = check_mark::on;
    c.command_line = QStringLiteral("touch \"%1\"").arg(m_dir->file(QStringLiteral("pre-stop")));
    QCOMPARE(write_settings(m_dir->dir(), c), QString());
    const QString check = m_dir->file(QStringLiteral("rain check"));
    QVERIFY(test_support::write_script(check, "echo $$ >> \"$(dirname \"$0\")/runs\"\n"
                                              "echo '雨を検出 (センサー 3)'\necho 'second line'\nexit 1\n"));
    const QString after = m_dir->file(QStringLiteral("after.sh"));
    QVERIFY(test_support::write_script(after, "env | grep -E '^PAVLUNE_(RESULT|LIMIT|REASON)=' | sort > \"$1/env.tmp\"\n"
                                              "mv \"$1/env.tmp\" \"$1/env\"\n"));
    QProcess p;
    start(p, {QStringLiteral("--headless"), QStringLiteral("--arm"), QStringLiteral("--safety-command"),
              QStringLiteral("\"%1\"").arg(check), QStringLiteral("--safety-every"), QStringLiteral("1"),
              QStringLiteral("--unsafe-delay"), QStringLiteral("2"), QStringLiteral("--after-stop"),
              QStringLiteral("\"%1\" \"%2\"").arg(after, m_dir->path())},
          utc_of_local(21, 0, 0));
    QCOMPARE(m_pty->read_bytes(2, 30000), stop_bytes);
    QVERIFY(QFile::exists(m_dir->file(QStringLiteral("pre-stop"))));
    QVERIFY(p.waitForFinished(20000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(p.exitCode() == 0, qPrintable(err));
    // Once, and tracking is not started again.
    QCOMPARE(m_pty->read(1000), QByteArray());

    QCOMPARE(after_stop_environment(),
             QStringList({QStringLiteral("PAVLUNE_LIMIT=unsafe"), QStringLiteral("PAVLUNE_REASON=空の危険 (雨を検出 (センサー 3))"),
                          QStringLiteral("PAVLUNE_RESULT=stopped")}));

    const QString log = file_text(m_dir->file(QStringLiteral("pavlune.log")));
    QVERIFY2(log.contains(QStringLiteral("空の監視: 安全確認コマンド \"%1\" (1 秒ごと) (危険が 2 秒続けば止めます)").arg(check)), qPrintable(log));
    QCOMPARE(log.count(QStringLiteral("空が危険です: 雨を検出 (センサー 3)")), 1);
    QVERIFY2(log.contains(QStringLiteral("停止条件成立: 空の危険 (雨を検出 (センサー 3))")), qPrintable(log));
    QCOMPARE(log.count(QStringLiteral("今夜の自動停止: ")), 1);
    QVERIFY2(log.contains(QStringLiteral("、止めた条件 空の危険 (雨を検出 (センサー 3))")), qPrintable(log));
    // The command first, the bytes its head start later.
    const QRegularExpression started(QStringLiteral("(\\d\\d:\\d\\d:\\d\\d\\.\\d{3}) \\[stop\\] 停止前のコマンドを起動しました"));
    const QRegularExpression sent(QStringLiteral("追尾停止を送れたのは 2024/06/01 (\\d\\d:\\d\\d:\\d\\d)\\.(\\d{3})"));
    const QRegularExpressionMatch a = started.match(log);
    const QRegularExpressionMatch b = sent.match(log);
    QVERIFY2(a.hasMatch() && b.hasMatch(), qPrintable(log));
    const QTime command_at = QTime::fromString(a.captured(1), QStringLiteral("HH:mm:ss.zzz"));
    const QTime bytes_at = QTime::fromString(b.captured(1) + QLatin1Char('.') + b.captured(2), QStringLiteral("HH:mm:ss.zzz"));
    QVERIFY2(command_at.msecsTo(bytes_at) >= 5000, qPrintable(log));

    // The safety command ran while the night did, and no run of it is left.
    QFile runs(m_dir->file(QStringLiteral("runs")));
    QVERIFY(runs.open(QIODevice::ReadOnly));
    const QList<QByteArray> pids = runs.readAll().split('\n');
    QVERIFY(pids.size() >= 3);
    for (const QByteArray &pid : pids)
        if (!pid.trimmed().isEmpty())
            QVERIFY2(::kill(pid.trimmed().toInt(), 0) != 0, pid.constData());
}

// A night whose stop the sky began, left on disk mid-stop by a program that
// died: taken up, the stop goes at once, and the summary and the after-stop
// command still say the sky ended it and why.
void tst_headless::nightTheSkyEndedTakenUpStillSaysWhy()
{
    const QString after = m_dir->file(QStringLiteral("after.sh"));
    QVERIFY(test_support::write_script(after, "env | grep -E '^PAVLUNE_(RESULT|LIMIT|REASON)=' | sort > \"$1/env.tmp\"\n"
                                              "mv \"$1/env.tmp\" \"$1/env\"\n"));
    kept_night n = sample_night();
    n.config.stop_time = QStringLiteral("23:59");
    n.config.run_command = check_mark::off;
    n.config.after_stop_command = QStringLiteral("\"%1\" \"%2\"").arg(after, m_dir->path());
    n.armed_at_utc_ms = utc_of_local(21, 0, 0);
    n.phase = kept_phase::stopping;
    n.stop_limit = QStringLiteral("unsafe");
    n.stop_reason = QStringLiteral("雨を検出");
    n.stop_minute = QStringLiteral("空の危険 (雨を検出) 21:29:00 JST");
    n.stop_minute_began_utc_ms = utc_of_local(21, 29, 0);
    QCOMPARE(write_night_file(m_dir->dir(), n), QString());
    QProcess p;
    start(p, {QStringLiteral("--headless"), QStringLiteral("--resume")}, utc_of_local(21, 29, 10));
    QCOMPARE(m_pty->read_bytes(2, 30000), stop_bytes);
    QVERIFY(p.waitForFinished(20000));
    QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
    QCOMPARE(after_stop_environment(),
             QStringList({QStringLiteral("PAVLUNE_LIMIT=unsafe"), QStringLiteral("PAVLUNE_REASON=空の危険 (雨を検出)"),
                          QStringLiteral("PAVLUNE_RESULT=stopped")}));
    const QString log = file_text(m_dir->file(QStringLiteral("pavlune.log")));
    QVERIFY2(log.contains(QStringLiteral("今夜の自動停止: 停止時刻 空の危険 (雨を検出) 21:29:00 JST")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("、止めた条件 空の危険 (雨を検出)")), qPrintable(log));
}

// A night killed at a random moment around its stop, on a disk that holds
// the night's record (each sync of it held two seconds) or a quick one, with
// and without a pre-stop command, and taken up by --resume as the guardian
// would: the command runs once, and the stop reaches the mount once, or
// twice only where the taker-over says its stop may repeat one already sent.
void tst_headless::takeoverAtAnyMomentKeepsTheStopOnce_data()
{
    QTest::addColumn<bool>("with_command");
    QTest::addColumn<int>("sync_delay_ms");
    QTest::addColumn<int>("kill_after_ms");  // after the stop's instant (21:30:00)
    QTest::addColumn<bool>("busy");
    for (quint32 seed = 1; seed <= 10; ++seed) {
        QRandomGenerator random(seed);
        const bool with_command = random.bounded(2) == 1;
        const int sync_delay_ms = random.bounded(2) == 1 ? 2000 : 0;
        // From just before the instant to just past the sequence's end:
        // the record's syncs (two with a command) and the head start.
        const int kill_after_ms =
            random.bounded(-300, (with_command ? 5000 + 2 * sync_delay_ms : sync_delay_ms) + 300);
        const bool busy = random.bounded(3) == 0;
        QTest::addRow("seed %u: %s, sync %d ms, killed %+d ms%s", seed, with_command ? "command" : "no command",
                      sync_delay_ms, kill_after_ms, busy ? ", cores busy" : "")
            << with_command << sync_delay_ms << kill_after_ms << busy;
    }
}

void tst_headless::takeoverAtAnyMomentKeepsTheStopOnce()
{
    QFETCH(bool, with_command);
    QFETCH(int, sync_delay_ms);
    QFETCH(int, kill_after_ms);
    QFETCH(bool, busy);
    const QString ran = m_dir->file(QStringLiteral("ran"));
    config_record c = at_clock_time(QStringLiteral("21:30"));
    if (with_command) {
        c.run_command = check_mark::on;
        c.command_line = QStringLiteral("sh -c \"echo ran >> '%1'\"").arg(ran);
    }
    QCOMPARE(write_settings(m_dir->dir(), c), QString());
    m_env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(SLOW_SYNC));
    // A sanitized program wants its runtime first; the held disk comes first here.
    m_env.insert(QStringLiteral("ASAN_OPTIONS"),
                 qEnvironmentVariable("ASAN_OPTIONS") + QStringLiteral(":verify_asan_link_order=0"));
    if (sync_delay_ms > 0)
        m_env.insert(QStringLiteral("PAVLUNE_TEST_SYNC_DELAY_MS"), QString::number(sync_delay_ms));
    test_support::busy_cores load(busy);
    QVERIFY(load.started());

    // Armed at 21:29:52 (the record's first sync held too), killed around
    // the stop.
    const int lead_ms = 8000;
    QProcess night;
    QElapsedTimer since_start;
    since_start.start();
    start(night, {QStringLiteral("--headless"), QStringLiteral("--arm")}, utc_of_local(21, 30, 0) - lead_ms);
    QTRY_VERIFY2_WITH_TIMEOUT(read_night_file(m_dir->dir()).ok(), night.readAllStandardError().constData(), 6000);
    QByteArray got;
    while (since_start.elapsed() < lead_ms + kill_after_ms) {
        got += m_pty->read_raw(10);
        QTest::qWait(5);
    }
    if (night.state() == QProcess::Running)
        ::kill(pid_t(night.processId()), SIGKILL);
    QVERIFY(night.state() == QProcess::NotRunning || night.waitForFinished(10000));
    got += m_pty->read_raw(50);
    const bool ended_before = night.exitStatus() == QProcess::NormalExit;

    // The taker-over, as the guardian starts it, when there is a night left.
    if (read_night_file(m_dir->dir()).found) {
        m_env.remove(QStringLiteral("PAVLUNE_TEST_SYNC_DELAY_MS"));
        QProcess taker;
        start(taker, {QStringLiteral("--headless"), QStringLiteral("--resume")},
              utc_of_local(21, 30, 0) + since_start.elapsed() - lead_ms);
        QElapsedTimer waited;
        waited.start();
        while (taker.state() == QProcess::Running && waited.elapsed() < 40000) {
            got += m_pty->read_raw(50);
            taker.waitForFinished(50);
        }
        QVERIFY2(taker.state() == QProcess::NotRunning, "the taker-over did not end");
        QVERIFY2(taker.exitCode() == 0, qPrintable(QString::fromUtf8(taker.readAllStandardError())));
    }
    got += m_pty->read_raw(1500);
    // The arming asks the mount whether it answers: not a stop.
    got = pseudo_terminal::without_echo_asked(got);
    const QString log = file_text(m_dir->file(QStringLiteral("pavlune.log")));
    const QString account = QStringLiteral("bytes %1%2\n%3")
                                .arg(QString::fromLatin1(got.toHex()),
                                     ended_before ? QStringLiteral(" (the night had ended before the kill)") : QString(), log);
    // The mount got the stop, and more than once only as a repeat the
    // log owns up to.
    const qsizetype stops = got.count(stop_bytes);
    QVERIFY2(got.size() == stops * 2, qPrintable(account));
    QVERIFY2(stops >= 1, qPrintable(account));
    QVERIFY2(stops <= 1 + log.count(QStringLiteral("繰り返しかもしれません")), qPrintable(account));
    // The command ran at most once, and where it did not the night that
    // was killed had recorded it as starting: never a second start.
    const int runs = file_text(ran).count(QStringLiteral("ran"));
    QVERIFY2(runs <= 1, qPrintable(account));
    if (with_command)
        QVERIFY2(runs == 1 || log.contains(QStringLiteral("前のプログラムが")), qPrintable(account));
    else
        QCOMPARE(runs, 0);
    // The morning's summary names the minute and times the stop from it,
    // whoever sent it.
    const QRegularExpression summary(QStringLiteral("今夜の自動停止: 停止時刻 21:30 JST、追尾停止を送れたのは 2024/06/01 "
                                                    "(\\d\\d:\\d\\d:\\d\\d\\.\\d{3}) \\(分の始まりから ([0-9.]+) 秒後"));
    const QRegularExpressionMatch m = summary.match(log);
    QVERIFY2(m.hasMatch(), qPrintable(account));
    const double said_s = m.captured(2).toDouble();
    const double real_s = QTime(21, 30).msecsTo(QTime::fromString(m.captured(1), QStringLiteral("HH:mm:ss.zzz"))) / 1000.0;
    QVERIFY2(std::abs(said_s - real_s) < 0.15, qPrintable(account));
    QVERIFY(!QFile::exists(m_dir->file(night_file_name)));
}

// An INDI night told to end while it waits for its server ends as any
// night ended early: status 4, nothing sent.
void tst_headless::signalWhileWaitingForTheIndiServerEndsFour()
{
    config_record c = at_clock_time(QStringLiteral("21:30"));
    // A port where no server listens: the link never becomes usable.
    c.indi_server = QStringLiteral("127.0.0.1:1");
    c.indi_device = QStringLiteral("Telescope Simulator");
    QCOMPARE(write_settings(m_dir->dir(), c), QString());
    QProcess p;
    start(p, {QStringLiteral("--headless"), QStringLiteral("--arm")}, utc_of_local(21, 0, 0));
    QByteArray err;
    QVERIFY2(wait_for_error(p, err, QStringLiteral("を待っています")), err.constData());
    ::kill(pid_t(p.processId()), SIGTERM);
    QVERIFY(p.waitForFinished(10000));
    err += p.readAllStandardError();
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QVERIFY2(p.exitCode() == 4, err.constData());
    QCOMPARE(m_pty->read(300), QByteArray());
}

#include "tst_headless.moc"
