#include "night/night_core.h"

#include "night/heartbeat.h"

#include "control/hour_angle.h"
#include "control/night_record.h"
#include "control/pre_stop_command.h"
#include "inhibit/sleep_inhibitor.h"
#include "lifetime/descriptors.h"
#include "mount/indi_link.h"
#include "mount/serial_link.h"
#include "nightlog/log.h"
#include "nightlog/stop_summary.h"
#include "settings/settings_file.h"
#include "sky/sun.h"
#include "weather/safety_command.h"
#include "weather/sky_sources.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTimer>

#include <cmath>
#include <utility>

namespace pavlune {

namespace {

// Each tick comes this long after a half second of the clock, so the second
// shown has always begun.
constexpr int tick_lead_ms = 3;
constexpr int tick_ms = 500;
// The record that says from when the stop may have gone is written this
// long before that moment: a disk slow to sync it holds up the ticks, and
// this leaves it time to before the moment comes.
constexpr qint64 record_ahead_ms = 2000;
// The pre-stop wait looks at the elapsed clock at least this often (a test's
// clock may run faster than the machine's); at its end it wakes on time.
constexpr qint64 wait_look_max_ms = 50;

// A reason as a sentence of its own, ending in a full stop.
QString sentence(const QString &reason)
{
    const QString t = reason.trimmed();
    return t.endsWith(QChar(0x3002)) ? t : t + QChar(0x3002);
}

}  // namespace

QString phase_name(night_phase phase)
{
    switch (phase) {
    case night_phase::idle:
        return QStringLiteral("idle");
    case night_phase::checking:
        return QStringLiteral("checking");
    case night_phase::armed:
        return QStringLiteral("armed");
    case night_phase::stopping:
        return QStringLiteral("stopping");
    case night_phase::sending:
        return QStringLiteral("sending");
    case night_phase::retrying:
        return QStringLiteral("retrying");
    }
    return {};
}

night_core::night_core(clock_source clock, QObject *parent) : QObject(parent), m_clock(std::move(clock))
{
    // Every word to the views is preceded by the view as it now is: these
    // connections are made first, so they run before any view hears the
    // word, and a view that reads its view there reads the night as it is.
    const auto before_each = [this](auto word) {
        connect(this, word, this, [this] { publish_view(); }, Qt::DirectConnection);
    };
    before_each(&night_core::armed_changed);
    before_each(&night_core::stopping_changed);
    before_each(&night_core::display_changed);
    before_each(&night_core::pointing_shown);
    before_each(&night_core::tracking_status);
    before_each(&night_core::port_checked);
    before_each(&night_core::pointing_read);
    before_each(&night_core::show_report);
    before_each(&night_core::show_note);
    before_each(&night_core::retry_report);
    before_each(&night_core::stop_done);
    before_each(&night_core::end_now);

    m_tick_timer = new QTimer(this);
    m_tick_timer->setObjectName(QStringLiteral("Timer1"));
    m_tick_timer->setSingleShot(true);
    m_tick_timer->setTimerType(Qt::PreciseTimer);
    connect(m_tick_timer, &QTimer::timeout, this, [this] {
        tick();
        schedule_tick();
    });
    // The tick before the stop's moment aims this at it (schedule_tick): a
    // tick like any other, on time, instead of up to half a second late.
    m_wake_timer = new QTimer(this);
    m_wake_timer->setObjectName(QStringLiteral("stop wake"));
    m_wake_timer->setSingleShot(true);
    m_wake_timer->setTimerType(Qt::PreciseTimer);
    connect(m_wake_timer, &QTimer::timeout, this, [this] {
        // An extra tick: the half-second ticks keep their place.
        tick();
        aim_wake(m_clock(), m_tick_timer->isActive() ? m_tick_timer->remainingTime() : tick_ms);
    });

    use_link(new serial_link(this));
    schedule_tick();

    m_wait_timer = new QTimer(this);
    m_wait_timer->setSingleShot(true);
    m_wait_timer->setTimerType(Qt::PreciseTimer);
    connect(m_wait_timer, &QTimer::timeout, this, &night_core::look_at_pre_stop_wait);

    // Without logind the timer works as before; why sleep is not held off
    // is said once, with the status.
    m_sleep_inhibitor = new sleep_inhibitor(this);
    connect(m_sleep_inhibitor, &sleep_inhibitor::unavailable, this, [this](const QString &note) {
        m_sleep_note = note;
        update_status();
    });

    m_messenger = new stop_messenger(this);

    // While armed on the serial line, a look at the port every few
    // seconds (without opening it): an adapter pulled out or a link gone
    // is said at once, not first at the stop.
    m_port_watch = new QTimer(this);
    m_port_watch->setInterval(3000);
    connect(m_port_watch, &QTimer::timeout, this, &night_core::watch_port);
    connect(this, &night_core::armed_changed, this, [this](bool armed) {
        m_port_missing.clear();
        if (armed && m_port_options_used)
            m_port_watch->start();
        else
            m_port_watch->stop();
    });
}

void night_core::watch_port()
{
    if (!armed())
        return;
    const QString missing = m_link->device_missing();
    if (missing == m_port_missing)
        return;
    if (missing.isEmpty())
        qCInfo(lc_mount).noquote() << QStringLiteral("ポート %1 がまた見えます。").arg(m_link->description());
    else
        qCWarning(lc_mount).noquote() << missing;
    m_port_missing = missing;
    emit port_checked(missing);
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
    apply_site_option(m_state.config, m_site_option);
    apply_sky_option(m_state.config, m_sky_option);
    choose_link();
    qCInfo(lc_start).noquote() << start_event(settings_dir.absolutePath(), m_link->description(), settings_found);
    if (!settings_found)
        qCInfo(lc_settings).noquote() << defaults_note(settings_path);
    m_controller.clear_target();
    m_state.controller = m_controller.state();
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

bool night_core::keep_night()
{
    if (!m_night_dir)
        return true;
    kept_night night;
    night.config = port_choice_shown();
    night.mode = m_state.mode;
    night.armed_at_utc_ms = m_state.armed_at_utc_ms;
    night.phase = m_state.phase == night_phase::armed ? kept_phase::armed : kept_phase::stopping;
    night.command_started_at_utc_ms = m_state.command_started_ms;
    night.last_stop_condition_utc_ms = m_last_condition_ms;
    night.stop_sent_at_utc_ms = m_state.stop_sent_ms;
    night.stop_due_at_utc_ms = m_state.stop_due_ms;
    night.stop_minute = m_state.stop_minute;
    night.stop_minute_began_utc_ms = m_state.stop_minute_began_ms;
    night.stop_limit = m_state.phase == night_phase::armed ? QString() : limit_code(m_state.ended_by);
    night.stop_reason = m_state.phase == night_phase::armed ? QString() : m_state.sky_reason;
    night.pid = QCoreApplication::applicationPid();
    night.answers = m_link->answers();
    night.port = m_link->seen_port();
    m_night_kept = true;
    // The night runs all the same: only its taking up after this program
    // ends is lost, and the user is told.
    const QString problem = write_night_file(*m_night_dir, night);
    if (problem.isEmpty()) {
        m_kept_due_ms = night.stop_due_at_utc_ms;
        return true;
    }
    m_kept_due_ms = 0;  // the file as it was may say anything
    qCWarning(lc_stop).noquote() << problem;
    emit show_report(problem);
    return false;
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

void night_core::publish_view()
{
    night_view v;
    v.armed = m_controller.armed();
    v.checking = m_state.phase == night_phase::checking;
    v.answered_press = m_state.answered_press;
    v.stopping = stopping();
    v.retry_active = m_retry.active();
    v.retry_sent = m_retry.current() == stop_retry::state::sent;
    v.retry_report = m_retry.report_text(m_with_buttons);
    v.auto_stop_status = m_state.auto_stop_status;
    v.port_options_used = m_port_options_used;
    v.link_description = m_link->description();
    v.pointing = m_link->pointing();
    if (!v.pointing)
        v.pointing_problem = m_link->pointing_problem();
    v.site_latitude = m_link->site_latitude();
    if (m_view_sent == v)
        return;
    m_view_sent = v;
    emit view_changed(v);
}

void night_core::schedule_tick()
{
    // The next tick falls just after the next half second of the clock,
    // so the displays change with the clock's seconds.
    const qint64 now = m_clock();
    const qint64 into_half_second = ((now % tick_ms) + tick_ms) % tick_ms;
    const qint64 next_tick_in = tick_ms - into_half_second + tick_lead_ms;
    m_tick_timer->start(static_cast<int>(next_tick_in));
    aim_wake(now, next_tick_in);
}

void night_core::aim_wake(qint64 now, qint64 next_tick_in)
{
    // Only while armed: the condition's moment, the first of the night's
    // limits. The pre-stop wait has its own timer (look_at_pre_stop_wait).
    std::optional<qint64> due;
    if (m_state.phase == night_phase::armed) {
        if (const std::optional<stop_forecast> f = mode_forecast())
            due = f->stop_utc_ms;
        if (m_state.dawn_ms && (!due || *m_state.dawn_ms < *due))
            due = m_state.dawn_ms;
    }
    const qint64 wake_in = due ? *due - now : 0;
    // The record says from when the stop may have gone, synced before the
    // wake can come, so the bytes need not wait for the disk (without a
    // pre-stop command: with one, its wait writes it).
    if (due && wake_in > 0 && wake_in <= record_ahead_ms && !is_on(m_state.config.run_command)
        && m_state.stop_due_ms != *due) {
        m_state.stop_due_ms = *due;
        keep_night();
    }
    if (!due || wake_in <= 0 || wake_in >= next_tick_in) {
        m_wake_timer->stop();
        if (m_state.phase != night_phase::stopping)
            m_link->let_go_of_port();
        return;
    }
    // The wake is a tick: the clock is read again then, so a clock set
    // back meanwhile stops nothing early (the wake is aimed again), and a
    // tick that meets the wake finds the condition already taken.
    m_wake_timer->start(static_cast<int>(wake_in));
    // The stop's bytes go at that tick, unless the pre-stop command has
    // its head start first: the port is opened for them now.
    if (!is_on(m_state.config.run_command))
        m_link->hold_port();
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
    look_at_pointing_read();
    update_status();
    beat();
}

void night_core::beat()
{
    // Only from the tick: when the ticks stop, so does the beat.
    if (!m_night_kept || !m_night_dir)
        return;
    const qint64 now = m_elapsed();
    if (m_last_beat_ms >= 0 && now - m_last_beat_ms < heartbeat_interval_ms)
        return;
    m_last_beat_ms = now;
    touch_heartbeat(m_night_dir->absoluteFilePath(night_file_name));
}

void night_core::use_link(tracking_link *link)
{
    // Every connection to the link's signals is made here, for whichever
    // link the night ends up with.
    delete m_link;
    m_link = link;
    m_link->set_clock(m_clock);
    connect(m_link, &tracking_link::sent, this, &night_core::tracking_sent);
    connect(m_link, &tracking_link::status_reported, this, &night_core::link_status_reported);
    connect(m_link, &tracking_link::parked, this, &night_core::link_parked);
    connect(m_link, &tracking_link::checked, this, &night_core::arming_checked);
    // The views follow where the telescope points and the site between ticks.
    connect(m_link, &tracking_link::reports_changed, this, &night_core::publish_view);
    connect(m_link, &tracking_link::reports_changed, this, [this] { look_at_pointing_read(); });
    m_last_pointing.reset();
    m_pointing_lost = false;
    m_slew_seen = false;
}

void night_core::read_pointing()
{
    if (m_link->pointing() || m_port_options_used) {
        emit pointing_read(m_link->pointing() ? QString() : m_link->pointing_problem());
        return;
    }
    m_pointing_asked_ms = m_elapsed();
    // The check connects a device that is not connected to its mount; an
    // arming being checked does so already, and its answer is heard too.
    if (m_state.phase != night_phase::checking)
        m_link->begin_check(false);
}

void night_core::look_at_pointing_read(const QString &check_problem)
{
    if (!m_pointing_asked_ms)
        return;
    QString problem;
    if (!m_link->pointing()) {
        const qint64 waited = m_elapsed() - *m_pointing_asked_ms;
        if (!check_problem.isEmpty())
            problem = check_problem;
        else if (waited < (m_link->slewing() ? slew_wait_limit_ms : pointing_wait_limit_ms))
            return;
        else
            problem = m_link->pointing_problem();
    }
    m_pointing_asked_ms.reset();
    emit pointing_read(problem);
}

void night_core::link_status_reported(mount_state state)
{
    emit tracking_status(state, false);
    // Someone (another program on the same INDI server, or a hand at the
    // mount) has started tracking again after the automatic stop. That was
    // a choice: the mount is not stopped again, but the night's record and
    // the views say so until the next arming.
    if (!m_state.stopped_automatically || state != mount_state::tracking)
        return;
    m_state.stopped_automatically = false;
    m_state.tracking_resumed = true;
    m_state.auto_stop_status = QStringLiteral("自動停止後に追尾が再開されました ") + read_clock(m_clock).time_text;
    qCWarning(lc_stop).noquote() << QStringLiteral("自動停止の後、%1 で架台の追尾が再び始まりました。Pavlune は止め直しません。")
                                        .arg(m_link->description());
    update_status();
}

void night_core::set_port_shown(std::optional<port_option> choice, double other_port, const std::optional<QString> &device)
{
    // A night under way keeps the port it was armed with.
    if (m_state.phase != night_phase::idle)
        return;
    m_shown_port_choice = choice;
    m_shown_other_port = other_port;
    m_shown_device = device;
    m_link->open_mount_port(port_choice_shown());
    publish_view();
}

void night_core::set_config(const config_record &config)
{
    // A night under way keeps the settings it was armed with: what is
    // typed meanwhile counts from the next arming.
    if (m_state.phase != night_phase::idle)
        return;
    m_state.config = config;
}

config_record night_core::port_choice_shown() const
{
    config_record c = m_state.config;
    if (m_shown_port_choice)
        c.port_choice = *m_shown_port_choice;
    if (m_shown_other_port)
        c.other_port = *m_shown_other_port;
    if (m_shown_device)
        c.serial_device = *m_shown_device;
    return c;
}

std::optional<stop_forecast> night_core::mode_forecast()
{
    const qint64 now = m_clock();
    if (m_state.mode == stop_by::hour_angle) {
        // The time to the limit at the telescope's pointing now: it changes
        // when the mount slews.
        if (const std::optional<mount_pointing> p = m_link->pointing())
            return forecast_hour_angle(now, m_state.config.longitude_east, p->ra_hours, m_state.config.hour_angle_limit);
        if (m_pointing_lost)
            return last_pointing_forecast();
        return std::nullopt;
    }
    return m_forecasts.at(now, m_state.mode, m_state.config, m_controller.state());
}

std::vector<limit_forecast> night_core::limit_forecasts()
{
    std::vector<limit_forecast> limits;
    limit_forecast mode{mode_limit(m_state.mode)};
    if (const std::optional<stop_forecast> f = mode_forecast())
        mode = {mode.limit, limit_forecast::kind::at, f->stop_utc_ms};
    limits.push_back(mode);
    if (m_state.config.dawn_altitude) {
        limit_forecast dawn{night_limit::dawn};
        if (m_state.dawn_ms)
            dawn = {night_limit::dawn, limit_forecast::kind::at, *m_state.dawn_ms};
        else if (m_state.dawn_not_tonight)
            dawn.what = limit_forecast::kind::not_tonight;
        limits.push_back(dawn);
    }
    return limits;
}

std::optional<stop_forecast> night_core::forecast()
{
    const qint64 now = m_clock();
    if (m_state.phase == night_phase::stopping) {
        // The end of the pre-stop wait, on the elapsed clock.
        const qint64 left = std::max<qint64>(0, m_wait_ends_elapsed_ms - m_elapsed());
        return stop_forecast{now + left, (left + 999) / 1000};
    }
    if (m_state.phase != night_phase::armed)
        return std::nullopt;
    // The first of the night's limits to come.
    std::optional<stop_forecast> f = mode_forecast();
    if (m_state.dawn_ms && (!f || *m_state.dawn_ms < f->stop_utc_ms))
        f = stop_forecast{*m_state.dawn_ms, std::max<qint64>(0, (*m_state.dawn_ms - now + 999) / 1000)};
    // With a pre-stop command the bytes leave its head start after the
    // condition is met.
    if (f && is_on(m_state.config.run_command)) {
        f->stop_utc_ms += pre_stop_wait_ms;
        f->seconds_left += pre_stop_wait_ms / 1000;
    }
    return f;
}

QString night_core::limits_at_arming()
{
    if (!m_state.config.dawn_altitude)
        return {};
    QString text = QStringLiteral("、止める条件: ") + limits_text(limit_forecasts(), m_state.config, m_clock());
    if (m_state.dawn_not_tonight)
        text += QStringLiteral(" (太陽が %1 の高度を昇って越えることは今夜ありません。ほかの条件で止めます)")
                    .arg(dawn_words(*m_state.config.dawn_altitude));
    return text;
}

std::optional<double> night_core::site_latitude() const
{
    if (m_state.config.latitude_north)
        return m_state.config.latitude_north;
    return m_link->site_latitude();
}

QString night_core::dawn_refusal() const
{
    const config_record &c = m_state.config;
    if (!c.dawn_altitude)
        return {};
    const std::optional<double> latitude = site_latitude();
    if (!latitude)
        return QStringLiteral("夜明け (%1) で止めるには観測地の北緯が要ります。北緯を入れるか、夜明けで止めないを選んでください。")
            .arg(dawn_words(*c.dawn_altitude));
    const dawn_forecast dawn = next_dawn(m_press_ms, *latitude, c.longitude_east, *c.dawn_altitude);
    if (dawn.what == dawn_forecast::kind::at && dawn.sun_already_above)
        return QStringLiteral("もう夜が明けています: 太陽は夜明けの高度 %1 より上にあり、昇っています。"
                              "夜明けで止めないを選ぶか、夜になってからタイマーを実行してください。")
            .arg(dawn_words(*c.dawn_altitude));
    return {};
}

bool night_core::arm(const arming_request &request)
{
    // The tries of a failed stop end with a new arming, as with any button.
    if (m_state.phase == night_phase::retrying)
        end_retries_by_user(request.button);
    if (m_state.phase != night_phase::idle) {
        // A second press: the night under way answers for it, and nothing
        // is armed again. A press during the check is answered with it.
        if (stopping())
            emit show_report(QStringLiteral("自動停止の途中です。停止が終わってからタイマーを実行してください。"));
        if (m_state.phase != night_phase::checking)
            m_state.answered_press = std::max(m_state.answered_press, request.press);
        publish_view();
        return m_state.phase != night_phase::checking && m_controller.armed();
    }
    // The night is armed with the view as it stood at the press.
    m_state.config = request.config;
    m_shown_port_choice.reset();
    m_shown_other_port.reset();
    m_shown_device.reset();
    m_press_ms = m_clock();
    auto refuse = [this, &request](const QString &text) {
        m_state.answered_press = std::max(m_state.answered_press, request.press);
        emit show_report(text);
        emit arming_answered(request.press, false);
        return false;
    };
    if (const QString refusal = arming_refusal(request.mode, m_state.config, request.typed); !refusal.isEmpty())
        return refuse(refusal);
    // Too few descriptors would fail the stop at its minute, or abort the
    // program: said now, while someone is there to act.
    if (const QString shortage = descriptor_shortage(night_descriptors_needed); !shortage.isEmpty())
        return refuse(shortage);
    // What the stop will need is tried now, while someone is there to act:
    // the link answers in arming_checked, after any command on its way.
    m_checking = request;
    move_to(night_phase::checking, "arming asked");
    m_link->open_mount_port(port_choice_shown());
    m_link->begin_check(true);
    publish_view();
    update_status();
    return true;
}

void night_core::answer_press(bool armed)
{
    const int press = m_checking ? m_checking->press : m_state.answered_press;
    m_checking.reset();
    m_state.answered_press = std::max(m_state.answered_press, press);
    publish_view();
    emit arming_answered(press, armed);
}

void night_core::arming_checked(const QString &problem, const QString &answers_note)
{
    look_at_pointing_read(problem);
    if (m_state.phase != night_phase::checking || !m_checking) {
        // The look at the link of a night taken up, or of a check that was
        // ended: said, not refused.
        emit port_checked(problem);
        if (!problem.isEmpty() && m_state.phase != night_phase::idle)
            qCWarning(lc_mount).noquote() << problem;
        return;
    }
    const arming_request request = *m_checking;
    emit port_checked(problem);
    const config_record &c = m_state.config;
    QString refusal;
    if (!problem.isEmpty())
        refusal = QStringLiteral("タイマーを実行できません。このままでは架台を止められません。\n\n%1").arg(problem);
    else if (const QString command_problem = is_on(c.run_command) ? pre_stop_command_problem(c.command_line) : QString();
             !command_problem.isEmpty())
        refusal = QStringLiteral("タイマーを実行できません。\n\n%1").arg(command_problem);
    else if (const QString sky = c.safety_command.trimmed().isEmpty() ? QString() : safety_command_problem(c.safety_command);
             !sky.isEmpty())
        refusal = QStringLiteral("タイマーを実行できません。\n\n%1").arg(sky);
    else if (const QString pointing = pointing_refusal(request.mode); !pointing.isEmpty())
        refusal = QStringLiteral("タイマーを実行できません。\n\n%1").arg(pointing);
    else if (const QString dawn = dawn_refusal(); !dawn.isEmpty())
        refusal = QStringLiteral("タイマーを実行できません。\n\n%1").arg(dawn);
    if (!refusal.isEmpty()) {
        move_to(night_phase::idle, "arming refused");
        emit show_report(refusal);
        answer_press(false);
        update_status();
        return;
    }
    // Armed as of the press: a stop minute that began by then stops at
    // once, whatever the check cost.
    const clock_reading pressed = reading_at(m_press_ms);
    m_controller.arm(request.mode, c, pressed, sky_at(pressed, c.longitude_east));
    begin_night(request.mode, m_press_ms);
    move_to(night_phase::armed, "armed");
    qCInfo(lc_stop).noquote() << arming_event(request.mode, c, forecast(), m_link->description())
                                     + pointing_at_arming(request.mode) + m_link->arming_note()
                                     + (answers_note.isEmpty() ? QString() : QStringLiteral("、") + answers_note)
                                     + limits_at_arming() + sky_at_arming();
    // On disk before anyone hears of it (the window's guardian starts then).
    keep_night();
    emit armed_changed(true);
    answer_press(true);
    update_status();
}

void night_core::begin_night(stop_by mode, qint64 armed_at_ms)
{
    m_state.mode = mode;
    m_state.armed_at_utc_ms = armed_at_ms;
    m_state.outcome = night_outcome::none;
    m_state.auto_stop_status.clear();
    m_state.stopped_automatically = false;
    m_state.tracking_resumed = false;
    m_state.stop_minute.clear();
    m_state.stop_minute_began_ms = 0;
    m_state.command_started_ms = 0;
    m_state.stop_sent_ms = 0;
    m_state.stop_due_ms = 0;
    m_state.stop_by_park = false;
    m_state.stop_tried_again = false;
    m_state.ended_by = mode_limit(mode);
    // Dawn tonight, from the moment of arming: the first time after it that
    // the Sun rises through the dawn altitude.
    m_state.dawn_ms.reset();
    m_state.dawn_not_tonight = false;
    if (const std::optional<double> latitude = site_latitude(); m_state.config.dawn_altitude && latitude) {
        const dawn_forecast dawn = next_dawn(armed_at_ms, *latitude, m_state.config.longitude_east, *m_state.config.dawn_altitude);
        if (dawn.what == dawn_forecast::kind::at)
            m_state.dawn_ms = dawn.utc_ms;
        else
            m_state.dawn_not_tonight = true;
    }
    m_night_stop.reset();
    m_pointing_lost = false;
    m_judged_on_last_pointing = false;
    m_slew_seen = false;
    remember_pointing(m_link->pointing());
    m_sleep_inhibitor->hold();
    m_state.sky_reason.clear();
    start_sky();
}

bool night_core::resume(const kept_night &night)
{
    if (m_state.phase != night_phase::idle)
        return false;
    m_state.config = night.config;
    m_shown_port_choice.reset();
    m_shown_other_port.reset();
    m_shown_device.reset();
    choose_link();
    m_link->take_answers(night.answers);
    // Sent where the night was armed to, or not at all.
    if (!night.port.empty())
        m_link->expect_port(night.port);
    const config_record &c = m_state.config;
    const QString refusal = arming_refusal(night.mode, c);
    if (!refusal.isEmpty()) {
        emit show_report(refusal);
        return false;
    }
    // Nobody is there to act on a port that is not ready: the night goes
    // on, the answer is said in the log when it comes, and the stop is
    // tried again if it cannot be sent at its minute.
    m_link->begin_check(false);

    // Armed at the moment the night was armed: a stop minute that passed
    // between then and the first tick counts, late.
    const qint64 armed_at = night.armed_at_utc_ms;
    const clock_reading then = reading_at(armed_at);
    if (const qint64 stopped = night.last_stop_condition_utc_ms; stopped != 0) {
        const clock_reading at = reading_at(stopped);
        m_controller.remember_stop(night.mode, c, at, sky_at(at, c.longitude_east));
        m_last_condition_ms = stopped;
    }
    m_controller.arm(night.mode, c, then, sky_at(then, c.longitude_east));
    begin_night(night.mode, armed_at);
    move_to(night_phase::armed, "resumed");
    emit armed_changed(true);
    qCInfo(lc_stop).noquote() << QStringLiteral("残っていた夜を引き継ぎます (%1 にタイマー実行、プロセス番号 %2)。")
                                     .arg(reading_at(armed_at).time_text)
                                     .arg(night.pid);
    const QString answers_note = m_link->answers_note();
    qCInfo(lc_stop).noquote() << arming_event(night.mode, c, forecast(), m_link->description()) + pointing_at_arming(night.mode)
                                     + m_link->arming_note()
                                     + (answers_note.isEmpty() ? QString() : QStringLiteral("、") + answers_note)
                                     + limits_at_arming() + sky_at_arming();
    // The night was written down before its stop's moment: past it, the
    // stop may have gone before the program ended. It is sent again, and
    // said to be perhaps a repeat.
    m_state.stop_due_ms = night.stop_due_at_utc_ms;
    if (night.stop_sent_at_utc_ms == 0 && night.stop_due_at_utc_ms != 0 && m_clock() >= night.stop_due_at_utc_ms)
        qCWarning(lc_stop).noquote()
            << QStringLiteral("前のプログラムは %1 からの自動停止の間際に終わりました。これから送る追尾停止は、"
                              "その時に送られた停止の繰り返しかもしれません。")
                   .arg(reading_at(night.stop_due_at_utc_ms).time_text);
    if (night.phase == kept_phase::stopping) {
        // The program ended between the stop's condition and the stop going
        // through. The pre-stop command is not started a second time (the
        // record says it was started, or was about to be); the head start
        // it was promised is kept, and the stop goes at its end, or now.
        m_state.stop_minute = night.stop_minute;
        m_state.stop_minute_began_ms = night.stop_minute_began_utc_ms;
        for (night_limit l : {night_limit::time, night_limit::transit, night_limit::offset, night_limit::hour_angle, night_limit::dawn,
                             night_limit::unsafe})
            if (limit_code(l) == night.stop_limit)
                m_state.ended_by = l;
        m_state.sky_reason = night.stop_reason;
        m_state.command_started_ms = night.command_started_at_utc_ms;
        m_state.stop_sent_ms = night.stop_sent_at_utc_ms;
        m_night_stop = night_stop{};
        // The minute and its start as the night that met the condition
        // wrote them; a file from before they were kept names the takeover.
        m_night_stop->minute = !night.stop_minute.isEmpty() ? night.stop_minute : QStringLiteral("前のプログラムの自動停止");
        m_night_stop->minute_began_ms = night.stop_minute_began_utc_ms != 0 ? night.stop_minute_began_utc_ms : m_clock();
        m_night_stop->by_limit = night.mode == stop_by::hour_angle;
        m_night_stop->due_ms = m_night_stop->minute_began_ms + (is_on(c.run_command) ? pre_stop_wait_ms : 0);
        m_night_stop->link = m_link->description();
        if (several_limits())
            m_night_stop->limit = ended_words();
        m_night_stop->pre_stop = night.command_started_at_utc_ms != 0
                                     ? QStringLiteral("前のプログラムが %1 に起動").arg(reading_at(night.command_started_at_utc_ms).time_text)
                                     : QStringLiteral("なし");
        m_controller.fire_now();
        const qint64 waited = m_state.command_started_ms != 0 ? m_clock() - m_state.command_started_ms : pre_stop_wait_ms;
        m_wait_ends_elapsed_ms = m_elapsed() + std::clamp<qint64>(pre_stop_wait_ms - waited, 0, pre_stop_wait_ms);
        qCWarning(lc_stop).noquote() << (m_wait_ends_elapsed_ms > m_elapsed()
                                             ? QStringLiteral("前のプログラムは自動停止の途中で終わりました。停止前のコマンドの待ち時間が終わりしだい追尾停止を送ります。")
                                             : QStringLiteral("前のプログラムは自動停止の途中で終わりました。追尾停止をすぐに送ります。"));
        if (night.stop_sent_at_utc_ms != 0)
            // The stop had gone to the link, or was about to; its answer
            // was not kept. The mount may have been stopped already, and
            // tracking started again by hand since: said, so the morning's
            // reader knows.
            qCWarning(lc_stop).noquote()
                << QStringLiteral("前のプログラムは %1 に追尾停止を送り始めたところで終わりました。これから送る追尾停止は、"
                                  "その直前に送られた停止の繰り返しかもしれません。")
                       .arg(reading_at(night.stop_sent_at_utc_ms).time_text);
        move_to(night_phase::stopping, "resumed mid-stop");
        keep_night();
        emit stopping_changed(true);
        look_at_pre_stop_wait();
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
    const stop_by mode = c.stop_mode >= stop_by::clock_time && c.stop_mode <= stop_by::hour_angle ? c.stop_mode : stop_by::none;
    return arm({m_state.answered_press + 1, mode, c, typed, QStringLiteral("タイマー実行")});
}

void night_core::disarm()
{
    // Only an armed timer waiting for its condition is disarmed by hand;
    // a stop under way runs to its end.
    if (m_state.phase != night_phase::armed)
        return;
    m_controller.disarm();
    qCInfo(lc_stop).noquote() << disarming_event();
    move_to(night_phase::idle, "disarmed");
    m_sleep_inhibitor->release();
    forget_night();
    emit armed_changed(false);
    update_status();
}

void night_core::send_by_hand(quint8 mode_byte, const QString &button)
{
    if (stopping())
        return;
    end_retries_by_user(button);
    if (mode_byte == tracking_on)
        m_state.stopped_automatically = false;  // started here, by the user's own hand
    send_tracking(mode_byte, purpose::by_hand);
}

namespace {

// The moves the night may make, and only these. A night taken up from disk
// begins armed or mid-stop; a park that failed is followed by the tracking
// off within sending.
bool may_move(night_phase from, night_phase to)
{
    switch (from) {
    case night_phase::idle:
        return to == night_phase::checking || to == night_phase::armed || to == night_phase::stopping;
    case night_phase::checking:
        return to == night_phase::armed || to == night_phase::idle;
    case night_phase::armed:
        return to == night_phase::idle || to == night_phase::stopping || to == night_phase::sending;
    case night_phase::stopping:
        return to == night_phase::sending;
    case night_phase::sending:
        return to == night_phase::idle || to == night_phase::retrying;
    case night_phase::retrying:
        return to == night_phase::idle;
    }
    return false;
}

}  // namespace

void night_core::move_to(night_phase next, const char *why)
{
    m_state.controller = m_controller.state();
    if (m_state.phase == next)
        return;
    if (!may_move(m_state.phase, next)) {
        // A fault of this program's own: said loudly, and the night stays
        // where it was rather than skip a step of its stop.
        qCCritical(lc_phase).noquote() << QStringLiteral("%1 -> %2 (%3) は許されない移り方です").arg(
            phase_name(m_state.phase), phase_name(next), QLatin1String(why));
        Q_ASSERT_X(false, "night_core::move_to", why);
        return;
    }
    qCDebug(lc_phase).noquote() << QStringLiteral("%1 -> %2 (%3)").arg(phase_name(m_state.phase), phase_name(next),
                                                                       QLatin1String(why));
    m_state.phase = next;
    // The sky matters until the stop is sent or the night disarmed.
    if (next == night_phase::idle || next == night_phase::sending)
        stop_sky();
    // The controller's flags follow the phase: armed from the arming until
    // the stop is handed to the link, stopping while the pre-stop command
    // has its head start.
    const bool armed = next == night_phase::armed || next == night_phase::stopping;
    const bool stopping = next == night_phase::stopping;
    if (m_controller.armed() != armed || m_controller.stopping() != stopping) {
        qCCritical(lc_phase).noquote() << QStringLiteral("%1 (%2): 制御の状態が合いません (armed %3, stopping %4)")
                                              .arg(phase_name(next), QLatin1String(why))
                                              .arg(m_controller.armed())
                                              .arg(m_controller.stopping());
        Q_ASSERT_X(false, "night_core::move_to", why);
    }
}

// The night's sequence, read in one place: what each phase waits for on
// the clock. The answers of the link come to tracking_sent and link_parked.
void night_core::check_stop(const clock_reading &clock, const sky_time &sky)
{
    const std::optional<double> hour_angle = look_at_pointing(sky);
    // Every tick is shown to the condition, whatever the phase, so that a
    // minute passed between two ticks is known. The controller fires at most
    // once for each arming and each occurrence of the stop's minute.
    const bool met = m_controller.check_stop(m_state.mode, m_state.config, clock, sky, hour_angle);
    m_state.controller = m_controller.state();
    switch (m_state.phase) {
    case night_phase::idle:
        return;
    case night_phase::checking:
        // Waits for the link's answer (arming_checked).
        return;
    case night_phase::armed: {
        // Waits for the first of the night's limits. Of several met on one
        // tick, the one whose moment came first ends the night.
        const bool dawn_met = m_state.dawn_ms && m_clock() >= *m_state.dawn_ms;
        const bool sky_met = m_sky_watch.delay_met(m_elapsed());
        if (!met && !dawn_met && !sky_met)
            return;
        std::vector<limit_forecast> came;
        if (met)
            came.push_back({mode_limit(m_state.mode), limit_forecast::kind::at,
                            m_controller.fired() ? m_controller.fired()->began_utc_ms : m_clock()});
        if (dawn_met)
            came.push_back({night_limit::dawn, limit_forecast::kind::at, *m_state.dawn_ms});
        if (sky_met)
            came.push_back({night_limit::unsafe, limit_forecast::kind::at, m_clock()});
        const night_limit first = first_met(came);
        // Dawn or the sky came first: the stop mode's condition counts as
        // met with it, the stop runs once.
        if (!met)
            m_controller.fire_now();
        begin_stop(clock, sky, hour_angle, first);
        return;
    }
    case night_phase::stopping:
        // Waits for the end of the pre-stop wait (its own timer wakes on
        // time; the tick looks too).
        look_at_pre_stop_wait();
        return;
    case night_phase::sending:
        // Waits for the link's answer.
        return;
    case night_phase::retrying:
        // Waits for the next try to be due; one try at a time.
        if (m_retry.due())
            send_automatic(automatic_send::retry);
        return;
    }
}

void night_core::begin_stop(const clock_reading &clock, const sky_time &sky, std::optional<double> hour_angle,
                            night_limit limit)
{
    m_state.ended_by = limit;
    if (limit == night_limit::dawn) {
        begin_stop_at_dawn(clock);
        return;
    }
    if (limit == night_limit::unsafe) {
        begin_stop_by_sky(clock);
        return;
    }
    // Tonight's stop, for its summary line: the minute that met the
    // condition (the clock's, or the sidereal one for a transit) and when
    // it began; for the telescope's hour angle, the hour angle seen and
    // this tick.
    const bool by_pointing = m_state.mode == stop_by::hour_angle;
    const bool sidereal = m_state.mode != stop_by::clock_time;
    m_night_stop = night_stop{};
    m_last_condition_ms = m_clock();
    m_night_stop->minute = by_pointing && m_judged_on_last_pointing
                               ? QStringLiteral("望遠鏡の時角 %1 (向きがわからないため、最後にわかった %2 の向きで判断)")
                                     .arg(hour_angle_text(*hour_angle), reading_at(m_last_pointing_ms).time_text)
                           : by_pointing ? QStringLiteral("望遠鏡の時角 %1").arg(hour_angle_text(*hour_angle))
                           : m_controller.fired() ? m_controller.fired()->text
                           : sidereal  ? sky.text.left(sky.text.size() - 3)
                                       : clock.time_text.left(5) + QStringLiteral(" JST");
    // The object chosen by name is said with its transit.
    if (sidereal && !by_pointing && !m_state.config.object_name.isEmpty())
        m_night_stop->minute += QStringLiteral(" (%1 の南中%2)").arg(m_state.config.object_name,
                                                                   m_state.mode == stop_by::after_transit ? QStringLiteral("後") : QString());
    // For the telescope's hour angle, the moment it reached the limit: a
    // pointing that became known only after it (a link that came back) makes
    // the stop late, and the summary says by how much.
    // A telescope that arrived past the limit reached it when it arrived.
    // The minute that fired, as the controller saw it begin: a minute that
    // passed between two ticks is named, and timed, as itself.
    m_night_stop->minute_began_ms =
        by_pointing ? std::max(m_pointing_since_ms,
                               m_clock() - qint64(std::max(0.0, *hour_angle - m_state.config.hour_angle_limit / 60) * 3600e3 / sidereal_rate))
        : m_controller.fired() ? m_controller.fired()->began_utc_ms
                               : stop_minute_began(sidereal, m_clock(), sky);
    m_state.stop_minute = m_night_stop->minute;
    m_state.stop_minute_began_ms = m_night_stop->minute_began_ms;
    m_night_stop->by_limit = by_pointing;
    m_night_stop->due_ms = m_night_stop->minute_began_ms + (is_on(m_state.config.run_command) ? pre_stop_wait_ms : 0);
    m_night_stop->link = m_link->description();
    m_night_stop->pre_stop = QStringLiteral("なし");
    if (several_limits())
        m_night_stop->limit = ended_words();
    m_state.stop_tried_again = false;
    const QString late = m_controller.late_report();
    auto say = [&] {
        if (by_pointing)
            qCInfo(lc_stop).noquote() << condition_event(m_state.mode, clock, sky)
                                             + QStringLiteral("、望遠鏡の時角 %1 (限界 %2、赤経 %3)")
                                                   .arg(hour_angle_text(*hour_angle), limit_text(m_state.config.hour_angle_limit),
                                                        ra_text(m_last_pointing->ra_hours))
                                             + (m_judged_on_last_pointing
                                                    ? QStringLiteral("、向きがわからないため最後にわかった %1 の向きで判断")
                                                          .arg(reading_at(m_last_pointing_ms).time_text)
                                                    : QString());
        else
            qCInfo(lc_stop).noquote() << condition_event(m_state.mode, clock, sky);
        if (!late.isEmpty())
            qCWarning(lc_stop).noquote() << late;
    };

    say();
    run_stop_sequence(late);
}

void night_core::begin_stop_at_dawn(const clock_reading &clock)
{
    // Dawn's moment is the limit: the stop is timed from it.
    const std::optional<double> latitude = site_latitude();
    const double altitude = latitude ? sun_altitude_deg(m_clock(), *latitude, m_state.config.longitude_east) : qQNaN();
    begin_stop_at_limit(limit_words(night_limit::dawn, m_state.config), *m_state.dawn_ms, clock,
                        QStringLiteral("太陽高度 %1°").arg(QString::number(altitude, 'f', 2)));
}

void night_core::begin_stop_by_sky(const clock_reading &clock)
{
    // The moment the sky had been unsafe for the delay is the limit: the
    // stop is timed from it.
    const qint64 lasted = m_elapsed() - m_sky_watch.unsafe_since().value_or(m_elapsed());
    const qint64 met_at = m_clock() - std::max<qint64>(0, lasted - m_sky_watch.rules().delay_ms);
    m_state.sky_reason = m_sky_watch.reason();
    begin_stop_at_limit(ended_words(), met_at, clock,
                        QStringLiteral("%1 秒続きました").arg(QString::number(lasted / 1000.0, 'f', 1)));
}

void night_core::begin_stop_at_limit(const QString &words, qint64 met_at, const clock_reading &clock, const QString &note)
{
    // A limit other than the stop mode's own: the stop is timed from its
    // moment, and late by what passed since (a clock stepped forward, a
    // machine asleep).
    m_night_stop = night_stop{};
    m_last_condition_ms = m_clock();
    m_night_stop->minute = QStringLiteral("%1 %2 JST").arg(words, reading_at(met_at).time_text);
    m_night_stop->minute_began_ms = met_at;
    m_night_stop->by_limit = true;
    m_night_stop->due_ms = met_at + (is_on(m_state.config.run_command) ? pre_stop_wait_ms : 0);
    m_night_stop->link = m_link->description();
    m_night_stop->pre_stop = QStringLiteral("なし");
    m_night_stop->limit = words;
    m_state.stop_minute = m_night_stop->minute;
    m_state.stop_minute_began_ms = met_at;
    m_state.stop_tried_again = false;
    qCInfo(lc_stop).noquote() << QStringLiteral("停止条件成立: %1 (%2 JST、%3)").arg(words, clock.time_text, note);
    const qint64 late_ms = m_clock() - met_at;
    const QString late = late_ms >= late_stop_ms
                             ? QStringLiteral("自動停止が遅れました: %1 (%2 JST) を %3 秒過ぎています。いま追尾を止めます。")
                                   .arg(words, reading_at(met_at).time_text)
                                   .arg(late_ms / 1000)
                             : QString();
    if (!late.isEmpty())
        qCWarning(lc_stop).noquote() << late;
    run_stop_sequence(late);
}

void night_core::start_sky()
{
    stop_sky();
    m_sky_sources = m_make_sky_sources ? m_make_sky_sources(m_state.config, this) : make_sky_sources(m_state.config, this);
    m_sky_watch.begin(sky_rules_of(m_state.config), int(m_sky_sources.size()));
    for (size_t i = 0; i < m_sky_sources.size(); ++i) {
        connect(m_sky_sources[i], &sky_source::reading, this,
                [this, i](const pavlune::sky_reading &r) { sky_read(int(i), r); });
        m_sky_sources[i]->start();
    }
}

void night_core::stop_sky()
{
    // Nothing of a monitor is left running: its stop ends its process or
    // its connection now, and it goes with its readings.
    for (sky_source *source : std::exchange(m_sky_sources, {})) {
        source->disconnect(this);
        source->stop();
        source->deleteLater();
    }
}

void night_core::sky_read(int source, const sky_reading &reading)
{
    if (m_state.phase != night_phase::armed && m_state.phase != night_phase::stopping)
        return;
    const sky_watch::news n = m_sky_watch.take(source, reading, m_elapsed());
    if (n.unsafe_began && m_state.phase == night_phase::armed)
        m_messenger->warn(QStringLiteral("Pavlune: 空が危険です"),
                          QStringLiteral("%1\n%2 秒続けば追尾を止めます。")
                              .arg(m_sky_watch.reason())
                              .arg(m_sky_watch.rules().delay_ms / 1000.0));
    if (n.changed)
        update_status();
}

QString night_core::sky_at_arming() const
{
    if (m_sky_sources.empty())
        return {};
    QStringList names;
    for (const sky_source *source : m_sky_sources)
        names << source->name();
    return QStringLiteral("、空の監視: %1 (危険が %2 秒続けば止めます%3%4)")
        .arg(names.join(QStringLiteral("、")))
        .arg(m_state.config.unsafe_delay_s)
        .arg(m_state.config.unsafe_on_warning ? QStringLiteral("、警告も危険とみなします") : QString())
        .arg(m_state.config.lost_monitor_warns ? QStringLiteral("、監視が失われても警告のみ") : QString());
}

bool night_core::several_limits() const
{
    const config_record &c = m_state.config;
    return c.dawn_altitude || !c.safety_command.trimmed().isEmpty() || !c.weather_device.trimmed().isEmpty()
        || m_state.ended_by == night_limit::unsafe;
}

QString night_core::ended_words() const
{
    const QString words = limit_words(m_state.ended_by, m_state.config);
    if (m_state.ended_by != night_limit::unsafe || m_state.sky_reason.isEmpty())
        return words;
    return QStringLiteral("%1 (%2)").arg(words, m_state.sky_reason);
}

void night_core::sky_display(night_display &d) const
{
    const config_record &c = m_state.config;
    if (c.safety_command.trimmed().isEmpty() && c.weather_device.trimmed().isEmpty())
        return;
    if (m_sky_sources.empty()) {
        d.sky = QStringLiteral("空: 不明 (監視はタイマー実行中)");
        d.sky_tooltip = QStringLiteral("空の監視: %1").arg(!c.weather_device.isEmpty() ? c.weather_device : c.safety_command);
        return;
    }
    const sky_state state = m_sky_watch.state();
    const QString reason = m_sky_watch.reason();
    d.sky = QStringLiteral("空: %1").arg(sky_state_word(state));
    if (!reason.isEmpty())
        d.sky += QStringLiteral(" %1").arg(reason);
    if (const std::optional<qint64> since = m_sky_watch.unsafe_since()) {
        const qint64 left = std::max<qint64>(0, m_sky_watch.rules().delay_ms - (m_elapsed() - *since));
        d.sky += QStringLiteral(" (あと %1 秒で停止)").arg((left + 999) / 1000);
    }
    d.sky_alert = state == sky_state::warning || state == sky_state::unsafe;
    QStringList names;
    for (const sky_source *source : m_sky_sources)
        names << source->name();
    d.sky_tooltip = QStringLiteral("空の監視: %1").arg(names.join(QStringLiteral("、")));
}

void night_core::run_stop_sequence(const QString &late)
{
    if (!is_on(m_state.config.run_command)) {
        send_automatic(automatic_send::first);
        if (!late.isEmpty())
            emit show_report(late);
        return;
    }

    // The record first: a night taken up from it never starts the command
    // a second time, whatever instant this program ends at.
    m_state.command_started_ms = m_clock();
    move_to(night_phase::stopping, "condition met, pre-stop command");
    if (!keep_night())
        qCWarning(lc_stop).noquote() << QStringLiteral("夜の記録を書けないまま停止前のコマンドを起動します。");
    emit stopping_changed(true);
    qint64 pid = 0;
    // A command that ends badly is said without holding up anything: the
    // stop goes on.
    const QString failure = start_pre_stop_command(m_state.config.command_line, &pid, this,
                                                   [this](const QString &text) { emit show_note(text); });
    if (!failure.isEmpty()) {
        // The mount is stopped all the same, at once.
        qCInfo(lc_stop).noquote() << command_refused_event(failure);
        m_night_stop->pre_stop = QStringLiteral("起動できず (%1)").arg(short_reason(failure));
        send_automatic(automatic_send::first);
        emit show_report(failure);
        return;
    }
    // The command's head start: the stop's bytes leave pre_stop_wait_ms
    // after it started, on the elapsed clock; the ticks go on meanwhile.
    // Counted from after the log line that stamps the start, so that the
    // stamp of the bytes comes no sooner than that after the start's stamp.
    qCInfo(lc_stop).noquote() << command_started_event(m_state.config.command_line, pid);
    m_wait_ends_elapsed_ms = m_elapsed() + pre_stop_wait_ms;
    m_night_stop->pre_stop = QStringLiteral("起動 (プロセス番号 %1)").arg(pid);
    // Its start as it was, for a night taken up to keep the head start
    // whole (the first record holds the moment just before).
    m_state.command_started_ms = m_clock();
    keep_night();
    if (!late.isEmpty())
        emit show_report(late);
    look_at_pre_stop_wait();
    update_status();
}

void night_core::look_at_pre_stop_wait()
{
    if (m_state.phase != night_phase::stopping)
        return;
    const qint64 left = m_wait_ends_elapsed_ms - m_elapsed();
    if (left <= 0) {
        send_automatic(automatic_send::first);
        return;
    }
    // The stop's bytes are due soon: the record says from when the stop
    // may have gone (a millisecond early, as the program's clock and the
    // elapsed one are read apart), so the bytes need not wait for the
    // disk; within a tick, the port is opened for them.
    if (left <= record_ahead_ms && m_state.stop_due_ms == 0) {
        m_state.stop_due_ms = m_clock() + left - 1;
        keep_night();
    }
    if (left < tick_ms)
        m_link->hold_port();
    m_wait_timer->start(static_cast<int>(std::min(left, wait_look_max_ms)));
}

void night_core::send_automatic(automatic_send what)
{
    const bool first = what == automatic_send::first;
    const bool was_stopping = m_state.phase == night_phase::stopping;
    if (first) {
        m_wait_timer->stop();
        // The timer is disarmed with the stop, as its button disarms it;
        // sleep stays held off and the night stays on disk until the answer.
        m_controller.finish_stop();
        m_controller.disarm();
        move_to(night_phase::sending, "stop sent");
        m_state.stop_by_park = is_on(m_state.config.park_instead) && m_link->can_park();
        if (m_night_stop)
            m_night_stop->link = m_link->description();
    } else if (what == automatic_send::instead_of_park) {
        m_state.stop_by_park = false;
    } else {
        m_retry.trying(m_clock());
    }
    // The first moment it was handed over stays: a night taken up from it
    // sends again only as a repeat, and says so.
    if (m_state.stop_sent_ms == 0)
        m_state.stop_sent_ms = m_clock();
    // The record before the act: already on disk when it says that the
    // stop goes from a moment that has come (written by the tick before
    // that moment, or by the last look at the pre-stop wait); the record of
    // the send follows it then.
    const bool written_ahead = first && m_state.stop_due_ms != 0
                               && m_kept_due_ms == m_state.stop_due_ms && m_clock() >= m_state.stop_due_ms;
    if (!written_ahead && !keep_night())
        qCWarning(lc_stop).noquote() << QStringLiteral("夜の記録を書けないまま追尾停止を送ります。");
    if (m_state.stop_by_park) {
        if (m_night_stop)
            m_night_stop->park_asked_ms = m_clock();
        qCInfo(lc_stop).noquote() << QStringLiteral("自動停止: 追尾を止める代わりに %1 をパークします。").arg(m_link->description());
        m_link->park();
    } else {
        if (first)
            qCInfo(lc_stop).noquote() << QStringLiteral("自動停止: %1 に追尾停止を送ります。").arg(m_link->description());
        send_tracking(tracking_off, what == automatic_send::retry ? purpose::retry_of_stop : purpose::automatic_stop);
        if (first && is_on(m_state.config.park_instead))
            qCWarning(lc_stop).noquote() << QStringLiteral("%1 はいまパークできません。代わりに追尾を止めます。").arg(m_link->description());
    }
    if (written_ahead)
        keep_night();
    if (!first)
        return;
    if (!was_stopping)
        emit stopping_changed(true);
    qCInfo(lc_stop).noquote() << disarming_event();
    emit armed_changed(false);
    update_status();
}

void night_core::send_tracking(quint8 mode_byte, purpose why)
{
    m_link->open_mount_port(port_choice_shown());
    // The night goes on while the command is on its way; tracking_sent
    // handles the answer. Answers come back in the order of the sends.
    m_sends.enqueue(why);
    if (why == purpose::by_hand)
        m_link->send_by_hand(mode_byte);
    else
        m_link->send(mode_byte);
}

void night_core::tracking_sent(quint8 mode_byte, const QString &failure, qint64 at_utc_ms)
{
    const purpose why = m_sends.isEmpty() ? purpose::by_hand : m_sends.dequeue();
    m_link->open_mount_port(port_choice_shown());
    emit port_checked(failure);
    switch (why) {
    case purpose::by_hand:
        qCInfo(lc_mount).noquote() << tracking_event(mode_byte, false, m_link->description(), failure) + reply_said();
        // The mount did not get the command: the status stays as it was. A
        // press by hand is not tried again: the user sees it and decides.
        if (failure.isEmpty())
            show_tracking(mode_byte == tracking_off ? mount_state::stopped : mount_state::tracking);
        else
            emit show_report(failure);
        return;
    case purpose::automatic_stop:
        stop_answered(failure, at_utc_ms, false);
        return;
    case purpose::retry_of_stop:
        try_answered(failure, at_utc_ms);
        return;
    }
}

QString night_core::reply_said() const
{
    const mount_reply &w = m_link->reply();
    return w.text.isEmpty() ? QString() : QStringLiteral("、") + w.text;
}

void night_core::show_tracking(mount_state state)
{
    // The mount confirmed it: said in the status itself; its word, confirmed
    // or not, in the status's tooltip.
    const mount_reply &w = m_link->reply();
    m_mount_said = w.text;
    emit tracking_status(state, w.confirmed());
    update_status();
}

void night_core::link_parked(const QString &failure)
{
    if (m_state.phase != night_phase::sending || !m_state.stop_by_park)
        return;
    if (m_night_stop) {
        m_night_stop->park_ended_ms = m_clock();
        m_night_stop->park_failure = failure;
    }
    if (failure.isEmpty()) {
        stop_answered({}, m_clock(), true);
        return;
    }
    // Not parked: the mount's tracking is turned off instead, with the
    // tries of any automatic stop.
    qCWarning(lc_stop).noquote() << QStringLiteral("パークできませんでした。代わりに追尾を止めます: %1").arg(failure);
    send_automatic(automatic_send::instead_of_park);
}

void night_core::stop_answered(const QString &failure, qint64 at_utc_ms, bool parked)
{
    if (m_state.phase != night_phase::sending)
        return;
    m_state.stop_by_park = false;
    if (parked)
        qCInfo(lc_mount).noquote() << QStringLiteral("自動停止: パークしました (%1)").arg(m_link->description());
    else
        qCInfo(lc_mount).noquote() << tracking_event(tracking_off, true, m_link->description(), failure) + reply_said();
    if (failure.isEmpty() && parked)
        emit tracking_status(mount_state::parked, false);
    else if (failure.isEmpty())
        show_tracking(mount_state::stopped);
    // Every place that tells when the stop went takes it from at_utc_ms.
    m_state.auto_stop_status = auto_stop_status(at_utc_ms, failure.isEmpty());
    m_state.stopped_automatically = failure.isEmpty();
    if (m_night_stop) {
        m_night_stop->last_try_ms = at_utc_ms;
        m_night_stop->link = m_link->description();
        if (!parked) {
            m_night_stop->mount_said = m_link->reply().text;
            m_night_stop->confirmed = m_link->reply().confirmed();
            m_night_stop->already_stopped = m_link->reply().what == mount_reply::kind::already;
        }
    }
    if (failure.isEmpty()) {
        if (m_night_stop)
            m_night_stop->sent_ms = at_utc_ms;
        stop_sequence_ended(night_outcome::sent);
        return;
    }
    m_retry.begin(at_utc_ms, failure);
    m_state.stop_tried_again = true;
    move_to(night_phase::retrying, "stop not sent");
    emit stopping_changed(false);
    m_report_changes.forget();
    tell_stop(stop_result::failed, at_utc_ms, failure);
    qCWarning(lc_stop).noquote() << QStringLiteral("自動停止を送れませんでした。5 秒ごとに 10 分間送り直します。");
    report_retry(true);
    // Ending now would leave the mount tracking unseen: a window that was
    // closed during the stop stays, with the report. Asked to end from
    // outside, the program ends all the same.
    if (m_state.end_after_stop == end_asked::by_request) {
        stop_sequence_ended(night_outcome::not_sent);
        return;
    }
    m_state.end_after_stop = end_asked::no;
    update_status();
}

void night_core::try_answered(const QString &failure, qint64 at_utc_ms)
{
    if (m_state.phase != night_phase::retrying || !m_retry.active())
        return;  // the user took over while this try was on its way
    qCInfo(lc_mount).noquote() << retry_try_event(m_retry.tries(), failure) + (failure.isEmpty() ? reply_said() : QString());
    if (failure.isEmpty()) {
        show_tracking(mount_state::stopped);
        m_state.auto_stop_status = auto_stop_status(at_utc_ms, true);
        m_state.stopped_automatically = true;
        if (m_night_stop) {
            m_night_stop->sent_ms = at_utc_ms;
            m_night_stop->link = m_link->description();
            m_night_stop->mount_said = m_link->reply().text;
            m_night_stop->confirmed = m_link->reply().confirmed();
            m_night_stop->already_stopped = m_link->reply().what == mount_reply::kind::already;
        }
    }
    m_retry.tried(at_utc_ms, failure);
    if (m_retry.current() == stop_retry::state::sent)
        qCInfo(lc_stop).noquote() << QStringLiteral("自動停止を送り直して送れました (%1 回目)。").arg(m_retry.tries());
    else if (m_retry.current() == stop_retry::state::given_up)
        qCWarning(lc_stop).noquote() << QStringLiteral("自動停止は 10 分間 (%1 回) 送り直しても送れませんでした。架台は追尾を続けているかもしれません。")
                                            .arg(m_retry.tries());
    report_retry(!m_retry.active());
    if (!m_retry.active())
        stop_sequence_ended(m_retry.current() == stop_retry::state::sent ? night_outcome::sent : night_outcome::not_sent);
    else
        update_status();
}

void night_core::stop_sequence_ended(night_outcome outcome)
{
    // The stop went through, or its tries are over: its summary and its
    // word go out before anyone is told the night is done.
    m_state.outcome = outcome;
    write_night_summary();
    m_sleep_inhibitor->release();
    forget_night();
    m_state.command_started_ms = 0;
    m_state.stop_sent_ms = 0;
    move_to(night_phase::idle, outcome == night_outcome::sent ? "stopped" : "not stopped");
    emit stopping_changed(false);
    emit stop_done(outcome == night_outcome::sent);
    update_status();
    if (m_state.end_after_stop != end_asked::no)
        emit end_now();
}

void night_core::write_night_summary()
{
    if (!m_night_stop)
        return;
    night_stop stop = *std::exchange(m_night_stop, std::nullopt);
    if (m_state.stop_tried_again) {
        // The first send failed: the tries tell the rest.
        stop.tries = m_retry.tries();
        stop.reason = m_retry.reason();
        stop.last_try_ms = m_retry.last_try_ms();
        switch (m_retry.current()) {
        case stop_retry::state::sent:
            if (!stop.sent_ms)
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
        // The mount's confirmation is its reason; a stop only sent has none,
        // as before mounts were asked.
        tell_stop(stop_result::stopped, stop.sent_ms.value_or(stop.last_try_ms), {}, stop.mount_said, stop.confirmed);
    else if (stop.outcome == night_stop::result::given_up)
        tell_stop(stop_result::given_up, stop.last_try_ms, stop.reason);
}

void night_core::tell_stop(stop_result result, qint64 at_utc_ms, const QString &reason, const QString &mount_said,
                           bool confirmed)
{
    m_messenger->set_after_stop(m_state.config.after_stop_command);
    // The limit that ended the night: named in words when there were several.
    m_messenger->tell({result, at_utc_ms, m_link->description(), reason, mount_said, confirmed, limit_code(m_state.ended_by),
                       several_limits() ? ended_words() : QString()});
}

void night_core::report_retry(bool reopen)
{
    if (m_report_changes.worth_writing(QString::number(int(m_retry.current())) + m_retry.reason()))
        qCInfo(lc_ui).noquote() << m_retry.report_text(m_with_buttons);
    emit retry_report(reopen);
}

void night_core::end_retries_by_user(const QString &button)
{
    if (!m_retry.active())
        return;
    m_retry.end_by_user(m_clock(), button);
    qCInfo(lc_stop).noquote() << QStringLiteral("「%1」が押されたので、自動停止の送り直しをやめました。").arg(button);
    report_retry(false);
    stop_sequence_ended(night_outcome::not_sent);
}

void night_core::update_status()
{
    const std::optional<stop_forecast> f = forecast();
    std::optional<qint64> wait_left;
    if (m_state.phase == night_phase::stopping)
        wait_left = std::max<qint64>(0, m_wait_ends_elapsed_ms - m_elapsed());
    window_status now = status_at(wait_left, m_state.phase == night_phase::armed, f, m_state.auto_stop_status);
    if (m_state.mode == stop_by::hour_angle && m_state.phase == night_phase::armed && !f)
        now.status = QStringLiteral("停止まで ? (望遠鏡の向きがわかりません)");
    else if (m_state.mode == stop_by::hour_angle && m_state.phase == night_phase::armed && m_pointing_lost)
        now.status += QStringLiteral(" (望遠鏡の向きがわかりません。最後の向きから)");
    const QString limits = m_state.phase == night_phase::armed && m_state.config.dawn_altitude
                               ? limits_text(limit_forecasts(), m_state.config, m_clock())
                               : QString();
    night_display d;
    d.status = now.status;
    d.limits = limits;
    d.wait_note = now.wait_note;
    d.sleep_note = m_sleep_note;
    d.tracking_resumed = m_state.tracking_resumed;
    d.mount_said = m_mount_said;
    sky_display(d);
    emit display_changed(d);
}

void night_core::end_after_stop_by_window()
{
    if (m_state.end_after_stop != end_asked::no)
        return;
    m_state.end_after_stop = end_asked::by_window;
    qCInfo(lc_ui).noquote() << QStringLiteral("停止の途中で閉じられました。追尾停止を送ってから終了します。");
}

void night_core::end_check(const QString &why)
{
    if (m_state.phase != night_phase::checking)
        return;
    qCInfo(lc_stop).noquote() << why;
    move_to(night_phase::idle, "check ended");
    answer_press(false);
}

void night_core::end_confirmed()
{
    end_check(QStringLiteral("タイマー実行の確認中に閉じられました。タイマーは実行せずに終了します。"));
    if (stopping()) {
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
    end_check(QStringLiteral("タイマー実行の確認中に終了を求められました。タイマーは実行せずに終わります。"));
    if (stopping()) {
        qCInfo(lc_start).noquote() << QStringLiteral("停止の途中です。追尾停止を送ってから終了します。");
        m_state.end_after_stop = end_asked::by_request;
        return;
    }
    if (m_controller.armed()) {
        qCInfo(lc_stop).noquote() << QStringLiteral("終了を求められました。タイマーは自動停止をせずに終わります。");
        disarm();
    }
    if (m_retry.active()) {
        qCWarning(lc_stop).noquote() << QStringLiteral("終了を求められました。自動停止の送り直しをやめます。架台は追尾を続けているかもしれません。");
        m_state.outcome = night_outcome::not_sent;
        // The night's stop ends here, unsent: the morning's summary says so.
        write_night_summary();
    }
    forget_night();
    emit end_now();
}

void night_core::hand_over(qint64 guardian_pid)
{
    end_check(QStringLiteral("タイマー実行の確認中に監視プロセスから終了を求められました。タイマーは実行せずに終わります。"));
    if (m_state.phase == night_phase::idle) {
        end_on_request();
        return;
    }
    // The guardian ends this program because the night was silent too
    // long; it takes the night up from disk once this process has ended.
    // The record is left exactly as it stands: the command is not started
    // again, and a stop that may have gone is sent again only as a repeat.
    qCWarning(lc_stop).noquote() << QStringLiteral("監視プロセス (プロセス番号 %1) に終了を求められました。夜 (%2) はそのまま監視プロセスが引き継ぎます。")
                                        .arg(guardian_pid)
                                        .arg(phase_name(m_state.phase));
    m_night_kept = false;  // left on disk for the guardian
    emit end_now();
}

QString night_core::pointing_refusal(stop_by mode) const
{
    const config_record &c = m_state.config;
    if (is_on(c.park_instead) && !m_link->can_park())
        return QStringLiteral("「停止の代わりにパーク」が選ばれていますが、%1 ではパークできません。"
                              "パーク (TELESCOPE_PARK) のある架台を INDI でつなぐか、この選択を外してください。")
            .arg(m_link->description());
    // A mount that can park but not turn its tracking off is stopped by its park.
    if (!is_on(c.park_instead))
        if (const QString problem = m_link->tracking_problem(); !problem.isEmpty())
            return problem;
    if (mode != stop_by::hour_angle)
        return {};
    const std::optional<mount_pointing> p = m_link->pointing();
    if (!p)
        return QStringLiteral("望遠鏡の向きがまだ届いていません: %1%2")
            .arg(sentence(m_link->pointing_problem()),
                 m_with_buttons ? QStringLiteral("\n届いてからもう一度押してください。") : QString());
    const clock_reading now = read_clock(m_clock);
    const double lst = sky_at(now, c.longitude_east).lst_hours;
    const double hour_angle = hour_angle_hours(lst, p->ra_hours);
    if (hour_angle_past(hour_angle, c.hour_angle_limit))
        return QStringLiteral("望遠鏡の時角はもう %1 で、限界 %2 を越えています (赤経 %3)。"
                              "このままタイマーを実行すると、すぐに止まります。限界を変えるか、望遠鏡を向け直してください。")
            .arg(hour_angle_text(hour_angle), limit_text(c.hour_angle_limit), ra_text(p->ra_hours));
    return {};
}

QString night_core::longitude_mismatch() const
{
    const std::optional<double> mount = m_link->site_longitude();
    if (!mount)
        return {};
    const double apart = std::abs(std::remainder(*mount - m_state.config.longitude_east, 360.0));
    if (apart <= longitude_tolerance_degrees)
        return {};
    return QStringLiteral("観測地の東経 %1 度は架台の知らせる経度 %2 度と %3 度違います")
        .arg(plain_number(std::round(m_state.config.longitude_east * 1e4) / 1e4), plain_number(std::round(*mount * 1e4) / 1e4),
             QString::number(apart, 'f', apart < 10 ? 2 : 1));
}

QString night_core::latitude_mismatch() const
{
    const std::optional<double> mount = m_link->site_latitude();
    if (!mount || !m_state.config.latitude_north)
        return {};
    const double apart = std::abs(*mount - *m_state.config.latitude_north);
    if (apart <= longitude_tolerance_degrees)
        return {};
    return QStringLiteral("観測地の北緯 %1 度は架台の知らせる緯度 %2 度と %3 度違います")
        .arg(plain_number(std::round(*m_state.config.latitude_north * 1e4) / 1e4), plain_number(std::round(*mount * 1e4) / 1e4),
             QString::number(apart, 'f', apart < 10 ? 2 : 1));
}

QString night_core::pointing_at_arming(stop_by mode) const
{
    QString text;
    if (mode == stop_by::hour_angle) {
        if (const std::optional<mount_pointing> p = m_link->pointing()) {
            const double lst = sky_at(read_clock(m_clock), m_state.config.longitude_east).lst_hours;
            text += QStringLiteral("、いまの望遠鏡の時角 %1 (赤経 %2)")
                        .arg(hour_angle_seconds_text(hour_angle_hours(lst, p->ra_hours)), ra_text(p->ra_hours));
        }
    }
    // A wrong longitude moves every hour angle and transit the program
    // reckons: said, not refused (the mount's own may be the wrong one).
    if (const QString apart = longitude_mismatch(); !apart.isEmpty())
        text += QStringLiteral("、") + apart;
    // The same for the latitude, which dawn is reckoned at.
    if (const QString apart = latitude_mismatch(); !apart.isEmpty())
        text += QStringLiteral("、") + apart;
    return text;
}

std::optional<double> night_core::look_at_pointing(const sky_time &sky)
{
    const std::optional<mount_pointing> p = m_link->pointing();
    remember_pointing(p);
    if (m_controller.armed() && m_state.mode == stop_by::hour_angle && !m_controller.stopping()) {
        // A slew is neither a pointing lost nor one to judge: the limit is
        // judged again once the telescope settles, at once if past it.
        const bool slewing = !p && m_link->slewing();
        if (slewing && !m_slew_seen)
            qCInfo(lc_stop).noquote() << QStringLiteral("望遠鏡は移動中です。止まるまで子午線からの限界は判定しません。");
        else if (p && m_slew_seen)
            qCInfo(lc_stop).noquote() << QStringLiteral("望遠鏡が止まりました: 時角 %1、赤経 %2。")
                                             .arg(hour_angle_text(hour_angle_hours(sky.lst_hours, p->ra_hours)),
                                                  ra_text(p->ra_hours));
        m_slew_seen = slewing;
        if (slewing) {
            // Not lost: said again if it is lost after the slew. Where it
            // pointed before is no pointing to fall back on any more.
            m_last_pointing.reset();
        } else if (!p && !m_pointing_lost) {
            m_pointing_lost = true;
            // Said at once where the observer is: the stop now rests on
            // where the telescope was last known to point.
            const QString last = m_last_pointing
                                     ? QStringLiteral("最後にわかった向き (赤経 %1、%2) から時角が限界 %3 に達すると見込まれる %4 に追尾停止を送ります。")
                                           .arg(ra_text(m_last_pointing->ra_hours), reading_at(m_last_pointing_ms).time_text,
                                                limit_text(m_state.config.hour_angle_limit),
                                                last_pointing_forecast() ? reading_at(last_pointing_forecast()->stop_utc_ms).time_text
                                                                         : QStringLiteral("?"))
                                     : QStringLiteral("わかるまで子午線からの限界は判定できません。");
            qCWarning(lc_stop).noquote() << QStringLiteral("望遠鏡の向きがわからなくなりました: %1 %2")
                                                .arg(sentence(m_link->pointing_problem()), last);
            m_messenger->warn(QStringLiteral("Pavlune: 望遠鏡の向きがわかりません"),
                              QStringLiteral("%1\n%2").arg(sentence(m_link->pointing_problem()), last));
        } else if (p && m_pointing_lost) {
            m_pointing_lost = false;
            qCInfo(lc_stop).noquote() << QStringLiteral("望遠鏡の向きがまたわかりました: 時角 %1、赤経 %2。")
                                             .arg(hour_angle_text(hour_angle_hours(sky.lst_hours, p->ra_hours)),
                                                  ra_text(p->ra_hours));
        }
    }
    if (!p) {
        // The pointing lost while the stop depends on it: a tracking mount
        // still points where it was last known to, so its limit is judged
        // on that, and the stop goes at the moment it forecasts.
        if (m_pointing_lost && m_last_pointing && m_controller.armed() && m_state.mode == stop_by::hour_angle
            && !m_controller.stopping()) {
            const double last = hour_angle_hours(sky.lst_hours, m_last_pointing->ra_hours);
            if (hour_angle_past(last, m_state.config.hour_angle_limit)) {
                m_judged_on_last_pointing = true;
                return last;
            }
        }
        return std::nullopt;
    }
    m_judged_on_last_pointing = false;
    return hour_angle_hours(sky.lst_hours, p->ra_hours);
}

void night_core::remember_pointing(const std::optional<mount_pointing> &p)
{
    if (!p)
        return;
    // Since when the telescope has pointed there: a tracking mount's right
    // ascension stays, through a pointing lost and found again; a slew (or
    // another telescope's link) moves it.
    if (!m_last_pointing || std::abs(p->ra_hours - m_last_pointing->ra_hours) > 1e-4)
        m_pointing_since_ms = m_clock();
    m_last_pointing = p;
    m_last_pointing_ms = m_clock();
}

std::optional<stop_forecast> night_core::last_pointing_forecast() const
{
    if (!m_last_pointing)
        return std::nullopt;
    return forecast_hour_angle(m_clock(), m_state.config.longitude_east, m_last_pointing->ra_hours,
                               m_state.config.hour_angle_limit);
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
        if (const QString source = m_link->pointing_source(); !source.isEmpty()) {
            d.text += QStringLiteral(" (J2000 から換算)");
            d.tooltip += QStringLiteral("\n") + source;
        }
    } else if (m_link->slewing()) {
        d.text = QStringLiteral("望遠鏡は移動中");
        d.tooltip = m_link->pointing_problem();
    } else if (port_options_used()) {
        d.text = QStringLiteral("望遠鏡の向き: INDI 接続のみ");
        d.tooltip = m_link->pointing_problem();
    } else {
        // A warning while the stop depends on it; a plain word otherwise.
        d.unknown = m_controller.armed() && m_state.mode == stop_by::hour_angle;
        d.text = m_last_pointing ? QStringLiteral("望遠鏡の向き不明 (最後の報告は %1 秒前)")
                                       .arg((m_clock() - m_last_pointing_ms) / 1000)
                                 : QStringLiteral("望遠鏡の向き不明");
        d.tooltip = m_link->pointing_problem();
    }
    if (const QString apart = latitude_mismatch(); !apart.isEmpty()) {
        d.text += QStringLiteral("\n緯度が架台と違います");
        d.tooltip += QStringLiteral("\n") + apart + QStringLiteral("。夜明けはこのプログラムの北緯で計算しています。");
    }
    if (const QString apart = longitude_mismatch(); !apart.isEmpty()) {
        d.text += QStringLiteral("\n経度が架台と違います");
        d.tooltip += QStringLiteral("\n") + apart + QStringLiteral("。時角と南中はこのプログラムの経度で計算しています。");
    }
    emit pointing_shown(d);
}

}  // namespace pavlune
