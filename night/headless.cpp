#include "night/headless.h"

#include "control/night_record.h"
#include "lifetime/background_threads.h"
#include "lifetime/descriptors.h"
#include "lifetime/guardian.h"
#include "lifetime/instance_lock.h"
#include "lifetime/termination_signals.h"
#include "night/countdown_log.h"
#include "night/heartbeat.h"
#include "night/night_core.h"
#include "night/night_file.h"
#include "nightlog/log.h"
#include "nightlog/night_log.h"
#include "settings/settings_file.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

#include <csignal>
#include <cstdio>

namespace pavlune {

namespace {

int refuse(const QString &why)
{
    // The log is not there yet, or the reason is also in it: standard
    // error says it in any case.
    std::fprintf(stderr, "pavlune: %s\n", why.toLocal8Bit().constData());
    std::fflush(stderr);
    return headless_refused;
}

// An INDI server is reached in the background, and the device may take a
// while to connect to its mount: the arming waits this long for the link to
// become usable before it tries (and is refused with the link's reason).
constexpr int indi_ready_limit_ms = 30000;

// How long a window asked to end (SIGTERM) is given before it is made to
// (SIGKILL): one held by its display cannot even hear the asking.
constexpr int window_end_grace_ms = 3000;

// Whether the link could send a command now (and, for the stop by the
// telescope's hour angle, knows where the mount points).
bool link_ready(night_core &core, bool need_pointing)
{
    return core.link()->check().isEmpty() && (!need_pointing || core.link()->pointing());
}

int status_of(const night_state &night)
{
    switch (night.outcome) {
    case night_outcome::sent:
        return headless_stopped;
    case night_outcome::not_sent:
        return headless_not_sent;
    case night_outcome::none:
        break;
    }
    return headless_ended_early;
}

}  // namespace

int run_headless(int &argc, char **argv, const headless_night &night, const link_option &link,
                 const clock_source &clock, const std::optional<QString> &after_stop, const site_option &site,
                 const sky_option &sky)
{
    // Checked before the event loop's library opens anything: with too
    // few descriptors it would abort the program at the night's first
    // thread, the stop unsent.
    if (night.how != headless_night::guard)
        if (const QString shortage = descriptor_shortage(start_descriptors_needed); !shortage.isEmpty())
            return refuse(shortage);
    QCoreApplication app(argc, argv);
    termination_signals ending;  // SIGTERM, SIGINT, SIGHUP end the night in order
    const bool guarding = night.how == headless_night::guard;
    qint64 silent_window_ms = 0;  // how long the window's night had not beaten when it was ended
    if (guarding) {
        detach_from_session();
        // Waiting for the window's process to end; a signal meanwhile ends
        // the guardian, the window's night untouched.
        process_end_watch window_end(night.guarded_pid);
        if (!window_end.ended()) {
            // The wait is the program's own event loop, not one of its own:
            // the window's end ends it with 0, a signal with 1. The
            // connections go with window_end at the end of this block.
            QObject::connect(&window_end, &process_end_watch::process_ended, &window_end, [] { QCoreApplication::exit(0); });
            QObject::connect(&ending, &termination_signals::received, &window_end, [] { QCoreApplication::exit(1); });
            // A window whose night has stopped beating (its thread held by
            // a display that does not answer, its process stopped) is ended:
            // asked first, then made to, and its night is taken up as a
            // killed window's is.
            heartbeat_watch beats(QDir::current().absoluteFilePath(night_file_name), heartbeat_silence_limit_ms);
            QTimer made_to;
            made_to.setSingleShot(true);
            QObject::connect(&beats, &heartbeat_watch::silent, &window_end, [&] {
                silent_window_ms = beats.silent_for_ms();
                window_end.send_signal(SIGTERM);
                made_to.start(window_end_grace_ms);
            });
            QObject::connect(&made_to, &QTimer::timeout, &window_end, [&window_end] { window_end.send_signal(SIGKILL); });
            if (app.exec() != 0)
                return headless_ended_early;
        }
        // The window disarmed, its stop went through or its end was
        // agreed: nothing is left to take up.
        if (!read_night_file(QDir::current()).found)
            return headless_stopped;
    }
    const instance_lock lock(QDir::current(), guarding ? night.guarded_pid : 0);
    if (lock.held_elsewhere() && guarding) {
        // Nobody reads the guardian's standard error: the log says why the
        // night was not taken up (another Pavlune took the folder first).
        night_log log(QDir::current(), clock);
        log.install();
        qCWarning(lc_stop).noquote() << lock.refusal();
        qCWarning(lc_stop).noquote() << QStringLiteral("監視プロセス: ウィンドウ (プロセス番号 %1) の夜は引き継ぎませんでした。")
                                            .arg(night.guarded_pid);
        return headless_refused;
    }
    if (lock.held_elsewhere())
        return refuse(lock.refusal());

    // Arming needs a night the user set up and saved: without pavlune.ini
    // the run says so and ends, before any log is begun in the wrong folder.
    if (night.how == headless_night::arm && !QFileInfo::exists(QDir::current().absoluteFilePath(settings_file_name))
        && !QFileInfo(QDir::current().absoluteFilePath(settings_file_name)).isSymLink())
        return refuse(QStringLiteral("タイマーを実行できません。このフォルダー (%1) に %2 がありません。"
                                     "ウィンドウで値を入れて設定保存を押したフォルダーで起動してください。")
                          .arg(QDir::toNativeSeparators(QDir::currentPath()), settings_file_name));

    night_log log(QDir::current(), clock);
    log.install(true);
    night_core core(clock);
    core.set_elapsed_clock(program_elapsed_clock());
    core.set_after_stop_option(after_stop);
    core.set_site_option(site);
    core.set_sky_option(sky);
    core.set_without_buttons();
    bool settings_found = false;
    const QString error = core.load(QDir::current(), link, &settings_found);
    if (!error.isEmpty() && night.how == headless_night::arm) {
        refuse(error);
        qCInfo(lc_start).noquote() << end_event(false);
        return headless_refused;
    }
    std::optional<kept_night> kept;
    if (night.how != headless_night::arm) {
        // The night on disk carries its own settings; pavlune.ini is not needed.
        const night_file_read read = read_night_file(QDir::current());
        if (!read.ok()) {
            const QString why = read.found ? read.error
                                           : QStringLiteral("このフォルダー (%1) には引き継ぐ夜 (%2) がありません。")
                                                 .arg(QDir::toNativeSeparators(QDir::currentPath()), night_file_name);
            qCWarning(lc_stop).noquote() << why;
            qCInfo(lc_start).noquote() << end_event(false);
            return headless_refused;
        }
        kept = read.night;
        if (guarding && silent_window_ms > 0)
            qCWarning(lc_stop).noquote() << QStringLiteral("ウィンドウ (プロセス番号 %1) の夜が %2 秒間動かなかったため、"
                                                           "ウィンドウを終わらせました (画面の接続が応答しないか、"
                                                           "プロセスが止められています)。")
                                                .arg(night.guarded_pid)
                                                .arg(silent_window_ms / 1000);
        // A night left more than a day ago is over: stopping the mount now
        // would stop tonight's observing on the word of an old night.
        if (const QString old = night_too_old(*kept, clock()); !old.isEmpty()) {
            qCWarning(lc_stop).noquote() << old;
            const QString aside = set_old_night_aside(QDir::current());
            if (aside.isEmpty())
                qCInfo(lc_stop).noquote() << QStringLiteral("%1 は %2 として残しました。").arg(night_file_name, old_night_file_name);
            else
                qCWarning(lc_stop).noquote() << aside;
            qCInfo(lc_start).noquote() << end_event(false);
            return headless_not_resumed;
        }
        if (guarding)
            qCWarning(lc_stop).noquote() << QStringLiteral("ウィンドウ (プロセス番号 %1) が終わりました。タイマー実行中の夜を引き継ぎます。")
                                                .arg(night.guarded_pid);
    } else if (!settings_found) {
        // The defaults are no night anyone set up: most likely the wrong folder.
        qCWarning(lc_stop).noquote()
            << QStringLiteral("タイマーを実行できません。このフォルダー (%1) に %2 がありません。"
                              "ウィンドウで値を入れて設定保存を押したフォルダーで起動してください。")
                   .arg(QDir::toNativeSeparators(QDir::currentPath()), settings_file_name);
        qCInfo(lc_start).noquote() << end_event(false);
        return headless_refused;
    }

    // What the window shows in boxes goes to the log (and standard error).
    QObject::connect(&core, &night_core::show_report, &core,
                     [](const QString &text) { qCWarning(lc_ui).noquote() << shown_event(text); });
    QObject::connect(&core, &night_core::show_note, &core,
                     [](const QString &text) { qCWarning(lc_ui).noquote() << shown_event(text); });
    countdown_log countdown;
    QObject::connect(&core, &night_core::display_changed, &core, [&core, &countdown] {
        if (const std::optional<QString> line = countdown.seen(core.forecast()))
            qCInfo(lc_stop).noquote() << *line;
    });
    QObject::connect(&core, &night_core::stop_done, &app, [&core] { QCoreApplication::exit(status_of(core.state())); });
    QObject::connect(&core, &night_core::end_now, &app, [&core] { QCoreApplication::exit(status_of(core.state())); });
    // A signal ends the night in order, whatever it is doing: waiting for
    // the link, checking it for the arming, armed or mid-stop.
    bool end_asked = false;
    QObject::connect(&ending, &termination_signals::received, &core, [&core, &end_asked] {
        end_asked = true;
        core.end_on_request();
    });
    // An arming refused once the link has answered ends the run; one ended
    // by a signal ends as the signal says (end_now).
    QObject::connect(&core, &night_core::arming_answered, &app, [&end_asked](int, bool armed) {
        if (!armed && !end_asked)
            QCoreApplication::exit(headless_refused);
    });

    core.start();
    const bool need_pointing = (kept ? kept->mode : core.config().stop_mode) == stop_by::hour_angle;
    // Armed (or taken up) once the link could be used, from the event
    // loop: nothing waits in a loop of its own.
    const auto go = [&core, &kept] {
        if (kept ? !core.resume(*kept) : !core.arm_saved_mode())
            QCoreApplication::exit(headless_refused);
    };
    QTimer look;
    QElapsedTimer waited;
    if (!core.port_options_used() && !link_ready(core, need_pointing)) {
        qCInfo(lc_mount).noquote() << QStringLiteral("%1 を待っています (最大 %2 秒)。")
                                          .arg(core.link()->description())
                                          .arg(indi_ready_limit_ms / 1000);
        waited.start();
        QObject::connect(&look, &QTimer::timeout, &core, [&] {
            if (end_asked)
                return look.stop();
            if (!link_ready(core, need_pointing) && waited.elapsed() < indi_ready_limit_ms)
                return;
            look.stop();
            go();
        });
        look.start(100);
    } else {
        QTimer::singleShot(0, &core, go);
    }
    const int status = app.exec();
    qCInfo(lc_start).noquote() << end_event(core.armed());
    return end_after_background_threads(status);
}

}  // namespace pavlune
