// Which link drives the mount: the serial line (the default) or an INDI
// server, as pavlune.ini and the command line choose it.
#pragma once

#include "settings/config_record.h"

#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>

class QCommandLineOption;
class QCommandLineParser;

namespace pavlune {

// The port an INDI server listens on unless told otherwise.
inline constexpr quint16 indi_default_port = 7624;

struct indi_address {
    QString host;
    quint16 port = indi_default_port;

    // "pier.local:7624", "[::1]:7624": the form read back by parse_indi_server.
    QString text() const;
};

// "HOST[:PORT]": a host name or address, then optionally a colon and a port
// from 1 to 65535 (7624 when left out). An IPv6 address with a port is
// written in brackets, "[::1]:7625". Empty when the text is no such thing.
std::optional<indi_address> parse_indi_server(const QString &text);

// Why the program cannot reach a server at this address, empty when it can.
// libindi's client (1.9.9) looks host names up for IPv4 only and opens an
// IPv4 socket: a server given by an IPv6 address is out of its reach.
QString indi_address_problem(const indi_address &address);

// What the command line says about the link.
struct link_option {
    enum choice { from_file, serial, indi };
    choice link = from_file;
    QString server;  // "host:port" as indi_address::text() writes it
    QString device;  // the INDI device, "Telescope Simulator"
};

// --indi HOST[:PORT], --indi-device NAME and --serial.
QList<QCommandLineOption> link_command_line_options();

// The choice made by those options once the parser has processed the
// arguments; *error gets a message naming the option when they cannot be
// used together or the server is no HOST[:PORT].
link_option link_option_from(const QCommandLineParser &parser, QString *error);

// The record with the command line's choice applied: INDI sets the server
// and device, serial clears them, no option leaves the file's choice.
void apply_link_option(config_record &config, const link_option &option);

}  // namespace pavlune
