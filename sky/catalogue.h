// The objects the window finds by name: Messier objects, bright NGC and IC
// objects and the brightest named stars, with their J2000 positions, read
// from the program's own data (sky/objects.tsv, built into the program).
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace pavlune {

struct sky_object {
    QString label;       // the name shown and kept: "M42", "NGC 869", "ベテルギウス"
    QStringList names;   // the other names it is found by
    double ra_hours = 0;      // J2000.0
    double dec_degrees = 0;   // J2000.0
};

// A typed name brought to the form names are compared in: the compatibility
// form (full-width letters and digits become ASCII), lower case, katakana as
// hiragana, without blanks, dots and hyphens, "messier" and "メシエ" as "m",
// and no leading zeros in a catalogue number ("M042" is "m42").
QString name_key(const QString &typed);

class object_catalogue {
public:
    // The program's catalogue, read once on first use.
    static const object_catalogue &builtin();

    // A catalogue from the text of a data file; error says which line is
    // bad (the catalogue is then empty).
    static object_catalogue parse(const QByteArray &text, QString *error);

    const QList<sky_object> &objects() const { return m_objects; }

    // The object whose label or other name is the typed name; nothing when
    // no name is.
    const sky_object *find(const QString &typed) const;

    // The objects a name being typed may stand for, in the catalogue's
    // order: first those with a name that begins with it, then those with
    // a name that holds it. Nothing for an empty text.
    QList<const sky_object *> candidates(const QString &typed) const;

    // "M42 オリオン大星雲": the label and the first name in Japanese, as a
    // list of candidates shows an object.
    static QString display_name(const sky_object &object);

private:
    QList<sky_object> m_objects;
    QList<QStringList> m_keys;  // name_key of each name, label first
};

}  // namespace pavlune
