// A whole winter night in fast motion: 14 hours of ticks, each moving a set
// clock by half a second, with the auto-stop armed again after every stop in
// all three modes, across local midnight and across sidereal 00:00, with the
// longitude and the object changing between armings. Every arming must stop
// the mount exactly once, on the first tick of its minute, and the window
// must not grow.
#include "settings/settings_file.h"
#include "sky/sidereal.h"
#include "test_support.h"
#include "window_fixture.h"
#include "ui/form1.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cmath>

#include <unistd.h>

using namespace pavlune;
using test_support::pseudo_terminal;
using test_support::set_clock;

namespace {

qint64 resident_bytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.value(1).toLongLong() * sysconf(_SC_PAGESIZE);
}

QString hh_mm(int minutes_of_day)
{
    const int m = ((minutes_of_day % 1440) + 1440) % 1440;
    return QStringLiteral("%1:%2").arg(m / 60, 2, 10, QLatin1Char('0')).arg(m % 60, 2, 10, QLatin1Char('0'));
}

struct arming {
    int mode = 0;
    QString label;      // Label12 for a clock time, Label3 for the sidereal time
    QString minute;     // what that label begins with from the stop's minute on
    qint64 armed_tick = 0;
    bool crosses_midnight = false;
    bool crosses_sidereal_midnight = false;
};

}  // namespace

class tst_soak : public QObject {
    Q_OBJECT

private slots:
    void wholeNight();
};

void tst_soak::wholeNight()
{
    test_support::work_folder dir;
    pseudo_terminal pty;
    QVERIFY(pty.ok());
    QVERIFY(pty.link_as_port(dir.dir(), 1));

    set_clock clock;
    clock.set_local(2024, 12, 21, 18, 0, 0, 3);  // ticks 3 ms after each half second
    Form1 w(clock.source(), dir.dir());
    QCOMPARE(w.Form_Load(), QString());
    w.Timer1->stop();  // the night is driven tick by tick
    w.show();

    const double longitudes[] = {140, 135.5, -75.25, 0, 10};
    const int minutes_ahead[] = {3, 17, 41, 8, 29, 2, 53, 11};
    const qint64 night_ticks = 14 * 3600 * 2;
    const qint64 hour_ticks = 3600 * 2;

    int armings = 0;
    int stops = 0;
    int midnight_stops = 0;
    int sidereal_midnight_stops = 0;
    int stops_by_mode[4] = {};
    arming current;
    QString previous_shown;
    qint64 rss_after_first_hour = 0;

    auto arm_next = [&](qint64 tick_no) {
        const int n = armings++;
        const int mode = 1 + n % 3;
        double longitude = longitudes[n % 5];
        int ahead = minutes_ahead[n % 8];
        const clock_reading now = read_clock(clock.source());
        sky_time sky = sidereal_time(jd_cut(julian_day(now)), longitude);
        if (mode != 1 && n % 7 == 6) {
            // A site where the sidereal time is 23:50 now, so the stop
            // falls after sidereal 00:00.
            const double sky_minutes_now = sky.lst_hours * 60;
            longitude += (1430 - sky_minutes_now) / 4;  // 4 sidereal minutes a degree
            longitude -= 360 * std::floor((longitude + 180) / 360);
            sky = sidereal_time(jd_cut(julian_day(now)), longitude);
            ahead = 10 + ahead % 20;
        }
        const int clock_minute = static_cast<int>(now.hour * 60 + now.minute);
        const int sky_minute = static_cast<int>(sky.lst_whole_hour * 60 + sky.lst_whole_minute);

        current = arming{};
        current.mode = mode;
        current.armed_tick = tick_no;
        w.Text2->setText(plain_number(longitude));
        if (mode == 1) {
            const QString at = hh_mm(clock_minute + ahead);
            // Some nights are typed without the leading zero.
            w.Text3->setText(n % 2 && at.startsWith(QLatin1Char('0')) ? at.mid(1) : at);
            w.Option1_Click();
            current.label = QStringLiteral("Label12");
            current.minute = at;
            current.crosses_midnight = clock_minute + ahead >= 1440;
        } else {
            const int target = sky_minute + ahead;
            // Mode 3 reaches the target as RA plus elapsed time, 150
            // minutes or 1 h 30 m of it.
            const int elapsed = n % 2 ? 150 : 90;
            const int ra = mode == 2 ? target : target - elapsed;
            const int ra_wrapped = ((ra % 1440) + 1440) % 1440;
            w.Text6->setText(QString::number(ra_wrapped / 60));
            w.Text7->setText(QString::number(ra_wrapped % 60));
            w.Text4->setText(QString::number(n % 2 ? 0 : 1));
            w.Text5->setText(QString::number(n % 2 ? 150 : 30));
            if (mode == 2)
                w.Option2_Click();
            else
                w.Option3_Click();
            current.label = QStringLiteral("Label3");
            current.minute = QStringLiteral("恒星時 ") + hh_mm(target);
            current.crosses_sidereal_midnight = target >= 1440;
        }
        w.Command3_Click();
        test_support::await_arming(w);
        QVERIFY2(w.controller().timer_armed == 1, qPrintable(QStringLiteral("arming %1 refused").arg(n)));
        previous_shown = w.findChild<QLabel *>(current.label)->text();
    };

    QString last_time;
    for (qint64 t = 0; t < night_ticks; ++t) {
        if (w.controller().timer_armed == 0) {
            arm_next(t);
            if (QTest::currentTestFailed())
                return;
        }
        clock.advance_ms(500);
        w.Timer1_Timer();
        test_support::settle(w);

        // Every second of the night shows, each on two ticks.
        const QString time = w.Label12->text();
        if (t % 2 == 0 && !last_time.isEmpty()) {
            const int step = QTime::fromString(last_time, QStringLiteral("HH:mm:ss"))
                                 .secsTo(QTime::fromString(time, QStringLiteral("HH:mm:ss")));
            QVERIFY2((step + 86400) % 86400 == 1, qPrintable(last_time + " -> " + time));
        }
        if (t % 2 == 0)
            last_time = time;

        const QString shown = w.findChild<QLabel *>(current.label)->text();
        char buf[16];
        const ssize_t n = ::read(pty.master_fd(), buf, sizeof buf);
        // The echo asked at each arming is no stop.
        const QByteArray got = pseudo_terminal::without_echo_asked(n > 0 ? QByteArray(buf, n) : QByteArray());
        if (!got.isEmpty()) {
            QCOMPARE(got, QByteArray("\x54\x00", 2));
            QVERIFY2(shown.startsWith(current.minute),
                     qPrintable(QStringLiteral("arming %1 (mode %2) stopped at %3, expected %4")
                                    .arg(armings).arg(current.mode).arg(shown, current.minute)));
            QVERIFY2(!previous_shown.startsWith(current.minute), qPrintable("not the first tick: " + previous_shown));
            QCOMPARE(w.controller().timer_armed, 0);
            ++stops;
            ++stops_by_mode[current.mode];
            midnight_stops += current.crosses_midnight;
            sidereal_midnight_stops += current.crosses_sidereal_midnight;
        } else {
            QVERIFY2(w.controller().timer_armed == 1,
                     qPrintable(QStringLiteral("arming %1 ended without a stop at %2").arg(armings).arg(time)));
            // Armed at most an hour ahead: a stop that has not come by then never will.
            QVERIFY2(t - current.armed_tick < hour_ticks + 240,
                     qPrintable(QStringLiteral("arming %1 (mode %2, %3) never fired").arg(armings).arg(current.mode).arg(current.minute)));
        }
        previous_shown = shown;

        if (t % 200 == 0)
            QCoreApplication::processEvents();  // paints and deferred deletes, as a running window has
        if (t == hour_ticks)
            rss_after_first_hour = resident_bytes();
    }
    const qint64 rss_at_dawn = resident_bytes();

    qInfo("%d armings, %d stops (modes 1/2/3: %d/%d/%d), %d across midnight, %d across sidereal 00:00; "
          "resident %.2f MB after the first hour, %.2f MB at dawn",
          armings, stops, stops_by_mode[1], stops_by_mode[2], stops_by_mode[3], midnight_stops, sidereal_midnight_stops,
          rss_after_first_hour / 1048576.0, rss_at_dawn / 1048576.0);
    QCOMPARE(stops, armings - (w.controller().timer_armed == 1 ? 1 : 0));
    QVERIFY(stops_by_mode[1] > 3 && stops_by_mode[2] > 3 && stops_by_mode[3] > 3);
    QVERIFY2(midnight_stops > 0, "no stop was armed before midnight for after it");
    QVERIFY2(sidereal_midnight_stops > 0, "no stop crossed sidereal 00:00");
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer holds freed memory back on purpose; LeakSanitizer
    // checks for leaks at exit in this build instead.
    return;
#endif
    QVERIFY2(qAbs(rss_at_dawn - rss_after_first_hour) <= 1024 * 1024,
             qPrintable(QStringLiteral("resident memory moved by %1 kB").arg((rss_at_dawn - rss_after_first_hour) / 1024)));
}

QTEST_MAIN(tst_soak)
#include "tst_soak.moc"
