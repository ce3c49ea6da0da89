#include "weather/sky_sources.h"

#include "weather/safety_command.h"

namespace pavlune {

std::vector<sky_source *> make_sky_sources(const config_record &c, QObject *parent)
{
    std::vector<sky_source *> sources;
    if (!c.safety_command.trimmed().isEmpty())
        sources.push_back(new safety_command(c.safety_command, c.safety_every_s * 1000, parent));
    return sources;
}

}  // namespace pavlune
