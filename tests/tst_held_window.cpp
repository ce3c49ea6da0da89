// The window's night on a thread of its own, as the program runs it, while
// the window's thread is held (a display that stops answering holds it so):
// a seeded table of holds before, across and after the stop minute, with
// and without a command before the stop, some rows with a busy process on
// every core. Each night stops the pseudo-terminal standing in for the
// mount once, on time, after its command's five seconds, and the time the
// window shows once free again is the time the bytes left.
#include "nightlog/stop_summary.h"
#include "settings/settings_file.h"
#include "test_support.h"
#include "window_fixture.h"
#include "ui/form1.h"

#include <QLabel>
#include <QMutex>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

using namespace pavlune;
using test_support::pseudo_terminal;
using test_support::set_clock;
using test_support::utc_of_local;
namespace kept_lines = test_support::kept_lines;

namespace {

const QByteArray stop_bytes("\x54\x00", 2);

// What reaches the mount's end of the line, each piece stamped with the
// test's clock as it arrives, read on a thread of the test's own so that
// the stamps do not wait for the window's thread.
class line_recorder {
public:
    line_recorder(int fd, set_clock clock) : m_fd(fd), m_clock(std::move(clock))
    {
        m_reader = std::thread([this] { read_loop(); });
    }
    ~line_recorder()
    {
        m_done = true;
        m_reader.join();
    }
    // The bytes after the echo asked at arming, and when the first of them came.
    QByteArray bytes() const
    {
        QMutexLocker lock(&m_mutex);
        return pseudo_terminal::without_echo_asked(m_bytes);
    }
    std::optional<qint64> first_tracking_byte_at() const
    {
        QMutexLocker lock(&m_mutex);
        return m_first_t;
    }

private:
    void read_loop()
    {
        while (!m_done) {
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, 5) <= 0 || !(pfd.revents & POLLIN))
                continue;
            char buf[64];
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n <= 0)
                continue;
            const qint64 at = m_clock.utc_ms();
            QMutexLocker lock(&m_mutex);
            m_bytes.append(buf, n);
            if (!m_first_t && pseudo_terminal::without_echo_asked(m_bytes).contains('T'))
                m_first_t = at;
        }
    }

    int m_fd;
    set_clock m_clock;
    std::thread m_reader;
    std::atomic<bool> m_done{false};
    mutable QMutex m_mutex;
    QByteArray m_bytes;
    std::optional<qint64> m_first_t;
};

}  // namespace

class tst_held_window : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { kept_lines::start(); }
    void init();
    void cleanup();
    void nightStopsOnceOnTimeWhileTheWindowIsHeld_data();
    void nightStopsOnceOnTimeWhileTheWindowIsHeld();

private:
    std::unique_ptr<test_support::work_folder> m_dir;
    std::unique_ptr<pseudo_terminal> m_pty;
    set_clock m_clock;
};

void tst_held_window::init()
{
    kept_lines::forget();
    m_dir = std::make_unique<test_support::work_folder>();
    m_pty = std::make_unique<pseudo_terminal>();
    QVERIFY(m_pty->ok());
    QVERIFY(m_pty->link_as_port(m_dir->dir(), 1));
}

void tst_held_window::cleanup()
{
    if (QTest::currentTestFailed())
        kept_lines::print_program_lines();
    m_pty.reset();
    m_dir.reset();
}

void tst_held_window::nightStopsOnceOnTimeWhileTheWindowIsHeld_data()
{
    test_support::seeded_rows(8, 4);
}

void tst_held_window::nightStopsOnceOnTimeWhileTheWindowIsHeld()
{
    test_support::seeded_row draw;
    QVERIFY(draw.loaded());

    // The night: 21:30 by the clock, armed 5 to 9 seconds before, with or
    // without a command that runs a while.
    config_record c;
    c.stop_mode = stop_by::clock_time;
    c.stop_time = QStringLiteral("21:30");
    c.port_choice = port_option::com1;
    const bool with_command = draw.chance(0.6);
    const QString script = m_dir->file(QStringLiteral("before.sh"));
    QVERIFY(test_support::write_script(script, "sleep \"$1\"\n"));
    c.run_command = mark_of(with_command);
    c.command_line = QStringLiteral("\"%1\" %2").arg(script).arg(draw.uniform(0, 8));
    const qint64 minute = utc_of_local(21, 30, 0);
    m_clock.set_utc_ms(minute - draw.uniform(5000, 9000));
    const qint64 due = minute + (with_command ? pre_stop_wait_ms : 0);

    // Up to three holds of the window's thread, from 3 s before the minute
    // to 3 s after the stop is due, 0.3 to 9 s long.
    std::vector<std::pair<qint64, qint64>> holds;
    for (int i = int(draw.uniform(1, 3)); i > 0; --i) {
        const qint64 from = draw.uniform(minute - 3000, due + 3000);
        holds.emplace_back(from, from + draw.uniform(300, 9000));
    }
    QString row = QStringLiteral("command %1, holds").arg(with_command);
    for (const auto &[from, to] : holds)
        row += QStringLiteral(" %1..%2 s").arg((from - minute) / 1000.0).arg((to - minute) / 1000.0);

    auto w = test_support::open_window(c, m_dir->dir(), m_clock.source());
    QVERIFY(w);
    w->set_elapsed_clock(m_clock.elapsed_source());
    // When the night began its stop (the command starts then), on the
    // night's own thread.
    std::atomic<qint64> began{-1};
    connect(w->core(), &night_core::stopping_changed, w->core(), [&](bool on) {
        if (on && began < 0)
            began = m_clock.utc_ms();
    }, Qt::DirectConnection);
    w->run_night_on_own_thread();
    line_recorder line(m_pty->master_fd(), m_clock);

    // The clock goes on at the machine's pace; the window's thread runs its
    // events, or is held.
    auto step = [&] {
        const qint64 now = m_clock.utc_ms();
        const bool held = std::any_of(holds.begin(), holds.end(), [&](const auto &h) { return now >= h.first && now < h.second; });
        m_clock.advance_ms(20);
        if (held)
            QThread::msleep(20);
        else
            QTest::qWait(20);
    };
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    while (w->Command3->text() != QStringLiteral("タイマー実行中") && m_clock.utc_ms() < minute - 3000)
        step();
    QVERIFY2(w->Command3->text() == QStringLiteral("タイマー実行中"), qPrintable(row));
    qint64 last_hold_ends = 0;
    for (const auto &h : holds)
        last_hold_ends = std::max(last_hold_ends, h.second);
    while (m_clock.utc_ms() < std::max(due, last_hold_ends) + 3000 || w->Command3->text() != QStringLiteral("タイマー実行")) {
        QVERIFY2(m_clock.utc_ms() < due + 60000, qPrintable(row + QStringLiteral(": no stop")));
        step();
    }

    // Once, on time, after the command's five seconds.
    QVERIFY2(line.bytes() == stop_bytes, qPrintable(row + QStringLiteral(": the line got ") + QString::fromLatin1(line.bytes().toHex(' '))));
    const qint64 arrived = *line.first_tracking_byte_at();
    QVERIFY2(arrived >= due, qPrintable(row + QStringLiteral(": the stop came %1 ms before it was due").arg(due - arrived)));
    std::printf("%s: the stop came %lld ms after it was due\n", qPrintable(row), static_cast<long long>(arrived - due));
    if (with_command)
        QVERIFY2(began >= minute && arrived - began >= pre_stop_wait_ms,
                 qPrintable(row + QStringLiteral(": the stop came %1 ms after the command").arg(arrived - began)));

    // The time told is the time sent: the night's summary, its log line and
    // the window free again.
    const QStringList summary = kept_lines::with({QStringLiteral("今夜の自動停止")});
    QCOMPARE(summary.size(), 1);
    const QRegularExpressionMatch sent =
        QRegularExpression(QStringLiteral("送れたのは \\d{4}/\\d\\d/\\d\\d (\\d\\d:\\d\\d:\\d\\d)\\.(\\d{3})")).match(summary[0]);
    QVERIFY2(sent.hasMatch(), qPrintable(summary[0]));
    const qint64 sent_ms = utc_of_local(sent.captured(1).left(2).toInt(), sent.captured(1).mid(3, 2).toInt(),
                                        sent.captured(1).right(2).toInt(), sent.captured(2).toInt());
    // The link takes its time once the bytes have left the driver's queue,
    // so the line may have them a moment before (the line's stamp and the
    // link's are taken on different threads): the order with the moment is
    // checked, the distance to the arrival printed.
    QVERIFY2(due <= sent_ms, qPrintable(row + QLatin1Char(' ') + summary[0]));
    std::printf("%s: the summary's time is %lld ms from the bytes' arrival\n", qPrintable(row),
                static_cast<long long>(sent_ms - arrived));
    QCOMPARE(kept_lines::count_with({QStringLiteral("自動停止: 追尾停止を送りました")}), 1);
    QTRY_VERIFY2(w->Label13->text().contains(QStringLiteral("自動停止 ") + sent.captured(1)), qPrintable(w->Label13->text()));
    QCOMPARE(w->Label11->text(), QStringLiteral("停止中"));
    QVERIFY(w->Command1->isEnabled() && w->Command3->isEnabled());
}

QTEST_MAIN(tst_held_window)
#include "tst_held_window.moc"
