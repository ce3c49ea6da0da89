// pavlune-bench: how closely the window keeps time, measured on the real
// clock with the real window code, beside the plain design that drives the
// same tick from a free-running 500 ms timer and waits before a stop in a
// busy loop.
//
//   pavlune-bench            the full run, about eight minutes
//   pavlune-bench --load     the same, and tick phase and stop latency again
//                            with every core kept busy by other processes
//                            (about ten minutes)
//   pavlune-bench --short    a quick look: three stops each, 10 s of idling
//   pavlune-bench --indi     the stop latency through an INDI server only
//                            (indiserver and indi_simulator_telescope, from
//                            Debian's indi-bin); with --short three stops
//
// Each window's clock runs at the real clock's pace with a whole number of
// seconds added, set anew before each arming so that the stop minute begins
// a few seconds later: many stops in a few minutes, on real timers.
//
// Figures:
//   tick phase     how long after each second of the clock the time display
//                  shows it
//   stop latency   from the start of the stop minute until both stop bytes
//                  are read on a pseudo-terminal (clock time and transit)
//   under load     the same two while one busy process per core runs at
//                  normal priority, as plate solving or stacking does
//   wait CPU       processor time used during the pre-stop wait
//   idle CPU       processor time used by a window left running
//   start-up       from main() to the window shown with its displays filled
//   INDI stop      from the start of the stop minute until the telescope
//                  simulator behind a real indiserver reports TRACK_OFF to
//                  another client of the server
#include "settings/settings_file.h"
#include "sky/sidereal.h"
#include "ui/form1.h"
#include "indi_server.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace pavlune;

namespace {

constexpr double longitude = 140;

double now_ms()
{
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

double cpu_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct figures {
    double median = 0, p99 = 0, max = 0;
    size_t n = 0;
};

figures summarize(std::vector<double> v)
{
    figures f;
    f.n = v.size();
    if (v.empty())
        return f;
    std::sort(v.begin(), v.end());
    auto rank = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(std::ceil(q * v.size())) - 1)]; };
    f.median = rank(0.5);
    f.p99 = rank(0.99);
    f.max = v.back();
    return f;
}

// A pseudo-terminal for one window's port, read by its own thread, which
// notes when each stop command's two bytes have arrived.
class mount_line {
public:
    explicit mount_line(const QDir &dir, int port)
    {
        m_master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(m_master);
        unlockpt(m_master);
        const QByteArray slave = ptsname(m_master);
        m_slave = ::open(slave.constData(), O_RDWR | O_NOCTTY);
        termios tio{};
        tcgetattr(m_master, &tio);
        cfmakeraw(&tio);
        tcsetattr(m_master, TCSANOW, &tio);
        const QString link = dir.absoluteFilePath(QStringLiteral("com%1").arg(port));
        QFile::remove(link);
        QFile::link(QString::fromLocal8Bit(slave), link);
        if (pipe(m_quit) != 0)
            std::abort();
        m_reader = std::thread([this] { read_loop(); });
    }
    ~mount_line()
    {
        (void)!write(m_quit[1], "q", 1);
        m_reader.join();
        ::close(m_quit[0]);
        ::close(m_quit[1]);
        ::close(m_slave);
        ::close(m_master);
    }

    struct arrival {
        double wall_ms;
        double cpu_ms;
    };
    std::vector<arrival> stops()
    {
        std::lock_guard lock(m_mutex);
        return m_stops;
    }

private:
    void read_loop()
    {
        QByteArray pending;
        for (;;) {
            pollfd fds[2] = {{m_master, POLLIN, 0}, {m_quit[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0)
                continue;
            if (fds[1].revents)
                return;
            char buf[64];
            const ssize_t n = read(m_master, buf, sizeof buf);
            if (n <= 0)
                continue;
            const arrival at{now_ms(), cpu_ms()};
            pending.append(buf, n);
            while (pending.size() >= 2) {
                if (pending.at(0) == 'T' && pending.at(1) == '\0') {
                    std::lock_guard lock(m_mutex);
                    m_stops.push_back(at);
                }
                pending.remove(0, 2);
            }
        }
    }

    int m_master = -1, m_slave = -1;
    int m_quit[2] = {-1, -1};
    std::thread m_reader;
    std::mutex m_mutex;
    std::vector<arrival> m_stops;
};

// UTC milliseconds at which the time display's second began.
double second_start_ms(const QString &date_text, const QString &time_text)
{
    const QDateTime local(QDate::fromString(date_text, QStringLiteral("yyyy/MM/dd")),
                          QTime::fromString(time_text, QStringLiteral("HH:mm:ss")), Qt::UTC);
    return static_cast<double>(local.toMSecsSinceEpoch() - local_offset_ms);
}

sky_time sky_at(qint64 utc_ms)
{
    return sidereal_time(jd_cut(julian_day(reading_at(utc_ms))), longitude);
}

int sky_minute(const sky_time &s)
{
    return static_cast<int>(s.lst_whole_hour * 60 + s.lst_whole_minute);
}

// The first whole second at which the program's sidereal time shows
// the given minute.
qint64 sky_minute_start_ms(int minute, qint64 from_ms)
{
    for (qint64 s = from_ms / 1000 + 1; s < from_ms / 1000 + 200; ++s)
        if (sky_minute(sky_at(s * 1000)) == minute)
            return s * 1000;
    return 0;
}

// One window under test, with its own port and settings folder.
struct bench_window {
    QString name;
    bool naive = false;
    int mode = 1;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<mount_line> line;
    std::unique_ptr<Form1> window;
    std::unique_ptr<QTimer> free_running;  // the naive design's tick
    // Whole seconds added to the real clock for this window's clock.
    std::shared_ptr<qint64> offset_ms = std::make_shared<qint64>(0);
    std::vector<double> phases_ms;
    std::vector<double> minute_starts_ms;  // of each arming, on the real clock
    QString last_time;

    clock_source clock() const
    {
        return [offset = offset_ms] { return QDateTime::currentMSecsSinceEpoch() + *offset; };
    }
    qint64 shown_now() const { return QDateTime::currentMSecsSinceEpoch() + *offset_ms; }
    void move_clock(qint64 seconds)
    {
        *offset_ms += seconds * 1000;
        last_time.clear();  // the display's jump is no tick
    }

    void tick_seen()
    {
        const QString shown = window->Label12->text();
        const double at = now_ms();
        if (!last_time.isEmpty() && shown != last_time)
            phases_ms.push_back(at - (second_start_ms(window->Label8->text(), shown) - *offset_ms));
        last_time = shown;
    }
};

std::unique_ptr<bench_window> open_window(const QString &name, bool naive, int mode, int port)
{
    auto b = std::make_unique<bench_window>();
    b->name = name;
    b->naive = naive;
    b->mode = mode;
    b->dir = std::make_unique<QTemporaryDir>();
    const QDir dir(b->dir->path());
    // The port links all stand in the current folder, one number a window.
    b->line = std::make_unique<mount_line>(QDir::current(), port);
    config_record c;
    c.stop_mode = mode;
    c.longitude_east = longitude;
    c.port_choice = 4;
    c.other_port = port;
    c.run_command = 0;
    write_settings(dir, c);
    b->window = std::make_unique<Form1>(b->clock(), dir);
    b->window->Form_Load();
    b->window->show();
    bench_window *raw = b.get();
    if (naive) {
        b->window->Timer1->stop();
        b->free_running = std::make_unique<QTimer>();
        b->free_running->setInterval(500);
        // Precise, so it keeps the phase it started with: Qt's default coarse
        // timers snap a 500 ms interval to a phase of the monotonic clock that
        // is fixed for the whole boot, as unrelated to the clock's seconds.
        b->free_running->setTimerType(Qt::PreciseTimer);
        QObject::connect(b->free_running.get(), &QTimer::timeout, [raw] {
            raw->window->Timer1_Timer();
            raw->tick_seen();
        });
        // A free-running timer keeps the phase of the moment the program
        // started, anywhere in the second.
        QTimer::singleShot(QRandomGenerator::global()->bounded(500), b->free_running.get(),
                           [raw] { raw->free_running->start(); });
    } else {
        QObject::connect(b->window->Timer1, &QTimer::timeout, [raw] { raw->tick_seen(); });
    }
    return b;
}

// Arms a window for a minute of its kind that begins 3 to 6 s from now on
// its clock, moving the clock forward by whole seconds (the tick keeps its
// place in the second) while it is disarmed.
void arm_next(bench_window &b)
{
    Form1 &w = *b.window;
    constexpr qint64 lead_min_ms = 3000, lead_max_ms = 6000, lead_ms = 4000;
    auto next_start = [&b](qint64 after) -> std::pair<qint64, int> {
        if (b.mode == 1) {
            const qint64 start = (after / 60000 + 1) * 60000;
            return {start, static_cast<int>((start + local_offset_ms) / 60000 % 1440)};
        }
        const int minute = (sky_minute(sky_at(after)) + 1) % 1440;
        return {sky_minute_start_ms(minute, after), minute};
    };
    auto [start, minute] = next_start(b.shown_now());
    if (start - b.shown_now() < lead_min_ms)
        std::tie(start, minute) = next_start(start);
    if (start - b.shown_now() > lead_max_ms)
        b.move_clock((start - b.shown_now() - lead_ms) / 1000);
    if (b.mode == 1) {
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(start + local_offset_ms, Qt::UTC);
        w.Text3->setText(local.toString(QStringLiteral("HH:mm")));
        w.Option1_Click();
    } else {
        w.Text6->setText(QString::number(minute / 60));
        w.Text7->setText(QString::number(minute % 60));
        w.Option2_Click();
    }
    b.minute_starts_ms.push_back(static_cast<double>(start - *b.offset_ms));
    w.Command3_Click();
}

// One busy process per core at normal priority, for as long as this lives.
class cpu_load {
public:
    explicit cpu_load(int processes)
    {
        const pid_t parent = getpid();
        for (int i = 0; i < processes; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                // Ends with the benchmark, however it ends.
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (getppid() != parent)
                    _exit(0);
                execl("/bin/sh", "sh", "-c", "while :; do :; done", static_cast<char *>(nullptr));
                _exit(127);
            }
            if (pid > 0)
                m_pids.push_back(pid);
        }
    }
    ~cpu_load()
    {
        for (const pid_t pid : m_pids) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    cpu_load(const cpu_load &) = delete;
    cpu_load &operator=(const cpu_load &) = delete;

private:
    std::vector<pid_t> m_pids;
};

void print_row(const char *what, const figures &ours, const figures &naive, const char *unit)
{
    std::printf("%-34s %8.1f %8.1f %8.1f %5zu   %8.1f %8.1f %8.1f %5zu   %6.1fx  %s\n", what, ours.median, ours.p99,
                ours.max, ours.n, naive.median, naive.p99, naive.max, naive.n,
                ours.p99 > 0 ? naive.p99 / ours.p99 : 0.0, unit);
}

// Lets the event loop run, idle between events, for ms milliseconds.
void run_for(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The naive wait: start the command, then spin on the clock until its
// seconds have advanced by five.
std::pair<double, double> busy_wait_stop()
{
    const double cpu0 = cpu_ms(), wall0 = now_ms();
    QProcess::startDetached(QStringLiteral("true"), {});
    const int target = (static_cast<int>(read_clock(system_clock()).second) + 5) % 60;
    while (static_cast<int>(read_clock(system_clock()).second) != target) {
    }
    return {cpu_ms() - cpu0, now_ms() - wall0};
}

// The automatic stop through the INDI link, on the real clock: one window
// armed for the next clock minute, a real indiserver with the telescope
// simulator, and indi_getprop watching TRACK_OFF as a second client. Each
// figure runs from the start of the stop minute to that client's line.
// After each INDI stop the serial window given is armed once, for a minute
// of its own clock that begins a few seconds later: the two rows come from
// the same run, stop for stop, on the same machine at the same time.
std::vector<double> indi_stop_latency(int stops_wanted, bench_window &serial)
{
    // The tests' server: its own port, local socket and home for the
    // simulator's state, ready once the device answers.
    const QString device = test_support::simulator_device;
    test_support::indi_server server;
    if (!server.start()) {
        std::printf("indiserver with the telescope simulator did not start (Debian: indi-bin)\n");
        return {};
    }
    const quint16 port = server.port();

    QTemporaryDir settings;
    config_record c;
    c.stop_mode = 1;
    c.longitude_east = longitude;
    c.indi_server = server.address();
    c.indi_device = device;
    write_settings(QDir(settings.path()), c);
    Form1 window(system_clock(), QDir(settings.path()));
    window.Form_Load();
    window.show();

    // Line-buffered, so each report arrives as the server sends it.
    QProcess watcher;
    std::vector<double> reported_off;
    QByteArray pending;
    QObject::connect(&watcher, &QProcess::readyReadStandardOutput, [&] {
        const double at = now_ms();
        pending += watcher.readAllStandardOutput();
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            if (pending.left(end).trimmed().endsWith("TRACK_OFF=On"))
                reported_off.push_back(at);
            pending.remove(0, end + 1);
        }
    });
    watcher.start(QStringLiteral("stdbuf"),
                  {QStringLiteral("-oL"), QStringLiteral("indi_getprop"), QStringLiteral("-h"), QStringLiteral("127.0.0.1"),
                   QStringLiteral("-p"), QString::number(port),
                   QStringLiteral("-m"), QStringLiteral("-t"), QStringLiteral("0"),
                   device + QStringLiteral(".TELESCOPE_TRACK_STATE.TRACK_OFF")});

    auto wait_for_label = [&](const QString &text) {
        QElapsedTimer t;
        t.start();
        while (window.Label11->text() != text && t.elapsed() < 30000)
            run_for(50);
        return window.Label11->text() == text;
    };
    std::vector<double> latencies;
    // The simulator starts disconnected from its hardware, and the link
    // leaves it so until something needs it: the arming check connects it.
    if (wait_for_label(QStringLiteral("未接続")))
        window.link()->check();
    if (!wait_for_label(QStringLiteral("停止中"))) {
        std::printf("the INDI link did not come up: %s\n", qPrintable(window.Label11->text()));
        return {};
    }
    for (int i = 0; i < stops_wanted; ++i) {
        window.Command2_Click();
        if (!wait_for_label(QStringLiteral("追尾中")))
            break;
        run_for(500);
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        qint64 start = (now / 60000 + 1) * 60000;
        if (start - now < 2000)
            start += 60000;
        window.Text3->setText(
            QDateTime::fromMSecsSinceEpoch(start + local_offset_ms, Qt::UTC).toString(QStringLiteral("HH:mm")));
        window.Option1_Click();
        reported_off.clear();
        window.Command3_Click();
        QElapsedTimer t;
        t.start();
        while (reported_off.empty() && t.elapsed() < 70000)
            run_for(100);
        if (reported_off.empty())
            break;
        latencies.push_back(reported_off.front() - static_cast<double>(start));
        arm_next(serial);
    }
    // The last serial stop.
    QElapsedTimer last;
    last.start();
    while (serial.line->stops().size() < serial.minute_starts_ms.size() && last.elapsed() < 15000)
        run_for(100);
    watcher.kill();
    watcher.waitForFinished();
    return latencies;
}

// Tick phase and stop latency, ours and the free-running timer's.
struct timing {
    figures ours_phase, naive_phase;
    figures ours_clock, naive_clock, ours_transit, naive_transit;
};

// Four windows side by side, re-armed after every stop until each has
// stopped often enough (and at least a minute has passed, for the ticks).
timing measure_timing(int stops_wanted)
{
    std::vector<std::unique_ptr<bench_window>> windows;
    windows.push_back(open_window(QStringLiteral("ours clock time"), false, 1, 1));
    windows.push_back(open_window(QStringLiteral("ours transit"), false, 2, 2));
    windows.push_back(open_window(QStringLiteral("naive clock time"), true, 1, 3));
    windows.push_back(open_window(QStringLiteral("naive transit"), true, 2, 4));
    // More free-running windows, each started at its own moment, for the
    // spread of tick phases that programs started at any time show.
    for (int i = 0; i < 6; ++i)
        windows.push_back(open_window(QStringLiteral("naive phase"), true, 1, 5 + i));
    run_for(1000);
    for (auto &b : windows)
        if (b->name != QLatin1String("naive phase"))
            arm_next(*b);
    QElapsedTimer running;
    running.start();
    for (;;) {
        run_for(200);
        bool all_done = running.elapsed() >= 60000;
        for (auto &b : windows) {
            if (b->name == QLatin1String("naive phase"))
                continue;
            const size_t stopped = b->line->stops().size();
            const Form1 &w = *b->window;
            if (w.controller().timer_armed == 0 && !w.stop_under_way() && !w.sending()
                && stopped < size_t(stops_wanted) && stopped == b->minute_starts_ms.size())
                arm_next(*b);
            all_done = all_done && stopped >= size_t(stops_wanted);
        }
        if (all_done || running.elapsed() > 15 * 60000)
            break;
    }
    std::map<QString, std::vector<double>> latency;
    for (auto &b : windows) {
        const auto stops = b->line->stops();
        for (size_t i = 0; i < stops.size() && i < b->minute_starts_ms.size(); ++i)
            latency[b->name].push_back(stops[i].wall_ms - b->minute_starts_ms[i]);
    }
    timing t;
    t.ours_phase = summarize(windows[0]->phases_ms);
    std::vector<double> naive_phases;
    for (auto &b : windows)
        if (b->naive)
            naive_phases.insert(naive_phases.end(), b->phases_ms.begin(), b->phases_ms.end());
    t.naive_phase = summarize(naive_phases);
    t.ours_clock = summarize(latency[QStringLiteral("ours clock time")]);
    t.naive_clock = summarize(latency[QStringLiteral("naive clock time")]);
    t.ours_transit = summarize(latency[QStringLiteral("ours transit")]);
    t.naive_transit = summarize(latency[QStringLiteral("naive transit")]);
    return t;
}

}  // namespace

int main(int argc, char *argv[])
{
    QElapsedTimer since_main;
    since_main.start();
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    // The windows' night records (every arming and stop, and where there is
    // no logind a note each) are no figures: only the figures are printed.
    QLoggingCategory::setFilterRules(QStringLiteral("pavlune.*=false"));
    const bool short_run = app.arguments().contains(QStringLiteral("--short"));
    const bool with_load = app.arguments().contains(QStringLiteral("--load"));
    const int stops_wanted = short_run ? 3 : 20;
    const int wait_runs = short_run ? 1 : 3;
    const int idle_ms = short_run ? 10000 : 60000;
    if (app.arguments().contains(QStringLiteral("--indi"))) {
        std::printf("measuring the stop latency through INDI and, in the same run, the serial line (%d stops each)...\n",
                    stops_wanted);
        std::fflush(stdout);
        const QString start_dir = QDir::currentPath();
        QTemporaryDir ports;
        QDir::setCurrent(ports.path());
        auto serial = open_window(QStringLiteral("ours clock time"), false, 1, 1);
        const figures f = summarize(indi_stop_latency(stops_wanted, *serial));
        std::vector<double> serial_ms;
        const auto stops = serial->line->stops();
        for (size_t i = 0; i < stops.size() && i < serial->minute_starts_ms.size(); ++i)
            serial_ms.push_back(stops[i].wall_ms - serial->minute_starts_ms[i]);
        const figures s = summarize(serial_ms);
        QDir::setCurrent(start_dir);
        std::printf("\n%-30s %9s %9s %9s\n", "figure", "median", "p99", "max");
        std::printf("%-30s %9.1f %9.1f %9.1f   ms after the minute, TRACK_OFF reported (n=%zu)\n",
                    "stop latency, INDI", f.median, f.p99, f.max, f.n);
        std::printf("%-30s %9.1f %9.1f %9.1f   ms after the minute, stop bytes on the line (n=%zu)\n",
                    "stop latency, serial", s.median, s.p99, s.max, s.n);
        std::printf("INDI median minus serial median: %.1f ms\n", f.median - s.median);
        return f.n > 0 && s.n > 0 ? 0 : 1;
    }
    const QString start_dir = QDir::currentPath();
    QTemporaryDir ports;
    QDir::setCurrent(ports.path());

    // Start-up: the first window, shown with its displays filled.
    double startup_ms = 0;
    {
        auto first = open_window(QStringLiteral("start-up"), false, 1, 1);
        if (QTest::qWaitForWindowExposed(first->window.get()) && !first->window->Label12->text().isEmpty())
            startup_ms = since_main.nsecsElapsed() / 1e6;
    }

    std::printf("measuring tick phase and stop latency (at least %d stops each)...\n", stops_wanted);
    std::fflush(stdout);
    const timing quiet = measure_timing(stops_wanted);
    timing loaded;
    const int cores = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    if (with_load) {
        std::printf("the same with %d busy processes (at least %d stops each)...\n", cores, stops_wanted);
        std::fflush(stdout);
        cpu_load load(cores);
        loaded = measure_timing(stops_wanted);
    }

    // Processor time during the pre-stop wait.
    std::printf("measuring the pre-stop wait...\n");
    std::fflush(stdout);
    std::vector<double> ours_wait_cpu, naive_wait_cpu;
    for (int i = 0; i < wait_runs; ++i) {
        auto b = open_window(QStringLiteral("wait"), false, 2, 1);
        b->window->Check1->setChecked(true);
        b->window->Text1->setText(QStringLiteral("true"));
        // Arm for the sidereal minute under way, with time left in it.
        while (std::fmod(sky_at(QDateTime::currentMSecsSinceEpoch()).lst_hours * 60, 1.0) > 0.8)
            run_for(200);
        const int minute = sky_minute(sky_at(QDateTime::currentMSecsSinceEpoch()));
        b->window->Text6->setText(QString::number(minute / 60));
        b->window->Text7->setText(QString::number(minute % 60));
        b->window->Option2_Click();
        double cpu0 = 0, wall0 = 0;
        QObject::connect(b->window->Timer1, &QTimer::timeout, [&] {
            if (b->window->stop_under_way() && wall0 == 0) {
                cpu0 = cpu_ms();
                wall0 = now_ms();
            }
        });
        b->window->Command3_Click();
        QElapsedTimer t;
        t.start();
        while (b->line->stops().empty() && t.elapsed() < 10000)
            run_for(100);
        const auto stops = b->line->stops();
        if (!stops.empty() && wall0 > 0)
            ours_wait_cpu.push_back(100 * (stops[0].cpu_ms - cpu0) / (stops[0].wall_ms - wall0));
        const auto [cpu, wall] = busy_wait_stop();
        naive_wait_cpu.push_back(100 * cpu / wall);
    }

    // Processor time of a window left running.
    std::printf("measuring idle processor time (%d s each)...\n", idle_ms / 1000);
    std::fflush(stdout);
    std::vector<double> idle_cpu[2];
    for (int naive = 0; naive < 2; ++naive) {
        auto b = open_window(QStringLiteral("idle"), naive, 1, 1);
        run_for(1000);
        const double cpu0 = cpu_ms(), wall0 = now_ms();
        run_for(idle_ms);
        idle_cpu[naive].push_back(100 * (cpu_ms() - cpu0) / (now_ms() - wall0));
    }
    QDir::setCurrent(start_dir);

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);

    std::printf("\n%-34s %32s   %32s   %7s\n", "", "this program", "free-running timer", "p99");
    std::printf("%-34s %8s %8s %8s %5s   %8s %8s %8s %5s   %7s\n", "figure", "median", "p99", "max", "n", "median",
                "p99", "max", "n", "ratio");
    print_row("tick phase", quiet.ours_phase, quiet.naive_phase, "ms after the second");
    if (with_load)
        print_row("tick phase, under load", loaded.ours_phase, loaded.naive_phase, "ms after the second");
    print_row("stop latency, clock time", quiet.ours_clock, quiet.naive_clock, "ms after the minute");
    if (with_load)
        print_row("stop latency, clock, under load", loaded.ours_clock, loaded.naive_clock, "ms after the minute");
    print_row("stop latency, transit", quiet.ours_transit, quiet.naive_transit, "ms after the minute");
    if (with_load)
        print_row("stop latency, transit, under load", loaded.ours_transit, loaded.naive_transit,
                  "ms after the minute");
    print_row("CPU during the pre-stop wait", summarize(ours_wait_cpu), summarize(naive_wait_cpu),
              "% of a core (naive: busy loop)");
    print_row("CPU while idle", summarize(idle_cpu[0]), summarize(idle_cpu[1]), "% of a core");
    std::printf("\npeak resident memory %.1f MB; start-up to the first filled display %.0f ms\n",
                usage.ru_maxrss / 1024.0, startup_ms);
    if (with_load)
        std::printf("load: %d busy processes at normal priority, one per core\n", cores);
    return 0;
}
