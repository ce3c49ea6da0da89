// The night core without a window: a QCoreApplication, the clock set by
// the test, and a real pseudo-terminal as the mount's serial port.
#include "night/countdown_log.h"
#include "night/night_core.h"
#include "sky/sun.h"
#include "settings/settings_file.h"
#include "file_override.h"
#include "test_support.h"
#include "weather/sky_source.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QPointer>
#include <QProcess>
#include <QThread>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <poll.h>
#include <time.h>

using namespace pavlune;

Q_DECLARE_METATYPE(std::optional<double>)
using test_support::at_clock_time;
using test_support::pseudo_terminal;

namespace {
const QByteArray stop_bytes("\x54\x00", 2);
const QByteArray start_bytes("\x54\x02", 2);

qint64 monotonic_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The program's clock running at the real clock's pace from a set local
// time, set forward or back by the test as a user or a time server would.
// Read from the sender's thread too, hence atomic.
class running_clock {
public:
    void start_local(int y, int mo, int d, int h, int mi, int s, int ms)
    {
        m_at->base = QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC).toMSecsSinceEpoch() - local_offset_ms;
        m_at->since_ns = monotonic_ns();
        m_at->shift = 0;
    }
    void step_ms(qint64 ms) { m_at->shift += ms; }
    qint64 utc_ms() const { return now(*m_at); }
    clock_source source() const
    {
        auto at = m_at;
        return [at] { return now(*at); };
    }

private:
    struct state {
        std::atomic<qint64> base{0};
        std::atomic<qint64> since_ns{0};
        std::atomic<qint64> shift{0};
    };
    static qint64 now(const state &s) { return s.base + (monotonic_ns() - s.since_ns) / 1'000'000 + s.shift; }
    std::shared_ptr<state> m_at = std::make_shared<state>();
};
}

class tst_core : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void armsAndStopsAtTheMinute();
    void stopAtTheTransitAfterThePreStopCommand();
    void failedStopIsRetriedUntilItGoesThrough();
    void triesOverEndTheNightNotSent();
    void disarmedNightSendsNothing();
    void refusedArmingSaysWhy();
    void endOnRequestWhileArmedDisarms();
    void countdownLogMarksAnHourTenMinutesAndAMinute();
    void changeJustBeforeTheMinuteStillStopsOnce_data();
    void changeJustBeforeTheMinuteStillStopsOnce();
    void stopLeavesFiveSecondsAfterTheCommandOnTheRealClock();
    void portGoneAtTheMinuteIsTriedAgainUntilBack();
    void armingTakesTheMomentOfItsPress_data();
    void armingTakesTheMomentOfItsPress();
    void dawnAtArming_data();
    void dawnAtArming();
    void nightEndsOnceAtItsFirstLimit_data();
    void nightEndsOnceAtItsFirstLimit();
    void eachOccurrenceStopsOnceAfterItsCommand_data();
    void eachOccurrenceStopsOnceAfterItsCommand();
    void tickBeforeTheMomentWakesAtItWithThePortOpen_data();
    void tickBeforeTheMomentWakesAtItWithThePortOpen();
    void stoppedMinuteStaysStoppedAcrossAClockSetBack_data();
    void stoppedMinuteStaysStoppedAcrossAClockSetBack();
    void summaryOfAMissedMinuteNamesItAndCountsFromIt();
    void skyEndsTheNightOnceAfterItsDelay_data();
    void skyEndsTheNightOnceAfterItsDelay();
    void recordThatCannotBeWrittenStillStopsOnce_data();
    void recordThatCannotBeWrittenStillStopsOnce();

private:
    std::unique_ptr<night_core> loaded(const config_record &c);
    // A core on the running clock, its own tick timer running.
    std::unique_ptr<night_core> running(const config_record &c)
    {
        if (!write_settings(m_dir->dir(), c).isEmpty())
            return nullptr;
        auto core = std::make_unique<night_core>(m_running.source());
        if (!core->load(m_dir->dir(), {}).isEmpty())
            return nullptr;
        core->start();
        return core;
    }
    running_clock m_running;
    // How many open files of this process are the mount's serial device:
    // one is the test's own (pseudo_terminal holds it), a second the program's.
    int port_opens() const
    {
        int n = 0;
        const QDir fds(QStringLiteral("/proc/self/fd"));
        for (const QString &fd : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
            if (QFile::symLinkTarget(fds.absoluteFilePath(fd)) == m_pty->slave_name())
                ++n;
        return n;
    }
    void tick(night_core &core, int ms = 500)
    {
        m_clock.advance_ms(ms);
        core.tick();
        test_support::settle(core);
    }
    void unplug() { QVERIFY(test_support::unplug(m_pty, m_dir->dir())); }
    void plug_in() { QVERIFY(test_support::plug_in(m_pty, m_dir->dir())); }
    std::unique_ptr<test_support::work_folder> m_dir;
    std::unique_ptr<pseudo_terminal> m_pty;
    test_support::set_clock m_clock;
};

void tst_core::init()
{
    m_dir = std::make_unique<test_support::work_folder>();
    plug_in();
}

void tst_core::cleanup()
{
    m_pty.reset();
    m_dir.reset();
}

std::unique_ptr<night_core> tst_core::loaded(const config_record &c)
{
    if (!write_settings(m_dir->dir(), c).isEmpty())
        return nullptr;
    auto core = std::make_unique<night_core>(m_clock.source());
    core->set_elapsed_clock(m_clock.elapsed_source());
    if (!core->load(m_dir->dir(), {}).isEmpty())
        return nullptr;
    core->tick_timer()->stop();  // the test gives the ticks
    core->start();
    core->tick_timer()->stop();
    return core;
}

void tst_core::armsAndStopsAtTheMinute()
{
    m_clock.set_local(2024, 6, 1, 21, 29, 58, 103);
    auto core = loaded(at_clock_time(QStringLiteral("21:30")));
    QVERIFY(core);
    QSignalSpy armed(core.get(), &night_core::armed_changed);
    QSignalSpy done(core.get(), &night_core::stop_done);
    QSignalSpy shown(core.get(), &night_core::display_changed);
    QVERIFY(test_support::arm_now(*core));
    QCOMPARE(armed.count(), 1);
    QCOMPARE(armed.takeFirst().at(0).toBool(), true);
    QCOMPARE(core->state().phase, night_phase::armed);
    QCOMPARE(core->state().mode, stop_by::clock_time);
    QCOMPARE(core->state().armed_at_utc_ms, m_clock.utc_ms());
    QVERIFY(!shown.isEmpty());
    QVERIFY2(shown.last().at(0).value<night_display>().status.startsWith(QStringLiteral("停止まで 0:00:02")),
             qPrintable(shown.last().at(0).value<night_display>().status));
    QVERIFY(core->forecast());
    QCOMPARE(core->forecast()->seconds_left, 2);

    tick(*core);  // 21:29:58.603
    tick(*core);  // 21:29:59.103
    tick(*core);  // 21:29:59.603
    QCOMPARE(m_pty->read(20), QByteArray());
    QVERIFY(core->armed());
    tick(*core);  // 21:30:00.103: the minute
    QCOMPARE(m_pty->read_bytes(2), stop_bytes);
    QTRY_COMPARE(done.count(), 1);
    QCOMPARE(done.first().at(0).toBool(), true);
    QVERIFY(!core->armed());
    QCOMPARE(core->state().outcome, night_outcome::sent);
    QCOMPARE(core->state().phase, night_phase::idle);
    QCOMPARE(core->state().auto_stop_status, QStringLiteral("自動停止 21:30:00"));
    QCOMPARE(armed.count(), 1);
    QCOMPARE(armed.first().at(0).toBool(), false);

    // Each arming stops the mount at most once.
    for (int i = 0; i < 10; ++i)
        tick(*core);
    QCOMPARE(m_pty->read(50), QByteArray());
}

void tst_core::stopAtTheTransitAfterThePreStopCommand()
{
    const QString marker = m_dir->file(QStringLiteral("ran"));
    const QString script = m_dir->file(QStringLiteral("before.sh"));
    QVERIFY(test_support::write_script(script, "touch \"$1\"\n"));
    m_clock.set_local(2024, 12, 13, 21, 40, 0);
    config_record c;
    c.stop_mode = stop_by::transit;
    c.longitude_east = 139.74;
    c.port_choice = port_option::com1;
    c.run_command = check_mark::on;
    c.command_line = QStringLiteral("\"%1\" \"%2\"").arg(script, marker);
    // The sidereal time of now, plus two minutes.
    {
        const clock_reading now = reading_at(m_clock.utc_ms());
        const sky_time sky = sidereal_time(jd_cut(julian_day(now)), c.longitude_east);
        const int target = (int(sky.lst_whole_hour) * 60 + int(sky.lst_whole_minute) + 2) % 1440;
        c.ra_hours = target / 60;
        c.ra_minutes = target % 60;
    }
    auto core = loaded(c);
    QVERIFY(core);
    QSignalSpy stopping(core.get(), &night_core::stopping_changed);
    QVERIFY(test_support::arm_now(*core));
    const qint64 stop_at = core->forecast()->stop_utc_ms;
    QVERIFY(stop_at - m_clock.utc_ms() > 60 * 1000 && stop_at - m_clock.utc_ms() <= 120 * 1000);
    // The forecast leaves the command its five seconds after the transit.
    while (m_clock.utc_ms() < stop_at - pre_stop_wait_ms - 1000)
        tick(*core);
    QVERIFY(!core->stopping());
    while (!core->stopping())
        tick(*core);
    QCOMPARE(core->state().phase, night_phase::stopping);
    QCOMPARE(stopping.count(), 1);
    QTRY_VERIFY(QFile::exists(marker));
    // The five clock seconds of the wait: nothing on the line before them.
    for (int i = 0; i < 8; ++i)
        tick(*core);
    QCOMPARE(m_pty->read(20), QByteArray());
    QVERIFY(core->stopping());
    m_clock.advance_ms(1500);
    QCOMPARE(m_pty->read_bytes(2), stop_bytes);
    QTRY_VERIFY(!core->stop_sequence_running());
    QCOMPARE(stopping.count(), 2);
    QCOMPARE(core->state().outcome, night_outcome::sent);
    QVERIFY(!core->armed());
}

void tst_core::failedStopIsRetriedUntilItGoesThrough()
{
    m_clock.set_local(2024, 6, 1, 21, 29, 59, 603);
    auto core = loaded(at_clock_time(QStringLiteral("21:30")));
    QVERIFY(core);
    QSignalSpy retry_reports(core.get(), &night_core::retry_report);
    QSignalSpy done(core.get(), &night_core::stop_done);
    QVERIFY(test_support::arm_now(*core));
    unplug();
    tick(*core);  // 21:30:00.103: the stop fails
    QCOMPARE(core->retry().current(), stop_retry::state::trying);
    QCOMPARE(core->state().phase, night_phase::retrying);
    QCOMPARE(retry_reports.count(), 1);
    QCOMPARE(retry_reports.first().at(0).toBool(), true);
    QVERIFY(!core->armed());
    QCOMPARE(done.count(), 0);
    QCOMPARE(core->state().auto_stop_status, QStringLiteral("自動停止できず 21:30:00"));

    for (int i = 0; i < 12; ++i)  // 6 s: a try at 21:30:05
        tick(*core);
    QCOMPARE(core->retry().tries(), 2);
    plug_in();
    QByteArray got;
    for (int i = 0; i < 12 && got.isEmpty(); ++i) {
        tick(*core);
        got = m_pty->read(20);
    }
    QCOMPARE(got + m_pty->read(50), stop_bytes);
    QCOMPARE(core->retry().current(), stop_retry::state::sent);
    QCOMPARE(done.count(), 1);
    QCOMPARE(done.first().at(0).toBool(), true);
    QCOMPARE(core->state().outcome, night_outcome::sent);
    QCOMPARE(core->state().phase, night_phase::idle);
    QCOMPARE(core->state().auto_stop_status, QStringLiteral("自動停止 21:30:10"));
}

void tst_core::triesOverEndTheNightNotSent()
{
    m_clock.set_local(2024, 6, 1, 21, 29, 59, 603);
    auto core = loaded(at_clock_time(QStringLiteral("21:30")));
    QVERIFY(core);
    QSignalSpy done(core.get(), &night_core::stop_done);
    QVERIFY(test_support::arm_now(*core));
    unplug();
    tick(*core);
    while (core->retry().active())
        tick(*core, 5000);
    QCOMPARE(core->retry().current(), stop_retry::state::given_up);
    QCOMPARE(done.count(), 1);
    QCOMPARE(done.first().at(0).toBool(), false);
    QCOMPARE(core->state().outcome, night_outcome::not_sent);
    QCOMPARE(core->state().phase, night_phase::idle);
}

void tst_core::disarmedNightSendsNothing()
{
    m_clock.set_local(2024, 6, 1, 21, 29, 50);
    auto core = loaded(at_clock_time(QStringLiteral("21:30")));
    QVERIFY(core);
    QVERIFY(test_support::arm_now(*core));
    tick(*core);
    core->disarm();
    QCOMPARE(core->state().phase, night_phase::idle);
    QVERIFY(!core->forecast());
    for (int i = 0; i < 40; ++i)
        tick(*core);
    QCOMPARE(m_pty->read(50), QByteArray());
    QCOMPARE(core->state().outcome, night_outcome::none);
    QCOMPARE(core->state().auto_stop_status, QString());
}

void tst_core::refusedArmingSaysWhy()
{
    m_clock.set_local(2024, 6, 1, 21, 0, 0);
    config_record c = at_clock_time(QStringLiteral("25:00"));
    auto core = loaded(c);
    QVERIFY(core);
    QSignalSpy reports(core.get(), &night_core::show_report);
    QVERIFY(!test_support::arm_now(*core));
    QCOMPARE(reports.count(), 1);
    QVERIFY2(reports.first().at(0).toString().contains(QStringLiteral("25:00")), qPrintable(reports.first().at(0).toString()));
    QVERIFY(!core->armed());

    // A port that cannot be opened refuses too, naming it.
    c.stop_time = QStringLiteral("21:30");
    core = loaded(c);
    QVERIFY(core);
    QSignalSpy again(core.get(), &night_core::show_report);
    unplug();
    QVERIFY(!test_support::arm_now(*core));
    QCOMPARE(again.count(), 1);
    QVERIFY2(again.first().at(0).toString().startsWith(QStringLiteral("タイマーを実行できません。このままでは架台を止められません。")),
             qPrintable(again.first().at(0).toString()));
    QVERIFY(again.first().at(0).toString().contains(QStringLiteral("COM1")));
}

void tst_core::endOnRequestWhileArmedDisarms()
{
    m_clock.set_local(2024, 6, 1, 21, 29, 50);
    auto core = loaded(at_clock_time(QStringLiteral("21:30")));
    QVERIFY(core);
    QSignalSpy ended(core.get(), &night_core::end_now);
    QVERIFY(test_support::arm_now(*core));
    core->end_on_request();
    QCOMPARE(ended.count(), 1);
    QVERIFY(!core->armed());
    QCOMPARE(core->state().outcome, night_outcome::none);
    for (int i = 0; i < 40; ++i)
        tick(*core);
    QCOMPARE(m_pty->read(50), QByteArray());
}

void tst_core::countdownLogMarksAnHourTenMinutesAndAMinute()
{
    countdown_log log;
    const qint64 stop = 1'700'000'000'000;
    auto at = [&](qint64 left) { return std::optional<stop_forecast>(stop_forecast{stop, left}); };
    QVERIFY(!log.seen(at(2 * 3600)));  // the arming: its own line says it
    QVERIFY(!log.seen(at(3601)));
    const std::optional<QString> hour = log.seen(at(3600));
    QVERIFY(hour);
    QVERIFY2(hour->startsWith(QStringLiteral("カウントダウン: 停止まで 1:00:00 (")), qPrintable(*hour));
    QVERIFY(!log.seen(at(3599)));
    QVERIFY(!log.seen(at(601)));
    QVERIFY(log.seen(at(599)));
    QVERIFY(!log.seen(at(61)));
    QVERIFY(log.seen(at(60)));
    QVERIFY(!log.seen(at(1)));
    // Disarmed and armed again with less than a minute left: no mark line.
    QVERIFY(!log.seen(std::nullopt));
    QVERIFY(!log.seen(at(30)));
    // A clock stepped over two marks gives one line.
    countdown_log stepped;
    QVERIFY(!stepped.seen(at(4000)));
    QVERIFY(stepped.seen(at(300)));
    QVERIFY(!stepped.seen(at(299)));
}

void tst_core::changeJustBeforeTheMinuteStillStopsOnce_data()
{
    // What happens a second before the stop of 21:30, on a clock that runs
    // in real time, and what the line then sees.
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("stop_at_the_minute");  // the stop comes at 21:30 (on COM1 or the new port)
    QTest::newRow("nothing: sent at its minute") << "none" << true;
    QTest::newRow("clock set 10 minutes forward: late stop") << "forward" << true;
    QTest::newRow("clock set 300 ms forward") << "nudge" << true;
    QTest::newRow("clock set a minute back: no stop until the minute comes again") << "back" << false;
    // The night armed is the one on disk: what a view hands it later
    // counts from the next arming, never for this one.
    QTest::newRow("stop time changed to 21:31 while armed: the armed 21:30 stands") << "time" << true;
    QTest::newRow("port changed to COM7 while armed: the stop goes to the armed COM1") << "port" << true;
    QTest::newRow("disarmed: nothing") << "disarm" << false;
}

void tst_core::changeJustBeforeTheMinuteStillStopsOnce()
{
    QFETCH(QString, change);
    QFETCH(bool, stop_at_the_minute);
    pseudo_terminal com7;
    QVERIFY(com7.ok());
    QVERIFY(com7.link_as_port(m_dir->dir(), 7));
    m_running.start_local(2024, 6, 1, 21, 29, 57, 300);
    auto core = running(at_clock_time(QStringLiteral("21:30")));
    QVERIFY(core);
    QSignalSpy done(core.get(), &night_core::stop_done);
    QSignalSpy reports(core.get(), &night_core::show_report);
    QSignalSpy retries(core.get(), &night_core::retry_report);
    QVERIFY(test_support::arm_now(*core));
    const qint64 instant = core->forecast()->stop_utc_ms;
    QCOMPARE(reading_at(instant).time_text, QStringLiteral("21:30:00"));

    QTRY_VERIFY_WITH_TIMEOUT(m_running.utc_ms() >= instant - 1000, 10000);
    QVERIFY2(m_running.utc_ms() < instant - 200, "the machine was too slow to act before the instant");
    QVERIFY(m_pty->read_bytes(1, 1).isEmpty());
    if (change == QLatin1String("forward"))
        m_running.step_ms(10 * 60 * 1000);
    else if (change == QLatin1String("nudge"))
        m_running.step_ms(300);
    else if (change == QLatin1String("back"))
        m_running.step_ms(-60 * 1000);
    else if (change == QLatin1String("time"))
        core->set_config(at_clock_time(QStringLiteral("21:31")));
    else if (change == QLatin1String("port"))
        core->set_port_shown(port_option::other_number, 7);
    else if (change == QLatin1String("disarm"))
        core->disarm();

    pseudo_terminal &line = *m_pty;
    pseudo_terminal &other = com7;
    if (stop_at_the_minute) {
        QCOMPARE(line.read_bytes(2, 10000), stop_bytes);
        QTRY_COMPARE_WITH_TIMEOUT(done.size(), 1, 10000);
        QCOMPARE(done.first().at(0).toBool(), true);
        QVERIFY(!core->armed());
        QCOMPARE(core->state().outcome, night_outcome::sent);
        QTRY_COMPARE_WITH_TIMEOUT(core->state().phase, night_phase::idle, 5000);
    }
    // Two seconds on, nothing more on either line: never twice.
    QCOMPARE(line.read_bytes(1, 2000), QByteArray());
    QCOMPARE(other.read_bytes(1, 1), QByteArray());
    // The stop went at once, not after a failed try on a port still held.
    QCOMPARE(retries.size(), 0);

    if (change == QLatin1String("forward")) {
        // The tick's missed-minute rule: the stop is late, and says so.
        QCOMPARE(reports.size(), 1);
        QVERIFY2(reports.first().at(0).toString().contains(QStringLiteral("21:30")), qPrintable(reports.first().at(0).toString()));
        // The morning's summary names the minute that passed, not the
        // one the clock landed in, and times the stop from its start.
        QCOMPARE(core->state().stop_minute, QStringLiteral("21:30 JST"));
        QCOMPARE(core->state().stop_minute_began_ms, instant);
    } else {
        QCOMPARE(reports.size(), 0);
    }
    if (change == QLatin1String("time"))
        // The armed night was not changed under it: its record still
        // holds the moment it stopped at.
        QCOMPARE(core->config().stop_time, QStringLiteral("21:30"));
    if (change == QLatin1String("back")) {
        // Not lost: still armed for the stop the tick now sees.
        QVERIFY(core->armed());
        QCOMPARE(done.size(), 0);
        const qint64 next = core->forecast()->stop_utc_ms;
        QCOMPARE(reading_at(next).time_text, QStringLiteral("21:30:00"));
        // The clock brought to a second before that stop: it goes once.
        m_running.step_ms(next - 1000 - m_running.utc_ms());
        QCOMPARE(m_pty->read_bytes(2, 10000), stop_bytes);
        QTRY_COMPARE_WITH_TIMEOUT(done.size(), 1, 10000);
        QCOMPARE(m_pty->read_bytes(1, 1500), QByteArray());
        QVERIFY(!core->armed());
    }
    if (change == QLatin1String("disarm")) {
        QVERIFY(!core->armed());
        QCOMPARE(done.size(), 0);
        QCOMPARE(core->state().phase, night_phase::idle);
    }
}

void tst_core::armingTakesTheMomentOfItsPress_data()
{
    // Pressed so many ms before the end of the stop's minute (21:30), on
    // a mount that answers nothing (the check asks it for a second); and
    // whether a manual send is still on its way at the press.
    QTest::addColumn<int>("before_end_ms");
    QTest::addColumn<bool>("after_a_manual_send");
    QTest::newRow("in the minute's last half second: stops at once") << 400 << false;
    QTest::newRow("in its last second, just after 追尾開始: stops at once") << 900 << true;
    QTest::newRow("a minute before it, just after 追尾開始: stops at the minute") << 61000 << true;
}

void tst_core::armingTakesTheMomentOfItsPress()
{
    QFETCH(int, before_end_ms);
    QFETCH(bool, after_a_manual_send);
    const qint64 end = test_support::utc_of_local(21, 31, 0);
    m_running.start_local(2024, 6, 1, 21, 31, 0, 0);
    m_running.step_ms(-before_end_ms);
    auto core = running(at_clock_time(QStringLiteral("21:30")));
    QVERIFY(core);
    QSignalSpy reports(core.get(), &night_core::show_report);
    QSignalSpy done(core.get(), &night_core::stop_done);
    // The program's own send holds the port: the check waits for it.
    if (after_a_manual_send)
        core->send_by_hand(tracking_on, QStringLiteral("追尾開始"));
    QVERIFY(test_support::arm_now(*core));
    QVERIFY2(reports.isEmpty(), qPrintable(reports.isEmpty() ? QString() : reports.first().at(0).toString()));
    // Armed as of the press, not of the check's answer.
    QVERIFY(core->state().armed_at_utc_ms - (end - before_end_ms) < 200);
    if (after_a_manual_send)
        QCOMPARE(m_pty->read_bytes(2, 5000), start_bytes);
    // The minute had begun at the press: the stop goes now, whatever the
    // check cost, and never waits for tomorrow. Pressed before it: the
    // stop waits for it.
    QCOMPARE(m_pty->read_bytes(2, 5000), stop_bytes);
    QTRY_COMPARE_WITH_TIMEOUT(done.size(), 1, 5000);
    QVERIFY(m_running.utc_ms() >= (before_end_ms < 60000 ? end : end - 60000));
}

void tst_core::stopLeavesFiveSecondsAfterTheCommandOnTheRealClock()
{
    const QString marker = m_dir->file(QStringLiteral("ran"));
    const QString script = m_dir->file(QStringLiteral("before.sh"));
    QVERIFY(test_support::write_script(script, "touch \"$1\"\n"));
    config_record c = at_clock_time(QStringLiteral("21:30"));
    c.run_command = check_mark::on;
    c.command_line = QStringLiteral("\"%1\" \"%2\"").arg(script, marker);
    m_running.start_local(2024, 6, 1, 21, 29, 59, 0);
    auto core = running(c);
    QVERIFY(core);
    QSignalSpy done(core.get(), &night_core::stop_done);
    QSignalSpy stopping(core.get(), &night_core::stopping_changed);
    // Timed from the moment the sequence began, not from when a poll saw it.
    QElapsedTimer since_command;
    connect(core.get(), &night_core::stopping_changed, this, [&](bool on) {
        if (on)
            since_command.start();
    });
    QVERIFY(test_support::arm_now(*core));

    QTRY_VERIFY_WITH_TIMEOUT(core->stopping(), 10000);
    QTRY_VERIFY(QFile::exists(marker));
    // The countdown counts to the end of the wait and never back up.
    QCOMPARE(core->forecast()->seconds_left, 5);
    QCOMPARE(m_pty->read_bytes(2, 10000), stop_bytes);
    QVERIFY2(since_command.elapsed() >= pre_stop_wait_ms, qPrintable(QString::number(since_command.elapsed())));
    QVERIFY2(reading_at(m_running.utc_ms()).time_text >= QStringLiteral("21:30:05"),
             qPrintable(reading_at(m_running.utc_ms()).time_text));
    QTRY_COMPARE_WITH_TIMEOUT(done.size(), 1, 10000);
    QCOMPARE(done.first().at(0).toBool(), true);
    QCOMPARE(stopping.size(), 2);
    QCOMPARE(core->state().auto_stop_status, QStringLiteral("自動停止 21:30:05"));
    QCOMPARE(m_pty->read_bytes(1, 1500), QByteArray());
}

void tst_core::portGoneAtTheMinuteIsTriedAgainUntilBack()
{
    // The port taken away after arming: the stop at the minute fails and
    // the tries begin; plugged in again, a try goes through, once, and the
    // time told is that try's.
    m_running.start_local(2024, 6, 1, 21, 29, 57, 300);
    auto core = running(at_clock_time(QStringLiteral("21:30")));
    QVERIFY(core);
    QSignalSpy done(core.get(), &night_core::stop_done);
    QVERIFY(test_support::arm_now(*core));
    unplug();
    QTRY_COMPARE_WITH_TIMEOUT(core->retry().current(), stop_retry::state::trying, 10000);
    QCOMPARE(core->state().auto_stop_status, QStringLiteral("自動停止できず 21:30:00"));
    plug_in();
    QCOMPARE(m_pty->read_bytes(2, 15000), stop_bytes);
    QTRY_COMPARE_WITH_TIMEOUT(done.size(), 1, 10000);
    QCOMPARE(done.first().at(0).toBool(), true);
    const QString told = QStringLiteral("自動停止 ") + reading_at(m_running.utc_ms()).time_text;
    QCOMPARE(m_pty->read_bytes(1, 1500), QByteArray());
    QVERIFY2(core->state().auto_stop_status <= told && core->state().auto_stop_status >= QStringLiteral("自動停止 21:30:05"),
             qPrintable(core->state().auto_stop_status));
}

// The promise the program exists for, under timings no one picked by hand:
// each occurrence of the stop's condition sends at most one automatic stop,
// the pre-stop command has its five seconds before the bytes leave, and
// the time the night tells is the time they left. Each row is a seeded
// draw of the arming's lead (3 s to 10 min), ticks that come late or
// stall, clock steps either way, settings pushed again and the port shown
// again, a command that runs for a while, arming again for the next night
// inside the minute just stopped; some rows with a busy process on every
// core.
void tst_core::eachOccurrenceStopsOnceAfterItsCommand_data()
{
    test_support::seeded_rows(16, 8);
}

void tst_core::eachOccurrenceStopsOnceAfterItsCommand()
{
    test_support::seeded_row draw;
    QVERIFY(draw.loaded());

    // The night: one of the three modes, with or without a command.
    config_record c;
    c.port_choice = port_option::com1;
    c.longitude_east = 139.74;
    const stop_by mode = stop_by(draw.uniform(qint64(stop_by::clock_time), qint64(stop_by::after_transit)));
    c.stop_mode = mode;
    const bool with_command = draw.chance(0.6);
    const QString script = m_dir->file(QStringLiteral("before.sh"));
    QVERIFY(test_support::write_script(script, "sleep \"$1\"\necho \"ended after $1 s\"\n"));
    c.run_command = mark_of(with_command);
    c.command_line = QStringLiteral("\"%1\" %2").arg(script).arg(draw.uniform(0, 8));
    const qint64 lead_ms = qint64(std::exp(std::uniform_real_distribution<double>(std::log(3000.0), std::log(600000.0))(draw.engine())));
    m_clock.set_local(2024, 6, 1, 21, 0, 0, int(draw.uniform(0, 999)));
    if (mode == stop_by::clock_time) {
        c.stop_time = reading_at(m_clock.utc_ms() + lead_ms).time_text.left(5);
    } else {
        // The sidereal minute that holds the moment lead_ms from now.
        const sky_time at = sky_at(reading_at(m_clock.utc_ms() + lead_ms), c.longitude_east);
        c.ra_hours = at.lst_whole_hour;
        c.ra_minutes = at.lst_whole_minute;
        if (mode == stop_by::after_transit) {
            // The same minute, reached as an object's transit plus 1 h 30 m.
            const int target = (int(at.lst_whole_hour) * 60 + int(at.lst_whole_minute) - 90 + 1440) % 1440;
            c.ra_hours = target / 60;
            c.ra_minutes = target % 60;
            c.elapsed_hours = 1;
            c.elapsed_minutes = 30;
        }
    }
    auto core = loaded(c);
    QVERIFY(core);
    QSignalSpy done(core.get(), &night_core::stop_done);
    qint64 command_started_elapsed = -1;
    connect(core.get(), &night_core::stopping_changed, this, [&](bool on) {
        if (on && command_started_elapsed < 0)
            command_started_elapsed = m_clock.elapsed_source()();
    });
    QVERIFY(test_support::arm_now(*core));
    const QString row = QStringLiteral("mode %1, command %2, lead %3 ms").arg(qint16(mode)).arg(with_command).arg(lead_ms);

    auto drain = [&] {
        QByteArray got;
        char buf[64];
        pollfd pfd{m_pty->master_fd(), POLLIN, 0};
        while (::poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN)) {
            const ssize_t n = ::read(m_pty->master_fd(), buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, n);
        }
        return pseudo_terminal::without_echo_asked(got);
    };

    QByteArray line;
    std::optional<qint64> last_left;
    bool rearmed = false;
    qint64 after_stop_ms = 0;
    // Until the stop and two and a half minutes past it (or far past the
    // minute: a clock set back may hold the night for a while).
    for (int i = 0; i < 6000 && after_stop_ms < 150000; ++i) {
        bool stepped = false;
        qint64 advance = draw.uniform(100, 900);
        if (draw.chance(0.005))
            advance = draw.uniform(2000, 70000);  // the process held up, the machine asleep
        if (!rearmed && draw.chance(0.01)) {
            m_clock.set_utc_ms(m_clock.utc_ms() + draw.uniform(-90000, 90000));  // a time sync
            stepped = true;
        }
        if (draw.chance(0.02))
            core->set_config(core->config());
        if (draw.chance(0.02))
            core->set_port_shown(port_option::com1, double(draw.uniform(1, 9)));
        m_clock.advance_ms(advance);
        core->tick();
        test_support::settle(*core);
        // The pre-stop wait's own timer: its moment may fall between ticks.
        QCoreApplication::processEvents();
        test_support::settle(*core);
        const QByteArray got = drain();
        if (!got.isEmpty()) {
            line += got;
            QVERIFY2(line == stop_bytes, qPrintable(row + QStringLiteral(": the line got ") + QString::fromLatin1(line.toHex(' '))));
            if (with_command) {
                QVERIFY2(command_started_elapsed >= 0, qPrintable(row));
                QVERIFY2(m_clock.elapsed_source()() - command_started_elapsed >= pre_stop_wait_ms,
                         qPrintable(row + QStringLiteral(": %1 ms after the command").arg(m_clock.elapsed_source()() - command_started_elapsed)));
            }
            // The time told is the time the bytes left.
            QCOMPARE(core->state().auto_stop_status, QStringLiteral("自動停止 ") + reading_at(m_clock.utc_ms()).time_text);
        }
        if (!line.isEmpty())
            after_stop_ms += advance;
        // The countdown only counts down, but where the clock was set.
        const std::optional<stop_forecast> f = core->forecast();
        if (f && last_left && !stepped && advance < 2000)
            QVERIFY2(f->seconds_left <= *last_left,
                     qPrintable(row + QStringLiteral(": the countdown went from %1 to %2 s").arg(*last_left).arg(f->seconds_left)));
        last_left = f ? std::optional<qint64>(f->seconds_left) : std::nullopt;
        // The next night armed at once, inside the minute just stopped: that
        // minute stops nothing more.
        if (!rearmed && done.size() == 1 && draw.chance(0.5)) {
            QVERIFY(test_support::arm_now(*core));
            rearmed = true;
            last_left.reset();
        }
    }
    QVERIFY2(!line.isEmpty(), qPrintable(row + QStringLiteral(": no stop")));
    QCOMPARE(line, stop_bytes);
    QCOMPARE(done.size(), 1);
    QCOMPARE(done.first().at(0).toBool(), true);
}

void tst_core::dawnAtArming_data()
{
    QTest::addColumn<std::optional<double>>("latitude");
    QTest::addColumn<int>("hour");      // local, on 2024-06-01 (or the 2nd before noon)
    QTest::addColumn<QString>("refused");  // the reason's words; empty when it arms
    QTest::addColumn<bool>("dawn_tonight");
    QTest::newRow("no latitude: refused, naming it") << std::optional<double>() << 22 << QStringLiteral("北緯") << false;
    QTest::newRow("after dawn: refused, the night is over") << std::optional<double>(35.68) << 5 << QStringLiteral("もう夜が明けています") << false;
    QTest::newRow("70 N in June: no dawn tonight, armed for the clock time") << std::optional<double>(70.0) << 22 << QString() << false;
    QTest::newRow("Tokyo at night: dawn first") << std::optional<double>(35.68) << 22 << QString() << true;
}

void tst_core::dawnAtArming()
{
    QFETCH(std::optional<double>, latitude);
    QFETCH(int, hour);
    QFETCH(QString, refused);
    QFETCH(bool, dawn_tonight);
    m_clock.set_local(2024, 6, hour < 12 ? 2 : 1, hour, 0, 0);
    config_record c = at_clock_time(QStringLiteral("11:00"));
    c.latitude_north = latitude;
    c.dawn_altitude = -12;
    auto core = loaded(c);
    QVERIFY(core);
    QSignalSpy reports(core.get(), &night_core::show_report);
    QCOMPARE(test_support::arm_now(*core), refused.isEmpty());
    if (!refused.isEmpty()) {
        QCOMPARE(reports.size(), 1);
        QVERIFY2(reports.first().at(0).toString().contains(refused), qPrintable(reports.first().at(0).toString()));
        QVERIFY(!QFile::exists(m_dir->file(night_file_name)));
        return;
    }
    QCOMPARE(bool(core->state().dawn_ms), dawn_tonight);
    QCOMPARE(core->state().dawn_not_tonight, !dawn_tonight);
    // The countdown counts to the first limit: nautical dawn near 03:40 in
    // Tokyo, before the clock time; the clock time where no dawn comes.
    const QString first = reading_at(core->forecast()->stop_utc_ms).time_text;
    if (dawn_tonight)
        QVERIFY2(first.startsWith(QStringLiteral("03:")), qPrintable(first));
    else
        QCOMPARE(first, QStringLiteral("11:00:00"));
}

// A night with two limits, a clock time and dawn, whose moments fall in a
// random order a few seconds to forty minutes apart; ticks late or
// stalled, the clock stepped either way, a command in some rows, some with
// every core busy. The night ends once, at the limit that came first,
// after its command, and names that limit.
void tst_core::nightEndsOnceAtItsFirstLimit_data()
{
    test_support::seeded_rows(12, 4);
}

void tst_core::nightEndsOnceAtItsFirstLimit()
{
    test_support::seeded_row draw;
    QVERIFY(draw.loaded());

    // Tokyo in June: dawn at one of the three twilights, the clock time
    // set some minutes either side of it.
    config_record c;
    c.port_choice = port_option::com1;
    c.longitude_east = 139.74;
    c.latitude_north = 35.68;
    const double altitudes[] = {-18, -12, -6};
    c.dawn_altitude = altitudes[draw.uniform(0, 2)];
    m_clock.set_local(2024, 6, 1, 23, 0, 0, int(draw.uniform(0, 999)));
    const dawn_forecast dawn = next_dawn(m_clock.utc_ms(), *c.latitude_north, c.longitude_east, *c.dawn_altitude);
    QCOMPARE(dawn.what, dawn_forecast::kind::at);
    const qint64 time_ms = (dawn.utc_ms + draw.uniform(-40, 40) * 60000) / 60000 * 60000;
    c.stop_mode = stop_by::clock_time;
    c.stop_time = reading_at(time_ms).time_text.left(5);
    const bool with_command = draw.chance(0.5);
    c.run_command = mark_of(with_command);
    c.command_line = QStringLiteral("true");
    const night_limit expected = dawn.utc_ms < time_ms ? night_limit::dawn : night_limit::time;
    const qint64 first_ms = std::min(dawn.utc_ms, time_ms);
    auto core = loaded(c);
    QVERIFY(core);
    QSignalSpy done(core.get(), &night_core::stop_done);
    qint64 command_started_elapsed = -1;
    connect(core.get(), &night_core::stopping_changed, this, [&](bool on) {
        if (on && command_started_elapsed < 0)
            command_started_elapsed = m_clock.elapsed_source()();
    });
    QVERIFY(test_support::arm_now(*core));
    // The countdown counts to the first limit.
    QCOMPARE(core->forecast()->stop_utc_ms - (with_command ? pre_stop_wait_ms : 0) - first_ms < 1000, true);
    // Skipped to a little before the first of them.
    m_clock.set_utc_ms(first_ms - draw.uniform(3000, 600000));
    const QString row = QStringLiteral("dawn %1 at %2, clock time %3, command %4")
                            .arg(*c.dawn_altitude)
                            .arg(reading_at(dawn.utc_ms).time_text, c.stop_time)
                            .arg(with_command);
    QByteArray line;
    qint64 after_stop_ms = 0;
    for (int i = 0; i < 8000 && after_stop_ms < 90000; ++i) {
        qint64 advance = draw.uniform(100, 900);
        if (draw.chance(0.005))
            advance = draw.uniform(2000, 70000);  // the process held up, the machine asleep
        if (draw.chance(0.01))
            m_clock.set_utc_ms(m_clock.utc_ms() + draw.uniform(-90000, 90000));  // a time sync
        m_clock.advance_ms(advance);
        core->tick();
        test_support::settle(*core);
        QCoreApplication::processEvents();
        test_support::settle(*core);
        line += m_pty->read(1);
        if (!line.isEmpty()) {
            QVERIFY2(line == stop_bytes, qPrintable(row + QStringLiteral(": the line got ") + QString::fromLatin1(line.toHex(' '))));
            if (with_command && after_stop_ms == 0)
                QVERIFY2(command_started_elapsed >= 0 && m_clock.elapsed_source()() - command_started_elapsed >= pre_stop_wait_ms,
                         qPrintable(row));
            after_stop_ms += advance;
        }
    }
    QVERIFY2(line == stop_bytes, qPrintable(row + QStringLiteral(": the line got ") + QString::fromLatin1(line.toHex(' '))));
    QCOMPARE(done.size(), 1);
    QVERIFY2(core->state().ended_by == expected, qPrintable(row));
    QVERIFY2(core->state().stop_minute.startsWith(expected == night_limit::dawn ? QStringLiteral("夜明け") : c.stop_time),
             qPrintable(row + QStringLiteral(": ") + core->state().stop_minute));
}


void tst_core::tickBeforeTheMomentWakesAtItWithThePortOpen_data()
{
    // The clock set when the tick before the minute has aimed its wake:
    // unchanged, or back across the wake (a time server's step).
    QTest::addColumn<qint64>("step_ms");
    QTest::newRow("on time: the port open before the bytes") << qint64(0);
    QTest::newRow("clock set back across the wake: nothing early") << qint64(-20000);
}

void tst_core::tickBeforeTheMomentWakesAtItWithThePortOpen()
{
    QFETCH(qint64, step_ms);
    m_running.start_local(2024, 6, 1, 21, 29, 57, 900);
    auto core = running(at_clock_time(QStringLiteral("21:30")));
    QVERIFY(core);
    QSignalSpy done(core.get(), &night_core::stop_done);
    QVERIFY(test_support::arm_now(*core));

    // Runs after the night's own handler of each tick (connected later):
    // the first tick that leaves a wake aimed is the one before the minute.
    bool aimed = false;
    int opens_before = 0;
    QByteArray line_before;
    night_file_read kept_before;
    connect(core->tick_timer(), &QTimer::timeout, core.get(), [&] {
        if (aimed || !core->wake_timer()->isActive())
            return;
        aimed = true;
        QVERIFY(m_running.utc_ms() < QDateTime(QDate(2024, 6, 1), QTime(21, 30), Qt::UTC).toMSecsSinceEpoch() - local_offset_ms);
        // The wake cannot come while this runs: the port opens meanwhile
        // on the link's own thread, and nothing is written.
        QElapsedTimer waited;
        waited.start();
        while (port_opens() < 2 && waited.elapsed() < 2000)
            QThread::msleep(5);
        opens_before = port_opens();
        line_before = m_pty->read(1);  // the echo asked at arming left out
        kept_before = read_night_file(m_dir->dir());
        m_running.step_ms(step_ms);
    });
    QTRY_VERIFY_WITH_TIMEOUT(aimed, 5000);
    QCOMPARE(opens_before, 2);
    QCOMPARE(line_before, QByteArray());
    // Written down before the wake: armed, its stop due at the minute, so
    // a night taken up from here on knows the stop may have gone.
    QVERIFY2(kept_before.ok(), qPrintable(kept_before.error));
    QCOMPARE(kept_before.night.phase, kept_phase::armed);
    QCOMPARE(kept_before.night.stop_due_at_utc_ms, test_support::utc_of_local(21, 30, 0));

    if (step_ms != 0) {
        // The wake reads the clock again: twenty seconds before the minute,
        // nothing goes, and the port is let go of.
        QTRY_COMPARE(port_opens(), 1);
        QCOMPARE(m_pty->read(1000), QByteArray());
        QVERIFY(core->armed());
        QCOMPARE(done.count(), 0);
        m_running.step_ms(-step_ms);
    }
    QCOMPARE(m_pty->read_bytes(2), stop_bytes);
    QTRY_COMPARE(done.count(), 1);
    QCOMPARE(done.first().at(0).toBool(), true);
    // Once: the wake and the ticks after it find the stop taken.
    QCOMPARE(m_pty->read(1200), QByteArray());
    QCOMPARE(done.count(), 1);
    QCOMPARE(port_opens(), 1);
}

QTEST_GUILESS_MAIN(tst_core)
void tst_core::stoppedMinuteStaysStoppedAcrossAClockSetBack_data()
{
    // After the stop at 21:30, the next night armed at once (or not), then
    // the clock set back across 21:30 (a time server's step).
    QTest::addColumn<int>("back_s");
    QTest::addColumn<bool>("armed_again");
    QTest::newRow("30 s back, armed again") << 30 << true;
    QTest::newRow("150 s back, armed again") << 150 << true;
    QTest::newRow("150 s back, left disarmed") << 150 << false;
    QTest::newRow("20 min back, armed again") << 20 * 60 << true;
}

void tst_core::stoppedMinuteStaysStoppedAcrossAClockSetBack()
{
    QFETCH(int, back_s);
    QFETCH(bool, armed_again);
    m_clock.set_local(2024, 6, 1, 21, 29, 59, 103);
    const qint64 stopped_minute = m_clock.utc_ms() + 897;  // 21:30:00.000
    auto core = loaded(at_clock_time(QStringLiteral("21:30")));
    QVERIFY(core);
    QSignalSpy done(core.get(), &night_core::stop_done);
    QVERIFY(test_support::arm_now(*core));
    for (int i = 0; i < 4; ++i)
        tick(*core);
    QCOMPARE(m_pty->read_bytes(2), stop_bytes);
    QTRY_COMPARE(done.count(), 1);
    tick(*core);
    if (armed_again)
        QVERIFY(test_support::arm_now(*core));

    m_clock.advance_ms(-qint64(back_s) * 1000);
    for (int i = 0; i < 2 * back_s + 10; ++i)
        tick(*core);
    QCOMPARE(m_pty->read(20), QByteArray());
    QCOMPARE(done.count(), 1);
    QCOMPARE(core->armed(), armed_again);
    if (armed_again) {
        // Tomorrow's 21:30 is still to come: 24 hours after the one stopped.
        QVERIFY(core->forecast());
        QCOMPARE(core->forecast()->stop_utc_ms, stopped_minute + 24 * 3600 * 1000);
    }
}

void tst_core::summaryOfAMissedMinuteNamesItAndCountsFromIt()
{
    // The clock jumps 5 minutes across the stop minute: the stop goes at
    // the first tick after, and the summary names 21:30, counts from its
    // beginning and says how late.
    m_clock.set_local(2024, 6, 1, 21, 29, 50, 103);
    auto core = loaded(at_clock_time(QStringLiteral("21:30")));
    QVERIFY(core);
    QVERIFY(test_support::arm_now(*core));
    tick(*core);
    {
        const test_support::kept_lines::keeping lines_kept;
        m_clock.advance_ms(300 * 1000);  // 21:34:50.603
        core->tick();
        test_support::settle(*core);
    }
    QCOMPARE(m_pty->read_bytes(2), stop_bytes);
    const QStringList summary = test_support::kept_lines::with({QStringLiteral("今夜の自動停止")});
    QCOMPARE(summary.size(), 1);
    QVERIFY2(summary[0].contains(QStringLiteral("停止時刻 21:30 JST")), qPrintable(summary[0]));
    QVERIFY2(summary[0].contains(QStringLiteral("21:34:50.6")), qPrintable(summary[0]));
    // 290.6 s after the minute began, the lateness the same.
    const QRegularExpression after(QStringLiteral("分の始まりから (\\d+\\.\\d) 秒後.*、(\\d+\\.\\d) 秒遅れ"));
    const QRegularExpressionMatch m = after.match(summary[0]);
    QVERIFY2(m.hasMatch(), qPrintable(summary[0]));
    QVERIFY2(std::abs(m.captured(1).toDouble() - 290.6) < 0.15, qPrintable(summary[0]));
    QCOMPARE(m.captured(2), m.captured(1));
}

namespace {

// A monitor of the sky whose readings the test gives, at moments of its
// own clock: the night's view of them is what is under test.
class scripted_sky : public sky_source {
public:
    using sky_source::sky_source;
    void start() override {}
    void stop() override {}
    QString name() const override { return QStringLiteral("試験の空"); }
    void say(const sky_reading &r) { emit reading(r); }
};

}  // namespace

void tst_core::skyEndsTheNightOnceAfterItsDelay_data()
{
    test_support::seeded_rows(10, 4);
}

void tst_core::skyEndsTheNightOnceAfterItsDelay()
{
    // Two monitors say random things at random moments (safe, a warning,
    // unsafe, lost, nothing known), the ticks come late or stall, the
    // rules and the delay are drawn. The night ends once, by the sky, at the
    // first tick at which the sky as the rules count it has been unsafe for
    // the delay, the command first; and never when no spell lasted so long.
    test_support::seeded_row draw;
    QVERIFY(draw.loaded());

    m_clock.set_local(2024, 6, 1, 21, 0, 0, int(draw.uniform(0, 999)));
    config_record c = at_clock_time(QStringLiteral("23:59"));  // far past the row's end
    const int delays[] = {0, 1, 5, 30, 60, 120};
    c.unsafe_delay_s = delays[draw.uniform(0, 5)];
    c.unsafe_on_warning = draw.chance(0.3);
    c.lost_monitor_warns = draw.chance(0.3);
    const bool with_command = draw.chance(0.5);
    c.run_command = mark_of(with_command);
    c.command_line = QStringLiteral("true");
    auto core = loaded(c);
    QVERIFY(core);
    std::vector<QPointer<scripted_sky>> monitors;
    core->set_sky_source_maker([&monitors](const config_record &, QObject *parent) {
        std::vector<sky_source *> made;
        for (int i = 0; i < 2; ++i) {
            auto *m = new scripted_sky(parent);
            monitors.emplace_back(m);
            made.push_back(m);
        }
        return made;
    });
    QSignalSpy done(core.get(), &night_core::stop_done);
    QVERIFY(test_support::arm_now(*core));
    QCOMPARE(monitors.size(), size_t(2));
    const QString row = QStringLiteral("delay %1 s, warning counts %2, lost warns %3, command %4")
                            .arg(c.unsafe_delay_s)
                            .arg(c.unsafe_on_warning)
                            .arg(c.lost_monitor_warns)
                            .arg(with_command);

    // The sky as the rules count it, kept by the test from what it said. A
    // lost monitor that only warns stays a warning, even where warnings
    // count: the more particular choice.
    const auto counts_unsafe = [&](const sky_reading &r) {
        if (r.lost)
            return !c.lost_monitor_warns;
        return r.state == sky_state::unsafe || (r.state == sky_state::warning && c.unsafe_on_warning);
    };
    sky_reading said[2];
    std::optional<qint64> unsafe_since;
    std::optional<qint64> met_at;      // the tick at which the delay was met
    std::optional<qint64> due_tick;    // the first tick at or past the command's five seconds
    std::optional<qint64> bytes_at;
    const auto elapsed = [&] { return m_clock.elapsed_source()(); };
    const qint64 began = elapsed();
    const qint64 delay_ms = qint64(c.unsafe_delay_s) * 1000;
    QByteArray line;
    for (int i = 0; i < 8000 && elapsed() - began < 600000 && !(bytes_at && elapsed() - *bytes_at > 20000); ++i) {
        qint64 advance = draw.uniform(100, 1500);
        if (draw.chance(0.01))
            advance = draw.uniform(3000, 20000);  // the process held up
        m_clock.advance_ms(advance);
        if (!met_at && draw.chance(0.25)) {
            const int which = int(draw.uniform(0, 1));
            sky_reading r;
            const qint64 kind = draw.uniform(0, 99);
            r.state = kind < 40 ? sky_state::safe : kind < 70 ? sky_state::unsafe : kind < 90 ? sky_state::warning : sky_state::unknown;
            if (draw.chance(0.15)) {
                r.state = sky_state::unsafe;
                r.lost = true;
            }
            r.reason = QStringLiteral("reading %1").arg(i);
            said[which] = r;
            const bool unsafe = counts_unsafe(said[0]) || counts_unsafe(said[1]);
            if (unsafe && !unsafe_since)
                unsafe_since = elapsed();
            else if (!unsafe)
                unsafe_since.reset();
            QVERIFY(monitors[which]);
            monitors[which]->say(r);
        }
        core->tick();
        test_support::settle(*core);
        QCoreApplication::processEvents();
        test_support::settle(*core);
        if (!met_at && unsafe_since && elapsed() - *unsafe_since >= delay_ms)
            met_at = elapsed();
        if (met_at && !due_tick && elapsed() >= *met_at + (with_command ? pre_stop_wait_ms : 0))
            due_tick = elapsed();
        line += m_pty->read(1);
        if (!line.isEmpty() && !bytes_at) {
            bytes_at = elapsed();
            QVERIFY2(met_at, qPrintable(row + QStringLiteral(": a stop with no spell of its delay")));
            // Never before its moment; the command's five seconds first.
            QVERIFY2(*bytes_at >= *met_at + (with_command ? pre_stop_wait_ms : 0),
                     qPrintable(row + QStringLiteral(": %1 ms after the delay was met").arg(*bytes_at - *met_at)));
            QVERIFY2(due_tick && *bytes_at <= *due_tick, qPrintable(row + QStringLiteral(": later than the tick that was due")));
        }
        if (!line.isEmpty())
            QVERIFY2(line == stop_bytes, qPrintable(row + QStringLiteral(": the line got ") + QString::fromLatin1(line.toHex(' '))));
    }
    std::printf("%s: %s\n", qPrintable(row),
                met_at ? qPrintable(QStringLiteral("ended %1 s into the night").arg((*met_at - began) / 1000.0))
                       : "no spell lasted the delay");
    if (!met_at) {
        QCOMPARE(line, QByteArray());
        QCOMPARE(done.size(), 0);
        QVERIFY(core->armed());
        return;
    }
    QVERIFY2(line == stop_bytes, qPrintable(row + QStringLiteral(": the line got ") + QString::fromLatin1(line.toHex(' '))));
    QCOMPARE(done.size(), 1);
    QVERIFY(core->state().ended_by == night_limit::unsafe);
    QVERIFY2(!core->state().sky_reason.isEmpty(), qPrintable(row));
}

void tst_core::recordThatCannotBeWrittenStillStopsOnce_data()
{
    QTest::addColumn<bool>("with_command");
    QTest::newRow("the stop alone") << false;
    QTest::newRow("the command, then the stop") << true;
}

void tst_core::recordThatCannotBeWrittenStillStopsOnce()
{
    // The folder turns read-only once the night is armed (a disk remounted
    // so after an error, or full): pavlune.night can no longer be written.
    // The command still starts once and the stop still goes once, and the
    // log says each went without its record.
    QFETCH(bool, with_command);
    QTemporaryDir elsewhere;
    const QString marker = QDir(elsewhere.path()).absoluteFilePath(QStringLiteral("ran"));
    const QString script = QDir(elsewhere.path()).absoluteFilePath(QStringLiteral("before.sh"));
    QVERIFY(test_support::write_script(script, "echo started >> \"$1\"\n"));
    m_clock.set_local(2024, 6, 1, 21, 29, 57, 103);
    config_record c = at_clock_time(QStringLiteral("21:30"));
    c.run_command = mark_of(with_command);
    c.command_line = QStringLiteral("\"%1\" \"%2\"").arg(script, marker);
    auto core = loaded(c);
    QVERIFY(core);
    QVERIFY(test_support::arm_now(*core));
    QVERIFY(QFile::exists(m_dir->file(QStringLiteral("pavlune.night"))));

    const QFile::Permissions writable = QFile(m_dir->path()).permissions();
    QVERIFY(QFile(m_dir->path()).setPermissions(QFile::ReadOwner | QFile::ExeOwner));
    {
        const test_support::kept_lines::keeping lines_kept;
        const test_support::without_file_override as_a_user;
        for (int i = 0; i < 40 && core->state().outcome != night_outcome::sent; ++i)
            tick(*core);
    }
    QVERIFY(QFile(m_dir->path()).setPermissions(writable));

    QCOMPARE(core->state().outcome, night_outcome::sent);
    QCOMPARE(m_pty->read_bytes(2), stop_bytes);
    for (int i = 0; i < 10; ++i)
        tick(*core);
    QCOMPARE(m_pty->read(20), QByteArray());
    QCOMPARE(test_support::kept_lines::with({QStringLiteral("夜の記録を書けないまま追尾停止を送ります")}).size(), 1);
    QCOMPARE(test_support::kept_lines::with({QStringLiteral("夜の記録を書けないまま停止前のコマンドを起動します")}).size(),
             with_command ? 1 : 0);
    QFile ran(marker);
    QCOMPARE(ran.open(QIODevice::ReadOnly) ? ran.readAll().count("started") : 0, with_command ? 1 : 0);
}

#include "tst_core.moc"
