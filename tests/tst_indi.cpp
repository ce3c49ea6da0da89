// The INDI link in the real window against a real indiserver running the
// telescope simulator: the buttons, the automatic stop, the status another
// client changes, refusals, a server that goes away and comes back, and a
// device that is not there.
#include "lifetime/termination_signals.h"
#include "mount/indi_link.h"
#include "settings/link_choice.h"
#include "settings/settings_file.h"
#include "indi_server.h"
#include "night/night_file.h"
#include "nightlog/night_log.h"
#include "test_support.h"
#include "window_fixture.h"
#include "ui/form1.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QElapsedTimer>
#include <QPointer>
#include <QScopeGuard>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace pavlune;
using test_support::indi_server;
using test_support::set_clock;
using test_support::simulator_device;

namespace {

// Long enough for a connection attempt every few seconds, the simulator
// connecting to its "hardware" and a loaded machine.
constexpr int link_wait_ms = 30000;

// A peer that takes connections and never says a word: the kernel completes
// each handshake on the listening socket, nobody ever reads or writes.
class mute_peer {
public:
    mute_peer()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(m_fd, 16) == 0
            && ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            m_port = ntohs(a.sin_port);
    }
    ~mute_peer() { ::close(m_fd); }
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }

private:
    int m_fd = -1;
    quint16 m_port = 0;
};

// Set in the copy of this test that runs in a private network namespace.
const char *const in_namespace = "PAVLUNE_TEST_NETNS";
// Set in the copy of this test that runs with a hosts file of its own, in a
// private mount namespace: the name it holds has an IPv6 address only.
const char *const with_own_hosts = "PAVLUNE_TEST_HOSTS";
const char *const ipv6_only_name = "pavlune-ipv6-only";

bool run(const QString &program, const QStringList &arguments)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(program, arguments);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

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
    void armingWantsALiveAnswer_data();
    void armingWantsALiveAnswer();
    void whatIsDoneDuringTheArmingsCheck_data();
    void whatIsDoneDuringTheArmingsCheck();
    void checkAsksWithoutWaiting_data();
    void checkAsksWithoutWaiting();
    void silentNetworkDeathIsNoticed();
    void reconnectsKeepMemoryFlat_data();
    void reconnectsKeepMemoryFlat();
    void failedStopIsReportedAtTheTimeItWasSent();
    void hostilePeerCannotSwellTheProgram_data();
    void hostilePeerCannotSwellTheProgram();

private:
    std::unique_ptr<test_support::work_folder> m_dir;
    set_clock m_clock;
    std::unique_ptr<indi_server> m_server;

    std::unique_ptr<Form1> indi_window(config_record c = {}, const QString &device = simulator_device);
    // The device connected, and reporting its tracking stopped.
    bool connect_device(Form1 &w)
    {
        return test_support::connect_indi_device(w, link_wait_ms) && w.Label11->text() == QStringLiteral("停止中");
    }
    void tick(Form1 &w, int ms = 500)
    {
        m_clock.advance_ms(ms);
        w.Timer1_Timer();
    }
    // A window set to stop at 22:01, its device connected and tracking, as
    // another client (a planetarium) set it; nothing when it is not so.
    std::unique_ptr<Form1> tracking_window_to_stop_at_2201()
    {
        config_record c;
        c.stop_mode = stop_by::clock_time;
        c.stop_time = QStringLiteral("22:01");
        auto w = indi_window(c);
        if (!w || !connect_device(*w)
            || !m_server->setprop(simulator_device + QStringLiteral(".TELESCOPE_TRACK_STATE.TRACK_ON=On"))
            || !QTest::qWaitFor([&] { return w->Label11->text() == QStringLiteral("追尾中"); }, link_wait_ms))
            return nullptr;
        return w;
    }
};

void tst_indi::initTestCase()
{
    // The copy in a private network namespace starts with its loopback down.
    if (qEnvironmentVariableIsSet(in_namespace))
        QVERIFY2(run(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}),
                 "ip link set lo up failed in the private network namespace");
    QVERIFY2(indi_server::tools_installed(), "indiserver and indi_simulator_telescope (Debian indi-bin) are needed");
    // As the program does at its start: a server that hangs up while the
    // link writes is a write error, not the end of the test.
    survive_broken_pipes();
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
    return test_support::open_indi_window(c, m_server->address(), device, m_dir->dir(), m_clock.source());
}

void tst_indi::windowShowsTheLinkAndKeepsThePortOptions()
{
    config_record c;
    c.port_choice = port_option::other_number;
    c.other_port = 7;
    night_log log(m_dir->dir(), m_clock.source());
    log.install();
    auto w = indi_window(c);
    QVERIFY(w);
    QCOMPARE(w->Frame5->title(), QStringLiteral("INDI: Telescope Simulator @ %1").arg(m_server->address()));
    QCOMPARE(w->link()->description(), w->Frame5->title());
    // Every word the status label can show fits its narrow box.
    for (const char *word : {"追尾中", "停止中", "接続なし", "装置なし", "未接続", "不明", "パーク"}) {
        const QString text = QString::fromUtf8(word);
        QVERIFY2(QFontMetrics(w->Label11->font()).horizontalAdvance(text) <= w->Label11->width(), word);
    }

    // The port options are inert, before and after an arming, and keep
    // their values.
    const QList<QWidget *> port_options = {w->Option6, w->Option7, w->Option9, w->Text9};
    for (QWidget *o : port_options)
        QVERIFY2(!o->isEnabled(), qPrintable(o->objectName()));
    // Arming has the device connected.
    QTRY_COMPARE_WITH_TIMEOUT(w->Label11->text(), QStringLiteral("未接続"), link_wait_ms);
    // The log says the server connected once it answered, then the
    // device's state: never a "no connection" the link was not in.
    const QString log_path = m_dir->file(QStringLiteral("pavlune.log"));
    QTRY_VERIFY(test_support::file_text(log_path).contains(QStringLiteral(": 未接続")));
    const QString said = test_support::file_text(log_path);
    QVERIFY2(said.contains(QStringLiteral("に接続しました")), qPrintable(said));
    QVERIFY2(!said.contains(QStringLiteral("接続なし")), qPrintable(said));
    // The connection to the server is not handed on, even to a program
    // started by a way that closes nothing (a shell's own listing of what
    // it holds).
    {
        QProcess ls;
        ls.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("ls -l /proc/$$/fd")});
        QVERIFY(ls.waitForFinished(10000));
        const QString held = QString::fromLocal8Bit(ls.readAllStandardOutput());
        QVERIFY2(!held.contains(QStringLiteral("socket:")), qPrintable(held));
    }
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行中"));
    QCOMPARE(w->Label11->text(), QStringLiteral("停止中"));
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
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
    // The simulator starts disconnected from its hardware, and stays so
    // while nothing needs it: the first press has it connected.
    QTRY_COMPARE_WITH_TIMEOUT(w->Label11->text(), QStringLiteral("未接続"), link_wait_ms);
    QTest::qWait(2 * indi_link::ping_interval_ms);
    QCOMPARE(m_server->getprop(simulator_device + QStringLiteral(".CONNECTION.CONNECT")),
             simulator_device + QStringLiteral(".CONNECTION.CONNECT=Off"));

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
    auto w = tracking_window_to_stop_at_2201();
    QVERIFY(w);

    m_clock.set_local(2024, 6, 1, 22, 0, 59, 700);
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行中"));
    tick(*w);  // 22:01:00.200: the stop
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行"));
    QVERIFY(test_support::settle(*w));
    QCOMPARE(m_server->track_state(), QStringLiteral("TRACK_OFF"));
    QCOMPARE(w->Label11->text(), QStringLiteral("停止中"));
    QVERIFY(w->windowTitle().endsWith(QStringLiteral("自動停止 22:01:00")));
    QVERIFY(test_support::open_reports(w.get()).isEmpty());

    // Another client starts tracking again: the title and the status say
    // so, without a box, and the mount is left tracking.
    tick(*w, 1000);  // 22:01:01.200
    QVERIFY(m_server->setprop(simulator_device + QStringLiteral(".TELESCOPE_TRACK_STATE.TRACK_ON=On")));
    QTRY_COMPARE_WITH_TIMEOUT(w->Label11->text(), QStringLiteral("追尾中"), link_wait_ms);
    const QString resumed = QStringLiteral("自動停止後に追尾が再開されました 22:01:01");
    QVERIFY2(w->windowTitle().endsWith(resumed), qPrintable(w->windowTitle()));
    QCOMPARE(w->Label11->toolTip(), resumed);
    // The status box shows it whole, however narrow it is.
    QCOMPARE(w->Label13->text(), resumed);
    QTRY_VERIFY2(test_support::shows_whole_text(w->Label13), qPrintable(w->Label13->text()));
    tick(*w, 1000);
    QVERIFY2(w->windowTitle().endsWith(resumed), qPrintable(w->windowTitle()));
    QTest::qWait(2 * indi_link::ping_interval_ms);
    QCOMPARE(m_server->track_state(), QStringLiteral("TRACK_ON"));
    QVERIFY(test_support::open_reports(w.get()).isEmpty());

    // The next arming ends the note.
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行中"));
    QVERIFY2(!w->windowTitle().contains(QStringLiteral("再開")), qPrintable(w->windowTitle()));
    QCOMPARE(w->Label11->toolTip(), QString());
}

void tst_indi::labelFollowsAnotherClient()
{
    auto w = indi_window();
    QVERIFY(w);
    QVERIFY(connect_device(*w));
    QVERIFY(m_server->setprop(simulator_device + QStringLiteral(".TELESCOPE_TRACK_STATE.TRACK_ON=On")));
    QTRY_COMPARE_WITH_TIMEOUT(w->Label11->text(), QStringLiteral("追尾中"), link_wait_ms);
    QVERIFY(m_server->setprop(simulator_device + QStringLiteral(".TELESCOPE_TRACK_STATE.TRACK_OFF=On")));
    QTRY_COMPARE_WITH_TIMEOUT(w->Label11->text(), QStringLiteral("停止中"), link_wait_ms);

    // The device disconnected from its hardware by someone else: no
    // tracking state is shown that nobody reports. And it stays so:
    // Pavlune does not undo another client's choice.
    QVERIFY(m_server->setprop(simulator_device + QStringLiteral(".CONNECTION.DISCONNECT=On")));
    QTRY_COMPARE_WITH_TIMEOUT(w->Label11->text(), QStringLiteral("未接続"), link_wait_ms);
    QTest::qWait(3 * indi_link::ping_interval_ms);
    QCOMPARE(m_server->getprop(simulator_device + QStringLiteral(".CONNECTION.CONNECT")),
             simulator_device + QStringLiteral(".CONNECTION.CONNECT=Off"));
    QCOMPARE(w->Label11->text(), QStringLiteral("未接続"));
    QVERIFY(test_support::open_reports(w.get()).isEmpty());
}

void tst_indi::refusalIsReportedWithTheServersMessage()
{
    auto w = indi_window();
    QVERIFY(w);
    QVERIFY(connect_device(*w));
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
    QVERIFY(connect_device(*w));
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
    QVERIFY(connect_device(*w));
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
    // A settings file may hold one, written by hand: never tried, and why
    // is said (libindi's client opens IPv4 sockets only).
    QTest::newRow("server by an IPv6 address") << true << simulator_device << QStringLiteral("接続なし");
    // A name that looks up to IPv6 addresses only fails in libindi like a
    // dead server: tried, and why it cannot be is said.
    QTest::newRow("server by a name with IPv6 addresses only") << true << simulator_device << QStringLiteral("接続なし");
}

void tst_indi::linkNotReadyIsRefusedNamingServerAndDevice()
{
    QFETCH(bool, server_running);
    QFETCH(QString, device);
    QFETCH(QString, status);
    const bool by_name = QByteArray(QTest::currentDataTag()).contains("name");
    if (by_name && !qEnvironmentVariableIsSet(with_own_hosts)) {
        // The row runs in a copy of this test that sees a hosts file of its
        // own at /etc/hosts (a bind mount in a private mount namespace).
        if (QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty()
            || !run(QStringLiteral("unshare"), {QStringLiteral("-rm"), QStringLiteral("true")}))
            QSKIP("this machine cannot make a private mount namespace (unshare -rm)");
        const QString hosts = m_dir->file(QStringLiteral("hosts"));
        QFile f(hosts);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Not ::1, which the C library's look-up of IPv4 turns into 127.0.0.1.
        f.write(QByteArray("127.0.0.1 localhost\nfd00:7a6c::1 ") + ipv6_only_name + "\n");
        f.close();
        m_server.reset();
        QProcess copy;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QLatin1String(with_own_hosts), hosts);
        copy.setProcessEnvironment(env);
        copy.setProcessChannelMode(QProcess::ForwardedChannels);
        copy.start(QStringLiteral("unshare"),
                   {QStringLiteral("-rm"), QStringLiteral("sh"), QStringLiteral("-c"),
                    QStringLiteral("mount --bind \"$PAVLUNE_TEST_HOSTS\" /etc/hosts && exec \"$0\" \"$1\""),
                    QCoreApplication::applicationFilePath(),
                    QStringLiteral("linkNotReadyIsRefusedNamingServerAndDevice:%1").arg(QLatin1String(QTest::currentDataTag()))});
        QVERIFY(copy.waitForFinished(5 * 60 * 1000));
        QCOMPARE(copy.exitStatus(), QProcess::NormalExit);
        QCOMPARE(copy.exitCode(), 0);
        return;
    }
    if (!server_running)
        m_server->kill();
    const bool ipv6 = QByteArray(QTest::currentDataTag()).contains("IPv6");
    std::unique_ptr<Form1> w;
    if (ipv6) {
        config_record c;
        c.indi_server = by_name ? QStringLiteral("%1:%2").arg(QLatin1String(ipv6_only_name)).arg(m_server->port())
                                : QStringLiteral("[::1]:%1").arg(m_server->port());
        c.indi_device = device;
        w = test_support::open_window(c, m_dir->dir(), m_clock.source());
        if (w)
            w->Timer1->stop();
    } else {
        w = indi_window({}, device);
    }
    QVERIFY(w);
    QTRY_COMPARE_WITH_TIMEOUT(w->Label11->text(), status, link_wait_ms);

    // Arming is refused: the reason names the server, and the device when
    // the server is there to ask.
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    const auto refusals = test_support::open_reports(w.get());
    QCOMPARE(refusals.size(), 1);
    const QString reason = w->link()->check();
    QVERIFY2(refusals[0]->text().contains(reason), qPrintable(refusals[0]->text()));
    if (by_name)
        QVERIFY2(reason.contains(QStringLiteral("ホスト名 %1 には IPv6 のアドレスしかありません").arg(QLatin1String(ipv6_only_name))),
                 qPrintable(reason));
    else if (ipv6)
        QVERIFY2(reason.contains(QStringLiteral("IPv6 アドレス (::1)")), qPrintable(reason));
    else
        QVERIFY2(reason.contains(m_server->address()), qPrintable(reason));
    if (server_running && !ipv6)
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

void tst_indi::armingWantsALiveAnswer_data()
{
    QTest::addColumn<bool>("mute");
    QTest::newRow("server frozen after the link came up") << false;
    QTest::newRow("a peer that never speaks INDI") << true;
}

void tst_indi::armingWantsALiveAnswer()
{
    QFETCH(bool, mute);
    mute_peer peer;
    config_record c;
    std::unique_ptr<Form1> w;
    if (mute) {
        c.indi_server = peer.address();
        c.indi_device = simulator_device;
        w = test_support::open_window(c, m_dir->dir(), m_clock.source());
        QVERIFY(w);
        w->Timer1->stop();
        QTest::qWait(2 * indi_link::ping_interval_ms);
        QCOMPARE(w->Label11->text(), QStringLiteral("接続なし"));
    } else {
        w = indi_window();
        QVERIFY(w);
        QVERIFY(connect_device(*w));
        m_server->freeze();
    }

    // Arming asks now, not what was last heard, and gives up within a few
    // seconds; the window's ticks go on meanwhile.
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, [&] { ++ticks; tick(*w); });
    ticker.start(100);
    QElapsedTimer took;
    took.start();
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    const qint64 ms = took.elapsed();
    ticker.stop();
    qInfo("arming gave up after %lld ms (live check limit %d ms)", static_cast<long long>(ms), int(indi_link::live_check_limit_ms));
    QVERIFY2(ticks >= 3, qPrintable(QString::number(ticks)));
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行"));
    const auto refusals = test_support::open_reports(w.get());
    QCOMPARE(refusals.size(), 1);
    const QString text = refusals[0]->text();
    QVERIFY2(text.contains(QStringLiteral("応答し")) && !text.contains(QStringLiteral("装置")), qPrintable(text));
    QVERIFY2(text.contains(mute ? peer.address() : m_server->address()), qPrintable(text));
    test_support::close_reports(w.get());

    // The silent connection is dropped after a few seconds, and made anew
    // once the server answers again.
    QTRY_COMPARE_WITH_TIMEOUT(w->Label11->text(), QStringLiteral("接続なし"), 3 * indi_link::silence_limit_ms);
    if (!mute) {
        m_server->thaw();
        QTRY_COMPARE_WITH_TIMEOUT(w->Label11->text(), QStringLiteral("停止中"), link_wait_ms);
        QTest::mouseClick(w->Command3, Qt::LeftButton);
        test_support::await_arming(*w);
        QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行中"));
        QVERIFY(test_support::open_reports(w.get()).isEmpty());
    }
}

void tst_indi::whatIsDoneDuringTheArmingsCheck_data()
{
    // What the user does while the arming waits on a frozen server, and
    // whether the night ends armed once the server answers again.
    QTest::addColumn<QString>("during");
    QTest::addColumn<bool>("armed");
    QTest::newRow("a second press: ignored") << "press" << true;
    QTest::newRow("closed, then kept open: armed as asked") << "close no" << true;
    QTest::newRow("closed, then ended") << "close yes" << false;
    QTest::newRow("asked to end from outside") << "end" << false;
}

// The server frozen and タイマー実行 pressed, the night on its own thread
// as in the program: a second press or a close kept open arms once when
// the server answers; an end ends the check, nothing is armed or left on
// disk, and the window goes without a fault.
void tst_indi::whatIsDoneDuringTheArmingsCheck()
{
    QFETCH(QString, during);
    QFETCH(bool, armed);
    auto w = indi_window();
    QVERIFY(w);
    QVERIFY(connect_device(*w));
    w->run_night_on_own_thread();
    const test_support::kept_lines::keeping lines_kept;
    m_server->freeze();
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    QCOMPARE(w->Command3->text(), QStringLiteral("確認中…"));
    QTest::qWait(100);
    if (during == QLatin1String("press")) {
        QTest::mouseClick(w->Command3, Qt::LeftButton);
        w->Command3_Click();  // even a press the disabled button let through
    } else if (during.startsWith(QLatin1String("close"))) {
        QVERIFY(!w->close());
        const auto asked = test_support::open_reports(w.get());
        QCOMPARE(asked.size(), 1);
        asked[0]->button(during == QLatin1String("close yes") ? QMessageBox::Yes : QMessageBox::No)->click();
    } else {
        w->end_on_request();
    }
    if (!armed) {
        QTRY_VERIFY_WITH_TIMEOUT(!w->isVisible(), 5000);
        QVERIFY(!w->arming_unanswered());
        QVERIFY(!w->view().armed);
        w.reset();
        QVERIFY(!read_night_file(m_dir->dir()).found);
        m_server->thaw();
        return;
    }
    m_server->thaw();
    test_support::await_arming(*w);
    QTRY_VERIFY_WITH_TIMEOUT(w->view().armed, link_wait_ms);
    QVERIFY(w->isVisible());
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行中"));
    QVERIFY(read_night_file(m_dir->dir()).ok());
    QCOMPARE(test_support::kept_lines::count_with({QStringLiteral("タイマー実行: ")}), 1);
}

void tst_indi::checkAsksWithoutWaiting_data()
{
    QTest::addColumn<bool>("frozen");
    QTest::addColumn<bool>("deleted");
    QTest::newRow("server answers") << false << false;
    QTest::newRow("server frozen") << true << false;
    // As a window closed while its arming is asked.
    QTest::newRow("server frozen, link deleted while it asks") << true << true;
}

void tst_indi::checkAsksWithoutWaiting()
{
    QFETCH(bool, frozen);
    QFETCH(bool, deleted);
    QPointer<indi_link> link = new indi_link(*parse_indi_server(m_server->address()), simulator_device);
    const auto gone = qScopeGuard([&] { delete link.data(); });
    // The device connected to its mount, as the check before finds it.
    QTRY_COMPARE_WITH_TIMEOUT(link->status(), mount_state::not_connected, link_wait_ms);
    QVERIFY(!link->check().isEmpty());  // asks it to connect
    QTRY_COMPARE_WITH_TIMEOUT(link->status(), mount_state::stopped, link_wait_ms);
    if (frozen)
        m_server->freeze();

    QStringList heard;
    connect(link, &tracking_link::sent, this, [&](quint8, const QString &failure) { heard << QStringLiteral("sent ") + failure; });
    connect(link, &tracking_link::checked, this, [&](const QString &problem, const QString &note) {
        heard << QStringLiteral("checked ") + problem + note;
    });
    // A command, then two checks. Nothing runs inside them: an event
    // posted before is still waiting when they return.
    bool loop_ran = false;
    QMetaObject::invokeMethod(this, [&] { loop_ran = true; }, Qt::QueuedConnection);
    link->send(tracking_on);
    link->begin_check(false);
    link->begin_check(false);
    QVERIFY(!loop_ran);
    QVERIFY(heard.isEmpty());

    if (deleted) {
        link->deleteLater();
        QTest::qWait(2 * indi_link::live_check_limit_ms);
        QVERIFY(link.isNull());
        QVERIFY2(heard.isEmpty(), qPrintable(heard.join(QLatin1Char('\n'))));
        return;
    }
    // Each check answers once, after the command.
    QTRY_COMPARE_WITH_TIMEOUT(heard.size(), 3, link_wait_ms);
    QVERIFY2(heard[0].startsWith(QStringLiteral("sent")), qPrintable(heard[0]));
    if (!frozen) {
        QCOMPARE(heard, QStringList({QStringLiteral("sent "), QStringLiteral("checked "), QStringLiteral("checked ")}));
        QCOMPARE(m_server->track_state(), QStringLiteral("TRACK_ON"));
        return;
    }
    // The first check gives up at its limit; the second ends when the
    // silent connection is dropped. Both name the server.
    QVERIFY2(heard[1].contains(QStringLiteral("%1 秒以内に応答しませんでした").arg(indi_link::live_check_limit_ms / 1000)),
             qPrintable(heard[1]));
    for (const QString &check : {heard[1], heard[2]})
        QVERIFY2(check.startsWith(QStringLiteral("checked ")) && check.contains(m_server->address()), qPrintable(check));
    QTest::qWait(indi_link::live_check_limit_ms);
    QCOMPARE(heard.size(), 3);
}

void tst_indi::silentNetworkDeathIsNoticed()
{
    if (!qEnvironmentVariableIsSet(in_namespace)) {
        // The case runs in a copy of this test inside a private network
        // namespace, where the loopback can be made to drop every packet.
        for (const char *tool : {"unshare", "ip", "tc"})
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is missing (util-linux, iproute2)").arg(QLatin1String(tool))));
        if (!run(QStringLiteral("unshare"), {QStringLiteral("-rn"), QStringLiteral("true")}))
            QSKIP("this machine cannot make a private network namespace (unshare -rn)");
        m_server.reset();
        QProcess copy;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QLatin1String(in_namespace), QStringLiteral("1"));
        copy.setProcessEnvironment(env);
        copy.setProcessChannelMode(QProcess::ForwardedChannels);
        copy.start(QStringLiteral("unshare"), {QStringLiteral("-rn"), QCoreApplication::applicationFilePath(),
                                               QStringLiteral("silentNetworkDeathIsNoticed")});
        QVERIFY(copy.waitForFinished(10 * 60 * 1000));
        QCOMPARE(copy.exitStatus(), QProcess::NormalExit);
        QCOMPARE(copy.exitCode(), 0);
        return;
    }

    auto w = tracking_window_to_stop_at_2201();
    QVERIFY(w);
    m_clock.set_local(2024, 6, 1, 22, 0, 50, 200);
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行中"));

    // The network goes without a word: every packet on the loopback is
    // dropped, no FIN, no RST. Within a few seconds the label says so.
    const QStringList lo = {QStringLiteral("qdisc"), QStringLiteral("add"), QStringLiteral("dev"), QStringLiteral("lo"),
                            QStringLiteral("root"), QStringLiteral("blackhole")};
    QVERIFY(run(QStringLiteral("tc"), lo));
    QElapsedTimer dead;
    dead.start();
    QTRY_COMPARE_WITH_TIMEOUT(w->Label11->text(), QStringLiteral("接続なし"), link_wait_ms);
    qInfo("接続なし shown %lld ms after the network went (silence limit %d ms)", static_cast<long long>(dead.elapsed()),
          int(indi_link::silence_limit_ms));

    // The stop falls while the network is down: it fails at once, and is
    // tried again every few seconds.
    for (int i = 0; i < 20; ++i)
        tick(*w);  // to 22:01:00.200
    QVERIFY(test_support::settle(*w));
    QVERIFY(!test_support::open_reports(w.get()).isEmpty());
    test_support::close_reports(w.get());
    for (int i = 0; i < 30; ++i) {  // 15 s of retries into a dead network
        tick(*w);
        QTest::qWait(50);
    }
    QCOMPARE(w->Label11->text(), QStringLiteral("接続なし"));

    // The network is back: the link finds the server, one stop goes, and
    // nothing queued on the dead connection follows it later.
    QVERIFY(run(QStringLiteral("tc"), {QStringLiteral("qdisc"), QStringLiteral("del"), QStringLiteral("dev"),
                                       QStringLiteral("lo"), QStringLiteral("root")}));
    QElapsedTimer back;
    back.start();
    while (m_server->track_state() != QLatin1String("TRACK_OFF") && back.elapsed() < link_wait_ms) {
        tick(*w);
        QTest::qWait(200);
    }
    QCOMPARE(m_server->track_state(), QStringLiteral("TRACK_OFF"));
    QVERIFY(test_support::settle(*w));
    QVERIFY2(w->windowTitle().contains(QStringLiteral("自動停止 ")), qPrintable(w->windowTitle()));
    test_support::close_reports(w.get());
    QVERIFY(m_server->setprop(simulator_device + QStringLiteral(".TELESCOPE_TRACK_STATE.TRACK_ON=On")));
    for (int i = 0; i < 10; ++i) {
        tick(*w);
        QTest::qWait(300);
    }
    QCOMPARE(m_server->track_state(), QStringLiteral("TRACK_ON"));
}

namespace {

// Resident memory of this process, in bytes.
qint64 resident_bytes()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = f.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * sysconf(_SC_PAGESIZE) : 0;
}

}  // namespace

void tst_indi::reconnectsKeepMemoryFlat_data()
{
    QTest::addColumn<bool>("server_restarts");
    QTest::addColumn<int>("times");
    QTest::addColumn<double>("allowed_mb");
    // A night with a flaky link: the connection made anew again and again,
    // each time with the device and all its properties sent afresh.
    QTest::newRow("the link reconnects") << false << 200 << 2.0;
    // The server killed and started again: libindi has let go of the
    // devices before the link hears of it.
    // Unreleased, they kept 0.78 MB over these 30.
    QTest::newRow("the server restarts") << true << 30 << 0.4;
}

void tst_indi::reconnectsKeepMemoryFlat()
{
    QFETCH(bool, server_restarts);
    QFETCH(int, times);
    QFETCH(double, allowed_mb);
    indi_link link(*parse_indi_server(m_server->address()), simulator_device);
    QTRY_COMPARE_WITH_TIMEOUT(link.status(), mount_state::not_connected, link_wait_ms);
    auto reconnect = [&] {
        if (server_restarts) {
            m_server->kill();
            QTRY_COMPARE_WITH_TIMEOUT(link.status(), mount_state::no_connection, link_wait_ms);
            QVERIFY(m_server->start());
        }
        link.reconnect();  // at once, not at the next try
        QCOMPARE(link.status(), mount_state::no_connection);
        QTRY_COMPARE_WITH_TIMEOUT(link.status(), mount_state::not_connected, link_wait_ms);
    };
    for (int i = 0; i < times / 10; ++i)  // the allocator's pools filled first
        reconnect();
    const qint64 before = resident_bytes();
    for (int i = 0; i < times; ++i) {
        reconnect();
        if (QTest::currentTestFailed())
            return;
    }
    const qint64 grown = resident_bytes() - before;
    qInfo("resident memory over %d %s: %+.2f MB", times, server_restarts ? "server restarts" : "reconnections",
          grown / 1048576.0);
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer holds freed memory back in its quarantine; its leak
    // checker at the end speaks for this build.
    Q_UNUSED(grown);
    Q_UNUSED(allowed_mb);
#else
    QVERIFY2(grown < allowed_mb * 1024 * 1024, qPrintable(QString::number(grown)));
#endif
}

void tst_indi::failedStopIsReportedAtTheTimeItWasSent()
{
    config_record c;
    c.stop_mode = stop_by::clock_time;
    c.stop_time = QStringLiteral("22:01");
    auto w = indi_window(c);
    QVERIFY(w);
    QVERIFY(connect_device(*w));
    m_clock.set_local(2024, 6, 1, 22, 0, 59, 700);
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行中"));

    // The server freezes just before the stop: the stop goes at 22:01:00
    // and its answer never comes; the clock runs on while the link waits.
    m_server->freeze();
    tick(*w);  // 22:01:00.200: the stop
    QTimer clock_runs;
    connect(&clock_runs, &QTimer::timeout, [&] { tick(*w); });
    clock_runs.start(500);
    QTRY_VERIFY_WITH_TIMEOUT(!test_support::open_reports(w.get()).isEmpty(), link_wait_ms);
    clock_runs.stop();
    const QString text = test_support::open_reports(w.get())[0]->text();
    QVERIFY2(text.contains(QStringLiteral("22:01:00 に送れませんでした")), qPrintable(text));
    m_server->thaw();
}

void tst_indi::hostilePeerCannotSwellTheProgram_data()
{
    QTest::addColumn<QByteArray>("opening");
    QTest::addColumn<QByteArray>("repeated");
    QTest::newRow("an element left open") << QByteArray("<defSwitchVector device=\"Telescope Simulator\" name=\"")
                                          << QByteArray(4096, 'a');
    QTest::newRow("elements nested without end")
        << QByteArray("<defSwitchVector device=\"Telescope Simulator\" name=\"X\">") << QByteArray("<oneSwitch>").repeated(512);
}

void tst_indi::hostilePeerCannotSwellTheProgram()
{
    QFETCH(QByteArray, opening);
    QFETCH(QByteArray, repeated);
    // A peer in the server's place that, once a client comes, sends one
    // message that never ends, up to 64 MB or until the client hangs up.
    constexpr qint64 offered = 64LL * 1024 * 1024;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    QVERIFY(::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(listener, 4) == 0
            && ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) == 0);
    std::atomic<qint64> sent{0};
    std::atomic<bool> hung_up{false};
    std::thread peer([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0)
            return;
        const timeval limit{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        QByteArray next = opening;
        while (sent < offered) {
            const ssize_t n = ::send(fd, next.constData(), size_t(next.size()), MSG_NOSIGNAL);
            if (n <= 0) {
                hung_up = true;
                break;
            }
            sent += n;
            next = n < next.size() ? next.mid(n) : repeated;
        }
        ::close(fd);
    });
    // Joined on a failure too: the link, gone by then, has ended the peer's sending.
    auto join_peer = qScopeGuard([&] {
        peer.join();
        ::close(listener);
    });

    const qint64 before = resident_bytes();
    {
        indi_link link(*parse_indi_server(QStringLiteral("127.0.0.1:%1").arg(ntohs(a.sin_port))), simulator_device);
        QTRY_VERIFY_WITH_TIMEOUT(hung_up || sent >= offered, 2 * link_wait_ms);
        // The link's word of the drop is queued before the hang-up, and may
        // not have been taken from the event loop by the time it is seen.
        QTRY_COMPARE_WITH_TIMEOUT(link.status(), mount_state::no_connection, link_wait_ms);
        QVERIFY2(link.check().contains(QStringLiteral("127.0.0.1")), qPrintable(link.check()));
    }
    join_peer.dismiss();
    peer.join();
    ::close(listener);
    const qint64 grown = resident_bytes() - before;
    qInfo("sent %.1f MB before the link hung up; resident memory %+.1f MB", sent / 1048576.0, grown / 1048576.0);
    QVERIFY2(hung_up, "the link took all 64 MB");
    QVERIFY2(sent < 16 * 1024 * 1024, qPrintable(QString::number(sent)));
#if !defined(__SANITIZE_ADDRESS__)
    // A megabyte of nested elements costs libindi some tens of megabytes;
    // unbounded, 3 MB of them cost 280.
    QVERIFY2(grown < 100 * 1024 * 1024, qPrintable(QString::number(grown)));
#endif
}

QTEST_MAIN(tst_indi)
#include "tst_indi.moc"
