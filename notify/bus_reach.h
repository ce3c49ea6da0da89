// Reaching a D-Bus bus without ever waiting on it. Qt's own connect waits
// for the bus to answer, as long as the bus lets it: a bus that accepts the
// connection and never answers (a hung desktop session, a stuck dbus-daemon)
// would hold the night's thread for minutes, signals and ticks included.
//
// So the bus is reached on a thread of its own. First a look of our own,
// bounded in time: the bus's socket is opened and the bus must answer the
// first step of its handshake within probe_limit_ms; only a bus that does is
// then handed to Qt's connect, still on that thread. The caller hears the
// outcome later, on its own thread, through its event loop. The thread is
// one of the program's background threads (lifetime/background_threads.h):
// the program's end waits for it, a bounded time.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

namespace pavlune {

// How long the bus may take to answer the first step of its handshake.
inline constexpr int probe_limit_ms = 2000;

// The address of the system bus: the one the environment gives D-Bus
// programs, else the usual socket.
QString system_bus_address();
// The address of the desktop session's bus: the one the environment gives,
// else the session's usual socket ($XDG_RUNTIME_DIR/bus) when it is there;
// empty when there is none (no bus is started for the program).
QString session_bus_address();

// Reaches the bus at address as the Qt connection named connection_name,
// in the background. done is called on receiver's thread with an empty
// text when the connection is ready (QDBusConnection(connection_name)), or
// with why not in the user's words (bus_absent() when there is no bus);
// never when receiver is gone by then. No bus at all is told at once,
// before reach_bus returns; everything else later, through the event loop.
// A connection of that name that is already up is used as it is. Nothing
// of Qt's D-Bus is touched on the calling thread.
void reach_bus(const QString &address, const QString &connection_name, QObject *receiver,
               std::function<void(const QString &failure)> done);

// The failure of a bus that is simply not there (nothing listens at its
// address, or there is no address).
QString bus_absent();
// "<bus>に接続できません", with the failure in brackets unless the bus is
// simply not there.
QString bus_failure(const QString &bus, const QString &failure);

// The look alone, on the calling thread: empty when the bus at address
// answered the first step of its handshake within limit_ms, else why not.
// Addresses it cannot look at (other than unix:path= and unix:abstract=)
// pass.
QString probe_bus(const QString &address, int limit_ms = probe_limit_ms);

}  // namespace pavlune
