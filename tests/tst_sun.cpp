// The Sun's altitude and the night's dawn.
//
// The altitude is checked against two other routes: the classical one
// (the Earth's place from ERFA's ephemeris, turned to the true equator and
// equinox of date, aberration and the site's parallax applied here by
// hand, the altitude from the hour angle by spherical trigonometry), and
// ERFA's own eraAtco13 given the Sun as a very near star. The moments of
// dawn are checked with the classical route: the altitude there is the
// one asked for and rising, and a scan of the day minute by minute finds
// the same crossing first.
#include "sky/sun.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTest>

#include <erfa.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

using namespace pavlune;

namespace {

constexpr double degree = std::numbers::pi / 180;
constexpr double jd_1970 = 2440587.5;
// TT - UTC: 32.184 s and the 37 leap seconds of TAI - UTC since 2017.
constexpr double tt_minus_utc_days = (32.184 + 37) / 86400;
constexpr double au_km = 149597870.7;
constexpr double earth_radius_km = 6378.137;
constexpr double light_au_per_day = 173.1446326846693;

qint64 at_time(const QString &iso)
{
    const QDateTime t = QDateTime::fromString(iso, Qt::ISODate);
    Q_ASSERT(t.isValid());
    return t.toMSecsSinceEpoch();
}

QString jst(qint64 utc_ms)
{
    return QDateTime::fromMSecsSinceEpoch(utc_ms, Qt::OffsetFromUTC, 9 * 3600).toString(u"yyyy-MM-dd HH:mm:ss.zzz 'JST'")
         + QDateTime::fromMSecsSinceEpoch(utc_ms, Qt::UTC).toString(u" (HH:mm 'UTC')");
}

// The classical route: the geocentric Sun from the Earth's heliocentric
// place, aberration to first order (the direction leans by v/c), the
// true equator and equinox of date, the site's parallax on a round Earth,
// and the altitude from the hour angle. UT1 is taken as UTC.
double classical_altitude(qint64 utc_ms, double latitude, double longitude_east)
{
    const double day = utc_ms / 86400000.0;
    const double tt = day + tt_minus_utc_days;
    double heliocentric[2][3];
    double barycentric[2][3];
    eraEpv00(jd_1970, tt, heliocentric, barycentric);

    double sun[3];
    double distance = 0;
    for (int i = 0; i < 3; ++i)
        sun[i] = -heliocentric[0][i];
    distance = std::sqrt(sun[0] * sun[0] + sun[1] * sun[1] + sun[2] * sun[2]);
    double u[3];
    double beta[3];
    double u_beta = 0;
    for (int i = 0; i < 3; ++i) {
        u[i] = sun[i] / distance;
        beta[i] = barycentric[1][i] / light_au_per_day;
        u_beta += u[i] * beta[i];
    }
    double seen[3];
    double norm = 0;
    for (int i = 0; i < 3; ++i) {
        seen[i] = u[i] + beta[i] - u[i] * u_beta;
        norm += seen[i] * seen[i];
    }
    for (double &c : seen)
        c *= distance / std::sqrt(norm);

    double npb[3][3];
    eraPnm06a(jd_1970, tt, npb);
    double of_date[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            of_date[i] += npb[i][j] * seen[j];

    const double local_sidereal = eraGst06a(jd_1970, day, jd_1970, tt) + longitude_east * degree;
    const double phi = latitude * degree;
    const double r = earth_radius_km / au_km;
    const double site[3] = {r * std::cos(phi) * std::cos(local_sidereal), r * std::cos(phi) * std::sin(local_sidereal),
                            r * std::sin(phi)};
    double from_site[3];
    for (int i = 0; i < 3; ++i)
        from_site[i] = of_date[i] - site[i];
    const double ra = std::atan2(from_site[1], from_site[0]);
    const double dec = std::atan2(from_site[2], std::hypot(from_site[0], from_site[1]));
    const double hour_angle = local_sidereal - ra;
    return std::asin(std::sin(phi) * std::sin(dec) + std::cos(phi) * std::cos(dec) * std::cos(hour_angle)) / degree;
}

// ERFA's whole route for a star, given the Sun as one: its direction from
// the solar system's barycentre and a parallax of one over its distance.
// The status is ERFA's (+1 for a dubious year).
double atco13_altitude(qint64 utc_ms, double latitude, double longitude_east, int *status)
{
    const double day = utc_ms / 86400000.0;
    double heliocentric[2][3];
    double barycentric[2][3];
    eraEpv00(jd_1970, day + tt_minus_utc_days, heliocentric, barycentric);
    double sun[3];
    for (int i = 0; i < 3; ++i)
        sun[i] = barycentric[0][i] - heliocentric[0][i];
    double ra = 0;
    double dec = 0;
    double distance = 0;
    eraP2s(sun, &ra, &dec, &distance);
    const double parallax_arcsec = 1 / distance / (degree / 3600);
    const double whole_days = std::floor(day);
    double aob, zob, hob, dob, rob, eo;
    *status = eraAtco13(ra, dec, 0, 0, parallax_arcsec, 0, jd_1970 + whole_days, day - whole_days, 0,
                        longitude_east * degree, latitude * degree, 0, 0, 0, 0, 0, 0, 0, &aob, &zob, &hob, &dob,
                        &rob, &eo);
    return 90 - zob / degree;
}

// The first step of a scan from from_ms, a minute at a time over a day by
// the classical route, that starts below altitude and ends at or above it.
std::optional<qint64> scanned_crossing(qint64 from_ms, double latitude, double longitude, double altitude)
{
    double before = classical_altitude(from_ms, latitude, longitude);
    for (qint64 t = from_ms + 60000; t <= from_ms + dawn_search_ms; t += 60000) {
        const double now = classical_altitude(t, latitude, longitude);
        if (before < altitude && now >= altitude)
            return t - 60000;
        before = now;
    }
    return std::nullopt;
}

struct site {
    const char *name;
    double latitude;
    double longitude_east;
};
constexpr site tokyo{"Tokyo", 35.6895, 139.6917};
constexpr site mauna_kea{"Mauna Kea", 19.8207, -155.4681};
constexpr site paranal{"Paranal", -24.6275, -70.4044};
constexpr site siding_spring{"Siding Spring", -31.2733, 149.0617};
constexpr site longyearbyen{"Longyearbyen", 78.2232, 15.6267};
constexpr site north_cape{"70 N", 70.0, 25.0};

}  // namespace

class tst_sun : public QObject {
    Q_OBJECT

private slots:
    void altitudeAgreesWithOtherRoutes_data();
    void altitudeAgreesWithOtherRoutes();
    void dawn_data();
    void dawn();
    void civilDawnInTokyo_data();
    void civilDawnInTokyo();
    void costOfOneForecast();
};

void tst_sun::altitudeAgreesWithOtherRoutes_data()
{
    QTest::addColumn<double>("latitude");
    QTest::addColumn<double>("longitude");
    QTest::addColumn<qint64>("start");  // then every 20 minutes for two days

    const auto row = [](const site &s, const char *when) {
        QTest::addRow("%s %s", s.name, when) << s.latitude << s.longitude_east << at_time(QString::fromLatin1(when));
    };
    row(tokyo, "2025-01-15T00:00:00+09:00");
    row(mauna_kea, "2025-03-20T00:00:00-10:00");
    row(paranal, "2025-07-01T00:00:00-04:00");
    row(siding_spring, "2025-12-01T00:00:00+11:00");
    row(longyearbyen, "2025-12-21T00:00:00+01:00");
    row(north_cape, "2025-06-24T00:00:00+02:00");
    // From 2027 on Debian 12's liberfa calls the year dubious (status +1).
    row(tokyo, "2027-08-10T00:00:00+09:00");
}

void tst_sun::altitudeAgreesWithOtherRoutes()
{
    QFETCH(double, latitude);
    QFETCH(double, longitude);
    QFETCH(qint64, start);
    double worst_classical = 0;
    double worst_atco13 = 0;
    int status = 0;
    for (qint64 t = start; t < start + 2 * 86400000LL; t += 20 * 60000) {
        const double altitude = sun_altitude_deg(t, latitude, longitude);
        QVERIFY2(std::isfinite(altitude), qPrintable(jst(t)));
        int s = 0;
        const double by_atco13 = atco13_altitude(t, latitude, longitude, &s);
        QVERIFY2(s >= 0, qPrintable(QString::number(s)));
        status = std::max(status, s);
        worst_classical = std::max(worst_classical, std::abs(altitude - classical_altitude(t, latitude, longitude)));
        worst_atco13 = std::max(worst_atco13, std::abs(altitude - by_atco13));
    }
    qDebug("largest difference: classical route %.5f deg, eraAtco13 %.6f deg (ERFA status %d)", worst_classical,
           worst_atco13, status);
    QVERIFY2(worst_classical < 0.01, qPrintable(QString::number(worst_classical)));
    QVERIFY2(worst_atco13 < 0.001, qPrintable(QString::number(worst_atco13)));
}

void tst_sun::dawn_data()
{
    QTest::addColumn<double>("latitude");
    QTest::addColumn<double>("longitude");
    QTest::addColumn<qint64>("from");
    QTest::addColumn<double>("altitude");
    QTest::addColumn<bool>("found");          // what == at
    QTest::addColumn<bool>("already_above");  // sun_already_above

    const auto row = [](const char *label, const site &s, const char *from, double altitude, bool found,
                        bool already_above) {
        QTest::newRow(label) << s.latitude << s.longitude_east << at_time(QString::fromLatin1(from)) << altitude
                             << found << already_above;
    };
    row("north east: Tokyo, astronomical, winter", tokyo, "2025-01-15T21:00:00+09:00", -18, true, false);
    row("north west: Mauna Kea, an altitude of the user's own", mauna_kea, "2025-03-20T20:00:00-10:00", -15.5, true,
        false);
    row("south west: Paranal, astronomical, winter", paranal, "2025-07-01T20:00:00-04:00", -18, true, false);
    row("south east: Siding Spring, civil, summer", siding_spring, "2025-12-01T22:00:00+11:00", -6, true, false);
    row("2027, ERFA's dubious year: Tokyo, nautical", tokyo, "2027-08-10T20:00:00+09:00", -12, true, false);
    // The evening before the night: above the altitude but sinking.
    row("evening twilight: the night is ahead", tokyo, "2025-01-15T17:30:00+09:00", -18, true, false);
    // After this morning's dawn: the night is over, dawn is now.
    row("after dawn: the night is over", tokyo, "2025-01-16T07:00:00+09:00", -18, true, true);
    row("after dawn, Sun still below the horizon", paranal, "2025-07-02T07:00:00-04:00", -12, true, true);
    // 70 N in late June: the Sun never goes down to -12.
    row("polar summer: always above", north_cape, "2025-06-24T22:00:00+02:00", -12, false, true);
    row("polar summer, from the morning", north_cape, "2025-06-24T06:00:00+02:00", -12, false, true);
    // 78 N at midwinter: the Sun never climbs to -6.
    row("polar winter: never up to it", longyearbyen, "2025-12-21T12:00:00+01:00", -6, false, false);
}

void tst_sun::dawn()
{
    QFETCH(double, latitude);
    QFETCH(double, longitude);
    QFETCH(qint64, from);
    QFETCH(double, altitude);
    QFETCH(bool, found);
    QFETCH(bool, already_above);

    const dawn_forecast f = next_dawn(from, latitude, longitude, altitude);
    QCOMPARE(f.what == dawn_forecast::kind::at, found);
    QCOMPARE(f.sun_already_above, already_above);
    const std::optional<qint64> scanned = scanned_crossing(from, latitude, longitude, altitude);

    if (already_above) {
        // Above now, and either climbing or never below all day.
        QVERIFY(classical_altitude(from, latitude, longitude) >= altitude);
        if (found) {
            QCOMPARE(f.utc_ms, from);
            QVERIFY(classical_altitude(from + 600000, latitude, longitude)
                    > classical_altitude(from, latitude, longitude));
        } else {
            QVERIFY(!scanned);
            for (qint64 t = from; t <= from + dawn_search_ms; t += 600000)
                QVERIFY2(classical_altitude(t, latitude, longitude) > altitude, qPrintable(jst(t)));
        }
        return;
    }
    if (!found) {
        QVERIFY(!scanned);
        for (qint64 t = from; t <= from + dawn_search_ms; t += 600000)
            QVERIFY2(classical_altitude(t, latitude, longitude) < altitude, qPrintable(jst(t)));
        return;
    }

    qDebug("dawn at %s", qPrintable(jst(f.utc_ms)));
    QVERIFY(f.utc_ms >= from && f.utc_ms <= from + dawn_search_ms);
    // The Sun at the altitude there, and rising through it.
    const double there = classical_altitude(f.utc_ms, latitude, longitude);
    QVERIFY2(std::abs(there - altitude) < 0.01, qPrintable(QString::number(there)));
    QVERIFY(classical_altitude(f.utc_ms - 60000, latitude, longitude) < altitude);
    QVERIFY(classical_altitude(f.utc_ms + 60000, latitude, longitude) > altitude);
    // The first such crossing of the day: the scan's minute holds it (a
    // few seconds' slack for the routes' hundredth of a degree).
    QVERIFY(scanned);
    QVERIFY2(f.utc_ms >= *scanned - 5000 && f.utc_ms <= *scanned + 65000,
             qPrintable(jst(f.utc_ms) + QStringLiteral(" / scan ") + jst(*scanned)));

    // Asked again half a minute before, the same moment; a minute after,
    // the night is over.
    const dawn_forecast just_before = next_dawn(f.utc_ms - 30000, latitude, longitude, altitude);
    QCOMPARE(just_before.what, dawn_forecast::kind::at);
    QVERIFY(!just_before.sun_already_above);
    QVERIFY2(std::abs(just_before.utc_ms - f.utc_ms) <= 100, qPrintable(jst(just_before.utc_ms)));
    const dawn_forecast just_after = next_dawn(f.utc_ms + 60000, latitude, longitude, altitude);
    QCOMPARE(just_after.what, dawn_forecast::kind::at);
    QVERIFY(just_after.sun_already_above);
    QCOMPARE(just_after.utc_ms, f.utc_ms + 60000);
}

void tst_sun::civilDawnInTokyo_data()
{
    QTest::addColumn<QDate>("date");
    QTest::addColumn<QTime>("expected");  // JST

    // Worked out by us, not taken from a table: the Astronomical Almanac's
    // low-precision formulas for the Sun (good to about a hundredth of a
    // degree) and the mean sidereal time, stepped a second at a time. The
    // same working with the sunrise altitude -0.833 deg gives 04:25 and
    // 06:47 JST, the sunrises printed for Tokyo on those days.
    QTest::newRow("June solstice") << QDate(2025, 6, 21) << QTime(3, 55, 34);
    QTest::newRow("December solstice") << QDate(2025, 12, 22) << QTime(6, 19, 1);
}

void tst_sun::civilDawnInTokyo()
{
    QFETCH(QDate, date);
    QFETCH(QTime, expected);
    const qint64 midnight = QDateTime(date, QTime(0, 0), Qt::OffsetFromUTC, 9 * 3600).toMSecsSinceEpoch();
    const dawn_forecast f = next_dawn(midnight, tokyo.latitude, tokyo.longitude_east, -6);
    QCOMPARE(f.what, dawn_forecast::kind::at);
    const qint64 want = QDateTime(date, expected, Qt::OffsetFromUTC, 9 * 3600).toMSecsSinceEpoch();
    qDebug("civil dawn %s, worked out %s", qPrintable(jst(f.utc_ms)), qPrintable(jst(want)));
    QVERIFY2(std::abs(f.utc_ms - want) < 3 * 60000, qPrintable(jst(f.utc_ms)));
}

void tst_sun::costOfOneForecast()
{
    // A figure for the log, not a check: the forecast is asked at arming
    // and about once a minute for the window.
    const qint64 start = at_time(QStringLiteral("2025-01-15T21:00:00+09:00"));
    const site sites[] = {tokyo, mauna_kea, paranal, siding_spring, longyearbyen, north_cape};
    int calls = 0;
    qint64 sum = 0;  // keeps the calls from being left out
    QElapsedTimer timer;
    timer.start();
    for (int hour = 0; hour < 24; ++hour)
        for (const site &s : sites) {
            const dawn_forecast f = next_dawn(start + hour * 3600000LL, s.latitude, s.longitude_east, -18);
            sum += f.utc_ms;
            ++calls;
        }
    const double per_call_ms = timer.nsecsElapsed() / 1e6 / calls;
    QElapsedTimer one;
    one.start();
    for (int i = 0; i < 1000; ++i)
        sum += qint64(sun_altitude_deg(start + i * 60000LL, tokyo.latitude, tokyo.longitude_east));
    const double per_altitude_us = one.nsecsElapsed() / 1e3 / 1000;
    qDebug("next_dawn: %.3f ms a call (%d calls, from every hour of a day at six sites); "
           "one altitude %.1f us (%lld)",
           per_call_ms, calls, per_altitude_us, sum % 2);
}

QTEST_APPLESS_MAIN(tst_sun)
#include "tst_sun.moc"
