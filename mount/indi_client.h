// libindi's client for one connection of the INDI link. The library calls
// its methods on a thread of its own; each copies what it learned and
// queues it for the link's thread, where the link's state lives.
#pragma once

#include <libindi/baseclient.h>
#include <libindi/basedevice.h>

#include <QObject>
#include <QtGlobal>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace pavlune {

class indi_link;

// The device's properties the link reads and sets.
namespace indi_names {
inline constexpr char track_property[] = "TELESCOPE_TRACK_STATE";
inline constexpr char connection_property[] = "CONNECTION";
inline constexpr char park_property[] = "TELESCOPE_PARK";
inline constexpr char coordinates_property[] = "EQUATORIAL_EOD_COORD";
inline constexpr char j2000_property[] = "EQUATORIAL_COORD";  // J2000, offered by drivers without the one of date
inline constexpr char abort_property[] = "TELESCOPE_ABORT_MOTION";
inline constexpr char site_property[] = "GEOGRAPHIC_COORD";  // the site: LAT, LONG, ELEV
}  // namespace indi_names

class indi_client final : public INDI::BaseClient {
public:
    indi_client(indi_link *link, QObject *worker, int generation, const std::string &device);

    // The connection's socket, once the worker has found it.
    void watch_socket(int fd) { m_fd = fd; }

    // Bytes received from the server that no whole message has taken in
    // yet: what libindi holds unparsed or half built.
    quint64 bytes_unparsed() const;

    // After this no callback reaches the link or the worker any more.
    void close();

    // Every device this client was told of, whether libindi still lists it
    // or not: by the time a server that went away is noticed, libindi has
    // let go of its devices, and they are found here.
    std::vector<INDI::BaseDevice> devices_seen();

    // Devices the server removed (a driver that ended) are released on the
    // worker's thread some time later, once libindi is done with them.
    std::vector<INDI::BaseDevice> take_removed();

    std::function<void()> m_lost;  // queued on the worker when the server goes away

protected:
    void serverConnected() override;
    void serverDisconnected(int) override;
    void newDevice(INDI::BaseDevice device) override;
    void removeDevice(INDI::BaseDevice device) override;
    void newProperty(INDI::Property property) override { property_event(property, true); }
    void updateProperty(INDI::Property property) override { property_event(property, true); }
    void removeProperty(INDI::Property property) override { property_event(property, false); }
    void newPingReply(std::string) override;
    void newMessage(INDI::BaseDevice device, int id) override;

private:
    bool is_ours(const char *device) const { return device && m_device == device; }

    // Every whole message libindi has taken in ends here: what the socket
    // has received up to now is accounted for.
    void message_parsed();

    void device_event(INDI::BaseDevice &device, bool present);
    void property_event(INDI::Property &property, bool defined);

    // Hands a report to the link's thread, unless the client is closed.
    void post(std::function<void(indi_link *)> report);

    indi_link *m_link;
    QObject *m_worker;
    const int m_generation;
    const std::string m_device;
    std::mutex m_mutex;
    bool m_closed = false;
    // serverConnected() has been reported: nothing of the connection is
    // reported before it, so the link hears its connection first.
    bool m_open = false;
    std::vector<INDI::BaseDevice> m_devices_seen;  // as told, until removed
    std::vector<INDI::BaseDevice> m_removed;       // removed, not yet released
    std::atomic<int> m_fd{-1};
    std::atomic<quint64> m_parsed{0};
};

}  // namespace pavlune
