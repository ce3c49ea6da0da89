// The night core without a window: a QCoreApplication, the clock set by
// the test, and a real pseudo-terminal as the mount's serial port.
#include "night/countdown_log.h"
#include "night/night_core.h"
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

private:
    std::unique_ptr<night_core> loaded(const config_record &c);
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

QTEST_GUILESS_MAIN(tst_core)
#include "tst_core.moc"
