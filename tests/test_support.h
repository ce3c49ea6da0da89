// Shared by the tests: a clock the test sets, and a real pseudo-terminal
// standing in for the mount's serial port.
#pragma once

#include "control/stop_controller.h"
#include "settings/config_record.h"
#include "sky/clock.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QMutex>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <random>
#include <source_location>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace test_support {

// A scratch folder that is the current directory while it lives: the
// program looks for its comN links there.
class work_folder {
public:
    work_folder() { QDir::setCurrent(m_folder.path()); }
    ~work_folder() { QDir::setCurrent(m_previous); }
    work_folder(const work_folder &) = delete;
    work_folder &operator=(const work_folder &) = delete;

    QDir dir() const { return QDir(m_folder.path()); }
    QString path() const { return m_folder.path(); }
    QString file(const QString &name) const { return dir().absoluteFilePath(name); }

private:
    QString m_previous = QDir::currentPath();
    QTemporaryDir m_folder;
};

// A clock that shows what the test sets. Time that passes (advance_ms) moves
// both the wall clock and the elapsed clock; setting the time is a step of
// the wall clock alone, as a time sync makes one.
class set_clock {
public:
    // Local (UT + 9 h) date and time, with milliseconds.
    void set_local(int y, int mo, int d, int h, int mi, int s, int ms = 0)
    {
        *m_ms = QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC).toMSecsSinceEpoch()
              - pavlune::local_offset_ms;
    }
    void set_utc_ms(qint64 ms) { *m_ms = ms; }
    void advance_ms(qint64 ms)
    {
        *m_ms += ms;
        *m_elapsed += ms;
    }
    qint64 utc_ms() const { return *m_ms; }
    pavlune::clock_source source() const
    {
        auto ms = m_ms;
        return [ms] { return ms->load(); };
    }

    pavlune::clock_source elapsed_source() const
    {
        auto ms = m_elapsed;
        return [ms] { return ms->load(); };
    }

private:
    // Atomic: the program may read its clocks from a sender's thread.
    std::shared_ptr<std::atomic<qint64>> m_ms = std::make_shared<std::atomic<qint64>>(0);
    std::shared_ptr<std::atomic<qint64>> m_elapsed = std::make_shared<std::atomic<qint64>>(0);
};

// A pseudo-terminal whose slave side is the "serial port". The test reads
// what the program wrote from the master side. It answers nothing: a mount
// that only takes commands. The echo the program asks of the mount at
// arming ('K' 0x55) is left out of what read() and read_bytes() return, so
// that they show the tracking commands; read_raw() shows everything.
class pseudo_terminal {
public:
    static QByteArray without_echo_asked(QByteArray bytes) { return bytes.replace(QByteArray("K\x55", 2), QByteArray()); }

    pseudo_terminal()
    {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
            return;
        m_slave_name = QString::fromLocal8Bit(ptsname(m_master));
        // Held open so the master stays readable between the program's
        // opens and closes of the port.
        m_slave = ::open(m_slave_name.toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
        termios tio{};
        tcgetattr(m_master, &tio);
        cfmakeraw(&tio);
        tcsetattr(m_master, TCSANOW, &tio);
    }
    ~pseudo_terminal() { close(); }
    pseudo_terminal(const pseudo_terminal &) = delete;
    pseudo_terminal &operator=(const pseudo_terminal &) = delete;

    bool ok() const { return m_master >= 0 && m_slave >= 0; }
    QString slave_name() const { return m_slave_name; }
    int master_fd() const { return m_master; }

    // Points comN in dir at the slave, as a user links a USB adapter.
    bool link_as_port(const QDir &dir, int n) const
    {
        const QString link = dir.absoluteFilePath(QStringLiteral("com%1").arg(n));
        QFile::remove(link);
        return QFile::link(m_slave_name, link);
    }

    // Everything that arrives within timeout_ms of the last byte, the
    // echo asked at arming left out.
    QByteArray read(int timeout_ms = 300) { return without_echo_asked(read_raw(timeout_ms)); }

    // Everything that arrives within timeout_ms of the last byte.
    QByteArray read_raw(int timeout_ms = 300)
    {
        QByteArray got;
        QElapsedTimer quiet;
        quiet.start();
        while (quiet.elapsed() < timeout_ms) {
            pollfd pfd{m_master, POLLIN, 0};
            if (::poll(&pfd, 1, 10) > 0 && (pfd.revents & POLLIN)) {
                char buf[256];
                const ssize_t n = ::read(m_master, buf, sizeof buf);
                if (n > 0) {
                    got.append(buf, n);
                    quiet.restart();
                }
            }
        }
        return got;
    }

    // Waits up to timeout_ms for count bytes, the event loop running.
    QByteArray read_bytes(int count, int timeout_ms = 5000)
    {
        QByteArray got;
        QElapsedTimer t;
        t.start();
        while (got.size() < count && t.elapsed() < timeout_ms) {
            // The program runs in this thread: let it work while we wait.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            pollfd pfd{m_master, POLLIN, 0};
            if (::poll(&pfd, 1, 5) > 0 && (pfd.revents & POLLIN)) {
                char buf[256];
                const ssize_t n = ::read(m_master, buf, sizeof buf);
                if (n > 0)
                    got = without_echo_asked(got.append(buf, n));
            }
        }
        return got;
    }

    void close()
    {
        if (m_slave >= 0)
            ::close(m_slave);
        if (m_master >= 0)
            ::close(m_master);
        m_slave = m_master = -1;
    }

private:
    int m_master = -1;
    int m_slave = -1;
    QString m_slave_name;
};

// The serial adapter behind comN in dir comes back: a new device, its
// mount's end in pty.
inline bool plug_in(std::unique_ptr<pseudo_terminal> &pty, const QDir &dir, int n = 1)
{
    pty = std::make_unique<pseudo_terminal>();
    return pty->ok() && pty->link_as_port(dir, n);
}

// The adapter is pulled out: comN leads nowhere (a pseudo-terminal's name
// would soon be taken again by another).
inline bool unplug(std::unique_ptr<pseudo_terminal> &pty, const QDir &dir, int n = 1)
{
    pty.reset();
    const QString link = dir.absoluteFilePath(QStringLiteral("com%1").arg(n));
    QFile::remove(link);
    return QFile::link(QStringLiteral("/dev/pavlune-unplugged"), link);
}

// Runs the event loop until a window has no tracking command on its way
// (sends run off the window's thread), at most timeout_ms. A send still on
// its way then fails the test where settle was called: what follows would
// judge a night that had not yet done what it was doing.
template <typename Window>
bool settle(const Window &w, int timeout_ms = 5000, std::source_location at = std::source_location::current())
{
    QElapsedTimer t;
    t.start();
    while (w.sending() && t.elapsed() < timeout_ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (!w.sending())
        return true;
    QTest::qFail("a tracking command was still on its way", at.file_name(), int(at.line()));
    return false;
}

// The environment the program is started with in the tests: no display,
// no bus of the machine's (neither its logind nor its desktop is told of a
// test's night), and its clock moved so that it reads local_utc_ms now.
inline QProcessEnvironment program_environment(qint64 local_utc_ms)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/pavlune-test-bus"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/pavlune-test-session-bus"));
    env.insert(QStringLiteral("PAVLUNE_CLOCK_OFFSET_MS"), QString::number(local_utc_ms - QDateTime::currentMSecsSinceEpoch()));
    return env;
}

// Writes an executable shell script at path (a stand-in for the user's
// pre-stop command); false when it could not be written.
inline bool write_script(const QString &path, const QByteArray &body)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write("#!/bin/sh\n" + body) < 0)
        return false;
    return f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
}

// The message boxes a window has open, newest last.
inline QList<QMessageBox *> open_reports(QWidget *window)
{
    QList<QMessageBox *> boxes;
    for (QMessageBox *b : window->findChildren<QMessageBox *>())
        if (b->isVisible())
            boxes << b;
    return boxes;
}

// The texts of the open message boxes, for a failure's account.
inline QString report_texts(QWidget *window)
{
    QStringList texts;
    for (QMessageBox *b : open_reports(window))
        texts << b->text();
    return texts.join(QStringLiteral("\n---\n"));
}

inline void close_reports(QWidget *window)
{
    for (QMessageBox *b : window->findChildren<QMessageBox *>())
        b->close();
}

// The tests' night is 1 June 2024 (Japan time).
// UTC milliseconds of a local time that night.
// Presses the night's arm as the headless run does, and waits, the event
// loop running, for its answer once the link has been tried: true when it
// armed. Core is a night_core (kept a template so this header needs none).
template <typename Core>
bool arm_now(Core &core, int timeout_ms = 10000)
{
    bool answered = false, armed = false;
    const auto c = QObject::connect(&core, &Core::arming_answered, &core, [&](int, bool a) {
        answered = true;
        armed = a;
    });
    if (!core.arm_saved_mode()) {
        QObject::disconnect(c);
        return false;
    }
    QElapsedTimer waited;
    waited.start();
    while (!answered && waited.elapsed() < timeout_ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QObject::disconnect(c);
    return armed;
}

inline qint64 utc_of_local(int h, int mi, int s, int ms = 0)
{
    return QDateTime(QDate(2024, 6, 1), QTime(h, mi, s, ms), Qt::UTC).toMSecsSinceEpoch() - pavlune::local_offset_ms;
}

// Settings that stop at a clock time (hh:mm) through com1.
inline pavlune::config_record at_clock_time(const QString &hh_mm)
{
    pavlune::config_record c;
    c.stop_mode = pavlune::stop_by::clock_time;
    c.stop_time = hh_mm;
    c.port_choice = pavlune::port_option::com1;
    return c;
}

// A whole text file (the log, a marker); empty when it cannot be read.
inline QString file_text(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The program's own lines (its log categories and messages), kept as it
// writes them, from whichever thread, for the test to read.
// The rows of a seeded table: seeds 1 to quiet on a quiet machine, and
// 101 to 100 + busy with a busy process on every core (busy_cores).
inline void seeded_rows(quint32 quiet, quint32 busy)
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<bool>("busy");
    for (quint32 seed = 1; seed <= quiet; ++seed)
        QTest::addRow("seed %u", seed) << seed << false;
    for (quint32 seed = 101; seed <= 100 + busy; ++seed)
        QTest::addRow("seed %u, every core busy", seed) << seed << true;
}


// A busy process on every core, for as long as it lives: the machine
// under load for the rows of a table that ask for it.
class busy_cores {
public:
    explicit busy_cores(bool on)
    {
        for (int i = 0; on && i < QThread::idealThreadCount(); ++i) {
            m_load.push_back(std::make_unique<QProcess>());
            m_load.back()->start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("while :; do :; done")});
        }
    }
    ~busy_cores()
    {
        for (auto &p : m_load) {
            p->kill();
            p->waitForFinished();
        }
    }
    bool started() const
    {
        return std::all_of(m_load.begin(), m_load.end(), [](const auto &p) { return p->waitForStarted(); });
    }

private:
    std::vector<std::unique_ptr<QProcess>> m_load;
};

// The row of a seeded table (seeded_rows) under way: its random draws, the
// same for its seed on every machine, and, while it lives, a busy process
// on every core when the row asks for load.
class seeded_row {
public:
    seeded_row() : m_engine(fetched<quint32>("seed")), m_load(fetched<bool>("busy")) {}
    qint64 uniform(qint64 low, qint64 high) { return std::uniform_int_distribution<qint64>(low, high)(m_engine); }
    bool chance(double p) { return std::bernoulli_distribution(p)(m_engine); }
    std::mt19937 &engine() { return m_engine; }
    // The load asked for is running.
    bool loaded() const { return m_load.started(); }

private:
    template <typename T>
    static T fetched(const char *column)
    {
        return *static_cast<T *>(QTest::qData(column, qMetaTypeId<T>()));
    }

    std::mt19937 m_engine;
    busy_cores m_load;
};

namespace kept_lines {

inline QMutex mutex;
inline QStringList lines;

inline void keep(QtMsgType, const QMessageLogContext &context, const QString &text)
{
    QMutexLocker lock(&mutex);
    lines << QString::fromLatin1(context.category ? context.category : "") + QLatin1Char(' ') + text;
}

// From now on every line is kept (instead of being printed).
inline void start() { qInstallMessageHandler(keep); }

inline void forget();

// While it lives, every line is kept, from an empty list on; the handler
// before it (the test's output) comes back when it goes, whatever way the
// test leaves.
class keeping {
public:
    keeping()
    {
        forget();
        m_before = qInstallMessageHandler(keep);
    }
    ~keeping() { qInstallMessageHandler(m_before); }
    keeping(const keeping &) = delete;
    keeping &operator=(const keeping &) = delete;

private:
    QtMessageHandler m_before = nullptr;
};

inline void forget()
{
    QMutexLocker lock(&mutex);
    lines.clear();
}

// The kept lines that hold every one of these words.
inline QStringList with(std::initializer_list<QString> words)
{
    QMutexLocker lock(&mutex);
    QStringList found;
    for (const QString &line : std::as_const(lines)) {
        bool all = true;
        for (const QString &w : words)
            all = all && line.contains(w);
        if (all)
            found << line;
    }
    return found;
}

inline int count_with(std::initializer_list<QString> words) { return int(with(words).size()); }

// Where the first kept line with this word stands among them; -1 for none.
inline int index_of(const QString &word)
{
    QMutexLocker lock(&mutex);
    for (int i = 0; i < lines.size(); ++i)
        if (lines[i].contains(word))
            return i;
    return -1;
}

// The program's lines on standard error: the account of a failed test.
inline void print_program_lines()
{
    QMutexLocker lock(&mutex);
    for (const QString &line : std::as_const(lines))
        if (line.startsWith(QLatin1String("pavlune.")))
            std::fprintf(stderr, "%s\n", qPrintable(line));
}

}  // namespace kept_lines

}  // namespace test_support
