// The night core without a window: a QCoreApplication, the clock set by
// the test, and a real pseudo-terminal as the mount's serial port.
#include "night/countdown_log.h"
#include "night/night_core.h"
#include "mount/timed_send.h"
#include "settings/settings_file.h"
#include "test_support.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace pavlune;
using test_support::pseudo_terminal;

namespace {
const QByteArray stop_bytes("\x54\x00", 2);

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
    void preparedStopGoesOnceWhateverHappensBeforeItsInstant_data();
    void preparedStopGoesOnceWhateverHappensBeforeItsInstant();
    void preparedStopAtTheEndOfThePreStopWait();
    void preparedStopOnAPortThatCannotBeOpenedFallsBackToTheTick();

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
    void tick(night_core &core, int ms = 500)
    {
        m_clock.advance_ms(ms);
        core.tick();
        test_support::settle(core);
    }
    void unplug()
    {
        m_pty.reset();
        QFile::remove(m_dir->file(QStringLiteral("com1")));
        QVERIFY(QFile::link(QStringLiteral("/dev/pavlune-unplugged"), m_dir->file(QStringLiteral("com1"))));
    }
    void plug_in()
    {
        m_pty = std::make_unique<pseudo_terminal>();
        QVERIFY(m_pty->ok());
        QVERIFY(m_pty->link_as_port(m_dir->dir(), 1));
    }
    static config_record at_clock_time(const QString &hh_mm)
    {
        config_record c;
        c.stop_mode = stop_at_clock_time;
        c.stop_time = hh_mm;
        c.port_choice = 1;
        return c;
    }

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
    QVERIFY(core->arm_saved_mode());
    QCOMPARE(armed.count(), 1);
    QCOMPARE(armed.takeFirst().at(0).toBool(), true);
    QCOMPARE(core->state().phase, night_phase::armed);
    QCOMPARE(core->state().mode, int(stop_at_clock_time));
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
    c.stop_mode = stop_at_transit;
    c.longitude_east = 139.74;
    c.port_choice = 1;
    c.run_command = 1;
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
    QVERIFY(core->arm_saved_mode());
    const qint64 stop_at = core->forecast()->stop_utc_ms;
    QVERIFY(stop_at - m_clock.utc_ms() > 60 * 1000 && stop_at - m_clock.utc_ms() <= 120 * 1000);
    while (m_clock.utc_ms() < stop_at - 1000)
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
    QVERIFY(core->arm_saved_mode());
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
    QVERIFY(core->arm_saved_mode());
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
    QVERIFY(core->arm_saved_mode());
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
    QVERIFY(!core->arm_saved_mode());
    QCOMPARE(reports.count(), 1);
    QVERIFY2(reports.first().at(0).toString().contains(QStringLiteral("25:00")), qPrintable(reports.first().at(0).toString()));
    QVERIFY(!core->armed());

    // A port that cannot be opened refuses too, naming it.
    c.stop_time = QStringLiteral("21:30");
    core = loaded(c);
    QVERIFY(core);
    QSignalSpy again(core.get(), &night_core::show_report);
    unplug();
    QVERIFY(!core->arm_saved_mode());
    QCOMPARE(again.count(), 1);
    QVERIFY2(again.first().at(0).toString().startsWith(QStringLiteral("タイマーを実行できません。このままではマウントを止められません。")),
             qPrintable(again.first().at(0).toString()));
    QVERIFY(again.first().at(0).toString().contains(QStringLiteral("COM1")));
}

void tst_core::endOnRequestWhileArmedDisarms()
{
    m_clock.set_local(2024, 6, 1, 21, 29, 50);
    auto core = loaded(at_clock_time(QStringLiteral("21:30")));
    QVERIFY(core);
    QSignalSpy ended(core.get(), &night_core::end_now);
    QVERIFY(core->arm_saved_mode());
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

void tst_core::preparedStopGoesOnceWhateverHappensBeforeItsInstant_data()
{
    // What happens once the stop of 21:30 is prepared (its port open, the
    // sender asleep until the instant), and what the line then sees.
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("prepared_sent");  // the prepared send wrote the stop
    QTest::addColumn<bool>("stop_at_the_minute");  // the stop comes at 21:30 (on COM1 or the new port)
    QTest::newRow("nothing: sent at its instant") << "none" << true << true;
    QTest::newRow("clock set 10 minutes forward: late stop by the tick") << "forward" << false << true;
    QTest::newRow("clock set 300 ms forward: the tick sends") << "nudge" << false << true;
    QTest::newRow("clock set a minute back: no stop until the minute comes again") << "back" << false << false;
    QTest::newRow("stop time changed to 21:31: no stop at 21:30") << "time" << false << false;
    QTest::newRow("port changed to COM7: the stop goes there") << "port" << false << true;
    QTest::newRow("disarmed: nothing") << "disarm" << false << false;
}

void tst_core::preparedStopGoesOnceWhateverHappensBeforeItsInstant()
{
    QFETCH(QString, change);
    QFETCH(bool, prepared_sent);
    QFETCH(bool, stop_at_the_minute);
    pseudo_terminal com7;
    QVERIFY(com7.ok());
    QVERIFY(com7.link_as_port(m_dir->dir(), 7));
    m_running.start_local(2024, 6, 1, 21, 29, 57, 300);
    auto core = running(at_clock_time(QStringLiteral("21:30")));
    QVERIFY(core);
    QSignalSpy prepared(core->prepared_sender(), &timed_send::prepared);
    QSignalSpy finished(core->prepared_sender(), &timed_send::finished);
    QSignalSpy done(core.get(), &night_core::stop_done);
    QSignalSpy reports(core.get(), &night_core::show_report);
    QSignalSpy retries(core.get(), &night_core::retry_report);
    QVERIFY(core->arm_saved_mode());
    const qint64 instant = core->forecast()->stop_utc_ms;
    QCOMPARE(reading_at(instant).time_text, QStringLiteral("21:30:00"));

    QTRY_COMPARE_WITH_TIMEOUT(prepared.size(), 1, 10000);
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
        core->set_port_shown(4, 7);
    else if (change == QLatin1String("disarm"))
        core->disarm();

    QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 10000);
    const auto r = finished.first().at(0).value<timed_send_result>();
    QCOMPARE(r.what, prepared_sent ? timed_send_result::outcome::sent : timed_send_result::outcome::cancelled);

    pseudo_terminal &line = change == QLatin1String("port") ? com7 : *m_pty;
    pseudo_terminal &other = change == QLatin1String("port") ? *m_pty : com7;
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
    } else {
        QCOMPARE(reports.size(), 0);
    }
    if (change == QLatin1String("back") || change == QLatin1String("time")) {
        // Not lost: still armed for the stop the tick now sees.
        QVERIFY(core->armed());
        QCOMPARE(done.size(), 0);
        const qint64 next = core->forecast()->stop_utc_ms;
        QCOMPARE(reading_at(next).time_text, change == QLatin1String("back") ? QStringLiteral("21:30:00") : QStringLiteral("21:31:00"));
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

void tst_core::preparedStopAtTheEndOfThePreStopWait()
{
    const QString marker = m_dir->file(QStringLiteral("ran"));
    const QString script = m_dir->file(QStringLiteral("before.sh"));
    QVERIFY(test_support::write_script(script, "touch \"$1\"\n"));
    config_record c = at_clock_time(QStringLiteral("21:30"));
    c.run_command = 1;
    c.command_line = QStringLiteral("\"%1\" \"%2\"").arg(script, marker);
    m_running.start_local(2024, 6, 1, 21, 29, 59, 0);
    auto core = running(c);
    QVERIFY(core);
    QSignalSpy prepared(core->prepared_sender(), &timed_send::prepared);
    QSignalSpy finished(core->prepared_sender(), &timed_send::finished);
    QSignalSpy done(core.get(), &night_core::stop_done);
    QVERIFY(core->arm_saved_mode());

    QTRY_VERIFY_WITH_TIMEOUT(core->stopping(), 10000);
    QTRY_VERIFY(QFile::exists(marker));
    // Prepared for the end of the five seconds, not before.
    QTRY_COMPARE_WITH_TIMEOUT(prepared.size(), 1, 10000);
    QVERIFY2(reading_at(m_running.utc_ms()).time_text >= QStringLiteral("21:30:03"),
             qPrintable(reading_at(m_running.utc_ms()).time_text));
    QVERIFY(core->stopping());
    QCOMPARE(m_pty->read_bytes(2, 10000), stop_bytes);
    QVERIFY2(reading_at(m_running.utc_ms()).time_text >= QStringLiteral("21:30:05"),
             qPrintable(reading_at(m_running.utc_ms()).time_text));
    QTRY_COMPARE_WITH_TIMEOUT(done.size(), 1, 10000);
    QCOMPARE(done.first().at(0).toBool(), true);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.first().at(0).value<timed_send_result>().what, timed_send_result::outcome::sent);
    QCOMPARE(core->state().auto_stop_status, QStringLiteral("自動停止 21:30:05"));
    QCOMPARE(m_pty->read_bytes(1, 1500), QByteArray());
}

void tst_core::preparedStopOnAPortThatCannotBeOpenedFallsBackToTheTick()
{
    // The port taken away after arming: the prepared send cannot open it,
    // the tick sends as always, fails, and the tries begin; plugged in
    // again, a try goes through, once.
    m_running.start_local(2024, 6, 1, 21, 29, 57, 300);
    auto core = running(at_clock_time(QStringLiteral("21:30")));
    QVERIFY(core);
    QSignalSpy finished(core->prepared_sender(), &timed_send::finished);
    QSignalSpy done(core.get(), &night_core::stop_done);
    QVERIFY(core->arm_saved_mode());
    unplug();
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    QCOMPARE(finished.first().at(0).value<timed_send_result>().what, timed_send_result::outcome::not_prepared);
    QTRY_COMPARE_WITH_TIMEOUT(core->retry().current(), stop_retry::state::trying, 10000);
    QCOMPARE(core->state().auto_stop_status, QStringLiteral("自動停止できず 21:30:00"));
    plug_in();
    QCOMPARE(m_pty->read_bytes(2, 15000), stop_bytes);
    QTRY_COMPARE_WITH_TIMEOUT(done.size(), 1, 10000);
    QCOMPARE(done.first().at(0).toBool(), true);
    QCOMPARE(m_pty->read_bytes(1, 1500), QByteArray());
    QCOMPARE(finished.size(), 1);
}

QTEST_GUILESS_MAIN(tst_core)
#include "tst_core.moc"
