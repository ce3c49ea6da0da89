// An INDI weather or safety device as the night's sky monitor.
//
// Such a device speaks one model: WEATHER_STATUS, a light for each reading
// whose property state is the worst of them (Ok, Busy for a warning, Alert);
// WEATHER_PARAMETERS, the readings themselves, sent every
// WEATHER_UPDATE.PERIOD seconds; WEATHER_OVERRIDE, which forces
// WEATHER_STATUS's state to Ok while the lights still show what they see.
//
// The monitor keeps one connection to the device's server and asks it for
// this one device's properties only. It connects the device when it is
// not connected, and makes the connection again, a little later each time,
// while the server is away or when it stops answering. Its reading:
// - unsafe when WEATHER_STATUS or WEATHER_PARAMETERS is Alert;
// - warning when WEATHER_STATUS is Busy;
// - lost (and unsafe) when the server or the device is gone, the device is
//   not connected, or no WEATHER_PARAMETERS has come for three periods:
//   WEATHER_STATUS is sent only when a light changes, so the readings, not
//   the lights, show the station is alive;
// - safe otherwise. After a loss it says safe or unsafe again only from
//   readings that came after it.
// The network is waited on by a thread of the monitor's own, and libindi
// calls back on a thread of its own; what they learn is handed to the
// monitor's thread, where the state lives and the reading is emitted.
#pragma once

#include "settings/link_choice.h"
#include "settings/sky_option.h"
#include "weather/sky_source.h"

#include <QElapsedTimer>
#include <QList>
#include <QPair>

#include <optional>

class QThread;
class QTimer;

namespace pavlune {

// Where the weather device is: its name and its server.
class indi_weather final : public sky_source {
    Q_OBJECT

public:
    indi_weather(const weather_place &place, QObject *parent = nullptr);
    // As stop().
    ~indi_weather() override;

    void start() override;
    // Closes the connection and ends the monitor's thread; waits for a
    // connection attempt under way, which gives up within
    // server_connect_timeout_s.
    void stop() override;
    QString name() const override;

    // The last reading emitted (unknown before the first).
    sky_reading last() const { return m_said; }

    // The first new connection is tried this long after the server was
    // lost or could not be reached, each next one twice as long after the
    // last, up to reconnect_max_ms.
    static constexpr int reconnect_first_ms = 1000;
    static constexpr int reconnect_max_ms = 10000;
    // One connection attempt gives up after this long.
    static constexpr int server_connect_timeout_s = 3;
    // The server is asked for a sign of life this often, and a connection
    // that has not answered for silence_limit_ms is dropped and made anew.
    static constexpr int ping_interval_ms = 5000;
    static constexpr int silence_limit_ms = 15000;
    // The readings are lost once none has come for this many periods.
    static constexpr int stale_periods = 3;
    // The period taken until the device gives WEATHER_UPDATE.PERIOD.
    static constexpr double default_period_s = 60;
    // Once connected, the server has this long to show the device with
    // its readings before the monitor says what is missing. Longer than a
    // silent server takes to be found: a frozen server is said to be
    // silent, not to lack the device.
    static constexpr int first_readings_limit_ms = 25000;
    static_assert(first_readings_limit_ms > silence_limit_ms + ping_interval_ms);
    // A device that stays disconnected is asked again this often.
    static constexpr int connect_again_ms = 10000;

private:
    class client;
    class worker;

    // Reports from the library's thread, applied here.
    void server_connected(int generation);
    void server_unreachable(int generation);
    // The connection that was up is gone: dropped by the server, or
    // silent (not answering its pings) and dropped here.
    void server_down(int generation, bool silent);
    void device_present(int generation, bool present);
    void connection_changed(int generation, bool defined, bool connected, int state);
    void status_changed(int generation, bool defined, int state, const QList<QPair<QString, int>> &lights);
    void parameters_changed(int generation, bool defined, int state);
    void period_changed(int generation, bool defined, double period_s);
    void override_changed(int generation, bool defined, bool on);

    // Forgets all the device said: what comes next is fresh.
    void forget_device();
    void ask_to_connect();
    void readings_stale();
    void first_readings_due();
    int stale_limit_ms() const;
    // What keeps the monitor from a reading now, for a lost one.
    QString missing() const;
    // The connected device's lights, and readings that are not stale. A
    // device just connected shows its lights and readings Idle until it
    // has read its sensors: that is no reading yet.
    bool has_readings() const;
    // The reading from what is known now, emitted when it changed.
    void judge();
    void say(const sky_reading &r);
    QString server_text() const { return m_place.server.text(); }

    weather_place m_place;
    QThread *m_thread = nullptr;
    worker *m_worker = nullptr;
    int m_generation = 0;  // the connection the state below belongs to
    bool m_running = false;

    // What has gone wrong with the monitor, empty while nothing has: set
    // when the server or the device is lost, cleared only by fresh readings.
    QString m_lost_why;
    bool m_server_up = false;
    bool m_device_seen = false;
    bool m_connection_defined = false;
    bool m_device_connected = false;  // CONNECT on and not Busy or Alert
    QElapsedTimer m_connect_asked;    // since the device was last asked to connect
    bool m_status_defined = false;
    int m_status_state = 0;  // as libindi's IPState
    QList<QPair<QString, int>> m_lights;
    bool m_parameters_defined = false;
    int m_parameters_state = 0;
    bool m_fresh = false;  // a WEATHER_PARAMETERS has come on this connection, within the limit
    double m_period_s = default_period_s;
    bool m_override = false;
    QTimer *m_stale = nullptr;
    QTimer *m_first_readings = nullptr;
    QTimer *m_connect_again = nullptr;
    sky_reading m_said;
};

}  // namespace pavlune
