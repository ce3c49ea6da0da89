// Standard error, written without ever holding up the program.
//
// A terminal stopped with Ctrl-S, a pager that stops reading, a stalled ssh
// session: each can leave write(2) on standard error waiting for as long as
// it likes. Lines for standard error are therefore handed to a thread of
// their own and written there through a non-blocking descriptor; put()
// only queues. When standard error takes nothing for long enough that the
// queue is full, further lines are dropped for standard error only (the
// log file keeps them all) and one line says later how many were dropped.
// When its reader has gone (EPIPE), standard error is no longer written to
// at all, and the owner is told once.
#pragma once

#include "sky/clock.h"

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <sys/types.h>

namespace pavlune {

class stderr_writer {
public:
    // Bytes that may wait for standard error before lines are dropped.
    static constexpr qsizetype queue_limit = 256 * 1024;

    // clock stamps the line about dropped lines; closed is called once, on
    // the writer's thread, when standard error's reader has gone, with the
    // reason.
    stderr_writer(clock_source clock, std::function<void(const QString &reason)> closed);
    // Writes what standard error takes at once and ends; never waits for it.
    ~stderr_writer();
    stderr_writer(const stderr_writer &) = delete;
    stderr_writer &operator=(const stderr_writer &) = delete;

    // Queues one line, its end included. Never blocks; safe from any thread.
    void put(const QByteArray &line);

    // Waits up to timeout_ms until everything queued has been written (or
    // dropped); true when it has. For an orderly end and for tests.
    bool drain(int timeout_ms);

private:
    void loop();
    // Writes from the front of the queue without blocking: the bytes
    // taken, 0 when standard error takes none now, -1 once it is closed.
    ssize_t write_some(const QByteArray &bytes);
    bool reopen_if_changed();

    clock_source m_clock;
    std::function<void(const QString &)> m_closed_callback;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_drained;
    std::deque<QByteArray> m_queue;
    qsizetype m_queued_bytes = 0;
    qsizetype m_front_written = 0;  // of the first line in the queue
    quint64 m_dropped = 0;
    bool m_closed = false;
    bool m_stop = false;
    bool m_busy = false;  // a write is under way outside the lock

    // The writer's own view of standard error, used on its thread only.
    int m_fd = -1;
    bool m_socket = false;
    bool m_guarded = false;  // a blocking descriptor: written only when poll says it may
    dev_t m_dev = 0;
    ino_t m_ino = 0;
    std::thread m_thread;
};

}  // namespace pavlune
