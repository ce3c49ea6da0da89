// The stop controller's decisions: the three conditions, the mode-3 target,
// what may be armed, one stop per arming, and the pre-stop wait's second.
#include "control/stop_controller.h"

#include <QTest>

#include <cmath>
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

}  // namespace

class tst_control : public QObject {
    Q_OBJECT

private slots:
    void condition_data();
    void condition();
    void onceArmedStopsOnlyOnce();
    void hugeElapsedTimeStillGivesAMinuteOfTheDay();
    void disarmForgetsTheTransitTarget();
    void arming_data();
    void arming();
    void armingNeedsANumberInEachBoxItUses_data();
    void armingNeedsANumberInEachBoxItUses();
    void preStopWaitSecond_data();
    void preStopWaitSecond();
};

void tst_control::condition_data()
{
    QTest::addColumn<int>("mode");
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
    QFETCH(int, mode);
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
    QVERIFY(c.check_stop(2, config, at_time("12:00:00"), lst(5, 35)));
    // The rest of the minute, while the stop is under way: nothing more.
    QVERIFY(!c.check_stop(2, config, at_time("12:00:00"), lst(5, 35)));
    c.finish_stop();
    c.disarm();
    QVERIFY(!c.check_stop(2, config, at_time("12:00:01"), lst(5, 35)));
    QVERIFY(!c.armed());
    // A new arming is a new stop.
    c.arm();
    QVERIFY(c.check_stop(2, config, at_time("12:00:02"), lst(5, 35)));
}

void tst_control::hugeElapsedTimeStillGivesAMinuteOfTheDay()
{
    // The largest double typed into the elapsed hours: the target must be a
    // minute of the day, or the armed timer would never fire.
    stop_controller c;
    c.arm();
    c.check_stop(3, transit(5, 35, std::numeric_limits<double>::max(), 0), at_time("12:00:00"), lst(0, 0));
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
    QVERIFY(!c.check_stop(3, transit(1, 0, 0, 30), at_time("12:00:00"), lst(2, 0)));
    QCOMPARE(c.state().target_set, 1);
    QCOMPARE(c.state().target_hour, 1.0);
    QCOMPARE(c.state().target_minute, 30.0);
    c.disarm();
    QCOMPARE(c.state().target_set, 0);
    // The RA changed before the next arming: the new target counts.
    c.arm();
    QVERIFY(c.check_stop(3, transit(1, 30, 0, 30), at_time("12:00:00"), lst(2, 0)));
    QCOMPARE(c.state().target_set, 0);
}

void tst_control::arming_data()
{
    QTest::addColumn<int>("mode");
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
    QFETCH(int, mode);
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
    QTest::addColumn<int>("mode");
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
    QTest::newRow("word in the longitude") << 2 << with(2, "abc") << "21:30" << "東経「abc」は数ではありません";
    QTest::newRow("full-width blank in the elapsed minutes") << 3 << with(1, "\u3000") << "21:30" << "経過分が空です";
    QTest::newRow("empty elapsed hours") << 3 << with(0, "") << "21:30" << "経過時間が空です";
    QTest::newRow("mode 2 does not use the elapsed time") << 2 << with(0, "") << "21:30" << "";
    QTest::newRow("mode 1 uses only the stop time") << 1 << QStringList{"", "", "", "", ""} << "21:30" << "";
    QTest::newRow("a number followed by a word is a number") << 2 << with(2, "135E") << "21:30" << "";
    QTest::newRow("full-width numbers") << 3 << QStringList{"１", "３０", "１３９．７４", "５", "３５"} << "21:30" << "";
    QTest::newRow("full-width stop time") << 1 << all << "２１：３０" << "";
    QTest::newRow("full-width stop time out of range") << 1 << all << "２５：００" << "停止時刻「２５：００」";
}

void tst_control::armingNeedsANumberInEachBoxItUses()
{
    QFETCH(int, mode);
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
    const QString message = arming_refusal(mode, c, {typed[0], typed[1], typed[2], typed[3], typed[4]});
    if (refusal.isEmpty())
        QVERIFY2(message.isEmpty(), qPrintable(message));
    else
        QVERIFY2(message.contains(refusal), qPrintable(message));
}

void tst_control::preStopWaitSecond_data()
{
    QTest::addColumn<QString>("time");
    QTest::addColumn<int>("second");
    QTest::newRow("mid-minute") << "21:30:10" << 15;
    QTest::newRow("54 gives 59") << "21:30:54" << 59;
    QTest::newRow("55 wraps to 0") << "21:30:55" << 0;
    QTest::newRow("57 wraps to 2") << "21:30:57" << 2;
}

void tst_control::preStopWaitSecond()
{
    QFETCH(QString, time);
    QFETCH(int, second);
    stop_controller c;
    c.begin_wait(at_time(time));
    QCOMPARE(c.wait_second(), second);
    QVERIFY(!c.wait_over(at_time(time)));
    QVERIFY(c.wait_over(at_time(QStringLiteral("21:31:%1").arg(second, 2, 10, QLatin1Char('0')))));
}

QTEST_GUILESS_MAIN(tst_control)
#include "tst_control.moc"
