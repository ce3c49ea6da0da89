// Where the telescope itself points, in the real window against a real
// indiserver running the telescope simulator, slewed with indi_setprop: the
// right ascension read from the mount, the stop when the telescope's own
// hour angle reaches its limit (on time, at once after a slew past it, and
// after a pointing that was not known), the park instead of the stop and
// its fallback, and what is refused at arming.
#include "control/hour_angle.h"
#include "lifetime/termination_signals.h"
#include "mount/indi_link.h"
#include "settings/settings_file.h"
#include "indi_server.h"
#include "notification_standin.h"
#include "private_bus.h"
#include "test_support.h"
#include "window_fixture.h"
#include "ui/form1.h"

#include <QLabel>
#include <QLineEdit>
#include <QCheckBox>
#include <QMessageBox>
#include <QMutex>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <cmath>

using namespace pavlune;
using test_support::indi_server;
using test_support::set_clock;
using test_support::simulator_device;
namespace kept_lines = test_support::kept_lines;

namespace {

constexpr int link_wait_ms = 30000;
// A slew of the simulator across the sky, or its park, takes some seconds.
constexpr int slew_wait_ms = 60000;

}  // namespace

class tst_pointing : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void serialLinkCannotReadWhereTheMountPoints();
    void rightAscensionFromTheMountFillsTheBoxes_data();
    void rightAscensionFromTheMountFillsTheBoxes();
    void rightAscensionFromTheMountSaysWhyNot_data();
    void rightAscensionFromTheMountSaysWhyNot();
    void stopsWhenTheTelescopeReachesItsLimit_data();
    void stopsWhenTheTelescopeReachesItsLimit();
    void slewIsJudgedWhereItSettles_data();
    void slewIsJudgedWhereItSettles();
    void armingPastTheLimitIsRefused();
    void pointingLostStopsAtTheLimitOfTheLastKnownPointing();
    void restartedDriverIsConnectedAgain_data();
    void restartedDriverIsConnectedAgain();
    void parkParksTheMount();
    void refusedParkFallsBackToTrackingOff();
    void objectRisesOrNotAtTheMountsLatitude_data();
    void objectRisesOrNotAtTheMountsLatitude();

private:
    std::unique_ptr<test_support::work_folder> m_dir;
    set_clock m_clock;
    std::unique_ptr<indi_server> m_server;
    // The desktop's notification service, on a session bus of the test's own.
    test_support::private_bus m_bus;
    test_support::notification_standin m_notifications;

    std::unique_ptr<Form1> indi_window(config_record c = {});
    bool connect_device(Form1 &w) { return test_support::connect_indi_device(w, link_wait_ms); }
    // Slews the simulator to ra and dec of date and has it track there, as
    // a planetarium would; true once it has arrived and the window's link
    // reports where it points.
    bool slew_to(Form1 &w, double ra_hours, double dec_degrees);
    // A window armed to park the simulator at 22:01, a second before.
    std::unique_ptr<Form1> armed_to_park();
    void tick(Form1 &w, int ms = 500) { test_support::tick(m_clock, w, ms); }
    // The local sidereal time at the test's clock, as the ticks see it.
    double lst_now(const Form1 &w) const { return test_support::lst_at(m_clock, w); }
    // Arms the stop by the telescope's hour angle at a limit, as the user does.
    void arm_hour_angle(Form1 &w, const QString &limit)
    {
        QTest::mouseClick(w.Option4, Qt::LeftButton);
        w.Text10->setText(limit);
        QTest::mouseClick(w.Command3, Qt::LeftButton);
        test_support::await_arming(w);
    }
};

void tst_pointing::initTestCase()
{
    QVERIFY2(indi_server::tools_installed(), "indiserver and indi_simulator_telescope (Debian indi-bin) are needed");
    // As the program does at its start: a server that hangs up while the
    // link writes is a write error, not the end of the test.
    survive_broken_pipes();
    QVERIFY2(m_bus.start(), "dbus-daemon (package dbus) must be installed");
    // Before the program's first use of the session bus, which it keeps.
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus.address().toUtf8());
    QVERIFY(m_notifications.start());
    kept_lines::start();
}

void tst_pointing::init()
{
    kept_lines::forget();
    m_dir = std::make_unique<test_support::work_folder>();
    m_clock.set_local(2024, 6, 1, 22, 0, 0);
    m_server = std::make_unique<indi_server>();
    QVERIFY2(m_server->port() != 0, "no free port");
    QVERIFY2(m_server->start(), "indiserver with the telescope simulator did not start");
}

void tst_pointing::cleanup()
{
    if (QTest::currentTestFailed())
        kept_lines::print_program_lines();
    m_server.reset();
    m_dir.reset();
}

std::unique_ptr<Form1> tst_pointing::indi_window(config_record c)
{
    return test_support::open_indi_window(c, m_server->address(), simulator_device, m_dir->dir(), m_clock.source());
}


bool tst_pointing::slew_to(Form1 &w, double ra_hours, double dec_degrees)
{
    if (!m_server->slew_to(ra_hours, dec_degrees, slew_wait_ms))
        return false;
    const double server_ra = m_server->ra_hours();
    return QTest::qWaitFor([&] {
        const std::optional<mount_pointing> p = w.core()->pointing();
        return p && qAbs(p->ra_hours - server_ra) < 1e-6;
    }, link_wait_ms);
}

void tst_pointing::serialLinkCannotReadWhereTheMountPoints()
{
    // The serial link on a pseudo-terminal that stands for the mount's
    // controller: the port is fine, the mount says nothing back.
    test_support::pseudo_terminal pty;
    QVERIFY(pty.ok() && pty.link_as_port(m_dir->dir(), 1));
    config_record c;
    c.port_choice = port_option::com1;
    auto w = test_support::open_window(c, m_dir->dir(), m_clock.source());
    QVERIFY(w);
    w->Timer1->stop();
    QVERIFY(!w->Command5->isEnabled());
    QVERIFY2(w->Command5->toolTip().contains(QStringLiteral("シリアル接続では架台の向きを読めません")),
             qPrintable(w->Command5->toolTip()));
    QCOMPARE(w->Label15->text(), QStringLiteral("望遠鏡の向き: INDI 接続のみ"));

    arm_hour_angle(*w, QStringLiteral("30"));
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行"));
    QVERIFY2(test_support::report_texts(w.get()).contains(QStringLiteral("シリアル接続では架台の向きを読めません")),
             qPrintable(test_support::report_texts(w.get())));
    test_support::close_reports(w.get());

    // The park needs a link that can park: refused too, in any mode.
    QTest::mouseClick(w->Option1, Qt::LeftButton);
    w->Check2->setChecked(true);
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行"));
    QVERIFY2(test_support::report_texts(w.get()).contains(QStringLiteral("パークできません")), qPrintable(test_support::report_texts(w.get())));
}

void tst_pointing::rightAscensionFromTheMountFillsTheBoxes_data()
{
    QTest::addColumn<bool>("connected");  // the device connected to its mount before the press
    QTest::newRow("the device connected, the mount slewed to 5h30m") << true;
    QTest::newRow("the device not connected: the press connects it, then reads") << false;
}

void tst_pointing::rightAscensionFromTheMountFillsTheBoxes()
{
    QFETCH(bool, connected);
    auto w = indi_window();
    QVERIFY(w);
    if (connected) {
        QVERIFY(connect_device(*w));
        QVERIFY(w->Command5->isEnabled());
        QVERIFY(slew_to(*w, 5.5, 20));
        QTest::mouseClick(w->Command5, Qt::LeftButton);
    } else {
        // The simulator starts disconnected from its mount, as the link finds it.
        QTRY_COMPARE_WITH_TIMEOUT(w->Label11->text(), QStringLiteral("未接続"), link_wait_ms);
        QVERIFY(w->Command5->isEnabled());
        QVERIFY(!w->core()->pointing());
        QTest::mouseClick(w->Command5, Qt::LeftButton);
        // Nothing waits in the press: the button rests while the device connects.
        QVERIFY(!w->Command5->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(w->Command5->isEnabled(), link_wait_ms);
        QTRY_VERIFY_WITH_TIMEOUT(w->Label11->text() != QStringLiteral("未接続"), link_wait_ms);
    }
    QVERIFY(w->core()->pointing());
    const double ra = w->core()->pointing()->ra_hours;
    const auto [hours, minutes] = ra_to_minute(ra);
    QCOMPARE(w->Text6->text(), QString::number(hours));
    QCOMPARE(w->Text7->text(), QString::number(minutes));
    if (connected)
        QCOMPARE(std::make_pair(hours, minutes), std::make_pair(5, 30));
    QVERIFY2(w->Command5->toolTip().contains(ra_text(ra)), qPrintable(w->Command5->toolTip()));
    QCOMPARE(kept_lines::count_with({QStringLiteral("pavlune.ui"),
                                     QStringLiteral("赤経を架台から入れました: %1時%2分").arg(hours).arg(minutes), ra_text(ra)}),
             1);
    // Label15 shows the hour angle at the window's sidereal time.
    tick(*w);
    QVERIFY2(w->Label15->text().contains(ra_text(ra)), qPrintable(w->Label15->text()));
    QVERIFY(test_support::open_reports(w.get()).isEmpty());

    // Armed, the button rests with the other settings.
    QTest::mouseClick(w->Option1, Qt::LeftButton);
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行中"));
    QVERIFY(!w->Command5->isEnabled());
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QVERIFY(w->Command5->isEnabled());
}

void tst_pointing::rightAscensionFromTheMountSaysWhyNot_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<bool>("server_gone");
    QTest::addColumn<QString>("why");  // what the message says stands in the way
    QTest::newRow("no device of that name on the server") << "No Such Mount" << false << "No Such Mount";
    QTest::newRow("the server gone before the press") << QString(simulator_device) << true << "INDI サーバー";
}

void tst_pointing::rightAscensionFromTheMountSaysWhyNot()
{
    QFETCH(QString, device);
    QFETCH(bool, server_gone);
    QFETCH(QString, why);
    config_record c;
    c.ra_hours = 7;
    c.ra_minutes = 15;
    auto w = test_support::open_indi_window(c, m_server->address(), device, m_dir->dir(), m_clock.source());
    QVERIFY(w);
    // The link has heard the server: the device there but not connected, or not there.
    QTRY_COMPARE_WITH_TIMEOUT(w->Label11->text(), server_gone ? QStringLiteral("未接続") : QStringLiteral("装置なし"), link_wait_ms);
    if (server_gone) {
        m_server->kill();
        QTRY_COMPARE_WITH_TIMEOUT(w->Label11->text(), QStringLiteral("接続なし"), link_wait_ms);
    }
    QTest::mouseClick(w->Command5, Qt::LeftButton);
    // The reason in a message, the button free again, the boxes as they were.
    QTRY_VERIFY_WITH_TIMEOUT(!test_support::open_reports(w.get()).isEmpty(), link_wait_ms);
    const QString said = test_support::report_texts(w.get());
    QVERIFY2(said.startsWith(QStringLiteral("架台の向きを読めません")) && said.contains(why), qPrintable(said));
    QVERIFY(w->Command5->isEnabled());
    QCOMPARE(w->Text6->text(), QStringLiteral("7"));
    QCOMPARE(w->Text7->text(), QStringLiteral("15"));
}

void tst_pointing::stopsWhenTheTelescopeReachesItsLimit_data()
{
    QTest::addColumn<QString>("limit");
    QTest::addColumn<double>("longitude");
    QTest::addColumn<int>("asleep_s");  // the machine asleep over the moment, this long past it
    QTest::newRow("2 minutes past the meridian, Tokyo") << "2" << 139.74 << 0;
    QTest::newRow("5 minutes before it, a west longitude") << "-5" << -70.65 << 0;
    QTest::newRow("the machine asleep over the moment: late, said by how much") << "2" << 139.74 << 40;
}

void tst_pointing::stopsWhenTheTelescopeReachesItsLimit()
{
    QFETCH(QString, limit);
    QFETCH(double, longitude);
    QFETCH(int, asleep_s);
    config_record c;
    c.longitude_east = longitude;
    auto w = indi_window(c);
    QVERIFY(w);
    QVERIFY(connect_device(*w));
    QVERIFY(slew_to(*w, 5.5, 20));
    QTRY_COMPARE_WITH_TIMEOUT(w->Label11->text(), QStringLiteral("追尾中"), link_wait_ms);
    const double ra = w->core()->pointing()->ra_hours;

    // The test's clock put 20 s of the clock before the telescope's hour
    // angle reaches the limit, as the window's sidereal time has it.
    const double limit_h = limit.toDouble() / 60;
    const double to_go_s = (limit_h - hour_angle_hours(lst_now(*w), ra)) * 3600 / sidereal_rate;
    m_clock.set_utc_ms(m_clock.utc_ms() + qint64(std::floor((to_go_s - 20) * 1000)));
    // The moment itself, from the sky alone: the hour angle to go, turned
    // into clock time.
    const double limit_at_ms = m_clock.utc_ms() + (limit_h - hour_angle_hours(lst_now(*w), ra)) * 3600e3 / sidereal_rate;

    arm_hour_angle(*w, limit);
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行中"));
    QVERIFY2(w->Label13->text().startsWith(QStringLiteral("停止まで 0:00:")), qPrintable(w->Label13->text()));
    std::optional<qint64> stopped_at;
    if (asleep_s > 0) {
        // No tick between now and well past the moment.
        m_clock.set_utc_ms(qint64(limit_at_ms) + asleep_s * 1000);
        tick(*w, 0);
        QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行"));
        QVERIFY(test_support::settle(*w));
        const QStringList summary = kept_lines::with({QStringLiteral("今夜の自動停止")});
        QCOMPARE(summary.size(), 1);
        // The sidereal time the night judges by moves in steps (the whole
        // second of the clock, then the Julian Day cut to five decimals,
        // 0.864 s): the test's moment and the night's are each known to
        // within a step, so the lateness said is the sleep within two.
        const auto seconds_after = [&](const QString &before) {
            const QRegularExpressionMatch m = QRegularExpression(before + QStringLiteral("([0-9.]+) 秒")).match(summary[0]);
            return m.hasMatch() ? m.captured(1).toDouble() : -1.0;
        };
        QVERIFY2(qAbs(seconds_after(QStringLiteral("限界に達してから ")) - asleep_s) < 2, qPrintable(summary[0]));
        QVERIFY2(qAbs(seconds_after(QStringLiteral("1 回目、")) - asleep_s) < 2, qPrintable(summary[0]));
        return;
    }
    for (int i = 0; i < 100 && !stopped_at; ++i) {
        tick(*w);
        if (w->Command3->text() == QStringLiteral("タイマー実行"))
            stopped_at = m_clock.utc_ms();
    }
    QVERIFY(stopped_at);
    QVERIFY2(qAbs(*stopped_at - limit_at_ms) <= 2000,
             qPrintable(QStringLiteral("stopped %1 ms from the moment").arg(*stopped_at - limit_at_ms)));
    QVERIFY(test_support::settle(*w));
    QCOMPARE(m_server->track_state(), QStringLiteral("TRACK_OFF"));
    QCOMPARE(kept_lines::count_with({QStringLiteral("停止条件成立"), QStringLiteral("望遠鏡の時角")}), 1);
    QCOMPARE(kept_lines::count_with({QStringLiteral("今夜の自動停止"), QStringLiteral("望遠鏡の時角")}), 1);
    QCOMPARE(kept_lines::count_with({QStringLiteral("今夜の自動停止"), QStringLiteral("秒遅れ")}), 0);
    QVERIFY(test_support::open_reports(w.get()).isEmpty());
}

// A goto while armed: the coordinates reported on the way (Busy) are
// where the slew passes, not where the telescope will track, and count for
// nothing; where it settles is judged at once.
void tst_pointing::slewIsJudgedWhereItSettles_data()
{
    QTest::addColumn<double>("from_h");  // hour angle before the slew, hours
    QTest::addColumn<double>("to_h");    // where it goes
    QTest::addColumn<bool>("stops");
    QTest::newRow("west past the limit: stops once it is there") << -1.0 << 1.0 << true;
    QTest::newRow("east, well before the limit: stays armed") << 0.25 << -2.0 << false;
    QTest::newRow("across the meridian, short of the limit") << -0.25 << 0.25 << false;
}

void tst_pointing::slewIsJudgedWhereItSettles()
{
    QFETCH(double, from_h);
    QFETCH(double, to_h);
    QFETCH(bool, stops);
    auto w = indi_window();
    QVERIFY(w);
    QVERIFY(connect_device(*w));
    QVERIFY(slew_to(*w, std::fmod(lst_now(*w) - from_h + 24, 24), 20));
    arm_hour_angle(*w, QStringLiteral("30"));
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行中"));

    // Someone slews: the clock does not move, the telescope does.
    const qint64 before = m_clock.utc_ms();
    const double target_ra = std::fmod(lst_now(*w) - to_h + 24, 24);
    QVERIFY(m_server->setprop(simulator_device + QStringLiteral(".EQUATORIAL_EOD_COORD.RA;DEC=%1;%2").arg(target_ra).arg(20)));
    // The window says so while it moves: ticks as often as the event loop
    // turns, none held up by asking the server (each ask starts a program,
    // long enough on a busy machine for a short slew to begin and end).
    QVERIFY(QTest::qWaitFor([&] {
        tick(*w, 0);
        return w->Label15->text().startsWith(QStringLiteral("望遠鏡は移動中"));
    }, slew_wait_ms));
    const QString arrived = simulator_device + QStringLiteral(".EQUATORIAL_EOD_COORD._STATE=Ok");
    QVERIFY(QTest::qWaitFor([&] {
        tick(*w, 0);
        return m_server->getprop(simulator_device + QStringLiteral(".EQUATORIAL_EOD_COORD._STATE")) == arrived;
    }, slew_wait_ms));
    // Settled: ticks until the link has the settled pointing (on a busy
    // machine its report can come well after the server's), then a few more.
    QVERIFY(QTest::qWaitFor([&] {
        tick(*w, 0);
        return w->link()->pointing() && !w->link()->slewing();
    }, slew_wait_ms));
    for (int i = 0; i < 3; ++i) {
        QTest::qWait(100);
        tick(*w, 0);
    }
    QCOMPARE(m_clock.utc_ms(), before);
    QCOMPARE(w->Command3->text(), stops ? QStringLiteral("タイマー実行") : QStringLiteral("タイマー実行中"));
    QCOMPARE(kept_lines::count_with({QStringLiteral("停止条件成立"), QStringLiteral("望遠鏡の時角")}), stops ? 1 : 0);
    if (stops) {
        // Judged where it settled, not on the way.
        QCOMPARE(kept_lines::count_with({QStringLiteral("停止条件成立"), QStringLiteral("望遠鏡の時角 +1:00")}), 1);
        QVERIFY(test_support::settle(*w));
        QCOMPARE(m_server->track_state(), QStringLiteral("TRACK_OFF"));
    } else {
        QVERIFY2(w->Label13->text().startsWith(QStringLiteral("停止まで ")), qPrintable(w->Label13->text()));
    }
}

void tst_pointing::armingPastTheLimitIsRefused()
{
    auto w = indi_window();
    QVERIFY(w);
    QVERIFY(connect_device(*w));
    // An hour west of the meridian, with a limit at 30 minutes: arming
    // would stop the mount at once, and is refused ...
    QVERIFY(slew_to(*w, std::fmod(lst_now(*w) + 23, 24), 20));
    arm_hour_angle(*w, QStringLiteral("30"));
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行"));
    QVERIFY2(test_support::report_texts(w.get()).contains(QStringLiteral("望遠鏡の時角はもう +1:00 で、限界 +0:30 を越えています")),
             qPrintable(test_support::report_texts(w.get())));
    test_support::close_reports(w.get());
    // ... and a limit beyond the telescope is taken.
    arm_hour_angle(*w, QStringLiteral("90"));
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行中"));
    QVERIFY(test_support::open_reports(w.get()).isEmpty());
}

// The pointing lost while armed (the server frozen, a network gone): said
// at once, in red and in the log; a tracking mount still points where it
// was last known to, so the stop goes when that pointing reaches the limit,
// tried again while the link is down, and the summary says what it was
// judged on and how late it went.
void tst_pointing::pointingLostStopsAtTheLimitOfTheLastKnownPointing()
{
    auto w = indi_window();
    QVERIFY(w);
    QVERIFY(connect_device(*w));
    QVERIFY(slew_to(*w, std::fmod(lst_now(*w) + 0.25, 24), 20));  // 15 minutes east
    arm_hour_angle(*w, QStringLiteral("10"));
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行中"));
    const double ra = w->core()->pointing()->ra_hours;

    // A tracking mount's coordinates do not change, and the simulator sends
    // none for a while: the pointing stays known while the link lives.
    for (int i = 0; i < 24; ++i) {
        QTest::qWait(500);
        tick(*w, 0);
    }
    QVERIFY2(!w->Label15->text().contains(QStringLiteral("不明")), qPrintable(w->Label15->text()));

    // The server freezes: once the link gives it up, the pointing is not
    // known, the window says so in red and the log once, with the moment
    // the stop will go.
    m_server->freeze();
    QVERIFY(QTest::qWaitFor([&] {
        tick(*w, 0);
        return w->Label15->text().contains(QStringLiteral("望遠鏡の向き不明"));
    }, link_wait_ms));
    QCOMPARE(w->Label15->palette().color(QPalette::WindowText), QColor(176, 0, 0));
    QVERIFY(w->Label15->font().bold());
    w->set_night_vision(true);  // at night every text is red: bold tells it apart
    QCOMPARE(w->Label15->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    QVERIFY(w->Label15->font().bold());
    w->set_night_vision(false);
    QCOMPARE(w->Label15->palette().color(QPalette::WindowText), QColor(176, 0, 0));
    const qint64 lost_at = m_clock.utc_ms();
    // The moment the last known pointing reaches the limit, from the sky alone.
    const qint64 limit_at = lost_at + qint64((10.0 / 60 - hour_angle_hours(lst_now(*w), ra)) * 3600e3 / sidereal_rate);
    const QStringList lost = kept_lines::with({QStringLiteral("望遠鏡の向きがわからなくなりました")});
    QCOMPARE(lost.size(), 1);
    QVERIFY2(lost[0].contains(QStringLiteral("最後にわかった向き (赤経 %1").arg(ra_text(ra))), qPrintable(lost[0]));
    QVERIFY2(lost[0].contains(reading_at(limit_at).time_text.left(5)), qPrintable(lost[0]));
    QVERIFY2(w->Label13->text().contains(QStringLiteral("最後の向きから")), qPrintable(w->Label13->text()));
    // And a notification that stays until seen (critical), at once.
    QStringList note;
    do
        note = m_notifications.next();
    while (!note.isEmpty() && note.value(3) != QStringLiteral("Pavlune: 望遠鏡の向きがわかりません"));
    QCOMPARE(note.value(3), QStringLiteral("Pavlune: 望遠鏡の向きがわかりません"));
    QVERIFY2(note.value(4).contains(reading_at(limit_at).time_text.left(5)), qPrintable(note.value(4)));
    QCOMPARE(note.value(5), QStringLiteral("2"));  // critical

    // Just short of that moment the night waits; at it, the stop goes, on
    // a link that is down: it is tried again.
    m_clock.set_utc_ms(limit_at - 2000);
    tick(*w, 0);
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行中"));
    tick(*w, 2500);
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行"));
    QVERIFY(QTest::qWaitFor([&] {
        tick(*w, 0);
        return w->core()->phase() == night_phase::retrying;
    }, link_wait_ms));
    QCOMPARE(kept_lines::count_with({QStringLiteral("停止条件成立"), QStringLiteral("最後にわかった")}), 1);
    // Still a one-line status that fits, bold as it is.
    QVERIFY2(w->Label15->text().contains(QStringLiteral("(最後の報告は ")), qPrintable(w->Label15->text()));

    // The server is back: a try gets the stop through.
    m_server->thaw();
    QVERIFY(QTest::qWaitFor([&] {
        tick(*w, 0);
        return w->core()->phase() == night_phase::idle;
    }, 2 * link_wait_ms));
    QCOMPARE(w->core()->state().outcome, night_outcome::sent);
    QTRY_COMPARE_WITH_TIMEOUT(m_server->track_state(), QStringLiteral("TRACK_OFF"), link_wait_ms);
    QCOMPARE(kept_lines::count_with({QStringLiteral("今夜の自動停止"), QStringLiteral("最後にわかった"), QStringLiteral("の向きで判断"),
                         QStringLiteral("限界に達してから")}), 1);
}

// The driver killed while armed (indiserver starts it again), or the whole
// server restarted: the driver comes back disconnected from its mount. The
// link connects it again (it did not choose to be disconnected), and the
// pointing is known again.
void tst_pointing::restartedDriverIsConnectedAgain_data()
{
    QTest::addColumn<bool>("whole_server");
    QTest::newRow("driver killed") << false;
    QTest::newRow("server restarted") << true;
}

void tst_pointing::restartedDriverIsConnectedAgain()
{
    QFETCH(bool, whole_server);
    auto w = indi_window();
    QVERIFY(w);
    QVERIFY(connect_device(*w));
    QVERIFY(slew_to(*w, std::fmod(lst_now(*w) + 2, 24), 20));
    arm_hour_angle(*w, QStringLiteral("10"));
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行中"));

    if (whole_server)
        m_server->kill();
    else
        QVERIFY(m_server->kill_driver());
    QVERIFY(QTest::qWaitFor([&] {
        tick(*w, 0);
        return kept_lines::count_with({QStringLiteral("望遠鏡の向きがわからなくなりました")}) == 1;
    }, link_wait_ms));
    if (whole_server)
        QVERIFY(m_server->start());
    QVERIFY(QTest::qWaitFor([&] {
        tick(*w, 0);
        return w->core()->pointing().has_value();
    }, link_wait_ms));
    QCOMPARE(kept_lines::count_with({QStringLiteral("装置が戻りました")}), 1);
    QCOMPARE(kept_lines::count_with({QStringLiteral("望遠鏡の向きがまたわかりました")}), 1);
    QCOMPARE(m_server->getprop(simulator_device + QStringLiteral(".CONNECTION.CONNECT")),
             simulator_device + QStringLiteral(".CONNECTION.CONNECT=On"));
    // A simulator started afresh points elsewhere, east of the limit here:
    // the night is still armed on it.
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行中"));
}

std::unique_ptr<Form1> tst_pointing::armed_to_park()
{
    // Tracking half an hour west of the meridian, to park at 22:01.
    config_record c;
    c.stop_mode = stop_by::clock_time;
    c.stop_time = QStringLiteral("22:01");
    c.park_instead = check_mark::on;
    auto w = indi_window(c);
    if (!w || !connect_device(*w) || !slew_to(*w, std::fmod(lst_now(*w) + 23.5, 24), 30))
        return nullptr;
    m_clock.set_local(2024, 6, 1, 22, 0, 59, 700);
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    if (w->Command3->text() != QStringLiteral("タイマー実行中"))
        return nullptr;
    return w;
}

void tst_pointing::parkParksTheMount()
{
    auto w = armed_to_park();
    QVERIFY(w);
    QCOMPARE(m_server->getprop(simulator_device + QStringLiteral(".TELESCOPE_PARK.PARK")),
             simulator_device + QStringLiteral(".TELESCOPE_PARK.PARK=Off"));
    tick(*w);  // 22:01:00.200: the stop, as a park
    // The night waits for the mount to report itself parked, the window
    // going on meanwhile.
    QVERIFY(QTest::qWaitFor([&] {
        tick(*w, 0);
        return w->core()->state().phase == night_phase::idle;
    }, slew_wait_ms));
    QCOMPARE(m_server->getprop(simulator_device + QStringLiteral(".TELESCOPE_PARK.PARK")),
             simulator_device + QStringLiteral(".TELESCOPE_PARK.PARK=On"));
    QCOMPARE(m_server->getprop(simulator_device + QStringLiteral(".TELESCOPE_PARK._STATE")),
             simulator_device + QStringLiteral(".TELESCOPE_PARK._STATE=Ok"));
    QCOMPARE(w->core()->state().outcome, night_outcome::sent);
    QVERIFY2(w->windowTitle().endsWith(QStringLiteral("自動停止 22:01:00")), qPrintable(w->windowTitle()));
    QCOMPARE(kept_lines::count_with({QStringLiteral("自動停止: パークしました")}), 1);
    QCOMPARE(w->Label11->text(), QStringLiteral("パーク"));
    QCOMPARE(kept_lines::count_with({QStringLiteral("TELESCOPE_TRACK_STATE")}), 0);  // no tracking command was needed
    QVERIFY(test_support::open_reports(w.get()).isEmpty());
}

void tst_pointing::refusedParkFallsBackToTrackingOff()
{
    auto w = armed_to_park();
    QVERIFY(w);

    // Another client has the mount parking already: the simulator takes a
    // second park as an abort, and refuses it.
    QVERIFY(m_server->setprop(simulator_device + QStringLiteral(".TELESCOPE_PARK.PARK=On")));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->getprop(simulator_device + QStringLiteral(".TELESCOPE_PARK._STATE")),
                              simulator_device + QStringLiteral(".TELESCOPE_PARK._STATE=Busy"), link_wait_ms);
    tick(*w);  // 22:01:00.200
    QVERIFY(QTest::qWaitFor([&] {
        tick(*w, 0);
        return w->core()->state().phase == night_phase::idle;
    }, slew_wait_ms));
    QCOMPARE(kept_lines::count_with({QStringLiteral("パークできませんでした。代わりに追尾を止めます")}), 1);
    QCOMPARE(kept_lines::count_with({QStringLiteral("TELESCOPE_TRACK_STATE TRACK_OFF")}), 1);
    QCOMPARE(m_server->track_state(), QStringLiteral("TRACK_OFF"));
    QCOMPARE(w->core()->state().outcome, night_outcome::sent);
    QVERIFY2(w->windowTitle().endsWith(QStringLiteral("自動停止 22:01:00")), qPrintable(w->windowTitle()));
}

// The site's latitude the mount reports (GEOGRAPHIC_COORD) says whether an
// object chosen by name rises; the serial link, which reports none, never
// says (tst_object_name).
void tst_pointing::objectRisesOrNotAtTheMountsLatitude_data()
{
    QTest::addColumn<double>("latitude");
    QTest::addColumn<QString>("object");
    QTest::addColumn<QString>("said");
    QTest::newRow("Achernar from Tokyo") << 35.7 << "アケルナル" << "北緯 35.7 度では地平線の上に昇りません";
    QTest::newRow("Canopus from Tokyo") << 35.7 << "カノープス" << "南中高度 2 度 (北緯 35.7 度)";
    QTest::newRow("Polaris from Tokyo") << 35.7 << "ポラリス" << "、沈みません (北緯 35.7 度)";
    QTest::newRow("Achernar from Sydney") << -33.9 << "アケルナル" << "、沈みません (南緯 33.9 度)";
}

void tst_pointing::objectRisesOrNotAtTheMountsLatitude()
{
    QFETCH(double, latitude);
    QFETCH(QString, object);
    QFETCH(QString, said);
    auto w = indi_window();
    QVERIFY(w);
    QVERIFY(connect_device(*w));
    QVERIFY(m_server->setprop(simulator_device + QStringLiteral(".GEOGRAPHIC_COORD.LAT;LONG;ELEV=%1;139.74;40").arg(latitude)));
    // The window learns the mount's latitude from the night's view, a
    // moment after the link has it: the name is typed once the window has it.
    QVERIFY(QTest::qWaitFor([&] {
        const std::optional<double> l = w->view().site_latitude;
        return l && std::abs(*l - latitude) < 1e-6;
    }, link_wait_ms));
    w->Text11->setText(object);
    w->Text11->setFocus();
    QTest::keyClick(w->Text11, Qt::Key_Return);
    QCOMPARE(w->Text11->text(), object);
    QVERIFY2(w->Text11->toolTip().contains(said), qPrintable(w->Text11->toolTip()));
}

QTEST_MAIN(tst_pointing)
#include "tst_pointing.moc"
