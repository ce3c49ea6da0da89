// The safety command on real scripts written to a scratch folder, run at a
// one-second interval: what each way of ending says, what is left running,
// and what it is given of this program.
#include "weather/safety_command.h"

#include "test_support.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

using namespace pavlune;

namespace {

constexpr int every_ms = 1000;

// The process runs and is not a zombie waiting to be collected.
bool running(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && close + 2 < text.size() && text.at(close + 2) != 'Z';
}

QList<qint64> pids_in(const QString &path)
{
    QList<qint64> pids;
    QFile f(path);
    if (f.open(QIODevice::ReadOnly))
        for (const QByteArray &line : f.readAll().split('\n'))
            if (!line.trimmed().isEmpty())
                pids << line.trimmed().toLongLong();
    return pids;
}

}  // namespace

class tst_safety_command : public QObject {
    Q_OBJECT

private slots:
    void answers_data();
    void answers();
    void stopLeavesNothingRunning();
    void givesNoDescriptorOfThisProgram();
};

void tst_safety_command::answers_data()
{
    QTest::addColumn<QByteArray>("script");  // the script's body; empty: a program that is not there
    QTest::addColumn<int>("state");          // the first reading's
    QTest::addColumn<bool>("lost");
    QTest::addColumn<QString>("reason");     // a part of its reason

    const int safe = int(sky_state::safe);
    const int unsafe = int(sky_state::unsafe);
    QTest::newRow("exit 0 is safe, its first line the reason")
        << QByteArray("echo '晴れ 雲量 5%'\necho more\nexit 0\n") << safe << false << "晴れ 雲量 5%";
    QTest::newRow("exit 1 is unsafe, its first line the reason")
        << QByteArray("echo '  雨を検出 (センサー 3)  '\necho second line\nexit 1\n") << unsafe << false << "雨を検出 (センサー 3)";
    QTest::newRow("exit 1 printing nothing is unsafe all the same")
        << QByteArray("exit 1\n") << unsafe << false << "理由の出力なし";
    QTest::newRow("exit 0 printing nothing is safe")
        << QByteArray("exit 0\n") << safe << false << "安全";
    QTest::newRow("exit 2 is no answer: three are a lost monitor")
        << QByteArray("echo sensor offline\nexit 2\n") << unsafe << true << "終了ステータス 2";
    QTest::newRow("a crash is no answer")
        << QByteArray("kill -SEGV $$\n") << unsafe << true << "シグナル 11";
    QTest::newRow("a run that overruns is ended, and no answer")
        << QByteArray("echo $$ >> \"$(dirname \"$0\")/pids\"\nsleep 60\necho late\nexit 0\n") << unsafe << true
        << "終わらない";
    QTest::newRow("a program that is not there is no answer")
        << QByteArray() << unsafe << true << "起動できません";
}

void tst_safety_command::answers()
{
    QFETCH(QByteArray, script);
    QFETCH(int, state);
    QFETCH(bool, lost);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("sky check"));  // a blank in its name, quoted below
    if (!script.isEmpty())
        QVERIFY(test_support::write_script(path, script));
    safety_command command(QStringLiteral("\"%1\" --sensor 1").arg(path), every_ms);
    QSignalSpy readings(&command, &safety_command::reading);
    QVERIFY(readings.isValid());
    QElapsedTimer since;
    since.start();
    command.start();
    QTRY_VERIFY_WITH_TIMEOUT(!readings.isEmpty(), 10000);
    const auto first = readings.first().first().value<sky_reading>();
    QVERIFY2(first.reason.contains(reason), qPrintable(first.reason));
    QCOMPARE(int(first.state), state);
    QCOMPARE(first.lost, lost);
    // A lost monitor is said only after three runs, two intervals apart at least.
    if (lost)
        QVERIFY2(since.elapsed() >= 2 * every_ms - 100, qPrintable(QString::number(since.elapsed())));
    // Every run that overran was ended, and whatever it started with it.
    const QList<qint64> pids = pids_in(dir.filePath(QStringLiteral("pids")));
    if (reason == QLatin1String("終わらない"))
        QVERIFY2(pids.size() >= 3, qPrintable(QString::number(pids.size())));
    command.stop();
    for (qint64 pid : pids)
        QTRY_VERIFY2_WITH_TIMEOUT(!running(pid), qPrintable(QString::number(pid)), 5000);
    QCOMPARE(command.running_pid(), qint64(0));
}

void tst_safety_command::stopLeavesNothingRunning()
{
    // A run under way and a process it started in the background: both
    // end with stop(), and so they do when the monitor goes with its night.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("check"));
    QVERIFY(test_support::write_script(path, "sleep 60 &\necho $! >> \"$1\"\necho $$ >> \"$1\"\nwait\n"));
    const QString pids_file = dir.filePath(QStringLiteral("pids"));
    for (bool by_destruction : {false, true}) {
        QFile::remove(pids_file);
        auto command = std::make_unique<safety_command>(QStringLiteral("%1 %2").arg(path, pids_file), 30000);
        command->start();
        QTRY_COMPARE_WITH_TIMEOUT(pids_in(pids_file).size(), 2, 5000);
        QVERIFY(command->running_pid() != 0);
        if (by_destruction)
            command.reset();
        else
            command->stop();
        for (qint64 pid : pids_in(pids_file))
            QTRY_VERIFY2_WITH_TIMEOUT(!running(pid), qPrintable(QString::number(pid)), 5000);
    }
}

void tst_safety_command::givesNoDescriptorOfThisProgram()
{
    // A descriptor of this program's left open across exec by whoever
    // opened it (a library's socket, the mount's line): not the command's.
    const int fd = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC, on purpose
    QVERIFY(fd >= 0);
    QVERIFY(::dup2(fd, 57) == 57);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("check"));
    QVERIFY(test_support::write_script(path, "if [ -e /proc/$$/fd/57 ]; then echo inherited; else echo clean; fi\nexit 0\n"));
    safety_command command(path, every_ms);
    QSignalSpy readings(&command, &safety_command::reading);
    command.start();
    QTRY_VERIFY_WITH_TIMEOUT(!readings.isEmpty(), 10000);
    QCOMPARE(readings.first().first().value<sky_reading>().reason, QStringLiteral("clean"));
    ::close(57);
    ::close(fd);
}

QTEST_GUILESS_MAIN(tst_safety_command)
#include "tst_safety_command.moc"
