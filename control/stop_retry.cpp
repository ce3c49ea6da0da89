/*
 * Tracks the retries of a failed automatic stop as a small state machine: begin() enters trying,
 * the caller polls due(), wraps each resend in trying() and tried(), and tried() or end_by_user()
 * moves it on to sent, given_up or ended_by_user. The five-second spacing and the ten-minute limit
 * are measured on the injected elapsed clock. The wall-clock times passed in are kept only for
 * report_text().
 */
#include "control/stop_retry.h"

#include "sky/clock.h"

namespace pavlune {

namespace {

QString time_of(qint64 utc_ms)
{
    return reading_at(utc_ms).time_text;
}

}  // namespace

void stop_retry::begin(qint64 failed_at_ms, const QString &reason)
{
    m_state = state::trying;
    // The failure that starts the tries counts as the first try, so tries() is already 1 before
    // any resend.
    m_tries = 1;
    m_under_way = false;
    m_first_failed_ms = failed_at_ms;
    m_seen_ms = failed_at_ms;
    m_first_failed_elapsed = m_elapsed();
    m_seen_elapsed = m_first_failed_elapsed;
    m_last_try_elapsed = m_first_failed_elapsed;
    m_last_try_ms = failed_at_ms;
    m_reason = reason;
    m_button.clear();
}

bool stop_retry::due() const
{
    // Counted from when the last try began, not when it ended: a try whose answer took 3 s is due
    // again 2 s after it ended.
    return active() && !m_under_way && m_elapsed() - m_last_try_elapsed >= interval_ms;
}

void stop_retry::trying(qint64 now_ms)
{
    m_seen_ms = now_ms;
    m_seen_elapsed = m_elapsed();
    m_last_try_elapsed = m_seen_elapsed;
    m_last_try_ms = now_ms;
    m_under_way = true;
    ++m_tries;
}

void stop_retry::tried(qint64 now_ms, const QString &failure)
{
    m_under_way = false;
    // A result that comes after the user ended the tries, or after they were given up, only clears
    // the under-way flag.
    if (!active())
        return;
    if (failure.isEmpty()) {
        m_state = state::sent;
        m_ended_ms = now_ms;
        return;
    }
    m_reason = failure;
    m_seen_ms = now_ms;
    m_seen_elapsed = m_elapsed();
    // The limit is checked only after a failed try, so a try still under way at ten minutes gets
    // its result first; for example, a failure reported at 600 s of elapsed time gives up.
    if (m_seen_elapsed - m_first_failed_elapsed >= give_up_after_ms) {
        m_state = state::given_up;
        m_ended_ms = now_ms;
    }
}

void stop_retry::end_by_user(qint64 now_ms, const QString &button)
{
    if (!active())
        return;
    m_state = state::ended_by_user;
    m_under_way = false;
    m_ended_ms = now_ms;
    m_button = button;
}

QString stop_retry::report_text(bool with_buttons) const
{
    const QString failed = QStringLiteral("自動停止の追尾停止コマンドを %1 に送れませんでした。").arg(time_of(m_first_failed_ms));
    // The end of the ten minutes on the wall clock as it reads now.
    const QString until = time_of(m_seen_ms + give_up_after_ms - (m_seen_elapsed - m_first_failed_elapsed));
    switch (m_state) {
    case state::idle:
        return {};
    case state::trying:
        return QStringLiteral("%1架台はまだ追尾を続けているかもしれません。\n\n"
                              "理由: %2\n\n"
                              "5 秒ごとに %3 まで送り直します。これまでに %4 回試しました。\n"
                              "アダプターとケーブルを確かめてください。%5")
            .arg(failed, m_reason, until)
            .arg(m_tries)
            .arg(with_buttons ? QStringLiteral("送り直しは「追尾停止」「追尾開始」を押すか、タイマーを実行するとやめます。")
                              : QStringLiteral("送り直しは終了のシグナル (SIGTERM、Ctrl-C) でやめられます。"));
    case state::sent:
        return QStringLiteral("%1\n\n%2 に送り直して送れました (%3 回目)。架台の追尾は止まりました。")
            .arg(failed, time_of(m_ended_ms))
            .arg(m_tries);
    case state::given_up:
        return QStringLiteral("%1\n\n10 分間 (%2 回) 送り直しましたが送れませんでした。架台はまだ追尾を続けているかもしれません。\n\n"
                              "理由: %3\n\n"
                              "%4")
            .arg(failed)
            .arg(m_tries)
            .arg(m_reason,
                 with_buttons ? QStringLiteral("架台を手で止めるか、接続を直してから「追尾停止」を押してください。")
                              : QStringLiteral("架台を手で止めてください。"));
    case state::ended_by_user:
        return QStringLiteral("%1\n\n%2 回試したあと、%3 に「%4」が押されたので送り直しをやめました。")
            .arg(failed)
            .arg(m_tries)
            .arg(time_of(m_ended_ms), m_button);
    }
    return {};
}

}  // namespace pavlune
