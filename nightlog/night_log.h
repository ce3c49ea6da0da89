// pavlune.log: the night's record, kept beside pavlune.ini.
//
// Installed as Qt's message handler, it takes every line the program writes
// with qCInfo(lc_stop) and the like and appends it to pavlune.log with the
// Japan time to the millisecond, and writes the same line to standard error
// (a terminal or the systemd journal). Qt's own messages (categories outside
// pavlune.*) go to standard error only, as Qt writes them.
//
// Each line is handed to the operating system at once with one write(2) on a
// file opened for appending (standard error gets its copy on a thread of its
// own, stderr_writer, so a stalled terminal or pipe never holds up a tick), so a crash of the program loses nothing; a
// helper thread then syncs it to the disk (fdatasync) within moments, so a
// power cut loses at most the last lines, and no stop waits for the disk.
// At 1 MB the file is renamed pavlune.log.1 and the older ones move up,
// up to pavlune.log.3, so a week of nights survives.
//
// A log that cannot be written never stops the program: lines still go to
// standard error, and the window is told once (when_unwritable).
#pragma once

#include "nightlog/stderr_writer.h"
#include "sky/clock.h"

#include <QDir>
#include <QMutex>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace pavlune {

inline const QString night_log_file_name = QStringLiteral("pavlune.log");
inline const QString night_log_old_file_name = QStringLiteral("pavlune.log.1");
// Size at which pavlune.log is renamed pavlune.log.1, the older files
// moving up one (pavlune.log.1 to .2, .2 to .3) and the oldest dropped.
inline constexpr qint64 night_log_rotate_bytes = 1024 * 1024;
inline constexpr int night_log_old_files = 3;

// "2024/06/01 21:30:00.004": Japan date and time of an instant, to the
// millisecond.
QString log_stamp(qint64 utc_ms);

// One line of the log, without its end: the stamp, the part of the program
// in brackets ("stop" for pavlune.stop) and the event, with any line breaks
// of the event joined by " / ", blank ones left out, so each event stays
// one line.
QString log_line(qint64 utc_ms, const QString &part, const QString &event);

class night_log : public QObject {
    Q_OBJECT

public:
    // folder: where pavlune.log is kept; clock: the program's clock, so the
    // stamps agree with what the window shows.
    night_log(const QDir &folder, clock_source clock);
    ~night_log() override;
    night_log(const night_log &) = delete;
    night_log &operator=(const night_log &) = delete;

    // Becomes Qt's message handler (and gives the previous one back when
    // destroyed). With qt_messages_too, Qt's own messages also go to
    // standard error through the log's writer instead of the previous
    // handler, so none of them can block the thread that wrote it.
    void install(bool qt_messages_too = false);
    // The log installed as the message handler, if any.
    static night_log *installed();

    // Appends one event; part names the part of the program ("stop").
    // Safe from any thread.
    void write(const QString &part, const QString &event);

    // Queues bytes for standard error only (Qt's own messages).
    void to_standard_error(const QByteArray &bytes);
    // Waits up to timeout_ms until standard error has been given every
    // line so far, or dropped them; true when it has.
    bool drain_standard_error(int timeout_ms);
    // Hands what has been written to the disk now, on the calling thread:
    // for an end that cannot wait for the syncing thread.
    void sync_now();

    QString path() const;
    // Why the log could not be written, empty while it can.
    QString failure() const;

    // Calls tell once with the reason when the log cannot be written: at
    // once if it already failed, otherwise on the thread of context when it
    // first fails.
    void when_unwritable(QObject *context, std::function<void(const QString &)> tell);

signals:
    // Emitted once, the first time a line cannot be written.
    void unwritable(const QString &reason);

private:
    bool open_locked();
    void rotate_locked(qint64 incoming);
    void sync_loop();

    QDir m_folder;
    clock_source m_clock;
    mutable QMutex m_mutex;
    int m_fd = -1;
    QString m_failure;
    bool m_announced = false;  // the failure has been told
    QList<std::pair<QPointer<QObject>, std::function<void(const QString &)>>> m_tellers;
    bool m_installed = false;
    std::unique_ptr<stderr_writer> m_stderr;

    // The syncing thread: woken when a line has been written.
    std::mutex m_sync_mutex;
    std::condition_variable m_sync_wake;
    bool m_sync_pending = false;
    bool m_sync_stop = false;
    std::thread m_syncer;
};

}  // namespace pavlune
