/*
 * Holds the program's list of named sky objects and finds them by a typed name. parse reads
 * tab-separated lines of label, right ascension, declination and optional other names into
 * sky_objects, and keeps beside each one the name_key of every name, label first, at the same
 * index. find and candidates bring the typed text to its key the same way and compare it with
 * those stored keys. builtin parses the built-in resource once on first use and keeps the result,
 * an empty catalogue if reading or parsing fails.
 */
#include "sky/catalogue.h"

#include <QFile>
#include <QRegularExpression>

#include <cmath>

namespace pavlune {

namespace {

bool is_japanese(const QString &name)
{
    // Any character from U+3040 up counts, which covers kana and kanji: "Vega" gives false, "ベガ"
    // true.
    for (const QChar c : name)
        if (c.unicode() >= 0x3040)
            return true;
    return false;
}

// "05 35 17.3" or "05 34.5": hours (or degrees), minutes and seconds,
// or decimal minutes; a sign in front for a declination.
bool sexagesimal(const QString &text, double *value)
{
    // A sign, whole units, a blank, minutes (decimal allowed), then optional seconds after another
    // blank.
    static const QRegularExpression form(QStringLiteral("^([+-]?)(\\d+) (\\d+(?:\\.\\d+)?)(?: (\\d+(?:\\.\\d+)?))?$"));
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch())
        return false;
    const double minutes = m.captured(3).toDouble();
    const double seconds = m.captured(4).isEmpty() ? 0 : m.captured(4).toDouble();
    // Minutes or seconds of 60 or more are refused, and decimal minutes only stand alone: "05 34.5
    // 10" is refused.
    if (minutes >= 60 || seconds >= 60 || (!m.captured(4).isEmpty() && minutes != std::floor(minutes)))
        return false;
    // "05 35 17.3" gives 5 + 35/60 + 17.3/3600 ≈ 5.58814; the sign applies to the whole, so "-00
    // 30" gives -0.5.
    const double v = m.captured(2).toDouble() + minutes / 60 + seconds / 3600;
    *value = m.captured(1) == QLatin1String("-") ? -v : v;
    return true;
}

}  // namespace

QString name_key(const QString &typed)
{
    QString t = typed.normalized(QString::NormalizationForm_KC).toLower();
    QString key;
    key.reserve(t.size());
    for (QChar c : t) {
        const char16_t u = c.unicode();
        // Blanks, dots, hyphens, the middle dot and both apostrophes are dropped, so "NGC 869" and
        // "ngc-869" share one key.
        if (c.isSpace() || u == u'.' || u == u'-' || u == u'・' || u == u'\'' || u == u'’')
            continue;
        // Katakana as hiragana, so スバル is すばる.
        if (u >= 0x30A1 && u <= 0x30F6)
            c = QChar(char16_t(u - 0x60));
        key += c;
    }
    // Runs on the stripped, hiragana key, so "メシエ042" has already become "めしえ042" and ends as
    // "m42"; "NGC0869" ends as "ngc869".
    static const QRegularExpression catalogue_number(QStringLiteral("^(messier|めしえ|m|ngc|ic)0*(\\d+)$"));
    const QRegularExpressionMatch m = catalogue_number.match(key);
    if (m.hasMatch()) {
        const QString prefix = m.captured(1) == QLatin1String("messier") || m.captured(1) == QStringLiteral("めしえ")
                                 ? QStringLiteral("m")
                                 : m.captured(1);
        return prefix + m.captured(2);
    }
    return key;
}

const object_catalogue &object_catalogue::builtin()
{
    static const object_catalogue catalogue = [] {
        QFile file(QStringLiteral(":/pavlune/objects.tsv"));
        QString error;
        object_catalogue c;
        // A file that will not open and a file that will not parse both leave the catalogue empty
        // and log a warning.
        if (file.open(QIODevice::ReadOnly))
            c = parse(file.readAll(), &error);
        else
            error = file.errorString();
        if (!error.isEmpty())
            qWarning("object catalogue: %s", qPrintable(error));
        return c;
    }();
    return catalogue;
}

object_catalogue object_catalogue::parse(const QByteArray &text, QString *error)
{
    object_catalogue c;
    const QStringList lines = QString::fromUtf8(text).split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines[i];
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        // Blank and # lines are skipped but still counted, so the line number in an error matches
        // the file.
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QStringList columns = line.split(QLatin1Char('\t'));
        sky_object o;
        // A line needs three or four columns, a non-blank label, an hour angle below 24 and a
        // declination within ±90.
        const bool ok = (columns.size() == 3 || columns.size() == 4) && !columns[0].trimmed().isEmpty()
                        && sexagesimal(columns[1], &o.ra_hours) && sexagesimal(columns[2], &o.dec_degrees)
                        && o.ra_hours < 24 && std::abs(o.dec_degrees) <= 90;
        if (!ok) {
            if (error)
                *error = QStringLiteral("%1 行目が読めません: %2").arg(i + 1).arg(line);
            // One bad line empties the whole catalogue rather than dropping that line.
            return {};
        }
        o.label = columns[0];
        if (columns.size() == 4)
            o.names = columns[3].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        QStringList keys{name_key(o.label)};
        for (const QString &n : o.names)
            keys << name_key(n);
        // Objects and keys are appended together, keeping their indexes matched for find and
        // candidates.
        c.m_objects << o;
        c.m_keys << keys;
    }
    return c;
}

const sky_object *object_catalogue::find(const QString &typed) const
{
    const QString key = name_key(typed);
    // A text that strips down to nothing, such as " . ", finds nothing instead of matching every
    // key.
    if (key.isEmpty())
        return nullptr;
    // The first object in catalogue order whose keys hold the exact key wins when names repeat.
    for (qsizetype i = 0; i < m_objects.size(); ++i)
        if (m_keys[i].contains(key))
            return &m_objects[i];
    return nullptr;
}

QList<const sky_object *> object_catalogue::candidates(const QString &typed) const
{
    const QString key = name_key(typed);
    QList<const sky_object *> starting;
    QList<const sky_object *> holding;
    if (key.isEmpty())
        return starting;
    for (qsizetype i = 0; i < m_objects.size(); ++i) {
        bool starts = false;
        bool holds = false;
        // One name beginning with the key puts the object in the first group, ahead of objects
        // that only hold it inside a name.
        for (const QString &k : m_keys[i]) {
            starts = starts || k.startsWith(key);
            holds = holds || k.contains(key);
        }
        if (starts)
            starting << &m_objects[i];
        else if (holds)
            holding << &m_objects[i];
    }
    return starting + holding;
}

// With label "M45" and names "Pleiades" and "すばる" this gives "M45 すばる"; a Japanese label such as
// "ベテルギウス" with "Betelgeuse" gives "ベテルギウス (Betelgeuse)"; with no Japanese at all, the label and
// first name in brackets.
QString object_catalogue::display_name(const sky_object &o)
{
    if (is_japanese(o.label))
        return o.names.isEmpty() ? o.label : QStringLiteral("%1 (%2)").arg(o.label, o.names.first());
    for (const QString &n : o.names)
        if (is_japanese(n))
            return o.label + QLatin1Char(' ') + n;
    return o.names.isEmpty() ? o.label : QStringLiteral("%1 (%2)").arg(o.label, o.names.first());
}

}  // namespace pavlune
