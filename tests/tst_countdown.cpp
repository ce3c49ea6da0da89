// The countdown to the automatic stop: the forecast against the ticks that
// really stop the mount, in each mode, across local midnight and sidereal
// 0h; and the window's title and tooltip from arming to the stop.
#include "control/countdown.h"
#include "control/stop_controller.h"
#include "sky/sidereal.h"
#include "test_support.h"
#include "ui/form1.h"
#include "window_fixture.h"

#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

using namespace pavlune;
using test_support::pseudo_terminal;
using test_support::set_clock;

Q_DECLARE_METATYPE(pavlune::config_record)

namespace {

const QByteArray stop_bytes("\x54\x00", 2);
// The window's ticks come 3 ms after each half second of the clock.
constexpr qint64 tick_lead_ms = 3;

qint64 local_ms(int y, int mo, int d, int h, int mi, int s)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC).toMSecsSinceEpoch() - local_offset_ms;
}

config_record clock_time(const char *at)
{
    config_record c;
    c.stop_mode = stop_by::clock_time;
    c.stop_time = QString::fromLatin1(at);
    return c;
}

config_record transit(double ra_h, double ra_m, double longitude = 140)
{
    config_record c;
    c.stop_mode = stop_by::transit;
    c.ra_hours = ra_h;
    c.ra_minutes = ra_m;
    c.longitude_east = longitude;
    return c;
}

config_record after_transit(double ra_h, double ra_m, double el_h, double el_m)
{
    config_record c = transit(ra_h, ra_m);
    c.stop_mode = stop_by::after_transit;
    c.elapsed_hours = el_h;
    c.elapsed_minutes = el_m;
    return c;
}

// The instant of the first tick from armed_utc on that the stop controller,
// fed as the window feeds it, fires at; -1 when none within limit_ms. The
// ticks of the last ten minutes before expected_utc are all fed; before
// that, one every 30 s, which no condition's minute (59.8 s or more) slips
// between.
qint64 firing_tick(const config_record &c, qint64 armed_utc, qint64 limit_ms, qint64 expected_utc)
{
    stop_controller controller;
    controller.arm();
    const qint64 fine_from = expected_utc - 600 * 1000;
    const qint64 end = armed_utc + limit_ms;
    for (qint64 t = armed_utc; t <= end;) {
        const clock_reading r = reading_at(t);
        const sky_time sky = sidereal_time(jd_cut(julian_day(r)), c.longitude_east);
        if (controller.check_stop(c.stop_mode, c, r, sky))
            return t;
        // Steps stay on the ticks' half-second grid.
        qint64 step = 500;
        if (t < fine_from)
            step = std::max<qint64>(500, std::min<qint64>(30 * 1000, (fine_from - t + 499) / 500 * 500));
        t += step;
    }
    return -1;
}

qint64 firing_tick(const config_record &c, qint64 armed_utc, qint64 limit_ms)
{
    const std::optional<stop_forecast> f = forecast_stop(armed_utc, c.stop_mode, c, controller_state{});
    return firing_tick(c, armed_utc, limit_ms, f ? f->stop_utc_ms : armed_utc + limit_ms);
}

}  // namespace

// The first line of a tooltip: タイマー実行's may say below it that sleep
// cannot be held off on this machine.
static QString first_line(const QString &tip)
{
    return tip.section(QLatin1Char('\n'), 0, 0);
}

class tst_countdown : public QObject {
    Q_OBJECT

private slots:
    void forecastIsTheTickThatFires_data();
    void forecastIsTheTickThatFires();
    void texts();
    void titleCountsDownToTheStop_data();
    void titleCountsDownToTheStop();
    void preStopWaitIsShownAndExplained();
    void titleIsPlainWhenDisarmed();

private:
    void table();
};

void tst_countdown::table()
{
    QTest::addColumn<config_record>("config");
    QTest::addColumn<qint64>("armed_utc");  // on a tick
    QTest::addColumn<qint64>("limit_ms");   // the stop falls within this

    const qint64 day = 86400 * 1000LL;
    QTest::newRow("clock time 21:30, ten seconds to go")
        << clock_time("21:30") << local_ms(2024, 6, 1, 21, 29, 50) + tick_lead_ms << day;
    QTest::newRow("clock time 0:10 across local midnight")
        << clock_time("0:10") << local_ms(2024, 12, 31, 23, 57, 0) + 500 + tick_lead_ms << day;
    QTest::newRow("clock time just passed: tomorrow")
        << clock_time("21:30") << local_ms(2024, 6, 1, 21, 31, 0) + tick_lead_ms << day;
    QTest::newRow("armed within the stop minute")
        << clock_time("21:30") << local_ms(2024, 6, 1, 21, 30, 20) + 500 + tick_lead_ms << day;
    QTest::newRow("transit of RA 5h35m")
        << transit(5, 35) << local_ms(2009, 4, 18, 15, 26, 0) + tick_lead_ms << day;
    QTest::newRow("transit of RA 0h02m across sidereal 0h")
        << transit(0, 2) << local_ms(2009, 4, 19, 9, 35, 0) + tick_lead_ms << day;
    QTest::newRow("transit west of Greenwich, hours ahead")
        << transit(13, 7, -118.3) << local_ms(2023, 3, 5, 2, 0, 0) + 500 + tick_lead_ms << day;
    QTest::newRow("transit just passed: next sidereal day")
        << transit(5, 34) << local_ms(2009, 4, 18, 15, 29, 10) + tick_lead_ms << day;
    QTest::newRow("1h30m after RA 22h50m, across sidereal 0h")
        << after_transit(22, 50, 1, 30) << local_ms(2009, 4, 19, 10, 8, 0) + tick_lead_ms << day;
    QTest::newRow("150 minutes after RA 23h59m, across local midnight")
        << after_transit(23, 59, 0, 150) << local_ms(2009, 4, 19, 23, 50, 0) + tick_lead_ms << day;
}

void tst_countdown::forecastIsTheTickThatFires_data() { table(); }

void tst_countdown::forecastIsTheTickThatFires()
{
    QFETCH(config_record, config);
    QFETCH(qint64, armed_utc);
    QFETCH(qint64, limit_ms);

    const qint64 fired = firing_tick(config, armed_utc, limit_ms);
    QVERIFY2(fired >= 0, "the controller never fired");
    const qint64 fired_second = fired - ((fired % 1000) + 1000) % 1000;

    // Seen at every tick from arming to the stop (the last ten minutes of
    // ticks when the night is long), the forecast names the firing second.
    const controller_state fresh;
    for (qint64 t = std::max(armed_utc, fired - 600 * 1000); t < fired; t += 500) {
        const std::optional<stop_forecast> f = forecast_stop(t, config.stop_mode, config, fresh);
        QVERIFY2(f, qPrintable(reading_at(t).time_text));
        QVERIFY2(f->stop_utc_ms == fired_second,
                 qPrintable(QStringLiteral("at %1 forecast %2, fired %3")
                                .arg(reading_at(t).time_text, reading_at(f->stop_utc_ms).time_text,
                                     reading_at(fired).time_text)));
        QVERIFY(f->seconds_left * 1000 >= fired_second - t && f->seconds_left * 1000 < fired_second - t + 1000);
    }
    const std::optional<stop_forecast> at_arming = forecast_stop(armed_utc, config.stop_mode, config, fresh);
    QVERIFY(at_arming);
    QCOMPARE(at_arming->stop_utc_ms, fired_second);
    // One tick before the stop the countdown reads 0:00:00 or 0:00:01.
    if (fired - 500 >= armed_utc) {
        const std::optional<stop_forecast> last = forecast_stop(fired - 500, config.stop_mode, config, fresh);
        QVERIFY(last && last->seconds_left <= 1);
    }
}

void tst_countdown::texts()
{
    QCOMPARE(countdown_text(0), QStringLiteral("0:00:00"));
    QCOMPARE(countdown_text(5025), QStringLiteral("1:23:45"));
    QCOMPARE(countdown_text(23 * 3600 + 56 * 60 + 4), QStringLiteral("23:56:04"));
    const qint64 at = local_ms(2024, 6, 1, 23, 41, 5);
    QCOMPARE(window_title(armed_status({at, 5025})), QStringLiteral("Pavlune Ver " PAVLUNE_VERSION " — 停止まで 1:23:45 (23:41 JST)"));
    QCOMPARE(window_title(waiting_status(4)), QStringLiteral("Pavlune Ver " PAVLUNE_VERSION " — 停止まで 0:00:04"));
    QCOMPARE(window_title(auto_stop_status(at + 300, true)), QStringLiteral("Pavlune Ver " PAVLUNE_VERSION " — 自動停止 23:41:05"));
    QCOMPARE(window_title({}), QStringLiteral("Pavlune Ver " PAVLUNE_VERSION ""));
    // Fractions never match a sidereal minute: nothing to count down to.
    QVERIFY(!forecast_stop(at, stop_by::transit, transit(5, 35.5), controller_state{}));
    QVERIFY(!forecast_stop(at, stop_by::clock_time, clock_time("25:00"), controller_state{}));
}

void tst_countdown::titleCountsDownToTheStop_data() { table(); }

// The real window, ticked as its timer ticks: the title counts down to the
// tick that sends the stop, and the stop's time stays in the title.
void tst_countdown::titleCountsDownToTheStop()
{
    QFETCH(config_record, config);
    QFETCH(qint64, armed_utc);
    QFETCH(qint64, limit_ms);

    const qint64 fired = firing_tick(config, armed_utc, limit_ms);
    QVERIFY(fired >= 0);
    test_support::work_folder dir;
    pseudo_terminal pty;
    QVERIFY(pty.ok() && pty.link_as_port(dir.dir(), 1));
    set_clock clock;
    // Long nights start ticking ten minutes before the stop; the title at
    // arming is checked first.
    clock.set_utc_ms(armed_utc);
    auto w = test_support::open_window(config, dir.dir(), clock.source());
    QVERIFY(w);
    w->Timer1->stop();
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    const QString at_arming = w->windowTitle();
    static const QRegularExpression armed(QStringLiteral("^Pavlune Ver 1\\.12 — 停止まで (\\d+):(\\d\\d):(\\d\\d) \\((\\d\\d:\\d\\d) JST\\)$"));
    const QRegularExpressionMatch m = armed.match(at_arming);
    QVERIFY2(m.hasMatch(), qPrintable(at_arming));
    QCOMPARE(m.captured(4), reading_at(fired).time_text.left(5));
    QCOMPARE(first_line(w->Command3->toolTip()), at_arming.mid(at_arming.indexOf(QStringLiteral("停止まで"))));

    if (fired - armed_utc > 600 * 1000)
        clock.set_utc_ms(fired - 600 * 1000);
    // Each tick as the timer runs it, the first at the arming instant.
    QString before;
    for (;;) {
        w->Timer1_Timer();
        test_support::settle(*w);
        if (!w->Label11->text().isEmpty() || clock.utc_ms() >= fired)
            break;
        before = w->windowTitle();
        clock.advance_ms(500);
    }
    QCOMPARE(clock.utc_ms(), fired);
    QCOMPARE(w->Label11->text(), QStringLiteral("停止中"));
    QCOMPARE(pty.read(), stop_bytes);
    if (fired > armed_utc) {
        QVERIFY2(before.endsWith(QStringLiteral("停止まで 0:00:01 (%1 JST)").arg(reading_at(fired).time_text.left(5)))
                     || before.contains(QStringLiteral("停止まで 0:00:00")),
                 qPrintable(before));
    }
    const QString stopped = QStringLiteral("自動停止 ") + reading_at(fired).time_text;
    QCOMPARE(w->windowTitle(), QStringLiteral("Pavlune Ver " PAVLUNE_VERSION " — ") + stopped);
    QCOMPARE(first_line(w->Command3->toolTip()), stopped);
    // It stays for the rest of the night.
    clock.advance_ms(3 * 3600 * 1000);
    w->Timer1_Timer();
    test_support::settle(*w);
    QCOMPARE(w->windowTitle(), QStringLiteral("Pavlune Ver " PAVLUNE_VERSION " — ") + stopped);
}

void tst_countdown::preStopWaitIsShownAndExplained()
{
    test_support::work_folder dir;
    pseudo_terminal pty;
    QVERIFY(pty.ok() && pty.link_as_port(dir.dir(), 1));
    config_record c = clock_time("21:30");
    c.run_command = check_mark::on;
    c.command_line = QStringLiteral("true");
    set_clock clock;
    clock.set_utc_ms(local_ms(2024, 6, 1, 21, 29, 59) + 500 + tick_lead_ms);
    auto w = test_support::open_window(c, dir.dir(), clock.source());
    QVERIFY(w);
    w->set_elapsed_clock(clock.elapsed_source());
    w->Timer1->stop();
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QCOMPARE(w->windowTitle(), QStringLiteral("Pavlune Ver " PAVLUNE_VERSION " — 停止まで 0:00:06 (21:30 JST)"));
    clock.advance_ms(500);
    w->Timer1_Timer();  // 21:30:00.003: the command starts
    test_support::settle(*w);
    QVERIFY(w->stop_under_way());
    QCOMPARE(w->windowTitle(), QStringLiteral("Pavlune Ver " PAVLUNE_VERSION " — 停止まで 0:00:05"));
    for (int left = 5; left >= 1; --left) {
        QCOMPARE(w->windowTitle(), QStringLiteral("Pavlune Ver " PAVLUNE_VERSION " — 停止まで 0:00:0%1").arg(left));
        const QString note = QStringLiteral("停止前のコマンドを実行中です。%1 秒後に追尾を停止します。").arg(left);
        QCOMPARE(w->Command1->toolTip(), note);
        QCOMPARE(w->Command2->toolTip(), note);
        QCOMPARE(first_line(w->Command3->toolTip()), note);
        QCOMPARE(w->Label11->toolTip(), note);
        clock.advance_ms(500);
        w->Timer1_Timer();
        test_support::settle(*w);
        clock.advance_ms(500);
        w->Timer1_Timer();
        test_support::settle(*w);
    }
    QCOMPARE(pty.read_bytes(2), stop_bytes);
    QTRY_COMPARE(w->windowTitle(), QStringLiteral("Pavlune Ver " PAVLUNE_VERSION " — 自動停止 21:30:05"));
    QCOMPARE(w->Command1->toolTip(), QString());
}

void tst_countdown::titleIsPlainWhenDisarmed()
{
    test_support::work_folder dir;
    pseudo_terminal pty;
    QVERIFY(pty.ok() && pty.link_as_port(dir.dir(), 1));
    set_clock clock;
    clock.set_utc_ms(local_ms(2024, 6, 1, 21, 29, 58) + tick_lead_ms);
    auto w = test_support::open_window(clock_time("21:30"), dir.dir(), clock.source());
    QVERIFY(w);
    w->Timer1->stop();
    QCOMPARE(w->windowTitle(), QStringLiteral("Pavlune Ver " PAVLUNE_VERSION ""));

    // Armed and disarmed by hand: plain again, no tooltip.
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QCOMPARE(w->windowTitle(), QStringLiteral("Pavlune Ver " PAVLUNE_VERSION " — 停止まで 0:00:02 (21:30 JST)"));
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QCOMPARE(w->windowTitle(), QStringLiteral("Pavlune Ver " PAVLUNE_VERSION ""));
    QVERIFY2(!w->Command3->toolTip().contains(QStringLiteral("停止まで")), qPrintable(w->Command3->toolTip()));
    clock.advance_ms(500);
    w->Timer1_Timer();
    test_support::settle(*w);
    QCOMPARE(w->windowTitle(), QStringLiteral("Pavlune Ver " PAVLUNE_VERSION ""));

    // After an automatic stop, the next arming replaces the stop's time and
    // disarming leaves the title plain.
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    for (int i = 0; i < 4; ++i) {
        clock.advance_ms(500);
        w->Timer1_Timer();
        test_support::settle(*w);
    }
    QCOMPARE(w->windowTitle(), QStringLiteral("Pavlune Ver " PAVLUNE_VERSION " — 自動停止 21:30:00"));
    w->Text3->setText(QStringLiteral("22:00"));
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QCOMPARE(w->windowTitle(), QStringLiteral("Pavlune Ver " PAVLUNE_VERSION " — 停止まで 0:30:00 (22:00 JST)"));
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QCOMPARE(w->windowTitle(), QStringLiteral("Pavlune Ver " PAVLUNE_VERSION ""));
    QCOMPARE(pty.read(), stop_bytes);
}

QTEST_MAIN(tst_countdown)
#include "tst_countdown.moc"
