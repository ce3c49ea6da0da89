// The INDI link's side on its network thread: owns libindi's client,
// connects, tries again while the server is away, asks for signs of life,
// and sends the switches the link asks for. Everything here may wait on
// the network; the link's own thread never does.
#pragma once

#include "settings/link_choice.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;
class QTimer;

namespace INDI {
class BaseDevice;
}

namespace pavlune {

class indi_client;
class indi_link;

class indi_worker final : public QObject {
public:
    indi_worker(indi_link *link, const indi_address &server, const QString &device);
    ~indi_worker() override;

    // The first connection attempt; made on the worker's thread.
    void start();
    // Closes the connection; nothing reaches the link after it.
    void shutdown();
    // The link found the connection silent: a new one, at once.
    void reconnect(int generation);
    // A sign of life asked for now, not at the next ping.
    void ping();
    // One element of a two-element switch on, the other off.
    void send_switch(const QString &property, const QString &on, const QString &off);
    // A switch of one element (TELESCOPE_ABORT_MOTION's ABORT) turned on.
    void press_switch(const QString &property, const QString &element);

private:
    void guard();
    void watch_arrivals(int socket);
    void stop_watching_arrivals();
    void attempt();
    void drop_client();

    indi_link *m_link;
    const indi_address m_server;
    const QString m_device;
    std::unique_ptr<indi_client> m_client;
    int m_generation = 0;
    unsigned m_pings = 0;
    QTimer *m_retry = nullptr;
    QTimer *m_ping = nullptr;
    QTimer *m_guard = nullptr;          // the guard's look where arrivals cannot be watched
    int m_epoll = -1;                   // the set that holds the connection's socket, edge-triggered
    QSocketNotifier *m_arrivals = nullptr;
};

}  // namespace pavlune
