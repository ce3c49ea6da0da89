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

// Takes a side word off the front or the end of the text: true when it
// names the west.
bool take_side(QString &t, bool *found)
{
    static const std::pair<const char *, bool> prefixes[] = {
        {"東経", false}, {"西経", true}, {"E", false}, {"W", true}, {"e", false}, {"w", true}};
    static const std::pair<const char *, bool> suffixes[] = {
        {"東", false}, {"西", true}, {"E", false}, {"W", true}, {"e", false}, {"w", true}};
    for (const auto &[word, west] : prefixes) {
        const QString w = QString::fromUtf8(word);
        if (t.startsWith(w)) {
            t = t.mid(w.size()).trimmed();
            *found = true;
            return west;
        }
    }
    for (const auto &[word, west] : suffixes) {
        const QString w = QString::fromUtf8(word);
        if (t.endsWith(w)) {
            t.chop(w.size());
            t = t.trimmed();
            *found = true;
            return west;
        }
    }
    *found = false;
    return false;
}

}  // namespace

std::optional<double> angle_degrees(const QString &typed)
{
    // Full-width digits, blanks, colon and minus become ASCII; ″ becomes ′′.
    QString t = typed.normalized(QString::NormalizationForm_KC).trimmed();
    bool side_given = false;
    const bool west = take_side(t, &side_given);
    bool negative = false;
    if (t.startsWith(QLatin1Char('-')) || t.startsWith(QLatin1Char('+')) || t.startsWith(QChar(0x2212))) {
        negative = t[0] != QLatin1Char('+');
        t = t.mid(1).trimmed();
    }
    if (side_given && negative)
        return std::nullopt;  // 西経 -75 says the side twice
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
    return (negative || west) ? -value : value;
}

std::optional<double> longitude_degrees(const QString &typed)
{
    const std::optional<double> angle = angle_degrees(typed);
    if (!angle || *angle < -180 || *angle > 180)
        return std::nullopt;
    return angle;
}

QString longitude_text(double degrees)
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
    // Only a text that gives back the stored value exactly: saving again
    // keeps the file as it was.
    return angle_degrees(text) == degrees ? text : decimal;
}

QString longitude_refusal(const QString &typed)
{
    const QString how = QStringLiteral("度で入れてください (例 139.74、139度44分、139 44 30。西経はマイナス)。");
    if (typed.normalized(QString::NormalizationForm_KC).trimmed().isEmpty())
        return QStringLiteral("観測地の東経が空です。") + how;
    const std::optional<double> angle = angle_degrees(typed);
    if (!angle)
        return QStringLiteral("観測地の東経「%1」は経度として読めません。").arg(typed) + how;
    if (*angle < -180 || *angle > 180)
        return QStringLiteral("観測地の東経「%1」は -180 度から 180 度の範囲外です。").arg(typed) + how;
    return {};
}

}  // namespace pavlune
