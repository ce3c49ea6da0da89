// The INDI weather device as the night's sky monitor, against a real
// indiserver running the weather simulator: the weather is driven through
// the simulator's WEATHER_CONTROL and WEATHER_REFRESH as a user would, its
// driver and its server are killed and frozen, and a relay between the
// monitor and the server shows what the monitor is sent.
#include "weather/indi_weather.h"
#include "indi_server.h"
#include "test_support.h"

#include "control/stop_controller.h"
#include "settings/settings_file.h"

#include <QDateTime>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <csignal>
#include <memory>

using namespace pavlune;
using test_support::indi_server;

Q_DECLARE_METATYPE(pavlune::sky_state)

namespace {

const QString weather_driver = QStringLiteral("indi_simulator_weather");
// Tracking off, as the mount's controller takes it.
const QByteArray stop_bytes("\x54\x00", 2);
const QString weather_device = QStringLiteral("Weather Simulator");

// Long enough for a connection attempt after a few backoffs, the simulator
// connecting to its "hardware" and a loaded machine.
constexpr int weather_wait_ms = 30000;

QString prop(const QString &rest)
{
    return weather_device + QLatin1Char('.') + rest;
}

// Sets the simulator's weather and has it read it at once.
bool drive_weather(const indi_server &server, const QStringList &assignments)
{
    for (const QString &a : assignments) {
        if (!server.setprop(prop(a)))
            return false;
    }
    return server.setprop(prop(QStringLiteral("WEATHER_REFRESH.REFRESH=On")));
}

const char *state_text(sky_state s)
{
    switch (s) {
    case sky_state::unknown: return "unknown";
    case sky_state::safe: return "safe";
    case sky_state::warning: return "warning";
    case sky_state::unsafe: return "unsafe";
    }
    return "?";
}

// The threads of this process, by the kernel's count.
int thread_count()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// Sits between the monitor and the server, passes every byte on and keeps
// what the server sent, so the test sees what reached the monitor.
class relay : public QObject {
public:
    explicit relay(quint16 server_port)
    {
        m_listener.listen(QHostAddress::LocalHost);
        connect(&m_listener, &QTcpServer::newConnection, this, [this, server_port] {
            while (QTcpSocket *near = m_listener.nextPendingConnection()) {
                auto *far = new QTcpSocket(near);
                far->connectToHost(QHostAddress::LocalHost, server_port);
                connect(near, &QTcpSocket::readyRead, far, [this, near, far] {
                    const QByteArray bytes = near->readAll();
                    m_to_server += bytes;
                    far->write(bytes);
                });
                connect(far, &QTcpSocket::readyRead, near, [this, near, far] {
                    const QByteArray bytes = far->readAll();
                    m_from_server += bytes;
                    near->write(bytes);
                });
                connect(far, &QTcpSocket::disconnected, near, &QTcpSocket::disconnectFromHost);
                connect(near, &QTcpSocket::disconnected, near, &QObject::deleteLater);
            }
        });
    }
    quint16 port() const { return m_listener.serverPort(); }
    const QByteArray &from_server() const { return m_from_server; }
    const QByteArray &to_server() const { return m_to_server; }

private:
    QTcpServer m_listener;
    QByteArray m_from_server;
    QByteArray m_to_server;
};

}  // namespace

class tst_weather : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void place_data();
    void place();

    void weather_data();
    void weather();

    void lost_data();
    void lost();

    void never_read_data();
    void never_read();

    void only_its_own_device();
    void stop_leaves_nothing_running();

    void nightEndsOnlyOnAHeldAlert_data();
    void nightEndsOnlyOnAHeldAlert();

private:
    // A server with the weather simulator (and the drivers given besides),
    // and a monitor of it that has read the sky safe once.
    void start_watching(const QStringList &other_drivers = {});

    std::unique_ptr<indi_server> m_server;
    std::unique_ptr<indi_weather> m_monitor;
    QList<sky_reading> m_heard;
};

void tst_weather::initTestCase()
{
    QVERIFY2(indi_server::tools_installed() && !QStandardPaths::findExecutable(weather_driver).isEmpty(),
             "indiserver, indi_simulator_weather and indi_simulator_telescope (Debian indi-bin) are needed");
}

void tst_weather::cleanup()
{
    m_monitor.reset();
    m_server.reset();
    m_heard.clear();
}

void tst_weather::start_watching(const QStringList &other_drivers)
{
    m_server = std::make_unique<indi_server>();
    QVERIFY(m_server->start_drivers(QStringList{weather_driver} + other_drivers, weather_device));
    QCOMPARE(m_server->getprop(prop(QStringLiteral("CONNECTION.CONNECT"))), prop(QStringLiteral("CONNECTION.CONNECT=Off")));
    m_monitor = std::make_unique<indi_weather>(weather_place{weather_device, {QStringLiteral("127.0.0.1"), m_server->port()}});
    connect(m_monitor.get(), &sky_source::reading, m_monitor.get(), [this](const sky_reading &r) {
        QVERIFY(QThread::currentThread() == thread());
        qInfo().noquote() << "reading:" << state_text(r.state) << (r.lost ? "(lost)" : "") << r.reason;
        m_heard << r;
    });
    m_monitor->start();
    // The simulator starts disconnected from its "hardware": the monitor
    // connects it and reads.
    QTRY_COMPARE_WITH_TIMEOUT(m_monitor->last().state, sky_state::safe, weather_wait_ms);
    QCOMPARE(m_server->getprop(prop(QStringLiteral("CONNECTION.CONNECT"))), prop(QStringLiteral("CONNECTION.CONNECT=On")));
    QCOMPARE(m_monitor->last(), (sky_reading{sky_state::safe, QString(), false}));
}

void tst_weather::place_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("mount_on_indi");
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("server");  // empty: refused

    QTest::newRow("device alone: the mount's server") << "Weather Simulator" << true << "Weather Simulator" << "pier:7700";
    QTest::newRow("device alone, serial mount: INDI's default") << "Weather Simulator" << false << "Weather Simulator"
                                                                 << "127.0.0.1:7624";
    QTest::newRow("another server, default port") << "Weather Simulator@roof.local" << true << "Weather Simulator"
                                                   << "roof.local:7624";
    QTest::newRow("another server and port") << " AAG Cloud Watcher @ 10.0.0.5:7625 " << true << "AAG Cloud Watcher"
                                             << "10.0.0.5:7625";
    QTest::newRow("an @ in the device's name") << "Sky@Roof@roof:7625" << true << "Sky@Roof" << "roof:7625";
    QTest::newRow("no device") << "@roof:7625" << true << "" << "";
    QTest::newRow("empty") << "  " << true << "" << "";
    QTest::newRow("no host") << "Weather Simulator@" << true << "" << "";
    QTest::newRow("port 0") << "Weather Simulator@roof:0" << true << "" << "";
    QTest::newRow("port not a number") << "Weather Simulator@roof:x" << true << "" << "";
    QTest::newRow("IPv6, out of libindi's reach") << "Weather Simulator@[::1]:7624" << true << "" << "";
}

void tst_weather::place()
{
    QFETCH(QString, text);
    QFETCH(bool, mount_on_indi);
    QFETCH(QString, device);
    QFETCH(QString, server);

    const std::optional<indi_address> mount =
        mount_on_indi ? std::optional<indi_address>(indi_address{QStringLiteral("pier"), 7700}) : std::nullopt;
    QString error;
    const std::optional<weather_place> p = parse_weather_place(text, mount, &error);
    if (server.isEmpty()) {
        QVERIFY(!p);
        QVERIFY2(!error.isEmpty(), "a refusal says why");
        return;
    }
    QVERIFY2(p, qPrintable(error));
    QCOMPARE(p->device, device);
    QCOMPARE(p->server.text(), server);
}

void tst_weather::weather_data()
{
    QTest::addColumn<QStringList>("assignments");
    QTest::addColumn<sky_state>("state");
    QTest::addColumn<QString>("reason");  // what the reason says, in part

    QTest::newRow("all Ok") << QStringList{QStringLiteral("WEATHER_CONTROL.Temperature=16")} << sky_state::safe << "";
    QTest::newRow("rain: Alert") << QStringList{QStringLiteral("WEATHER_CONTROL.Precip=5")} << sky_state::unsafe
                                 << "WEATHER_RAIN_HOUR: Alert";
    QTest::newRow("wind: Alert") << QStringList{QStringLiteral("WEATHER_CONTROL.Wind=40")} << sky_state::unsafe
                                 << "WEATHER_WIND_SPEED: Alert";
    QTest::newRow("near the warm limit: a warning (Busy)") << QStringList{QStringLiteral("WEATHER_CONTROL.Temperature=28")}
                                                           << sky_state::warning << "WEATHER_TEMPERATURE: Busy";
    // The property's state decides: the lights still show the rain.
    QTest::newRow("rain under OVERRIDE") << QStringList{QStringLiteral("WEATHER_OVERRIDE.OVERRIDE=On"),
                                                        QStringLiteral("WEATHER_CONTROL.Precip=5")}
                                         << sky_state::safe << "WEATHER_RAIN_HOUR: Alert";
}

void tst_weather::weather()
{
    QFETCH(QStringList, assignments);
    QFETCH(sky_state, state);
    QFETCH(QString, reason);

    start_watching();
    QVERIFY(drive_weather(*m_server, assignments));
    QTRY_VERIFY2_WITH_TIMEOUT(m_monitor->last().state == state && m_monitor->last().reason.contains(reason),
                              qPrintable(m_monitor->last().reason), weather_wait_ms);
    QVERIFY(!m_monitor->last().lost);
    if (reason.isEmpty())
        QCOMPARE(m_monitor->last().reason, QString());

    // Fair weather again reads safe.
    QVERIFY(drive_weather(*m_server, {QStringLiteral("WEATHER_OVERRIDE.OVERRIDE=Off"), QStringLiteral("WEATHER_CONTROL.Precip=0"),
                                      QStringLiteral("WEATHER_CONTROL.Wind=0"), QStringLiteral("WEATHER_CONTROL.Temperature=15")}));
    QTRY_COMPARE_WITH_TIMEOUT(m_monitor->last(), (sky_reading{sky_state::safe, QString(), false}), weather_wait_ms);
}

void tst_weather::lost_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("reason");  // what the lost reading says, in part

    // The server starts the driver again, disconnected from its hardware.
    QTest::newRow("driver killed") << "kill driver" << "なくなりました";
    QTest::newRow("server killed, then started again") << "kill server" << "接続が切れました";
    // The connection stays open and nothing answers on it, as when the
    // network between dies without a word: found long before three of the
    // simulator's minute-long periods.
    QTest::newRow("server frozen") << "freeze server" << "応答しません";
    // The driver stays on the server and says nothing: no readings for
    // three periods, while its lights still say Ok.
    QTest::newRow("readings stop") << "freeze driver" << "WEATHER_PARAMETERS";
    QTest::newRow("device disconnected by another client") << "disconnect" << "気象装置";
}

void tst_weather::lost()
{
    QFETCH(QString, how);
    QFETCH(QString, reason);

    start_watching();
    if (how == QLatin1String("freeze driver")) {
        QVERIFY(m_server->setprop(prop(QStringLiteral("WEATHER_UPDATE.PERIOD=1"))));
        // The driver has sent the new period on before it is frozen.
        QTRY_COMPARE_WITH_TIMEOUT(m_server->getprop(prop(QStringLiteral("WEATHER_UPDATE.PERIOD"))),
                                  prop(QStringLiteral("WEATHER_UPDATE.PERIOD=1")), weather_wait_ms);
        QVERIFY(m_server->signal_driver(weather_driver, SIGSTOP));
    } else if (how == QLatin1String("kill driver")) {
        QVERIFY(m_server->signal_driver(weather_driver, SIGKILL));
    } else if (how == QLatin1String("kill server")) {
        m_server->kill();
    } else if (how == QLatin1String("freeze server")) {
        m_server->freeze();
    } else {
        QVERIFY(m_server->setprop(prop(QStringLiteral("CONNECTION.DISCONNECT=On"))));
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_monitor->last().state, sky_state::unsafe, weather_wait_ms);
    QVERIFY(m_monitor->last().lost);
    QVERIFY2(m_monitor->last().reason.contains(reason), qPrintable(m_monitor->last().reason));
    const int heard_when_lost = int(m_heard.size());

    // Back: safe again, from readings that came after the loss.
    if (how == QLatin1String("freeze driver"))
        QVERIFY(m_server->signal_driver(weather_driver, SIGCONT));
    else if (how == QLatin1String("kill server"))
        QVERIFY(m_server->start_drivers({weather_driver}, weather_device));
    else if (how == QLatin1String("freeze server"))
        m_server->thaw();
    QTRY_COMPARE_WITH_TIMEOUT(m_monitor->last(), (sky_reading{sky_state::safe, QString(), false}), weather_wait_ms);
    QCOMPARE(m_server->getprop(prop(QStringLiteral("CONNECTION.CONNECT"))), prop(QStringLiteral("CONNECTION.CONNECT=On")));
    // From lost straight to safe: nothing half-known on the way.
    for (int i = heard_when_lost; i < m_heard.size() - 1; ++i)
        QVERIFY2(m_heard[i].lost, qPrintable(m_heard[i].reason));
}

void tst_weather::never_read_data()
{
    QTest::addColumn<bool>("server_runs");
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("reason");

    QTest::newRow("no server at the address") << false << weather_device << "接続できません";
    QTest::newRow("a name the server does not know") << true << "Cloud Watcher" << "「Cloud Watcher」がありません";
}

// A monitor that never reads is lost, and says why, from the first.
void tst_weather::never_read()
{
    QFETCH(bool, server_runs);
    QFETCH(QString, device);
    QFETCH(QString, reason);

    m_server = std::make_unique<indi_server>();
    if (server_runs)
        QVERIFY(m_server->start_drivers({weather_driver}, weather_device));
    m_monitor = std::make_unique<indi_weather>(weather_place{device, {QStringLiteral("127.0.0.1"), m_server->port()}});
    m_monitor->start();
    QTRY_COMPARE_WITH_TIMEOUT(m_monitor->last().state, sky_state::unsafe,
                              indi_weather::first_readings_limit_ms + weather_wait_ms);
    QVERIFY(m_monitor->last().lost);
    QVERIFY2(m_monitor->last().reason.contains(reason), qPrintable(m_monitor->last().reason));
}

void tst_weather::only_its_own_device()
{
    // The telescope beside the weather station, connected, so it sends its
    // coordinates every second to whoever asked for them.
    m_server = std::make_unique<indi_server>();
    QVERIFY(m_server->start_drivers({weather_driver, QStringLiteral("indi_simulator_telescope")}, weather_device));
    QVERIFY(m_server->setprop(test_support::simulator_device + QStringLiteral(".CONNECTION.CONNECT=On")));
    QTRY_VERIFY_WITH_TIMEOUT(!m_server->getprop(test_support::simulator_device + QStringLiteral(".EQUATORIAL_EOD_COORD.RA")).isEmpty(),
                             weather_wait_ms);

    relay between(m_server->port());
    m_monitor = std::make_unique<indi_weather>(weather_place{weather_device, {QStringLiteral("127.0.0.1"), between.port()}});
    m_monitor->start();
    QTRY_COMPARE_WITH_TIMEOUT(m_monitor->last().state, sky_state::safe, weather_wait_ms);
    // A few of the telescope's updates would have come by now.
    QTest::qWait(3000);
    const QByteArray &sent = between.from_server();
    qInfo("the monitor was sent %lld bytes", qlonglong(sent.size()));
    // Every question to the server names the device.
    const QString asked = QString::fromUtf8(between.to_server());
    const QRegularExpression question(QStringLiteral("<getProperties[^>]*>"));
    int questions = 0;
    for (const QRegularExpressionMatch &m : question.globalMatch(asked)) {
        ++questions;
        QVERIFY2(m.captured().contains(QStringLiteral("device='Weather Simulator'"))
                     || m.captured().contains(QStringLiteral("device=\"Weather Simulator\"")),
                 qPrintable(m.captured()));
    }
    QVERIFY2(questions > 0, qPrintable(asked));
    QVERIFY(sent.contains("device=\"Weather Simulator\""));
    QVERIFY2(!sent.contains("Telescope Simulator"), "a property of the telescope reached the monitor");
}

void tst_weather::stop_leaves_nothing_running()
{
    const int threads_before = thread_count();
    start_watching();
    QVERIFY(thread_count() > threads_before);
    m_monitor->stop();
    // Qt's threads are detached: the kernel lets the last one go a moment
    // after its work has ended and stop() has joined it.
    QTRY_COMPARE_WITH_TIMEOUT(thread_count(), threads_before, 2000);

    // Nothing more is said once stopped, whatever becomes of the sky.
    const int heard = int(m_heard.size());
    m_server->kill();
    QTest::qWait(2 * indi_weather::reconnect_first_ms);
    QCOMPARE(m_heard.size(), heard);

    // Started again, it reads afresh.
    QVERIFY(m_server->start_drivers({weather_driver}, weather_device));
    m_monitor->start();
    QTRY_COMPARE_WITH_TIMEOUT(m_monitor->last().state, sky_state::safe, weather_wait_ms);
    m_monitor.reset();
    QTRY_COMPARE_WITH_TIMEOUT(thread_count(), threads_before, 2000);
}

// The night as a user runs it: the program itself, headless, on a serial
// mount (a pseudo-terminal), armed for much later and watching the weather
// simulator with a short grace delay. A held alert and a lost server end
// the night once, the pre-stop command first; a passing alert, a warning
// and an alert under OVERRIDE do not.
void tst_weather::nightEndsOnlyOnAHeldAlert_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<bool>("stops");
    QTest::addColumn<QString>("reason");  // in the summary, when it stops
    QTest::addColumn<bool>("indi_mount");  // the mount on the weather's own server, not on a serial line

    QTest::newRow("rain held past the delay") << "rain" << true << "WEATHER_RAIN_HOUR: Alert" << false;
    QTest::newRow("rain that passes within the delay") << "passing rain" << false << "" << false;
    QTest::newRow("a warning") << "warm" << false << "" << false;
    QTest::newRow("rain under OVERRIDE") << "override" << false << "" << false;
    QTest::newRow("the server killed") << "kill server" << true << "接続が切れました" << false;
    QTest::newRow("INDI mount: rain held past the delay") << "rain" << true << "WEATHER_RAIN_HOUR: Alert" << true;
    QTest::newRow("INDI mount: rain that passes within the delay") << "passing rain" << false << "" << true;
}

void tst_weather::nightEndsOnlyOnAHeldAlert()
{
    QFETCH(QString, what);
    QFETCH(bool, stops);
    QFETCH(QString, reason);
    QFETCH(bool, indi_mount);
    const int delay_s = what == QLatin1String("passing rain") ? 20 : 3;

    m_server = std::make_unique<indi_server>();
    QVERIFY(m_server->start_drivers(indi_mount ? QStringList{weather_driver, QStringLiteral("indi_simulator_telescope")}
                                               : QStringList{weather_driver},
                                    weather_device));
    test_support::work_folder dir;
    test_support::pseudo_terminal pty;
    QVERIFY(pty.ok());
    QVERIFY(pty.link_as_port(dir.dir(), 1));
    config_record c;
    c.stop_mode = stop_by::clock_time;
    c.stop_time = QStringLiteral("23:59");
    c.port_choice = port_option::com1;
    c.run_command = check_mark::on;
    c.command_line = QStringLiteral("touch \"%1\"").arg(dir.file(QStringLiteral("pre-stop")));
    QCOMPARE(write_settings(dir.dir(), c), QString());

    QProcess night;
    night.setWorkingDirectory(dir.path());
    night.setProcessEnvironment(test_support::program_environment(test_support::utc_of_local(21, 0, 0)));
    // On an INDI mount the device's name alone names it on the mount's server.
    const QStringList mount = indi_mount ? QStringList{QStringLiteral("--indi"), QStringLiteral("127.0.0.1:%1").arg(m_server->port()),
                                                       QStringLiteral("--indi-device"), test_support::simulator_device,
                                                       QStringLiteral("--weather"), weather_device}
                                         : QStringList{QStringLiteral("--weather"),
                                                       QStringLiteral("%1@127.0.0.1:%2").arg(weather_device).arg(m_server->port())};
    night.start(QStringLiteral(PAVLUNE_EXE), QStringList{QStringLiteral("--headless"), QStringLiteral("--arm")} + mount
                                                 + QStringList{QStringLiteral("--unsafe-delay"), QString::number(delay_s)});
    QVERIFY(night.waitForStarted());
    const QString log_path = dir.file(QStringLiteral("pavlune.log"));
    auto log = [&] { return test_support::file_text(log_path); };
    // The program connects the simulator and reads the sky safe first.
    QTRY_VERIFY2_WITH_TIMEOUT(log().contains(QStringLiteral("空の状態: 安全")), qPrintable(log()), weather_wait_ms);
    const QString track = test_support::simulator_device + QStringLiteral(".TELESCOPE_TRACK_STATE.TRACK_ON=On");
    if (indi_mount) {
        // The mount tracks, as another client (a planetarium) set it.
        QTRY_VERIFY_WITH_TIMEOUT(m_server->setprop(track) && m_server->track_state() == QLatin1String("TRACK_ON"), weather_wait_ms);
    }

    if (what == QLatin1String("rain") || what == QLatin1String("passing rain")) {
        QVERIFY(drive_weather(*m_server, {QStringLiteral("WEATHER_CONTROL.Precip=5")}));
    } else if (what == QLatin1String("warm")) {
        QVERIFY(drive_weather(*m_server, {QStringLiteral("WEATHER_CONTROL.Temperature=28")}));
        QTRY_VERIFY2_WITH_TIMEOUT(log().contains(QStringLiteral("空の状態: 警告")), qPrintable(log()), weather_wait_ms);
    } else if (what == QLatin1String("override")) {
        QVERIFY(drive_weather(*m_server, {QStringLiteral("WEATHER_OVERRIDE.OVERRIDE=On"), QStringLiteral("WEATHER_CONTROL.Precip=5")}));
    } else if (what == QLatin1String("kill server")) {
        m_server->kill();
    }
    if (what == QLatin1String("passing rain")) {
        QTRY_VERIFY2_WITH_TIMEOUT(log().contains(QStringLiteral("空が危険です")), qPrintable(log()), weather_wait_ms);
        QVERIFY(drive_weather(*m_server, {QStringLiteral("WEATHER_CONTROL.Precip=0")}));
        QTRY_VERIFY2_WITH_TIMEOUT(log().contains(QStringLiteral("一時的なもので、止めません")), qPrintable(log()), weather_wait_ms);
    }

    if (stops && indi_mount) {
        QVERIFY(night.waitForFinished(weather_wait_ms + delay_s * 1000 + 20000));
        QVERIFY2(night.exitCode() == 0, night.readAllStandardError().constData());
        QCOMPARE(m_server->track_state(), QStringLiteral("TRACK_OFF"));
        QVERIFY(QFile::exists(dir.file(QStringLiteral("pre-stop"))));
        const QString text = log();
        QCOMPARE(text.count(QStringLiteral("今夜の自動停止: ")), 1);
        QVERIFY2(text.contains(QStringLiteral("、止めた条件 空の危険 (")) && text.contains(reason), qPrintable(text));
    } else if (indi_mount) {
        QTest::qWait(2 * delay_s * 1000 + 2000);
        QCOMPARE(m_server->track_state(), QStringLiteral("TRACK_ON"));
        QVERIFY(!QFile::exists(dir.file(QStringLiteral("pre-stop"))));
        QCOMPARE(night.state(), QProcess::Running);
        ::kill(static_cast<pid_t>(night.processId()), SIGTERM);
        QVERIFY(night.waitForFinished(20000));
    } else if (stops) {
        QCOMPARE(pty.read_bytes(2, weather_wait_ms + delay_s * 1000), stop_bytes);
        QVERIFY(QFile::exists(dir.file(QStringLiteral("pre-stop"))));
        QVERIFY(night.waitForFinished(20000));
        QVERIFY2(night.exitCode() == 0, night.readAllStandardError().constData());
        QCOMPARE(pty.read(1000), QByteArray());  // once
        const QString text = log();
        QCOMPARE(text.count(QStringLiteral("今夜の自動停止: ")), 1);
        QVERIFY2(text.contains(QStringLiteral("、止めた条件 空の危険 (")) && text.contains(reason), qPrintable(text));
    } else {
        // Twice the delay and more, and nothing goes to the mount.
        QCOMPARE(pty.read_bytes(1, 2 * delay_s * 1000 + 2000), QByteArray());
        QVERIFY(!QFile::exists(dir.file(QStringLiteral("pre-stop"))));
        QCOMPARE(night.state(), QProcess::Running);
        ::kill(static_cast<pid_t>(night.processId()), SIGTERM);
        QVERIFY(night.waitForFinished(20000));
    }
}

QTEST_GUILESS_MAIN(tst_weather)
#include "tst_weather.moc"
