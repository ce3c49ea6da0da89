// What watches the sky for the night: an INDI weather or safety device, or
// a safety command of the user's. Each says, whenever it learns something
// new, how the sky stands and why; the night decides from those readings
// when an unsafe sky ends it.
#pragma once

#include <QObject>
#include <QString>
#include <QtGlobal>

namespace pavlune {

enum class sky_state {
    unknown,  // nothing heard yet
    safe,
    warning,  // a light in warning (Busy); unsafe only when the user says so
    unsafe,
};

struct sky_reading {
    sky_state state = sky_state::unknown;
    // Why, in a few words for the log, the window and the summary: the
    // lights not Ok ("Rain: Alert, Wind: Busy"), the command's first line,
    // or that the monitor was lost.
    QString reason;
    // The monitor itself is gone: its device or server lost, readings that
    // stopped coming, or a command that gave no answer three times running.
    // A source then says unsafe; the night counts it only as a warning when
    // the user asked a lost monitor only to warn. Likewise a source says
    // warning as it is, and the night decides whether a warning is unsafe.
    bool lost = false;

    bool operator==(const sky_reading &) const = default;
};

// One monitor. It lives on the night's thread: start() begins watching,
// stop() ends it and leaves nothing running (no child process, no thread).
// It never waits in a nested event loop; readings come as the signal.
class sky_source : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~sky_source() override = default;

    virtual void start() = 0;
    virtual void stop() = 0;
    // The monitor in a few words for the arming line: "気象装置 Weather
    // Simulator@localhost:7624" or "安全確認コマンド /usr/local/bin/rain".
    virtual QString name() const = 0;

signals:
    // Emitted when the reading changes, and may be emitted again unchanged.
    void reading(const pavlune::sky_reading &r);
};

}  // namespace pavlune

Q_DECLARE_METATYPE(pavlune::sky_reading)
