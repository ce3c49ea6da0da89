// What the mount answers on the serial line, and what the night makes of
// it: the window and the headless run, real, against pavlune-mount-sim in
// each of its kinds (answering, older, silent, late, stuck, silenced and
// back) and against a plain pseudo-terminal that answers nothing.
#include "nightlog/night_log.h"
#include "settings/settings_file.h"
#include "test_support.h"
#include "ui/form1.h"
#include "window_fixture.h"

#include <QDateTime>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <memory>

using namespace pavlune;
using test_support::at_clock_time;
using test_support::file_text;
using test_support::utc_of_local;
using test_support::pseudo_terminal;
using test_support::set_clock;

namespace {

const QByteArray stop_bytes("\x54\x00", 2);

// pavlune-mount-sim on com1 of a folder, of the kind its arguments say;
// "plain" stands for a pseudo-terminal that answers nothing instead.
class mount {
public:
    mount(const QDir &dir, const QStringList &args)
    {
        if (args == QStringList{QStringLiteral("plain")}) {
            m_pty = std::make_unique<pseudo_terminal>();
            m_pty->link_as_port(dir, 1);
            return;
        }
        m_sim.setWorkingDirectory(dir.absolutePath());
        m_sim.start(QStringLiteral(PAVLUNE_MOUNT_SIM), args + QStringList{QStringLiteral("1")});
        if (m_sim.waitForStarted())
            m_ready = QTest::qWaitFor([&] { return m_sim.canReadLine(); }, 5000);
        if (m_ready)
            m_out += m_sim.readLine();
    }
    ~mount()
    {
        if (m_sim.state() != QProcess::NotRunning) {
            m_sim.terminate();
            m_sim.waitForFinished();
        }
    }
    bool ok() const { return m_pty ? m_pty->ok() : m_ready; }
    // The cable out of the mount, or back in: the simulator says which.
    bool pull_or_replug_cable(const char *says)
    {
        ::kill(static_cast<pid_t>(m_sim.processId()), SIGUSR1);
        return QTest::qWaitFor([&] { return out().contains(QLatin1String(says)); }, 5000);
    }
    QString out()
    {
        m_out += m_sim.readAllStandardOutput();
        return QString::fromUtf8(m_out);
    }

private:
    QProcess m_sim;
    std::unique_ptr<pseudo_terminal> m_pty;
    bool m_ready = false;
    QByteArray m_out;
};

}  // namespace

class tst_answers : public QObject {
    Q_OBJECT

private slots:
    void init() { m_dir = std::make_unique<test_support::work_folder>(); }
    void cleanup() { m_dir.reset(); }

    void windowStopSaysWhatTheMountAnswered_data();
    void windowStopSaysWhatTheMountAnswered();
    void windowStopNotConfirmedIsTriedAgain_data();
    void windowStopNotConfirmedIsTriedAgain();
    void buttonsSayWhatTheMountAnswered();
    void headlessStopSaysWhatTheMountAnswered_data();
    void headlessStopSaysWhatTheMountAnswered();
    void headlessStuckMountIsGivenUpWithItsMode();

private:
    std::unique_ptr<Form1> armed_window(const config_record &c);
    void tick(Form1 &w, int ms = 500)
    {
        m_clock.advance_ms(ms);
        w.Timer1_Timer();
        test_support::settle(w);
    }
    // pavlune --headless --arm in the folder, its clock at local_utc_ms,
    // running rate times the wall clock's pace.
    void start_headless(QProcess &p, const QStringList &args, qint64 local_utc_ms, double rate = 1);

    std::unique_ptr<test_support::work_folder> m_dir;
    set_clock m_clock;
};

std::unique_ptr<Form1> tst_answers::armed_window(const config_record &c)
{
    auto w = test_support::open_window(c, m_dir->dir(), m_clock.source());
    if (!w)
        return w;
    w->Timer1->stop();  // the test drives the ticks
    w->set_elapsed_clock(m_clock.elapsed_source());
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    if (w->controller().timer_armed != 1)
        return nullptr;
    return w;
}

void tst_answers::start_headless(QProcess &p, const QStringList &args, qint64 local_utc_ms, double rate)
{
    p.setWorkingDirectory(m_dir->path());
    QProcessEnvironment env = test_support::program_environment(local_utc_ms);
    env.insert(QStringLiteral("PAVLUNE_CLOCK_RATE"), QString::number(rate));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(PAVLUNE_EXE), args);
    QVERIFY(p.waitForStarted());
}

// The automatic stop in the window, for each kind of mount: the arming line
// says what the mount answered, the status whether the stop was confirmed,
// its tooltip and the night's summary the mount's word.
void tst_answers::windowStopSaysWhatTheMountAnswered_data()
{
    QTest::addColumn<QStringList>("kind");
    QTest::addColumn<QString>("at_arming");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("word");

    const QString confirmed = QStringLiteral("停止中 (確認済み)");
    const QString sent_only = QStringLiteral("送るだけ: 架台からの応答はありません");
    QTest::newRow("answering") << QStringList() << QStringLiteral("架台が応答しました (追尾モードを知らせます: いまは 2 赤道儀・北)")
                               << confirmed << QStringLiteral("架台が停止を確認しました (追尾モード 0 停止)");
    QTest::newRow("answering late") << QStringList{QStringLiteral("--delay"), QStringLiteral("400")}
                                    << QStringLiteral("架台が応答しました (追尾モードを知らせます") << confirmed
                                    << QStringLiteral("架台が停止を確認しました (追尾モード 0 停止)");
    QTest::newRow("older") << QStringList{QStringLiteral("--older")} << QStringLiteral("追尾モードは知らせない架台です")
                           << confirmed << QStringLiteral("架台が「#」で受け取りを確認しました");
    QTest::newRow("silent") << QStringList{QStringLiteral("--silent")} << sent_only << QStringLiteral("停止中") << sent_only;
    QTest::newRow("plain pseudo-terminal") << QStringList{QStringLiteral("plain")} << sent_only << QStringLiteral("停止中")
                                           << sent_only;
}

void tst_answers::windowStopSaysWhatTheMountAnswered()
{
    QFETCH(QStringList, kind);
    QFETCH(QString, at_arming);
    QFETCH(QString, status);
    QFETCH(QString, word);
    mount m(m_dir->dir(), kind);
    QVERIFY(m.ok());
    night_log log(m_dir->dir(), m_clock.source());
    log.install();
    m_clock.set_local(2024, 6, 1, 21, 29, 59, 603);
    auto w = armed_window(at_clock_time(QStringLiteral("21:30")));
    QVERIFY(w);
    tick(*w);  // 21:30:00.103: the stop
    QTRY_COMPARE(w->Label11->accessibleDescription(), status);  // the status as heard, on one line
    QCOMPARE(w->Label12->text(), QStringLiteral("21:30:00"));
    QVERIFY2(w->Label11->toolTip().contains(word), qPrintable(w->Label11->toolTip()));
    QVERIFY(!w->retry().active());
    QVERIFY(test_support::open_reports(w.get()).isEmpty());
    const QString text = file_text(m_dir->file(QStringLiteral("pavlune.log")));
    QVERIFY2(text.contains(at_arming), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("結果: 停止しました、") + word), qPrintable(text));
}

// A mount that answered at arming and then does not confirm the stop: the
// stop has failed, with what came back, and is tried again every five
// seconds; one that answers again is reached.
void tst_answers::windowStopNotConfirmedIsTriedAgain_data()
{
    QTest::addColumn<QStringList>("kind");
    QTest::addColumn<bool>("cable_pulled");  // after arming, and put back during the tries
    QTest::addColumn<QString>("why");

    QTest::newRow("cable out of the mount") << QStringList() << true
                                            << QStringLiteral("架台からの応答がありません (1 秒以内に「#」が返りません)");
    QTest::newRow("answers but keeps tracking") << QStringList{QStringLiteral("--stuck")} << false
                                                << QStringLiteral("架台は追尾を続けています (追尾モード 2 赤道儀・北)");
}

void tst_answers::windowStopNotConfirmedIsTriedAgain()
{
    QFETCH(QStringList, kind);
    QFETCH(bool, cable_pulled);
    QFETCH(QString, why);
    mount m(m_dir->dir(), kind);
    QVERIFY(m.ok());
    m_clock.set_local(2024, 6, 1, 21, 29, 59, 603);
    auto w = armed_window(at_clock_time(QStringLiteral("21:30")));
    QVERIFY(w);
    if (cable_pulled)
        QVERIFY(m.pull_or_replug_cable("silent now"));
    tick(*w);  // 21:30:00.103: the stop goes, and is not confirmed
    QCOMPARE(w->retry().current(), stop_retry::state::trying);
    QVERIFY2(m.out().contains(QStringLiteral("T 00 tracking off")), qPrintable(m.out()));
    QCOMPARE(w->Label11->text(), QStringLiteral("追尾中"));  // as the mount said at arming
    // The port opened: the Com Port frame says the mount's answer was wrong.
    QVERIFY2(w->Frame5->title().endsWith(QStringLiteral("架台の応答が違います")) && !w->Frame5->title().contains(QStringLiteral("開けません")),
             qPrintable(w->Frame5->title()));
    auto reports = test_support::open_reports(w.get());
    QCOMPARE(reports.size(), 1);
    QMessageBox *report = reports[0];
    QVERIFY2(report->text().contains(why), qPrintable(report->text()));
    QVERIFY2(report->text().contains(QStringLiteral("追尾を続けているかもしれません")), qPrintable(report->text()));

    for (int i = 0; i < 20; ++i)  // 10 s: tries at 21:30:05 and 21:30:10, each sending the stop again
        tick(*w);
    QCOMPARE(w->retry().current(), stop_retry::state::trying);
    QCOMPARE(w->retry().tries(), 3);
    QCOMPARE(m.out().count(QStringLiteral("T 00 tracking off")), 3);
    QVERIFY2(report->text().contains(QStringLiteral("3 回")), qPrintable(report->text()));
    if (!cable_pulled) {
        test_support::close_reports(w.get());
        return;
    }
    QVERIFY(m.pull_or_replug_cable("answering again"));
    for (int i = 0; i < 10 && w->retry().active(); ++i)
        tick(*w);
    QCOMPARE(w->retry().current(), stop_retry::state::sent);
    QCOMPARE(w->Label11->text(), QStringLiteral("停止中\n(確認済み)"));
    QCOMPARE(w->Label12->text(), QStringLiteral("21:30:15"));
    QVERIFY2(report->text().contains(QStringLiteral("送れました (4 回目)")), qPrintable(report->text()));
    test_support::close_reports(w.get());
}

// The buttons read the mount's '#' at each press; a mount that told its
// mode at arming is held to it, a southern one tracking in mode 3 too.
void tst_answers::buttonsSayWhatTheMountAnswered()
{
    {
        mount plain(m_dir->dir(), {QStringLiteral("plain")});
        QVERIFY(plain.ok());
        m_clock.set_local(2024, 6, 1, 20, 0, 0);
        auto w = test_support::open_window(at_clock_time(QStringLiteral("21:30")), m_dir->dir(), m_clock.source());
        QVERIFY(w);
        QTest::mouseClick(w->Command2, Qt::LeftButton);
        test_support::settle(*w);
        QCOMPARE(w->Label11->text(), QStringLiteral("追尾中"));
        QCOMPARE(w->Label11->toolTip(), QStringLiteral("送るだけ: 架台からの応答はありません"));
    }
    QFile::remove(m_dir->file(QStringLiteral("com1")));
    mount south(m_dir->dir(), {QStringLiteral("--south")});
    QVERIFY(south.ok());
    night_log log(m_dir->dir(), m_clock.source());
    log.install();
    auto w = test_support::open_window(at_clock_time(QStringLiteral("21:30")), m_dir->dir(), m_clock.source());
    QVERIFY(w);
    w->Timer1->stop();
    // Before arming the program knows nothing of the mount: its '#' is
    // noted, and holds it to nothing.
    QTest::mouseClick(w->Command1, Qt::LeftButton);
    test_support::settle(*w);
    QCOMPARE(w->Label11->text(), QStringLiteral("停止中"));
    QCOMPARE(w->Label11->toolTip(), QStringLiteral("架台が「#」で応答しました"));
    // Armed, it has told its mode; tracking by hand is checked against it.
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QCOMPARE(w->controller().timer_armed, 1);
    QTest::mouseClick(w->Command2, Qt::LeftButton);
    test_support::settle(*w);
    QCOMPARE(w->Label11->text(), QStringLiteral("追尾中\n(確認済み)"));
    QCOMPARE(w->Label11->toolTip(), QStringLiteral("架台が追尾を確認しました (追尾モード 3 赤道儀・南)"));
    const QString text = file_text(m_dir->file(QStringLiteral("pavlune.log")));
    for (const char *line : {"架台が応答しました (追尾モードを知らせます: いまは 0 停止)",
                             "手動: 追尾停止を送りました", "架台が「#」で応答しました",
                             "架台が追尾を確認しました (追尾モード 3 赤道儀・南)"})
        QVERIFY2(text.contains(QString::fromUtf8(line)), line);
    // The mount the night was armed on is kept with it.
    QVERIFY(file_text(m_dir->file(QStringLiteral("pavlune.night"))).contains(QStringLiteral("mount_answers=echo_and_mode")));
}

// The headless run: the summary, the after-stop command's PAVLUNE_REASON
// and the exit status, for each kind of mount.
void tst_answers::headlessStopSaysWhatTheMountAnswered_data()
{
    QTest::addColumn<QStringList>("kind");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("reason");

    QTest::newRow("answering") << QStringList() << QStringLiteral("結果: 停止しました、架台が停止を確認しました (追尾モード 0 停止)")
                               << QStringLiteral("架台が停止を確認しました (追尾モード 0 停止)");
    QTest::newRow("older") << QStringList{QStringLiteral("--older")}
                           << QStringLiteral("結果: 停止しました、架台が「#」で受け取りを確認しました")
                           << QStringLiteral("架台が「#」で受け取りを確認しました (追尾モードは知らせない架台です)");
    QTest::newRow("silent") << QStringList{QStringLiteral("--silent")}
                            << QStringLiteral("結果: 停止しました、送るだけ: 架台からの応答はありません") << QString();
    QTest::newRow("plain pseudo-terminal") << QStringList{QStringLiteral("plain")}
                                           << QStringLiteral("結果: 停止しました、送るだけ: 架台からの応答はありません") << QString();
}

void tst_answers::headlessStopSaysWhatTheMountAnswered()
{
    QFETCH(QStringList, kind);
    QFETCH(QString, summary);
    QFETCH(QString, reason);
    mount m(m_dir->dir(), kind);
    QVERIFY(m.ok());
    QCOMPARE(write_settings(m_dir->dir(), at_clock_time(QStringLiteral("21:30"))), QString());
    const QString script = m_dir->file(QStringLiteral("after-stop.sh"));
    QVERIFY(test_support::write_script(script, "env | grep -E '^PAVLUNE_(RESULT|REASON)=' | sort > \"$1/env.tmp\"\n"
                                               "mv \"$1/env.tmp\" \"$1/env\"\n"));
    QProcess p;
    start_headless(p, {QStringLiteral("--headless"), QStringLiteral("--arm"), QStringLiteral("--after-stop"),
                       QStringLiteral("\"%1\" \"%2\"").arg(script, m_dir->path())},
                   utc_of_local(21, 29, 56));
    QVERIFY(p.waitForFinished(30000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(p.exitCode() == 0, qPrintable(err));
    QVERIFY2(err.contains(summary), qPrintable(err));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_dir->file(QStringLiteral("env"))), 10000);
    QCOMPARE(file_text(m_dir->file(QStringLiteral("env"))).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
             QStringList({QStringLiteral("PAVLUNE_REASON=") + reason, QStringLiteral("PAVLUNE_RESULT=stopped")}));
}

// A mount that takes the stop but keeps tracking: ten minutes of tries (in
// fast motion), each naming the mode it reported, then given up.
void tst_answers::headlessStuckMountIsGivenUpWithItsMode()
{
    mount m(m_dir->dir(), {QStringLiteral("--stuck")});
    QVERIFY(m.ok());
    QCOMPARE(write_settings(m_dir->dir(), at_clock_time(QStringLiteral("21:30"))), QString());
    const QString script = m_dir->file(QStringLiteral("after-stop.sh"));
    QVERIFY(test_support::write_script(script, "echo \"$PAVLUNE_RESULT $PAVLUNE_REASON\" >> \"$1/results\"\n"));
    QProcess p;
    start_headless(p, {QStringLiteral("--headless"), QStringLiteral("--arm"), QStringLiteral("--after-stop"),
                       QStringLiteral("\"%1\" \"%2\"").arg(script, m_dir->path())},
                   utc_of_local(21, 29, 58), 60);
    QVERIFY(p.waitForFinished(120000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(p.exitCode() == 3, qPrintable(err));
    QVERIFY2(err.contains(QStringLiteral("自動停止の送り直し 2 回目: 送れません (ポート COM1 (")), qPrintable(err));
    QVERIFY2(err.contains(QStringLiteral("架台は追尾を続けています (追尾モード 2 赤道儀・北)")), qPrintable(err));
    QVERIFY2(err.contains(QStringLiteral("自動停止をあきらめました")) || err.contains(QStringLiteral("送り直しても送れませんでした")),
             qPrintable(err));
    QTRY_VERIFY_WITH_TIMEOUT(file_text(m_dir->file(QStringLiteral("results"))).count(QLatin1Char('\n')) == 2, 10000);
    const QStringList results = file_text(m_dir->file(QStringLiteral("results"))).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY2(results.value(0).startsWith(QStringLiteral("failed ")) && results.value(0).contains(QStringLiteral("追尾モード 2")),
             qPrintable(results.value(0)));
    QVERIFY2(results.value(1).startsWith(QStringLiteral("given_up ")), qPrintable(results.value(1)));
}

QTEST_MAIN(tst_answers)
#include "tst_answers.moc"
