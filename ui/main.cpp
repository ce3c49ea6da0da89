// Pavlune: shows Japan time, the Julian Day and the local sidereal time, and
// stops the mount's tracking at a set time or at an object's transit.
#include "ui/command_line.h"
#include "nightlog/night_log.h"
#include "lifetime/background_threads.h"
#include "lifetime/guardian.h"
#include "lifetime/instance_lock.h"
#include "nightlog/log.h"
#include "lifetime/termination_signals.h"
#include "night/headless.h"
#include "ui/form1.h"
#include "ui/refuse_start.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <cstdlib>
#include <vector>

namespace {

struct held_message {
    QtMsgType type;
    QByteArray file, function, category;
    int line;
    QString text;
};

// Qt's messages while the application object connects to the display.
std::vector<held_message> held_messages;

// When no window system can be reached, Qt ends the program from inside the
// application object's constructor with a fatal message and an abort. Its
// messages are held until the constructor is through; on the fatal one the
// program says why in one line and ends with status 1.
void hold_or_end(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtFatalMsg) {
        std::fputs(pavlune::no_display_message().toUtf8().constData(), stderr);
        std::fflush(stderr);
        std::_Exit(1);
    }
    held_messages.push_back({type, context.file, context.function, context.category, context.line, text});
}

// Hands the held messages to the handler now installed.
void pass_on_held_messages()
{
    for (const held_message &m : held_messages) {
        const QMessageLogContext context(m.file.constData(), m.line, m.function.constData(), m.category.constData());
        qt_message_output(m.type, context, m.text);
    }
    held_messages.clear();
}

}  // namespace

int main(int argc, char *argv[])
{
    pavlune::open_missing_standard_streams();
    // A closed pipe on standard error (a reader that ended) is not the end,
    // from Qt's first message on.
    pavlune::survive_broken_pipes();
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const pavlune::command_line options = pavlune::parse_command_line(arguments);
    if (options.exit_status) {
        std::fputs(options.message.toUtf8().constData(), *options.exit_status == 0 ? stdout : stderr);
        return *options.exit_status;
    }

    // The wall clock, or the time a test gives through the environment.
    const pavlune::clock_source clock = pavlune::program_clock();
    if (options.headless) {
        pavlune::headless_night night;
        if (options.resume)
            night.how = pavlune::headless_night::resume;
        if (options.guard_pid > 0) {
            night.how = pavlune::headless_night::guard;
            night.guarded_pid = options.guard_pid;
        }
        return pavlune::run_headless(argc, argv, night, options.link, clock, options.after_stop, options.site,
                                      options.sky);
    }

    const QtMessageHandler previous = qInstallMessageHandler(hold_or_end);
    QApplication app(argc, argv);
    qInstallMessageHandler(previous);
    pass_on_held_messages();

    pavlune::termination_signals ending;  // SIGTERM, SIGINT, SIGHUP end the program in order
    std::optional<pavlune::instance_lock> lock(std::in_place, QDir::current());
    if (lock->held_elsewhere()) {
        // A night running here headless is named, and may be ended.
        QString why;
        switch (pavlune::offer_to_end_night(lock, QDir::current(), clock(), &why)) {
        case pavlune::night_offer::may_start:
            break;
        case pavlune::night_offer::left_running:
            // The user's own choice: said on standard error, no box.
            std::fprintf(stderr, "pavlune: %s\n", why.toLocal8Bit().constData());
            return 1;
        case pavlune::night_offer::refused:
            return pavlune::refuse_start(why);
        }
    }

    // The night's record, pavlune.log, beside pavlune.ini; it lives until
    // after the window has written the program's end.
    pavlune::night_log log(QDir::current(), clock);
    log.install(true);
    pavlune::Form1 window(clock, QDir::current());
    window.set_elapsed_clock(pavlune::program_elapsed_clock());
    window.set_night_vision(options.night);
    window.set_link_option(options.link);
    window.set_after_stop_option(options.after_stop);
    window.set_site_option(options.site);
    window.set_sky_option(options.sky);
    const QString error = window.Form_Load();
    if (!error.isEmpty())
        return pavlune::refuse_start(error, &window);
    window.run_night_on_own_thread();
    // At arming, a guardian outside the window's session takes the night up
    // should this process die (a crash, a kill, the display gone). One is
    // enough for the window's life; a guardian that ends while the night is
    // armed (killed, crashed) is started again at once, and the log says so.
    qint64 guardian = 0;
    std::function<void()> ensure_guardian;
    ensure_guardian = [&guardian, &window, &ensure_guardian] {
        if (!window.view().armed || pavlune::process_running(guardian))
            return;
        const bool again = guardian > 0;
        QString why;
        guardian = pavlune::start_guardian(QCoreApplication::applicationFilePath(), QDir::current(),
                                           QCoreApplication::applicationPid(), &why, &window, [&window, &ensure_guardian] {
                                               // Looked at from the event loop, once this one is collected.
                                               QTimer::singleShot(0, &window, [&ensure_guardian] { ensure_guardian(); });
                                           });
        if (guardian > 0)
            qCInfo(pavlune::lc_start).noquote()
                << (again ? QStringLiteral("監視プロセスが終わっていたため、起動し直しました (プロセス番号 %1)。")
                          : QStringLiteral("監視プロセスを起動しました (プロセス番号 %1)。"))
                       .arg(guardian);
        else
            qCWarning(pavlune::lc_start).noquote()
                << QStringLiteral("監視プロセスを起動できません (%1)。ウィンドウが突然終わると自動停止は行われません。").arg(why);
    };
    // The guardian's own asking is no user's end: it found the night
    // silent (this process stopped, a disk that held it) and takes the
    // night up from disk once this process has ended. Anyone else's is.
    QObject::connect(&ending, &pavlune::termination_signals::received, &window,
                     [&window, &guardian](int, qint64 sender) {
                         if (guardian > 0 && sender == guardian)
                             window.hand_over(sender);
                         else
                             window.end_on_request();
                     });
    QObject::connect(window.core(), &pavlune::night_core::armed_changed, &window, [&ensure_guardian](bool armed) {
        if (armed)
            ensure_guardian();
    });
    // A night left here by a Pavlune that ended while armed: said, and
    // offered to be taken up (which starts this window's guardian too).
    pavlune::offer_to_resume_night(window, QDir::current(), clock());
    window.show();
    const int status = app.exec();
    window.end_night();
    return pavlune::end_after_background_threads(status);
}
