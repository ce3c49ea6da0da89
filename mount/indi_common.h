// What this program does alike with each libindi client it keeps (the
// mount's link and the weather device): the names of property states, and
// the end of a client.
#pragma once

#include <libindi/basedevice.h>
#include <libindi/indiapi.h>

#include <QString>

#include <memory>
#include <vector>

namespace pavlune {

// A property's state as INDI names it: Idle, Ok, Busy, Alert.
inline QString indi_state_name(int state)
{
    switch (state) {
    case IPS_IDLE: return QStringLiteral("Idle");
    case IPS_OK: return QStringLiteral("Ok");
    case IPS_BUSY: return QStringLiteral("Busy");
    case IPS_ALERT: return QStringLiteral("Alert");
    }
    return QStringLiteral("?");
}

// libindi 1.9.9 keeps each device it built and its properties in a cycle of
// shared pointers that outlives the client: a few tens of kilobytes lost at
// every reconnection, without end on a night with a flaky link. Once the
// client and its reading thread are gone, emptying each device's property
// list breaks the cycle.
inline void release_indi_devices(std::vector<INDI::BaseDevice> devices)
{
    for (INDI::BaseDevice &device : devices)
        device.getProperties().clear();
}

// Ends a client: no callback of its reaches its owner any more (close()),
// its connection is closed, and the devices it built, and those it was told
// of and still holds, are released.
template <typename Client>
void end_indi_client(std::unique_ptr<Client> &client)
{
    if (!client)
        return;
    client->close();
    std::vector<INDI::BaseDevice> devices = client->getDevices();
    const std::vector<INDI::BaseDevice> seen = client->devices_seen();
    devices.insert(devices.end(), seen.begin(), seen.end());
    if (client->isServerConnected())
        client->disconnectServer();
    client.reset();
    release_indi_devices(std::move(devices));
}

}  // namespace pavlune
