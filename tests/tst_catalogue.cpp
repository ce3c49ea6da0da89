// The objects found by name, and their places of date.
//
// The places are checked against ERFA by another route than the program's
// (the precession angles zeta, z and theta of IAU 2006, applied as the
// classical three rotations, from J2000 positions written down here), and
// against a worked example of a standard text.
#include "sky/catalogue.h"
#include "sky/clock.h"
#include "sky/precession.h"
#include "sky/sidereal.h"

#include <QDateTime>
#include <QSet>
#include <QTest>

#include <erfa.h>

#include <cmath>
#include <numbers>

using namespace pavlune;

class tst_catalogue : public QObject {
    Q_OBJECT

private slots:
    void everyMessierObjectOnceAndNoNameTwice();
    void findsByName_data();
    void findsByName();
    void candidatesWhileTyping_data();
    void candidatesWhileTyping();
    void badLineIsNamed_data();
    void badLineIsNamed();
    void placesOfDateAgreeWithErfa_data();
    void placesOfDateAgreeWithErfa();
    void precessionOfAWorkedExample();
    void transitIsWhenSiderealTimeIsTheRightAscension_data();
    void transitIsWhenSiderealTimeIsTheRightAscension();
    void risingAtALatitude_data();
    void risingAtALatitude();
};

void tst_catalogue::everyMessierObjectOnceAndNoNameTwice()
{
    const object_catalogue &c = object_catalogue::builtin();
    QVERIFY(c.objects().size() > 200);
    QSet<QString> labels;
    QHash<QString, QString> owner;  // name key -> label of the object it finds
    for (const sky_object &o : c.objects()) {
        QVERIFY2(!labels.contains(o.label), qPrintable(o.label));
        labels << o.label;
        QSet<QString> own;
        for (const QString &name : QStringList{o.label} + o.names) {
            const QString key = name_key(name);
            QVERIFY2(!key.isEmpty(), qPrintable(name));
            // A name of one object that is also a name of another would
            // find only the first.
            QVERIFY2(!owner.contains(key) || owner[key] == o.label,
                     qPrintable(QStringLiteral("%1 names %2 and %3").arg(name, owner[key], o.label)));
            owner[key] = o.label;
        }
    }
    for (int m = 1; m <= 110; ++m)
        QVERIFY2(labels.contains(QStringLiteral("M%1").arg(m)), qPrintable(QString::number(m)));
    QVERIFY(!labels.contains(QStringLiteral("M111")));
}

void tst_catalogue::findsByName_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("label");  // empty: nothing found

    QTest::newRow("Messier number") << "M42" << "M42";
    QTest::newRow("lower case with a blank") << "m 42" << "M42";
    QTest::newRow("full-width") << "Ｍ４２" << "M42";
    QTest::newRow("leading zero") << "M042" << "M42";
    QTest::newRow("Messier in words") << "Messier 42" << "M42";
    QTest::newRow("メシエ in katakana") << "メシエ４２" << "M42";
    QTest::newRow("NGC number of a Messier object") << "NGC 1976" << "M42";
    QTest::newRow("NGC without the blank") << "ngc1976" << "M42";
    QTest::newRow("Japanese name") << "オリオン大星雲" << "M42";
    QTest::newRow("English name") << "orion nebula" << "M42";
    QTest::newRow("star in katakana") << "ベテルギウス" << "ベテルギウス";
    QTest::newRow("star in hiragana") << "べてるぎうす" << "ベテルギウス";
    QTest::newRow("star in English") << "Vega" << "ベガ";
    QTest::newRow("star by its Japanese old name") << "織姫星" << "ベガ";
    QTest::newRow("すばる") << "すばる" << "M45";
    QTest::newRow("スバル") << "スバル" << "M45";
    QTest::newRow("NGC object") << "NGC 869" << "NGC 869";
    QTest::newRow("IC object by name") << "馬頭星雲" << "IC 434";
    QTest::newRow("M1 is not M10") << "M1" << "M1";
    QTest::newRow("past the Messier list") << "M111" << "";
    QTest::newRow("no M0") << "M0" << "";
    QTest::newRow("a name only begun") << "ベテル" << "";
    QTest::newRow("nothing typed") << "  " << "";
}

void tst_catalogue::findsByName()
{
    QFETCH(QString, typed);
    QFETCH(QString, label);
    const sky_object *o = object_catalogue::builtin().find(typed);
    QCOMPARE(o ? o->label : QString(), label);
}

void tst_catalogue::candidatesWhileTyping_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("first");  // the first candidates, in order
    QTest::addColumn<int>("count");

    QTest::newRow("a name begun") << "ベテル" << QStringList{"ベテルギウス"} << 1;
    QTest::newRow("a number begun: M4, then M40 to M49") << "m4"
                                                          << QStringList{"M4", "M40", "M41", "M42"} << 11;
    QTest::newRow("full-width as typed by an input method") << "ｍ４" << QStringList{"M4", "M40"} << 11;
    // Names that begin with it come before names that only hold it, though
    // NGC 6960 (Western Veil Nebula) stands before NGC 6992 (Veil Nebula).
    QTest::newRow("begins before holds") << "veil" << QStringList{"NGC 6992", "NGC 6960"} << 2;
    QTest::newRow("nothing found") << "xyzzy" << QStringList{} << 0;
}

void tst_catalogue::candidatesWhileTyping()
{
    QFETCH(QString, typed);
    QFETCH(QStringList, first);
    QFETCH(int, count);
    QStringList labels;
    for (const sky_object *o : object_catalogue::builtin().candidates(typed))
        labels << o->label;
    QCOMPARE(labels.size(), count);
    QCOMPARE(labels.mid(0, first.size()), first);
}

void tst_catalogue::badLineIsNamed_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error");

    QTest::newRow("good") << QByteArray("# header\nM1\t05 34.5\t+22 01\tNGC 1952\nVega\t18 36 56.3\t+38 47 01\n")
                          << QString();
    QTest::newRow("minutes past 59") << QByteArray("# header\nM1\t05 64.5\t+22 01\n") << "2 行目";
    QTest::newRow("hours past 23") << QByteArray("M1\t24 00.0\t+22 01\n") << "1 行目";
    QTest::newRow("declination past the pole") << QByteArray("M1\t05 34.5\t+91 00\n") << "1 行目";
    QTest::newRow("no declination") << QByteArray("\nM1\t05 34.5\n") << "2 行目";
    QTest::newRow("blanks for tabs") << QByteArray("M1 05 34.5 +22 01\n") << "1 行目";
}

void tst_catalogue::badLineIsNamed()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    QString said;
    const object_catalogue c = object_catalogue::parse(text, &said);
    if (error.isEmpty()) {
        QVERIFY2(said.isEmpty(), qPrintable(said));
        QCOMPARE(c.objects().size(), 2);
        QCOMPARE(c.objects()[1].label, QStringLiteral("Vega"));
        QCOMPARE(c.objects()[1].dec_degrees, 38 + 47 / 60.0 + 1 / 3600.0);
        return;
    }
    QVERIFY2(said.startsWith(error), qPrintable(said));
    QVERIFY(c.objects().isEmpty());
}

namespace {

// The place of date by the precession angles (IAU 2006, ERFA's eraP06e):
// R3(-z) R2(theta) R3(-zeta) applied to the J2000 place.
equatorial by_precession_angles(double ra_hours, double dec_degrees, double jd)
{
    double eps0, psia, oma, bpa, bqa, pia, bpia, epsa, chia, za, zetaa, thetaa, pa, gam, phi, psi;
    eraP06e(jd, 0, &eps0, &psia, &oma, &bpa, &bqa, &pia, &bpia, &epsa, &chia, &za, &zetaa, &thetaa, &pa, &gam,
            &phi, &psi);
    const double a0 = ra_hours * std::numbers::pi / 12;
    const double d0 = dec_degrees * std::numbers::pi / 180;
    const double A = std::cos(d0) * std::sin(a0 + zetaa);
    const double B = std::cos(thetaa) * std::cos(d0) * std::cos(a0 + zetaa) - std::sin(thetaa) * std::sin(d0);
    const double C = std::sin(thetaa) * std::cos(d0) * std::cos(a0 + zetaa) + std::cos(thetaa) * std::sin(d0);
    double a = std::atan2(A, B) + za;
    if (a < 0)
        a += 2 * std::numbers::pi;
    return {a * 12 / std::numbers::pi, std::asin(C) * 180 / std::numbers::pi};
}

double hms(double h, double m, double s) { return h + m / 60 + s / 3600; }
double dms(double d, double m, double s) { return d < 0 || std::signbit(d) ? d - m / 60 - s / 3600 : d + m / 60 + s / 3600; }

}  // namespace

void tst_catalogue::placesOfDateAgreeWithErfa_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<double>("ra_j2000");   // hours, as published
    QTest::addColumn<double>("dec_j2000");  // degrees
    QTest::addColumn<QDateTime>("when");

    const QDateTime tonight(QDate(2026, 12, 13), QTime(21, 0), Qt::OffsetFromUTC, 9 * 3600);
    const QDateTime later(QDate(2049, 6, 30), QTime(23, 30), Qt::OffsetFromUTC, 9 * 3600);
    // Published J2000 places (Hipparcos for the stars, SEDS for the Messier
    // objects): a wrong figure in the data file shows here.
    QTest::newRow("M42") << "M42" << hms(5, 35, 17.3) << dms(-5, 23, 28) << tonight;
    QTest::newRow("M13") << "M13" << hms(16, 41, 41.2) << dms(36, 27, 37) << tonight;
    QTest::newRow("M31") << "M31" << hms(0, 42, 44.3) << dms(41, 16, 9) << tonight;
    QTest::newRow("ベテルギウス") << "ベテルギウス" << hms(5, 55, 10.305) << dms(7, 24, 25.43) << tonight;
    QTest::newRow("ベガ") << "ベガ" << hms(18, 36, 56.336) << dms(38, 47, 1.28) << tonight;
    QTest::newRow("シリウス") << "シリウス" << hms(6, 45, 8.917) << dms(-16, 42, 58.02) << tonight;
    // Near the pole a minute of arc in declination moves the right
    // ascension of date by minutes of time: the largest case of all.
    QTest::newRow("ポラリス") << "ポラリス" << hms(2, 31, 49.095) << dms(89, 15, 50.79) << tonight;
    QTest::newRow("ポラリス in 2049") << "ポラリス" << hms(2, 31, 49.095) << dms(89, 15, 50.79) << later;
    QTest::newRow("M45") << "すばる" << hms(3, 47, 0) << dms(24, 7, 0) << later;
}

void tst_catalogue::placesOfDateAgreeWithErfa()
{
    QFETCH(QString, name);
    QFETCH(double, ra_j2000);
    QFETCH(double, dec_j2000);
    QFETCH(QDateTime, when);

    const sky_object *o = object_catalogue::builtin().find(name);
    QVERIFY(o);
    const double jd = julian_day(reading_at(when.toMSecsSinceEpoch()));
    const equatorial ours = of_date_from_j2000({o->ra_hours, o->dec_degrees}, jd);
    const equatorial reference = by_precession_angles(ra_j2000, dec_j2000, jd);

    // Within 0.1 minute of time; at the pole the same tenth of a minute of
    // the catalogue's declination would already move it more, so there the
    // minute of arc of the data file is what is asked.
    double diff_min = (ours.ra_hours - reference.ra_hours) * 60;
    diff_min -= 1440 * std::round(diff_min / 1440);
    const double allowed = std::abs(o->dec_degrees) > 80 ? 0.5 : 0.1;
    QVERIFY2(std::abs(diff_min) < allowed,
             qPrintable(QStringLiteral("%1: %2 min off (ours %3 h, ERFA %4 h)")
                            .arg(name)
                            .arg(diff_min)
                            .arg(ours.ra_hours, 0, 'f', 5)
                            .arg(reference.ra_hours, 0, 'f', 5)));
    QVERIFY(std::abs(ours.dec_degrees - reference.dec_degrees) < 2 / 60.0);
    // And the place of date is not the J2000 place: a conversion that did
    // nothing would pass the lines above only for a catalogue off by as much.
    QVERIFY(std::abs(ours.ra_hours - o->ra_hours) * 60 > 0.5);
}

void tst_catalogue::precessionOfAWorkedExample()
{
    // Meeus, Astronomical Algorithms (2nd ed.), example 21.b: theta Persei,
    // J2000 2h44m11.986s +49°13'42.48", proper motion +0.03425 s and
    // -0.0895" a year, brought to 2028 November 13.19 TD: 2h46m11.331s
    // +49°20'54.54". The proper motion is added here; the precession is
    // the program's.
    const double jd = 2462088.69;
    const double years = (jd - 2451545.0) / 365.25;
    const equatorial j2000{hms(2, 44, 11.986 + 0.03425 * years), dms(49, 13, 42.48 - 0.0895 * years)};
    const equatorial of_date = of_date_from_j2000(j2000, jd);
    QVERIFY2(std::abs(of_date.ra_hours - hms(2, 46, 11.331)) * 3600 < 0.01,
             qPrintable(QString::number((of_date.ra_hours - hms(2, 46, 11.331)) * 3600)));
    QVERIFY2(std::abs(of_date.dec_degrees - dms(49, 20, 54.54)) * 3600 < 0.1,
             qPrintable(QString::number((of_date.dec_degrees - dms(49, 20, 54.54)) * 3600)));
}

void tst_catalogue::transitIsWhenSiderealTimeIsTheRightAscension_data()
{
    QTest::addColumn<double>("longitude");
    QTest::addColumn<double>("ra_hours");

    QTest::newRow("Tokyo, M42") << 139.74 << 5.6;
    QTest::newRow("west longitude") << -75.0 << 23.99;
    QTest::newRow("right ascension 0") << 140.0 << 0.0;
}

void tst_catalogue::transitIsWhenSiderealTimeIsTheRightAscension()
{
    QFETCH(double, longitude);
    QFETCH(double, ra_hours);
    const qint64 now = QDateTime(QDate(2026, 12, 13), QTime(12, 34, 56), Qt::UTC).toMSecsSinceEpoch();
    const qint64 transit = next_transit_utc_ms(now, longitude, ra_hours);
    QVERIFY(transit >= now);
    QVERIFY(transit - now < 86164100);  // within one sidereal day
    const double jd = 2440587.5 + transit / 86400000.0;
    double diff_s = (sidereal_time(jd, longitude).lst_hours - ra_hours) * 3600;
    diff_s -= 86400 * std::round(diff_s / 86400);
    QVERIFY2(std::abs(diff_s) < 0.01, qPrintable(QString::number(diff_s)));
}

void tst_catalogue::risingAtALatitude_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<double>("latitude");
    QTest::addColumn<double>("altitude");  // at transit, to the degree
    QTest::addColumn<bool>("circumpolar");

    QTest::newRow("Polaris from Tokyo") << "ポラリス" << 35.7 << 36.4 << true;
    QTest::newRow("Canopus just rises in Tokyo") << "カノープス" << 35.7 << 1.6 << false;
    QTest::newRow("Achernar never rises in Tokyo") << "アケルナル" << 35.7 << -2.9 << false;
    QTest::newRow("Achernar from Sydney") << "アケルナル" << -33.9 << 66.7 << true;
    QTest::newRow("Vega nearly overhead at 40 N") << "ベガ" << 40.0 << 88.8 << false;
}

void tst_catalogue::risingAtALatitude()
{
    QFETCH(QString, name);
    QFETCH(double, latitude);
    QFETCH(double, altitude);
    QFETCH(bool, circumpolar);
    const sky_object *o = object_catalogue::builtin().find(name);
    QVERIFY(o);
    QVERIFY2(std::abs(transit_altitude(o->dec_degrees, latitude) - altitude) < 0.1,
             qPrintable(QString::number(transit_altitude(o->dec_degrees, latitude))));
    QCOMPARE(never_sets(o->dec_degrees, latitude), circumpolar);
}

QTEST_GUILESS_MAIN(tst_catalogue)
#include "tst_catalogue.moc"
