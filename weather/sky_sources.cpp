#include "weather/sky_sources.h"

#include "settings/sky_option.h"
#include "weather/indi_weather.h"
#include "weather/safety_command.h"

namespace pavlune {

std::vector<sky_source *> make_sky_sources(const config_record &c, QObject *parent)
{
    std::vector<sky_source *> sources;
    if (!c.weather_device.trimmed().isEmpty()) {
        // Without a server of its own the device is on the mount's INDI
        // server, or on this machine's when the mount is on a serial line.
        // The settings and the command line refused a name that cannot be
        // read before the night came here.
        const std::optional<indi_address> mount_server =
            c.indi_server.isEmpty() ? std::nullopt : parse_indi_server(c.indi_server);
        if (const std::optional<weather_place> place = parse_weather_place(c.weather_device, mount_server, nullptr))
            sources.push_back(new indi_weather(*place, parent));
    }
    if (!c.safety_command.trimmed().isEmpty())
        sources.push_back(new safety_command(c.safety_command, c.safety_every_s * 1000, parent));
    return sources;
}

}  // namespace pavlune
