// Sleep held off while armed, against a stand-in for systemd-logind on a
// private bus: the lock is asked for at arming with the program's words,
// and given back at disarming, at the end of the stop and when the window
// goes. Without logind or without a bus the timer works as before and the
// window says so once.
#include "inhibit/sleep_inhibitor.h"
#include "private_bus.h"
#include "test_support.h"
#include "window_fixture.h"
#include "ui/form1.h"

#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <memory>

using namespace pavlune;
using test_support::private_bus;
using test_support::pseudo_terminal;
using test_support::set_clock;

namespace {

const QByteArray stop_bytes("\x54\x00", 2);
constexpr int slow_ms = 15000;  // the machine may be busy; nothing here waits this long when all is well

// Lines the program wrote to its night's record about sleep.
QStringList g_sleep_lines;
QtMessageHandler g_previous_handler = nullptr;

void record_sleep_lines(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (context.category && QByteArray(context.category) == "pavlune.sleep")
        g_sleep_lines << message;
    g_previous_handler(type, context, message);
}


// The stand-in for logind, started on the private bus; its lines are read
// as they come.
class logind_standin {
public:
    bool start()
    {
        m_process.start(QStringLiteral(LOGIND_STANDIN), {});
        return m_process.waitForStarted(slow_ms) && !next(QStringLiteral("ready")).isEmpty();
    }
    ~logind_standin()
    {
        m_process.kill();
        m_process.waitForFinished();
    }

    // The next line not yet taken that starts with the given word, split at
    // its tabs; empty when none comes in time. The program keeps running
    // meanwhile.
    QStringList next(const QString &word, int timeout_ms = slow_ms)
    {
        QElapsedTimer t;
        t.start();
        for (;;) {
            while (m_process.canReadLine())
                m_lines << QString::fromUtf8(m_process.readLine()).chopped(1);
            for (int i = 0; i < m_lines.size(); ++i) {
                const QStringList fields = m_lines.at(i).split(QLatin1Char('\t'));
                if (fields.first() == word) {
                    m_lines.removeAt(i);
                    return fields;
                }
            }
            if (t.elapsed() > timeout_ms)
                return {};
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            m_process.waitForReadyRead(10);
        }
    }

private:
    QProcess m_process;
    QStringList m_lines;
};

}  // namespace

class tst_sleep : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void armingHoldsSleepOffUntil_data();
    void armingHoldsSleepOffUntil();
    void withoutLogindTheTimerWorksAndSaysSoOnce_data();
    void withoutLogindTheTimerWorksAndSaysSoOnce();

private:
    std::unique_ptr<Form1> armed_window(const config_record &c);
    // Ticks the window into the stop minute; true when the stop reached the line.
    bool run_to_stop(Form1 &w);

    private_bus m_bus;
    std::unique_ptr<test_support::work_folder> m_dir;
    std::unique_ptr<pseudo_terminal> m_pty;
    set_clock m_clock;
};

void tst_sleep::initTestCase()
{
    QVERIFY2(m_bus.start(), "dbus-daemon (package dbus) must be installed");
    g_previous_handler = qInstallMessageHandler(record_sleep_lines);
}

void tst_sleep::init()
{
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_bus.address().toUtf8());
    g_sleep_lines.clear();
    m_dir = std::make_unique<test_support::work_folder>();
    m_pty = std::make_unique<pseudo_terminal>();
    QVERIFY(m_pty->ok());
    QVERIFY(m_pty->link_as_port(m_dir->dir(), 1));
    m_clock.set_local(2024, 6, 1, 21, 29, 58);
}

void tst_sleep::cleanup()
{
    m_pty.reset();
    m_dir.reset();
}

std::unique_ptr<Form1> tst_sleep::armed_window(const config_record &c)
{
    auto w = test_support::open_window(c, m_dir->dir(), m_clock.source());
    if (w) {
        w->Command3_Click();
        test_support::await_arming(*w);
        if (!w->controller().timer_armed)
            w.reset();
    }
    return w;
}

bool tst_sleep::run_to_stop(Form1 &w)
{
    m_clock.set_local(2024, 6, 1, 21, 30, 0, 3);
    w.Timer1_Timer();
    if (w.stop_under_way()) {
        // The pre-stop wait polls the clock by itself: let five seconds pass.
        m_clock.advance_ms(5100);
    }
    return m_pty->read_bytes(2, slow_ms) == stop_bytes;
}

namespace {
enum class ending { disarmed, stopped, stopped_after_command, window_closed, disarmed_before_bus };
}

void tst_sleep::armingHoldsSleepOffUntil_data()
{
    QTest::addColumn<ending>("how");
    QTest::newRow("disarmed") << ending::disarmed;
    QTest::newRow("the stop's end") << ending::stopped;
    // A started command must not inherit the lock and keep it after the stop.
    QTest::newRow("the stop's end, its command still running") << ending::stopped_after_command;
    QTest::newRow("the window's end") << ending::window_closed;
    QTest::newRow("disarmed before the bus is reached") << ending::disarmed_before_bus;
}

void tst_sleep::armingHoldsSleepOffUntil()
{
    QFETCH(ending, how);
    logind_standin logind;
    QVERIFY(logind.start());
    config_record c;
    c.stop_mode = stop_by::clock_time;
    c.stop_time = QStringLiteral("21:30");
    if (how == ending::stopped_after_command) {
        c.run_command = check_mark::on;
        // Its output away from the test's, which the test runner waits on.
        c.command_line = QStringLiteral("sh -c \"exec sleep 20 >/dev/null 2>&1\"");
    }
    std::unique_ptr<Form1> w;
    if (how == ending::disarmed_before_bus) {
        // The bus is reached in the background from the moment the night
        // is armed; disarmed in that same moment, before any answer can
        // come, logind is never asked, and the next arming asks as the
        // first did.
        w = test_support::open_window(c, m_dir->dir(), m_clock.source());
        QVERIFY(w);
        night_core *core = w->core();
        auto once = std::make_shared<QMetaObject::Connection>();
        *once = connect(core, &night_core::armed_changed, core, [core, once](bool armed) {
            if (!armed)
                return;
            QObject::disconnect(*once);
            core->disarm();
        });
        w->Command3_Click();
        test_support::await_arming(*w);
        QVERIFY(!w->controller().timer_armed);
    } else {
        w = armed_window(c);
        QVERIFY(w);
    }
    auto *inhibitor = w->findChild<sleep_inhibitor *>();
    QVERIFY(inhibitor);
    if (how == ending::disarmed_before_bus) {
        QTRY_VERIFY_WITH_TIMEOUT(!inhibitor->asking(), slow_ms);
        QVERIFY(logind.next(QStringLiteral("inhibit"), 500).isEmpty());
        QVERIFY(!inhibitor->held());
        w->Command3_Click();
        test_support::await_arming(*w);
        QVERIFY(w->controller().timer_armed);
    }

    const QStringList call = logind.next(QStringLiteral("inhibit"));
    QCOMPARE(call, (QStringList{QStringLiteral("inhibit"), QStringLiteral("1"), QStringLiteral("sleep:idle"),
                                QStringLiteral("Pavlune"), QStringLiteral("追尾停止タイマー実行中"),
                                QStringLiteral("block")}));
    QTRY_VERIFY_WITH_TIMEOUT(inhibitor->held(), slow_ms);
    QVERIFY2(!w->Command3->toolTip().contains(QStringLiteral("スリープ")), qPrintable(w->Command3->toolTip()));
    QVERIFY(logind.next(QStringLiteral("released"), 300).isEmpty());

    switch (how) {
    case ending::disarmed:
        w->Command3_Click();
        test_support::await_arming(*w);
        break;
    case ending::stopped:
    case ending::stopped_after_command:
        QVERIFY(run_to_stop(*w));
        break;
    case ending::window_closed:
        w.reset();
        break;
    case ending::disarmed_before_bus:
        w->Command3_Click();
        test_support::await_arming(*w);
        break;
    }
    QCOMPARE(logind.next(QStringLiteral("released")), (QStringList{QStringLiteral("released"), QStringLiteral("1")}));
    if (!w)
        return;
    QVERIFY(!inhibitor->held());
    QVERIFY2(!w->Command3->toolTip().contains(QStringLiteral("スリープ")), qPrintable(w->Command3->toolTip()));

    // The next arming takes a new lock (past the stop minute, which would
    // fire again at once).
    m_clock.set_local(2024, 6, 1, 21, 31, 0);
    w->Command3_Click();
    test_support::await_arming(*w);
    QVERIFY(w->controller().timer_armed);
    QCOMPARE(logind.next(QStringLiteral("inhibit")).value(1), QStringLiteral("2"));
    QTRY_VERIFY_WITH_TIMEOUT(inhibitor->held(), slow_ms);
}

void tst_sleep::withoutLogindTheTimerWorksAndSaysSoOnce_data()
{
    QTest::addColumn<bool>("bus");
    QTest::addColumn<QString>("reason");
    QTest::newRow("no system bus") << false << QStringLiteral("システムバスに接続できません");
    QTest::newRow("a bus without logind") << true << QStringLiteral("systemd-logind が動いていません");
}

void tst_sleep::withoutLogindTheTimerWorksAndSaysSoOnce()
{
    QFETCH(bool, bus);
    QFETCH(QString, reason);
    if (!bus)
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_bus.nowhere().toUtf8());
    config_record c;
    c.stop_mode = stop_by::clock_time;
    c.stop_time = QStringLiteral("21:30");
    auto w = armed_window(c);
    QVERIFY2(w, "arming must work without logind");
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行中"));
    QVERIFY(test_support::open_reports(w.get()).isEmpty());
    auto *inhibitor = w->findChild<sleep_inhibitor *>();
    QTRY_VERIFY_WITH_TIMEOUT(!inhibitor->asking(), slow_ms);
    // The note stands under the countdown.
    const QString note = w->Command3->toolTip().section(QLatin1Char('\n'), 1);
    QVERIFY2(note.contains(QStringLiteral("スリープ防止が使えません")) && note.contains(reason), qPrintable(note));
    QVERIFY2(note.contains(QStringLiteral("電源の設定")), "the note says what to do");

    // Disarming and arming again try again, and say nothing more.
    w->Command3_Click();
    test_support::await_arming(*w);
    w->Command3_Click();
    test_support::await_arming(*w);
    QTRY_VERIFY_WITH_TIMEOUT(!inhibitor->asking(), slow_ms);
    QCOMPARE(g_sleep_lines, QStringList{note});
    QCOMPARE(w->Command3->toolTip().section(QLatin1Char('\n'), 1), note);

    // The stop comes as it always did.
    QVERIFY(run_to_stop(*w));
    QVERIFY(!w->controller().timer_armed);
    QVERIFY(test_support::open_reports(w.get()).isEmpty());
}

QTEST_MAIN(tst_sleep)
#include "tst_sleep.moc"
