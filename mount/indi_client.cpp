/*
 * Implements libindi's callbacks for one connection. Each callback first records how far parsing
 * has got, keeps only what concerns the configured device, copies the values it needs and queues a
 * report, tagged with the generation, onto the link's thread. The mutex guards m_closed, m_open
 * and the two device lists, which are shared with the worker's calls. post() drops reports until
 * serverConnected() has set m_open and again after close(), so the connection is always the first
 * thing the link hears.
 */
#include "mount/indi_client.h"

#include "mount/indi_link.h"

#include <libindi/indiproperty.h>
#include <libindi/indipropertynumber.h>
#include <libindi/indipropertyswitch.h>

#include <QMetaObject>
#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include <netinet/in.h>
#include <linux/tcp.h>
#include <sys/socket.h>

namespace pavlune {

using namespace indi_names;

namespace {

// A device message without the time stamp the server puts in front.
QString message_text(const std::string &message)
{
    // Removes a leading digits stamp of the form NNNN-NN-NNTNN:NN:NN, with an optional fraction,
    // followed by ": ", then trims the text.
    static const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?: "));
    return QString::fromStdString(message).remove(stamp).trimmed();
}

// All the bytes the socket has received so far.
quint64 bytes_received(int fd)
{
    tcp_info info{};
    socklen_t len = sizeof info;
    // Returns 0 for an unwatched socket or a failed getsockopt.
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
        return 0;
    return info.tcpi_bytes_received;
}

}  // namespace

indi_client::indi_client(indi_link *link, QObject *worker, int generation, const std::string &device)
    : m_link(link), m_worker(worker), m_generation(generation), m_device(device)
{
}

quint64 indi_client::bytes_unparsed() const
{
    const int fd = m_fd;
    const quint64 received = bytes_received(fd);
    const quint64 parsed = m_parsed;
    // For example, 5000 received and 4200 parsed gives 800. A received count below the parsed
    // count, as after a failed read of 0, gives 0 instead of wrapping around.
    return fd < 0 || received < parsed ? 0 : received - parsed;
}

void indi_client::close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only sets the flag; post() and the server callbacks test it under the same mutex, so once
    // this returns none of them queues anything new.
    m_closed = true;
}

std::vector<INDI::BaseDevice> indi_client::devices_seen()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<INDI::BaseDevice> all = m_devices_seen;
    // A removed device that has not yet been taken appears once, from m_removed, because
    // removeDevice() erased it from m_devices_seen.
    all.insert(all.end(), m_removed.begin(), m_removed.end());
    return all;
}

std::vector<INDI::BaseDevice> indi_client::take_removed()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Empties the list, so each removed device is handed out once.
    return std::exchange(m_removed, {});
}

void indi_client::serverConnected()
{
    message_parsed();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Queued here directly rather than through post(), which drops everything while m_open is
    // false; m_open is set under the same lock.
    m_open = true;
    if (!m_closed)
        QMetaObject::invokeMethod(m_link, [l = m_link, g = m_generation] { l->server_connected(g); },
                                  Qt::QueuedConnection);
}

void indi_client::serverDisconnected(int)
{
    // The link's report goes first, then m_lost on the worker; both are skipped once closed.
    post([g = m_generation](indi_link *l) { l->server_lost(g); });
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_closed)
        QMetaObject::invokeMethod(m_worker, m_lost, Qt::QueuedConnection);
}

void indi_client::newDevice(INDI::BaseDevice device)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_devices_seen.push_back(device);
    }
    device_event(device, true);
}

void indi_client::removeDevice(INDI::BaseDevice device)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto same = [&](const INDI::BaseDevice &d) {
            // Devices are matched by name, and every entry with that name is erased.
            return std::strcmp(d.getDeviceName(), device.getDeviceName()) == 0;
        };
        m_devices_seen.erase(std::remove_if(m_devices_seen.begin(), m_devices_seen.end(), same), m_devices_seen.end());
        m_removed.push_back(device);
    }
    device_event(device, false);
}

void indi_client::newPingReply(std::string)
{
    message_parsed();
    post([g = m_generation](indi_link *l) { l->server_answered(g); });
}

void indi_client::newMessage(INDI::BaseDevice device, int id)
{
    message_parsed();
    if (!is_ours(device.getDeviceName()))
        return;
    const QString text = message_text(device.messageQueue(id));
    post([g = m_generation, text](indi_link *l) { l->device_message(g, text); });
}

void indi_client::message_parsed()
{
    // Stays 0 while m_fd is still -1.
    m_parsed = bytes_received(m_fd);
}

void indi_client::device_event(INDI::BaseDevice &device, bool present)
{
    message_parsed();
    if (is_ours(device.getDeviceName()))
        post([g = m_generation, present](indi_link *l) { l->device_present(g, present); });
}

void indi_client::property_event(INDI::Property &property, bool defined)
{
    message_parsed();
    if (!is_ours(property.getDeviceName()))
        return;
    const QString name = QString::fromLatin1(property.getName());
    const bool j2000 = name == QLatin1String(j2000_property);
    // Coordinates of date and J2000 both go to coordinates_changed, told apart by j2000. On
    // removal or with RA or DEC missing, complete is false and a missing value is sent as 0.
    if (property.getType() == INDI_NUMBER && (j2000 || name == QLatin1String(coordinates_property))) {
        INDI::PropertyNumber numbers(property);
        const auto *ra = numbers.findWidgetByName("RA");
        const auto *dec = numbers.findWidgetByName("DEC");
        const bool complete = defined && ra && dec;
        const double ra_hours = ra ? ra->getValue() : 0;
        const double dec_degrees = dec ? dec->getValue() : 0;
        const int state = property.getState();
        post([g = m_generation, j2000, ra_hours, dec_degrees, state, complete](indi_link *l) {
            l->coordinates_changed(g, j2000, ra_hours, dec_degrees, state, complete);
        });
        return;
    }
    if (property.getType() == INDI_NUMBER && name == QLatin1String(site_property)) {
        INDI::PropertyNumber numbers(property);
        const auto *lat = numbers.findWidgetByName("LAT");
        const auto *lon = numbers.findWidgetByName("LONG");
        const double latitude = lat ? lat->getValue() : 0;
        // INDI gives the longitude east, 0 to 360; NaN when it is not there.
        const double longitude = lon ? lon->getValue() : std::nan("");
        // known needs LAT and a defined property; LONG can still be NaN while known is true.
        post([g = m_generation, latitude, longitude, known = defined && lat](indi_link *l) {
            l->site_changed(g, latitude, longitude, known);
        });
        return;
    }
    if (property.getType() != INDI_SWITCH)
        return;
    if (name != QLatin1String(track_property) && name != QLatin1String(connection_property)
        && name != QLatin1String(park_property) && name != QLatin1String(abort_property))
        return;
    INDI::PropertySwitch switches(property);
    // With no switch on, the element name is empty.
    const auto *on = switches.findOnSwitch();
    const QString on_element = on ? QString::fromLatin1(on->getName()) : QString();
    const int state = property.getState();
    post([g = m_generation, name, on_element, state, defined](indi_link *l) {
        l->switch_changed(g, name, on_element, state, defined);
    });
}

void indi_client::post(std::function<void(indi_link *)> report)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Drops the report before serverConnected() and after close().
    if (m_closed || !m_open)
        return;
    indi_link *link = m_link;
    // The report is copied into the queued call and runs on the link's thread.
    QMetaObject::invokeMethod(link, [link, report] { report(link); }, Qt::QueuedConnection);
}

}  // namespace pavlune
