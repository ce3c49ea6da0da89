// The telescope's hour angle: its wrap about the meridian, the texts, the
// right ascension rounded for the boxes, the time to the limit against the
// ticks' own sidereal time, at any longitude, and the stop controller's
// decision on it.
#include "control/hour_angle.h"
#include "control/stop_controller.h"
#include "sky/clock.h"
#include "sky/sidereal.h"

#include <QDateTime>
#include <QTest>

using namespace pavlune;

namespace {

qint64 local_ms(int y, int mo, int d, int h, int mi, int s)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC).toMSecsSinceEpoch() - local_offset_ms;
}

// The hour angle a tick at utc_ms sees for a telescope at ra_hours.
double tick_hour_angle(qint64 utc_ms, double longitude_east, double ra_hours)
{
    const sky_time s = sky_at(reading_at(utc_ms), longitude_east);
    return hour_angle_hours(s.lst_hours, ra_hours);
}

}  // namespace

class tst_hour_angle : public QObject {
    Q_OBJECT

private slots:
    void wrapsAboutTheMeridian_data();
    void wrapsAboutTheMeridian();
    void rightAscensionForTheBoxes_data();
    void rightAscensionForTheBoxes();
    void forecastMeetsTheTickThatStops_data();
    void forecastMeetsTheTickThatStops();
    void limitOutOfReachHasNoForecast();
    void controllerStopsAtTheLimitOnce();
    void armingChecksTheLimit_data();
    void armingChecksTheLimit();
};

void tst_hour_angle::wrapsAboutTheMeridian_data()
{
    QTest::addColumn<double>("lst");
    QTest::addColumn<double>("ra");
    QTest::addColumn<double>("hour_angle");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("seconds_text");
    QTest::newRow("west of the meridian") << 6.0 << 5.5 << 0.5 << "+0:30" << "+0:30:00";
    QTest::newRow("east of it") << 5.0 << 5.5 << -0.5 << "-0:30" << "-0:30:00";
    QTest::newRow("across 0 h of sidereal time, west") << 0.25 << 23.75 << 0.5 << "+0:30" << "+0:30:00";
    QTest::newRow("across 0 h of sidereal time, east") << 23.75 << 0.25 << -0.5 << "-0:30" << "-0:30:00";
    QTest::newRow("on the meridian") << 12.0 << 12.0 << 0.0 << "+0:00" << "+0:00:00";
    QTest::newRow("a hair east rounds to the meridian, unsigned") << 5.0 << 5.0001 << -0.0001 << "+0:00" << "+0:00:00";
    QTest::newRow("under the pole: +12 h, not -12 h") << 18.0 << 6.0 << 12.0 << "+12:00" << "+12:00:00";
    QTest::newRow("past -12 h wraps to the west") << 6.0 << 18.01 << 11.99 << "+11:59" << "+11:59:24";
}

void tst_hour_angle::wrapsAboutTheMeridian()
{
    QFETCH(double, lst);
    QFETCH(double, ra);
    QFETCH(double, hour_angle);
    QFETCH(QString, text);
    QFETCH(QString, seconds_text);
    const double h = hour_angle_hours(lst, ra);
    QVERIFY2(qAbs(h - hour_angle) < 1e-9, qPrintable(QString::number(h)));
    QVERIFY(h > -12 && h <= 12);
    QCOMPARE(hour_angle_text(h), text);
    QCOMPARE(hour_angle_seconds_text(h), seconds_text);
}

void tst_hour_angle::rightAscensionForTheBoxes_data()
{
    QTest::addColumn<double>("ra");
    QTest::addColumn<int>("hours");
    QTest::addColumn<int>("minutes");
    QTest::addColumn<QString>("text");
    // The simulator after a slew to 5.5 h: 5h30m12.3s.
    QTest::newRow("seconds round down") << 5.5034122 << 5 << 30 << "5h30m12.3s";
    QTest::newRow("half a minute rounds up") << 5.0 + 35.5 / 60 << 5 << 36 << "5h35m30.0s";
    QTest::newRow("into the next hour") << 5.0 + 59.6 / 60 << 6 << 0 << "5h59m36.0s";
    QTest::newRow("into the next day") << 23.0 + 59.7 / 60 << 0 << 0 << "23h59m42.0s";
    QTest::newRow("zero") << 0.0 << 0 << 0 << "0h00m00.0s";
}

void tst_hour_angle::rightAscensionForTheBoxes()
{
    QFETCH(double, ra);
    QFETCH(int, hours);
    QFETCH(int, minutes);
    QFETCH(QString, text);
    QCOMPARE(ra_to_minute(ra), std::make_pair(hours, minutes));
    QCOMPARE(ra_text(ra), text);
}

void tst_hour_angle::forecastMeetsTheTickThatStops_data()
{
    QTest::addColumn<double>("longitude");
    QTest::addColumn<double>("limit");      // minutes past the meridian
    QTest::addColumn<double>("start_ha");   // the telescope's hour angle at the start, hours
    QTest::newRow("Tokyo, 30 min past, from 1 h east") << 139.74 << 30.0 << -1.0;
    QTest::newRow("Santiago (west, south), 10 min past") << -70.65 << 10.0 << -0.25;
    QTest::newRow("Greenwich, before the meridian") << 0.0 << -15.0 << -2.0;
    QTest::newRow("a limit 11 h west") << 151.2 << 660.0 << 10.5;
    QTest::newRow("already past: now") << 139.74 << 0.0 << 0.2;
}

void tst_hour_angle::forecastMeetsTheTickThatStops()
{
    QFETCH(double, longitude);
    QFETCH(double, limit);
    QFETCH(double, start_ha);
    // A telescope pointed start_ha hours from the meridian at the start.
    const qint64 now = local_ms(2024, 6, 1, 22, 0, 0) + 300;
    const sky_time sky = sky_at(reading_at(now), longitude);
    const double ra = std::fmod(sky.lst_hours - start_ha + 24, 24);
    const std::optional<stop_forecast> f = forecast_hour_angle(now, longitude, ra, limit);
    QVERIFY(f);
    // The second the forecast names is the first one whose tick sees the
    // limit: the countdown and the stop agree to the second.
    QVERIFY2(hour_angle_past(tick_hour_angle(f->stop_utc_ms, longitude, ra), limit),
             qPrintable(hour_angle_text(tick_hour_angle(f->stop_utc_ms, longitude, ra))));
    if (f->stop_utc_ms > now) {
        QVERIFY(!hour_angle_past(tick_hour_angle(f->stop_utc_ms - 1000, longitude, ra), limit));
        // And it comes when the sky says it should: the hour angle to go,
        // in sidereal time, turned into clock time.
        const double expected_s = (limit / 60 - start_ha) * 3600 / sidereal_rate;
        QVERIFY2(qAbs((f->stop_utc_ms - now) / 1000.0 - expected_s) <= 2,
                 qPrintable(QStringLiteral("%1 s, expected %2 s").arg((f->stop_utc_ms - now) / 1000.0).arg(expected_s)));
        QCOMPARE(f->seconds_left, (f->stop_utc_ms - now + 999) / 1000);
    } else {
        QCOMPARE(f->seconds_left, 0);
    }
}

void tst_hour_angle::limitOutOfReachHasNoForecast()
{
    // The hour angle turns from +12 h to -12 h. The farthest limit, 719
    // minutes, is reached from far in the east most of a day ahead; one at
    // the anti-meridian never is, and the forecast says so rather than
    // naming a wrong moment.
    const qint64 now = local_ms(2024, 6, 1, 22, 0, 0);
    const sky_time sky = sky_at(reading_at(now), 139.74);
    const double far_east = std::fmod(sky.lst_hours + 11.5, 24);  // -11.5 h
    const std::optional<stop_forecast> f = forecast_hour_angle(now, 139.74, far_east, 719);
    QVERIFY(f);
    QVERIFY(qAbs(f->seconds_left - (23.5 - 1.0 / 60) * 3600 / sidereal_rate) <= 2);
    QVERIFY(!forecast_hour_angle(now, 139.74, far_east, 720));
}

void tst_hour_angle::controllerStopsAtTheLimitOnce()
{
    config_record c;
    c.stop_mode = stop_by::hour_angle;
    c.hour_angle_limit = 30;
    stop_controller s;
    clock_reading r = reading_at(local_ms(2024, 6, 1, 22, 0, 0));
    sky_time sky;
    // Not armed: nothing, whatever the telescope does.
    QVERIFY(!s.check_stop(stop_by::hour_angle, c, r, sky, 1.0));
    s.arm();
    QVERIFY(!s.check_stop(stop_by::hour_angle, c, r, sky, 0.49));
    // The pointing not known: no decision, even long past the limit.
    QVERIFY(!s.check_stop(stop_by::hour_angle, c, r, sky, std::nullopt));
    // Known again past it: at once, and only once.
    QVERIFY(s.check_stop(stop_by::hour_angle, c, r, sky, 2.0));
    QVERIFY(s.stopping());
    QVERIFY(!s.check_stop(stop_by::hour_angle, c, r, sky, 2.0));
    s.finish_stop();
    s.disarm();
    // Armed again after the telescope went back east: the limit counts
    // again, in the same sidereal minute as the stop.
    s.arm();
    QVERIFY(!s.check_stop(stop_by::hour_angle, c, r, sky, -1.0));
    QVERIFY(s.check_stop(stop_by::hour_angle, c, r, sky, 0.5));
    QVERIFY(!s.late_by_s());
}

void tst_hour_angle::armingChecksTheLimit_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<double>("limit");
    QTest::addColumn<QString>("refusal");  // a part of it; empty: armed
    QTest::newRow("30 minutes past") << "30" << 30.0 << "";
    QTest::newRow("before the meridian") << "-20" << -20.0 << "";
    QTest::newRow("the whole range") << "-719" << -719.0 << "";
    QTest::newRow("the anti-meridian, never met") << "720" << 720.0 << "-719 から 719";
    QTest::newRow("empty box") << "" << 0.0 << "望遠鏡の時角の限界が空です";
    QTest::newRow("a word") << "半" << 0.0 << "数ではありません";
}

void tst_hour_angle::armingChecksTheLimit()
{
    QFETCH(QString, typed);
    QFETCH(double, limit);
    QFETCH(QString, refusal);
    config_record c;
    c.hour_angle_limit = limit;
    const QString said = arming_refusal(stop_by::hour_angle, c,
                                        {QStringLiteral("1"), QStringLiteral("30"), QStringLiteral("140"),
                                         QStringLiteral("0"), QStringLiteral("0"), typed});
    if (refusal.isEmpty())
        QCOMPARE(said, QString());
    else
        QVERIFY2(said.contains(refusal), qPrintable(said));
}

QTEST_GUILESS_MAIN(tst_hour_angle)
#include "tst_hour_angle.moc"
