// The stop controller's decisions: the three conditions, the mode-3 target,
// what may be armed, one stop per arming and per occurrence of the stop's
// minute, a stop minute passed between two ticks or since the arming, the
// minute a stop names, the pre-stop wait, and the tries of a stop that
// could not be sent.
#include "control/stop_controller.h"
#include "control/stop_retry.h"

#include <QDateTime>
#include <QPoint>
#include <QTest>

#include <cmath>
#include <memory>
#include <limits>

using namespace pavlune;

Q_DECLARE_METATYPE(pavlune::config_record)

namespace {

clock_reading at_time(const QString &hh_mm_ss)
{
    clock_reading r;
    r.date_text = QStringLiteral("2024/06/01");
    r.time_text = hh_mm_ss;
    r.hour = hh_mm_ss.mid(0, 2).toDouble();
    r.minute = hh_mm_ss.mid(3, 2).toDouble();
    r.second = hh_mm_ss.mid(6, 2).toDouble();
    return r;
}

sky_time lst(double hour, double minute)
{
    sky_time s;
    s.lst_whole_hour = hour;
    s.lst_whole_minute = minute;
    s.lst_hours = hour + minute / 60;
    return s;
}

config_record transit(double ra_h, double ra_m, double el_h = 1, double el_m = 30)
{
    config_record c;
    c.ra_hours = ra_h;
    c.ra_minutes = ra_m;
    c.elapsed_hours = el_h;
    c.elapsed_minutes = el_m;
    return c;
}

config_record at_clock(const QString &stop_time)
{
    config_record c;
    c.stop_time = stop_time;
    return c;
}

// A reading of a local date and time, "2024-06-01 21:30:00".
clock_reading local(const char *when)
{
    const QDateTime t = QDateTime::fromString(QString::fromLatin1(when), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    return reading_at(QDateTime(t.date(), t.time(), Qt::UTC).toMSecsSinceEpoch() - local_offset_ms);
}

constexpr double tokyo = 139.74;

// UTC ms of a local date and time, "2024-06-01 13:20:30".
qint64 local_ms(const QString &when)
{
    const QDateTime t = QDateTime::fromString(when, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    return QDateTime(t.date(), t.time(), Qt::UTC).toMSecsSinceEpoch() - local_offset_ms;
}

sky_time sky_of(const clock_reading &r)
{
    return sky_at(r, tokyo);
}

// A stop in the mode's terms at the minute shown at a moment: the clock's
// minute for mode 1, the sidereal minute at Tokyo for 2 and 3 (mode 3 as a
// transit 1 h 30 min before it).
config_record stop_in_minute_of(stop_by mode, qint64 utc_ms)
{
    config_record c;
    c.longitude_east = tokyo;
    const clock_reading r = reading_at(utc_ms);
    c.stop_time = r.time_text.left(5);
    const sky_time s = sky_of(r);
    double minute = s.lst_whole_hour * 60 + s.lst_whole_minute;
    if (mode == stop_by::after_transit) {
        minute = std::fmod(minute - 90 + 1440, 1440);
        c.elapsed_hours = 1;
        c.elapsed_minutes = 30;
    }
    c.ra_hours = std::floor(minute / 60);
    c.ra_minutes = std::fmod(minute, 60);
    return c;
}

// Whether a tick at utc_ms shows the stop's minute.
bool shows_stop_minute(stop_by mode, const config_record &c, qint64 utc_ms)
{
    stop_controller probe;
    probe.arm();
    const clock_reading r = reading_at(utc_ms);
    return probe.check_stop(mode, c, r, sky_of(r));
}

// The first whole second from `from` on whose tick shows the stop's minute.
qint64 first_second_shown(stop_by mode, const config_record &c, qint64 from)
{
    qint64 t = second_start(from);
    while (!shows_stop_minute(mode, c, t))
        t += 1000;
    return t;
}

// A tick each step from `from` to `to` (UTC ms), as the night reads the
// clock and the sky: the first tick that fired, if any.
std::optional<qint64> tick_through(stop_controller &c, stop_by mode, const config_record &config, qint64 from, qint64 to,
                                   qint64 step = 1000)
{
    for (qint64 t = from; t <= to; t += step) {
        const clock_reading r = reading_at(t);
        if (c.check_stop(mode, config, r, sky_of(r)))
            return t;
    }
    return std::nullopt;
}

}  // namespace

class tst_control : public QObject {
    Q_OBJECT

private slots:
    void condition_data();
    void condition();
    void onceArmedStopsOnlyOnce();
    void stoppedMinuteStaysStoppedWhenTheClockIsSetBack_data();
    void stoppedMinuteStaysStoppedWhenTheClockIsSetBack();
    void stoppedOccurrenceNeverStopsAgain_data();
    void stoppedOccurrenceNeverStopsAgain();
    void armingInTheMinutesLastSecondStops_data();
    void armingInTheMinutesLastSecondStops();
    void firedMinuteIsTheOneThatBegan_data();
    void firedMinuteIsTheOneThatBegan();
    void hourAngleStopNamesNoMinute();
    void hugeElapsedTimeStillGivesAMinuteOfTheDay();
    void disarmForgetsTheTransitTarget();
    void arming_data();
    void arming();
    void armingNeedsANumberInEachBoxItUses_data();
    void armingNeedsANumberInEachBoxItUses();
    void minutePassedBetweenTicks_data();
    void minutePassedBetweenTicks();
    void failedStopIsTriedAgain_data();
    void failedStopIsTriedAgain();
    void retryCountsElapsedTimeNotTheWallClock_data();
    void retryCountsElapsedTimeNotTheWallClock();
};

void tst_control::condition_data()
{
    QTest::addColumn<int>("mode_number");
    QTest::addColumn<config_record>("config");
    QTest::addColumn<QString>("time");
    QTest::addColumn<double>("lst_hour");
    QTest::addColumn<double>("lst_minute");
    QTest::addColumn<bool>("fires");

    QTest::newRow("clock time reached") << 1 << at_clock("21:30") << "21:30:00" << 3.0 << 3.0 << true;
    QTest::newRow("clock time, last second of the minute") << 1 << at_clock("21:30") << "21:30:59" << 3.0 << 3.0 << true;
    QTest::newRow("clock time, a second early") << 1 << at_clock("21:30") << "21:29:59" << 3.0 << 3.0 << false;
    QTest::newRow("clock time written H:MM") << 1 << at_clock("9:30") << "09:30:00" << 3.0 << 3.0 << true;
    QTest::newRow("clock time at midnight") << 1 << at_clock("00:00") << "00:00:00" << 3.0 << 3.0 << true;
    QTest::newRow("clock time typed full-width") << 1 << at_clock("２１：３０") << "21:30:00" << 3.0 << 3.0 << true;
    QTest::newRow("transit") << 2 << transit(5, 35) << "12:00:00" << 5.0 << 35.0 << true;
    QTest::newRow("transit, a minute early") << 2 << transit(5, 35) << "12:00:00" << 5.0 << 34.0 << false;
    QTest::newRow("transit hour differs") << 2 << transit(5, 35) << "12:00:00" << 6.0 << 35.0 << false;
    QTest::newRow("after transit, carried into the next day") << 3 << transit(22, 50, 1, 30) << "12:00:00" << 0.0
                                                              << 20.0 << true;
    QTest::newRow("after transit, not at 23:80") << 3 << transit(22, 50, 1, 30) << "12:00:00" << 23.0 << 20.0
                                                 << false;
    QTest::newRow("150 elapsed minutes") << 3 << transit(0, 0, 0, 150) << "12:00:00" << 2.0 << 30.0 << true;
    QTest::newRow("150 elapsed minutes, not an hour early")
        << 3 << transit(0, 0, 0, 150) << "12:00:00" << 1.0 << 30.0 << false;
    QTest::newRow("elapsed 49 h wraps twice") << 3 << transit(23, 59, 49, 1) << "12:00:00" << 1.0 << 0.0 << true;
    QTest::newRow("no mode selected") << 0 << transit(5, 35) << "21:30:00" << 5.0 << 35.0 << false;
    QTest::newRow("a week of elapsed hours") << 3 << transit(5, 35, 7 * 24, 0) << "12:00:00" << 5.0 << 35.0 << true;
    QTest::newRow("elapsed minutes past a day") << 3 << transit(23, 0, 0, 1440 + 90) << "12:00:00" << 0.0 << 30.0 << true;
}

void tst_control::condition()
{
    QFETCH(int, mode_number);  // as the settings number it
    const stop_by mode = stop_by(mode_number);
    QFETCH(config_record, config);
    QFETCH(QString, time);
    QFETCH(double, lst_hour);
    QFETCH(double, lst_minute);
    QFETCH(bool, fires);
    stop_controller c;
    QVERIFY2(!c.check_stop(mode, config, at_time(time), lst(lst_hour, lst_minute)), "fired while idle");
    c.arm();
    QCOMPARE(c.check_stop(mode, config, at_time(time), lst(lst_hour, lst_minute)), fires);
    QCOMPARE(c.stopping(), fires);
}

void tst_control::onceArmedStopsOnlyOnce()
{
    stop_controller c;
    const config_record config = transit(5, 35);
    c.arm();
    QVERIFY(c.check_stop(stop_by::transit, config, local("2024-06-01 12:00:00"), lst(5, 35)));
    // The rest of the minute, while the stop is under way: nothing more.
    QVERIFY(!c.check_stop(stop_by::transit, config, local("2024-06-01 12:00:00"), lst(5, 35)));
    c.finish_stop();
    c.disarm();
    QVERIFY(!c.check_stop(stop_by::transit, config, local("2024-06-01 12:00:01"), lst(5, 35)));
    QVERIFY(!c.armed());
    // Armed again inside the minute that has stopped: that minute stops
    // nothing more. The next sidereal day's is a new stop.
    c.arm();
    QVERIFY(!c.check_stop(stop_by::transit, config, local("2024-06-01 12:00:02"), lst(5, 35)));
    QVERIFY(c.check_stop(stop_by::transit, config, local("2024-06-02 11:56:04"), lst(5, 35)));
}

// Stopped at 21:30:00, the clock then set back (a time sync) to before
// the minute and the next night armed at once: the minute that comes next
// is the one that has stopped already, whether its tick is seen or held up
// past it. Another stop time is another stop.
void tst_control::stoppedMinuteStaysStoppedWhenTheClockIsSetBack_data()
{
    QTest::addColumn<QString>("stop_time");
    QTest::addColumn<QStringList>("ticks");
    QTest::addColumn<int>("fires_at");  // index into ticks; -1 for none

    const QStringList through{"2024-06-01 21:29:50", "2024-06-01 21:30:00", "2024-06-01 21:30:40",
                              "2024-06-01 21:31:00"};
    QTest::newRow("the minute seen again") << "21:30" << through << -1;
    QTest::newRow("held up across the minute") << "21:30" << QStringList{"2024-06-01 21:29:50", "2024-06-01 21:31:10"}
                                               << -1;
    QTest::newRow("the next night's minute") << "21:30" << (through + QStringList{"2024-06-02 21:30:00"}) << 4;
    QTest::newRow("another stop time just ahead") << "21:29" << QStringList{"2024-06-01 21:28:50", "2024-06-01 21:29:00"}
                                                  << 1;
}

void tst_control::stoppedMinuteStaysStoppedWhenTheClockIsSetBack()
{
    QFETCH(QString, stop_time);
    QFETCH(QStringList, ticks);
    QFETCH(int, fires_at);

    stop_controller c;
    c.arm(stop_by::clock_time, at_clock(QStringLiteral("21:30")), local("2024-06-01 21:29:00"), lst(0, 0));
    QVERIFY(c.check_stop(stop_by::clock_time, at_clock(QStringLiteral("21:30")), local("2024-06-01 21:30:00"), lst(0, 0)));
    c.finish_stop();
    c.disarm();

    // Set back 40 s and armed again at once.
    const config_record config = at_clock(stop_time);
    c.arm(stop_by::clock_time, config, local("2024-06-01 21:29:20"), lst(0, 0));
    for (int i = 0; i < ticks.size(); ++i) {
        const bool fired = c.check_stop(stop_by::clock_time, config, local(ticks[i].toLatin1().constData()), lst(0, 0));
        QVERIFY2(fired == (i == fires_at), qPrintable(ticks[i]));
        if (fired)
            break;
    }
}

// A stop in the minute near 13:20 on June 1st, then the clock set back
// (a time sync, by hand) by as much as most of a day: that occurrence of
// the minute never stops again, armed again since or not; the next day's
// does. Armed again: at once after the stop (the next night's arming), after
// the step, without a moment, not at all (only the stop's end), or by a
// program that took the night up from disk. Held: the tick after the step
// comes only after the minute.
void tst_control::stoppedOccurrenceNeverStopsAgain_data()
{
    QTest::addColumn<int>("mode_number");
    QTest::addColumn<int>("set_back_s");
    QTest::addColumn<QString>("armed_again");
    QTest::addColumn<bool>("held");

    for (const int mode : {1, 2})
        for (const int back : {30, 150, 20 * 60, 23 * 3600})
            QTest::newRow(qPrintable(QStringLiteral("mode %1, set back %2 s, armed again at once").arg(mode).arg(back)))
                << mode << back << "at once" << false;
    QTest::newRow("mode 3, set back 150 s, armed again at once") << 3 << 150 << "at once" << false;
    for (const int mode : {1, 3})
        for (const char *how : {"after the step", "without a moment", "not at all", "taken up"})
            QTest::newRow(qPrintable(QStringLiteral("mode %1, set back 150 s, armed again %2").arg(mode).arg(QLatin1String(how))))
                << mode << 150 << how << false;
    QTest::newRow("mode 1, set back 23 h, taken up") << 1 << 23 * 3600 << "taken up" << false;
    QTest::newRow("mode 2, set back 23 h, taken up") << 2 << 23 * 3600 << "taken up" << false;
    QTest::newRow("mode 1, set back 150 s, held across") << 1 << 150 << "at once" << true;
    QTest::newRow("mode 2, set back 20 min, held across") << 2 << 20 * 60 << "at once" << true;
    QTest::newRow("mode 2, set back 23 h, held across") << 2 << 23 * 3600 << "at once" << true;
}

void tst_control::stoppedOccurrenceNeverStopsAgain()
{
    QFETCH(int, mode_number);  // as the settings number it
    const stop_by mode = stop_by(mode_number);
    QFETCH(int, set_back_s);
    QFETCH(QString, armed_again);
    QFETCH(bool, held);

    const config_record config = stop_in_minute_of(mode, local_ms(QStringLiteral("2024-06-01 13:20:30")));
    const qint64 start = local_ms(QStringLiteral("2024-06-01 13:17:00"));
    stop_controller first;
    first.arm(mode, config, reading_at(start), sky_of(reading_at(start)));
    const std::optional<qint64> stop = tick_through(first, mode, config, start + 1000, start + 5 * 60000);
    QVERIFY(stop);
    QVERIFY(!first.late_by_s());
    first.finish_stop();

    const qint64 press = *stop + 1000;
    const qint64 back = *stop + 2000 - qint64(set_back_s) * 1000;
    stop_controller taken;
    stop_controller &c = armed_again == QLatin1String("taken up") ? taken : first;
    if (armed_again == QLatin1String("taken up")) {
        taken.remember_stop(mode, config, reading_at(*stop), sky_of(reading_at(*stop)));
        taken.arm(mode, config, reading_at(press), sky_of(reading_at(press)));
    } else if (armed_again == QLatin1String("at once")) {
        first.disarm();
        first.arm(mode, config, reading_at(press), sky_of(reading_at(press)));
    } else if (armed_again == QLatin1String("after the step")) {
        first.disarm();
        first.arm(mode, config, reading_at(back), sky_of(reading_at(back)));
    } else if (armed_again == QLatin1String("without a moment")) {
        first.disarm();
        first.arm();
    }

    // The first tick after the step: the occurrence ahead is the stopped
    // one, and the countdown is told when it began.
    const clock_reading r = reading_at(back);
    QVERIFY(!c.check_stop(mode, config, r, sky_of(r)));
    QCOMPARE(c.state().occurrence_stopped, 1);
    QVERIFY2(std::llabs(c.state().stopped_began_utc_ms - *stop) < (mode == stop_by::clock_time ? 1 : 2000),
             qPrintable(reading_at(c.state().stopped_began_utc_ms).time_text));
    // On past the stopped minute, tick by tick or held across it.
    const qint64 past = *stop + 180000;
    const std::optional<qint64> again = tick_through(c, mode, config, back + 1000, past, held ? past - back - 1000 : 1000);
    QVERIFY2(!again, again ? qPrintable(reading_at(*again).time_text) : "");
    QCOMPARE(c.state().occurrence_stopped, 0);

    // The next day's occurrence stops, on time.
    const qint64 day = mode == stop_by::clock_time ? qint64(86400000) : std::llround(86400000 / sidereal_rate);
    const std::optional<qint64> next = tick_through(c, mode, config, *stop + day - 120000, *stop + day + 120000);
    QVERIFY(next);
    QVERIFY2(std::llabs(*next - (*stop + day)) <= 1000, qPrintable(reading_at(*next).time_text));
    QVERIFY(!c.late_by_s());
}

// Armed in the last second of the stop's minute, the first tick coming
// only after the minute (a slow probe of the mount between the press and
// the tick): it stops at once, late from the minute's beginning. Ticks fed
// while idle, one of them after the press, change nothing; an occurrence
// that has stopped already stops nothing more.
void tst_control::armingInTheMinutesLastSecondStops_data()
{
    QTest::addColumn<int>("mode_number");
    QTest::addColumn<int>("tick_after_ms");  // the first tick, after the press
    QTest::addColumn<QString>("before");     // "", "idle ticks", "stopped"
    QTest::addColumn<bool>("fires");
    QTest::addColumn<bool>("late");

    QTest::newRow("clock, tick in the same second") << 1 << 300 << "" << true << false;
    for (const int mode : {1, 2, 3})
        for (const int after : {500, 1000, 2000})
            QTest::newRow(qPrintable(QStringLiteral("mode %1, tick %2 ms later").arg(mode).arg(after)))
                << mode << after << "" << true << true;
    QTest::newRow("clock, idle ticks before the arming") << 1 << 1000 << "idle ticks" << true << true;
    QTest::newRow("transit, idle ticks before the arming") << 2 << 2000 << "idle ticks" << true << true;
    QTest::newRow("clock, the minute stopped already") << 1 << 1000 << "stopped" << false << false;
    QTest::newRow("transit, the minute stopped already") << 2 << 2000 << "stopped" << false << false;
}

void tst_control::armingInTheMinutesLastSecondStops()
{
    QFETCH(int, mode_number);  // as the settings number it
    const stop_by mode = stop_by(mode_number);
    QFETCH(int, tick_after_ms);
    QFETCH(QString, before);
    QFETCH(bool, fires);
    QFETCH(bool, late);

    const config_record config = stop_in_minute_of(mode, local_ms(QStringLiteral("2024-06-01 13:20:30")));
    const qint64 began = first_second_shown(mode, config, local_ms(QStringLiteral("2024-06-01 13:18:00")));
    // Half a second into the minute's last whole second.
    qint64 last = began;
    while (shows_stop_minute(mode, config, last + 1000))
        last += 1000;
    const qint64 press = last + 500;

    stop_controller c;
    if (before == QLatin1String("idle ticks")) {
        // Fed every tick while idle, one of them after the press and past
        // the minute, before the arming is made.
        QVERIFY(!tick_through(c, mode, config, press - 3500, press + 600, 500));
    } else if (before == QLatin1String("stopped")) {
        c.arm(mode, config, reading_at(began - 30000), sky_of(reading_at(began - 30000)));
        QCOMPARE(tick_through(c, mode, config, began - 29000, began), std::optional<qint64>(began));
        c.finish_stop();
        c.disarm();
    }
    const clock_reading at_press = reading_at(press);
    c.arm(mode, config, at_press, sky_of(at_press));
    const clock_reading tick = reading_at(press + tick_after_ms);
    QCOMPARE(c.check_stop(mode, config, tick, sky_of(tick)), fires);
    if (!fires)
        return;
    QCOMPARE(bool(c.late_by_s()), late);
    QCOMPARE(c.late_report().contains(QStringLiteral("遅れました")), late);
    QVERIFY(c.fired());
    QVERIFY2(std::llabs(c.fired()->began_utc_ms - began) < (mode == stop_by::clock_time ? 1 : 2000),
             qPrintable(reading_at(c.fired()->began_utc_ms).time_text));
    if (late)
        QVERIFY2(std::fabs(*c.late_by_s() * 1000 - (second_start(press + tick_after_ms) - c.fired()->began_utc_ms)) < 1,
                 qPrintable(QString::number(*c.late_by_s())));
}

// After a firing, the minute that fired and when it began, as the night's
// summary names them; the lateness counts from the same beginning. The
// moments are seconds from the stop minute's beginning.
void tst_control::firedMinuteIsTheOneThatBegan_data()
{
    QTest::addColumn<int>("mode_number");
    QTest::addColumn<QString>("minute_of");  // a moment inside the stop's minute
    QTest::addColumn<int>("before_s");       // the previous tick
    QTest::addColumn<int>("after_s");        // the tick that fires
    QTest::addColumn<QString>("text");       // empty: "恒星時 " and the target

    QTest::newRow("clock stepped 300 s across 13:26") << 1 << "2024-06-01 13:26:30" << -15 << 285 << "13:26 JST";
    QTest::newRow("clock, in the minute") << 1 << "2024-06-01 13:26:30" << -1 << 0 << "13:26 JST";
    QTest::newRow("clock, across midnight") << 1 << "2024-06-02 00:05:30" << -900 << 900 << "00:05 JST";
    QTest::newRow("transit stepped 300 s across") << 2 << "2024-06-01 13:26:30" << -15 << 285 << "";
    QTest::newRow("transit, in the minute") << 2 << "2024-06-01 13:26:30" << -1 << 0 << "";
    QTest::newRow("after transit, asleep an hour") << 3 << "2024-06-01 13:26:30" << -100 << 3500 << "";
}

void tst_control::firedMinuteIsTheOneThatBegan()
{
    QFETCH(int, mode_number);  // as the settings number it
    const stop_by mode = stop_by(mode_number);
    QFETCH(QString, minute_of);
    QFETCH(int, before_s);
    QFETCH(int, after_s);
    QFETCH(QString, text);

    const qint64 inside = local_ms(minute_of);
    const config_record config = stop_in_minute_of(mode, inside);
    const qint64 began = first_second_shown(mode, config, inside - 61000);
    if (text.isEmpty()) {
        const double target = mode == stop_by::after_transit ? std::fmod(config.ra_hours * 60 + config.ra_minutes + 90, 1440)
                                                         : config.ra_hours * 60 + config.ra_minutes;
        text = QStringLiteral("恒星時 %1:%2").arg(int(target) / 60, 2, 10, QLatin1Char('0')).arg(int(target) % 60, 2, 10, QLatin1Char('0'));
    }
    stop_controller c;
    const clock_reading then = reading_at(began + before_s * 1000);
    c.arm(mode, config, then, sky_of(then));
    const clock_reading now = reading_at(began + after_s * 1000);
    QVERIFY(c.check_stop(mode, config, now, sky_of(now)));
    QVERIFY(c.fired());
    QCOMPARE(c.fired()->text, text);
    // The clock's minute begins on its second; a sidereal one within two
    // seconds before the first tick that shows it (whole seconds read, the
    // Julian Day cut).
    QVERIFY2(c.fired()->began_utc_ms <= began && c.fired()->began_utc_ms > began - (mode == stop_by::clock_time ? 1 : 2000),
             qPrintable(QString::number(began - c.fired()->began_utc_ms)));
    QCOMPARE(utc_ms_of_local_seconds(c.fired()->began_local_s), c.fired()->began_utc_ms);
    if (after_s < 60 / sidereal_rate) {
        QVERIFY(!c.late_by_s());
        return;
    }
    QVERIFY(c.late_by_s());
    QVERIFY2(std::fabs(*c.late_by_s() * 1000 - (began + after_s * 1000 - c.fired()->began_utc_ms)) < 1,
             qPrintable(QString::number(*c.late_by_s())));
    if (mode == stop_by::clock_time)
        QCOMPARE(*c.late_by_s(), double(after_s));
    QVERIFY2(c.late_report().contains(text.left(5) == QStringLiteral("恒星時 ") ? text.mid(4, 5) : text.left(5)),
             qPrintable(c.late_report()));
}

void tst_control::hourAngleStopNamesNoMinute()
{
    // A clock stop fired first, then the telescope's hour angle: no minute
    // is left over from the clock stop.
    config_record config = stop_in_minute_of(stop_by::clock_time, local_ms(QStringLiteral("2024-06-01 13:26:30")));
    config.hour_angle_limit = 30;
    stop_controller c;
    c.arm();
    const clock_reading r = reading_at(local_ms(QStringLiteral("2024-06-01 13:26:00")));
    QVERIFY(c.check_stop(stop_by::clock_time, config, r, sky_of(r)));
    QVERIFY(c.fired());
    c.finish_stop();
    c.disarm();
    c.arm();
    QVERIFY(c.check_stop(stop_by::hour_angle, config, r, sky_of(r), 1.0));
    QVERIFY(!c.fired());
    QVERIFY(!c.late_by_s());
}

void tst_control::hugeElapsedTimeStillGivesAMinuteOfTheDay()
{
    // The largest double typed into the elapsed hours: the target must be a
    // minute of the day, or the armed timer would never fire.
    stop_controller c;
    c.arm();
    c.check_stop(stop_by::after_transit, transit(5, 35, std::numeric_limits<double>::max(), 0), at_time("12:00:00"), lst(0, 0));
    const controller_state &s = c.state();
    QVERIFY2(s.target_hour >= 0 && s.target_hour < 24 && std::floor(s.target_hour) == s.target_hour,
             qPrintable(QString::number(s.target_hour)));
    QVERIFY2(s.target_minute >= 0 && s.target_minute < 60 && std::floor(s.target_minute) == s.target_minute,
             qPrintable(QString::number(s.target_minute)));
}

void tst_control::disarmForgetsTheTransitTarget()
{
    stop_controller c;
    c.clear_target();
    c.arm();
    QVERIFY(!c.check_stop(stop_by::after_transit, transit(1, 0, 0, 30), at_time("12:00:00"), lst(2, 0)));
    QCOMPARE(c.state().target_set, 1);
    QCOMPARE(c.state().target_hour, 1.0);
    QCOMPARE(c.state().target_minute, 30.0);
    c.disarm();
    QCOMPARE(c.state().target_set, 0);
    // The RA changed before the next arming: the new target counts.
    c.arm();
    QVERIFY(c.check_stop(stop_by::after_transit, transit(1, 30, 0, 30), at_time("12:00:00"), lst(2, 0)));
    QCOMPARE(c.state().target_set, 0);
}

void tst_control::arming_data()
{
    QTest::addColumn<int>("mode_number");
    QTest::addColumn<config_record>("config");
    QTest::addColumn<QString>("refusal");  // a part of the message, empty when arming is allowed

    QTest::newRow("clock time") << 1 << at_clock("21:30") << "";
    QTest::newRow("clock time H:MM") << 1 << at_clock("9:30") << "";
    QTest::newRow("clock time 24:00") << 1 << at_clock("24:00") << "停止時刻「24:00」";
    QTest::newRow("clock time with a blank") << 1 << at_clock(" 21:30") << "停止時刻「 21:30」";
    QTest::newRow("clock time without colon") << 1 << at_clock("2130") << "停止時刻「2130」";
    QTest::newRow("clock time 12:60") << 1 << at_clock("12:60") << "停止時刻";
    QTest::newRow("transit") << 2 << transit(23, 59) << "";
    QTest::newRow("RA hours 24") << 2 << transit(24, 0) << "赤経の時「24」";
    QTest::newRow("RA hours with a fraction") << 2 << transit(5.5, 0) << "赤経の時「5.5」";
    QTest::newRow("RA hours negative") << 3 << transit(-1, 0) << "赤経の時「-1」";
    QTest::newRow("RA minutes 60") << 2 << transit(5, 60) << "赤経の分「60」";
    QTest::newRow("RA minutes with a fraction") << 3 << transit(5, 35.5) << "赤経の分「35.5」";
    QTest::newRow("elapsed time checked only in mode 3") << 2 << transit(5, 35, -1, 0.5) << "";
    QTest::newRow("elapsed hours negative") << 3 << transit(5, 35, -1, 0) << "経過時間「-1」";
    QTest::newRow("elapsed minutes with a fraction") << 3 << transit(5, 35, 1, 0.5) << "経過分「0.5」";
    QTest::newRow("elapsed minutes beyond an hour") << 3 << transit(5, 35, 0, 150) << "";
    QTest::newRow("no mode selected") << 0 << config_record{} << "選んでください";
}

void tst_control::arming()
{
    QFETCH(int, mode_number);  // as the settings number it
    const stop_by mode = stop_by(mode_number);
    QFETCH(config_record, config);
    QFETCH(QString, refusal);
    const QString message = arming_refusal(mode, config);
    if (refusal.isEmpty())
        QVERIFY2(message.isEmpty(), qPrintable(message));
    else
        QVERIFY2(message.contains(refusal), qPrintable(message));
}

void tst_control::armingNeedsANumberInEachBoxItUses_data()
{
    QTest::addColumn<int>("mode_number");
    QTest::addColumn<QStringList>("typed");  // elapsed hours, minutes, longitude, RA hours, minutes
    QTest::addColumn<QString>("stop_time");
    QTest::addColumn<QString>("refusal");  // a part of the message, empty when arming is allowed

    const QStringList all = {"1", "30", "140", "5", "35"};
    auto with = [&](int index, const QString &text) {
        QStringList t = all;
        t[index] = text;
        return t;
    };
    QTest::newRow("every box holds a number") << 3 << all << "21:30" << "";
    QTest::newRow("empty RA hours") << 2 << with(3, "") << "21:30" << "赤経の時が空です";
    QTest::newRow("word in the RA minutes") << 3 << with(4, "abc") << "21:30" << "赤経の分「abc」は数ではありません";
    QTest::newRow("word in the longitude") << 2 << with(2, "abc") << "21:30" << "観測地の東経「abc」は経度として読めません";
    QTest::newRow("longitude in degrees and minutes") << 2 << with(2, "139度44分") << "21:30" << "";
    QTest::newRow("degrees and minutes run together") << 1 << with(2, "13944") << "21:30" << "観測地の東経「13944」は -180 度から 180 度の範囲外";
    QTest::newRow("full-width blank in the elapsed minutes") << 3 << with(1, "\u3000") << "21:30" << "経過分が空です";
    QTest::newRow("empty elapsed hours") << 3 << with(0, "") << "21:30" << "経過時間が空です";
    QTest::newRow("mode 2 does not use the elapsed time") << 2 << with(0, "") << "21:30" << "";
    QTest::newRow("mode 1 uses the stop time and the longitude") << 1 << QStringList{"", "", "140", "", ""} << "21:30" << "";
    QTest::newRow("mode 1 with no longitude") << 1 << QStringList{"", "", "", "", ""} << "21:30" << "観測地の東経が空です";
    QTest::newRow("a number followed by a word is a number") << 2 << with(2, "135E") << "21:30" << "";
    QTest::newRow("full-width numbers") << 3 << QStringList{"１", "３０", "１３９．７４", "５", "３５"} << "21:30" << "";
    QTest::newRow("full-width stop time") << 1 << all << "２１：３０" << "";
    QTest::newRow("full-width stop time out of range") << 1 << all << "２５：００" << "停止時刻「２５：００」";
}

void tst_control::armingNeedsANumberInEachBoxItUses()
{
    QFETCH(int, mode_number);  // as the settings number it
    const stop_by mode = stop_by(mode_number);
    QFETCH(QStringList, typed);
    QFETCH(QString, stop_time);
    QFETCH(QString, refusal);
    // The record as the window fills it: the lenient reading of each box.
    config_record c = at_clock(stop_time);
    c.elapsed_hours = lenient_number(typed[0]);
    c.elapsed_minutes = lenient_number(typed[1]);
    c.longitude_east = lenient_number(typed[2]);
    c.ra_hours = lenient_number(typed[3]);
    c.ra_minutes = lenient_number(typed[4]);
    const QString message = arming_refusal(mode, c, {typed[0], typed[1], typed[2], typed[3], typed[4], {}});
    if (refusal.isEmpty())
        QVERIFY2(message.isEmpty(), qPrintable(message));
    else
        QVERIFY2(message.contains(refusal), qPrintable(message));
}

void tst_control::minutePassedBetweenTicks_data()
{
    QTest::addColumn<int>("mode_number");
    QTest::addColumn<config_record>("config");
    QTest::addColumn<QString>("before");  // the previous tick (or the arming)
    QTest::addColumn<QString>("after");   // this tick
    QTest::addColumn<QPoint>("lst_before");  // sidereal hour and minute shown
    QTest::addColumn<QPoint>("lst_after");
    QTest::addColumn<bool>("fires");
    QTest::addColumn<double>("late_s");  // -1: in its minute, not late

    const config_record at_2130 = at_clock("21:30");
    const QPoint any(3, 3);
    QTest::newRow("clock: next tick in the minute") << 1 << at_2130 << "2024-06-01 21:29:59" << "2024-06-01 21:30:00"
                                                    << any << any << true << -1.0;
    QTest::newRow("clock: step lands inside the minute") << 1 << at_2130 << "2024-06-01 21:29:50"
                                                         << "2024-06-01 21:30:40" << any << any << true << -1.0;
    QTest::newRow("clock: step over the minute") << 1 << at_2130 << "2024-06-01 21:29:50" << "2024-06-01 21:42:10"
                                                 << any << any << true << 730.0;
    QTest::newRow("clock: frozen to the minute's last second") << 1 << at_2130 << "2024-06-01 21:10:00"
                                                               << "2024-06-01 21:30:59" << any << any << true << -1.0;
    QTest::newRow("clock: frozen to the next minute") << 1 << at_2130 << "2024-06-01 21:29:59"
                                                      << "2024-06-01 21:31:00" << any << any << true << 60.0;
    QTest::newRow("clock: woke before the minute") << 1 << at_2130 << "2024-06-01 20:00:00" << "2024-06-01 21:29:59"
                                                   << any << any << false << -1.0;
    // Ticked there, it fires in its minute; armed there, the minute has not
    // been looked at and fires late.
    QTest::newRow("clock: the previous moment in the minute's last second")
        << 1 << at_2130 << "2024-06-01 21:30:59" << "2024-06-01 21:31:00" << any << any << true << 60.0;
    QTest::newRow("clock: stepped back over the minute") << 1 << at_2130 << "2024-06-01 21:42:00"
                                                         << "2024-06-01 21:20:00" << any << any << false << -1.0;
    QTest::newRow("clock: across midnight") << 1 << at_clock("0:05") << "2024-06-01 23:50:00" << "2024-06-02 00:20:00"
                                            << any << any << true << 900.0;
    QTest::newRow("clock: exactly a day later, a minute past") << 1 << at_2130 << "2024-06-01 21:31:00"
                                                               << "2024-06-02 21:31:00" << any << any << true << 60.0;
    QTest::newRow("clock: three days later") << 1 << at_2130 << "2024-06-01 22:00:00" << "2024-06-04 20:00:00"
                                             << any << any << true << 81000.0;

    const config_record ra_0535 = transit(5, 35);
    QTest::newRow("transit: next tick in the minute") << 2 << ra_0535 << "2024-06-01 12:00:00" << "2024-06-01 12:00:01"
                                                      << QPoint(5, 34) << QPoint(5, 35) << true << -1.0;
    QTest::newRow("transit: frozen over the minute") << 2 << ra_0535 << "2024-06-01 12:00:00" << "2024-06-01 12:10:00"
                                                     << QPoint(5, 30) << QPoint(5, 40) << true << 300 / sidereal_rate;
    QTest::newRow("transit: stepped back") << 2 << ra_0535 << "2024-06-01 12:10:00" << "2024-06-01 12:00:00"
                                           << QPoint(5, 40) << QPoint(5, 30) << false << -1.0;
    // 86100 s carry the sidereal time 1438.9 minutes on: 05:36 to 05:34.
    QTest::newRow("transit: nearly a sidereal day, minute still ahead")
        << 2 << ra_0535 << "2024-06-01 12:00:00" << "2024-06-02 11:55:00" << QPoint(5, 36) << QPoint(5, 34) << false
        << -1.0;
    // A clock day is longer than a sidereal one: every sidereal minute passed.
    QTest::newRow("transit: a day asleep") << 2 << ra_0535 << "2024-06-01 12:00:00" << "2024-06-02 12:00:00"
                                           << QPoint(5, 36) << QPoint(5, 39) << true << 240 / sidereal_rate;
    QTest::newRow("after transit: mended target 00:20 passed") << 3 << transit(22, 50, 1, 30) << "2024-06-01 12:00:00"
                                                               << "2024-06-01 12:30:00" << QPoint(23, 59)
                                                               << QPoint(0, 29) << true << 540 / sidereal_rate;
    QTest::newRow("after transit: 150 minutes, not yet") << 3 << transit(0, 0, 0, 150) << "2024-06-01 12:00:00"
                                                         << "2024-06-01 12:20:00" << QPoint(2, 5) << QPoint(2, 25)
                                                         << false << -1.0;
}

void tst_control::minutePassedBetweenTicks()
{
    QFETCH(int, mode_number);  // as the settings number it
    const stop_by mode = stop_by(mode_number);
    QFETCH(config_record, config);
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(QPoint, lst_before);
    QFETCH(QPoint, lst_after);
    QFETCH(bool, fires);
    QFETCH(double, late_s);

    // Both ways the previous moment is known: a tick, and the arming.
    for (const bool armed_then : {false, true}) {
        stop_controller c;
        const clock_reading then = local(before.toLatin1().constData());
        if (armed_then) {
            c.arm(mode, config, then, lst(lst_before.x(), lst_before.y()));
        } else {
            c.arm();
            if (c.check_stop(mode, config, then, lst(lst_before.x(), lst_before.y())))
                continue;  // that tick was in the minute itself
        }
        const bool fired = c.check_stop(mode, config, local(after.toLatin1().constData()), lst(lst_after.x(), lst_after.y()));
        QCOMPARE(fired, fires);
        if (late_s < 0) {
            QVERIFY2(!c.late_by_s() && c.late_report().isEmpty(), qPrintable(c.late_report()));
        } else {
            QVERIFY(c.late_by_s());
            QVERIFY2(qAbs(*c.late_by_s() - late_s) < 0.5, qPrintable(QString::number(*c.late_by_s())));
            QVERIFY2(c.late_report().contains(QStringLiteral("遅れました")), qPrintable(c.late_report()));
        }
    }
}

void tst_control::failedStopIsTriedAgain_data()
{
    QTest::addColumn<int>("failing_tries");  // tries that fail before one goes through; -1: none does
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("tries");
    QTest::addColumn<QString>("words");
    QTest::newRow("third try goes through") << 2 << int(stop_retry::state::sent) << 3 << "3 回目";
    QTest::newRow("never goes through: ten minutes") << -1 << int(stop_retry::state::given_up) << 121 << "121 回";
}

void tst_control::failedStopIsTriedAgain()
{
    QFETCH(int, failing_tries);
    QFETCH(int, state);
    QFETCH(int, tries);
    QFETCH(QString, words);
    const qint64 t0 = QDateTime(QDate(2024, 6, 1), QTime(12, 30, 5), Qt::UTC).toMSecsSinceEpoch();  // 21:30:05 local
    auto elapsed = std::make_shared<qint64>(0);
    stop_retry r([elapsed] { return *elapsed; });
    r.begin(t0, QStringLiteral("ポート COM1 (/dev/ttyUSB0) に送れません"));
    QVERIFY(r.active());
    QVERIFY(r.report_text().contains(QStringLiteral("21:30:05")));
    QVERIFY(r.report_text().contains(QStringLiteral("21:40:05 まで")));
    QVERIFY(r.report_text().contains(QStringLiteral("追尾を続けているかもしれません")));
    QVERIFY(r.report_text().contains(QStringLiteral("/dev/ttyUSB0")));
    qint64 now = t0;
    while (r.active()) {
        *elapsed += stop_retry::interval_ms - 500;
        QVERIFY(!r.due());
        *elapsed += 500;
        now += stop_retry::interval_ms;
        QVERIFY(r.due());
        r.trying(now);
        QVERIFY2(!r.due(), "a second try while one is under way");
        const bool fails = failing_tries < 0 || r.tries() <= failing_tries;
        r.tried(now + 300, fails ? QStringLiteral("まだ送れません") : QString());
        QVERIFY(now - t0 <= stop_retry::give_up_after_ms);
    }
    QCOMPARE(int(r.current()), state);
    QCOMPARE(r.tries(), tries);
    QVERIFY2(r.report_text().contains(words), qPrintable(r.report_text()));
    *elapsed += 60000;
    QVERIFY(!r.due());
}

// A time sync steps the wall clock during the tries: forward by 15
// minutes, or back by an hour. The tries still come every five seconds of
// elapsed time and end after ten minutes of it, 121 in all; the report's
// end time follows the clock as it now reads.
void tst_control::retryCountsElapsedTimeNotTheWallClock_data()
{
    QTest::addColumn<qint64>("step_ms");
    QTest::addColumn<QString>("until");
    QTest::newRow("clock stepped 15 min forward") << qint64(15 * 60 * 1000) << QStringLiteral("21:55:05");
    QTest::newRow("clock set back an hour") << qint64(-3600 * 1000) << QStringLiteral("20:40:05");
}

void tst_control::retryCountsElapsedTimeNotTheWallClock()
{
    QFETCH(qint64, step_ms);
    QFETCH(QString, until);
    const qint64 t0 = QDateTime(QDate(2024, 6, 1), QTime(12, 30, 5), Qt::UTC).toMSecsSinceEpoch();  // 21:30:05 local
    auto elapsed = std::make_shared<qint64>(0);
    stop_retry r([elapsed] { return *elapsed; });
    r.begin(t0, QStringLiteral("x"));
    *elapsed += 5000;
    QVERIFY(r.due());
    r.trying(t0 + 5000);
    r.tried(t0 + 5100, QStringLiteral("x"));
    // The step, just after that try: no try is due for it, none is lost.
    *elapsed += 100;
    QVERIFY(!r.due());
    *elapsed += 4900;
    QVERIFY(r.due());
    qint64 now = t0 + 10000 + step_ms;
    r.trying(now);
    r.tried(now, QStringLiteral("x"));
    QCOMPARE(r.current(), stop_retry::state::trying);
    QVERIFY2(r.report_text().contains(until + QStringLiteral(" まで")), qPrintable(r.report_text()));
    while (r.active()) {
        *elapsed += stop_retry::interval_ms;
        now += stop_retry::interval_ms;
        QVERIFY(r.due());
        r.trying(now);
        r.tried(now, QStringLiteral("x"));
    }
    QCOMPARE(r.current(), stop_retry::state::given_up);
    QCOMPARE(r.tries(), 121);
    QCOMPARE(*elapsed, stop_retry::give_up_after_ms);

    // Pressing a button ends the tries and says which.
    stop_retry pressed([elapsed] { return *elapsed; });
    pressed.begin(t0, QStringLiteral("x"));
    pressed.end_by_user(t0 + 1000, QStringLiteral("追尾開始"));
    QVERIFY(!pressed.active());
    *elapsed += 60000;
    QVERIFY(!pressed.due());
    QVERIFY(pressed.report_text().contains(QStringLiteral("「追尾開始」")));
}

QTEST_GUILESS_MAIN(tst_control)
#include "tst_control.moc"
