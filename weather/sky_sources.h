// The night's sky monitors, built from the settings in one place.
#pragma once

#include "settings/config_record.h"
#include "weather/sky_source.h"

#include <vector>

class QObject;

namespace pavlune {

// Every monitor the settings name (the INDI weather device, the safety
// command), children of parent, not yet started; none when none is named.
std::vector<sky_source *> make_sky_sources(const config_record &config, QObject *parent);

}  // namespace pavlune
