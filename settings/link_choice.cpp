/*
 * Parses and prints INDI server addresses, and turns the --indi, --indi-device and --serial
 * options into a link_option that apply_link_option writes into the settings record.
 * parse_indi_server and indi_address::text are inverse forms that bracket any host containing a
 * colon. link_option_from parses the server, refuses IPv6 hosts through indi_address_problem and
 * stores the server back in its text form. The option names are shared, so the parser must have
 * been built with link_command_line_options before link_option_from reads it.
 */
#include "settings/link_choice.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

namespace pavlune {

namespace {

const QString indi_name = QStringLiteral("indi");
const QString device_name = QStringLiteral("indi-device");
const QString serial_name = QStringLiteral("serial");

}  // namespace

QString indi_address::text() const
{
    // A host with a colon is IPv6 and gets brackets so that it parses back; host ::1 on port 7624
    // gives [::1]:7624.
    const QString shown_host = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return shown_host + QLatin1Char(':') + QString::number(port);
}

QString indi_address_problem(const indi_address &address)
{
    // Any colon left in a parsed host marks an IPv6 address, whether it was bracketed or bare.
    if (!address.host.contains(QLatin1Char(':')))
        return {};
    return QStringLiteral("INDI サーバーの IPv6 アドレス (%1) には対応していません。"
                          "サーバーの IPv4 アドレスか、IPv4 で引けるホスト名を指定してください。")
        .arg(address.host);
}

std::optional<indi_address> parse_indi_server(const QString &text)
{
    const QString t = text.trimmed();
    indi_address address;
    QString port_text;
    if (t.startsWith(QLatin1Char('['))) {
        // [IPv6]:port or [IPv6]
        const qsizetype close = t.indexOf(QLatin1Char(']'));
        if (close < 0)
            return std::nullopt;
        // "[]" yields an empty host, which the check below refuses.
        address.host = t.mid(1, close - 1);
        const QString rest = t.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':')))
                return std::nullopt;
            port_text = rest.mid(1);
            if (port_text.isEmpty())
                return std::nullopt;
        }
    } else if (t.count(QLatin1Char(':')) == 1) {
        // Exactly one colon splits host and port; two or more without brackets fall to the bare
        // case, so "::1" keeps port 7624.
        const qsizetype colon = t.indexOf(QLatin1Char(':'));
        address.host = t.left(colon);
        port_text = t.mid(colon + 1);
        if (port_text.isEmpty())
            return std::nullopt;
    } else {
        // No colon, or a bare IPv6 address without a port.
        address.host = t;
    }
    if (address.host.isEmpty())
        return std::nullopt;
    // Refuses texts such as "pier local" or "a/b".
    for (QChar c : address.host) {
        if (c.isSpace() || c == QLatin1Char('/') || c == QLatin1Char('[') || c == QLatin1Char(']'))
            return std::nullopt;
    }
    if (!port_text.isEmpty()) {
        bool ok = false;
        const uint port = port_text.toUInt(&ok, 10);
        // The leading-digit test refuses "+7624" and " 7624", which toUInt on its own might
        // accept.
        if (!ok || port < 1 || port > 65535 || !port_text.front().isDigit())
            return std::nullopt;
        address.port = static_cast<quint16>(port);
    }
    return address;
}

QList<QCommandLineOption> link_command_line_options()
{
    return {
        QCommandLineOption(indi_name, QStringLiteral("drive the mount through an INDI server (port 7624 unless given)"),
                           QStringLiteral("HOST[:PORT]")),
        QCommandLineOption(device_name, QStringLiteral("the INDI device that is the mount (such as \"Telescope Simulator\")"),
                           QStringLiteral("NAME")),
        QCommandLineOption(serial_name, QStringLiteral("drive the mount through the serial port, whatever pavlune.ini says")),
    };
}

link_option link_option_from(const QCommandLineParser &parser, QString *error)
{
    // Starts as from_file; every failure returns this default, so *error is the only sign of a
    // refusal.
    link_option option;
    const bool indi = parser.isSet(indi_name);
    const bool device = parser.isSet(device_name);
    if (parser.isSet(serial_name)) {
        if (indi || device) {
            *error = QStringLiteral("--serial と --indi / --indi-device は一緒に使えません。どちらか一方を指定してください。");
            return {};
        }
        option.link = link_option::serial;
        return option;
    }
    // With neither INDI option set, the file's choice stands and *error is left untouched.
    if (!indi && !device)
        return option;
    if (!indi || !device) {
        *error = QStringLiteral("INDI で動かすには --indi HOST[:PORT] と --indi-device NAME の両方を指定してください。");
        return {};
    }
    const std::optional<indi_address> address = parse_indi_server(parser.value(indi_name));
    if (!address) {
        *error = QStringLiteral("--indi の「%1」はサーバーの指定 (ホスト名かアドレス、続けて :ポート番号) ではありません。"
                                "例: --indi localhost、--indi pier.local:7624")
                     .arg(parser.value(indi_name));
        return {};
    }
    if (const QString problem = indi_address_problem(*address); !problem.isEmpty()) {
        *error = QStringLiteral("--indi: ") + problem;
        return {};
    }
    const QString name = parser.value(device_name).trimmed();
    if (name.isEmpty()) {
        *error = QStringLiteral("--indi-device に装置名がありません。例: --indi-device \"Telescope Simulator\"");
        return {};
    }
    option.link = link_option::indi;
    // Stored normalized, so "pier.local" becomes "pier.local:7624".
    option.server = address->text();
    option.device = name;
    return option;
}

void apply_link_option(config_record &config, const link_option &option)
{
    switch (option.link) {
    case link_option::from_file:
        // No option leaves the server and device exactly as they were read.
        break;
    case link_option::serial:
        config.indi_server.clear();
        config.indi_device.clear();
        break;
    case link_option::indi:
        config.indi_server = option.server;
        config.indi_device = option.device;
        break;
    }
}

}  // namespace pavlune
