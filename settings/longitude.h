// The observer's longitude and latitude as they are typed: decimal degrees
// (139.74, 35.68), or degrees, minutes and seconds in the forms a Japanese
// user writes them (139度44分30秒, 139°44′30″, 139 44 30, 139:44:30),
// full-width too.
#pragma once

#include <QString>

#include <optional>

namespace pavlune {

// Which side words an angle may carry: east and west for a longitude,
// north and south for a latitude, none for an altitude (its sign alone).
enum class angle_axis { east_west, north_south, no_side };

// The angle a text holds, in decimal degrees, east (north) positive: an
// optional sign, degrees, then optionally minutes and seconds (each 0 to
// under 60; only the last part may have a fraction), each marked with its
// unit (度 分 秒, ° ′ ″, ' "), a colon or a blank. A leading 東経 / 西経 or
// E / W, or a trailing 東 / 西 or E / W, gives the side (西 and W count
// west, negative); for north_south 北緯 / 南緯 or N / S, 北 / 南 after (南
// and S count south, negative); for no_side none. Nothing when the text
// is no angle.
std::optional<double> angle_degrees(const QString &typed, angle_axis axis = angle_axis::east_west);

// A longitude or latitude as pavlune.ini keeps it and as the boxes show it
// back: to the nanodegree (about 0.1 mm on the ground), so 139度44分 is
// 139.733333333, not the seventeen digits of its double. Values far out of
// any range are left as they are.
double site_degrees(double degrees);

// The longitude a text holds, when it is an angle from -180 to 180 degrees.
std::optional<double> longitude_degrees(const QString &typed);

// The longitude as the user would read it back: decimal degrees while they
// are short (139.74), else degrees and minutes, with seconds when there are
// any (139度44分, 139度44分30秒), when that text reads back as the very same
// value; otherwise the shortest decimal form.
QString longitude_text(double degrees);

// Why the text cannot be used as the observer's longitude, naming the
// field; empty when it can.
QString longitude_refusal(const QString &typed);

// The latitude a text holds, north positive, when it is an angle from -90
// to 90 degrees (35.68, 35度40分, 南緯33度52分, -33.87, 33.87S).
std::optional<double> latitude_degrees(const QString &typed);

// The latitude as the user would read it back, as longitude_text does.
QString latitude_text(double degrees);

// Why the text cannot be used as the observer's latitude, naming the
// field; empty when it can. An empty text is refused too: a caller for
// which an empty box means "unknown" looks at that first.
QString latitude_refusal(const QString &typed);

}  // namespace pavlune
