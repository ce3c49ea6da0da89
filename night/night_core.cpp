#include "night/night_core.h"

#include "control/night_record.h"
#include "control/pre_stop_command.h"
#include "inhibit/sleep_inhibitor.h"
#include "mount/indi_link.h"
#include "mount/serial_link.h"
#include "nightlog/log.h"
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
    emit ticked(clock, jd, sky);
    check_stop(clock, sky);
    retry_stop_if_due();
    update_status();
}

void night_core::use_link(tracking_link *link)
{
    // Every connection to the link's signals is made here, for whichever
    // link the night ends up with.
    delete m_link;
    m_link = link;
    connect(m_link, &tracking_link::sent, this, &night_core::tracking_sent);
    connect(m_link, &tracking_link::status_reported, this, &night_core::link_status_reported);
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
    end_retries_by_user(button);
    const clock_reading now = read_clock(m_clock);
    m_controller.arm(now, sidereal_time(jd_cut(julian_day(now)), c.longitude_east));
    m_state.mode = mode;
    m_state.armed_at_utc_ms = m_clock();
    m_state.outcome = night_outcome::none;
    m_sleep_inhibitor->hold();
    m_state.auto_stop_status.clear();
    m_state.stopped_automatically = false;
    m_state.tracking_resumed = false;
    set_phase();
    emit armed_changed(true);
    qCInfo(lc_stop).noquote() << arming_event(mode, c, forecast_stop(m_clock(), mode, c, m_controller.state()));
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
    m_controller.arm(then, sidereal_time(jd_cut(julian_day(then)), c.longitude_east));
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
    qCInfo(lc_stop).noquote() << arming_event(night.mode, c, forecast_stop(m_clock(), night.mode, c, m_controller.state()));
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
                                  plain_number(c.longitude_east), plain_number(c.ra_hours), plain_number(c.ra_minutes)};
    // A mode the window has no option for selects none: no mode.
    const int mode = c.stop_mode >= stop_at_clock_time && c.stop_mode <= stop_after_transit ? c.stop_mode : no_stop_mode;
    return arm(mode, typed, QStringLiteral("タイマー実行"));
}

void night_core::disarm()
{
    m_controller.disarm();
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
    if (mode_byte == tracking_on)
        m_state.stopped_automatically = false;  // started here, by the user's own hand
    send_tracking(mode_byte, by_hand);
}

void night_core::send_tracking(quint8 mode_byte, int purpose)
{
    m_link->open_mount_port(port_choice_shown());
    // The night goes on while the command is on its way; tracking_sent
    // handles the result. Results come back in the order of the sends.
    m_sends.enqueue(purpose);
    if (purpose == automatic_stop)
        m_auto_stop_sent_ms = m_clock();
    set_phase();
    m_link->send(mode_byte);
}

void night_core::tracking_sent(quint8 mode_byte, const QString &failure)
{
    const int purpose = m_sends.isEmpty() ? by_hand : m_sends.dequeue();
    m_link->open_mount_port(port_choice_shown());
    emit port_checked(failure);
    qCInfo(lc_mount).noquote() << tracking_event(mode_byte, purpose != by_hand, m_link->description(), failure);
    // The mount did not get the command: the status stays as it was.
    if (failure.isEmpty())
        emit tracking_status(mode_byte == tracking_off ? QStringLiteral("停止中") : QStringLiteral("追尾中"));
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
        if (failure.isEmpty()) {
            m_state.outcome = night_outcome::sent;
            stop_sequence_ended();
            break;
        }
        // The report names the moment the stop was sent, not the moment
        // its link gave up waiting for an answer.
        m_retry.begin(m_auto_stop_sent_ms, failure);
        set_phase();
        qCWarning(lc_stop).noquote() << QStringLiteral("自動停止を送れませんでした。5 秒ごとに 10 分間送り直します。");
        emit retry_report(true);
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
        emit retry_report(!m_retry.active());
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
    if (!m_controller.check_stop(m_state.mode, m_state.config, clock, sky))
        return;
    qCInfo(lc_stop).noquote() << condition_event(m_state.mode, clock, sky);
    const QString late = m_controller.late_report();
    if (!late.isEmpty()) {
        qCWarning(lc_stop).noquote() << late;
        emit show_report(late);
    }
    stop_sequence();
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
    const QString failure = start_pre_stop_command(m_state.config.command_line, &pid);
    if (!failure.isEmpty()) {
        // The mount is stopped all the same, at once.
        qCInfo(lc_stop).noquote() << command_refused_event(failure);
        emit show_report(failure);
        finish_stop_sequence();
        return;
    }
    // Give the command a head start of five clock seconds, without
    // freezing anything: the ticks go on meanwhile.
    qCInfo(lc_stop).noquote() << command_started_event(m_state.config.command_line, pid);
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
    // Look again just after the clock's next second begins.
    const qint64 now = m_clock();
    const qint64 to_next_second = 1000 - ((now % 1000) + 1000) % 1000;
    m_wait_timer->start(static_cast<int>(qMin<qint64>(to_next_second + tick_lead_ms, wait_poll_max_ms)));
}

void night_core::finish_stop_sequence()
{
    m_controller.finish_stop();
    emit stopping_changed(false);
    // The stop is on its way before the timer is disarmed, so that sleep
    // stays held off until it has gone through or its tries are over.
    send_tracking(tracking_off, automatic_stop);
    // Disarmed as the arm button disarms: a view copies its settings first.
    emit settings_wanted();
    if (m_controller.armed())
        disarm();
}

void night_core::stop_sequence_ended()
{
    // The stop went through, or its tries are over.
    if (!m_controller.armed()) {
        m_sleep_inhibitor->release();
        forget_night();
    }
    set_phase();
    emit stop_done(m_state.outcome == night_outcome::sent);
    if (m_state.end_after_stop != end_asked::no)
        emit end_now();
}

bool night_core::stop_sequence_running() const
{
    return m_controller.stopping() || m_sends.contains(automatic_stop);
}

void night_core::retry_stop_if_due()
{
    const qint64 now = m_clock();
    if (!m_retry.due(now))
        return;
    m_retry.trying(now);
    qCInfo(lc_stop).noquote() << QStringLiteral("自動停止を送り直します (%1 回目)。").arg(m_retry.tries());
    send_tracking(tracking_off, retry_of_stop);
}

void night_core::end_retries_by_user(const QString &button)
{
    if (!m_retry.active())
        return;
    m_retry.end_by_user(m_clock(), button);
    m_state.outcome = night_outcome::not_sent;
    qCInfo(lc_stop).noquote() << QStringLiteral("「%1」が押されたので、自動停止の送り直しをやめました。").arg(button);
    emit retry_report(false);
    stop_sequence_ended();
}

void night_core::update_status()
{
    const window_status now = status_at(m_clock(), m_state.mode, m_state.config, m_controller,
                                        m_state.auto_stop_status, m_forecasts);
    emit display_changed({now.status, now.wait_note, m_sleep_note, m_state.tracking_resumed});
}

void night_core::set_phase()
{
    m_state.controller = m_controller.state();
    if (m_controller.stopping())
        m_state.phase = night_phase::stopping;
    else if (m_sends.contains(automatic_stop))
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
    }
    forget_night();
    emit end_now();
}

}  // namespace pavlune
