// Mount drivers as they are, in the real window against a real indiserver:
// the tests' own stand-in driver (indi_standin.cpp) for the kinds the
// telescope simulator is not (coordinates in J2000 only, no tracking switch,
// Alert to a stop that changes nothing, a park that does not end), and the
// simulator where it serves. What a night makes of each: the stop counted
// or refused, the park and its abort, the pointing brought to the date, the
// mount's longitude against the program's.
#include "control/hour_angle.h"
#include "lifetime/termination_signals.h"
#include "mount/indi_link.h"
#include "indi_server.h"
#include "test_support.h"
#include "window_fixture.h"
#include "ui/form1.h"

#include <QLabel>
#include <QMessageBox>
#include <QMutex>
#include <QPushButton>
#include <QRadioButton>
#include <QCheckBox>
#include <QLineEdit>
#include <QTest>

#include <erfa.h>
#include <erfam.h>

#include <cmath>

using namespace pavlune;
using test_support::indi_server;
using test_support::set_clock;
using test_support::simulator_device;
using test_support::standin_device;
namespace kept_lines = test_support::kept_lines;

namespace {

constexpr int link_wait_ms = 30000;
constexpr int park_wait_ms = 60000;

// A J2000 place at the mean equinox of the date jd (UTC taken for TT), by
// ERFA's IAU 2006 precession-bias matrix, for comparing with the link's.
std::pair<double, double> of_date(double ra_hours, double dec_degrees, double jd)
{
    double rbp[3][3];
    eraPmat06(jd, 0, rbp);
    double p[3], q[3];
    eraS2c(ra_hours * ERFA_DPI / 12, dec_degrees * ERFA_DD2R, p);
    eraRxp(rbp, p, q);
    double ra = 0, dec = 0;
    eraC2s(q, &ra, &dec);
    return {eraAnp(ra) * 12 / ERFA_DPI, dec * ERFA_DR2D};
}

}  // namespace

class tst_drivers : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void mountAlreadyStoppedCountsAsStopped_data();
    void mountAlreadyStoppedCountsAsStopped();
    void mountWithoutTrackingSwitchIsParked();
    void parkPastItsLimitIsAbortedBeforeTrackingOff();
    void j2000PointingIsBroughtToTheDate();
    void longitudeApartFromTheMountsIsSaid_data();
    void longitudeApartFromTheMountsIsSaid();

private:
    std::unique_ptr<test_support::work_folder> m_dir;
    set_clock m_clock;
    std::unique_ptr<indi_server> m_server;
    QString m_device;

    bool start(const QString &kind)
    {
        m_device = kind.isEmpty() ? simulator_device : standin_device;
        return kind.isEmpty() ? m_server->start() : m_server->start_standin(QStringLiteral(INDI_STANDIN), kind);
    }
    // The window on the server's device, connected to it through the
    // arming check.
    std::unique_ptr<Form1> window(config_record c = {})
    {
        auto w = test_support::open_indi_window(c, m_server->address(), m_device, m_dir->dir(), m_clock.source());
        if (!w || !test_support::connect_indi_device(*w, link_wait_ms))
            return nullptr;
        return w;
    }
    QString prop(const QString &name) const { return m_server->getprop(m_device + QLatin1Char('.') + name); }
    void tick(Form1 &w, int ms = 500) { test_support::tick(m_clock, w, ms); }
    // Ticks, the clock standing, until the night's stop is over.
    bool wait_for_idle(Form1 &w, int timeout_ms)
    {
        return QTest::qWaitFor([&] {
            tick(w, 0);
            return w.core()->state().phase == night_phase::idle;
        }, timeout_ms);
    }
    double lst_now(const Form1 &w) const { return test_support::lst_at(m_clock, w); }
};

void tst_drivers::initTestCase()
{
    QVERIFY2(indi_server::tools_installed(), "indiserver and indi_simulator_telescope (Debian indi-bin) are needed");
    // As the program does at its start: a server that hangs up while the
    // link writes is a write error, not the end of the test.
    survive_broken_pipes();
    kept_lines::start();
}

void tst_drivers::init()
{
    kept_lines::forget();
    m_dir = std::make_unique<test_support::work_folder>();
    m_clock.set_local(2024, 6, 1, 22, 0, 0);
    m_server = std::make_unique<indi_server>();
    QVERIFY2(m_server->port() != 0, "no free port");
}

void tst_drivers::cleanup()
{
    if (QTest::currentTestFailed())
        kept_lines::print_program_lines();
    m_server.reset();
    m_dir.reset();
}

// Tracking is off already when the night's stop comes: nothing is left to
// stop, whether the driver takes the redundant command (the simulator) or
// answers it with Alert (the stand-in). The night counts it stopped, says
// so, and does not try again for ten minutes.
void tst_drivers::mountAlreadyStoppedCountsAsStopped_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("the simulator, which takes it") << QString();
    QTest::newRow("a driver that answers Alert") << QStringLiteral("alert_when_off");
}

void tst_drivers::mountAlreadyStoppedCountsAsStopped()
{
    QFETCH(QString, kind);
    QVERIFY2(start(kind), "indiserver did not start");
    config_record c;
    c.stop_mode = stop_by::clock_time;
    c.stop_time = QStringLiteral("22:01");
    auto w = window(c);
    QVERIFY(w);
    if (kind.isEmpty())
        QVERIFY(m_server->setprop(m_device + QStringLiteral(".TELESCOPE_TRACK_STATE.TRACK_OFF=On")));
    QTRY_COMPARE_WITH_TIMEOUT(w->Label11->text(), QStringLiteral("停止中"), link_wait_ms);

    m_clock.set_local(2024, 6, 1, 22, 0, 59, 700);
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行中"));
    QCOMPARE(kept_lines::with({QStringLiteral("タイマー実行: "), QStringLiteral("架台はすでに追尾を止めています")}).size(), 1);

    tick(*w);  // 22:01:00.200: the stop
    QVERIFY(wait_for_idle(*w, link_wait_ms));
    QCOMPARE(w->core()->state().outcome, night_outcome::sent);
    QVERIFY(!w->core()->retry().active());
    QVERIFY2(w->windowTitle().endsWith(QStringLiteral("自動停止 22:01:00")), qPrintable(w->windowTitle()));
    const QStringList summary = kept_lines::with({QStringLiteral("今夜の自動停止")});
    QCOMPARE(summary.size(), 1);
    QVERIFY2(summary[0].contains(QStringLiteral("結果: すでに停止していました")), qPrintable(summary[0]));
    QVERIFY(kept_lines::with({QStringLiteral("送り直し")}).isEmpty());
    QVERIFY(kept_lines::with({QStringLiteral("送れませんでした")}).isEmpty());
    QCOMPARE(m_server->getprop(m_device + QStringLiteral(".TELESCOPE_TRACK_STATE.TRACK_OFF")),
             m_device + QStringLiteral(".TELESCOPE_TRACK_STATE.TRACK_OFF=On"));
    QVERIFY2(test_support::open_reports(w.get()).isEmpty(), qPrintable(test_support::report_texts(w.get())));
}

// A driver of the LX200 family: it parks, but has no tracking switch. The
// night cannot turn its tracking off, and says so at arming; it parks it.
void tst_drivers::mountWithoutTrackingSwitchIsParked()
{
    QVERIFY2(start(QStringLiteral("no_track_switch")), "indiserver did not start");
    config_record c;
    c.stop_mode = stop_by::clock_time;
    c.stop_time = QStringLiteral("22:01");
    auto w = window(c);
    QVERIFY(w);
    QCOMPARE(w->Label11->text(), QStringLiteral("不明"));

    m_clock.set_local(2024, 6, 1, 22, 0, 59, 700);
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行"));
    QVERIFY2(test_support::report_texts(w.get()).contains(QStringLiteral("TELESCOPE_TRACK_STATE")), qPrintable(test_support::report_texts(w.get())));
    QVERIFY2(test_support::report_texts(w.get()).contains(QStringLiteral("停止の代わりにパーク")), qPrintable(test_support::report_texts(w.get())));
    test_support::close_reports(w.get());

    w->Check2->setChecked(true);
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行中"));
    tick(*w);  // 22:01:00.200: the park
    QVERIFY(wait_for_idle(*w, park_wait_ms));
    QCOMPARE(w->core()->state().outcome, night_outcome::sent);
    QCOMPARE(prop(QStringLiteral("TELESCOPE_PARK.PARK")), m_device + QStringLiteral(".TELESCOPE_PARK.PARK=On"));
    QCOMPARE(w->Label11->text(), QStringLiteral("パーク"));
    const QStringList summary = kept_lines::with({QStringLiteral("今夜の自動停止")});
    QCOMPARE(summary.size(), 1);
    for (const QString &said : {QStringLiteral("パークを頼んだのは 2024/06/01 22:01:00.200"),
                                QStringLiteral("パークが終わったのは 2024/06/01 22:01:00.200"),
                                QStringLiteral("結果: パークしました")})
        QVERIFY2(summary[0].contains(said), qPrintable(summary[0]));
    QVERIFY(test_support::open_reports(w.get()).isEmpty());
}

// A park that does not end within its limit (the stand-in's takes six
// minutes; the test gives the link a limit of two seconds): the motion is
// aborted first, then tracking is turned off, and the summary gives when
// the park was asked and when it was given up.
void tst_drivers::parkPastItsLimitIsAbortedBeforeTrackingOff()
{
    QVERIFY2(start(QStringLiteral("slow_park")), "indiserver did not start");
    config_record c;
    c.stop_mode = stop_by::clock_time;
    c.stop_time = QStringLiteral("22:01");
    c.park_instead = check_mark::on;
    auto w = window(c);
    QVERIFY(w);
    auto *link = dynamic_cast<indi_link *>(w->link());
    QVERIFY(link);
    link->set_park_limit_ms(2000);
    QTRY_COMPARE_WITH_TIMEOUT(w->Label11->text(), QStringLiteral("追尾中"), link_wait_ms);

    m_clock.set_local(2024, 6, 1, 22, 0, 59, 700);
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行中"));
    tick(*w);  // 22:01:00.200: the park
    m_clock.advance_ms(2000);  // the program's clock stands where the limit will pass
    QVERIFY(wait_for_idle(*w, park_wait_ms));
    QVERIFY(kept_lines::index_of(QStringLiteral("Parking is in progress")) >= 0);  // it was parking

    // Aborted: the stand-in stopped parking, and tracking is off.
    QCOMPARE(prop(QStringLiteral("TELESCOPE_ABORT_MOTION._STATE")),
             m_device + QStringLiteral(".TELESCOPE_ABORT_MOTION._STATE=Ok"));
    QCOMPARE(prop(QStringLiteral("TELESCOPE_PARK._STATE")), m_device + QStringLiteral(".TELESCOPE_PARK._STATE=Idle"));
    QCOMPARE(prop(QStringLiteral("TELESCOPE_TRACK_STATE.TRACK_OFF")),
             m_device + QStringLiteral(".TELESCOPE_TRACK_STATE.TRACK_OFF=On"));
    // The abort went before the tracking off.
    const int aborted = kept_lines::index_of(QStringLiteral("TELESCOPE_ABORT_MOTION ABORT"));
    const int tracking_off = kept_lines::index_of(QStringLiteral("TELESCOPE_TRACK_STATE TRACK_OFF"));
    QVERIFY2(aborted >= 0 && tracking_off > aborted, qPrintable(QStringLiteral("%1 %2").arg(aborted).arg(tracking_off)));
    QCOMPARE(w->core()->state().outcome, night_outcome::sent);
    const QStringList summary = kept_lines::with({QStringLiteral("今夜の自動停止")});
    QCOMPARE(summary.size(), 1);
    for (const QString &said : {QStringLiteral("パークを頼んだのは 2024/06/01 22:01:00.200"),
                                QStringLiteral("パークをやめたのは 2024/06/01 22:01:02.200"),
                                QStringLiteral("2 秒以内にパークを終えず、動きを止めるよう送りました (TELESCOPE_ABORT_MOTION)"),
                                QStringLiteral("追尾停止を送れたのは 2024/06/01 22:01:02.200"),
                                QStringLiteral("結果: 停止しました")})
        QVERIFY2(summary[0].contains(said), qPrintable(summary[0]));
}

// A driver that reports where it points only in J2000: the pointing is
// brought to the date, said so, and the stop by the telescope's hour angle
// can be armed on it.
void tst_drivers::j2000PointingIsBroughtToTheDate()
{
    QVERIFY2(start(QStringLiteral("j2000")), "indiserver did not start");
    auto w = window();
    QVERIFY(w);
    // Half an hour east of the meridian, in J2000 terms, well south, where
    // precession moves this right ascension by two minutes of time since
    // J2000 (north of the equator it would nearly stand still).
    const double ra_j2000 = std::fmod(lst_now(*w) + 0.5 + 24, 24);
    QVERIFY(m_server->setprop(m_device + QStringLiteral(".EQUATORIAL_COORD.RA;DEC=%1;%2").arg(ra_j2000, 0, 'f', 8).arg(-60)));
    const double jd = m_clock.utc_ms() / 86400000.0 + 2440587.5;
    const auto [ra, dec] = of_date(ra_j2000, -60, jd);
    QVERIFY(QTest::qWaitFor([&] {
        const std::optional<mount_pointing> p = w->core()->pointing();
        return p && std::abs(p->dec_degrees - dec) < 1e-3;
    }, link_wait_ms));
    const mount_pointing p = *w->core()->pointing();
    // Two dozen years of precession, right to a tenth of a second of time.
    QVERIFY2(std::abs(ra - ra_j2000) * 3600 > 60, qPrintable(QString::number((ra - ra_j2000) * 3600)));
    QVERIFY2(std::abs(p.ra_hours - ra) * 3600 < 0.1, qPrintable(QStringLiteral("%1 %2").arg(p.ra_hours, 0, 'f', 6).arg(ra, 0, 'f', 6)));

    tick(*w);
    QVERIFY2(w->Label15->text().contains(QStringLiteral("J2000 から換算")), qPrintable(w->Label15->text()));
    QVERIFY2(w->Label15->toolTip().contains(QStringLiteral("EQUATORIAL_COORD")), qPrintable(w->Label15->toolTip()));
    QTest::mouseClick(w->Option4, Qt::LeftButton);
    w->Text10->setText(QStringLiteral("30"));
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行中"));
    // The arming line: the telescope's hour angle now, the stop's time,
    // and where the pointing comes from.
    const QStringList armed = kept_lines::with({QStringLiteral("タイマー実行: ")});
    QCOMPARE(armed.size(), 1);
    const double lst = sky_at(reading_at(m_clock.utc_ms()), w->config().longitude_east).lst_hours;
    for (const QString &said : {QStringLiteral("いまの望遠鏡の時角 %1").arg(hour_angle_seconds_text(hour_angle_hours(lst, p.ra_hours))),
                                QStringLiteral("停止予定 2024/06/01 "), QStringLiteral("EQUATORIAL_COORD")})
        QVERIFY2(armed[0].contains(said), qPrintable(armed[0]));
}

// The mount's site (GEOGRAPHIC_COORD, longitude east 0-360) against the
// program's longitude: more than a tenth of a degree apart is said at
// arming and in the window, and the night is armed all the same.
void tst_drivers::longitudeApartFromTheMountsIsSaid_data()
{
    QTest::addColumn<double>("ours");
    QTest::addColumn<double>("mounts");
    QTest::addColumn<bool>("said");
    QTest::newRow("the same") << 139.74 << 139.74 << false;
    QTest::newRow("0.06 degrees apart") << 139.74 << 139.80 << false;
    QTest::newRow("0.16 degrees apart") << 139.74 << 139.90 << true;
    QTest::newRow("west typed as east") << 139.74 << 220.26 << true;
    QTest::newRow("across Greenwich, 0.05 apart") << -0.02 << 359.93 << false;
}

void tst_drivers::longitudeApartFromTheMountsIsSaid()
{
    QFETCH(double, ours);
    QFETCH(double, mounts);
    QFETCH(bool, said);
    QVERIFY2(start(QStringLiteral("alert_when_off")), "indiserver did not start");
    config_record c;
    c.longitude_east = ours;
    c.stop_mode = stop_by::clock_time;
    c.stop_time = QStringLiteral("23:00");
    auto w = window(c);
    QVERIFY(w);
    QVERIFY(m_server->setprop(m_device + QStringLiteral(".GEOGRAPHIC_COORD.LAT;LONG;ELEV=35.7;%1;40").arg(mounts)));
    QVERIFY(QTest::qWaitFor([&] {
        const std::optional<double> l = w->link()->site_longitude();
        return l && std::abs(std::remainder(*l - mounts, 360)) < 1e-6;
    }, link_wait_ms));
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行中"));
    tick(*w);
    const QString apart = QStringLiteral("架台の知らせる経度");
    QCOMPARE(kept_lines::with({QStringLiteral("タイマー実行: "), apart}).size(), said ? 1 : 0);
    QCOMPARE(w->Label15->text().contains(QStringLiteral("経度が架台と違います")), said);
    QCOMPARE(w->Label15->toolTip().contains(apart), said);
    if (said) {
        // The whole of it in the window, nothing cut.
        QTRY_VERIFY2(test_support::shows_whole_text(w->Label15), qPrintable(w->Label15->text()));
    }
}

QTEST_MAIN(tst_drivers)
#include "tst_drivers.moc"
