/*
 * Turns each stop outcome into a desktop notification and, when a command line is set, a child
 * process that is told the outcome through PAVLUNE_ environment variables. tell runs notify first
 * and then run_after_stop. Notices wait in m_waiting, and m_reaching allows only one bus reach at
 * a time, so bus_reached sends everything queued meanwhile in order. Sending is asynchronous over
 * the named session connection, and a failure from the bus or from a reply is logged once through
 * no_notifications. Started commands are held as guarded pointers in m_commands, which running
 * counts and the destructor waits on.
 */
#include "notify/stop_messenger.h"

#include "nightlog/child_process.h"
#include "notify/bus_reach.h"

#include "sky/clock.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QVariantMap>

#include <utility>

namespace pavlune {

Q_LOGGING_CATEGORY(lc_notify, "pavlune.notify")

namespace {

// How long the program's end waits for an after-stop command still running.
constexpr int after_stop_grace_ms = 10000;

// Joins the clock reading's date and time texts with one space, for PAVLUNE_STOP_TIME.
QString japan_time(qint64 utc_ms)
{
    const clock_reading r = reading_at(utc_ms);
    return r.date_text + QLatin1Char(' ') + r.time_text;
}

}  // namespace

QString reason_told(const stop_news &news)
{
    // A stop the mount confirmed says so; one only sent says nothing, as
    // stops did before mounts were asked.
    // The limit that ended the night comes first, when there is one.
    if (news.result == stop_result::stopped) {
        // An unconfirmed stop adds an empty string here, and removeAll drops it together with an
        // empty limit_words, so the join never leaves a stray separator; with limit words and no
        // confirmation, the result is the limit words alone.
        QStringList said{news.limit_words, news.confirmed ? news.mount_said : QString()};
        said.removeAll(QString());
        return said.join(QStringLiteral("、"));
    }
    // For failed and given_up, the reason is passed on unchanged.
    return news.reason;
}

// The same word serves as PAVLUNE_RESULT and as the log word of a notice; a value outside the enum
// falls through to an empty string.
QString result_name(stop_result result)
{
    switch (result) {
    case stop_result::stopped:
        return QStringLiteral("stopped");
    case stop_result::failed:
        return QStringLiteral("failed");
    case stop_result::given_up:
        return QStringLiteral("given_up");
    }
    return {};
}

QString notification_summary(const stop_news &news)
{
    switch (news.result) {
    case stop_result::stopped:
        // An unsafe sky ended the night: said in the title, where it is seen first.
        return news.limit == QLatin1String("unsafe") ? QStringLiteral("Pavlune: 空が危険なため追尾を停止しました")
                                                     : QStringLiteral("Pavlune: 追尾を停止しました");
    case stop_result::failed:
        return QStringLiteral("Pavlune: 自動停止を送れませんでした");
    case stop_result::given_up:
        return QStringLiteral("Pavlune: 自動停止をあきらめました");
    }
    return {};
}

QString notification_body(const stop_news &news)
{
    // Only the time text is used, without the date; each message writes its own zone label after
    // it.
    const QString at = reading_at(news.at_utc_ms).time_text;
    switch (news.result) {
    case stop_result::stopped: {
        // What ended the night, then the mount's word, confirmed or only sent.
        QString body = QStringLiteral("%1 JST に追尾停止を送りました (%2)。").arg(at, news.link);
        if (!news.limit_words.isEmpty())
            body += QStringLiteral("\n止めた条件: %1").arg(news.limit_words);
        // Unlike reason_told, the mount's word appears here whether or not it confirmed the stop.
        if (!news.mount_said.isEmpty())
            body += QStringLiteral("\n") + news.mount_said;
        return body;
    }
    case stop_result::failed:
        return QStringLiteral("%1 JST に追尾停止を送れませんでした (%2)。架台は追尾を続けているかもしれません。"
                              "5 秒ごとに 10 分間送り直します。\n%3")
            .arg(at, news.link, news.reason);
    case stop_result::given_up:
        return QStringLiteral("10 分間送り直しましたが送れませんでした (%1、最後は %2 JST)。"
                              "架台はまだ追尾を続けているかもしれません。\n%3")
            .arg(news.link, at, news.reason);
    }
    return {};
}

stop_messenger::stop_messenger(QObject *parent) : QObject(parent) {}

// Each running command is waited on in turn, so the longest total wait is the grace period times
// the number still running; one that outlives its wait is only logged here.
stop_messenger::~stop_messenger()
{
    for (const QPointer<child_watch> &p : std::as_const(m_commands)) {
        // A watch already destroyed reads as null through QPointer and is skipped.
        if (!p || p->ended())
            continue;
        qCInfo(lc_notify).noquote() << QStringLiteral("停止後のコマンドの終わりを待ってから終了します (最長 %1 秒)。")
                                           .arg(after_stop_grace_ms / 1000);
        if (!p->wait_for_end(after_stop_grace_ms))
            qCInfo(lc_notify).noquote() << QStringLiteral("停止後のコマンド (プロセス番号 %1) は終わっていませんが、そのまま動き続けます。")
                                               .arg(p->pid());
    }
}

int stop_messenger::running() const
{
    int n = 0;
    for (const QPointer<child_watch> &p : m_commands)
        n += p && !p->ended();
    return n;
}

void stop_messenger::tell(const stop_news &news)
{
    notify(news);
    run_after_stop(news);
}

void stop_messenger::no_notifications(const QString &why)
{
    // Said once: a desktop without a notification service is no fault.
    if (m_said_no_notifications)
        return;
    // The flag is set before logging, so every later failure, whether from the bus or from a
    // reply, stays silent.
    m_said_no_notifications = true;
    // Where the outcome can be read instead: the log, and the window when
    // there is one (a run without a display has none).
    const bool window = QCoreApplication::instance() && QCoreApplication::instance()->inherits("QGuiApplication");
    qCInfo(lc_notify).noquote() << QStringLiteral("デスクトップ通知は出せません (%1)。停止の結果は%2にあります。")
                                       .arg(why, window ? QStringLiteral("記録 (pavlune.log) と画面") : QStringLiteral("記録 (pavlune.log)"));
}

namespace {
// The program's own connection to the desktop session's bus.
const QString session_connection = QStringLiteral("pavlune-session");
}  // namespace

void stop_messenger::notify(const stop_news &news)
{
    // A stop that did not go through stays on the screen until seen.
    queue_notification({notification_summary(news), notification_body(news), news.result != stop_result::stopped,
                        result_name(news.result)});
}

void stop_messenger::warn(const QString &summary, const QString &body)
{
    queue_notification({summary, body, true, QStringLiteral("warning")});
}

void stop_messenger::queue_notification(const notice &n)
{
    // The bus is reached in the background (a session bus that hangs holds
    // nothing of the night); the notices wait for it, in order.
    m_waiting.append(n);
    // While a reach is pending, the notice only joins the queue and bus_reached sends it with the
    // rest.
    if (m_reaching)
        return;
    m_reaching = true;
    // The callback captures this, so the messenger must outlive the reach that reach_bus starts.
    reach_bus(session_bus_address(), session_connection, this, [this](const QString &failure) { bus_reached(failure); });
}

void stop_messenger::bus_reached(const QString &failure)
{
    m_reaching = false;
    // Emptying the queue and clearing m_reaching first means that any notice queued later starts a
    // fresh reach of its own.
    const QList<notice> waiting = std::exchange(m_waiting, {});
    if (!failure.isEmpty()) {
        // On failure, every waiting notice is dropped unsent.
        no_notifications(bus_failure(QStringLiteral("セッションバス"), failure));
        return;
    }
    for (const notice &n : waiting)
        send_notification(n);
}

void stop_messenger::send_notification(const notice &n)
{
    const QString &summary = n.summary;
    const QString &body = n.body;
    const bool urgent = n.urgent;
    const QString what = n.what;
    // Refers by name to the connection that reach_bus opened under session_connection.
    QDBusConnection bus(session_connection);
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    // By the freedesktop notification spec, urgency 2 is critical and 1 is normal.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(urgent ? 2 : 1)));
    hints.insert(QStringLiteral("category"), QStringLiteral("device"));
    // Notify arguments by the spec: app name, replaces-id 0 for a new notice, icon, summary, body,
    // no actions, hints, and an expiry timeout where 0 never expires and -1 uses the server's
    // default.
    call << QStringLiteral("Pavlune") << uint(0) << QStringLiteral("pavlune") << summary << body << QStringList() << hints
         << int(urgent ? 0 : -1);
    // Asked without waiting: the window never hangs on the desktop.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    // what is captured by value because the notice reference may be gone by the time the reply
    // arrives.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, what] {
        watcher->deleteLater();
        // The reply of Notify is the notification's id, which is not kept.
        const QDBusPendingReply<uint> reply = *watcher;
        if (reply.isError()) {
            no_notifications(reply.error().message());
            return;
        }
        qCInfo(lc_notify).noquote() << QStringLiteral("デスクトップに通知しました (%1)").arg(what);
    });
}

void stop_messenger::run_after_stop(const stop_news &news)
{
    // A blank or all-whitespace command line means no command.
    if (m_after_stop.trimmed().isEmpty())
        return;
    // Quotes group words with no shell involved, so `tell.sh "night over"` becomes two words.
    const QStringList words = QProcess::splitCommand(m_after_stop);
    if (words.isEmpty())
        return;
    child_launch launch;
    // A first word with a slash is used as a path; otherwise it is looked up on PATH, and an empty
    // result means it was not found.
    launch.program = words.first().contains(QLatin1Char('/')) ? words.first() : QStandardPaths::findExecutable(words.first());
    launch.arguments = words.mid(1);
    // Only the file name part is kept, so /usr/local/bin/tell.sh gives tell.sh.
    launch.name = QFileInfo(words.first()).fileName();
    launch.environment = {QStringLiteral("PAVLUNE_RESULT=") + result_name(news.result),
                          QStringLiteral("PAVLUNE_STOP_TIME=") + japan_time(news.at_utc_ms),
                          QStringLiteral("PAVLUNE_LINK=") + news.link, QStringLiteral("PAVLUNE_REASON=") + reason_told(news),
                          QStringLiteral("PAVLUNE_LIMIT=") + news.limit};
    const QString result = result_name(news.result);
    // Preset message for a program that was not found; the same string is also handed to
    // start_child.
    QString why = QStringLiteral("プログラム「%1」が見つかりません").arg(words.first());
    child_watch *watch = launch.program.isEmpty() ? nullptr : start_child(launch, this, &why);
    if (!watch) {
        qCWarning(lc_notify).noquote() << QStringLiteral("停止後のコマンドを起動できません (%1): %2").arg(result, why);
        return;
    }
    connect(watch, &child_watch::ended_with, this, [result](const child_end &end) {
        // A negative exit code counts as an abnormal end, and end.how says how it ended.
        if (end.exit_code < 0)
            qCWarning(lc_notify).noquote() << QStringLiteral("停止後のコマンドが異常終了しました (%1、%2)").arg(result, end.how);
        else
            qCInfo(lc_notify).noquote() << QStringLiteral("停止後のコマンドが終了しました (%1、終了状態 %2)").arg(result).arg(end.exit_code);
    });
    // Drops the entries whose watches are gone, so the list does not grow with every stop.
    m_commands.removeAll(nullptr);
    m_commands.append(watch);
    qCInfo(lc_notify).noquote() << QStringLiteral("停止後のコマンドを起動しました (%1、プロセス番号 %2): 「%3」")
                                       .arg(result)
                                       .arg(watch->pid())
                                       .arg(m_after_stop);
}

}  // namespace pavlune
