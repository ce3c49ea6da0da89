// The prepared send at an instant, on a real pseudo-terminal: the bytes come
// at the instant and not before, the port is held only around it, a cancel
// sends nothing, a cancel that meets the instant is settled one way for
// certain, and a port that cannot be opened is said before the instant.
#include "mount/mount_link.h"
#include "mount/timed_send.h"
#include "test_support.h"

#include <QProcess>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace pavlune;
using test_support::pseudo_terminal;
using outcome = timed_send_result::outcome;

namespace {

// Nanoseconds in a millisecond, to build instants and lead times on the monotonic_ns() clock.
constexpr qint64 ms_ns = 1'000'000;

// Notes when each byte arrives on the master side, on the monotonic clock.
class arrivals {
public:
    // Starts a reader thread on the pseudo-terminal's master side at once, so nothing written to
    // the slave before the test looks can be missed.
    explicit arrivals(int master_fd) : m_fd(master_fd)
    {
        m_reader = std::thread([this] {
            // poll waits at most 5 ms, so the thread sees m_quit within about that long and the
            // destructor's join does not hang on a silent line.
            while (!m_quit.load()) {
                pollfd pfd{m_fd, POLLIN, 0};
                // A timeout, an error or an event other than input just loops back to check
                // m_quit.
                if (::poll(&pfd, 1, 5) <= 0 || !(pfd.revents & POLLIN))
                    continue;
                char buf[64];
                const ssize_t n = ::read(m_fd, buf, sizeof buf);
                // The time is taken right after read returns, on the same clock as the instants
                // the tests pass to timed_send::start.
                const qint64 at = monotonic_ns();
                if (n > 0) {
                    std::lock_guard lock(m_mutex);
                    // The first time is set only while the buffer is empty, so after clear() the
                    // next chunk sets it again.
                    if (m_bytes.isEmpty())
                        m_first_ns = at;
                    m_bytes.append(buf, n);
                }
            }
        });
    }
    // Sets the flag before joining; the thread captures this, so it must stop before the members
    // it reads are destroyed.
    ~arrivals()
    {
        m_quit = true;
        m_reader.join();
    }
    QByteArray bytes() const
    {
        std::lock_guard lock(m_mutex);
        return m_bytes;
    }
    qint64 first_ns() const
    {
        std::lock_guard lock(m_mutex);
        return m_first_ns;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_bytes.clear();
        m_first_ns = 0;
    }

private:
    int m_fd;
    std::atomic<bool> m_quit{false};
    std::thread m_reader;
    // Mutable so the const getters can lock it against the reader thread.
    mutable std::mutex m_mutex;
    QByteArray m_bytes;
    qint64 m_first_ns = 0;
};

// Whether another program could take the port now (its lock included).
bool port_is_free(const QString &device)
{
    // QSerialPort's open fails while another holder has the device or its lock, so success means
    // the port was free at this moment; it is closed at once so the check itself holds nothing.
    QSerialPort other;
    other.setPortName(device);
    if (!other.open(QIODevice::ReadWrite))
        return false;
    other.close();
    return true;
}

// A mount_link opened from a config with port_choice 4 and the given number; each test pairs
// port_number(n) with link_as_port(dir, n) on its own number.
mount_link port_number(double n)
{
    config_record c;
    c.port_choice = 4;
    c.other_port = n;
    mount_link port;
    port.open_mount_port(c);
    return port;
}

// The length is given so the trailing zero byte is kept; from the literal alone the array would
// stop at the zero.
const QByteArray stop_bytes("T\0", 2);

}  // namespace

class tst_timed_send : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void sendsAtTheInstantAndHoldsThePortOnlyAroundIt();
    void cancelledBeforeTheInstantSendsNothing_data();
    void cancelledBeforeTheInstantSendsNothing();
    void cancelMeetingTheInstantIsSettledOneWay();
    void aPortThatCannotBeOpenedIsReportedBeforeTheInstant_data();
    void aPortThatCannotBeOpenedIsReportedBeforeTheInstant();
    void oneSendAtATimeAndAnotherAfterACancel();
    void theOwnersCheckAtTheInstantDecides_data();
    void theOwnersCheckAtTheInstantDecides();

private:
    std::unique_ptr<test_support::work_folder> m_dir;
};

// Each test function gets a fresh work folder for its port links, and cleanup drops it again.
void tst_timed_send::init()
{
    m_dir = std::make_unique<test_support::work_folder>();
}

void tst_timed_send::cleanup()
{
    m_dir.reset();
}

void tst_timed_send::sendsAtTheInstantAndHoldsThePortOnlyAroundIt()
{
    pseudo_terminal pty;
    QVERIFY(pty.ok());
    QVERIFY(pty.link_as_port(m_dir->dir(), 3));
    arrivals line(pty.master_fd());
    timed_send sender;
    QSignalSpy prepared(&sender, &timed_send::prepared);
    QSignalSpy finished(&sender, &timed_send::finished);
    QVERIFY(prepared.isValid() && finished.isValid());

    // Prepared two seconds before an instant four seconds off: time enough
    // to see the port free before, however slow the machine.
    const qint64 at = monotonic_ns() + 4000 * ms_ns;
    // The fourth argument is how long before the instant the port is opened; the returned id is
    // nonzero when the send is accepted.
    const quint64 id = sender.start(port_number(3), stop_bytes, at, 2000 * ms_ns);
    QVERIFY(id != 0);
    QVERIFY(sender.pending());
    // Checked before preparing: at this point nothing may hold the port yet.
    QVERIFY(port_is_free(pty.slave_name()));
    // Without this the free-port check above could have run after preparation had begun, and would
    // prove nothing.
    QVERIFY2(monotonic_ns() < at - 2000 * ms_ns, "the machine was too slow to look before preparing");

    QTRY_COMPARE_WITH_TIMEOUT(prepared.size(), 1, 10000);
    // The prepared signal carries the send's id as its first argument.
    QCOMPARE(prepared.at(0).at(0).toULongLong(), id);
    // The prepared send must hold the port, yet write nothing until the instant.
    QVERIFY2(!port_is_free(pty.slave_name()), "the prepared port is held with its lock");
    QVERIFY(line.bytes().isEmpty());

    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    const auto r = finished.at(0).at(0).value<timed_send_result>();
    QCOMPARE(r.id, id);
    QCOMPARE(r.what, outcome::sent);
    QVERIFY(r.failure.isEmpty());
    QVERIFY(!sender.pending());
    QTRY_COMPARE_WITH_TIMEOUT(line.bytes(), stop_bytes, 5000);
    // Never before the instant; how soon after is the benchmark's figure.
    QVERIFY(line.first_ns() >= at);
    QVERIFY(r.sent_at_ns >= at);
    QVERIFY(r.drained_at_ns >= r.sent_at_ns);
    // The reported wall-clock time of the send must lie within a minute of now.
    QVERIFY(qAbs(r.sent_at_utc_ms - QDateTime::currentMSecsSinceEpoch()) < 60000);
    QVERIFY2(port_is_free(pty.slave_name()), "the port is let go right after the send");
    // cancel returns true only while nothing has been or will be written.
    QVERIFY(!sender.cancel());  // it was written: a late cancel says so
}

void tst_timed_send::cancelledBeforeTheInstantSendsNothing_data()
{
    QTest::addColumn<bool>("after_preparing");
    QTest::addColumn<bool>("by_destruction");
    QTest::newRow("before the port is opened") << false << false;
    QTest::newRow("with the port open") << true << false;
    QTest::newRow("the sender destroyed with the port open") << true << true;
}

void tst_timed_send::cancelledBeforeTheInstantSendsNothing()
{
    QFETCH(bool, after_preparing);
    QFETCH(bool, by_destruction);
    pseudo_terminal pty;
    QVERIFY(pty.ok());
    QVERIFY(pty.link_as_port(m_dir->dir(), 1));
    arrivals line(pty.master_fd());
    auto sender = std::make_unique<timed_send>();
    QSignalSpy prepared(sender.get(), &timed_send::prepared);
    QSignalSpy finished(sender.get(), &timed_send::finished);

    // With after_preparing the port is opened 1400 ms before an instant 1500 ms off, so at about
    // 100 ms; otherwise 500 ms before an instant 3000 ms off, so at about 2500 ms, and the cancel
    // comes before any open.
    const qint64 at = monotonic_ns() + (after_preparing ? 1500 : 3000) * ms_ns;
    QVERIFY(sender->start(port_number(1), stop_bytes, at, (after_preparing ? 1400 : 500) * ms_ns) != 0);
    if (after_preparing) {
        QTRY_COMPARE_WITH_TIMEOUT(prepared.size(), 1, 10000);
        QVERIFY2(monotonic_ns() < at, "the machine was too slow to cancel before the instant");
    }
    if (by_destruction) {
        // Destroying the sender stands in for cancel; no finished signal is checked here since the
        // spied object is gone, but the port must still be let go.
        sender.reset();
    } else {
        QVERIFY(sender->cancel());
        QVERIFY(sender->cancel());  // and it stays cancelled
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 5000);
        QCOMPARE(finished.at(0).at(0).value<timed_send_result>().what, outcome::cancelled);
        QVERIFY(!sender->pending());
    }
    QVERIFY(port_is_free(pty.slave_name()));
    // Past the instant, nothing has come.
    while (monotonic_ns() < at + 300 * ms_ns)
        QTest::qWait(20);
    QCOMPARE(line.bytes(), QByteArray());
    if (!by_destruction)
        QCOMPARE(finished.size(), 1);
}

void tst_timed_send::cancelMeetingTheInstantIsSettledOneWay()
{
    pseudo_terminal pty;
    QVERIFY(pty.ok());
    QVERIFY(pty.link_as_port(m_dir->dir(), 2));
    arrivals line(pty.master_fd());
    timed_send sender;
    QSignalSpy finished(&sender, &timed_send::finished);

    // Cancels from a little before the instant to a little after it: each
    // one either wins (nothing on the line) or loses (the bytes once).
    int won = 0, lost = 0;
    // 24 runs, each cancelling 0.1 ms later than the one before.
    for (int i = 0; i < 24; ++i) {
        line.clear();
        finished.clear();
        const qint64 at = monotonic_ns() + 150 * ms_ns;
        QVERIFY(sender.start(port_number(2), stop_bytes, at, 100 * ms_ns) != 0);
        // For i = 0 the cancel comes 1.2 ms before the instant; for i = 23 it comes 1.1 ms after.
        const qint64 cancel_at = at + (i - 12) * 100'000;  // -1.2 ms .. +1.1 ms
        // A busy wait, since qWait's granularity is far coarser than the 0.1 ms steps.
        while (monotonic_ns() < cancel_at) {
        }
        // The result of cancel must agree with the outcome reported and with what reaches the
        // line: cancelled and empty, or sent and the bytes once.
        const bool nothing_written = sender.cancel();
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 5000);
        const auto r = finished.at(0).at(0).value<timed_send_result>();
        if (nothing_written) {
            ++won;
            QCOMPARE(r.what, outcome::cancelled);
            QTest::qWait(50);
            QCOMPARE(line.bytes(), QByteArray());
        } else {
            ++lost;
            QCOMPARE(r.what, outcome::sent);
            QTRY_COMPARE_WITH_TIMEOUT(line.bytes(), stop_bytes, 5000);
        }
        QVERIFY(port_is_free(pty.slave_name()));
    }
    qInfo("cancels before the write: %d, after it: %d", won, lost);
}

void tst_timed_send::aPortThatCannotBeOpenedIsReportedBeforeTheInstant_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("said");
    QTest::newRow("no such device") << "missing" << "デバイスがありません";
    QTest::newRow("no usable port number") << "number" << "ポート番号 0 は使えません";
    QTest::newRow("held by another program") << "held" << "ほかのプログラムが使用中";
}

void tst_timed_send::aPortThatCannotBeOpenedIsReportedBeforeTheInstant()
{
    QFETCH(QString, fault);
    QFETCH(QString, said);
    pseudo_terminal pty;
    QVERIFY(pty.ok());
    QProcess holder;
    double number = 4;
    // Each row sets up one way to fail: a link that names a nonexistent file, port number 0, or a
    // port taken by a helper process.
    if (fault == QLatin1String("missing")) {
        QVERIFY(QFile::link(m_dir->file(QStringLiteral("gone")), m_dir->file(QStringLiteral("com4"))));
    } else if (fault == QLatin1String("number")) {
        number = 0;
    } else {
        QVERIFY(pty.link_as_port(m_dir->dir(), 4));
        holder.start(QStringLiteral(HOLD_PORT), {pty.slave_name()});
        // Waits for the helper's first output, so that its hold is in place before the send
        // starts.
        QVERIFY(holder.waitForReadyRead(10000));
    }
    arrivals line(pty.master_fd());
    timed_send sender;
    QSignalSpy prepared(&sender, &timed_send::prepared);
    QSignalSpy finished(&sender, &timed_send::finished);
    const qint64 at = monotonic_ns() + 3000 * ms_ns;
    // The open is tried 2900 ms before an instant 3000 ms off, so at about 100 ms, leaving time
    // for the failure to be reported before the instant.
    QVERIFY(sender.start(port_number(number), stop_bytes, at, 2900 * ms_ns) != 0);

    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    QVERIFY2(monotonic_ns() < at, "said before the instant, in time for the ordinary send");
    const auto r = finished.at(0).at(0).value<timed_send_result>();
    QCOMPARE(r.what, outcome::not_prepared);
    // The failure text must contain the row's phrase for that cause.
    QVERIFY2(r.failure.contains(said), qPrintable(r.failure));
    QCOMPARE(prepared.size(), 0);
    QVERIFY(sender.cancel());  // nothing was or will be written
    QVERIFY(!sender.pending());
    // Kills the helper so that it does not outlive the test.
    holder.kill();
    holder.waitForFinished();
    QCOMPARE(line.bytes(), QByteArray());
}

void tst_timed_send::oneSendAtATimeAndAnotherAfterACancel()
{
    pseudo_terminal pty;
    QVERIFY(pty.ok());
    QVERIFY(pty.link_as_port(m_dir->dir(), 5));
    arrivals line(pty.master_fd());
    timed_send sender;
    QSignalSpy prepared(&sender, &timed_send::prepared);
    QSignalSpy finished(&sender, &timed_send::finished);

    // The first is prepared (its port open) when the instant moves: it is
    // cancelled and a new one starts at once, which opens the port only
    // after the first has let it go, and alone sends.
    const quint64 first = sender.start(port_number(5), stop_bytes, monotonic_ns() + 1500 * ms_ns, 1400 * ms_ns);
    QVERIFY(first != 0);
    // A second start while one is pending is refused with id 0; without a fourth argument it takes
    // the class's default lead time.
    QCOMPARE(sender.start(port_number(5), stop_bytes, monotonic_ns() + 1000 * ms_ns), quint64(0));
    QTRY_COMPARE_WITH_TIMEOUT(prepared.size(), 1, 10000);
    QVERIFY(sender.cancel());
    // The replacement is prepared at once (a 300 ms lead for an instant 300 ms off), while the
    // cancelled first may still be letting the port go.
    const qint64 at = monotonic_ns() + 300 * ms_ns;
    const quint64 second = sender.start(port_number(5), stop_bytes, at, 300 * ms_ns);
    // Ids grow from one send to the next.
    QVERIFY(second > first);

    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 10000);
    QCOMPARE(finished.at(0).at(0).value<timed_send_result>().id, first);
    QCOMPARE(finished.at(0).at(0).value<timed_send_result>().what, outcome::cancelled);
    const auto r = finished.at(1).at(0).value<timed_send_result>();
    QCOMPARE(r.id, second);
    QVERIFY2(r.what == outcome::sent, qPrintable(r.failure));
    QTRY_COMPARE_WITH_TIMEOUT(line.bytes(), stop_bytes, 5000);
    // Waits and looks again, so that the bytes have come only once and only from the second send.
    QTest::qWait(100);
    QCOMPARE(line.bytes(), stop_bytes);
}

void tst_timed_send::theOwnersCheckAtTheInstantDecides_data()
{
    QTest::addColumn<bool>("still_due");
    QTest::newRow("still due: written") << true;
    QTest::newRow("no longer due: dropped, nothing written") << false;
}

void tst_timed_send::theOwnersCheckAtTheInstantDecides()
{
    QFETCH(bool, still_due);
    pseudo_terminal pty;
    QVERIFY(pty.ok());
    QVERIFY(pty.link_as_port(m_dir->dir(), 6));
    arrivals line(pty.master_fd());
    timed_send sender;
    QSignalSpy finished(&sender, &timed_send::finished);
    // Atomic because the owner's check writes it when it runs and the test reads it after the
    // finished signal.
    std::atomic<qint64> asked_at{0};
    const qint64 at = monotonic_ns() + 400 * ms_ns;
    // The callback is the owner's check; its return value decides at the instant whether the bytes
    // are written.
    QVERIFY(sender.start(port_number(6), stop_bytes, at, 300 * ms_ns, [&] {
        asked_at = monotonic_ns();
        return still_due;
    }) != 0);

    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    // The check must run no earlier than the instant, so that it sees the owner's state as of the
    // send.
    QVERIFY2(asked_at.load() >= at, "asked at the instant, not before");
    const auto r = finished.at(0).at(0).value<timed_send_result>();
    if (still_due) {
        QVERIFY2(r.what == outcome::sent, qPrintable(r.failure));
        QTRY_COMPARE_WITH_TIMEOUT(line.bytes(), stop_bytes, 5000);
        QVERIFY(!sender.cancel());
    } else {
        QCOMPARE(r.what, outcome::cancelled);
        // A send dropped by the owner's check counts as nothing written, so cancel still returns
        // true.
        QVERIFY(sender.cancel());  // nothing was or will be written
        QTest::qWait(100);
        QCOMPARE(line.bytes(), QByteArray());
    }
    QVERIFY(port_is_free(pty.slave_name()));
}

// A core application without a GUI; the event loop it provides is what the QTRY macros and qWait
// spin to deliver the signals.
QTEST_GUILESS_MAIN(tst_timed_send)
#include "tst_timed_send.moc"
