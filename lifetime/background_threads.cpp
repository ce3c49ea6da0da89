#include "lifetime/background_threads.h"

#include "nightlog/log.h"
#include "nightlog/night_log.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <thread>

namespace pavlune {

namespace {

// How long the last lines may take to reach standard error when the end
// cannot wait for a thread.
constexpr int last_lines_limit_ms = 500;

struct background_thread {
    std::thread thread;
    bool ended = false;
};

struct thread_registry {
    std::mutex lock;
    std::condition_variable ended;
    std::list<background_thread> threads;
};

// Made once and never destroyed: a thread still running at the end must
// not meet its std::thread being destroyed (which would abort the program).
thread_registry &registry()
{
    static thread_registry *const threads = new thread_registry;
    return *threads;
}

}  // namespace

void start_background_thread(std::function<void()> work)
{
    thread_registry &r = registry();
    const std::lock_guard<std::mutex> hold(r.lock);
    background_thread &entry = r.threads.emplace_back();
    // The entry stays where it is in the list until it is joined; the lock
    // keeps the thread from marking it before its std::thread is in place.
    entry.thread = std::thread([&r, &entry, work = std::move(work)]() mutable {
        work();
        work = nullptr;  // what it holds goes on this thread, before the end is told
        const std::lock_guard<std::mutex> done(r.lock);
        entry.ended = true;
        r.ended.notify_all();
    });
}

bool join_background_threads(int limit_ms)
{
    thread_registry &r = registry();
    std::list<background_thread> finished;
    bool all = false;
    {
        std::unique_lock<std::mutex> hold(r.lock);
        const auto all_ended = [&r] {
            for (const background_thread &t : r.threads)
                if (!t.ended)
                    return false;
            return true;
        };
        all = r.ended.wait_for(hold, std::chrono::milliseconds(limit_ms), all_ended);
        for (auto i = r.threads.begin(); i != r.threads.end();) {
            const auto next = std::next(i);
            if (i->ended)
                finished.splice(finished.end(), r.threads, i);
            i = next;
        }
    }
    // Each of these has only its return left to make.
    for (background_thread &t : finished)
        t.thread.join();
    return all;
}

int background_threads_left()
{
    thread_registry &r = registry();
    const std::lock_guard<std::mutex> hold(r.lock);
    return int(r.threads.size());
}

int end_after_background_threads(int status, int limit_ms)
{
    if (join_background_threads(limit_ms))
        return status;
    qCWarning(lc_start).noquote() << QStringLiteral("バスへの接続などの処理が %1 秒待っても終わらないため、待たずに終了します (終了状態 %2)。")
                                         .arg(limit_ms / 1000.0)
                                         .arg(status);
    if (night_log *log = night_log::installed()) {
        log->drain_standard_error(last_lines_limit_ms);
        log->sync_now();
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace pavlune
