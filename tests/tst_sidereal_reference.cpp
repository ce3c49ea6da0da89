// The sidereal time against ERFA's IAU 2006 Greenwich mean sidereal time.
//
// The program's formula is a mean sidereal time fed with the Julian Day cut
// to five decimals; it must stay within 2.5 s of the reference from 1990 to
// 2050.
#include "sky/clock.h"
#include "sky/sidereal.h"

#include <QDateTime>
#include <QTest>

#include <erfa.h>

#include <numbers>

using namespace pavlune;

class tst_sidereal_reference : public QObject {
    Q_OBJECT

private slots:
    void greenwichMatchesErfa();
};

void tst_sidereal_reference::greenwichMatchesErfa()
{
    const qint64 start = QDateTime(QDate(1990, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    const qint64 end = QDateTime(QDate(2050, 12, 31), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    // Steps of 37 days, 5 h 13 min 17.3 s walk through every time of day.
    const qint64 step = ((37LL * 24 + 5) * 60 + 13) * 60000 + 17300;
    double worst = 0;
    int instants = 0;
    for (qint64 ms = start; ms < end; ms += step, ++instants) {
        const sky_time ours = sidereal_time(jd_cut(julian_day(reading_at(ms))), 0);

        // The reading holds whole seconds: compare at the second it shows.
        // UT1 taken as UTC; TT = UTC + 69.184 s (the difference moves GMST
        // by microseconds only).
        const double ut_day = (ms - ms % 1000) / 86400000.0;
        const double gmst = eraGmst06(2440587.5, ut_day, 2440587.5, ut_day + 69.184 / 86400);
        const double reference_hours = gmst * 12 / std::numbers::pi;

        double diff_s = (ours.lst_hours - reference_hours) * 3600;
        if (diff_s > 43200)
            diff_s -= 86400;
        if (diff_s < -43200)
            diff_s += 86400;
        worst = qMax(worst, qAbs(diff_s));
        QVERIFY2(qAbs(diff_s) < 2.5, qPrintable(QStringLiteral("%1 s off at %2")
                                                    .arg(diff_s)
                                                    .arg(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODate))));
    }
    qInfo("%d instants, largest difference %.2f s", instants, worst);
}

QTEST_GUILESS_MAIN(tst_sidereal_reference)
#include "tst_sidereal_reference.moc"
