// Clock reading, Julian Day and sidereal time against worked examples.
#include "comma_locale.h"
#include "sky/clock.h"
#include "sky/sidereal.h"

#include <QDateTime>
#include <QTest>

#include <cstdlib>
#include <limits>
#include <ctime>

using namespace pavlune;

namespace {

// UTC milliseconds of a local (UT + 9 h) date and time.
qint64 local_ms(int y, int mo, int d, int h, int mi, int s)
{
    // The wall time is built as if it were UTC and the local offset is then taken off, so
    // 2000-01-01 09:00 local becomes 00:00 UTC, the instant the first julianDay row expects as JD
    // 2451544.5.
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC).toMSecsSinceEpoch() - local_offset_ms;
}

}  // namespace

// Qt Test runs each private slot as a test; a slot ending in _data fills a table whose rows run
// the same-named slot once each, read back with QFETCH.
class tst_sky : public QObject {
    Q_OBJECT

private slots:
    void lenientNumber_data();
    void lenientNumber();
    void lenientNumberIgnoresTheLocale();
    void readingTakesFieldsByPosition();
    void readingIgnoresTimeZone_data();
    void readingIgnoresTimeZone();
    void mjdAtMidnight_data();
    void mjdAtMidnight();
    void julianDay_data();
    void julianDay();
    void jdPassedOnIsCutWhileLabelRounds();
    void siderealTime_data();
    void siderealTime();
    void siderealFractionStaysPositiveBeforeEpoch();
    void twoDigitText_data();
    void twoDigitText();
};

void tst_sky::lenientNumber_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("expected");
    QTest::newRow("leading zero") << "07" << 7.0;
    QTest::newRow("fraction") << "1.5" << 1.5;
    QTest::newRow("trailing letters") << "12x" << 12.0;
    QTest::newRow("empty") << "" << 0.0;
    QTest::newRow("word") << "abc" << 0.0;
    QTest::newRow("blank and minus") << " -3" << -3.0;
    QTest::newRow("plus") << "+2" << 2.0;
    QTest::newRow("point first") << ".5" << 0.5;
    // Reading stops at the first character that cannot continue a plain decimal, so the exponent
    // is dropped and "1e3" gives 1.
    QTest::newRow("no exponent") << "1e3" << 1.0;
    // The leading 0 is read and the x ends the number, so no hexadecimal prefix is taken.
    QTest::newRow("no hexadecimal") << "0x10" << 0.0;
    QTest::newRow("tab before") << "\t42" << 42.0;
    QTest::newRow("point without digits") << "3." << 3.0;
    QTest::newRow("sign alone") << "-" << 0.0;
    // Full-width digits, point, minus and the ideographic blank are read like their ASCII forms.
    QTest::newRow("full-width digits") << "１２" << 12.0;
    QTest::newRow("full-width point, as a Japanese input method types it") << "１３９．７４" << 139.74;
    QTest::newRow("full-width minus") << "－７５．５" << -75.5;
    QTest::newRow("ideographic blank before") << "\u3000５" << 5.0;
    QTest::newRow("full-width word") << "ａｂｃ" << 0.0;
    // A value too small for a double reads as 0.
    QTest::newRow("too small for a double") << "0." + QString(400, QLatin1Char('0')) + "1" << 0.0;
    // Overflow gives the largest finite double, not infinity, with the sign kept in the next row.
    QTest::newRow("too many digits: the largest double") << QString(400, QLatin1Char('9')) << std::numeric_limits<double>::max();
    QTest::newRow("too many digits, negative") << "-" + QString(400, QLatin1Char('9')) << -std::numeric_limits<double>::max();
}

void tst_sky::lenientNumber()
{
    QFETCH(QString, text);
    QFETCH(double, expected);
    // QCOMPARE on doubles compares fuzzily, so a row such as 139.74 need not match to the last
    // bit.
    QCOMPARE(lenient_number(text), expected);
}

void tst_sky::lenientNumberIgnoresTheLocale()
{
    // As under LC_ALL=de_DE.UTF-8, where the C library's point is a comma.
    test_support::decimal_comma_numbers comma;
    // The helper may fail to set a comma locale on this machine; the test is then skipped rather
    // than passed.
    if (!comma.active())
        QSKIP("no decimal-comma locale here, and none could be made (localedef, locales)");
    QCOMPARE(lenient_number(QStringLiteral("135.5")), 135.5);
    // The comma ends the number even under a comma locale, so only 135 is read.
    QCOMPARE(lenient_number(QStringLiteral("135,5")), 135.0);
}

void tst_sky::readingTakesFieldsByPosition()
{
    const clock_reading r = reading_at(local_ms(2009, 4, 18, 21, 30, 7));
    QCOMPARE(r.date_text, QStringLiteral("2009/04/18"));
    QCOMPARE(r.time_text, QStringLiteral("21:30:07"));
    QCOMPARE(r.year, 2009.0);
    QCOMPARE(r.month, 4.0);
    QCOMPARE(r.day, 18.0);
    QCOMPARE(r.hour, 21.0);
    QCOMPARE(r.minute, 30.0);
    QCOMPARE(r.second, 7.0);
}

void tst_sky::readingIgnoresTimeZone_data()
{
    QTest::addColumn<QByteArray>("tz");
    QTest::newRow("UTC") << QByteArray("UTC");
    QTest::newRow("Tokyo") << QByteArray("Asia/Tokyo");
    QTest::newRow("New York") << QByteArray("America/New_York");
}

void tst_sky::readingIgnoresTimeZone()
{
    QFETCH(QByteArray, tz);
    // The old TZ is kept so that it can be put back before any check runs.
    const QByteArray old = qgetenv("TZ");
    qputenv("TZ", tz);
    // tzset makes the C library read TZ again, or the new zone would not take effect.
    tzset();
    // 2024-07-01 15:04:05 UTC is 2024-07-02 00:04:05 in Japan.
    const qint64 utc = QDateTime(QDate(2024, 7, 1), QTime(15, 4, 5), Qt::UTC).toMSecsSinceEpoch();
    const clock_reading set = reading_at(utc);
    // The wall clock sampled between two readings of Japan time on the same
    // date, so a run across local midnight compares like with like.
    clock_reading sampled;
    QDateTime japan_now;
    // If Japan's date changed between the two samples, a sample taken across local midnight could
    // show the other date, so the sampling repeats until both fall on one date.
    for (;;) {
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(9 * 3600);
        sampled = read_clock(system_clock());
        japan_now = QDateTime::currentDateTimeUtc().addSecs(9 * 3600);
        if (before.date() == japan_now.date())
            break;
    }
    // TZ is restored before the comparisons because a failing QCOMPARE returns from the slot and
    // would leave the zone set for later tests.
    qputenv("TZ", old);
    tzset();

    QCOMPARE(set.date_text, QStringLiteral("2024/07/02"));
    QCOMPARE(set.time_text, QStringLiteral("00:04:05"));
    QCOMPARE(sampled.date_text, japan_now.toString(QStringLiteral("yyyy/MM/dd")));
    // The reading and japan_now come from separate calls, so they may lie on either side of a
    // second's edge; a drift of one second is allowed.
    const int drift = QTime::fromString(sampled.time_text, QStringLiteral("HH:mm:ss")).secsTo(japan_now.time());
    QVERIFY2(qAbs(drift) <= 1, qPrintable(sampled.time_text + " vs " + japan_now.toString()));
}

void tst_sky::mjdAtMidnight_data()
{
    QTest::addColumn<double>("year");
    QTest::addColumn<double>("month");
    QTest::addColumn<double>("day");
    QTest::addColumn<double>("mjd");
    QTest::newRow("J2000 date") << 2000.0 << 1.0 << 1.0 << 51544.0;
    QTest::newRow("spring 2009") << 2009.0 << 4.0 << 18.0 << 54939.0;
    QTest::newRow("february uses month 14") << 2024.0 << 2.0 << 29.0 << 60369.0;
    // These two rows are consecutive days: 4 October 1582 is MJD -100841 and 15 October is
    // -100840.
    QTest::newRow("last Julian day") << 1582.0 << 10.0 << 4.0 << -100841.0;
    QTest::newRow("first Gregorian day") << 1582.0 << 10.0 << 15.0 << -100840.0;
    // Year 0 January gives MJD -678943.
    QTest::newRow("year 0 January takes the mirrored formula") << 0.0 << 1.0 << 1.0 << -678943.0;
    QTest::newRow("negative year") << -1.0 << 3.0 << 1.0 << -679249.0;
    // 1900 has no 29 February, so 1 March 1900 follows 28 February directly.
    QTest::newRow("Gregorian century not a leap year") << 1900.0 << 3.0 << 1.0 << 15079.0;
}

void tst_sky::mjdAtMidnight()
{
    QFETCH(double, year);
    QFETCH(double, month);
    QFETCH(double, day);
    QFETCH(double, mjd);
    QCOMPARE(mjd_at_midnight(year, month, day), mjd);
}

void tst_sky::julianDay_data()
{
    QTest::addColumn<qint64>("utc_ms");
    QTest::addColumn<double>("jd");
    QTest::addColumn<QString>("label");
    QTest::newRow("J2000.0 at 09:00 local") << local_ms(2000, 1, 1, 9, 0, 0) << 2451544.5
                                            << QStringLiteral("ﾕﾘｳｽ日 2451544.50000");
    // 21:30 local is 12:30 UT, half an hour past the noon at which the Julian Day begins, so the
    // fraction is 0.5 / 24 = 1/48, about 0.0208333, shown as .02083.
    QTest::newRow("evening of 2009-04-18") << local_ms(2009, 4, 18, 21, 30, 0) << 2454940.0 + 1.0 / 48
                                           << QStringLiteral("ﾕﾘｳｽ日 2454940.02083");
    // Local midnight is 15:00 UT of the day before, three hours past noon, so the fraction is 3 /
    // 24 = 0.125.
    QTest::newRow("leap day at local midnight") << local_ms(2024, 2, 29, 0, 0, 0) << 2460369.125
                                                << QStringLiteral("ﾕﾘｳｽ日 2460369.12500");
}

void tst_sky::julianDay()
{
    QFETCH(qint64, utc_ms);
    QFETCH(double, jd);
    QFETCH(QString, label);
    const double computed = julian_day(reading_at(utc_ms));
    // A tolerance of 1e-8 day is under a millisecond.
    QVERIFY2(qAbs(computed - jd) < 1e-8, qPrintable(QString::number(computed, 'f', 8)));
    QCOMPARE(jd_text(computed), label);
}

void tst_sky::jdPassedOnIsCutWhileLabelRounds()
{
    // jd_cut drops the sixth decimal (2451544.12345), while the label rounds it (.12346).
    const double jd = 2451544.123459;
    QVERIFY(qAbs(jd_cut(jd) - 2451544.12345) < 1e-9);
    QCOMPARE(jd_text(jd), QStringLiteral("ﾕﾘｳｽ日 2451544.12346"));
}

void tst_sky::siderealTime_data()
{
    QTest::addColumn<qint64>("utc_ms");
    QTest::addColumn<double>("longitude");
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("whole_hour");
    QTest::addColumn<double>("whole_minute");
    QTest::newRow("Greenwich at J2000.0") << local_ms(2000, 1, 1, 9, 0, 0) << 0.0
                                          << QStringLiteral("恒星時 06:39:52") << 6.0 << 39.0;
    QTest::newRow("140 E, 2009-04-18 21:30") << local_ms(2009, 4, 18, 21, 30, 0) << 140.0
                                             << QStringLiteral("恒星時 11:37:00") << 11.0 << 37.0;
    // The seconds round up to 60 and are shown as 60, with no carry into the minute, so the whole
    // minute stays 6.
    QTest::newRow("seconds round to 60, minute not carried") << local_ms(2009, 4, 18, 0, 3, 31) << 140.0
                                                            << QStringLiteral("恒星時 14:06:60") << 14.0 << 6.0;
}

void tst_sky::siderealTime()
{
    QFETCH(qint64, utc_ms);
    QFETCH(double, longitude);
    QFETCH(QString, text);
    QFETCH(double, whole_hour);
    QFETCH(double, whole_minute);
    // The chain from reading to Julian Day, cut and sidereal time is the same one the program
    // feeds to the sidereal time.
    const sky_time s = sidereal_time(jd_cut(julian_day(reading_at(utc_ms))), longitude);
    QCOMPARE(s.text, text);
    QCOMPARE(s.lst_whole_hour, whole_hour);
    QCOMPARE(s.lst_whole_minute, whole_minute);
}

void tst_sky::siderealFractionStaysPositiveBeforeEpoch()
{
    // MJD below 40000 (1968): the revolution count is negative.
    for (double jd = 2400000.5; jd < 2440000.5; jd += 1234.567) {
        const sky_time s = sidereal_time(jd_cut(jd), -75);
        // The local sidereal hours must fall in [0, 24) even when the day count behind them is
        // negative.
        QVERIFY2(s.lst_hours >= 0 && s.lst_hours < 24, qPrintable(QString::number(s.lst_hours)));
        QVERIFY(s.lst_whole_minute >= 0 && s.lst_whole_minute < 60);
    }
}

void tst_sky::twoDigitText_data()
{
    QTest::addColumn<double>("n");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0.0 << "00";
    QTest::newRow("nine") << 9.0 << "09";
    QTest::newRow("ten") << 10.0 << "10";
    // Sixty prints as "60", which is how the seconds that round to 60 in the sidereal text appear.
    QTest::newRow("sixty") << 60.0 << "60";
}

void tst_sky::twoDigitText()
{
    QFETCH(double, n);
    QFETCH(QString, text);
    QCOMPARE(two_digit_text(n), text);
}

// The GUI-less main starts a QCoreApplication, since none of these tests needs widgets.
QTEST_GUILESS_MAIN(tst_sky)
#include "tst_sky.moc"
