// A mount driver of the tests' own that indiserver runs like any other: it
// speaks INDI's XML on standard input and output, and stands for the kinds
// of real drivers the INDI link must live with. Which kind it is comes from
// PAVLUNE_STANDIN_KIND, inherited from the server's environment:
//
//   j2000           where it points only as EQUATORIAL_COORD (J2000), no
//                   EQUATORIAL_EOD_COORD
//   no_track_switch TELESCOPE_PARK but no TELESCOPE_TRACK_STATE (as the
//                   LX200 family)
//   alert_when_off  answers Alert to TRACK_OFF when tracking is already off
//                   (it starts stopped)
//   slow_park       a park that takes six minutes, and TELESCOPE_ABORT_MOTION
//                   that ends it
//
// Every kind has CONNECTION (it starts disconnected, as drivers do) and
// GEOGRAPHIC_COORD (LAT, LONG east 0-360, ELEV), which another client may set.
// The device is "Stand-in Mount".
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

// The device name every def and set message carries; handle drops any incoming message whose
// device attribute differs from it.
const char *const device = "Stand-in Mount";

// Set once in main from PAVLUNE_STANDIN_KIND, and empty when the variable is unset. The empty kind
// has tracking, no park and EQUATORIAL_EOD_COORD, as has_track, has_park and coord_name show.
std::string kind;
bool connected = false;
// Always either "TRACK_ON" or "TRACK_OFF"; send_track and define_all turn it into exactly one On
// element of the pair.
std::string track_on = "TRACK_ON";  // the element on
std::string track_state = "Busy";
std::string park_on = "UNPARK";
std::string park_state = "Idle";
std::string abort_state = "Idle";
double ra = 5.5, dec = 20;                 // where it points: J2000 or of date, as the kind says
double lat = 35.7, lon = 139.74, elev = 40;  // the site
// Deadline for a park under way, read by the main loop only while parking is true.
std::chrono::steady_clock::time_point park_ends;
bool parking = false;

// Each kind's property set comes from these three tests: no_track_switch drops tracking and adds
// park, slow_park adds park, and j2000 swaps the coordinate property.
bool has_track() { return kind != "no_track_switch"; }
bool has_park() { return kind == "no_track_switch" || kind == "slow_park"; }
const char *coord_name() { return kind == "j2000" ? "EQUATORIAL_COORD" : "EQUATORIAL_EOD_COORD"; }

// One message per line, flushed at once, so indiserver receives each reply as soon as it is
// written rather than when stdout's buffer fills.
void out(const std::string &xml)
{
    std::fputs(xml.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string sw(const char *name, bool on)
{
    return std::string("<oneSwitch name=\"") + name + "\">" + (on ? "On" : "Off") + "</oneSwitch>";
}

std::string num(const char *name, double value)
{
    char text[64];
    // Fixed eight decimals, so 5.5 goes out as 5.50000000.
    std::snprintf(text, sizeof text, "%.8f", value);
    return std::string("<oneNumber name=\"") + name + "\">" + text + "</oneNumber>";
}

// Switch definitions always use the OneOfMany rule, with each element labelled by its own name.
std::string def_sw(const char *name, const std::string &state, const std::vector<std::pair<const char *, bool>> &elements)
{
    std::string x = std::string("<defSwitchVector device=\"") + device + "\" name=\"" + name + "\" label=\"" + name
                  + "\" group=\"Main\" state=\"" + state + "\" perm=\"rw\" rule=\"OneOfMany\" timeout=\"60\">";
    for (const auto &[e, on] : elements)
        x += std::string("<defSwitch name=\"") + e + "\" label=\"" + e + "\">" + (on ? "On" : "Off") + "</defSwitch>";
    return x + "</defSwitchVector>";
}

// The optional message becomes a message attribute, written only when non-empty.
std::string set_sw(const char *name, const std::string &state, const std::vector<std::pair<const char *, bool>> &elements,
                   const std::string &message = {})
{
    std::string x = std::string("<setSwitchVector device=\"") + device + "\" name=\"" + name + "\" state=\"" + state + "\"";
    if (!message.empty())
        x += " message=\"" + message + "\"";
    x += ">";
    for (const auto &[e, on] : elements)
        x += sw(e, on);
    return x + "</setSwitchVector>";
}

std::string def_num(const char *name, const std::vector<std::pair<const char *, double>> &elements)
{
    std::string x = std::string("<defNumberVector device=\"") + device + "\" name=\"" + name + "\" label=\"" + name
                  + "\" group=\"Main\" state=\"Ok\" perm=\"rw\" timeout=\"60\">";
    for (const auto &[e, v] : elements) {
        char text[64];
        std::snprintf(text, sizeof text, "%.8f", v);
        // Every number gets the same bounds of -1000 to 1000, which hold all the starting values
        // here, LONG 139.74 included.
        x += std::string("<defNumber name=\"") + e + "\" label=\"" + e + "\" format=\"%g\" min=\"-1000\" max=\"1000\" step=\"0\">"
           + text + "</defNumber>";
    }
    return x + "</defNumberVector>";
}

std::string set_num(const char *name, const std::vector<std::pair<const char *, double>> &elements)
{
    std::string x = std::string("<setNumberVector device=\"") + device + "\" name=\"" + name + "\" state=\"Ok\">";
    for (const auto &[e, v] : elements)
        x += num(e, v);
    return x + "</setNumberVector>";
}

void send_track(const std::string &message = {})
{
    out(set_sw("TELESCOPE_TRACK_STATE", track_state, {{"TRACK_ON", track_on == "TRACK_ON"}, {"TRACK_OFF", track_on == "TRACK_OFF"}},
               message));
}

void send_park(const std::string &message = {})
{
    out(set_sw("TELESCOPE_PARK", park_state, {{"PARK", park_on == "PARK"}, {"UNPARK", park_on == "UNPARK"}}, message));
}

// The full definition set, sent in answer to each getProperties. CONNECTION, the coordinate
// property and GEOGRAPHIC_COORD come for every kind, and the rest only where the kind has them.
void define_all()
{
    out(def_sw("CONNECTION", "Ok", {{"CONNECT", connected}, {"DISCONNECT", !connected}}));
    out(def_num(coord_name(), {{"RA", ra}, {"DEC", dec}}));
    out(def_num("GEOGRAPHIC_COORD", {{"LAT", lat}, {"LONG", lon}, {"ELEV", elev}}));
    if (has_track())
        out(def_sw("TELESCOPE_TRACK_STATE", track_state, {{"TRACK_ON", track_on == "TRACK_ON"}, {"TRACK_OFF", track_on == "TRACK_OFF"}}));
    if (has_park())
        out(def_sw("TELESCOPE_PARK", park_state, {{"PARK", park_on == "PARK"}, {"UNPARK", park_on == "UNPARK"}}));
    if (kind == "slow_park")
        out(def_sw("TELESCOPE_ABORT_MOTION", abort_state, {{"ABORT", false}}));
}

// The value of attribute name in a tag's text.
std::string attribute(const std::string &tag, const std::string &name)
{
    // A leading space is required, so asking for "name" never matches inside a longer attribute
    // name. A missing attribute yields an empty string.
    const std::string key = name + "=";
    size_t at = tag.find(" " + key);
    if (at == std::string::npos)
        return {};
    at += key.size() + 1;
    // Either quote character is accepted: the one right after '=' is the one looked for at the
    // end. For ` name="PARK"`, at lands on the first quote and the substring between the two
    // quotes is PARK.
    const char quote = tag[at];
    const size_t end = tag.find(quote, at + 1);
    return tag.substr(at + 1, end - at - 1);
}

// The elements of a new...Vector: name to its text, trimmed.
std::map<std::string, std::string> elements(const std::string &vector, const std::string &element_tag)
{
    std::map<std::string, std::string> found;
    size_t at = 0;
    // Each element's name maps to its text with surrounding whitespace removed, so a value of " On
    // " becomes On. A repeated name keeps its last value, and the search goes on from that
    // element's closing tag.
    while ((at = vector.find("<" + element_tag, at)) != std::string::npos) {
        const size_t close = vector.find('>', at);
        const std::string name = attribute(vector.substr(at, close - at), "name");
        const size_t end = vector.find("</" + element_tag, close);
        std::string text = vector.substr(close + 1, end - close - 1);
        const size_t first = text.find_first_not_of(" \t\r\n");
        const size_t last = text.find_last_not_of(" \t\r\n");
        found[name] = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
        at = end;
    }
    return found;
}

void new_switch(const std::string &name, const std::map<std::string, std::string> &e)
{
    // An element missing from the message counts as Off.
    auto on = [&](const char *element) {
        const auto it = e.find(element);
        return it != e.end() && it->second == "On";
    };
    if (name == "CONNECTION") {
        // A message with only DISCONNECT=On leaves connected false. The other properties answer
        // whether connected or not.
        connected = on("CONNECT");
        out(set_sw("CONNECTION", "Ok", {{"CONNECT", connected}, {"DISCONNECT", !connected}}));
        return;
    }
    if (name == "TELESCOPE_TRACK_STATE" && has_track()) {
        // TRACK_OFF is tested first, so a message with both elements On turns tracking off.
        if (on("TRACK_OFF")) {
            // Only alert_when_off refuses here: it reports Alert with a message and leaves
            // track_on as it was.
            if (track_on == "TRACK_OFF" && kind == "alert_when_off") {
                track_state = "Alert";
                send_track("[ERROR] Tracking is already off");
                return;
            }
            track_on = "TRACK_OFF";
            track_state = "Idle";
        } else if (on("TRACK_ON")) {
            track_on = "TRACK_ON";
            track_state = "Busy";
        }
        // Reached even when neither element is On, and then it resends the current state
        // unchanged.
        send_track();
        return;
    }
    // Kinds without park give no reply at all to TELESCOPE_PARK.
    if (name == "TELESCOPE_PARK" && has_park()) {
        if (on("PARK")) {
            park_on = "PARK";
            park_state = "Busy";
            parking = true;
            // Parking lasts 360 s for slow_park and 1 s for no_track_switch; the main loop
            // finishes it.
            park_ends = std::chrono::steady_clock::now()
                      + (kind == "slow_park" ? std::chrono::seconds(360) : std::chrono::seconds(1));
            send_park("[INFO] Parking is in progress...");
        } else if (on("UNPARK")) {
            // UNPARK ends a park still in progress at once, so its later completion never comes.
            parking = false;
            park_on = "UNPARK";
            park_state = "Ok";
            send_park();
        }
        return;
    }
    // When no park is running, ABORT still answers Ok, just without the park update.
    if (name == "TELESCOPE_ABORT_MOTION" && kind == "slow_park" && on("ABORT")) {
        if (parking) {
            parking = false;
            park_on = "UNPARK";
            park_state = "Idle";
            send_park("[WARNING] Parking aborted");
        }
        abort_state = "Ok";
        out(set_sw("TELESCOPE_ABORT_MOTION", abort_state, {{"ABORT", false}}, "[INFO] Telescope motion aborted"));
    }
}

void new_number(const std::string &name, const std::map<std::string, std::string> &e)
{
    auto value = [&](const char *element, double fallback) {
        const auto it = e.find(element);
        // An element that is absent keeps its current value, so a new LAT alone leaves LONG and
        // ELEV as they were. Text that atof cannot read becomes 0.
        return it == e.end() ? fallback : std::atof(it->second.c_str());
    };
    if (name == "GEOGRAPHIC_COORD") {
        lat = value("LAT", lat);
        lon = value("LONG", lon);
        elev = value("ELEV", elev);
        out(set_num("GEOGRAPHIC_COORD", {{"LAT", lat}, {"LONG", lon}, {"ELEV", elev}}));
    } else if (name == coord_name()) {
        // A goto that arrives at once.
        ra = value("RA", ra);
        dec = value("DEC", dec);
        out(set_num(coord_name(), {{"RA", ra}, {"DEC", dec}}));
    }
}

// Takes what the server sent so far from buffer and handles each whole message.
void handle(std::string &buffer)
{
    for (;;) {
        // Text before the first '<' is never a message, and with no '<' at all the whole buffer is
        // dropped.
        const size_t open = buffer.find('<');
        if (open == std::string::npos) {
            buffer.clear();
            return;
        }
        const size_t tag_end = buffer.find('>', open);
        // A tag cut off at the end of the chunk stays in the buffer until the next read completes
        // it.
        if (tag_end == std::string::npos)
            return;
        const std::string tag = buffer.substr(open, tag_end - open + 1);
        // The element name ends at the first space, '/' or '>'. For `<getProperties
        // version='1.7'/>` it comes out as getProperties.
        size_t name_end = tag.find_first_of(" />", 1);
        const std::string element = tag.substr(1, name_end - 1);
        // Processing instructions, comments, stray closing tags and self-closing tags are removed
        // whole. Of these, only getProperties causes a reply, and its device is not checked.
        if (element.empty() || element[0] == '?' || element[0] == '!' || element[0] == '/'
            || tag[tag.size() - 2] == '/') {
            if (element == "getProperties")
                define_all();
            buffer.erase(0, tag_end + 1);
            continue;
        }
        const std::string close = "</" + element + ">";
        const size_t end = buffer.find(close, tag_end);
        // The closing tag has not arrived yet, so the whole message stays buffered and handling
        // waits for more input.
        if (end == std::string::npos)
            return;
        const std::string whole = buffer.substr(open, end + close.size() - open);
        buffer.erase(0, end + close.size());
        // Removed from the buffer before the device check, so messages for other devices are
        // simply skipped. Vectors other than switch and number are skipped too.
        if (attribute(tag, "device") != device)
            continue;
        if (element == "newSwitchVector")
            new_switch(attribute(tag, "name"), elements(whole, "oneSwitch"));
        else if (element == "newNumberVector")
            new_number(attribute(tag, "name"), elements(whole, "oneNumber"));
    }
}

}  // namespace

int main()
{
    const char *k = std::getenv("PAVLUNE_STANDIN_KIND");
    kind = k ? k : "";
    // alert_when_off starts with tracking stopped, so its first TRACK_OFF request meets tracking
    // that is already off.
    if (kind == "alert_when_off") {
        track_on = "TRACK_OFF";
        track_state = "Idle";
    }
    std::string buffer;
    for (;;) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        // The 200 ms timeout keeps the park deadline checked about five times a second, even while
        // the server sends nothing.
        const int ready = ::poll(&in, 1, 200);
        if (ready > 0) {
            char chunk[4096];
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            // A read of 0 means end of input, and a negative value means an error; the driver
            // exits on either.
            if (n <= 0)
                return 0;  // the server has gone
            buffer.append(chunk, size_t(n));
            handle(buffer);
        }
        // Completing a park turns tracking off first and reports that before reporting the park.
        // The no_track_switch kind sends the park report alone.
        if (parking && std::chrono::steady_clock::now() >= park_ends) {
            parking = false;
            park_state = "Ok";
            // A parked mount does not track.
            if (has_track() && track_on == "TRACK_ON") {
                track_on = "TRACK_OFF";
                track_state = "Idle";
                send_track();
            }
            send_park("[INFO] Telescope parked successfully.");
        }
    }
}
