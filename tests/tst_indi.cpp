// The INDI link in the real window against a real indiserver running the
// telescope simulator: the buttons, the automatic stop, the status another
// client changes, refusals, a server that goes away and comes back, and a
// device that is not there.
#include "mount/indi_link.h"
#include "settings/settings_file.h"
#include "indi_server.h"
#include "test_support.h"
#include "window_fixture.h"
#include "ui/form1.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

using namespace pavlune;
using test_support::indi_server;
using test_support::set_clock;
using test_support::simulator_device;

namespace {

// Long enough for a connection attempt every few seconds, the simulator
// connecting to its "hardware" and a loaded machine.
constexpr int link_wait_ms = 30000;

}  // namespace

class tst_indi : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void windowShowsTheLinkAndKeepsThePortOptions();
    void buttonsSetTheSimulatorsTracking();
    void automaticStopStopsTracking();
    void labelFollowsAnotherClient();
    void refusalIsReportedWithTheServersMessage();
    void serverGoneAndBack();
    void linkNotReadyIsRefusedNamingServerAndDevice_data();
    void linkNotReadyIsRefusedNamingServerAndDevice();

private:
    std::unique_ptr<test_support::work_folder> m_dir;
    set_clock m_clock;
    std::unique_ptr<indi_server> m_server;

    std::unique_ptr<Form1> indi_window(config_record c = {}, const QString &device = simulator_device);
    void tick(Form1 &w, int ms = 500)
    {
        m_clock.advance_ms(ms);
        w.Timer1_Timer();
    }
};

void tst_indi::initTestCase()
{
    QVERIFY2(indi_server::tools_installed(), "indiserver and indi_simulator_telescope (Debian indi-bin) are needed");
}

void tst_indi::init()
{
    m_dir = std::make_unique<test_support::work_folder>();
    m_clock.set_local(2024, 6, 1, 22, 0, 0);
    m_server = std::make_unique<indi_server>();
    QVERIFY2(m_server->port() != 0, "no free port");
    QVERIFY2(m_server->start(), "indiserver with the telescope simulator did not start");
}

void tst_indi::cleanup()
{
    m_server.reset();
    m_dir.reset();
}

std::unique_ptr<Form1> tst_indi::indi_window(config_record c, const QString &device)
{
    c.indi_server = m_server->address();
    c.indi_device = device;
    auto w = test_support::open_window(c, m_dir->dir(), m_clock.source());
    if (w)
        w->Timer1->stop();  // the test gives the ticks
    return w;
}

void tst_indi::windowShowsTheLinkAndKeepsThePortOptions()
{
    config_record c;
    c.port_choice = 4;
    c.other_port = 7;
    auto w = indi_window(c);
    QVERIFY(w);
    QCOMPARE(w->Frame5->title(), QStringLiteral("INDI: Telescope Simulator @ %1").arg(m_server->address()));
    QCOMPARE(w->link()->description(), w->Frame5->title());
    // Every word the status label can show fits its narrow box.
    for (const char *word : {"追尾中", "停止中", "接続なし", "装置なし", "未接続", "不明"}) {
        const QString text = QString::fromUtf8(word);
        QVERIFY2(QFontMetrics(w->Label11->font()).horizontalAdvance(text) <= w->Label11->width(), word);
    }

    // The port options are inert, before and after an arming, and keep
    // their values.
    const QList<QWidget *> port_options = {w->Option6, w->Option7, w->Option9, w->Text9};
    for (QWidget *o : port_options)
        QVERIFY2(!o->isEnabled(), qPrintable(o->objectName()));
    QTRY_COMPARE_WITH_TIMEOUT(w->Label11->text(), QStringLiteral("停止中"), link_wait_ms);
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    QVERIFY(w->Text2->isEnabled());
    for (QWidget *o : port_options)
        QVERIFY2(!o->isEnabled(), qPrintable(o->objectName()));
    QVERIFY(w->Option9->isChecked());
    QCOMPARE(w->Text9->text(), QStringLiteral("7"));

    // 設定保存 keeps the choice as two more lines, the port as it was.
    QTest::mouseClick(w->Command4, Qt::LeftButton);
    QFile f(m_dir->file(settings_file_name));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().split('\n');
    QCOMPARE(lines.size(), 14);  // 13 lines and the end of the last
    QCOMPARE(lines[7], QByteArray("4\r"));
    QCOMPARE(lines[8], QByteArray("7\r"));
    QCOMPARE(lines[11], m_server->address().toUtf8() + '\r');
    QCOMPARE(lines[12], QByteArray("Telescope Simulator\r"));
    QVERIFY(test_support::open_reports(w.get()).isEmpty());
}

void tst_indi::buttonsSetTheSimulatorsTracking()
{
    auto w = indi_window();
    QVERIFY(w);
    // The simulator starts disconnected from its hardware: the link asks it
    // to connect, and then shows its tracking.
    QTRY_COMPARE_WITH_TIMEOUT(w->Label11->text(), QStringLiteral("停止中"), link_wait_ms);
    QCOMPARE(m_server->getprop(simulator_device + QStringLiteral(".CONNECTION.CONNECT")),
             simulator_device + QStringLiteral(".CONNECTION.CONNECT=On"));
    QCOMPARE(w->link()->check(), QString());

    QTest::mouseClick(w->Command2, Qt::LeftButton);
    QVERIFY(test_support::settle(*w));
    QCOMPARE(m_server->track_state(), QStringLiteral("TRACK_ON"));
    QCOMPARE(w->Label11->text(), QStringLiteral("追尾中"));

    QTest::mouseClick(w->Command1, Qt::LeftButton);
    QVERIFY(test_support::settle(*w));
    QCOMPARE(m_server->track_state(), QStringLiteral("TRACK_OFF"));
    QCOMPARE(w->Label11->text(), QStringLiteral("停止中"));

    // A stop while stopped goes through too; two presses in a row both do.
    QTest::mouseClick(w->Command1, Qt::LeftButton);
    QTest::mouseClick(w->Command2, Qt::LeftButton);
    QVERIFY(test_support::settle(*w));
    QCOMPARE(m_server->track_state(), QStringLiteral("TRACK_ON"));
    QCOMPARE(w->Label11->text(), QStringLiteral("追尾中"));
    QVERIFY(test_support::open_reports(w.get()).isEmpty());
}

void tst_indi::automaticStopStopsTracking()
{
    config_record c;
    c.stop_mode = 1;
    c.stop_time = QStringLiteral("22:01");
    auto w = indi_window(c);
    QVERIFY(w);
    QTRY_COMPARE_WITH_TIMEOUT(w->Label11->text(), QStringLiteral("停止中"), link_wait_ms);
    QVERIFY(m_server->setprop(simulator_device + QStringLiteral(".TELESCOPE_TRACK_STATE.TRACK_ON=On")));
    QTRY_COMPARE_WITH_TIMEOUT(w->Label11->text(), QStringLiteral("追尾中"), link_wait_ms);

    m_clock.set_local(2024, 6, 1, 22, 0, 59, 700);
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行中"));
    tick(*w);  // 22:01:00.200: the stop
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行"));
    QVERIFY(test_support::settle(*w));
    QCOMPARE(m_server->track_state(), QStringLiteral("TRACK_OFF"));
    QCOMPARE(w->Label11->text(), QStringLiteral("停止中"));
    QVERIFY(test_support::open_reports(w.get()).isEmpty());
}

void tst_indi::labelFollowsAnotherClient()
{
    auto w = indi_window();
    QVERIFY(w);
    QTRY_COMPARE_WITH_TIMEOUT(w->Label11->text(), QStringLiteral("停止中"), link_wait_ms);
    QVERIFY(m_server->setprop(simulator_device + QStringLiteral(".TELESCOPE_TRACK_STATE.TRACK_ON=On")));
    QTRY_COMPARE_WITH_TIMEOUT(w->Label11->text(), QStringLiteral("追尾中"), link_wait_ms);
    QVERIFY(m_server->setprop(simulator_device + QStringLiteral(".TELESCOPE_TRACK_STATE.TRACK_OFF=On")));
    QTRY_COMPARE_WITH_TIMEOUT(w->Label11->text(), QStringLiteral("停止中"), link_wait_ms);

    // The device disconnected from its hardware by someone else: no
    // tracking state is shown that nobody reports.
    QVERIFY(m_server->setprop(simulator_device + QStringLiteral(".CONNECTION.DISCONNECT=On")));
    QTRY_COMPARE_WITH_TIMEOUT(w->Label11->text(), QStringLiteral("未接続"), link_wait_ms);
    QVERIFY(test_support::open_reports(w.get()).isEmpty());
}

void tst_indi::refusalIsReportedWithTheServersMessage()
{
    auto w = indi_window();
    QVERIFY(w);
    QTRY_COMPARE_WITH_TIMEOUT(w->Label11->text(), QStringLiteral("停止中"), link_wait_ms);
    // Parked where it stands: a parked mount will not track.
    QVERIFY(m_server->setprop(simulator_device + QStringLiteral(".TELESCOPE_PARK_OPTION.PARK_CURRENT=On")));
    QVERIFY(m_server->setprop(simulator_device + QStringLiteral(".TELESCOPE_PARK.PARK=On")));
    // Parked, not parking: a mount on its way to the park position still
    // takes a tracking command.
    const QString park = simulator_device + QStringLiteral(".TELESCOPE_PARK.");
    QTRY_VERIFY_WITH_TIMEOUT(m_server->getprop(park + QStringLiteral("PARK")) == park + QStringLiteral("PARK=On")
                                 && m_server->getprop(park + QStringLiteral("_STATE")) == park + QStringLiteral("_STATE=Ok"),
                             link_wait_ms);

    QTest::mouseClick(w->Command2, Qt::LeftButton);
    QVERIFY(test_support::settle(*w));
    const auto reports = test_support::open_reports(w.get());
    QCOMPARE(reports.size(), 1);
    const QString text = reports[0]->text();
    QVERIFY2(text.contains(simulator_device) && text.contains(m_server->address()) && text.contains(QStringLiteral("追尾開始")),
             qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("Unpark")), qPrintable(text));  // the server's own words
    QCOMPARE(w->Label11->text(), QStringLiteral("停止中"));
    QCOMPARE(m_server->track_state(), QStringLiteral("TRACK_OFF"));
}

void tst_indi::serverGoneAndBack()
{
    auto w = indi_window();
    QVERIFY(w);
    QTRY_COMPARE_WITH_TIMEOUT(w->Label11->text(), QStringLiteral("停止中"), link_wait_ms);
    QTest::mouseClick(w->Command2, Qt::LeftButton);
    QVERIFY(test_support::settle(*w));
    QCOMPARE(w->Label11->text(), QStringLiteral("追尾中"));

    // The server dies: the label stops claiming the mount tracks, and no
    // box is opened for it.
    m_server->kill();
    QTRY_COMPARE_WITH_TIMEOUT(w->Label11->text(), QStringLiteral("接続なし"), link_wait_ms);
    QVERIFY(test_support::open_reports(w.get()).isEmpty());
    const QString reason = w->link()->check();
    QVERIFY2(reason.contains(m_server->address()), qPrintable(reason));

    // The window goes on; a press is tried, reported and changes nothing.
    const QString before = w->Label12->text();
    tick(*w, 1000);
    QVERIFY(w->Label12->text() != before);
    QTest::mouseClick(w->Command1, Qt::LeftButton);
    QVERIFY(test_support::settle(*w));
    auto reports = test_support::open_reports(w.get());
    QCOMPARE(reports.size(), 1);
    QVERIFY2(reports[0]->text().contains(m_server->address()), qPrintable(reports[0]->text()));
    QCOMPARE(w->Label11->text(), QStringLiteral("接続なし"));
    test_support::close_reports(w.get());

    // Some seconds later the server is back: the link finds it by itself,
    // connects the device again and the next press goes through.
    QTest::qWait(2 * indi_link::reconnect_interval_ms);
    QVERIFY(test_support::open_reports(w.get()).isEmpty());
    QVERIFY(m_server->start());
    QTRY_COMPARE_WITH_TIMEOUT(w->Label11->text(), QStringLiteral("停止中"), link_wait_ms);
    QTest::mouseClick(w->Command2, Qt::LeftButton);
    QVERIFY(test_support::settle(*w));
    QCOMPARE(m_server->track_state(), QStringLiteral("TRACK_ON"));
    QCOMPARE(w->Label11->text(), QStringLiteral("追尾中"));
    QVERIFY(test_support::open_reports(w.get()).isEmpty());
}

void tst_indi::linkNotReadyIsRefusedNamingServerAndDevice_data()
{
    QTest::addColumn<bool>("server_running");
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("status");
    QTest::newRow("no such device on the server") << true << QStringLiteral("No Such Mount") << QStringLiteral("装置なし");
    QTest::newRow("no server on the port") << false << simulator_device << QStringLiteral("接続なし");
}

void tst_indi::linkNotReadyIsRefusedNamingServerAndDevice()
{
    QFETCH(bool, server_running);
    QFETCH(QString, device);
    QFETCH(QString, status);
    if (!server_running)
        m_server->kill();
    auto w = indi_window({}, device);
    QVERIFY(w);
    QTRY_COMPARE_WITH_TIMEOUT(w->Label11->text(), status, link_wait_ms);

    // Arming is refused: the reason names the server, and the device when
    // the server is there to ask.
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    const auto refusals = test_support::open_reports(w.get());
    QCOMPARE(refusals.size(), 1);
    const QString reason = w->link()->check();
    QVERIFY2(refusals[0]->text().contains(reason), qPrintable(refusals[0]->text()));
    QVERIFY2(reason.contains(m_server->address()), qPrintable(reason));
    if (server_running)
        QVERIFY2(reason.contains(device), qPrintable(reason));
    QCOMPARE(w->controller().timer_armed, 0);
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行"));
    test_support::close_reports(w.get());

    // A press is reported the same way and shows nothing it cannot know.
    QTest::mouseClick(w->Command1, Qt::LeftButton);
    QVERIFY(test_support::settle(*w));
    const auto reports = test_support::open_reports(w.get());
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports[0]->text(), reason);
    QCOMPARE(w->Label11->text(), status);
}

QTEST_MAIN(tst_indi)
#include "tst_indi.moc"
