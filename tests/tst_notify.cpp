// Word of the stop, where the observer is: the real window stops a mount on
// a pseudo-terminal, a stand-in notification service on a private session
// bus records the notifications, and the after-stop command, a small
// script, records the environment it was started with.
#include "notification_standin.h"
#include "private_bus.h"
#include "stalling_bus.h"
#include "test_support.h"
#include "ui/command_line.h"
#include "ui/form1.h"
#include "lifetime/background_threads.h"
#include "notify/bus_reach.h"
#include "window_fixture.h"

#include <QDBusConnection>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <optional>

using namespace pavlune;
using test_support::notification_standin;
using test_support::private_bus;
using test_support::pseudo_terminal;
using test_support::set_clock;
using test_support::stalling_bus;

namespace {

constexpr int slow_ms = 15000;  // the machine may be busy

// Lines the program wrote about word of the stop.
QStringList g_notify_lines;
QtMessageHandler g_previous_handler = nullptr;

void record_notify_lines(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (context.category && QByteArray(context.category) == "pavlune.notify")
        g_notify_lines << message;
    g_previous_handler(type, context, message);
}


}  // namespace

class tst_notify : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void afterStopOptionIsReadFromTheCommandLine();
    void stopThatGoesThroughIsTold();
    void failedStopAndTheEndOfItsTriesAreTold();
    void unsafeSkyIsToldAsItsDelayStartsAndAsItEndsTheNight();
    void withoutANotificationServiceTheStopIsSaidOnceInTheLog();
    void readmeExampleRunsAsWritten();
    void busIsReachedOnAThreadTheEndWaitsFor_data();
    void busIsReachedOnAThreadTheEndWaitsFor();

private:
    std::unique_ptr<Form1> armed_window(const QString &after_stop);
    // Runs the window until the after-stop script has written its record;
    // the record's lines, empty when none came in time.
    QStringList recorded_environment(Form1 &w, int run);

    private_bus m_bus;
    notification_standin m_service;
    std::unique_ptr<test_support::work_folder> m_dir;
    std::unique_ptr<pseudo_terminal> m_pty;
    set_clock m_clock;
    QString m_script;

    void tick(Form1 &w, int ms = 500)
    {
        m_clock.advance_ms(ms);
        w.Timer1_Timer();
        test_support::settle(w);
    }
    void unplug()
    {
        QVERIFY(QFile::remove(m_dir->file(QStringLiteral("com1"))));
        QVERIFY(QFile::link(m_dir->file(QStringLiteral("unplugged")), m_dir->file(QStringLiteral("com1"))));
    }
};

void tst_notify::initTestCase()
{
    QVERIFY2(m_bus.start(), "dbus-daemon (package dbus) must be installed");
    // Before the program's first use of the session bus, which it keeps.
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus.address().toUtf8());
    QVERIFY(m_service.start());
    g_previous_handler = qInstallMessageHandler(record_notify_lines);
}

void tst_notify::init()
{
    m_dir = std::make_unique<test_support::work_folder>();
    m_pty = std::make_unique<pseudo_terminal>();
    QVERIFY(m_pty->ok());
    QVERIFY(m_pty->link_as_port(m_dir->dir(), 1));
    g_notify_lines.clear();
    // The user's after-stop command: records its run's environment, one
    // file per run, written whole before it is renamed into place.
    m_script = m_dir->file(QStringLiteral("tell phone.sh"));
    QVERIFY(test_support::write_script(
        m_script, "n=$(ls \"$1\"/run-* 2>/dev/null | wc -l)\n"
                  "env | grep '^PAVLUNE_' | sort > \"$1/tmp\"\n"
                  "mv \"$1/tmp\" \"$1/run-$n\"\n"
                  "exit 3\n"));
}

void tst_notify::cleanup()
{
    m_pty.reset();
    m_dir.reset();
}

std::unique_ptr<Form1> tst_notify::armed_window(const QString &after_stop)
{
    config_record c;
    c.stop_mode = stop_by::clock_time;
    c.stop_time = QStringLiteral("21:30");
    m_clock.set_local(2024, 6, 1, 21, 29, 58, 3);
    if (!write_settings(m_dir->dir(), c).isEmpty())
        return nullptr;
    auto w = std::make_unique<Form1>(m_clock.source(), m_dir->dir());
    w->set_after_stop_option(after_stop);
    if (!w->Form_Load().isEmpty())
        return nullptr;
    w->show();
    w->Timer1->stop();  // the test drives the ticks
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    if (!w->controller().timer_armed)
        return nullptr;
    return w;
}

QStringList tst_notify::recorded_environment(Form1 &w, int run)
{
    Q_UNUSED(w);
    QFile record(m_dir->file(QStringLiteral("run-%1").arg(run)));
    QElapsedTimer t;
    t.start();
    while (!record.exists() && t.elapsed() < slow_ms)
        QTest::qWait(20);
    if (!record.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(record.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void tst_notify::afterStopOptionIsReadFromTheCommandLine()
{
    const command_line set = parse_command_line({"pavlune", "--after-stop", "curl -d done https://push.example/me"});
    QCOMPARE(set.exit_status, std::nullopt);
    QCOMPARE(set.after_stop, std::optional<QString>(QStringLiteral("curl -d done https://push.example/me")));
    const command_line cleared = parse_command_line({"pavlune", "--after-stop", ""});
    QCOMPARE(cleared.after_stop, std::optional<QString>(QString()));
    QCOMPARE(parse_command_line({"pavlune"}).after_stop, std::nullopt);
    QCOMPARE(parse_command_line({"pavlune", "--after-stop"}).exit_status, std::optional<int>(2));
}

void tst_notify::stopThatGoesThroughIsTold()
{
    const QString command = QStringLiteral("\"%1\" \"%2\"").arg(m_script, m_dir->path());
    auto w = armed_window(command);
    QVERIFY(w);
    for (int i = 0; i < 8 && w->Label11->text().isEmpty(); ++i)
        tick(*w);
    QCOMPARE(w->Label11->text(), QStringLiteral("停止中"));

    const QStringList note = m_service.next();
    QCOMPARE(note.value(0), QStringLiteral("notify"));
    QCOMPARE(note.value(1), QStringLiteral("Pavlune"));
    QCOMPARE(note.value(3), QStringLiteral("Pavlune: 追尾を停止しました"));
    QVERIFY2(note.value(4).contains(QStringLiteral("21:30:00 JST に追尾停止を送りました (COM1 (%1))").arg(m_pty->slave_name())),
             qPrintable(note.value(4)));
    QCOMPARE(note.value(5), QStringLiteral("1"));  // normal urgency

    QCOMPARE(recorded_environment(*w, 0),
             QStringList({QStringLiteral("PAVLUNE_LIMIT=time"), QStringLiteral("PAVLUNE_LINK=COM1 (%1)").arg(m_pty->slave_name()),
                          QStringLiteral("PAVLUNE_REASON="), QStringLiteral("PAVLUNE_RESULT=stopped"),
                          QStringLiteral("PAVLUNE_STOP_TIME=2024/06/01 21:30:00")}));
    // Its exit status is in the record.
    QTRY_VERIFY_WITH_TIMEOUT(g_notify_lines.contains(QStringLiteral("停止後のコマンドが終了しました (stopped、終了状態 3)")), slow_ms);
    // The file keeps the command for the next start, on line 14.
    QTest::mouseClick(w->Command4, Qt::LeftButton);
    const settings_read saved = read_settings(m_dir->dir());
    QCOMPARE(saved.record.after_stop_command, command);
}

void tst_notify::failedStopAndTheEndOfItsTriesAreTold()
{
    auto w = armed_window(QStringLiteral("\"%1\" \"%2\"").arg(m_script, m_dir->path()));
    QVERIFY(w);
    w->set_elapsed_clock(m_clock.elapsed_source());
    unplug();
    for (int i = 0; i < 8 && !w->retry().active(); ++i)
        tick(*w);
    QVERIFY(w->retry().active());
    const QString device = m_dir->file(QStringLiteral("unplugged"));

    QStringList note = m_service.next();
    QCOMPARE(note.value(3), QStringLiteral("Pavlune: 自動停止を送れませんでした"));
    QVERIFY2(note.value(4).contains(QStringLiteral("追尾を続けているかもしれません")), qPrintable(note.value(4)));
    QCOMPARE(note.value(5), QStringLiteral("2"));  // critical: stays until seen
    QStringList env = recorded_environment(*w, 0);
    QCOMPARE(env.value(3), QStringLiteral("PAVLUNE_RESULT=failed"));
    QVERIFY2(env.value(2).startsWith(QStringLiteral("PAVLUNE_REASON=ポート COM1 (%1) に送れません").arg(device)),
             qPrintable(env.value(2)));

    // Ten minutes of tries, in fast motion: then given up, and told so.
    for (int i = 0; i < 11 * 60 * 2 && w->retry().active(); ++i)
        tick(*w);
    QCOMPARE(w->retry().current(), stop_retry::state::given_up);
    note = m_service.next();
    QCOMPARE(note.value(3), QStringLiteral("Pavlune: 自動停止をあきらめました"));
    env = recorded_environment(*w, 1);
    QCOMPARE(env.value(3), QStringLiteral("PAVLUNE_RESULT=given_up"));
    QVERIFY2(env.value(4).startsWith(QStringLiteral("PAVLUNE_STOP_TIME=2024/06/01 21:40:")), qPrintable(env.value(4)));
    test_support::close_reports(w.get());
}

// A safety command that says it rains: a notification as the grace delay
// starts, one as the sky ends the night, and the after-stop command told
// the limit and the command's line.
void tst_notify::unsafeSkyIsToldAsItsDelayStartsAndAsItEndsTheNight()
{
    const QString check = m_dir->file(QStringLiteral("rain"));
    QVERIFY(test_support::write_script(check, "echo '雨を検出'\nexit 1\n"));
    config_record c;
    c.stop_mode = stop_by::clock_time;
    c.stop_time = QStringLiteral("23:59");
    c.safety_command = check;
    c.safety_every_s = 1;
    c.unsafe_delay_s = 2;
    c.after_stop_command = QStringLiteral("\"%1\" \"%2\"").arg(m_script, m_dir->path());
    m_clock.set_local(2024, 6, 1, 21, 0, 0, 3);
    QCOMPARE(write_settings(m_dir->dir(), c), QString());
    auto w = std::make_unique<Form1>(m_clock.source(), m_dir->dir());
    QCOMPARE(w->Form_Load(), QString());
    w->show();
    w->Timer1->stop();
    w->set_elapsed_clock(m_clock.elapsed_source());
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QCOMPARE(w->controller().timer_armed, 1);

    QStringList note = m_service.next();
    QCOMPARE(note.value(3), QStringLiteral("Pavlune: 空が危険です"));
    QVERIFY2(note.value(4).contains(QStringLiteral("雨を検出")) && note.value(4).contains(QStringLiteral("2 秒続けば")),
             qPrintable(note.value(4)));
    QCOMPARE(note.value(5), QStringLiteral("2"));  // critical: stays until seen
    for (int i = 0; i < 8 && w->Label11->text().isEmpty(); ++i)
        tick(*w);
    QCOMPARE(w->Label11->text(), QStringLiteral("停止中"));
    note = m_service.next();
    QCOMPARE(note.value(3), QStringLiteral("Pavlune: 空が危険なため追尾を停止しました"));
    QVERIFY2(note.value(4).contains(QStringLiteral("止めた条件: 空の危険 (雨を検出)")), qPrintable(note.value(4)));
    const QStringList env = recorded_environment(*w, 0);
    QCOMPARE(env.value(0), QStringLiteral("PAVLUNE_LIMIT=unsafe"));
    QCOMPARE(env.value(2), QStringLiteral("PAVLUNE_REASON=空の危険 (雨を検出)"));
    QCOMPARE(env.value(3), QStringLiteral("PAVLUNE_RESULT=stopped"));
    // Nothing more is said of the sky once the night is over.
    for (int i = 0; i < 6; ++i)
        tick(*w);
    QCOMPARE(m_service.next(1500), QStringList());
}

void tst_notify::withoutANotificationServiceTheStopIsSaidOnceInTheLog()
{
    m_service.stop();
    for (int night = 0; night < 2; ++night) {
        auto w = armed_window(QString());
        QVERIFY(w);
        for (int i = 0; i < 8 && w->Label11->text().isEmpty(); ++i)
            tick(*w);
        QCOMPARE(w->Label11->text(), QStringLiteral("停止中"));  // the stop goes on as before
        QTRY_VERIFY_WITH_TIMEOUT(!g_notify_lines.isEmpty(), slow_ms);
        QTest::qWait(200);
        // Said once for each run of the program (each window here).
        QCOMPARE(g_notify_lines.size(), 1);
        QVERIFY2(g_notify_lines[0].startsWith(QStringLiteral("デスクトップ通知は出せません")), qPrintable(g_notify_lines[0]));
        g_notify_lines.clear();
    }
    QVERIFY(!QFileInfo::exists(m_dir->file(QStringLiteral("run-0"))));  // no command set, none run
}

// The README's example of a command after the stop, as written: its shell
// lines run in a home folder of the test's own, the program's line read by
// the program's own command line, and the stop sent. A stand-in web server
// in the place of the push service gets the message.
void tst_notify::readmeExampleRunsAsWritten()
{
    if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty())
        QSKIP("needs curl");
    QFile readme(QStringLiteral(PAVLUNE_README));
    QVERIFY(readme.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(readme.readAll());
    const QRegularExpressionMatch block
        = QRegularExpression(QStringLiteral("```sh\\n((?:(?!```).)*pavlune --after-stop (?:(?!```).)*)```"),
                             QRegularExpression::DotMatchesEverythingOption)
              .match(text);
    QVERIFY2(block.hasMatch(), "no example of --after-stop in a sh block");
    QString script = block.captured(1);
    const QString service = QStringLiteral("https://push.example.org/my-own-topic");
    QVERIFY2(script.contains(service), qPrintable(script));

    // The stand-in: one request, its body kept, answered 200.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QByteArray request;
    connect(&server, &QTcpServer::newConnection, &server, [&] {
        QTcpSocket *peer = server.nextPendingConnection();
        connect(peer, &QTcpSocket::readyRead, peer, [&request, peer] {
            request += peer->readAll();
            const qsizetype head_end = request.indexOf("\r\n\r\n");
            const QRegularExpressionMatch length
                = QRegularExpression(QStringLiteral("(?i)content-length: *(\\d+)")).match(QString::fromLatin1(request));
            if (head_end >= 0 && length.hasMatch() && request.size() >= head_end + 4 + length.captured(1).toInt())
                peer->write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        });
    });
    script.replace(service, QStringLiteral("http://127.0.0.1:%1/my-own-topic").arg(server.serverPort()));

    // The user's shell: the lines as they stand, with `pavlune` noting the
    // arguments it was given.
    QTemporaryDir home;
    QProcess shell;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    shell.setProcessEnvironment(env);
    shell.setWorkingDirectory(home.path());
    shell.start(QStringLiteral("sh"), {QStringLiteral("-euc"), QStringLiteral("pavlune() { printf '%s\\n' \"$@\" > \"$HOME/arguments\"; }\n") + script});
    QVERIFY(shell.waitForFinished(slow_ms));
    QVERIFY2(shell.exitCode() == 0, shell.readAllStandardError().constData());
    QFile given(QDir(home.path()).absoluteFilePath(QStringLiteral("arguments")));
    QVERIFY(given.open(QIODevice::ReadOnly));
    QStringList arguments = QString::fromUtf8(given.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    arguments.prepend(QStringLiteral("pavlune"));
    const command_line options = parse_command_line(arguments);
    QVERIFY(!options.exit_status);
    QVERIFY(options.after_stop);

    auto w = armed_window(*options.after_stop);
    QVERIFY(w);
    for (int i = 0; i < 8 && w->Label11->text().isEmpty(); ++i)
        tick(*w);
    QCOMPARE(w->Label11->text(), QStringLiteral("停止中"));
    QTRY_VERIFY_WITH_TIMEOUT(request.contains("Pavlune: stopped at 2024/06/01 21:30:00"), slow_ms);
    QVERIFY2(request.startsWith("POST /my-own-topic "), request.constData());
    QVERIFY2(request.contains(QStringLiteral("(COM1 (%1))").arg(m_pty->slave_name()).toUtf8()), request.constData());
    QTRY_VERIFY_WITH_TIMEOUT(g_notify_lines.contains(QStringLiteral("停止後のコマンドが終了しました (stopped、終了状態 0)")), slow_ms);
}

QTEST_MAIN(tst_notify)
// The thread that reaches a bus is the program's own until it has ended:
// the program's end finds it and waits for it, whether the bus answers,
// says nothing, or answers the first step and then hangs inside Qt's
// connect (where the end's bounded wait runs out and the thread is still
// there to be waited for, not let go).
void tst_notify::busIsReachedOnAThreadTheEndWaitsFor_data()
{
    QTest::addColumn<int>("bus");  // -1: the private bus; else a stalling_bus kind
    QTest::addColumn<QString>("failure");
    QTest::newRow("bus that answers") << -1 << QString();
    QTest::newRow("bus that says nothing") << int(stalling_bus::silent) << QStringLiteral("2 秒以内に応答しません");
    QTest::newRow("bus that answers the first step, then hangs") << int(stalling_bus::answers_first)
                                                                 << QStringLiteral("?");
}

void tst_notify::busIsReachedOnAThreadTheEndWaitsFor()
{
    QFETCH(int, bus);
    QFETCH(QString, failure);
    std::unique_ptr<stalling_bus> stall;
    QString address = m_bus.address();
    if (bus >= 0) {
        stall = std::make_unique<stalling_bus>(m_dir->file(QStringLiteral("stalling-bus")), stalling_bus::kind(bus));
        QVERIFY(stall->ok());
        address = stall->address();
    }
    const QString name = QStringLiteral("pavlune-test-reach-%1").arg(QTest::currentDataTag());
    auto drop = qScopeGuard([name] { QDBusConnection::disconnectFromBus(name); });
    // What earlier tests' windows started is over by now.
    QVERIFY(join_background_threads(slow_ms));
    QCOMPARE(background_threads_left(), 0);
    QObject receiver;
    std::optional<QString> told;
    reach_bus(address, name, &receiver, [&told](const QString &why) { told = why; });
    QCOMPARE(background_threads_left(), 1);
    if (bus == stalling_bus::answers_first) {
        // Held in Qt's connect: the wait runs out and the thread is still
        // owned, to be waited for again.
        QVERIFY(!join_background_threads(1000));
        QCOMPARE(background_threads_left(), 1);
        QVERIFY(stall->connections() >= 2);  // the look, then Qt's connect
        stall->stop();                       // the bus hangs up: the connect gives up
    }
    QVERIFY(join_background_threads(slow_ms));
    QCOMPARE(background_threads_left(), 0);
    // The outcome was posted before the thread ended: it is there now.
    QCoreApplication::processEvents();
    QVERIFY(told.has_value());
    if (failure.isEmpty())
        QVERIFY2(told->isEmpty(), qPrintable(*told));
    else if (failure == QStringLiteral("?"))
        QVERIFY(!told->isEmpty());
    else
        QVERIFY2(told->contains(failure), qPrintable(*told));
}

#include "tst_notify.moc"
