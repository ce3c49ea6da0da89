// pavlune-bench: how soon after its instant the automatic stop reaches the
// line, beside what a user could use instead and beside the floor, in one
// interleaved run; and the window's own timing figures.
//
//   pavlune-bench              quiet, then with a busy process per core, then
//                              with the disk kept busy; 50 stops of each
//                              method in each (about ten minutes)
//   pavlune-bench --n N        N stops of each method in each condition
//   pavlune-bench --short      a quick look: five stops each, 10 s of idling
//   pavlune-bench --serial     the serial link alone: send() to the bytes on
//                              a pseudo-terminal, 20 sends with the port
//                              opened by each and 20 on a held port; and the
//                              threads of a headless serial night
//   pavlune-bench --indi       the stop latency through an INDI server only
//                              (indiserver and indi_simulator_telescope, from
//                              Debian's indi-bin); with --short three stops
//
// Four methods stop "the mount", each on a pseudo-terminal pair of its own,
// and one reader thread notes when the two stop bytes arrive on each:
//   Pavlune     the program's window (its log on, shown on the display the
//               run is given: tools/bench.sh starts Xvfb) armed for a clock
//               time. Its clock is the real clock with a whole number of
//               seconds added, set anew while it is disarmed so that the stop
//               minute begins at a chosen whole second of the real clock a
//               few seconds later: the ticks keep their place in the real
//               second and run on real timers, and the stop goes out as on
//               a real night, only many times in a few minutes.
//   shell job   what a user could write instead: sh sleeps until the instant
//               (date and awk work out how long), then stty sets the line and
//               printf writes the bytes.
//   floor       the least any program can do: a process that opened the
//               port a moment before and writes at the instant.
//   headless    pavlune --headless --arm, the night with no display, one
//               process per stop, its clock moved by PAVLUNE_CLOCK_OFFSET_MS
//               so that its stop minute begins at a chosen whole second.
// Their instants are whole seconds of the real clock, at least a second
// apart, taken in turn, so all of them meet the same conditions. Each figure
// is from the instant until both bytes are read. A pseudo-terminal has no
// baud rate: a real UART adds 2.08 ms (20 bit times at 9600 8N1) to each.
//
// Conditions: quiet; one busy process per core at normal priority, as plate
// solving or stacking keeps a machine busy; the disk kept busy by dd writing
// with a sync after every file.
//
// Other figures (Pavlune only):
//   tick phase     how long after each second of the clock the time display
//                  shows it
//   wait CPU       processor time used during the pre-stop wait
//   idle CPU       processor time used by a window left running
//   start-up       from main() to the window shown with its displays filled
//   INDI stop      from the start of the stop minute until the telescope
//                  simulator behind a real indiserver reports TRACK_OFF to
//                  another client of the server
//   catalogue      (--catalogue) reading the objects found by name, as the
//                  program does on first use, and finding one name in them
#include "lifetime/termination_signals.h"
#include "nightlog/night_log.h"
#include "settings/settings_file.h"
#include "sky/catalogue.h"
#include "sky/sidereal.h"
#include "ui/form1.h"
#include "mount/serial_link.h"
#include "indi_server.h"
#include "window_fixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QProcess>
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
#include <optional>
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

// A pseudo-terminal pair standing for one method's serial port.
class line_pair {
public:
    line_pair()
    {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        grantpt(m_master);
        unlockpt(m_master);
        m_slave_name = ptsname(m_master);
        // Held open, so the master stays readable between the senders' opens.
        m_slave = ::open(m_slave_name.constData(), O_RDWR | O_NOCTTY);
        termios tio{};
        tcgetattr(m_master, &tio);
        cfmakeraw(&tio);
        tcsetattr(m_master, TCSANOW, &tio);
    }
    ~line_pair()
    {
        ::close(m_slave);
        ::close(m_master);
    }
    line_pair(const line_pair &) = delete;
    line_pair &operator=(const line_pair &) = delete;

    int master() const { return m_master; }
    const QByteArray &slave_name() const { return m_slave_name; }

private:
    int m_master = -1, m_slave = -1;
    QByteArray m_slave_name;
};

// The one reader: polls every line's master and notes, on the wall clock,
// when each stop command's two bytes have arrived.
class stop_reader {
public:
    explicit stop_reader(std::vector<int> masters) : m_masters(std::move(masters)), m_stops(m_masters.size())
    {
        if (pipe(m_quit) != 0)
            std::abort();
        m_thread = std::thread([this] { read_loop(); });
    }
    ~stop_reader()
    {
        (void)!write(m_quit[1], "q", 1);
        m_thread.join();
        ::close(m_quit[0]);
        ::close(m_quit[1]);
    }
    struct arrival {
        double wall_ms;
        double cpu_ms;
    };
    std::vector<arrival> stops(size_t line)
    {
        std::lock_guard lock(m_mutex);
        return m_stops[line];
    }

private:
    void read_loop()
    {
        std::vector<QByteArray> pending(m_masters.size());
        for (;;) {
            std::vector<pollfd> fds;
            for (const int fd : m_masters)
                fds.push_back({fd, POLLIN, 0});
            fds.push_back({m_quit[0], POLLIN, 0});
            if (poll(fds.data(), fds.size(), -1) < 0)
                continue;
            if (fds.back().revents)
                return;
            const arrival at{now_ms(), cpu_ms()};
            for (size_t i = 0; i < m_masters.size(); ++i) {
                if (!(fds[i].revents & POLLIN))
                    continue;
                char buf[64];
                const ssize_t n = read(m_masters[i], buf, sizeof buf);
                if (n <= 0)
                    continue;
                pending[i].append(buf, n);
                while (pending[i].size() >= 2) {
                    if (pending[i].at(0) == 'T' && pending[i].at(1) == '\0') {
                        std::lock_guard lock(m_mutex);
                        m_stops[i].push_back(at);
                    }
                    pending[i].remove(0, 2);
                }
            }
        }
    }

    std::vector<int> m_masters;
    int m_quit[2] = {-1, -1};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::vector<arrival>> m_stops;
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

// The program's window under test, with its own settings folder; its port
// is the link comN in the current folder.
struct bench_window {
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<Form1> window;
    // Whole seconds added to the real clock for this window's clock (read
    // from the window's sender thread too).
    std::shared_ptr<std::atomic<qint64>> offset_ms = std::make_shared<std::atomic<qint64>>(0);
    std::vector<double> phases_ms;
    QString last_time;

    clock_source clock() const
    {
        return [offset = offset_ms] { return QDateTime::currentMSecsSinceEpoch() + *offset; };
    }
    qint64 shown_now() const { return QDateTime::currentMSecsSinceEpoch() + *offset_ms; }

    void tick_seen()
    {
        const QString shown = window->Label12->text();
        const double at = now_ms();
        if (!last_time.isEmpty() && shown != last_time)
            phases_ms.push_back(at - (second_start_ms(window->Label8->text(), shown) - *offset_ms));
        last_time = shown;
    }
    bool idle() const
    {
        return window->controller().timer_armed == 0 && !window->stop_under_way() && !window->sending();
    }
};

std::unique_ptr<bench_window> open_window(int mode, int port)
{
    auto b = std::make_unique<bench_window>();
    b->dir = std::make_unique<QTemporaryDir>();
    const QDir dir(b->dir->path());
    config_record c;
    c.stop_mode = stop_by(mode);
    c.longitude_east = longitude;
    c.port_choice = port_option::other_number;
    c.other_port = port;
    c.run_command = check_mark::off;
    write_settings(dir, c);
    b->window = std::make_unique<Form1>(b->clock(), dir);
    b->window->Form_Load();
    b->window->show();
    bench_window *raw = b.get();
    QObject::connect(b->window->Timer1, &QTimer::timeout, [raw] { raw->tick_seen(); });
    return b;
}

// Arms a window for the clock time whose minute begins, on its clock, at
// the whole second real_ms of the real clock: the window's clock is first
// moved forward by whole seconds (the tick keeps its place in the second)
// while it is disarmed.
void arm_at(bench_window &b, qint64 real_ms)
{
    Form1 &w = *b.window;
    const qint64 shown_at = real_ms + *b.offset_ms;
    const qint64 minute_start = (shown_at + 59999) / 60000 * 60000;
    *b.offset_ms += minute_start - shown_at;
    b.last_time.clear();  // the display's jump is no tick
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(minute_start + local_offset_ms, Qt::UTC);
    w.Text3->setText(local.toString(QStringLiteral("HH:mm")));
    w.Option1_Click();
    w.Command3_Click();
    test_support::await_arming(w);
}

// Processes started by the benchmark, one per role, for as long as this
// lives; each ends with the benchmark, however it ends.
class background_load {
public:
    background_load(int processes, const QByteArray &script)
    {
        const pid_t parent = getpid();
        for (int i = 0; i < processes; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (getppid() != parent)
                    _exit(0);
                // Its own process group, so that ending it ends what it started.
                setpgid(0, 0);
                execl("/bin/sh", "sh", "-c", script.constData(), static_cast<char *>(nullptr));
                _exit(127);
            }
            if (pid > 0)
                m_pids.push_back(pid);
        }
    }
    ~background_load()
    {
        for (const pid_t pid : m_pids) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    background_load(const background_load &) = delete;
    background_load &operator=(const background_load &) = delete;

private:
    std::vector<pid_t> m_pids;
};

// Lets the event loop run, idle between events, for ms milliseconds.
void run_for(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

timespec at_ms(qint64 ms)
{
    return {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
}

// The floor: a process that opens the port 200 ms before the instant, sets
// the line, and writes the bytes at the instant on the wall clock.
pid_t floor_send(const QByteArray &device, qint64 real_ms)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const timespec open_at = at_ms(real_ms - 200), send_at = at_ms(real_ms);
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &open_at, nullptr) == EINTR) {
    }
    const int fd = ::open(device.constData(), O_WRONLY | O_NOCTTY);
    if (fd < 0)
        _exit(1);
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tio.c_cflag = (tio.c_cflag & ~(PARENB | CSTOPB | CSIZE)) | CS8 | CLOCAL;
    tcsetattr(fd, TCSANOW, &tio);
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &send_at, nullptr) == EINTR) {
    }
    (void)!::write(fd, "T\0", 2);
    tcdrain(fd);
    ::close(fd);
    _exit(0);
}

// The shell job: sh works out how long to sleep until the instant, sleeps,
// sets the line with stty and writes the bytes with printf.
void shell_send(const QByteArray &device, qint64 real_ms)
{
    const QString script =
        QStringLiteral("now=$(date +%s.%N); sleep $(awk -v t=%1 -v n=\"$now\" 'BEGIN { printf \"%.6f\", t - n }'); "
                       "stty -F %2 9600 cs8 -parenb -cstopb raw -echo; printf 'T\\000' > %2")
            .arg(QString::number(real_ms / 1000.0, 'f', 3), QString::fromLocal8Bit(device));
    QProcess::startDetached(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
}

enum method { pavlune_method, shell_method, floor_method, headless_method, method_count };
const char *const method_names[method_count] = {"Pavlune", "shell job", "floor", "headless"};

// Starts pavlune --headless --arm in dir for a stop at the whole second
// real_ms of the real clock: its clock is moved so that a minute begins
// then, and its settings stop at that minute (port 1, the link com1 there).
std::unique_ptr<QProcess> headless_send(const QDir &dir, qint64 real_ms)
{
    const qint64 minute_start = (real_ms + 59999) / 60000 * 60000 + 60000;
    config_record c;
    c.stop_mode = stop_by::clock_time;
    c.port_choice = port_option::com1;
    c.run_command = check_mark::off;
    c.stop_time = QDateTime::fromMSecsSinceEpoch(minute_start + local_offset_ms, Qt::UTC).toString(QStringLiteral("HH:mm"));
    write_settings(dir, c);
    auto p = std::make_unique<QProcess>();
    p->setWorkingDirectory(dir.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("PAVLUNE_CLOCK_OFFSET_MS"), QString::number(minute_start - real_ms));
    p->setProcessEnvironment(env);
    p->setStandardOutputFile(QProcess::nullDevice());
    p->setStandardErrorFile(QProcess::nullDevice());
    p->start(QStringLiteral(PAVLUNE_EXE), {QStringLiteral("--headless"), QStringLiteral("--arm")});
    return p;
}

struct stop_figures {
    figures of[method_count];
    size_t missed[method_count] = {};
    figures tick_phase;
};

// The three methods in turn, each at a whole second of its own, until each
// has stopped n times; none runs more than one stop ahead of Pavlune, whose
// stops take longest to set up, so all meet the same conditions.
stop_figures measure_stops(int n)
{
    line_pair lines[method_count];
    // Pavlune's port is com1 here.
    const QString link = QDir::current().absoluteFilePath(QStringLiteral("com1"));
    QFile::remove(link);
    QFile::link(QString::fromLocal8Bit(lines[pavlune_method].slave_name()), link);
    // The headless night's folder, its port com1 there.
    QTemporaryDir headless_dir;
    QFile::link(QString::fromLocal8Bit(lines[headless_method].slave_name()),
                QDir(headless_dir.path()).absoluteFilePath(QStringLiteral("com1")));
    std::unique_ptr<QProcess> headless;
    stop_reader reader({lines[0].master(), lines[1].master(), lines[2].master(), lines[3].master()});
    auto pavlune = open_window(1, 1);
    run_for(1000);

    std::vector<double> latency[method_count];
    std::optional<qint64> pending[method_count];
    size_t seen[method_count] = {};
    stop_figures out;
    std::vector<pid_t> children;
    auto taken = [&](qint64 s) {
        for (const auto &p : pending)
            if (p && *p == s)
                return true;
        return false;
    };
    auto free_second = [&](qint64 earliest) {
        qint64 s = (earliest + 999) / 1000 * 1000;
        while (taken(s))
            s += 1000;
        return s;
    };
    QElapsedTimer running;
    running.start();
    for (;;) {
        run_for(20);
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        bool done = true;
        for (int m = 0; m < method_count; ++m) {
            const auto stops = reader.stops(m);
            if (pending[m]) {
                if (stops.size() > seen[m]) {
                    latency[m].push_back(stops[seen[m]].wall_ms - static_cast<double>(*pending[m]));
                    seen[m] = stops.size();
                    pending[m].reset();
                } else if (now > *pending[m] + 15000) {
                    ++out.missed[m];
                    pending[m].reset();
                }
            }
            const size_t count = latency[m].size() + out.missed[m];
            done = done && count >= size_t(n);
            if (pending[m] || count >= size_t(n))
                continue;
            if (m != pavlune_method && count > latency[pavlune_method].size() + out.missed[pavlune_method])
                continue;
            switch (m) {
            case pavlune_method:
                if (pavlune->idle()) {
                    pending[m] = free_second(now + 2500);
                    arm_at(*pavlune, *pending[m]);
                }
                break;
            case shell_method:
                pending[m] = free_second(now + 1500);
                shell_send(lines[m].slave_name(), *pending[m]);
                break;
            case floor_method:
                pending[m] = free_second(now + 1200);
                children.push_back(floor_send(lines[m].slave_name(), *pending[m]));
                break;
            case headless_method:
                // One night at a time: the one before has ended.
                if (headless && headless->state() != QProcess::NotRunning)
                    break;
                pending[m] = free_second(now + 4000);
                headless = headless_send(QDir(headless_dir.path()), *pending[m]);
                break;
            }
        }
        for (auto it = children.begin(); it != children.end();)
            it = waitpid(*it, nullptr, WNOHANG) != 0 ? children.erase(it) : it + 1;
        if (done || running.elapsed() > 60 * 60000)
            break;
    }
    for (const pid_t pid : children) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (headless) {
        headless->kill();
        headless->waitForFinished();
    }
    for (int m = 0; m < method_count; ++m)
        out.of[m] = summarize(latency[m]);
    out.tick_phase = summarize(pavlune->phases_ms);
    QFile::remove(link);
    return out;
}

void print_stops(const char *condition, const stop_figures &f)
{
    const figures &floor = f.of[floor_method];
    for (int m = 0; m < method_count; ++m) {
        const figures &x = f.of[m];
        std::printf("%-10s %-10s %8.2f %8.2f %8.2f %4zu %4zu  %7.1fx %7.1fx %+8.2f\n", condition, method_names[m],
                    x.median, x.p99, x.max, x.n, f.missed[m], floor.median > 0 ? x.median / floor.median : 0.0,
                    floor.p99 > 0 ? x.p99 / floor.p99 : 0.0, x.p99 - floor.p99);
    }
}


// The automatic stop through the INDI link, on the real clock: one window
// armed for the next clock minute, a real indiserver with the telescope
// simulator, and indi_getprop watching TRACK_OFF as a second client. Each
// figure runs from the start of the stop minute to that client's line.
// After each INDI stop the serial window given is armed once, for a minute
// of its own clock that begins a few seconds later: the two rows come from
// the same run, stop for stop, on the same machine at the same time.
std::vector<double> indi_stop_latency(int stops_wanted, bench_window &serial, std::vector<qint64> &serial_starts)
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
    c.stop_mode = stop_by::clock_time;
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
        test_support::await_arming(window);
        QElapsedTimer t;
        t.start();
        while (reported_off.empty() && t.elapsed() < 70000)
            run_for(100);
        if (reported_off.empty())
            break;
        latencies.push_back(reported_off.front() - static_cast<double>(start));
        // The serial window's stop, at a whole second a few seconds on.
        const qint64 serial_start = (QDateTime::currentMSecsSinceEpoch() / 1000 + 4) * 1000;
        arm_at(serial, serial_start);
        serial_starts.push_back(serial_start);
        QElapsedTimer serial_wait;
        serial_wait.start();
        while (!serial.idle() && serial_wait.elapsed() < 15000)
            run_for(100);
    }
    watcher.kill();
    watcher.waitForFinished();
    return latencies;
}

// Waits up to timeout_ms for count bytes on a pseudo-terminal's master side,
// without the event loop: the bytes come from the sender's thread.
bool read_count(int master, int count, int timeout_ms)
{
    QElapsedTimer t;
    t.start();
    int got = 0;
    while (got < count && t.elapsed() < timeout_ms) {
        pollfd pfd{master, POLLIN, 0};
        if (::poll(&pfd, 1, 50) > 0 && (pfd.revents & POLLIN)) {
            char buf[64];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0)
                got += static_cast<int>(n);
        }
    }
    return got >= count;
}

// From send() until both bytes are on the line, on a serial_link of its own
// over a pseudo-terminal; held: the port opened by hold_port() a moment
// before, as for the night's stop. Each send's report is waited for before
// the next.
figures serial_send_latency(int sends, bool held)
{
    line_pair line;
    QTemporaryDir dir;
    QFile::link(QString::fromLocal8Bit(line.slave_name()), QDir(dir.path()).absoluteFilePath(QStringLiteral("com1")));
    const QString start_dir = QDir::currentPath();
    QDir::setCurrent(dir.path());
    std::vector<double> ms;
    {
        serial_link link;
        config_record c;
        c.port_choice = port_option::com1;
        link.open_mount_port(c);
        int reported = 0;
        QObject::connect(&link, &tracking_link::sent, [&](quint8, const QString &, qint64) { ++reported; });
        for (int i = 0; i < sends; ++i) {
            if (held) {
                link.hold_port();
                run_for(100);
            }
            QElapsedTimer t;
            t.start();
            link.send(tracking_off);
            if (read_count(line.master(), 2, 5000))
                ms.push_back(t.nsecsElapsed() / 1e6);
            QElapsedTimer wait;
            wait.start();
            while (reported <= i && wait.elapsed() < 5000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    }
    QDir::setCurrent(start_dir);
    return summarize(ms);
}

// The threads of pavlune --headless --arm on a serial port, sampled every
// 20 ms from its start until it has stopped the mount (about eight seconds
// in) and ended: how many samples saw each count, and the names of every
// thread seen.
void headless_threads(std::map<int, int> &counts, QStringList &names)
{
    line_pair line;
    QTemporaryDir dir;
    QFile::link(QString::fromLocal8Bit(line.slave_name()), QDir(dir.path()).absoluteFilePath(QStringLiteral("com1")));
    const qint64 real_ms = (QDateTime::currentMSecsSinceEpoch() / 1000 + 8) * 1000;
    std::unique_ptr<QProcess> p = headless_send(QDir(dir.path()), real_ms);
    p->waitForStarted();
    const QString tasks = QStringLiteral("/proc/%1/task").arg(p->processId());
    QElapsedTimer t;
    t.start();
    while (p->state() != QProcess::NotRunning && t.elapsed() < 30000) {
        const QStringList ids = QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        if (!ids.isEmpty())
            ++counts[static_cast<int>(ids.size())];
        for (const QString &id : ids) {
            QFile comm(tasks + QLatin1Char('/') + id + QStringLiteral("/comm"));
            if (comm.open(QIODevice::ReadOnly)) {
                const QString name = QString::fromLocal8Bit(comm.readAll().trimmed());
                if (!names.contains(name))
                    names << name;
            }
        }
        p->waitForFinished(20);
    }
    read_count(line.master(), 2, 100);
}

}  // namespace

int main(int argc, char *argv[])
{
    QElapsedTimer since_main;
    since_main.start();
    // On the display the run is given (tools/bench.sh starts Xvfb); offscreen
    // only when there is none.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // As the program does at its start: a server that hangs up while the
    // INDI link writes is a write error, not the end of the run.
    survive_broken_pipes();
    const QStringList args = app.arguments();
    const bool short_run = args.contains(QStringLiteral("--short"));
    if (args.contains(QStringLiteral("--catalogue"))) {
        QFile data(QStringLiteral(":/pavlune/objects.tsv"));
        if (!data.open(QIODevice::ReadOnly))
            return 1;
        const QByteArray text = data.readAll();
        std::vector<double> read_ms;
        std::vector<double> find_ms;
        qsizetype objects = 0;
        for (int i = 0; i < 100; ++i) {
            QElapsedTimer t;
            t.start();
            const pavlune::object_catalogue c = pavlune::object_catalogue::parse(text, nullptr);
            read_ms.push_back(t.nsecsElapsed() / 1e6);
            objects = c.objects().size();
            t.restart();
            (void)c.candidates(QStringLiteral("オリオン"));
            (void)c.find(QStringLiteral("Ｍ４２"));
            find_ms.push_back(t.nsecsElapsed() / 1e6);
        }
        const figures r = summarize(read_ms);
        const figures f = summarize(find_ms);
        std::printf("%-30s %9s %9s %9s\n", "figure", "median", "p99", "max");
        std::printf("%-30s %9.2f %9.2f %9.2f   ms, %lld objects (n=%zu)\n", "catalogue read", r.median, r.p99, r.max,
                    static_cast<long long>(objects), r.n);
        std::printf("%-30s %9.2f %9.2f %9.2f   ms, the candidates of a name and one name found (n=%zu)\n",
                    "catalogue look-up", f.median, f.p99, f.max, f.n);
        return 0;
    }
    if (args.contains(QStringLiteral("--serial"))) {
        QLoggingCategory::setFilterRules(QStringLiteral("pavlune.*=false"));
        const int sends = 20;
        const figures opened = serial_send_latency(sends, false);
        const figures held = serial_send_latency(sends, true);
        std::map<int, int> counts;
        QStringList names;
        headless_threads(counts, names);
        std::printf("%-30s %9s %9s %9s\n", "figure", "median", "p99", "max");
        std::printf("%-30s %9.2f %9.2f %9.2f   ms, send() to both bytes on the line (n=%zu)\n", "serial send",
                    opened.median, opened.p99, opened.max, opened.n);
        std::printf("%-30s %9.2f %9.2f %9.2f   ms, the same after hold_port() (n=%zu)\n", "serial send, port held",
                    held.median, held.p99, held.max, held.n);
        std::printf("headless serial night, start to stop, threads (samples):");
        for (const auto &[threads, samples] : counts)
            std::printf(" %d (%d)", threads, samples);
        std::printf("; named %s\n", qPrintable(names.join(QStringLiteral(", "))));
        return opened.n > 0 && held.n > 0 ? 0 : 1;
    }
    if (args.contains(QStringLiteral("--indi"))) {
        // The window's night records are no figures: only the figures are printed.
        QLoggingCategory::setFilterRules(QStringLiteral("pavlune.*=false"));
        const int stops_wanted = short_run ? 3 : 20;
        std::printf("measuring the stop latency through INDI and, in the same run, the serial line (%d stops each)...\n",
                    stops_wanted);
        std::fflush(stdout);
        const QString start_dir = QDir::currentPath();
        QTemporaryDir ports;
        QDir::setCurrent(ports.path());
        // The serial window's port is com1 here, a pseudo-terminal read by one reader.
        line_pair line;
        QFile::link(QString::fromLocal8Bit(line.slave_name()), QDir::current().absoluteFilePath(QStringLiteral("com1")));
        stop_reader reader({line.master()});
        auto serial = open_window(1, 1);
        std::vector<qint64> serial_starts;
        const figures f = summarize(indi_stop_latency(stops_wanted, *serial, serial_starts));
        run_for(1000);
        std::vector<double> serial_ms;
        const auto stops = reader.stops(0);
        for (size_t i = 0; i < stops.size() && i < serial_starts.size(); ++i)
            serial_ms.push_back(stops[i].wall_ms - static_cast<double>(serial_starts[i]));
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
    int n = short_run ? 5 : 50;
    if (const qsizetype i = args.indexOf(QStringLiteral("--n")); i >= 0 && i + 1 < args.size())
        n = std::max(1, args.at(i + 1).toInt());
    const int wait_runs = short_run ? 1 : 3;
    const int idle_ms = short_run ? 10000 : 60000;

    const QString start_dir = QDir::currentPath();
    QTemporaryDir ports;
    QDir::setCurrent(ports.path());

    // The log on, as in the program: pavlune.log in its own folder, and the
    // same lines on standard error, which goes to a file here so that only
    // the figures are printed.
    QTemporaryDir log_dir;
    const int saved_stderr = dup(STDERR_FILENO);
    const int stderr_file = ::open(QFile::encodeName(QDir(log_dir.path()).absoluteFilePath(QStringLiteral("stderr.log"))).constData(),
                                   O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (stderr_file >= 0)
        dup2(stderr_file, STDERR_FILENO);
    auto log = std::make_unique<night_log>(QDir(log_dir.path()), system_clock());
    log->install();

    // Start-up: the first window, shown with its displays filled.
    double startup_ms = 0;
    {
        auto first = open_window(1, 1);
        if (QTest::qWaitForWindowExposed(first->window.get()) && !first->window->Label12->text().isEmpty())
            startup_ms = since_main.nsecsElapsed() / 1e6;
    }

    const int cores = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    std::printf("platform %s; %d stops of each method in each condition\n",
                qPrintable(QGuiApplication::platformName()), n);
    std::printf("quiet...\n");
    std::fflush(stdout);
    const stop_figures quiet = measure_stops(n);
    stop_figures busy, disk;
    {
        std::printf("%d busy processes, one per core...\n", cores);
        std::fflush(stdout);
        background_load load(cores, "while :; do :; done");
        busy = measure_stops(n);
    }
    {
        std::printf("disk kept busy (dd, a sync after every 64 MB file)...\n");
        std::fflush(stdout);
        background_load load(1, "while :; do dd if=/dev/zero of=disk-load bs=1M count=64 conv=fsync status=none; done");
        disk = measure_stops(n);
    }
    QFile::remove(QStringLiteral("disk-load"));

    // Processor time during the pre-stop wait.
    std::printf("measuring the pre-stop wait...\n");
    std::fflush(stdout);
    std::vector<double> wait_cpu;
    for (int i = 0; i < wait_runs; ++i) {
        line_pair line;
        QFile::remove(QStringLiteral("com1"));
        QFile::link(QString::fromLocal8Bit(line.slave_name()), QStringLiteral("com1"));
        stop_reader reader({line.master()});
        auto b = open_window(2, 1);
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
        test_support::await_arming(*b->window);
        QElapsedTimer t;
        t.start();
        while (reader.stops(0).empty() && t.elapsed() < 10000)
            run_for(100);
        const auto stops = reader.stops(0);
        if (!stops.empty() && wall0 > 0)
            wait_cpu.push_back(100 * (stops[0].cpu_ms - cpu0) / (stops[0].wall_ms - wall0));
    }
    QFile::remove(QStringLiteral("com1"));

    // Processor time of a window left running.
    std::printf("measuring idle processor time (%d s)...\n", idle_ms / 1000);
    std::fflush(stdout);
    std::vector<double> idle_cpu;
    {
        auto b = open_window(1, 1);
        run_for(1000);
        const double cpu0 = cpu_ms(), wall0 = now_ms();
        run_for(idle_ms);
        idle_cpu.push_back(100 * (cpu_ms() - cpu0) / (now_ms() - wall0));
    }
    log.reset();
    if (saved_stderr >= 0)
        dup2(saved_stderr, STDERR_FILENO);
    QDir::setCurrent(start_dir);

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);

    std::printf("\nstop latency: ms from the instant until both bytes are read (a real UART adds 2.08 ms to each)\n");
    std::printf("%-10s %-10s %8s %8s %8s %4s %4s  %8s %8s %8s\n", "condition", "method", "median", "p99", "max", "n",
                "miss", "median", "p99", "p99");
    std::printf("%-10s %-10s %8s %8s %8s %4s %4s  %8s %8s %8s\n", "", "", "", "", "", "", "", "/floor", "/floor",
                "-floor");
    print_stops("quiet", quiet);
    print_stops("busy", busy);
    print_stops("disk", disk);
    std::printf("\n%-44s %8s %8s %8s %5s\n", "Pavlune", "median", "p99", "max", "n");
    auto row = [](const char *what, const figures &f, const char *unit) {
        std::printf("%-44s %8.1f %8.1f %8.1f %5zu  %s\n", what, f.median, f.p99, f.max, f.n, unit);
    };
    row("tick phase, quiet", quiet.tick_phase, "ms after the second");
    row("tick phase, busy", busy.tick_phase, "ms after the second");
    row("tick phase, disk", disk.tick_phase, "ms after the second");
    row("CPU during the pre-stop wait", summarize(wait_cpu), "% of a core");
    row("CPU while idle", summarize(idle_cpu), "% of a core");
    std::printf("\npeak resident memory %.1f MB; start-up to the first filled display %.0f ms\n",
                usage.ru_maxrss / 1024.0, startup_ms);
    return 0;
}
