// pavlune.log: the writer on its own (stamps, standard error, rotation,
// lines from several threads), then a whole night of the real window in
// fast motion on a pseudo-terminal, and a log that cannot be written.
#include "control/pre_stop_command.h"
#include "lifetime/termination_signals.h"
#include "nightlog/log.h"
#include "nightlog/night_log.h"
#include "settings/settings_file.h"
#include "test_support.h"
#include "ui/form1.h"
#include "window_fixture.h"

#include <QCheckBox>
#include <QDateTime>
#include <QLabel>
#include <QScopeGuard>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <thread>
#include <vector>

using namespace pavlune;
using test_support::pseudo_terminal;
using test_support::set_clock;

namespace {

const QByteArray stop_bytes("\x54\x00", 2);

QByteArray file_bytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Standard error sent to a file while it lives.
class stderr_capture {
public:
    explicit stderr_capture(const QString &path)
    {
        m_saved = ::dup(STDERR_FILENO);
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~stderr_capture()
    {
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
    }
    stderr_capture(const stderr_capture &) = delete;
    stderr_capture &operator=(const stderr_capture &) = delete;

private:
    int m_saved;
};

// Another descriptor put in standard error's place while it lives.
class stderr_swap {
public:
    explicit stderr_swap(int fd)
    {
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(fd, STDERR_FILENO);
    }
    ~stderr_swap()
    {
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
    }
    stderr_swap(const stderr_swap &) = delete;
    stderr_swap &operator=(const stderr_swap &) = delete;

private:
    int m_saved;
};

// Everything readable on fd (non-blocking) until marker has been read, at
// most timeout_ms, the event loop running meanwhile.
QByteArray read_until(int fd, const QByteArray &marker, int timeout_ms = 20000)
{
    QByteArray got;
    QElapsedTimer t;
    t.start();
    while (!got.contains(marker) && t.elapsed() < timeout_ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 10) > 0 && (pfd.revents & POLLIN)) {
            char buf[65536];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0)
                got.append(buf, n);
        }
    }
    return got;
}

// One parsed line of the log.
struct entry {
    QDateTime at;  // Japan time, as written
    QString part;
    QString event;
};

// Every line of a log, each of which must parse.
QList<entry> parse_log(const QByteArray &bytes, QString *unparsed)
{
    static const QRegularExpression line(
        QStringLiteral("^(\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}) \\[([a-z]+)\\] (.+)$"));
    QList<entry> entries;
    QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (const QString &l : lines) {
        const QRegularExpressionMatch m = line.match(l);
        if (!m.hasMatch()) {
            *unparsed = l;
            return {};
        }
        entries.append({QDateTime::fromString(m.captured(1), QStringLiteral("yyyy/MM/dd HH:mm:ss.zzz")),
                        m.captured(2), m.captured(3)});
    }
    return entries;
}

}  // namespace

class tst_nightlog : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void linesGoToTheFileAndStandardError();
    void rotatesAtOneMegabyte();
    void linesFromManyThreadsStayWhole();
    void wholeNightInFastMotion();
    void unwritableLogNeverStopsTheStop();
    void stalledStandardErrorHoldsUpNoStop_data();
    void stalledStandardErrorHoldsUpNoStop();
    void closedStandardErrorIsSaidOnceInTheLog();
    void preStopCommandLeavesItsTrace_data();
    void preStopCommandLeavesItsTrace();
    void failedStopIsOneShortLinePerTry();

private:
    std::unique_ptr<test_support::work_folder> m_dir;
    set_clock m_clock;
    std::unique_ptr<pseudo_terminal> m_pty;

    QString log_path() const { return m_dir->file(night_log_file_name); }
    void tick(Form1 &w, int ms = 500)
    {
        m_clock.advance_ms(ms);
        w.Timer1_Timer();
        test_support::settle(w);
    }
};

void tst_nightlog::init()
{
    m_dir = std::make_unique<test_support::work_folder>();
    m_pty = std::make_unique<pseudo_terminal>();
    QVERIFY(m_pty->ok());
    QVERIFY(m_pty->link_as_port(m_dir->dir(), 1));
    m_clock.set_local(2024, 6, 1, 21, 30, 0, 4);
}

void tst_nightlog::cleanup()
{
    m_pty.reset();
    m_dir.reset();
}

void tst_nightlog::linesGoToTheFileAndStandardError()
{
    {
        QFile earlier(log_path());
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write("an earlier night\n");
    }
    const QString err = m_dir->file(QStringLiteral("stderr"));
    {
        stderr_capture capture(err);
        night_log log(m_dir->dir(), m_clock.source());
        log.install();
        QCOMPARE(night_log::installed(), &log);
        qCInfo(lc_stop).noquote() << "停止条件成立: 21:30:00 JST";
        m_clock.advance_ms(1999);
        // A box's text: its blank line, which only spaces it, is left out.
        qCWarning(lc_mount).noquote() << "ポート COM1 に送れません:\r\n\r\nNo such file";
        qWarning("a message of Qt's own");
        QCOMPARE(log.failure(), QString());
    }
    // The log is no longer the handler once it is gone.
    QVERIFY(!night_log::installed());
    qCInfo(lc_stop) << "after the log";

    const QByteArray expected = "2024/06/01 21:30:00.004 [stop] 停止条件成立: 21:30:00 JST\n"
                                "2024/06/01 21:30:02.003 [mount] ポート COM1 に送れません: / No such file\n";
    QCOMPARE(QString::fromUtf8(file_bytes(log_path())), QString::fromUtf8("an earlier night\n" + expected));
    // Qt's own messages went on to the handler before (Qt Test's here), not
    // into the log.
    const QByteArray on_stderr = file_bytes(err);
    QVERIFY2(on_stderr.startsWith(expected), on_stderr.constData());
}

void tst_nightlog::rotatesAtOneMegabyte()
{
    const QString old_path = m_dir->file(night_log_old_file_name);
    {
        QFile older(old_path);
        QVERIFY(older.open(QIODevice::WriteOnly));
        older.write("the night before last\n");
    }
    const QByteArray line_of_40 = "2024/06/01 21:30:00.004 [stop] 01234567\n";
    QCOMPARE(line_of_40.size(), 40);
    // A log 50 bytes short of the limit.
    const QByteArray full(night_log_rotate_bytes - 50, 'x');
    {
        QFile f(log_path());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(full);
    }
    night_log log(m_dir->dir(), m_clock.source());
    log.write(QStringLiteral("stop"), QStringLiteral("01234567"));  // fits: 10 bytes to spare
    QCOMPARE(QFileInfo(log_path()).size(), night_log_rotate_bytes - 10);
    QCOMPARE(file_bytes(old_path), QByteArray("the night before last\n"));

    log.write(QStringLiteral("stop"), QStringLiteral("01234567"));  // would pass the limit
    QCOMPARE(file_bytes(old_path), full + line_of_40);
    QCOMPARE(file_bytes(old_path.chopped(1) + QLatin1Char('2')), QByteArray("the night before last\n"));
    QCOMPARE(file_bytes(log_path()), line_of_40);
    log.write(QStringLiteral("stop"), QStringLiteral("01234567"));
    QCOMPARE(file_bytes(log_path()), line_of_40 + line_of_40);
    QCOMPARE(log.failure(), QString());

    // Night after night: three old files are kept, the oldest dropped.
    for (int night = 1; night <= 4; ++night) {
        QFile f(log_path());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(night_log_rotate_bytes - 20, char('0' + night)));
        f.close();
        log.write(QStringLiteral("stop"), QStringLiteral("01234567"));
    }
    for (int n = 1; n <= 3; ++n) {
        const QByteArray kept = file_bytes(m_dir->file(night_log_file_name + QStringLiteral(".%1").arg(n)));
        QCOMPARE(kept.size(), night_log_rotate_bytes - 20);
        QCOMPARE(kept.at(0), char('0' + 5 - n));  // .1 the newest: night 4
    }
    QVERIFY(!QFileInfo::exists(m_dir->file(night_log_file_name + QStringLiteral(".4"))));
}

void tst_nightlog::linesFromManyThreadsStayWhole()
{
    constexpr int threads = 4;
    constexpr int lines = 500;
    {
        stderr_capture quiet(m_dir->file(QStringLiteral("stderr")));
        night_log log(m_dir->dir(), m_clock.source());
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([&log, t] {
                for (int i = 0; i < lines; ++i)
                    log.write(QStringLiteral("mount"), QStringLiteral("送信 %1-%2 %3").arg(t).arg(i).arg(QString(40, QLatin1Char('x'))));
            });
        }
        for (std::thread &w : writers)
            w.join();
    }
    QString unparsed;
    const QList<entry> entries = parse_log(file_bytes(log_path()), &unparsed);
    QVERIFY2(unparsed.isEmpty(), qPrintable(unparsed));
    QCOMPARE(entries.size(), threads * lines);
    // Each thread's lines in the order it wrote them.
    QList<int> next(threads, 0);
    static const QRegularExpression numbers(QStringLiteral("^送信 (\\d)-(\\d+) x{40}$"));
    for (const entry &e : entries) {
        const QRegularExpressionMatch m = numbers.match(e.event);
        QVERIFY2(m.hasMatch(), qPrintable(e.event));
        const int t = m.captured(1).toInt();
        QCOMPARE(m.captured(2).toInt(), next[t]++);
    }
}

// A night as a user has it: the program started without a settings file,
// values typed and saved, tracking started by hand, the timer armed with a
// command before the stop, the command, the stop, a press that fails, and
// the program's end; the log holds each step, in order, every line
// parseable, stamped with the time it happened.
void tst_nightlog::wholeNightInFastMotion()
{
    // No system bus here, whatever the machine has: the night's record says
    // once that sleep is not held off.
    const QByteArray bus_before = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/pavlune-no-bus");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pavlune-no-session-bus");
    auto restore_bus = qScopeGuard([&] {
        if (bus_before.isNull())
            qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        else
            qputenv("DBUS_SYSTEM_BUS_ADDRESS", bus_before);
    });
    const QString pid_file = m_dir->file(QStringLiteral("pid"));
    const QString script = m_dir->file(QStringLiteral("close-shutter.sh"));
    QVERIFY(test_support::write_script(script, "echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"\n"));
    night_log log(m_dir->dir(), m_clock.source());
    log.install();

    m_clock.set_local(2024, 6, 1, 19, 45, 0, 3);
    auto w = std::make_unique<Form1>(m_clock.source(), m_dir->dir());
    w->set_elapsed_clock(m_clock.elapsed_source());  // the pre-stop wait in fast motion too
    QCOMPARE(w->Form_Load(), QString());
    w->show();
    w->Timer1->stop();  // the test drives the ticks
    QVERIFY2(w->Command4->toolTip().contains(m_dir->file(settings_file_name)), qPrintable(w->Command4->toolTip()));

    tick(*w, 60 * 1000);
    QTest::mouseClick(w->Option1, Qt::LeftButton);
    w->Text3->setText(QStringLiteral("21:30"));
    w->Check1->setChecked(true);
    w->Text1->setText(QStringLiteral("\"%1\" \"%2\"").arg(script, pid_file));
    QTest::mouseClick(w->Command4, Qt::LeftButton);
    QTest::mouseClick(w->Command2, Qt::LeftButton);
    test_support::settle(*w);
    QCOMPARE(m_pty->read_bytes(2), QByteArray("\x54\x02", 2));
    tick(*w, 60 * 1000);
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);

    // The evening in fast motion, then the last seconds tick by tick.
    m_clock.set_local(2024, 6, 1, 21, 29, 58, 3);
    while (!w->stop_under_way())
        tick(*w);
    QTRY_VERIFY(QFile::exists(pid_file));
    // The pre-stop wait looks at the clock at least every 50 ms: give it
    // the time to see each half second.
    while (w->Label11->text() != QStringLiteral("停止中")) {
        tick(*w);
        QTest::qWait(80);
        QVERIFY(m_clock.utc_ms() % 60000 < 6000);
    }
    QCOMPARE(m_pty->read_bytes(2), stop_bytes);

    // The adapter unplugged: a manual press fails and is shown.
    QFile::remove(m_dir->file(QStringLiteral("com1")));
    QVERIFY(QFile::link(m_dir->file(QStringLiteral("unplugged")), m_dir->file(QStringLiteral("com1"))));
    tick(*w, 3600 * 1000);
    QTest::mouseClick(w->Command2, Qt::LeftButton);
    test_support::settle(*w);
    QCOMPARE(test_support::open_reports(w.get()).size(), 1);
    test_support::close_reports(w.get());
    tick(*w, 60 * 1000);
    w.reset();

    QString unparsed;
    QList<entry> entries = parse_log(file_bytes(log_path()), &unparsed);
    QVERIFY2(unparsed.isEmpty(), qPrintable(unparsed));
    // No session bus either: the stop is said once not to reach the
    // desktop, on the stop's own tick.
    const auto said = std::find_if(entries.begin(), entries.end(), [](const entry &e) { return e.part == QLatin1String("notify"); });
    QVERIFY(said != entries.end());
    QVERIFY2(said->event.startsWith(QStringLiteral("デスクトップ通知は出せません (セッションバスに接続できません)")), qPrintable(said->event));
    entries.erase(said);
    const QString pid = QString::fromLatin1(file_bytes(pid_file)).trimmed();
    const QString stamp_fmt = QStringLiteral("HH:mm:ss");
    const struct {
        const char *time;
        const char *part;
        QString begins;
    } expected[] = {
        {"19:45:00", "start", QStringLiteral("起動 Pavlune Ver " PAVLUNE_VERSION ": フォルダー %1、COM1 (%2)、設定ファイルがないため既定値で開始")
                                  .arg(m_dir->path(), m_pty->slave_name())},
        {"19:45:00", "settings", QStringLiteral("設定ファイルがないため既定値で始めました。設定保存を押すと %1 に保存されます。")
                                     .arg(m_dir->file(settings_file_name))},
        {"19:46:00", "settings", QStringLiteral("設定を保存しました: ") + m_dir->file(settings_file_name)},
        {"19:46:00", "mount", QStringLiteral("手動: 追尾開始を送りました (COM1 (%1))").arg(m_pty->slave_name())},
        {"19:47:00", "sleep", QStringLiteral("スリープ防止が使えません(システムバスに接続できません)。")},
        {"19:47:00", "stop", QStringLiteral("タイマー実行: 指定時刻に停止 21:30、停止予定 2024/06/01 21:30:05 JST (あと 1:43:05)、"
                                            "東経 140 度、送り先 COM1 (%3)、停止前にコマンド「\"%1\" \"%2\"」")
                                 .arg(script, pid_file, m_pty->slave_name())},
        {"21:30:00", "stop", QStringLiteral("停止条件成立: 21:30:00 JST")},
        {"21:30:00", "stop", QStringLiteral("停止前のコマンドを起動しました (プロセス番号 %1): 「%2」「%3」").arg(pid, script, pid_file)},
        // Within the wait, at a moment of the fast clock the test does not pin.
        {nullptr, "stop", QStringLiteral("停止前のコマンド「close-shutter.sh」(プロセス番号 %1) が終わりました: 終了ステータス 0").arg(pid)},
        // Said before the bytes leave: a night killed between the two
        // still has its line.
        {"21:30:05", "stop", QStringLiteral("自動停止: COM1 (%1) に追尾停止を送ります。").arg(m_pty->slave_name())},
        {"21:30:05", "stop", QStringLiteral("タイマー解除")},
        {"21:30:05", "mount", QStringLiteral("自動停止: 追尾停止を送りました (COM1 (%1))").arg(m_pty->slave_name())},
        // The night's stop in one line: its minute, when it went through and
        // how long after the minute began, the link, the command, the result.
        {"21:30:05", "stop", QStringLiteral("今夜の自動停止: 停止時刻 21:30 JST、追尾停止を送れたのは 2024/06/01 21:30:05.003 "
                                            "(分の始まりから 5.0 秒後、1 回目)、送り先 COM1 (%1)、停止前のコマンド 起動 (プロセス番号 %2)、"
                                            "結果: 停止しました").arg(m_pty->slave_name(), pid)},
        {"22:30:05", "mount", QStringLiteral("手動: 追尾開始を送れませんでした (COM1 (%1)): ").arg(m_dir->file(QStringLiteral("unplugged")))},
        {"22:30:05", "ui", QStringLiteral("表示: ポート COM1 (%1) に送れません").arg(m_dir->file(QStringLiteral("unplugged")))},
        {"22:31:05", "start", QStringLiteral("終了 (待っている自動停止はありません)")},
    };
    QCOMPARE(entries.size(), int(std::size(expected)));
    for (int i = 0; i < entries.size(); ++i) {
        const entry &e = entries[i];
        QCOMPARE(e.at.date(), QDate(2024, 6, 1));
        if (expected[i].time)
            QCOMPARE(e.at.toString(stamp_fmt), QString::fromLatin1(expected[i].time));
        QCOMPARE(e.part, QString::fromLatin1(expected[i].part));
        QVERIFY2(e.event.startsWith(expected[i].begins), qPrintable(e.event + QStringLiteral("\n  expected: ") + expected[i].begins));
        if (i > 0)
            QVERIFY(entries[i - 1].at <= e.at);
    }
}

// pavlune.log cannot be written (here a folder stands in its place, which
// stops even root): the window comes up, says so once, and the night's stop
// is sent all the same.
void tst_nightlog::unwritableLogNeverStopsTheStop()
{
    QVERIFY(m_dir->dir().mkdir(night_log_file_name));
    night_log log(m_dir->dir(), m_clock.source());
    log.install();
    config_record c;
    c.stop_mode = stop_by::clock_time;
    c.stop_time = QStringLiteral("21:30");
    m_clock.set_local(2024, 6, 1, 21, 29, 58, 3);
    auto w = test_support::open_window(c, m_dir->dir(), m_clock.source());
    QVERIFY(w);
    w->Timer1->stop();
    QVERIFY(!log.failure().isEmpty());
    QTRY_COMPARE(test_support::open_reports(w.get()).size(), 1);
    const QString told = test_support::open_reports(w.get())[0]->text();
    QVERIFY2(told.contains(log_path()) && told.contains(QStringLiteral("書けません")), qPrintable(told));
    test_support::close_reports(w.get());

    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    for (int i = 0; i < 5 && w->Label11->text().isEmpty(); ++i)
        tick(*w);
    QCOMPARE(m_pty->read_bytes(2), stop_bytes);
    QCOMPARE(w->windowTitle(), QStringLiteral("Pavlune Ver " PAVLUNE_VERSION " — 自動停止 21:30:00"));
    // Told once only, however many lines follow.
    QTest::mouseClick(w->Command2, Qt::LeftButton);
    test_support::settle(*w);
    QTest::qWait(50);
    QVERIFY(test_support::open_reports(w.get()).isEmpty());
    QVERIFY(QFileInfo(log_path()).isDir());
}

// Standard error that takes nothing: a pipe nobody reads (a pager that
// stopped), a terminal stopped with Ctrl-S. Lines pile up far beyond what
// the pipe or terminal holds; the stop goes out on time, the file keeps
// every line, and once standard error takes lines again one line says how
// many it missed.
void tst_nightlog::stalledStandardErrorHoldsUpNoStop_data()
{
    QTest::addColumn<bool>("terminal");
    QTest::newRow("a pipe nobody reads") << false;
    QTest::newRow("a terminal stopped with Ctrl-S") << true;
}

void tst_nightlog::stalledStandardErrorHoldsUpNoStop()
{
    QFETCH(bool, terminal);
    int reader = -1;  // where the test reads what reached standard error
    int writer = -1;  // standard error
    if (terminal) {
        reader = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        QVERIFY(reader >= 0 && grantpt(reader) == 0 && unlockpt(reader) == 0);
        writer = ::open(ptsname(reader), O_RDWR | O_NOCTTY);
        QVERIFY(writer >= 0);
        termios tio{};
        QCOMPARE(tcgetattr(writer, &tio), 0);
        tio.c_iflag |= IXON;
        tio.c_lflag &= ~(ECHO | ICANON);
        QCOMPARE(tcsetattr(writer, TCSANOW, &tio), 0);
        QCOMPARE(::write(reader, "\x13", 1), ssize_t(1));  // Ctrl-S typed into the terminal
    } else {
        int ends[2];
        QCOMPARE(::pipe2(ends, O_CLOEXEC), 0);
        reader = ends[0];
        writer = ends[1];
        ::fcntl(reader, F_SETFL, O_NONBLOCK);
    }
    auto close_ends = qScopeGuard([&] {
        ::close(reader);
        ::close(writer);
    });
    const QByteArray marker = "the last line";
    constexpr int lines = 5000;  // about 600 kB, more than the pipe and the queue hold
    {
        stderr_swap swap(writer);
        night_log log(m_dir->dir(), m_clock.source());
        log.install(true);
        config_record c;
        c.stop_mode = stop_by::clock_time;
        c.stop_time = QStringLiteral("21:30");
        m_clock.set_local(2024, 6, 1, 21, 29, 59, 3);
        auto w = test_support::open_window(c, m_dir->dir(), m_clock.source());
        QVERIFY(w);
        w->Timer1->stop();
        QTest::mouseClick(w->Command3, Qt::LeftButton);
        test_support::await_arming(*w);
        QVERIFY(w->Command3->text() == QStringLiteral("タイマー実行中"));
        for (int i = 0; i < lines; ++i)
            qCInfo(lc_mount).noquote() << QStringLiteral("行 %1 %2").arg(i).arg(QString(80, QLatin1Char('x')));
        qWarning("a message of Qt's own");
        tick(*w, 1000);
        QCOMPARE(m_pty->read_bytes(2), stop_bytes);
        QTRY_COMPARE(w->Label11->text(), QStringLiteral("停止中"));

        // Standard error takes lines again.
        if (terminal)
            QCOMPARE(::write(reader, "\x11", 1), ssize_t(1));  // Ctrl-Q
        QByteArray seen;
        QElapsedTimer reading;
        reading.start();
        while (!log.drain_standard_error(0) && reading.elapsed() < 20000)
            seen += read_until(reader, "\x01", 50);
        qCInfo(lc_stop).noquote() << marker;
        seen += read_until(reader, marker);
        QVERIFY2(seen.contains(marker), seen.right(300).constData());
        static const QRegularExpression dropped(QStringLiteral("(\\d+) 行をここに書きませんでした"));
        const QRegularExpressionMatch m = dropped.match(QString::fromUtf8(seen));
        QVERIFY2(m.hasMatch(), seen.right(300).constData());
        QVERIFY(m.captured(1).toInt() > 0);
        QVERIFY(!seen.contains(marker + "\n" + marker));
        w.reset();
    }
    const QByteArray in_file = file_bytes(log_path());
    for (int i : {0, lines / 2, lines - 1})
        QVERIFY2(in_file.contains(QStringLiteral("行 %1 ").arg(i).toUtf8()), qPrintable(QString::number(i)));
    QVERIFY(in_file.contains("自動停止: 追尾停止を送りました"));
    QVERIFY(in_file.contains(marker));
    QVERIFY(!in_file.contains("a message of Qt's own"));
}

// `pavlune 2>&1 | tee night.txt`, the reader ended: writing to standard
// error fails with EPIPE, which ends nothing; the file says once that
// standard error is no longer written to, and every line goes on there.
void tst_nightlog::closedStandardErrorIsSaidOnceInTheLog()
{
    survive_broken_pipes();
    int ends[2];
    QCOMPARE(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);  // the reader is gone
    {
        stderr_swap swap(ends[1]);
        night_log log(m_dir->dir(), m_clock.source());
        for (int i = 0; i < 3; ++i) {
            log.write(QStringLiteral("stop"), QStringLiteral("行 %1").arg(i));
            QVERIFY(log.drain_standard_error(10000));
        }
    }
    ::close(ends[1]);
    QString unparsed;
    const QList<entry> entries = parse_log(file_bytes(log_path()), &unparsed);
    QVERIFY2(unparsed.isEmpty(), qPrintable(unparsed));
    QStringList events;
    for (const entry &e : entries)
        events << e.event;
    QCOMPARE(events.filter(QStringLiteral("標準エラー出力に書けなくなりました")).size(), 1);
    QCOMPARE(events.filter(QRegularExpression(QStringLiteral("^行 \\d$"))),
             (QStringList{QStringLiteral("行 0"), QStringLiteral("行 1"), QStringLiteral("行 2")}));
}

// The pre-stop command's outcome: its output, line by line with a prefix
// and capped, and how it ended, with its pid, go to pavlune.log and not to
// the program's standard error; a command that failed is said in the window
// without a modal box, and the stop goes out on time all the same.
void tst_nightlog::preStopCommandLeavesItsTrace_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("ending");
    QTest::addColumn<bool>("told");
    QTest::newRow("exits with status 3, 300 lines of output")
        << QByteArray("echo shutter closing; echo 'shutter stuck' >&2; sleep 0.3\n"
                      "i=0; while [ $i -lt 300 ]; do echo line $i; i=$((i+1)); done\nexit 3\n")
        << QStringLiteral("終了ステータス 3") << true;
    QTest::newRow("ended by a signal") << QByteArray("echo shutter closing; echo 'shutter stuck' >&2; kill -9 $$\n")
                                       << QStringLiteral("シグナル 9") << true;
    QTest::newRow("succeeds") << QByteArray("echo shutter closing; echo 'shutter stuck' >&2; exit 0\n")
                              << QStringLiteral("終了ステータス 0") << false;
}

void tst_nightlog::preStopCommandLeavesItsTrace()
{
    QFETCH(QByteArray, script);
    QFETCH(QString, ending);
    QFETCH(bool, told);
    const QString path = m_dir->file(QStringLiteral("close-shutter.sh"));
    QVERIFY(test_support::write_script(path, script));
    const QString err = m_dir->file(QStringLiteral("stderr"));
    {
        stderr_capture capture(err);
        night_log log(m_dir->dir(), m_clock.source());
        log.install(true);
        config_record c;
        c.stop_mode = stop_by::clock_time;
        c.stop_time = QStringLiteral("21:30");
        c.run_command = check_mark::on;
        c.command_line = QStringLiteral("\"%1\"").arg(path);
        m_clock.set_local(2024, 6, 1, 21, 29, 59, 603);
        auto w = test_support::open_window(c, m_dir->dir(), m_clock.source());
        QVERIFY(w);
        w->Timer1->stop();
        QTest::mouseClick(w->Command3, Qt::LeftButton);
        test_support::await_arming(*w);
        tick(*w);  // 21:30:00.103: the command starts
        QVERIFY(w->stop_under_way());
        QTRY_VERIFY_WITH_TIMEOUT(file_bytes(log_path()).contains(ending.toUtf8()), 20000);
        if (told) {
            QTRY_COMPARE(test_support::open_reports(w.get()).size(), 1);
            QMessageBox *box = test_support::open_reports(w.get())[0];
            QVERIFY2(box->text().contains(ending), qPrintable(box->text()));
            QCOMPARE(box->windowModality(), Qt::NonModal);
        } else {
            QTest::qWait(300);
            QVERIFY(test_support::open_reports(w.get()).isEmpty());
        }
        // The stop comes five seconds after the command started, whatever it did.
        while (w->stop_under_way()) {
            tick(*w);
            QTest::qWait(60);
        }
        QCOMPARE(m_pty->read_bytes(2), stop_bytes);
        w.reset();
        QVERIFY(log.drain_standard_error(10000));
    }
    const QString in_file = QString::fromUtf8(file_bytes(log_path()));
    const QRegularExpression ended(QStringLiteral("停止前のコマンド「close-shutter.sh」\\(プロセス番号 (\\d+)\\) が終わりました: ") + ending);
    const QRegularExpressionMatch m = ended.match(in_file);
    QVERIFY2(m.hasMatch(), qPrintable(in_file));
    const QString pid = m.captured(1);
    QVERIFY(in_file.contains(QStringLiteral("プロセス番号 %1)").arg(pid)));
    QVERIFY(in_file.contains(QStringLiteral("[command] 「close-shutter.sh」(%1) 出力: shutter closing").arg(pid)));
    QVERIFY(in_file.contains(QStringLiteral("[command] 「close-shutter.sh」(%1) エラー出力: shutter stuck").arg(pid)));
    const int kept = int(in_file.count(QStringLiteral("[command]")));
    if (script.contains("300"))
        QCOMPARE(kept, pre_stop_output_lines + 1);  // and the line that says the rest was dropped
    QVERIFY(!file_bytes(err).contains("shutter closing"));
    QVERIFY(!file_bytes(err).contains("shutter stuck"));
}

// An adapter unplugged before the stop: ten minutes of tries in fast
// motion. The log has one short line per try, the report when it says
// something new, and the night's summary: read the morning after, it is a
// page, not hundreds of repeated reports.
void tst_nightlog::failedStopIsOneShortLinePerTry()
{
    night_log log(m_dir->dir(), m_clock.source());
    log.install();
    config_record c;
    c.stop_mode = stop_by::clock_time;
    c.stop_time = QStringLiteral("21:30");
    m_clock.set_local(2024, 6, 1, 21, 29, 58, 3);
    auto w = test_support::open_window(c, m_dir->dir(), m_clock.source());
    QVERIFY(w);
    w->set_elapsed_clock(m_clock.elapsed_source());
    w->Timer1->stop();
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QVERIFY(w->controller().timer_armed);
    const QString unplugged = m_dir->file(QStringLiteral("unplugged"));
    QVERIFY(QFile::remove(m_dir->file(QStringLiteral("com1"))));
    QVERIFY(QFile::link(unplugged, m_dir->file(QStringLiteral("com1"))));
    const qint64 start = QFileInfo(log_path()).size();
    for (int i = 0; i < 13 * 60 * 2 && w->retry().current() != stop_retry::state::given_up; ++i)
        tick(*w);
    QCOMPARE(w->retry().current(), stop_retry::state::given_up);
    const int tries = w->retry().tries();
    QVERIFY2(tries > 100, qPrintable(QString::number(tries)));
    test_support::close_reports(w.get());

    QString unparsed;
    const QList<entry> entries = parse_log(file_bytes(log_path()).mid(start), &unparsed);
    QVERIFY2(unparsed.isEmpty(), qPrintable(unparsed));
    int try_lines = 0, reports = 0, summaries = 0;
    static const QRegularExpression try_line(QStringLiteral("^自動停止の送り直し (\\d+) 回目: 送れません \\(ポート COM1 \\(%1\\) に送れません: [^。]+\\)$")
                                                 .arg(QRegularExpression::escape(unplugged)));
    for (const entry &e : entries) {
        QVERIFY2(e.event.size() < 400, qPrintable(e.event));  // no line repeats the whole report
        const QRegularExpressionMatch m = try_line.match(e.event);
        if (m.hasMatch()) {
            QCOMPARE(m.captured(1).toInt(), try_lines + 2);  // the first send is try 1
            ++try_lines;
        } else if (e.event.startsWith(QStringLiteral("表示: 自動停止の追尾停止コマンドを")) || e.event.startsWith(QStringLiteral("自動停止の追尾停止コマンドを"))) {
            ++reports;
        } else if (e.event.startsWith(QStringLiteral("今夜の自動停止: "))) {
            ++summaries;
            QVERIFY2(e.event.contains(QStringLiteral("停止時刻 21:30 JST、最後に送ろうとしたのは 2024/06/01 21:40:")), qPrintable(e.event));
            QVERIFY2(e.event.contains(QStringLiteral("(%1 回)、送り先 COM1 (%2)、停止前のコマンド なし、結果: 送れませんでした")
                                          .arg(tries).arg(unplugged)),
                     qPrintable(e.event));
        }
    }
    QCOMPARE(try_lines, tries - 1);
    QCOMPARE(reports, 2);  // when it failed, and when the tries were over
    QCOMPARE(summaries, 1);
    QVERIFY2(entries.size() < tries + 15, qPrintable(QString::number(entries.size())));
}

QTEST_MAIN(tst_nightlog)
#include "tst_nightlog.moc"
