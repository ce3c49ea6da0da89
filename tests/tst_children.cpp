// The programs the night starts, on real processes: they hold nothing of
// ours, they outlive us and write on, their ends are collected.
#include "nightlog/child_process.h"

#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pavlune;

class tst_children : public QObject {
    Q_OBJECT

private slots:
    void init() { m_dir = std::make_unique<test_support::work_folder>(); }
    void cleanup() { m_dir.reset(); }
    void childHoldsOnlyItsStandardStreams_data();
    void childHoldsOnlyItsStandardStreams();
    void outlivesItsWatchAndWritesOn();
    void endAndOutputAreCollected_data();
    void endAndOutputAreCollected();

private:
    child_launch shell(const QString &script)
    {
        child_launch l;
        l.program = QStringLiteral("/bin/sh");
        l.arguments = {QStringLiteral("-c"), script};
        l.name = QStringLiteral("sh");
        return l;
    }
    std::unique_ptr<test_support::work_folder> m_dir;
};

// A descriptor of ours opened the careless way (no close-on-exec, as
// libraries do): the child does not get it, nor anything else but 0, 1, 2.
void tst_children::childHoldsOnlyItsStandardStreams_data()
{
    QTest::addColumn<bool>("follow_output");
    QTest::addColumn<bool>("own_session");
    QTest::newRow("a command, its output followed") << true << false;
    QTest::newRow("the guardian: its own session, no output") << false << true;
}

void tst_children::childHoldsOnlyItsStandardStreams()
{
    QFETCH(bool, follow_output);
    QFETCH(bool, own_session);
    int careless[2];
    QCOMPARE(::pipe(careless), 0);
    auto close_ours = qScopeGuard([&] {
        for (int fd : careless)
            if (fd >= 0)
                ::close(fd);
    });

    child_launch l;
    l.program = QStringLiteral("/bin/sleep");
    // Long enough to outlive the look below on a busy machine: a child
    // that ends first would leave nothing to look at.
    l.arguments = {QStringLiteral("60")};
    l.name = QStringLiteral("sleep");
    l.follow_output = follow_output;
    l.own_session = own_session;
    QObject context;
    QString why;
    child_watch *watch = start_child(l, &context, &why);
    QVERIFY2(watch, qPrintable(why));
    const pid_t pid = pid_t(watch->pid());
    auto end_child = qScopeGuard([pid] { ::kill(pid, SIGKILL); });

    // Our write end closed, nobody else holds it: the read end ends at once.
    ::close(careless[1]);
    careless[1] = -1;
    pollfd p{careless[0], POLLIN, 0};
    QCOMPARE(::poll(&p, 1, 2000), 1);
    char c;
    QCOMPARE(::read(careless[0], &c, 1), ssize_t(0));

    // What it holds, read off the system once it sleeps. Before that it
    // opens files of its own on 3 and up for a moment (the loader its
    // libraries, then its locale), so a look in between may find 0, 1, 2
    // and the next a 3 again: the look waits until the child is in its
    // sleep's system call, after which it opens nothing. A descriptor of
    // ours would be there all along.
    auto asleep = [pid] {
        QFile call(QStringLiteral("/proc/%1/syscall").arg(pid));
        if (!call.open(QIODevice::ReadOnly))
            return false;
        const QByteArray number = call.readAll().split(' ').value(0);
        return number == "35" || number == "230";  // nanosleep, clock_nanosleep (x86-64)
    };
    QTRY_VERIFY_WITH_TIMEOUT(asleep(), 30000);
    const QStringList held =
        QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System);
    QCOMPARE(held, (QStringList{"0", "1", "2"}));
    QCOMPARE(::getsid(pid) == pid, own_session);
}

// The program ends (its watch goes) while a command runs on: the command
// is not killed, by us or by its own output, and what it writes later is
// in its files.
void tst_children::outlivesItsWatchAndWritesOn()
{
    // As the program may: a broken pipe ignored here is not the child's.
    const auto before = std::signal(SIGPIPE, SIG_IGN);
    auto restore = qScopeGuard([before] { std::signal(SIGPIPE, before); });
    const QString marker = m_dir->file(QStringLiteral("marker"));
    auto context = std::make_unique<QObject>();
    QString why;
    child_watch *watch = start_child(shell(QStringLiteral("echo early; sleep 1; echo later; echo done > \"%1\"").arg(marker)),
                                     context.get(), &why);
    QVERIFY2(watch, qPrintable(why));
    const qint64 pid = watch->pid();
    context.reset();

    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 10000);
    QFile out(child_output_file(QDir::currentPath(), pid));
    QVERIFY(out.open(QIODevice::ReadOnly));
    QCOMPARE(out.readAll(), QByteArray("early\nlater\n"));
    int status = 0;
    QCOMPARE(::waitpid(pid_t(pid), &status, 0), pid_t(pid));
    QVERIFY(WIFEXITED(status));
}

// Its end as seen, its output in the log, its files gone once all of it is
// there; a signal ignored by the program is the child's own again.
void tst_children::endAndOutputAreCollected_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QString>("how");
    QTest::newRow("ends well") << "echo shutter closed; echo cold >&2" << 0 << "終了ステータス 0";
    QTest::newRow("ends badly") << "echo shutter stuck >&2; exit 3" << 3 << "終了ステータス 3";
    QTest::newRow("a broken pipe is its own") << "kill -PIPE $$; echo survived" << -1 << "シグナル 13";
}

void tst_children::endAndOutputAreCollected()
{
    QFETCH(QString, script);
    QFETCH(int, exit_code);
    QFETCH(QString, how);
    const auto before = std::signal(SIGPIPE, SIG_IGN);
    auto restore = qScopeGuard([before] { std::signal(SIGPIPE, before); });

    QObject context;
    QString why;
    child_watch *watch = start_child(shell(script), &context, &why);
    QVERIFY2(watch, qPrintable(why));
    const qint64 pid = watch->pid();
    QSignalSpy ended(watch, &child_watch::ended_with);
    QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 10000);
    const child_end end = ended.first().at(0).value<child_end>();
    QCOMPARE(end.exit_code, exit_code);
    QVERIFY2(end.how.startsWith(how), qPrintable(end.how));
    QCOMPARE(end.bad, exit_code != 0);
    QVERIFY(!QFile::exists(child_output_file(QDir::currentPath(), pid)));
    QVERIFY(!QFile::exists(child_error_file(QDir::currentPath(), pid)));
}

QTEST_GUILESS_MAIN(tst_children)
#include "tst_children.moc"
