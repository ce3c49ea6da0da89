#include "inhibit/sleep_inhibitor.h"

#include "nightlog/log.h"
#include "notify/bus_reach.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>

#include <unistd.h>

namespace pavlune {

namespace {

// How long logind may take to answer before the lock counts as unavailable;
// the window never waits for it.
constexpr int answer_timeout_ms = 5000;

// logind's refusal in the user's words.
QString refusal_reason(const QDBusError &error)
{
    switch (error.type()) {
    case QDBusError::ServiceUnknown:
        return QStringLiteral("systemd-logind が動いていません");
    case QDBusError::NoReply:
    case QDBusError::Timeout:
        return QStringLiteral("systemd-logind が応答しません");
    case QDBusError::AccessDenied:
        return QStringLiteral("systemd-logind に許可されませんでした: %1").arg(error.message());
    default:
        return QStringLiteral("systemd-logind がエラーを返しました: %1 %2").arg(error.name(), error.message());
    }
}

}  // namespace

sleep_inhibitor::sleep_inhibitor(QObject *parent)
    : QObject(parent),
      m_connection_name(QStringLiteral("pavlune-sleep-%1").arg(reinterpret_cast<quintptr>(this), 0, 16))
{
}

sleep_inhibitor::~sleep_inhibitor()
{
    release();
    delete m_pending;
    // Only a connection that was made is let go: one still being made is
    // its thread's, which the program's end waits for (a bounded time).
    if (m_connected)
        QDBusConnection::disconnectFromBus(m_connection_name);
}

void sleep_inhibitor::hold()
{
    m_wanted = true;
    if (held() || m_pending || m_reaching)
        return;
    // A connection of its own, made in the background at the first arming
    // (a system bus that hangs holds nothing of the night); one that failed
    // is made anew at a later arming.
    m_reaching = true;
    reach_bus(system_bus_address(), m_connection_name, this, [this](const QString &failure) {
        m_reaching = false;
        if (!failure.isEmpty()) {
            if (m_wanted)
                report_unavailable(bus_failure(QStringLiteral("システムバス"), failure));
            return;
        }
        m_connected = true;
        if (m_wanted)
            ask();
    });
}

void sleep_inhibitor::ask()
{
    const QDBusConnection bus(m_connection_name);
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep:idle") << QStringLiteral("Pavlune") << QStringLiteral("追尾停止タイマー実行中")
         << QStringLiteral("block");
    m_pending = new QDBusPendingCallWatcher(bus.asyncCall(call, answer_timeout_ms), this);
    connect(m_pending, &QDBusPendingCallWatcher::finished, this, &sleep_inhibitor::answered);
}

void sleep_inhibitor::release()
{
    m_wanted = false;
    if (m_fd < 0)
        return;
    ::close(m_fd);
    m_fd = -1;
    qCInfo(lc_sleep).noquote() << "スリープ防止を解除しました";
}

void sleep_inhibitor::answered(QDBusPendingCallWatcher *call)
{
    m_pending = nullptr;
    call->deleteLater();
    QDBusPendingReply<QDBusUnixFileDescriptor> reply = *call;
    if (reply.isError()) {
        if (m_wanted)
            report_unavailable(refusal_reason(reply.error()));
        return;
    }
    // Taken out of the reply, so closing it here is the only close.
    const int fd = reply.value().takeFileDescriptor();
    if (fd < 0) {
        if (m_wanted)
            report_unavailable(QStringLiteral("systemd-logind の返事にファイル記述子がありません"));
        return;
    }
    if (!m_wanted) {
        // Disarmed while the answer was on its way.
        ::close(fd);
        return;
    }
    m_fd = fd;
    qCInfo(lc_sleep).noquote() << "スリープ防止を開始しました(systemd-logind)";
}

void sleep_inhibitor::report_unavailable(const QString &reason)
{
    if (m_reported)
        return;
    m_reported = true;
    const QString note = QStringLiteral("スリープ防止が使えません(%1)。タイマー実行中にコンピューターがスリープすると"
                                        "自動停止は行われません。電源の設定で自動スリープを切ってください。")
                             .arg(reason);
    qCInfo(lc_sleep).noquote() << note;
    emit unavailable(note);
}

}  // namespace pavlune
