#include "night/night_core.h"

#include "control/hour_angle.h"
#include "control/night_record.h"
#include "control/pre_stop_command.h"
#include "inhibit/sleep_inhibitor.h"
#include "mount/indi_link.h"
#include "mount/serial_link.h"
#include "mount/timed_send.h"
#include "nightlog/log.h"
#include "nightlog/stop_summary.h"
#include "settings/settings_file.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTimer>

#include <utility>

namespace pavlune {

namespace {

// Each tick comes this long after a half second of the clock, so the second
// shown has always begun.
constexpr int tick_lead_ms = 3;
constexpr int tick_ms = 500;
// The pre-stop wait looks at the clock just after each of its seconds
// begins, and at least this often.
constexpr int wait_poll_max_ms = 50;

// What a tracking command was sent for: its result is handled so.
enum send_purpose { by_hand, automatic_stop, retry_of_stop };

constexpr qint64 ms_ns = 1'000'000;
// The automatic stop is prepared when its instant is this near, so that one
// tick or more still comes between preparing and the instant; the sender
// opens the port a second before the instant.
constexpr qint64 prepare_within_ms = 1500;
// Nearer than this the tick sends it, as it would anyway.
constexpr qint64 prepare_at_least_ms = 100;
// The program's clock runs at the monotonic clock's pace when their
// difference stays within this from look to look, and has done so for a
// second; a prepared stop is dropped when the difference moves more.
constexpr qint64 steady_within_ms = 20;
constexpr qint64 steady_for_ns = 1000 * ms_ns;
// At the instant the sender writes only when the program's clock reads the
// instant, give or take this: a clock set in the last moments, or a process
// that was held up past the instant, leaves the stop to the tick.
constexpr qint64 instant_early_ms = 20;
constexpr qint64 instant_late_ms = 400;

// A reason as a sentence of its own, ending in a full stop.
QString sentence(const QString &reason)
{
    const QString t = reason.trimmed();
    return t.endsWith(QChar(0x3002)) ? t : t + QChar(0x3002);
}

qint64 second_start(qint64 utc_ms)
{
    const qint64 into = ((utc_ms % 1000) + 1000) % 1000;
    return utc_ms - into;
}

}  // namespace

night_core::night_core(clock_source clock, QObject *parent) : QObject(parent), m_clock(std::move(clock))
{
    m_tick_timer = new QTimer(this);
    m_tick_timer->setObjectName(QStringLiteral("Timer1"));
    m_tick_timer->setSingleShot(true);
    m_tick_timer->setTimerType(Qt::PreciseTimer);
    connect(m_tick_timer, &QTimer::timeout, this, [this] {
        tick();
        schedule_tick();
    });
    schedule_tick();

    use_link(new serial_link(this));

    m_timed = new timed_send(this);
    connect(m_timed, &timed_send::finished, this, &night_core::prepared_finished);

    m_wait_timer = new QTimer(this);
    m_wait_timer->setSingleShot(true);
    m_wait_timer->setTimerType(Qt::PreciseTimer);
    connect(m_wait_timer, &QTimer::timeout, this, &night_core::poll_pre_stop_wait);

    // Without logind the timer works as before; why sleep is not held off
    // is said once, with the status.
    m_sleep_inhibitor = new sleep_inhibitor(this);
    connect(m_sleep_inhibitor, &sleep_inhibitor::unavailable, this, [this](const QString &note) {
        m_sleep_note = note;
        update_status();
    });

    m_stop_word = new stop_word(this);
}

night_core::~night_core() = default;

QString night_core::load(const QDir &settings_dir, const link_option &option, bool *settings_found_out)
{
    const QString settings_path = settings_dir.absoluteFilePath(settings_file_name);
    const bool settings_found = QFileInfo(settings_path).exists() || QFileInfo(settings_path).isSymLink();
    if (settings_found_out)
        *settings_found_out = settings_found;
    m_night_dir = settings_dir;
    const settings_read read = read_settings(settings_dir);
    if (!read.ok()) {
        qCInfo(lc_settings).noquote() << read.error;
        return read.error;
    }
    m_state.config = read.record;
    apply_link_option(m_state.config, option);
    if (m_after_stop_option)
        m_state.config.after_stop_command = single_line(*m_after_stop_option);
    choose_link();
    qCInfo(lc_start).noquote() << start_event(settings_dir.absolutePath(), m_link->description(), settings_found);
    if (!settings_found)
        qCInfo(lc_settings).noquote() << defaults_note(settings_path);
    m_controller.clear_target();
    set_phase();
    return {};
}

void night_core::choose_link()
{
    if (const auto server = parse_indi_server(m_state.config.indi_server);
        server && !m_state.config.indi_device.isEmpty()) {
        // An INDI server drives the mount: the port options stay as they
        // are, unused, and are saved as they were.
        use_link(new indi_link(*server, m_state.config.indi_device, this));
        m_port_options_used = false;
    } else if (!m_port_options_used) {
        use_link(new serial_link(this));
        m_port_options_used = true;
    }
    m_link->open_mount_port(m_state.config);
}

void night_core::keep_night(std::optional<kept_phase> phase)
{
    if (!m_night_dir)
        return;
    kept_night night;
    night.config = port_choice_shown();
    night.mode = m_state.mode;
    night.armed_at_utc_ms = m_state.armed_at_utc_ms;
    night.phase = phase.value_or(m_controller.armed() && !stop_sequence_running() && !m_retry.active()
                                     ? kept_phase::armed
                                     : kept_phase::stopping);
    night.pid = QCoreApplication::applicationPid();
    // The night runs all the same: only its taking up after this program
    // ends is lost, and the user is told.
    const QString problem = write_night_file(*m_night_dir, night);
    if (!problem.isEmpty()) {
        qCWarning(lc_stop).noquote() << problem;
        emit show_report(problem);
    }
    m_night_kept = true;
}

void night_core::forget_night()
{
    if (!m_night_dir || !m_night_kept)
        return;
    m_night_kept = false;
    const QString problem = remove_night_file(*m_night_dir);
    if (!problem.isEmpty())
        qCWarning(lc_stop).noquote() << problem;
}

void night_core::start()
{
    // The first tick runs now, so a view never shows empty displays.
    tick();
    schedule_tick();
}

void night_core::schedule_tick()
{
    // The next tick falls just after the next half second of the clock,
    // so the displays change with the clock's seconds.
    const qint64 now = m_clock();
    const qint64 into_half_second = ((now % tick_ms) + tick_ms) % tick_ms;
    m_tick_timer->start(static_cast<int>(tick_ms - into_half_second + tick_lead_ms));
}

void night_core::tick()
{
    const clock_reading clock = read_clock(m_clock);
    const double jd = julian_day(clock);
    const sky_time sky = sidereal_time(jd_cut(jd), m_state.config.longitude_east);
    // The stop first, the displays after: nothing stands before its bytes.
    check_stop(clock, sky);
    emit ticked(clock, jd, sky);
    show_pointing(sky);
    retry_stop_if_due();
    update_status();
    look_at_prepared_stop();
}

void night_core::use_link(tracking_link *link)
{
    // Every connection to the link's signals is made here, for whichever
    // link the night ends up with.
    delete m_link;
    m_link = link;
    connect(m_link, &tracking_link::sent, this, &night_core::tracking_sent);
    connect(m_link, &tracking_link::status_reported, this, &night_core::link_status_reported);
    connect(m_link, &tracking_link::parked, this, &night_core::link_parked);
    m_last_pointing.reset();
    m_pointing_lost = false;
}

void night_core::link_status_reported(const QString &status)
{
    emit tracking_status(status);
    // Someone (another program on the same INDI server, or a hand at the
    // mount) has started tracking again after the automatic stop. That was
    // a choice: the mount is not stopped again, but the night's record and
    // the views say so until the next arming.
    if (!m_state.stopped_automatically || status != QStringLiteral("追尾中"))
        return;
    m_state.stopped_automatically = false;
    m_state.tracking_resumed = true;
    m_state.auto_stop_status = QStringLiteral("自動停止後に追尾が再開されました ") + read_clock(m_clock).time_text;
    qCWarning(lc_stop).noquote() << QStringLiteral("自動停止の後、%1 で架台の追尾が再び始まりました。Pavlune は止め直しません。")
                                        .arg(m_link->description());
    update_status();
}

void night_core::set_port_shown(int choice, double other_port)
{
    m_shown_port_choice = choice;
    m_shown_other_port = other_port;
    m_link->open_mount_port(port_choice_shown());
    if (m_prepared)
        look_at_prepared_stop();
}

void night_core::set_config(const config_record &config)
{
    m_state.config = config;
    if (m_prepared)
        look_at_prepared_stop();
}

config_record night_core::port_choice_shown() const
{
    config_record c = m_state.config;
    if (m_shown_port_choice != 0)
        c.port_choice = m_shown_port_choice;
    if (m_shown_other_port)
        c.other_port = *m_shown_other_port;
    return c;
}

std::optional<stop_forecast> night_core::forecast()
{
    if (!m_controller.armed())
        return std::nullopt;
    if (m_state.mode == stop_at_hour_angle) {
        // The time to the limit at the telescope's pointing now: it changes
        // when the mount slews.
        const std::optional<mount_pointing> p = m_link->pointing();
        if (!p)
            return std::nullopt;
        return forecast_hour_angle(m_clock(), m_state.config.longitude_east, p->ra_hours, m_state.config.hour_angle_limit);
    }
    return m_forecasts.at(m_clock(), m_state.mode, m_state.config, m_controller.state());
}

bool night_core::arm(int mode, const typed_stop_values &typed, const QString &button)
{
    const config_record &c = m_state.config;
    const QString refusal = arming_refusal(mode, c, typed);
    if (!refusal.isEmpty()) {
        emit show_report(refusal);
        return false;
    }
    // What the stop will need is tried now, while someone is there to act.
    m_link->open_mount_port(port_choice_shown());
    const QString port_problem = m_link->check();
    emit port_checked(port_problem);
    if (!port_problem.isEmpty()) {
        emit show_report(QStringLiteral("タイマーを実行できません。このままではマウントを止められません。\n\n%1").arg(port_problem));
        return false;
    }
    if (c.run_command == 1) {
        const QString command_problem = pre_stop_command_problem(c.command_line);
        if (!command_problem.isEmpty()) {
            emit show_report(QStringLiteral("タイマーを実行できません。\n\n%1").arg(command_problem));
            return false;
        }
    }
    if (const QString refusal = pointing_refusal(mode); !refusal.isEmpty()) {
        emit show_report(QStringLiteral("タイマーを実行できません。\n\n%1").arg(refusal));
        return false;
    }
    end_retries_by_user(button);
    drop_prepared_stop(QStringLiteral("タイマーをかけ直しました"));
    const clock_reading now = read_clock(m_clock);
    m_controller.arm(now, sky_at(now, c.longitude_east));
    m_state.mode = mode;
    m_pointing_lost = false;
    m_state.armed_at_utc_ms = m_clock();
    m_state.outcome = night_outcome::none;
    m_sleep_inhibitor->hold();
    m_state.auto_stop_status.clear();
    m_state.stopped_automatically = false;
    m_state.tracking_resumed = false;
    set_phase();
    emit armed_changed(true);
    qCInfo(lc_stop).noquote() << arming_event(mode, c, forecast_stop(m_clock(), mode, c, m_controller.state()),
                                              m_link->description())
                                     + m_link->arming_note();
    keep_night();
    update_status();
    return true;
}

bool night_core::resume(const kept_night &night)
{
    m_state.config = night.config;
    m_shown_port_choice = 0;
    m_shown_other_port.reset();
    choose_link();
    const config_record &c = m_state.config;
    const QString refusal = arming_refusal(night.mode, c);
    if (!refusal.isEmpty()) {
        emit show_report(refusal);
        return false;
    }
    // Nobody is there to act on a port that is not ready: the night goes
    // on, and the stop is tried again if it cannot be sent at its minute.
    const QString port_problem = m_link->check();
    emit port_checked(port_problem);
    if (!port_problem.isEmpty())
        qCWarning(lc_mount).noquote() << port_problem;

    // Armed at the moment the night was armed: a stop minute that passed
    // between then and the first tick counts, late.
    const qint64 armed_at = night.armed_at_utc_ms;
    const clock_reading then = read_clock([armed_at] { return armed_at; });
    m_controller.arm(then, sky_at(then, c.longitude_east));
    m_state.mode = night.mode;
    m_state.armed_at_utc_ms = armed_at;
    m_state.outcome = night_outcome::none;
    m_state.auto_stop_status.clear();
    m_sleep_inhibitor->hold();
    set_phase();
    emit armed_changed(true);
    qCInfo(lc_stop).noquote() << QStringLiteral("残っていた夜を引き継ぎます (%1 にタイマー実行、プロセス番号 %2)。")
                                     .arg(reading_at(armed_at).time_text)
                                     .arg(night.pid);
    qCInfo(lc_stop).noquote() << arming_event(night.mode, c, forecast_stop(m_clock(), night.mode, c, m_controller.state()),
                                              m_link->description())
                                     + m_link->arming_note();
    if (night.phase == kept_phase::stopping) {
        // The program ended between the stop's minute and the stop going
        // through: the stop goes out now (the pre-stop command is not
        // started a second time).
        qCWarning(lc_stop).noquote() << QStringLiteral("前のプログラムは自動停止の途中で終わりました。追尾停止をすぐに送ります。");
        keep_night(kept_phase::stopping);
        emit stopping_changed(true);
        finish_stop_sequence();
        return true;
    }
    keep_night();
    update_status();
    return true;
}

bool night_core::arm_saved_mode()
{
    const config_record &c = m_state.config;
    const typed_stop_values typed{plain_number(c.elapsed_hours), plain_number(c.elapsed_minutes),
                                  plain_number(c.longitude_east), plain_number(c.ra_hours), plain_number(c.ra_minutes),
                                  plain_number(c.hour_angle_limit)};
    // A mode the window has no option for selects none: no mode.
    const int mode = c.stop_mode >= stop_at_clock_time && c.stop_mode <= stop_at_hour_angle ? c.stop_mode : no_stop_mode;
    return arm(mode, typed, QStringLiteral("タイマー実行"));
}

void night_core::disarm()
{
    m_controller.disarm();
    drop_prepared_stop(QStringLiteral("タイマーを止めました"));
    if (!stop_sequence_running()) {
        m_sleep_inhibitor->release();
        if (!m_retry.active())
            forget_night();
    }
    qCInfo(lc_stop).noquote() << disarming_event();
    set_phase();
    emit armed_changed(false);
    update_status();
}

void night_core::send_by_hand(quint8 mode_byte, const QString &button)
{
    if (m_controller.stopping())
        return;
    end_retries_by_user(button);
    // The prepared stop may hold the port: it is dropped, and the press goes
    // out once the port is free. The stop is prepared again after it, or
    // sent by the tick.
    if (m_prepared && m_prepared->what == prepared_stop::stage::pending)
        drop_prepared_stop(QStringLiteral("「%1」が押されました").arg(button));
    if (mode_byte == tracking_on)
        m_state.stopped_automatically = false;  // started here, by the user's own hand
    send_tracking(mode_byte, by_hand);
}

void night_core::send_tracking(quint8 mode_byte, int purpose)
{
    // The automatic stop already written at its instant, or about to be,
    // is taken as it is; otherwise it is sent now.
    if (purpose == automatic_stop && take_prepared_stop()) {
        set_phase();
        return;
    }
    m_link->open_mount_port(port_choice_shown());
    // The night goes on while the command is on its way; tracking_sent
    // handles the result. Results come back in the order of the sends.
    m_sends.enqueue(purpose);
    if (purpose == automatic_stop)
        m_auto_stop_sent_ms = m_clock();
    set_phase();
    if (m_timed->pending() || !m_waiting_for_port.isEmpty()) {
        // A prepared stop that was just dropped still holds the port for a
        // moment: the command goes once its sender has let go.
        m_waiting_for_port.enqueue(mode_byte);
        return;
    }
    m_link->send(mode_byte);
}

void night_core::tracking_sent(quint8 mode_byte, const QString &failure)
{
    tracking_result(mode_byte, failure, m_sends.isEmpty() ? by_hand : m_sends.dequeue());
}

void night_core::tracking_result(quint8 mode_byte, const QString &failure, int purpose, bool parked)
{
    m_link->open_mount_port(port_choice_shown());
    emit port_checked(failure);
    // A try of a failed automatic stop is one short line; the whole report
    // is written when it says something new.
    if (parked)
        qCInfo(lc_mount).noquote() << QStringLiteral("自動停止: パークしました (%1)").arg(m_link->description());
    else if (purpose == retry_of_stop && m_retry.active())
        qCInfo(lc_mount).noquote() << retry_try_event(m_retry.tries(), failure);
    else
        qCInfo(lc_mount).noquote() << tracking_event(mode_byte, purpose != by_hand, m_link->description(), failure);
    // The mount did not get the command: the status stays as it was.
    if (failure.isEmpty())
        emit tracking_status(parked                      ? QStringLiteral("パーク")
                             : mode_byte == tracking_off ? QStringLiteral("停止中")
                                                         : QStringLiteral("追尾中"));
    if (purpose == automatic_stop || (purpose == retry_of_stop && m_retry.active() && failure.isEmpty())) {
        m_state.auto_stop_status = auto_stop_status(m_clock(), failure.isEmpty());
        m_state.stopped_automatically = failure.isEmpty();
        update_status();
    }
    switch (purpose) {
    case by_hand:
        // A press by hand is not tried again: the user sees it and decides.
        if (!failure.isEmpty())
            emit show_report(failure);
        break;
    case automatic_stop:
        // The summary gives the moment the stop went to the link, not the
        // moment its result came back.
        if (m_night_stop)
            m_night_stop->last_try_ms = m_auto_stop_sent_ms;
        if (failure.isEmpty()) {
            if (m_night_stop)
                m_night_stop->sent_ms = m_auto_stop_sent_ms;
            m_state.outcome = night_outcome::sent;
            stop_sequence_ended();
            break;
        }
        // The report names the moment the stop was sent, not the moment
        // its link gave up waiting for an answer.
        m_retry.begin(m_auto_stop_sent_ms, failure);
        set_phase();
        m_report_changes.forget();
        tell_stop(stop_result::failed, failure);
        qCWarning(lc_stop).noquote() << QStringLiteral("自動停止を送れませんでした。5 秒ごとに 10 分間送り直します。");
        report_retry(true);
        // Ending now would leave the mount tracking unseen: a window that
        // was closed during the stop stays, with the report. Asked to end
        // from outside, the program ends all the same.
        if (m_state.end_after_stop == end_asked::by_request) {
            m_state.outcome = night_outcome::not_sent;
            stop_sequence_ended();
        }
        m_state.end_after_stop = end_asked::no;
        break;
    case retry_of_stop: {
        if (!m_retry.active())
            break;  // the user took over while this try was on its way
        m_retry.tried(m_clock(), failure);
        if (m_retry.current() == stop_retry::state::sent)
            qCInfo(lc_stop).noquote() << QStringLiteral("自動停止を送り直して送れました (%1 回目)。").arg(m_retry.tries());
        else if (m_retry.current() == stop_retry::state::given_up)
            qCWarning(lc_stop).noquote() << QStringLiteral("自動停止は 10 分間 (%1 回) 送り直しても送れませんでした。マウントは追尾を続けているかもしれません。")
                                                .arg(m_retry.tries());
        set_phase();
        report_retry(!m_retry.active());
        if (!m_retry.active()) {
            m_state.outcome = m_retry.current() == stop_retry::state::sent ? night_outcome::sent : night_outcome::not_sent;
            stop_sequence_ended();
        }
        break;
    }
    }
    set_phase();
}

void night_core::check_stop(const clock_reading &clock, const sky_time &sky)
{
    const std::optional<double> hour_angle = look_at_pointing(sky);
    if (!m_controller.check_stop(m_state.mode, m_state.config, clock, sky, hour_angle))
        return;
    // Tonight's stop, for its summary line: the minute that met the
    // condition (the clock's, or the sidereal one for a transit) and when
    // it began; for the telescope's hour angle, the hour angle seen and
    // this tick.
    const bool by_pointing = m_state.mode == stop_at_hour_angle;
    const bool sidereal = m_state.mode != stop_at_clock_time;
    m_night_stop = night_stop{};
    m_night_stop->minute = by_pointing ? QStringLiteral("望遠鏡の時角 %1").arg(hour_angle_text(*hour_angle))
                           : sidereal  ? sky.text.left(sky.text.size() - 3)
                                       : clock.time_text.left(5) + QStringLiteral(" JST");
    m_night_stop->minute_began_ms = by_pointing ? m_clock() : stop_minute_began(sidereal, m_clock(), sky);
    m_night_stop->link = m_link->description();
    m_night_stop->pre_stop = QStringLiteral("なし");
    auto say = [&] {
        if (by_pointing)
            qCInfo(lc_stop).noquote() << condition_event(m_state.mode, clock, sky)
                                             + QStringLiteral("、望遠鏡の時角 %1 (限界 %2、赤経 %3)")
                                                   .arg(hour_angle_text(*hour_angle), limit_text(m_state.config.hour_angle_limit),
                                                        ra_text(m_last_pointing->ra_hours));
        else
            qCInfo(lc_stop).noquote() << condition_event(m_state.mode, clock, sky);
        const QString late = m_controller.late_report();
        if (!late.isEmpty()) {
            qCWarning(lc_stop).noquote() << late;
            emit show_report(late);
        }
    };
    // Without a pre-stop command the stop is handed over first and the
    // lines and the report follow; with one, the lines come before it.
    if (m_state.config.run_command == 1) {
        say();
        stop_sequence();
    } else {
        stop_sequence();
        say();
    }
}

void night_core::stop_sequence()
{
    // Until the stop is done no button may start a second one or change
    // the settings; the settings controls are already disabled while armed.
    set_phase();
    emit stopping_changed(true);
    keep_night();
    command_proc();
}

void night_core::command_proc()
{
    if (m_state.config.run_command != 1) {
        finish_stop_sequence();
        return;
    }
    qint64 pid = 0;
    // A command that ends badly is said without holding up anything: the
    // stop goes on.
    const QString failure = start_pre_stop_command(m_state.config.command_line, &pid, this,
                                                   [this](const QString &text) { emit show_note(text); });
    if (!failure.isEmpty()) {
        // The mount is stopped all the same, at once.
        qCInfo(lc_stop).noquote() << command_refused_event(failure);
        if (m_night_stop)
            m_night_stop->pre_stop = QStringLiteral("起動できず (%1)").arg(short_reason(failure));
        emit show_report(failure);
        finish_stop_sequence();
        return;
    }
    // Give the command a head start of five clock seconds, without
    // freezing anything: the ticks go on meanwhile.
    qCInfo(lc_stop).noquote() << command_started_event(m_state.config.command_line, pid);
    if (m_night_stop)
        m_night_stop->pre_stop = QStringLiteral("起動 (プロセス番号 %1)").arg(pid);
    m_controller.begin_wait(read_clock(m_clock));
    poll_pre_stop_wait();
}

void night_core::poll_pre_stop_wait()
{
    if (m_controller.wait_over(read_clock(m_clock))) {
        finish_stop_sequence();
        return;
    }
    update_status();
    look_at_prepared_stop();
    // Look again just after the clock's next second begins.
    const qint64 now = m_clock();
    const qint64 to_next_second = 1000 - ((now % 1000) + 1000) % 1000;
    m_wait_timer->start(static_cast<int>(qMin<qint64>(to_next_second + tick_lead_ms, wait_poll_max_ms)));
}

void night_core::finish_stop_sequence()
{
    m_controller.finish_stop();
    // The stop is on its way before the timer is disarmed, so that sleep
    // stays held off until it has gone through or its tries are over; the
    // buttons follow it.
    if (m_state.config.park_instead == 1 && m_link->can_park()) {
        // The mount parks instead; tracking is turned off should it not.
        m_parking = true;
        m_auto_stop_sent_ms = m_clock();
        set_phase();
        qCInfo(lc_stop).noquote() << QStringLiteral("自動停止: 追尾を止める代わりに %1 をパークします。").arg(m_link->description());
        m_link->park();
    } else {
        if (m_state.config.park_instead == 1)
            qCWarning(lc_stop).noquote() << QStringLiteral("%1 はいまパークできません。代わりに追尾を止めます。").arg(m_link->description());
        send_tracking(tracking_off, automatic_stop);
    }
    emit stopping_changed(false);
    // Disarmed as the arm button disarms: a view copies its settings first.
    emit settings_wanted();
    if (m_controller.armed())
        disarm();
}

void night_core::stop_sequence_ended()
{
    // The stop went through, or its tries are over: its summary and its
    // word go out before anyone is told the night is done.
    write_night_summary();
    if (!m_controller.armed()) {
        m_sleep_inhibitor->release();
        forget_night();
    }
    set_phase();
    emit stop_done(m_state.outcome == night_outcome::sent);
    if (m_state.end_after_stop != end_asked::no)
        emit end_now();
}

void night_core::write_night_summary()
{
    if (!m_night_stop)
        return;
    night_stop stop = *std::exchange(m_night_stop, std::nullopt);
    if (!stop.sent_ms) {
        // The first send failed: the tries tell the rest.
        stop.tries = m_retry.tries();
        stop.reason = m_retry.reason();
        stop.last_try_ms = m_retry.last_try_ms();
        switch (m_retry.current()) {
        case stop_retry::state::sent:
            stop.sent_ms = m_retry.last_try_ms();
            stop.outcome = night_stop::result::stopped;
            break;
        case stop_retry::state::given_up:
            stop.outcome = night_stop::result::given_up;
            break;
        case stop_retry::state::ended_by_user:
            stop.outcome = night_stop::result::ended_by_user;
            break;
        case stop_retry::state::idle:
        case stop_retry::state::trying:
            stop.outcome = night_stop::result::ended_by_request;
            break;
        }
    }
    qCInfo(lc_stop).noquote() << summary_event(stop);
    if (stop.outcome == night_stop::result::stopped)
        tell_stop(stop_result::stopped, {});
    else if (stop.outcome == night_stop::result::given_up)
        tell_stop(stop_result::given_up, stop.reason);
}

void night_core::tell_stop(stop_result result, const QString &reason)
{
    m_stop_word->set_after_stop(m_state.config.after_stop_command);
    m_stop_word->tell({result, m_clock(), m_link->description(), reason});
}

void night_core::report_retry(bool reopen)
{
    if (m_report_changes.worth_writing(QString::number(int(m_retry.current())) + m_retry.reason()))
        qCInfo(lc_ui).noquote() << m_retry.report_text();
    emit retry_report(reopen);
}

bool night_core::stop_sequence_running() const
{
    return m_controller.stopping() || m_sends.contains(automatic_stop) || m_prepared_on_way || m_parking;
}

void night_core::retry_stop_if_due()
{
    if (!m_retry.due())
        return;
    m_retry.trying(m_clock());
    send_tracking(tracking_off, retry_of_stop);
}

void night_core::end_retries_by_user(const QString &button)
{
    if (!m_retry.active())
        return;
    m_retry.end_by_user(m_clock(), button);
    m_state.outcome = night_outcome::not_sent;
    qCInfo(lc_stop).noquote() << QStringLiteral("「%1」が押されたので、自動停止の送り直しをやめました。").arg(button);
    report_retry(false);
    stop_sequence_ended();
}

void night_core::update_status()
{
    window_status now = status_at(m_clock(), m_state.mode, m_state.config, m_controller,
                                  m_state.auto_stop_status, m_forecasts);
    if (m_state.mode == stop_at_hour_angle && m_controller.armed() && now.wait_note.isEmpty()) {
        const std::optional<stop_forecast> f = forecast();
        now.status = f ? armed_status(*f) : QStringLiteral("停止まで ? (望遠鏡の向きがわかりません)");
    }
    emit display_changed({now.status, now.wait_note, m_sleep_note, m_state.tracking_resumed});
}

void night_core::set_phase()
{
    m_state.controller = m_controller.state();
    if (m_controller.stopping())
        m_state.phase = night_phase::stopping;
    else if (m_sends.contains(automatic_stop) || m_prepared_on_way || m_parking)
        m_state.phase = night_phase::sending;
    else if (m_retry.active())
        m_state.phase = night_phase::retrying;
    else if (m_controller.armed())
        m_state.phase = night_phase::armed;
    else
        m_state.phase = night_phase::idle;
}

void night_core::end_after_stop_by_window()
{
    if (m_state.end_after_stop != end_asked::no)
        return;
    m_state.end_after_stop = end_asked::by_window;
    qCInfo(lc_ui).noquote() << QStringLiteral("停止の途中で閉じられました。追尾停止を送ってから終了します。");
}

void night_core::end_confirmed()
{
    if (stop_sequence_running()) {
        // The stop came while the question was open: it is finished first.
        m_state.end_after_stop = end_asked::by_window;
        return;
    }
    if (m_controller.armed()) {
        qCInfo(lc_stop).noquote() << QStringLiteral("タイマー実行中に終了します。自動停止は行いません。");
        disarm();
    }
    // Closing ends the tries of a failed stop: the morning's summary says so.
    if (m_retry.active())
        write_night_summary();
    forget_night();
    emit end_now();
}

void night_core::end_on_request()
{
    if (stop_sequence_running()) {
        qCInfo(lc_start).noquote() << QStringLiteral("停止の途中です。追尾停止を送ってから終了します。");
        m_state.end_after_stop = end_asked::by_request;
        return;
    }
    if (m_controller.armed()) {
        qCInfo(lc_stop).noquote() << QStringLiteral("終了を求められました。タイマーは自動停止をせずに終わります。");
        disarm();
    }
    if (m_retry.active()) {
        qCWarning(lc_stop).noquote() << QStringLiteral("終了を求められました。自動停止の送り直しをやめます。マウントは追尾を続けているかもしれません。");
        m_state.outcome = night_outcome::not_sent;
        // The night's stop ends here, unsent: the morning's summary says so.
        write_night_summary();
    }
    forget_night();
    emit end_now();
}

std::optional<qint64> night_core::stop_instant(qint64 now_utc_ms)
{
    // During the pre-stop wait: its end. Otherwise the forecast, to the
    // clock second whose first tick stops the mount.
    if (m_controller.stopping()) {
        const std::optional<int> left = m_controller.wait_seconds_left(reading_at(now_utc_ms));
        if (!left)
            return std::nullopt;
        return second_start(now_utc_ms) + *left * qint64(1000);
    }
    const std::optional<stop_forecast> f = forecast();
    if (!f)
        return std::nullopt;
    return f->stop_utc_ms;
}

bool night_core::clock_steady(qint64 now_utc_ms, qint64 now_ns)
{
    const qint64 offset = now_utc_ms - now_ns / ms_ns;
    if (!m_pace_known || qAbs(offset - m_pace_offset_ms) > steady_within_ms) {
        m_pace_known = true;
        m_pace_since_ns = now_ns;
    }
    // Followed, so that a clock slewed slowly stays steady.
    m_pace_offset_ms = offset;
    return now_ns - m_pace_since_ns >= steady_for_ns;
}

void night_core::look_at_prepared_stop()
{
    // The tick stays the judge: a prepared stop stands only while the night
    // still sees the same instant, on a clock that was not set meanwhile,
    // with the same settings and port; otherwise it is dropped and the
    // tick decides as it always has.
    const qint64 now_ns = monotonic_ns();
    const qint64 now_ms = m_clock();
    const bool steady = clock_steady(now_ms, now_ns);
    const bool serial = qobject_cast<serial_link *>(m_link) != nullptr;
    qint64 at_ms = 0;
    bool has_at = false;
    if (serial) {
        if (const std::optional<qint64> at = stop_instant(now_ms)) {
            at_ms = *at;
            has_at = true;
        }
    }
    mount_link port;
    port.open_mount_port(port_choice_shown());
    const QString device = port.device();
    const qint64 offset = now_ms - now_ns / ms_ns;
    const controller_state &cs = m_controller.state();

    if (m_prepared) {
        const prepared_stop &p = *m_prepared;
        QString why;
        if (qAbs(p.offset_ms - offset) > steady_within_ms)
            why = QStringLiteral("時計が合わされました");
        else if (p.mode != m_state.mode || !(p.config == m_state.config) || p.device != device
                 || p.controller.target_set != cs.target_set || p.controller.target_hour != cs.target_hour
                 || p.controller.target_minute != cs.target_minute)
            why = QStringLiteral("設定が変わりました");
        else if (!has_at || at_ms != p.at_utc_ms)
            why = QStringLiteral("停止の時刻が変わりました");
        if (why.isEmpty())
            return;
        if (m_controller.stopping()) {
            // The stop sequence's own send takes a stop already written;
            // one not yet written is dropped, and that send goes as always.
            if (m_prepared->what == prepared_stop::stage::pending && m_timed->cancel()) {
                qCInfo(lc_stop).noquote() << QStringLiteral("%1。用意した停止は取りやめます。").arg(why);
                m_prepared.reset();
            } else if (m_prepared->what == prepared_stop::stage::pending) {
                m_prepared->what = prepared_stop::stage::written;  // its result follows
            }
            return;
        }
        drop_prepared_stop(why);
        if (m_prepared_on_way) {
            // Its bytes had gone: they are the automatic stop, and this
            // arming ends with it, so it never goes twice.
            emit settings_wanted();
            if (m_controller.armed())
                disarm();
            return;
        }
    }
    if (!has_at || !steady || !m_sends.isEmpty() || m_timed->pending())
        return;
    const qint64 instant = at_ms;
    const qint64 ahead = instant - now_ms;
    if (ahead < prepare_at_least_ms || ahead > prepare_within_ms)
        return;
    const clock_source clock = m_clock;
    const quint64 id = m_timed->start(port, QByteArray{"T", 1} + char(tracking_off), now_ns + ahead * ms_ns,
                                      timed_send::default_prepare_lead_ns, [clock, instant] {
                                          const qint64 now = clock();
                                          return now >= instant - instant_early_ms && now <= instant + instant_late_ms;
                                      });
    if (id == 0)
        return;
    prepared_stop p;
    p.id = id;
    p.at_utc_ms = instant;
    p.offset_ms = offset;
    p.device = device;
    p.mode = m_state.mode;
    p.config = m_state.config;
    p.controller = cs;
    m_prepared = p;
}

void night_core::prepared_finished(const timed_send_result &r)
{
    using outcome = timed_send_result::outcome;
    const bool written = r.what == outcome::sent || r.what == outcome::failed;
    const QString failure = r.what == outcome::sent ? QString() : r.failure;
    if (r.id != 0 && r.id == m_awaited_id) {
        // The night took this stop as its automatic stop: its result now.
        m_awaited_id = 0;
        m_prepared_on_way = false;
        tracking_result(tracking_off, failure, automatic_stop);
    } else if (m_prepared && r.id == m_prepared->id) {
        if (written) {
            m_prepared->what = prepared_stop::stage::written;
            m_prepared->failure = failure;
        } else {
            if (m_prepared->what == prepared_stop::stage::pending) {
                if (r.what == outcome::not_prepared)
                    qCInfo(lc_mount).noquote()
                        << QStringLiteral("停止を前もって用意できませんでした。停止はその時刻のタイマーが送ります。%1").arg(r.failure);
                else
                    qCInfo(lc_stop).noquote()
                        << QStringLiteral("用意した停止は、その時刻に時計が合っていなかったので送りませんでした。停止はタイマーが決めます。");
            }
            m_prepared->what = prepared_stop::stage::dropped;
        }
    }
    // The port is free again: what waited for it goes now.
    while (!m_timed->pending() && !m_waiting_for_port.isEmpty())
        m_link->send(m_waiting_for_port.dequeue());
    set_phase();
}

bool night_core::take_prepared_stop()
{
    // True when the prepared stop was written (or its write has begun): it
    // is the automatic stop, and its result is handled as a send's. False
    // when there is none or it is dropped now: the stop is sent as always.
    if (!m_prepared)
        return false;
    prepared_stop p = *m_prepared;
    if (p.what == prepared_stop::stage::dropped || (p.what == prepared_stop::stage::pending && m_timed->cancel())) {
        m_prepared.reset();
        return false;
    }
    m_prepared.reset();
    m_prepared_on_way = true;
    m_auto_stop_sent_ms = p.at_utc_ms;  // written at its instant
    if (p.what == prepared_stop::stage::written && p.failure) {
        // Its result is in: handled after the caller is done, as a send's is.
        QMetaObject::invokeMethod(this, [this, failure = p.failure.value_or(QString())] {
            m_prepared_on_way = false;
            tracking_result(tracking_off, failure, automatic_stop);
        }, Qt::QueuedConnection);
    } else {
        m_awaited_id = p.id;
    }
    return true;
}

void night_core::drop_prepared_stop(const QString &why)
{
    if (!m_prepared)
        return;
    const bool was_pending = m_prepared->what == prepared_stop::stage::pending;
    if (take_prepared_stop()) {
        qCWarning(lc_stop).noquote()
            << QStringLiteral("%1が、用意した停止はすでに送られていました。これを自動停止とします。").arg(why);
        return;
    }
    if (was_pending)
        qCInfo(lc_stop).noquote() << QStringLiteral("%1。用意した停止は取りやめ、停止はタイマーが決めます。").arg(why);
}

QString night_core::pointing_refusal(int mode) const
{
    const config_record &c = m_state.config;
    if (c.park_instead == 1 && !m_link->can_park())
        return QStringLiteral("「停止の代わりにパーク」が選ばれていますが、%1 ではパークできません。"
                              "パーク (TELESCOPE_PARK) のある架台を INDI でつなぐか、この選択を外してください。")
            .arg(m_link->description());
    if (mode != stop_at_hour_angle)
        return {};
    const std::optional<mount_pointing> p = m_link->pointing();
    if (!p)
        return QStringLiteral("望遠鏡の向きがまだ届いていません: %1\n届いてからもう一度押してください。")
            .arg(sentence(m_link->pointing_problem()));
    const clock_reading now = read_clock(m_clock);
    const double lst = sky_at(now, c.longitude_east).lst_hours;
    const double hour_angle = hour_angle_hours(lst, p->ra_hours);
    if (hour_angle_past(hour_angle, c.hour_angle_limit))
        return QStringLiteral("望遠鏡の時角はもう %1 で、限界 %2 を越えています (赤経 %3)。"
                              "このままタイマーを実行すると、すぐに止まります。限界を変えるか、望遠鏡を向け直してください。")
            .arg(hour_angle_text(hour_angle), limit_text(c.hour_angle_limit), ra_text(p->ra_hours));
    return {};
}

std::optional<double> night_core::look_at_pointing(const sky_time &sky)
{
    const std::optional<mount_pointing> p = m_link->pointing();
    if (p) {
        m_last_pointing = p;
        m_last_pointing_ms = m_clock();
    }
    if (m_controller.armed() && m_state.mode == stop_at_hour_angle && !m_controller.stopping()) {
        if (!p && !m_pointing_lost) {
            m_pointing_lost = true;
            qCWarning(lc_stop).noquote()
                << QStringLiteral("望遠鏡の向きがわからなくなりました: %1 わかるまで子午線からの限界は判定できません。")
                       .arg(sentence(m_link->pointing_problem()));
        } else if (p && m_pointing_lost) {
            m_pointing_lost = false;
            qCInfo(lc_stop).noquote() << QStringLiteral("望遠鏡の向きがまたわかりました: 時角 %1、赤経 %2。")
                                             .arg(hour_angle_text(hour_angle_hours(sky.lst_hours, p->ra_hours)),
                                                  ra_text(p->ra_hours));
        }
    }
    if (!p)
        return std::nullopt;
    return hour_angle_hours(sky.lst_hours, p->ra_hours);
}

void night_core::show_pointing(const sky_time &sky)
{
    pointing_display d;
    const std::optional<mount_pointing> p = m_link->pointing();
    if (p) {
        d.text = QStringLiteral("時角 %1  赤経 %2").arg(hour_angle_text(hour_angle_hours(sky.lst_hours, p->ra_hours)),
                                                     ra_text(p->ra_hours));
        d.tooltip = QStringLiteral("望遠鏡の向き: 赤経 %1、赤緯 %2 (%3)")
                        .arg(ra_text(p->ra_hours), dec_text(p->dec_degrees), m_link->description());
    } else if (port_options_used()) {
        d.text = QStringLiteral("望遠鏡の向き: INDI 接続のみ");
        d.tooltip = m_link->pointing_problem();
    } else {
        // A warning while the stop depends on it; a plain word otherwise.
        d.unknown = m_controller.armed() && m_state.mode == stop_at_hour_angle;
        d.text = m_last_pointing ? QStringLiteral("望遠鏡の向き不明 (最後の報告は %1 秒前)")
                                       .arg((m_clock() - m_last_pointing_ms) / 1000)
                                 : QStringLiteral("望遠鏡の向き不明");
        d.tooltip = m_link->pointing_problem();
    }
    emit pointing_shown(d);
}

void night_core::link_parked(const QString &failure)
{
    if (!m_parking)
        return;
    m_parking = false;
    if (failure.isEmpty()) {
        tracking_result(tracking_off, {}, automatic_stop, true);
        return;
    }
    // Not parked: the mount's tracking is turned off instead, with the
    // tries of any automatic stop.
    qCWarning(lc_stop).noquote() << QStringLiteral("パークできませんでした。代わりに追尾を止めます: %1").arg(failure);
    send_tracking(tracking_off, automatic_stop);
}

}  // namespace pavlune
