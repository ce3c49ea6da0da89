/*
 * Watches one INDI weather device and turns what it reports into sky_reading values, emitted
 * through reading only when they change. The client receives libindi's callbacks on libindi's
 * thread, copies what they carry, and queues calls to the monitor. The worker lives on a thread of
 * its own, owns the client, connects, pings, and reconnects after a wait that doubles each time.
 * The monitor, on its own thread, keeps what is known of the server, the device, CONNECTION, the
 * status lights, the parameters, the period and the override, and judge() turns that into safe,
 * warning or unsafe. Every connection gets a number from a counter shared by all monitors, and the
 * monitor drops reports that carry an old number. start() spawns the thread, and stop() blocks
 * until the worker has shut down and the thread has ended.
 */
#include "weather/indi_weather.h"

#include "mount/indi_common.h"
#include "nightlog/child_process.h"

#include <QElapsedTimer>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <libindi/baseclient.h>
#include <libindi/basedevice.h>
#include <libindi/indiproperty.h>
#include <libindi/indipropertylight.h>
#include <libindi/indipropertynumber.h>
#include <libindi/indipropertyswitch.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <csignal>

namespace pavlune {

namespace {

// Property names are matched by exact strcmp, and each only together with the type it is expected
// to have.
const char *const connection_property = "CONNECTION";
const char *const status_property = "WEATHER_STATUS";
const char *const parameters_property = "WEATHER_PARAMETERS";
const char *const update_property = "WEATHER_UPDATE";
const char *const override_property = "WEATHER_OVERRIDE";

// Each connection of every monitor in this program has a number of its own,
// so a report from a connection since closed is never taken for the
// present one's, even across a stop() and start().
std::atomic<int> next_generation{0};

}  // namespace

// libindi's client for one connection. The library calls these methods on
// its own thread; each copies what it learned and queues it for the monitor.
class indi_weather::client final : public INDI::BaseClient {
public:
    // The monitor pointer is only used through post(), which refuses once close() has run.
    client(indi_weather *monitor, int generation, const QString &device)
        : m_monitor(monitor), m_generation(generation), m_device(device.toStdString())
    {
    }

    // After this no callback reaches the monitor any more.
    void close()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
    }

    // Every device this client was told of, whether libindi still lists it
    // or not (it lets go of a removed one before it is done with it).
    std::vector<INDI::BaseDevice> devices_seen()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_devices_seen;
    }

    const std::string &device() const { return m_device; }

    // Both are set by the worker after construction and run on libindi's thread under m_mutex, and
    // only while the client is not closed.
    std::function<void()> m_lost;      // run when the server goes away
    std::function<void()> m_answered;  // run when the server answers a ping

protected:
    void serverConnected() override
    {
        post([g = m_generation](indi_weather *w) { w->server_connected(g); });
    }

    // The monitor is told through post; m_lost then has the worker schedule a reconnection.
    void serverDisconnected(int) override
    {
        post([g = m_generation](indi_weather *w) { w->server_down(g, false); });
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_closed && m_lost)
            m_lost();
    }

    // Devices with other names are ignored; each announcement is appended, so a device announced
    // twice is kept twice.
    void newDevice(INDI::BaseDevice device) override
    {
        if (!is_ours(device.getDeviceName()))
            return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_devices_seen.push_back(device);
        }
        post([g = m_generation](indi_weather *w) { w->device_present(g, true); });
    }

    // Removal is only reported to the monitor; the device stays in m_devices_seen.
    void removeDevice(INDI::BaseDevice device) override
    {
        if (is_ours(device.getDeviceName()))
            post([g = m_generation](indi_weather *w) { w->device_present(g, false); });
    }

    // The reply's text is not compared with the ping sent: any reply counts as an answer.
    void newPingReply(std::string) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_closed && m_answered)
            m_answered();
    }

    void newProperty(INDI::Property property) override { property_event(property, true); }
    void updateProperty(INDI::Property property) override { property_event(property, true); }
    void removeProperty(INDI::Property property) override { property_event(property, false); }

private:
    bool is_ours(const char *device) const { return device && m_device == device; }

    // Only the five properties named above, each with its expected type, reach the monitor;
    // everything else is dropped here. For a removal (defined false), the status lights are not
    // read, so an empty list is sent. PERIOD counts as known only when the property is defined and
    // has that element; otherwise it is sent as 0 s.
    void property_event(INDI::Property &property, bool defined)
    {
        if (!is_ours(property.getDeviceName()))
            return;
        const char *name = property.getName();
        const int state = property.getState();
        const auto g = m_generation;
        if (std::strcmp(name, connection_property) == 0 && property.getType() == INDI_SWITCH) {
            INDI::PropertySwitch switches(property);
            const auto *connect = switches.findWidgetByName("CONNECT");
            const bool on = connect && connect->getState() == ISS_ON;
            post([g, defined, on, state](indi_weather *w) { w->connection_changed(g, defined, on, state); });
        } else if (std::strcmp(name, status_property) == 0 && property.getType() == INDI_LIGHT) {
            QList<QPair<QString, int>> lights;
            if (defined) {
                INDI::PropertyLight view(property);
                for (const auto &light : view)
                    lights.append({QString::fromUtf8(light.getName()), int(light.getState())});
            }
            post([g, defined, state, lights](indi_weather *w) { w->status_changed(g, defined, state, lights); });
        } else if (std::strcmp(name, parameters_property) == 0 && property.getType() == INDI_NUMBER) {
            post([g, defined, state](indi_weather *w) { w->parameters_changed(g, defined, state); });
        } else if (std::strcmp(name, update_property) == 0 && property.getType() == INDI_NUMBER) {
            INDI::PropertyNumber numbers(property);
            const auto *period = numbers.findWidgetByName("PERIOD");
            const double seconds = period ? period->getValue() : 0;
            post([g, known = defined && period, seconds](indi_weather *w) { w->period_changed(g, known, seconds); });
        } else if (std::strcmp(name, override_property) == 0 && property.getType() == INDI_SWITCH) {
            INDI::PropertySwitch switches(property);
            const auto *over = switches.findWidgetByName("OVERRIDE");
            const bool on = over && over->getState() == ISS_ON;
            post([g, defined, on](indi_weather *w) { w->override_changed(g, defined, on); });
        }
    }

    // The check and the queuing happen under the same mutex as close(), so once close() has
    // returned no new call is queued. Calls already queued still run on the monitor's thread,
    // where the connection number weeds them out.
    template <typename F>
    void post(F f)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed)
            return;
        indi_weather *monitor = m_monitor;
        QMetaObject::invokeMethod(monitor, [monitor, f] { f(monitor); }, Qt::QueuedConnection);
    }

    indi_weather *m_monitor;
    const int m_generation;
    const std::string m_device;
    std::mutex m_mutex;
    bool m_closed = false;
    std::vector<INDI::BaseDevice> m_devices_seen;
};

// Owns the client, on the monitor's thread for the network: connects, and
// connects again while the server is away, a little later each time.
class indi_weather::worker final : public QObject {
public:
    worker(indi_weather *monitor, const weather_place &place) : m_monitor(monitor), m_place(place) {}

    // The timers are made here rather than in the constructor because start runs, queued, after
    // moveToThread; that way they belong to the network thread, as Qt timers must.
    void start()
    {
        m_retry = new QTimer(this);
        m_retry->setSingleShot(true);
        QObject::connect(m_retry, &QTimer::timeout, this, [this] { attempt(); });
        m_ping = new QTimer(this);
        m_ping->setInterval(ping_interval_ms);
        QObject::connect(m_ping, &QTimer::timeout, this, [this] { ping(); });
        attempt();
    }

    // The timers are null if start never ran.
    void shutdown()
    {
        if (m_retry)
            m_retry->stop();
        if (m_ping)
            m_ping->stop();
        drop_client();
    }

    // CONNECTION's CONNECT on, DISCONNECT off.
    void connect_device()
    {
        // Nothing is sent without a connected server; the switch vector is one-of-many, with
        // CONNECT on.
        if (!m_client || !m_client->isServerConnected())
            return;
        INDI::PropertySwitch switches(2);
        switches[0].fill("CONNECT", "", ISS_ON);
        switches[1].fill("DISCONNECT", "", ISS_OFF);
        switches.fill(m_client->device().c_str(), connection_property, "", "", IP_RW, ISR_1OFMANY, 0, IPS_IDLE);
        m_client->sendNewSwitch(switches);
    }

private:
    // A connection whose far end went away without a word (a network that
    // died, a server that restarted meanwhile) stays open for ever: one
    // that has not answered a ping for silence_limit_ms is dropped and
    // made anew.
    void ping()
    {
        if (!m_client || !m_client->isServerConnected())
            return;
        // The silence is checked at each ping tick, before the next ping is sent; m_last_answer
        // restarts on connection and on each answer for the current connection.
        if (m_last_answer.elapsed() > silence_limit_ms) {
            const int generation = m_generation;
            m_ping->stop();
            drop_client();
            // silent=true makes the monitor report the silence rather than a disconnection.
            QMetaObject::invokeMethod(m_monitor, [w = m_monitor, generation] { w->server_down(generation, true); },
                                      Qt::QueuedConnection);
            try_again();
            return;
        }
        // The ping identifier is a running count as text.
        m_client->sendPingRequest(std::to_string(++m_pings).c_str());
    }

    // Any client is dropped first, and the shared counter is pre-incremented, so the first
    // connection is numbered 1. Reports still queued from the dropped client carry a lower number
    // than the new one.
    void attempt()
    {
        m_retry->stop();
        m_ping->stop();
        drop_client();
        const int generation = ++next_generation;
        m_client = std::make_unique<client>(m_monitor, generation, m_place.device);
        // This runs on libindi's thread and queues to the worker's thread, where it retries only
        // if this client is still the current one. The ping timer is stopped so that a ping tick
        // does not also drop the client.
        m_client->m_lost = [this, generation] {
            QMetaObject::invokeMethod(this, [this, generation] {
                if (m_client && generation == m_generation) {
                    m_ping->stop();
                    try_again();
                }
            }, Qt::QueuedConnection);
        };
        // Only answers from the current connection restart the silence clock.
        m_client->m_answered = [this, generation] {
            QMetaObject::invokeMethod(this, [this, generation] {
                if (generation == m_generation)
                    m_last_answer.start();
            }, Qt::QueuedConnection);
        };
        m_generation = generation;
        // What libindi opens for this client is told apart from what was open before.
        const std::vector<open_socket> sockets_before = open_sockets();
        m_client->setServer(m_place.server.host.toUtf8().constData(), m_place.server.port);
        // With a callback, the client asks the server for this device's
        // properties alone; the device's lights are not answered to a
        // question about one property, so the whole device is asked for.
        m_client->watchDevice(m_place.device.toUtf8().constData(), [](INDI::BaseDevice) {});
        m_client->setConnectionTimeout(server_connect_timeout_s, 0);
        // Blocks this thread until the server answers or the time is up.
        if (!m_client->connectServer()) {
            QMetaObject::invokeMethod(m_monitor, [w = m_monitor, generation] { w->server_unreachable(generation); },
                                      Qt::QueuedConnection);
            try_again();
            return;
        }
        // libindi opens its socket without close-on-exec: marked here, so
        // no program started later holds the connection open.
        close_new_sockets_on_exec(sockets_before);
        // A successful connection resets the wait, so the next loss retries after
        // reconnect_first_ms again.
        m_backoff_ms = reconnect_first_ms;
        m_last_answer.start();
        m_ping->start();
    }

    // The waits run first, 2×first, 4×first and so on, each capped at reconnect_max_ms.
    void try_again()
    {
        m_retry->start(m_backoff_ms);
        m_backoff_ms = std::min(m_backoff_ms * 2, reconnect_max_ms);
    }

    void drop_client() { end_indi_client(m_client); }

    indi_weather *m_monitor;
    const weather_place m_place;
    std::unique_ptr<client> m_client;
    int m_generation = 0;
    int m_backoff_ms = reconnect_first_ms;
    QTimer *m_retry = nullptr;
    QTimer *m_ping = nullptr;
    unsigned m_pings = 0;
    QElapsedTimer m_last_answer;  // since the last answer to a ping, or the connection
};

// The stale timer is single-shot and restarted by each parameters update. first_readings has a
// fixed limit. connect_again repeats while running, asking a device that is seen, has CONNECTION
// and is not connected to connect.
indi_weather::indi_weather(const weather_place &place, QObject *parent) : sky_source(parent), m_place(place)
{
    m_stale = new QTimer(this);
    m_stale->setSingleShot(true);
    connect(m_stale, &QTimer::timeout, this, &indi_weather::readings_stale);
    m_first_readings = new QTimer(this);
    m_first_readings->setSingleShot(true);
    m_first_readings->setInterval(first_readings_limit_ms);
    connect(m_first_readings, &QTimer::timeout, this, &indi_weather::first_readings_due);
    m_connect_again = new QTimer(this);
    m_connect_again->setInterval(connect_again_ms);
    connect(m_connect_again, &QTimer::timeout, this, [this] {
        if (m_device_seen && m_connection_defined && !m_device_connected)
            ask_to_connect();
    });
}

indi_weather::~indi_weather()
{
    // Stopping here means the worker thread has been joined before the monitor goes away.
    stop();
}

QString indi_weather::name() const
{
    return QStringLiteral("気象装置 %1@%2").arg(m_place.device, server_text());
}

void indi_weather::start()
{
    if (m_running)
        return;
    // libindi writes to its socket without MSG_NOSIGNAL: a server that
    // hangs up during a write would end the program with SIGPIPE.
    struct sigaction pipe_action {};
    // The disposition is only changed when it is the default, so a handler installed elsewhere
    // stays in place.
    if (::sigaction(SIGPIPE, nullptr, &pipe_action) == 0 && pipe_action.sa_handler == SIG_DFL)
        ::signal(SIGPIPE, SIG_IGN);

    // Everything is reset, and m_said with it, so that after a restart the first reading is
    // emitted even if it equals the last one sent before stop.
    m_running = true;
    m_lost_why.clear();
    m_server_up = false;
    forget_device();
    m_said = {};
    // The worker has no parent, so it can be moved to the thread; stop() deletes both the worker
    // and the thread.
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("INDI weather"));
    m_worker = new worker(this, m_place);
    m_worker->moveToThread(m_thread);
    m_thread->start();
    QMetaObject::invokeMethod(m_worker, [w = m_worker] { w->start(); }, Qt::QueuedConnection);
    m_connect_again->start();
}

void indi_weather::stop()
{
    if (!m_running)
        return;
    m_running = false;
    m_stale->stop();
    m_first_readings->stop();
    m_connect_again->stop();
    // This waits until shutdown has finished on the worker's thread; quit and wait then end the
    // thread before the worker is deleted here.
    QMetaObject::invokeMethod(m_worker, [w = m_worker] { w->shutdown(); }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete m_worker;
    delete m_thread;
    m_worker = nullptr;
    m_thread = nullptr;
}

void indi_weather::server_connected(int generation)
{
    // A report from an older connection is ignored, and an equal or newer one is adopted. Example:
    // after attempt 5 fails, an attempt 6 that connects moves the monitor to 6, and a late
    // device_present(5) is then dropped.
    if (!m_running || generation < m_generation)
        return;
    m_generation = generation;
    m_server_up = true;
    forget_device();
    // Each new connection restarts the first-readings clock: if the readings are not complete when
    // it runs out, first_readings_due says what is missing.
    m_first_readings->start();
}

void indi_weather::server_unreachable(int generation)
{
    if (!m_running || generation < m_generation)
        return;
    m_generation = generation;
    m_server_up = false;
    forget_device();
    m_lost_why = QStringLiteral("INDI サーバー %1 に接続できません").arg(server_text());
    judge();
}

void indi_weather::server_down(int generation, bool silent)
{
    // Only the first report of a loss counts: once m_server_up is false, later reports for the
    // same connection do nothing.
    if (!m_running || generation != m_generation || !m_server_up)
        return;
    m_server_up = false;
    forget_device();
    // The silence limit is shown in whole seconds (integer division).
    m_lost_why = silent ? QStringLiteral("INDI サーバー %1 が %2 秒応答しません").arg(server_text()).arg(silence_limit_ms / 1000)
                        : QStringLiteral("INDI サーバー %1 との接続が切れました").arg(server_text());
    judge();
}

void indi_weather::device_present(int generation, bool present)
{
    if (!m_running || generation != m_generation || !m_server_up)
        return;
    if (present) {
        m_device_seen = true;
        // The first-readings clock starts only when it is not already running and readings are not
        // yet complete.
        if (!m_first_readings->isActive() && !has_readings())
            m_first_readings->start();
        return;
    }
    // The removal clears everything known of the device, the first-readings clock that
    // forget_device stopped is started again, and judge reports the loss at once.
    forget_device();
    m_lost_why = QStringLiteral("気象装置「%1」が INDI サーバー %2 からなくなりました").arg(m_place.device, server_text());
    m_first_readings->start();
    judge();
}

void indi_weather::connection_changed(int generation, bool defined, bool connected, int state)
{
    if (!m_running || generation != m_generation || !m_server_up)
        return;
    m_device_seen = true;
    m_connection_defined = defined;
    // The device counts as connected only while CONNECT is on and the property is neither Busy nor
    // Alert: CONNECT on with Alert counts as not connected.
    m_device_connected = defined && connected && state != IPS_BUSY && state != IPS_ALERT;
    if (!m_device_connected) {
        // Its readings, whatever is left of them, are of before.
        m_fresh = false;
        m_stale->stop();
        if (!m_first_readings->isActive())
            m_first_readings->start();
    }
    // A device under way to connect (Busy) is left to it.
    if (defined && !m_device_connected && state != IPS_BUSY
        && (!m_connect_asked.isValid() || m_connect_asked.elapsed() >= connect_again_ms))
        ask_to_connect();
    judge();
}

void indi_weather::status_changed(int generation, bool defined, int state, const QList<QPair<QString, int>> &lights)
{
    if (!m_running || generation != m_generation || !m_server_up)
        return;
    m_status_defined = defined;
    // An undefined property counts as Idle, which has_readings refuses.
    m_status_state = defined ? state : IPS_IDLE;
    m_lights = lights;
    judge();
}

void indi_weather::parameters_changed(int generation, bool defined, int state)
{
    if (!m_running || generation != m_generation || !m_server_up)
        return;
    m_parameters_defined = defined;
    m_parameters_state = defined ? state : IPS_IDLE;
    if (defined) {
        // The staleness clock runs on the readings: the lights are sent
        // only when one changes.
        m_fresh = true;
        // Each definition or update of the parameters restarts the stale timer.
        m_stale->start(stale_limit_ms());
    } else {
        m_fresh = false;
        m_stale->stop();
    }
    judge();
}

void indi_weather::period_changed(int generation, bool defined, double period_s)
{
    if (!m_running || generation != m_generation || !m_server_up)
        return;
    // A missing, non-finite or non-positive PERIOD falls back to default_period_s. The stale timer
    // is restarted only if it was running, so a period alone does not start it.
    m_period_s = defined && std::isfinite(period_s) && period_s > 0 ? period_s : default_period_s;
    if (m_stale->isActive())
        m_stale->start(stale_limit_ms());
}

void indi_weather::override_changed(int generation, bool defined, bool on)
{
    if (!m_running || generation != m_generation || !m_server_up)
        return;
    m_override = defined && on;
    judge();
}

int indi_weather::stale_limit_ms() const
{
    // The limit is stale_periods times PERIOD, in ms. Example: a PERIOD of 60 s with stale_periods
    // of 3 would give 180000 ms. A huge period is capped at 86400000 ms, which fits in an int.
    return int(std::min(stale_periods * m_period_s * 1000.0, 24.0 * 3600 * 1000));
}

// This runs on every change of connection or device, and it puts the period back to the default
// and stops both clocks.
void indi_weather::forget_device()
{
    m_device_seen = false;
    m_connection_defined = false;
    m_device_connected = false;
    m_connect_asked.invalidate();
    m_status_defined = false;
    m_status_state = IPS_IDLE;
    m_lights.clear();
    m_parameters_defined = false;
    m_parameters_state = IPS_IDLE;
    m_fresh = false;
    m_period_s = default_period_s;
    m_override = false;
    m_stale->stop();
    m_first_readings->stop();
}

void indi_weather::ask_to_connect()
{
    // The request is queued to the worker's thread, which sends nothing without a connected
    // server.
    m_connect_asked.start();
    QMetaObject::invokeMethod(m_worker, [w = m_worker] { w->connect_device(); }, Qt::QueuedConnection);
}

void indi_weather::readings_stale()
{
    // Only readings that were fresh go stale; with the rest in order, missing() then gives the
    // not-arrived message.
    if (!m_running || !m_fresh)
        return;
    m_fresh = false;
    m_lost_why = missing();
    judge();
}

void indi_weather::first_readings_due()
{
    // Nothing is said here when the server is down, since its loss was already reported, or when
    // readings are complete.
    if (!m_running || !m_server_up || has_readings())
        return;
    m_lost_why = missing();
    judge();
}

bool indi_weather::has_readings() const
{
    return m_server_up && m_device_connected && m_fresh && m_status_defined && m_parameters_defined
        && m_status_state != IPS_IDLE && m_parameters_state != IPS_IDLE;
}

QString indi_weather::missing() const
{
    // The first condition that fails is reported. Example: everything defined, connected and not
    // Idle, but with m_fresh false, gives the last message with stale_limit_ms/1000.0 seconds,
    // such as 180.
    if (!m_server_up)
        return QStringLiteral("INDI サーバー %1 に接続していません").arg(server_text());
    if (!m_device_seen)
        return QStringLiteral("INDI サーバー %1 に気象装置「%2」がありません").arg(server_text(), m_place.device);
    if (!m_device_connected)
        return QStringLiteral("気象装置「%1」が接続されていません").arg(m_place.device);
    if (!m_status_defined)
        return QStringLiteral("気象装置「%1」に WEATHER_STATUS がありません").arg(m_place.device);
    if (!m_parameters_defined)
        return QStringLiteral("気象装置「%1」に WEATHER_PARAMETERS がありません").arg(m_place.device);
    if (m_status_state == IPS_IDLE || m_parameters_state == IPS_IDLE)
        return QStringLiteral("気象装置「%1」が読み取っていません (%2: Idle)")
            .arg(m_place.device, QLatin1String(m_status_state == IPS_IDLE ? status_property : parameters_property));
    return QStringLiteral("気象装置「%1」の WEATHER_PARAMETERS が %2 秒届いていません")
        .arg(m_place.device)
        .arg(stale_limit_ms() / 1000.0);
}

void indi_weather::judge()
{
    if (!m_running)
        return;
    if (!has_readings()) {
        // Nothing fresh to judge from: the monitor is lost once something
        // has gone wrong (readings it had are gone), and not yet known
        // before.
        if (m_lost_why.isEmpty() && m_said.state != sky_state::unknown && !m_said.lost)
            m_lost_why = missing();
        // While nothing has gone wrong, for instance on a first connection with readings still
        // arriving, m_lost_why stays empty and nothing is said, so the state stays unknown.
        if (!m_lost_why.isEmpty())
            say({sky_state::unsafe, m_lost_why, true});
        return;
    }
    // Complete readings clear the reason and cancel the first-readings clock.
    m_lost_why.clear();
    m_first_readings->stop();

    QStringList not_ok;
    for (const auto &[light, state] : std::as_const(m_lights)) {
        if (state != IPS_OK)
            not_ok << QStringLiteral("%1: %2").arg(light, indi_state_name(state));
    }
    sky_reading r;
    // The property's state decides, not the lights: an override shows its
    // lights as they are and its state as Ok.
    if (m_status_state == IPS_ALERT || m_parameters_state == IPS_ALERT)
        r.state = sky_state::unsafe;
    else if (m_status_state != IPS_OK)
        r.state = sky_state::warning;
    else
        r.state = sky_state::safe;
    // These additions mean the reason is never empty when the state is not safe: a parameters
    // Alert adds its own entry, and a status that is not Ok with no light listed adds the status.
    if (m_parameters_state == IPS_ALERT)
        not_ok << QStringLiteral("WEATHER_PARAMETERS: Alert");
    if (m_status_state != IPS_OK && not_ok.isEmpty())
        not_ok << QStringLiteral("WEATHER_STATUS: %1").arg(indi_state_name(m_status_state));
    r.reason = not_ok.join(QStringLiteral(", "));
    // With the override on, the prefix shows why lights that are not Ok still give safe; if all
    // lights are Ok, no prefix is added.
    if (m_override && r.state == sky_state::safe && !r.reason.isEmpty())
        r.reason = QStringLiteral("WEATHER_OVERRIDE 入: ") + r.reason;
    say(r);
}

void indi_weather::say(const sky_reading &r)
{
    // The whole reading is compared with the last one said, so an identical reading is not emitted
    // again.
    if (r == m_said)
        return;
    m_said = r;
    emit reading(r);
}

}  // namespace pavlune
