#include "settings/longitude.h"

#include <QLocale>

#include <charconv>
#include <cmath>
#include <vector>

namespace pavlune {

namespace {

struct part {
    QString digits;  // the number as typed, ASCII digits and an optional point
    QChar mark;      // 'd' degrees, 'm' minutes, 's' seconds, ':' a colon, none
};

bool is_ascii_digit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

// The words that give an angle's side, before or after it, and whether
// each names the negative side (west, south).
struct side_words {
    std::pair<const char *, bool> prefixes[6];
    std::pair<const char *, bool> suffixes[6];
};

const side_words &words_of(angle_axis axis)
{
    static const side_words east_west = {
        {{"東経", false}, {"西経", true}, {"E", false}, {"W", true}, {"e", false}, {"w", true}},
        {{"東", false}, {"西", true}, {"E", false}, {"W", true}, {"e", false}, {"w", true}},
    };
    static const side_words north_south = {
        {{"北緯", false}, {"南緯", true}, {"N", false}, {"S", true}, {"n", false}, {"s", true}},
        {{"北", false}, {"南", true}, {"N", false}, {"S", true}, {"n", false}, {"s", true}},
    };
    return axis == angle_axis::north_south ? north_south : east_west;
}

// Takes a side word off the front or the end of the text: true when it
// names the negative side (west, south).
bool take_side(QString &t, angle_axis axis, bool *found)
{
    *found = false;
    if (axis == angle_axis::no_side)
        return false;
    const side_words &words = words_of(axis);
    for (const auto &[word, negative] : words.prefixes) {
        const QString w = QString::fromUtf8(word);
        if (t.startsWith(w)) {
            t = t.mid(w.size()).trimmed();
            *found = true;
            return negative;
        }
    }
    for (const auto &[word, negative] : words.suffixes) {
        const QString w = QString::fromUtf8(word);
        if (t.endsWith(w)) {
            t.chop(w.size());
            t = t.trimmed();
            *found = true;
            return negative;
        }
    }
    *found = false;
    return false;
}

// The angle a text holds when it lies from -limit to limit degrees.
std::optional<double> angle_within(const QString &typed, angle_axis axis, double limit)
{
    const std::optional<double> angle = angle_degrees(typed, axis);
    if (!angle || *angle < -limit || *angle > limit)
        return std::nullopt;
    return angle;
}

// Decimal degrees while they are short, else degrees, minutes and seconds
// when that text reads back as the very same value.
QString angle_text(double degrees, angle_axis axis)
{
    const QString decimal = degrees == 0 ? QStringLiteral("0") : QString::number(degrees, 'f', QLocale::FloatingPointShortest);
    const qsizetype point = decimal.indexOf(QLatin1Char('.'));
    if (point < 0 || decimal.size() - point - 1 <= 4)
        return decimal;
    const double seconds = std::round(std::fabs(degrees) * 3600);
    if (!(seconds < 180 * 3600 + 1))
        return decimal;
    const long long whole = static_cast<long long>(seconds);
    QString text = QStringLiteral("%1%2度%3分").arg(degrees < 0 ? QStringLiteral("-") : QString()).arg(whole / 3600).arg(whole / 60 % 60);
    if (whole % 60 != 0)
        text += QStringLiteral("%1秒").arg(whole % 60);
    // Only a text that gives back the value as it is stored: saving again
    // keeps the file as it was.
    const std::optional<double> back = angle_degrees(text, axis);
    return back && site_degrees(*back) == site_degrees(degrees) ? text : decimal;
}

// Why the text is no angle for the field: empty, unreadable or out of range.
QString angle_refusal(const QString &typed, angle_axis axis, double limit, const QString &field, const QString &kind,
                      const QString &how)
{
    if (typed.normalized(QString::NormalizationForm_KC).trimmed().isEmpty())
        return QStringLiteral("%1が空です。").arg(field) + how;
    const std::optional<double> angle = angle_degrees(typed, axis);
    if (!angle)
        return QStringLiteral("%1「%2」は%3として読めません。").arg(field, typed, kind) + how;
    if (*angle < -limit || *angle > limit)
        return QStringLiteral("%1「%2」は -%3 度から %3 度の範囲外です。").arg(field, typed, QString::number(limit)) + how;
    return {};
}

}  // namespace

std::optional<double> angle_degrees(const QString &typed, angle_axis axis)
{
    // Full-width digits, blanks, colon and minus become ASCII; ″ becomes ′′.
    QString t = typed.normalized(QString::NormalizationForm_KC).trimmed();
    bool side_given = false;
    const bool other_side = take_side(t, axis, &side_given);
    bool negative = false;
    if (t.startsWith(QLatin1Char('-')) || t.startsWith(QLatin1Char('+')) || t.startsWith(QChar(0x2212))) {
        negative = t[0] != QLatin1Char('+');
        t = t.mid(1).trimmed();
    }
    if (side_given && negative)
        return std::nullopt;  // 西経 -75 (南緯 -33) says the side twice
    // One mark per unit: seconds first, as ″ and '' are two minute marks.
    t.replace(QStringLiteral("′′"), QStringLiteral("s"));
    t.replace(QStringLiteral("''"), QStringLiteral("s"));
    for (const char *s : {"秒", "″", "\"", "”"})
        t.replace(QString::fromUtf8(s), QStringLiteral("s"));
    for (const char *m : {"分", "′", "'", "’"})
        t.replace(QString::fromUtf8(m), QStringLiteral("m"));
    for (const char *d : {"度", "°", "º"})
        t.replace(QString::fromUtf8(d), QStringLiteral("d"));

    std::vector<part> parts;
    qsizetype i = 0;
    const qsizetype n = t.size();
    while (i < n) {
        if (t[i] == QLatin1Char(' ') || t[i] == QLatin1Char('\t')) {
            ++i;
            continue;
        }
        if (!is_ascii_digit(t[i]) && t[i] != QLatin1Char('.'))
            return std::nullopt;
        part p;
        while (i < n && (is_ascii_digit(t[i]) || t[i] == QLatin1Char('.')))
            p.digits += t[i++];
        while (i < n && (t[i] == QLatin1Char(' ') || t[i] == QLatin1Char('\t')))
            ++i;
        if (i < n && QStringLiteral("dms:").contains(t[i]))
            p.mark = t[i++];
        parts.push_back(p);
    }
    if (parts.empty() || parts.size() > 3)
        return std::nullopt;

    static const char units[] = {'d', 'm', 's'};
    double value = 0;
    double scale = 1;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const part &p = parts[k];
        const bool last = k + 1 == parts.size();
        // Each part carries its own unit, a colon between parts, or nothing.
        if (!p.mark.isNull() && p.mark != QLatin1Char(units[k]) && !(p.mark == QLatin1Char(':') && !last))
            return std::nullopt;
        // Digits with at most one point, and not the point alone.
        if (p.digits.count(QLatin1Char('.')) > 1 || p.digits == QLatin1String("."))
            return std::nullopt;
        if (!last && p.digits.contains(QLatin1Char('.')))
            return std::nullopt;  // 139.5度30分: only the last part may have a fraction
        const QByteArray ascii = p.digits.toLatin1();
        double v = 0;
        const auto [end, error] = std::from_chars(ascii.constData(), ascii.constData() + ascii.size(), v,
                                                  std::chars_format::fixed);
        if (error != std::errc() || end != ascii.constData() + ascii.size())
            return std::nullopt;
        if (k > 0 && v >= 60)
            return std::nullopt;  // 139度75分 is no angle
        value += v / scale;
        scale *= 60;
    }
    if (!std::isfinite(value))
        return std::nullopt;
    return (negative || other_side) ? -value : value;
}

double site_degrees(double degrees)
{
    if (!(std::abs(degrees) < 1e6))
        return degrees;
    return std::round(degrees * 1e9) / 1e9;
}

std::optional<double> longitude_degrees(const QString &typed)
{
    // Kept as the file keeps it, so a value typed and the same value read
    // back from pavlune.ini are one value.
    const std::optional<double> degrees = angle_within(typed, angle_axis::east_west, 180);
    return degrees ? std::optional<double>(site_degrees(*degrees)) : std::nullopt;
}

QString longitude_text(double degrees)
{
    return angle_text(degrees, angle_axis::east_west);
}

QString longitude_refusal(const QString &typed)
{
    return angle_refusal(typed, angle_axis::east_west, 180, QStringLiteral("観測地の東経"), QStringLiteral("経度"),
                         QStringLiteral("度で入れてください (例 139.74、139度44分、139 44 30。西経はマイナス)。"));
}

std::optional<double> latitude_degrees(const QString &typed)
{
    const std::optional<double> degrees = angle_within(typed, angle_axis::north_south, 90);
    return degrees ? std::optional<double>(site_degrees(*degrees)) : std::nullopt;
}

QString latitude_text(double degrees)
{
    return angle_text(degrees, angle_axis::north_south);
}

QString latitude_refusal(const QString &typed)
{
    return angle_refusal(typed, angle_axis::north_south, 90, QStringLiteral("観測地の北緯"), QStringLiteral("緯度"),
                         QStringLiteral("度で入れてください (例 35.68、35度40分、35 40 48。南緯はマイナス)。"));
}

}  // namespace pavlune
