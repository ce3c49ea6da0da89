// The window as the program opens it: the settings saved in dir as
// pavlune.ini, then loaded, and the window shown.
#pragma once

#include "settings/settings_file.h"
#include "sky/sidereal.h"
#include "test_support.h"
#include "ui/form1.h"

#include <QLabel>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <memory>

namespace test_support {

inline std::unique_ptr<pavlune::Form1> open_window(const pavlune::config_record &config, const QDir &dir,
                                                   const pavlune::clock_source &clock)
{
    if (!pavlune::write_settings(dir, config).isEmpty())
        return nullptr;
    auto w = std::make_unique<pavlune::Form1>(clock, dir);
    if (!w->Form_Load().isEmpty())
        return nullptr;
    w->show();
    return w;
}

// Whether a label shows the whole of its text in the room it has, as it
// lays it out (on one line, or wrapped), nothing cut at its edge.
inline bool shows_whole_text(const QLabel *label)
{
    const QRect room = label->contentsRect();
    const int flags = int(label->alignment()) | (label->wordWrap() ? int(Qt::TextWordWrap) : 0);
    const QRect needs = label->fontMetrics().boundingRect(room, flags, label->text());
    return needs.width() <= room.width() && needs.height() <= room.height();
}

// The window on the INDI link to a device of a server, its ticks stopped:
// the test gives them.
inline std::unique_ptr<pavlune::Form1> open_indi_window(pavlune::config_record config, const QString &server,
                                                        const QString &device, const QDir &dir,
                                                        const pavlune::clock_source &clock)
{
    config.indi_server = server;
    config.indi_device = device;
    auto w = open_window(config, dir, clock);
    if (w)
        w->Timer1->stop();
    return w;
}

// Waits at most timeout_ms for the link to find the device, which the
// telescope simulator starts disconnected from its hardware and which
// Pavlune leaves so, then connects it through the arming's check (asked
// again while the device is still on its way); true when that check finds
// nothing wrong.
inline bool connect_indi_device(pavlune::Form1 &w, int timeout_ms)
{
    if (!QTest::qWaitFor([&] { return w.Label11->text() == QStringLiteral("未接続"); }, timeout_ms))
        return false;
    QElapsedTimer waited;
    waited.start();
    QString problem = QStringLiteral("(the check did not answer)");
    bool answered = false;
    const QMetaObject::Connection heard = QObject::connect(
        w.link(), &pavlune::tracking_link::checked, &w, [&](const QString &p, const QString &) {
            problem = p;
            answered = true;
        });
    while (waited.elapsed() < timeout_ms) {
        answered = false;
        w.link()->begin_check(false);
        if (!QTest::qWaitFor([&] { return answered; }, timeout_ms) || problem.isEmpty())
            break;
    }
    QObject::disconnect(heard);
    if (!problem.isEmpty())
        qWarning().noquote() << problem;
    return problem.isEmpty();
}

// The test's clock moves on by ms and the window's timer fires once.
// After a press of the arm button: waits, the event loop running, until
// the night has answered it (the link tried, armed or refused), so what
// follows sees the night as the press left it. A press that disarmed is
// answered at once.
inline void await_arming(pavlune::Form1 &w, int timeout_ms = 10000)
{
    QElapsedTimer waited;
    waited.start();
    while (w.arming_unanswered() && waited.elapsed() < timeout_ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

inline void tick(set_clock &clock, pavlune::Form1 &w, int ms = 500)
{
    clock.advance_ms(ms);
    w.Timer1_Timer();
}

// The local sidereal time at the test's clock, as the window's ticks see it.
inline double lst_at(const set_clock &clock, const pavlune::Form1 &w)
{
    return pavlune::sky_at(pavlune::reading_at(clock.utc_ms()), w.config().longitude_east).lst_hours;
}

}  // namespace test_support
