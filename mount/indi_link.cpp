#include "mount/indi_link.h"

#include "mount/indi_client.h"
#include "mount/indi_common.h"
#include "mount/indi_worker.h"
#include "nightlog/log.h"
#include "sky/precession.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace pavlune {

using namespace indi_names;

namespace {

QString command_name(quint8 mode_byte)
{
    return mode_byte == tracking_off ? QStringLiteral("追尾停止") : QStringLiteral("追尾開始");
}

QString wanted_element(quint8 mode_byte)
{
    return mode_byte == tracking_off ? QStringLiteral("TRACK_OFF") : QStringLiteral("TRACK_ON");
}

// What the server said about a command: its warnings and errors since the
// command was sent, otherwise its last message.
QString server_words(const QStringList &messages)
{
    QStringList serious;
    for (const QString &m : messages) {
        if (m.startsWith(QLatin1String("[WARNING]")) || m.startsWith(QLatin1String("[ERROR]")))
            serious << m;
    }
    if (!serious.isEmpty())
        return serious.join(QStringLiteral(" / "));
    if (!messages.isEmpty())
        return messages.last();
    return QStringLiteral("(サーバーからのメッセージはありません)");
}

}  // namespace

indi_link::indi_link(const indi_address &server, const QString &device, QObject *parent)
    : tracking_link(parent), m_server(server), m_device(device)
{
    m_deadline = new QTimer(this);
    m_deadline->setSingleShot(true);
    connect(m_deadline, &QTimer::timeout, this, &indi_link::command_timed_out);
    m_park_deadline = new QTimer(this);
    m_park_deadline->setSingleShot(true);
    connect(m_park_deadline, &QTimer::timeout, this, &indi_link::park_timed_out);
    m_check_deadline = new QTimer(this);
    m_check_deadline->setSingleShot(true);
    connect(m_check_deadline, &QTimer::timeout, this, [this] { look_at_checks(true); });
    m_first_answer = new QTimer(this);
    m_first_answer->setSingleShot(true);
    m_first_answer->setInterval(ping_interval_ms / 2);
    connect(m_first_answer, &QTimer::timeout, this, &indi_link::update_status);
    // Started at each answer: a link that answers is never woken by it.
    m_watch = new QTimer(this);
    m_watch->setSingleShot(true);
    connect(m_watch, &QTimer::timeout, this, &indi_link::watch_connection);

    m_thread = new QThread;
    m_address_problem = indi_address_problem(server);
    m_thread->setObjectName(QStringLiteral("INDI link"));
    m_worker = new indi_worker(this, server, device);
    m_worker->moveToThread(m_thread);
    m_thread->start();
    if (!m_address_problem.isEmpty()) {
        // Never tried: the label says the server cannot be reached, and
        // every check and command says why.
        qCWarning(lc_mount).noquote() << m_address_problem;
        m_state = link_state::down;
        QMetaObject::invokeMethod(this, [this] { update_status(); }, Qt::QueuedConnection);
        return;
    }
    QMetaObject::invokeMethod(m_worker, [w = m_worker] { w->start(); }, Qt::QueuedConnection);
    qCInfo(lc_mount).noquote() << QStringLiteral("%1 に接続します").arg(description());
}

indi_link::~indi_link()
{
    QMetaObject::invokeMethod(m_worker, [w = m_worker] { w->shutdown(); }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete m_worker;
    delete m_thread;
}

QString indi_link::description() const
{
    return QStringLiteral("INDI: %1 @ %2").arg(m_device, server_text());
}

QString indi_link::not_ready() const
{
    if (!m_address_problem.isEmpty())
        return m_address_problem;
    if (m_state == link_state::silent)
        return QStringLiteral("INDI サーバー %1 は接続を受け付けましたが、INDI で応答しません。"
                              "ホスト名とポート番号が INDI サーバーのものか、サーバーが止まっていないか確かめてください。")
            .arg(server_text());
    if (!server_up() && !m_unreachable_why.isEmpty())
        return QStringLiteral("INDI サーバー %1 に接続できていません (%2 秒ごとに接続し直しています)。%3")
            .arg(server_text())
            .arg(reconnect_interval_ms / 1000)
            .arg(m_unreachable_why);
    if (!server_up())
        return QStringLiteral("INDI サーバー %1 に接続できていません (%2 秒ごとに接続し直しています)。"
                              "サーバーが動いているか、ホスト名とポート番号を確かめてください。")
            .arg(server_text())
            .arg(reconnect_interval_ms / 1000);
    if (!device_seen())
        return QStringLiteral("INDI サーバー %1 に装置「%2」がありません。"
                              "装置名を確かめるか、サーバーでその架台のドライバーを動かしてください。")
            .arg(server_text(), m_device);
    return {};
}

QString indi_link::tracking_problem() const
{
    // A device that can park but has no tracking switch (the LX200 family)
    // is still of use: the night parks it instead.
    if (!device_connected() || m_track_defined)
        return {};
    return QStringLiteral("INDI サーバー %1 の装置「%2」には追尾の入切 (TELESCOPE_TRACK_STATE) がありません。"
                          "%3")
        .arg(server_text(), m_device,
             m_park_defined ? QStringLiteral("この架台は「停止の代わりにパーク」で止めてください。")
                            : QStringLiteral("追尾を止められる架台のドライバーか確かめてください。"));
}

QString indi_link::check()
{
    // Does not wait: what was last heard, and how long ago. A server that
    // has not answered its pings for a while is said to be silent, though
    // the connection is not dropped until silence_limit_ms.
    if (answered() && m_last_answer.elapsed() > ping_interval_ms + live_check_limit_ms)
        return QStringLiteral("INDI サーバー %1 から %2 秒応答がありません。"
                              "サーバーが止まっていないか、ネットワークがつながっているか確かめてください。")
            .arg(server_text())
            .arg(m_last_answer.elapsed() / 1000);
    const QString reason = not_ready();
    if (!reason.isEmpty())
        return reason;
    if (!device_connected()) {
        if (!m_connect_requested)
            ask_device_to_connect();
        return QStringLiteral("INDI サーバー %1 の装置「%2」が架台につながっていません。"
                              "接続を頼んであります。架台の電源とケーブルを確かめ、少し待ってからもう一度試してください。")
            .arg(server_text(), m_device);
    }
    return {};
}

void indi_link::begin_check(bool)
{
    m_checks.enqueue(m_commands_given);
    look_at_checks();
}

void indi_link::look_at_checks(bool time_up)
{
    while (!m_checks.isEmpty()) {
        if (!m_check_started) {
            // Not what was last heard, which may be the word of a server
            // that has since frozen or a network that has since died: a
            // fresh answer.
            m_check_started = true;
            m_check_answers = m_answers;
            time_up = false;
            if (server_up()) {
                QMetaObject::invokeMethod(m_worker, [w = m_worker] { w->ping(); }, Qt::QueuedConnection);
                if (m_state == link_state::device_there)
                    ask_device_to_connect();
                m_check_deadline->start(live_check_limit_ms);
            }
        }
        // A device without a tracking switch (one that only parks) is
        // known so once the whole time has passed: its properties come one
        // by one after it connects.
        const bool answered = !server_up()
                           || (m_answers > m_check_answers && (!device_seen() || (device_connected() && m_track_defined)));
        if (!answered && !time_up)
            break;
        m_check_deadline->stop();
        m_check_started = false;
        m_checks_done.enqueue({m_checks.dequeue(), live_check_result(m_check_answers)});
    }
    report_checks();
}

QString indi_link::live_check_result(int answers_at_start) const
{
    if (server_up() && m_answers == answers_at_start)
        return QStringLiteral("INDI サーバー %1 が %2 秒以内に応答しませんでした。"
                              "サーバーが止まっていないか、ネットワークがつながっているか確かめてください。")
            .arg(server_text())
            .arg(live_check_limit_ms / 1000);
    const QString reason = not_ready();
    if (!reason.isEmpty())
        return reason;
    if (!device_connected())
        return QStringLiteral("INDI サーバー %1 の装置「%2」が %3 秒以内に架台につながりませんでした。"
                              "接続を頼んであります。架台の電源とケーブルを確かめ、少し待ってからもう一度試してください。")
            .arg(server_text(), m_device)
            .arg(live_check_limit_ms / 1000);
    return {};
}

void indi_link::report_checks()
{
    while (!m_checks_done.isEmpty() && m_checks_done.head().after_commands <= m_commands_reported) {
        const QString problem = m_checks_done.dequeue().problem;
        // From the event loop, never from inside begin_check(): the night
        // may check again from its handler. Dropped if the link is gone.
        QMetaObject::invokeMethod(this, [this, problem] { emit checked(problem, QString()); }, Qt::QueuedConnection);
    }
}

void indi_link::state_changed()
{
    look_at_checks();
    emit reports_changed();
}

void indi_link::send(quint8 mode_byte)
{
    ++m_commands_given;
    m_waiting.enqueue(mode_byte);
    start_next();
}

void indi_link::start_next()
{
    while (!m_current && !m_waiting.isEmpty()) {
        m_current = command{m_waiting.dequeue(), false, 0, {}, m_clock()};
        const QString reason = not_ready();
        if (!reason.isEmpty()) {
            finish(reason);
            continue;
        }
        if (device_connected() && m_track_defined) {
            send_switch();
        } else if (const QString problem = tracking_problem(); !problem.isEmpty()) {
            finish(problem);
        } else {
            // Connected to its hardware first; the switch goes once the
            // device shows TELESCOPE_TRACK_STATE.
            ask_device_to_connect();
            m_deadline->start(device_connect_limit_ms);
        }
    }
}

void indi_link::ask_device_to_connect()
{
    if (device_connected())
        return;
    m_connect_requested = true;
    qCInfo(lc_mount).noquote() << QStringLiteral("%1: 装置を架台に接続するよう頼みます (CONNECTION)").arg(description());
    QMetaObject::invokeMethod(m_worker, [w = m_worker] {
        w->send_switch(QString::fromLatin1(connection_property), QStringLiteral("CONNECT"), QStringLiteral("DISCONNECT"));
    }, Qt::QueuedConnection);
}

void indi_link::send_switch()
{
    m_current->switch_sent = true;
    m_current->answers_at_send = m_answers;
    m_current->at_utc_ms = m_clock();
    const quint8 mode_byte = m_current->mode_byte;
    // A stop sent to a mount that says it is not tracking: whatever it
    // answers, nothing is left to stop (some drivers answer Alert to a
    // command that changes nothing).
    m_current->was_off = mode_byte == tracking_off && m_track_on == QLatin1String("TRACK_OFF") && m_track_state != IPS_BUSY;
    const QString on = wanted_element(mode_byte);
    const QString off = mode_byte == tracking_off ? QStringLiteral("TRACK_ON") : QStringLiteral("TRACK_OFF");
    qCInfo(lc_mount).noquote() << QStringLiteral("%1: %2 (%3 %4)").arg(description(), command_name(mode_byte),
                                                                         QLatin1String(track_property), on);
    QMetaObject::invokeMethod(m_worker, [w = m_worker, on, off] {
        w->send_switch(QString::fromLatin1(track_property), on, off);
    }, Qt::QueuedConnection);
    m_deadline->start(command_limit_ms);
}

void indi_link::judge_reply(const QString &on_element, int state)
{
    // The device's answer to the switch. INDI telescopes report tracking
    // under way as Busy with TRACK_ON, tracking stopped as Idle or Ok with
    // TRACK_OFF; Busy with TRACK_OFF is a stop still under way. Alert, or
    // the other element on and not Busy, is a refusal.
    const quint8 mode_byte = m_current->mode_byte;
    const QString wanted = wanted_element(mode_byte);
    if (m_current->was_off && on_element == wanted && state != IPS_BUSY) {
        finish({}, true);
        return;
    }
    if (state == IPS_ALERT || (on_element != wanted && state != IPS_BUSY)) {
        const QString said = server_words(m_current->messages);
        finish(QStringLiteral("INDI サーバー %1 の装置「%2」が%3を受け付けませんでした (%4 %5): %6\n"
                              "架台の状態 (パーク中でないか、エラーがないか) を確かめてください。")
                   .arg(server_text(), m_device, command_name(mode_byte), on_element.isEmpty() ? QStringLiteral("-") : on_element,
                        indi_state_name(state), said));
        return;
    }
    if (on_element == wanted && !(mode_byte == tracking_off && state == IPS_BUSY))
        finish({});
}

void indi_link::command_timed_out()
{
    if (!m_current)
        return;
    const quint8 mode_byte = m_current->mode_byte;
    if (!m_current->switch_sent) {
        finish(QStringLiteral("INDI サーバー %1 の装置「%2」が %3 秒以内に架台につながらないか、追尾の入切 (TELESCOPE_TRACK_STATE) を示さず、%4を送れませんでした。"
                              "架台の電源とケーブル、ドライバーの設定を確かめてください。")
                   .arg(server_text(), m_device)
                   .arg(device_connect_limit_ms / 1000)
                   .arg(command_name(mode_byte)));
        return;
    }
    // Nothing at all from the server since the switch went, not even an
    // answer to a ping: the connection is dead, whatever its socket says.
    const bool silent = m_answers == m_current->answers_at_send;
    // A driver that says nothing to a stop that changes nothing, on a
    // connection that is alive: the mount still reports tracking off.
    if (m_current->was_off && !silent && m_track_on == QLatin1String("TRACK_OFF")) {
        finish({}, true);
        return;
    }
    const QString said = m_current->messages.isEmpty() ? QString()
                                                       : QStringLiteral(" サーバーのメッセージ: ") + server_words(m_current->messages);
    finish(QStringLiteral("INDI サーバー %1 の装置「%2」から %3 秒以内に%4の完了が届きませんでした (TELESCOPE_TRACK_STATE: %5 %6)。%7\n"
                          "架台が追尾を止めたか、INDI の画面で確かめてください。")
               .arg(server_text(), m_device)
               .arg(command_limit_ms / 1000)
               .arg(command_name(mode_byte), m_track_on.isEmpty() ? QStringLiteral("-") : m_track_on,
                    indi_state_name(m_track_state), said));
    if (silent)
        drop_connection(QStringLiteral("%1の答えも、生存確認の答えもありません").arg(command_name(mode_byte)));
}

void indi_link::finish(const QString &failure, bool already_off)
{
    const quint8 mode_byte = m_current->mode_byte;
    // The time the command went to the server (the time the stop is told
    // at), whether its answer came or it was given up.
    const qint64 at = m_current->at_utc_ms;
    m_current.reset();
    m_deadline->stop();
    if (already_off)
        qCInfo(lc_mount).noquote() << QStringLiteral("%1: %2 完了 (架台はすでに追尾を止めていました)").arg(description(), command_name(mode_byte));
    else if (failure.isEmpty())
        qCInfo(lc_mount).noquote() << QStringLiteral("%1: %2 完了").arg(description(), command_name(mode_byte));
    else
        qCWarning(lc_mount).noquote() << QStringLiteral("%1: %2 失敗: %3").arg(description(), command_name(mode_byte), failure);
    // Always delivered from the event loop, never from inside send(): the
    // window may send again from its handler.
    // The mount's word goes with the report, read in its handler.
    const mount_reply word = already_off ? mount_reply{mount_reply::kind::already, QStringLiteral("すでに停止していました")}
                                        : mount_reply{};
    report_sent(mode_byte, failure, at, word);
    // Copies of the same command given while this one was under way (the
    // automatic stop's tries while the link was down) are not sent again
    // one after the other: this one's result is theirs.
    while (!m_waiting.isEmpty() && m_waiting.head() == mode_byte) {
        m_waiting.dequeue();
        report_sent(mode_byte, failure, at, word);
    }
    state_changed();
}

void indi_link::report_sent(quint8 mode_byte, const QString &failure, qint64 at, const mount_reply &word)
{
    QMetaObject::invokeMethod(this, [this, mode_byte, failure, at, word] {
        m_reply = word;
        // The checks it held back are said after it: from the event loop.
        ++m_commands_reported;
        report_checks();
        emit sent(mode_byte, failure, at);
    }, Qt::QueuedConnection);
}

void indi_link::server_connected(int generation)
{
    if (stale(generation))
        return;
    connect_when_back(QStringLiteral("INDI サーバーにつなぎ直しました"));
    clear_device();
    m_generation = generation;
    m_state = link_state::silent;
    m_unreachable_why.clear();
    m_last_answer.start();
    m_watch->start(silence_limit_ms);
    m_connect_requested = false;
    // Connected is said once the server answers in INDI (its first answer,
    // below); a peer that stays silent is said to be no connection.
    m_first_answer->start();
    update_status();
}

void indi_link::server_unreachable(int generation, const QString &why)
{
    if (stale(generation))
        return;
    const bool first = m_state == link_state::untried;
    m_generation = generation;
    m_state = link_state::down;
    const bool new_reason = why != m_unreachable_why;
    m_unreachable_why = why;
    if (first || new_reason)
        qCWarning(lc_mount).noquote() << QStringLiteral("INDI サーバー %1 に接続できません。%2%3 秒ごとに接続し直します")
                                             .arg(server_text(), why.isEmpty() ? QString() : why)
                                             .arg(reconnect_interval_ms / 1000);
    update_status();
}

void indi_link::server_lost(int generation)
{
    if (stale(generation))
        return;
    connect_when_back(QStringLiteral("INDI サーバーとの接続が切れていました"));
    clear_device();
    m_state = link_state::down;
    qCWarning(lc_mount).noquote() << QStringLiteral("INDI サーバー %1 との接続が切れました。%2 秒ごとに接続し直します")
                                         .arg(server_text())
                                         .arg(reconnect_interval_ms / 1000);
    fail_current_for_lost_server();
}

void indi_link::fail_current_for_lost_server()
{
    if (m_parking)
        finish_park(QStringLiteral("INDI サーバー %1 との接続がパークの途中で切れました").arg(server_text()));
    if (m_current)
        finish(QStringLiteral("INDI サーバー %1 との接続が%2の途中で切れました。架台が追尾を止めたかどうかはわかりません。"
                              "サーバーと架台を確かめてください。")
                   .arg(server_text(), command_name(m_current->mode_byte)));
    update_status();
    start_next();
}

void indi_link::device_present(int generation, bool present)
{
    if (stale(generation))
        return;
    heard();
    if (!present) {
        // A driver that ended (killed, crashed) and that the server starts
        // again comes back disconnected from its mount: nobody chose that,
        // so the device is connected again when it is back.
        connect_when_back(QStringLiteral("ドライバーの再起動"));
        clear_device();
        qCWarning(lc_mount).noquote() << QStringLiteral("%1: 装置がなくなりました").arg(description());
        m_state = link_state::no_device;
    } else {
        m_state = std::max(m_state, link_state::device_there);
    }
    update_status();
}

void indi_link::switch_changed(int generation, const QString &property, const QString &on_element, int state,
                               bool defined)
{
    if (stale(generation))
        return;
    heard();
    m_state = std::max(m_state, link_state::device_there);
    if (property == QLatin1String(connection_property)) {
        // CONNECT and Busy is a connection under way; Alert, one that failed.
        const bool connected = defined && on_element == QLatin1String("CONNECT") && state != IPS_BUSY
                            && state != IPS_ALERT;
        m_state = connected ? link_state::device_connected : link_state::device_there;
        // A device another client disconnected stays so: it is asked to
        // connect only when a command or an arming needs it. One that came
        // back from a driver's restart is connected again.
        if (defined && !m_connect_on_return.isEmpty() && on_element == QLatin1String("DISCONNECT")) {
            qCInfo(lc_mount).noquote() << QStringLiteral("%1: 装置が戻りました (%2)").arg(description(), m_connect_on_return);
            m_connect_on_return.clear();
            ask_device_to_connect();
        } else if (device_connected()) {
            m_connect_on_return.clear();
        }
    } else if (property == QLatin1String(abort_property)) {
        m_abort_defined = defined;
    } else if (property == QLatin1String(park_property)) {
        m_park_defined = defined;
        m_park_on = defined ? on_element : QString();
        m_park_state = state;
        if (m_parking && defined)
            judge_park(on_element, state);
    } else {
        m_track_defined = defined;
        m_track_on = defined ? on_element : QString();
        m_track_state = state;
        if (m_current && m_current->switch_sent && defined)
            judge_reply(on_element, state);
    }
    // A command waiting for the device to connect goes now, or fails when
    // the connected device has no tracking switch.
    if (m_current && !m_current->switch_sent && device_connected() && m_track_defined) {
        send_switch();
    }
    update_status();
    start_next();
    state_changed();
}

void indi_link::device_message(int generation, const QString &text)
{
    if (stale(generation))
        return;
    qCInfo(lc_mount).noquote() << QStringLiteral("%1: %2").arg(description(), text);
    if (m_current && m_current->switch_sent)
        m_current->messages << text;
    if (m_parking)
        m_park_messages << text;
}

void indi_link::coordinates_changed(int generation, bool j2000, double ra_hours, double dec_degrees, int state,
                                    bool defined)
{
    if (stale(generation))
        return;
    coordinates &c = j2000 ? m_j2000 : m_eod;
    c.defined = defined;
    c.state = state;
    if (defined)
        c.values = mount_pointing{ra_hours, dec_degrees};
    emit reports_changed();
}

void indi_link::site_changed(int generation, double latitude, double longitude, bool defined)
{
    if (stale(generation))
        return;
    if (defined && latitude >= -90 && latitude <= 90)
        m_latitude = latitude;
    else
        m_latitude.reset();
    if (defined && std::isfinite(longitude) && longitude >= -360 && longitude <= 360)
        m_longitude = std::remainder(longitude, 360.0);  // east, -180 to 180 as the program keeps it
    else
        m_longitude.reset();
    emit reports_changed();
}

std::optional<double> indi_link::site_longitude() const
{
    if (!device_connected())
        return std::nullopt;
    return m_longitude;
}

QString indi_link::pointing_source() const
{
    if (!using_j2000())
        return {};
    return QStringLiteral("J2000 の向き (EQUATORIAL_COORD) をその日の分点に換算");
}

QString indi_link::arming_note() const
{
    QString note;
    if (device_connected() && m_track_on == QLatin1String("TRACK_OFF") && m_track_state != IPS_BUSY)
        note += QStringLiteral("、架台はすでに追尾を止めています");
    if (device_connected() && using_j2000())
        note += QStringLiteral("、望遠鏡の向きは ") + pointing_source();
    return note;
}

std::optional<double> indi_link::site_latitude() const
{
    if (!device_connected())
        return std::nullopt;
    return m_latitude;
}

std::optional<mount_pointing> indi_link::pointing() const
{
    if (!pointing_problem().isEmpty())
        return std::nullopt;
    const coordinates &c = coordinates_used();
    if (!using_j2000())
        return c.values;
    // The catalogue's frame brought to the mean equinox of now, the frame
    // of the program's sidereal time, as a place of date would be.
    const double jd = double(m_clock()) / 86400000.0 + 2440587.5;
    const equatorial of_date = of_date_from_j2000({c.values->ra_hours, c.values->dec_degrees}, jd);
    return mount_pointing{of_date.ra_hours, of_date.dec_degrees};
}

QString indi_link::pointing_problem() const
{
    if (const QString reason = not_ready(); !reason.isEmpty())
        return reason;
    if (!device_connected())
        return device_not_connected();
    const coordinates &c = coordinates_used();
    if (!c.defined || !c.values)
        return QStringLiteral("INDI サーバー %1 の装置「%2」は望遠鏡の向き (EQUATORIAL_EOD_COORD、EQUATORIAL_COORD) を知らせていません")
            .arg(server_text(), m_device);
    if (c.state == IPS_ALERT)
        return QStringLiteral("INDI サーバー %1 の装置「%2」が望遠鏡の向きをエラー (Alert) と知らせています")
            .arg(server_text(), m_device);
    // The coordinates reported on the way are where the slew passes, not
    // where the telescope will track: nothing is judged on them.
    if (c.state == IPS_BUSY)
        return QStringLiteral("望遠鏡は移動中です (INDI サーバー %1 の装置「%2」が向きを Busy と知らせています)")
            .arg(server_text(), m_device);
    return {};
}

bool indi_link::slewing() const
{
    const coordinates &c = coordinates_used();
    return not_ready().isEmpty() && device_connected() && c.defined && c.values && c.state == IPS_BUSY;
}

QString indi_link::device_not_connected() const
{
    return QStringLiteral("INDI サーバー %1 の装置「%2」が架台につながっていません").arg(server_text(), m_device);
}

bool indi_link::can_park() const
{
    return not_ready().isEmpty() && device_connected() && m_park_defined;
}

void indi_link::park()
{
    if (m_parking)
        return;  // the park under way answers for this one too
    if (!can_park()) {
        const QString reason = not_ready();
        finish_park(!reason.isEmpty()      ? reason
                    : !device_connected() ? device_not_connected()
                                          : QStringLiteral("INDI サーバー %1 の装置「%2」にはパーク (TELESCOPE_PARK) がありません")
                                                .arg(server_text(), m_device));
        return;
    }
    m_parking = true;
    m_park_messages.clear();
    m_park_asked_ms = m_clock();
    m_park_ended_ms = 0;
    qCInfo(lc_mount).noquote() << QStringLiteral("%1: パーク (%2 PARK)").arg(description(), QLatin1String(park_property));
    QMetaObject::invokeMethod(m_worker, [w = m_worker] {
        w->send_switch(QString::fromLatin1(park_property), QStringLiteral("PARK"), QStringLiteral("UNPARK"));
    }, Qt::QueuedConnection);
    m_park_deadline->start(m_park_limit_ms);
}

void indi_link::judge_park(const QString &on_element, int state)
{
    // Parking is Busy, for as long as the slew to the park position lasts;
    // parked is PARK and Ok. Anything else is a refusal: Alert, UNPARK, or
    // Idle (a driver asked to park while it parks aborts the park).
    if (on_element == QLatin1String("PARK") && state == IPS_OK) {
        finish_park({});
        return;
    }
    if (state != IPS_BUSY)
        finish_park(QStringLiteral("INDI サーバー %1 の装置「%2」がパークを受け付けませんでした (%3 %4): %5")
                        .arg(server_text(), m_device, on_element.isEmpty() ? QStringLiteral("-") : on_element,
                             indi_state_name(state), server_words(m_park_messages)));
}

void indi_link::park_timed_out()
{
    if (!m_parking)
        return;
    // A park that has not ended may be a mount slewing on against a wall or
    // a cable: its motion is ended before anything else is sent.
    const bool can_abort = m_abort_defined && server_up();
    if (can_abort) {
        qCWarning(lc_mount).noquote() << QStringLiteral("%1: パークが終わらないので動きを止めます (%2 ABORT)")
                                             .arg(description(), QLatin1String(abort_property));
        QMetaObject::invokeMethod(m_worker, [w = m_worker] {
            w->press_switch(QString::fromLatin1(abort_property), QStringLiteral("ABORT"));
        }, Qt::QueuedConnection);
    }
    finish_park(QStringLiteral("INDI サーバー %1 の装置「%2」が %3 秒以内にパークを終えず、%4 (TELESCOPE_PARK: %5 %6)。")
                    .arg(server_text(), m_device)
                    .arg(m_park_limit_ms / 1000.0)
                    .arg(can_abort ? QStringLiteral("動きを止めるよう送りました (%1)").arg(QLatin1String(abort_property))
                                   : QStringLiteral("動きを止める %1 がこの装置にはありません").arg(QLatin1String(abort_property)),
                         m_park_on.isEmpty() ? QStringLiteral("-") : m_park_on, indi_state_name(m_park_state)));
}

void indi_link::finish_park(const QString &failure)
{
    m_parking = false;
    m_park_deadline->stop();
    m_park_ended_ms = m_clock();
    if (failure.isEmpty())
        qCInfo(lc_mount).noquote() << QStringLiteral("%1: パーク完了").arg(description());
    else
        qCWarning(lc_mount).noquote() << QStringLiteral("%1: パーク失敗: %2").arg(description(), failure);
    QMetaObject::invokeMethod(this, [this, failure] { emit parked(failure); }, Qt::QueuedConnection);
}

void indi_link::server_answered(int generation)
{
    if (stale(generation))
        return;
    ++m_answers;
    m_last_answer.start();
    m_watch->start(silence_limit_ms);
    if (m_state == link_state::silent) {
        heard();
        update_status();
    }
    state_changed();
}

void indi_link::heard()
{
    if (m_state != link_state::silent)
        return;
    m_state = link_state::no_device;
    m_first_answer->stop();
    qCInfo(lc_mount).noquote() << QStringLiteral("INDI サーバー %1 に接続しました").arg(server_text());
}

void indi_link::watch_connection()
{
    if (!server_up())
        return;
    // A coarse timer may come a little early.
    if (const qint64 left = silence_limit_ms - m_last_answer.elapsed(); left > 0) {
        m_watch->start(int(left));
        return;
    }
    drop_connection(answered() ? QStringLiteral("%1 秒間応答がありません").arg(silence_limit_ms / 1000)
                               : QStringLiteral("接続から %1 秒たっても INDI で応答しません").arg(silence_limit_ms / 1000));
}

void indi_link::drop_connection(const QString &why)
{
    if (!server_up())
        return;
    const int generation = m_generation;
    clear_device();
    m_state = link_state::down;
    qCWarning(lc_mount).noquote() << QStringLiteral("INDI サーバー %1: %2。接続を切って、つなぎ直します")
                                         .arg(server_text(), why);
    QMetaObject::invokeMethod(m_worker, [w = m_worker, generation] { w->reconnect(generation); },
                              Qt::QueuedConnection);
    fail_current_for_lost_server();
}

void indi_link::message_too_long(int generation, quint64 bytes)
{
    if (stale(generation))
        return;
    // From the worker's thread, it may come before the client's word that
    // the connection is made: that word then comes stale.
    m_generation = generation;
    qCWarning(lc_mount).noquote() << QStringLiteral("INDI サーバー %1 から %2 バイトを超えても終わらないメッセージが届きました (%3 バイト)。"
                                                    "接続を切って、%4 秒後につなぎ直します")
                                         .arg(server_text())
                                         .arg(message_limit_bytes)
                                         .arg(bytes)
                                         .arg(reconnect_interval_ms / 1000);
    clear_device();
    m_state = link_state::down;
    fail_current_for_lost_server();
}

void indi_link::reconnect()
{
    drop_connection(QStringLiteral("つなぎ直しを求められました"));
}

void indi_link::connect_when_back(const QString &why)
{
    if (device_connected() && m_connect_on_return.isEmpty())
        m_connect_on_return = why;
}

void indi_link::clear_device()
{
    m_eod.defined = false;
    m_eod.state = IPS_IDLE;
    m_j2000.defined = false;
    m_j2000.state = IPS_IDLE;
    m_latitude.reset();
    m_longitude.reset();
    m_abort_defined = false;
    m_park_defined = false;
    m_park_on.clear();
    m_park_state = IPS_IDLE;
    m_track_defined = false;
    m_track_on.clear();
    m_track_state = IPS_IDLE;
}

void indi_link::update_status()
{
    mount_state state;
    if (m_state == link_state::silent && m_first_answer->isActive())
        state = m_state_seen;  // its first answer is due within moments
    else if (!answered())
        state = m_state == link_state::untried ? mount_state::unheard : mount_state::no_connection;
    else if (!device_seen())
        state = mount_state::no_device;
    else if (!device_connected())
        state = mount_state::not_connected;
    else if (m_track_on == QLatin1String("TRACK_ON"))
        state = mount_state::tracking;
    else if (m_track_on == QLatin1String("TRACK_OFF"))
        state = mount_state::stopped;
    else
        state = mount_state::unknown;
    // A server lost or a device gone ends the check under way at once.
    look_at_checks();
    if (state == m_state_seen)
        return;
    m_state_seen = state;
    qCInfo(lc_mount).noquote() << QStringLiteral("%1: %2").arg(description(), mount_state_word(state));
    emit status_reported(state);
}

}  // namespace pavlune
