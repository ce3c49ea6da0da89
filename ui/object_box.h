// The object's name and the reading of typed right ascensions, in the
// frame オブジェクトの位置: a name typed (M42, Ｍ４２, オリオン大星雲,
// Vega) with its candidates listed while it is typed fills the right
// ascension boxes with the object's right ascension of date, for tonight;
// with 元期 J2000 chosen, a right ascension typed for J2000 (with its
// declination) is turned into the right ascension of date as it is typed.
// The boxes always end up holding the right ascension of date, which is
// what the stop compares with the sidereal time and what the settings keep.
#pragma once

#include "settings/config_record.h"
#include "sky/catalogue.h"
#include "sky/precession.h"

#include <QObject>
#include <QPalette>
#include <QString>

#include <functional>
#include <optional>

class QComboBox;
class QCompleter;
class QLabel;
class QLineEdit;
class QStringListModel;

namespace pavlune {

class object_box : public QObject {
    Q_OBJECT

public:
    struct widgets {
        QLineEdit *name;       // the object's name
        QComboBox *epoch;      // 当日 / 元期 J2000
        QLineEdit *dec;        // the J2000 declination, for a typed J2000 right ascension
        QLabel *note;          // what was chosen, or why nothing was
        QLineEdit *hours;      // the right ascension's hours (of date)
        QLineEdit *minutes;    // and minutes
    };
    // now: the program's clock; longitude: the east longitude the sidereal
    // time is shown for; latitude: the site's, typed or as the mount
    // reports it; stop_hour_angle: the object's hour angle, in hours, at
    // the stop the window is set for, given its right ascension of date
    // (nothing while no stop can be foreseen).
    object_box(const widgets &w, std::function<qint64()> now, std::function<double()> longitude,
               std::function<std::optional<double>()> latitude,
               std::function<std::optional<double>(double ra_hours_of_date)> stop_hour_angle, QObject *parent = nullptr);

    // The window is filled from the settings: the name and the choice as
    // kept; the boxes hold what the file held.
    void fill(const config_record &config);
    // The window's values go into the settings: a J2000 right ascension
    // still being typed is turned into the right ascension of date first.
    void apply(config_record *config);

    // Chooses the object the typed name stands for and fills the boxes.
    // False, with the note saying so and the boxes unchanged, when no
    // object or more than one answers to it.
    bool choose(const QString &typed);

    // Why the boxes cannot be used as the right ascension of date (a J2000
    // right ascension typed without a declination); empty when they can.
    QString pending_problem() const;

    // The right ascension in the boxes was set by something else (read
    // from the mount): it is no longer the chosen object's.
    void boxes_set_elsewhere();

    // The label of the object whose right ascension the boxes hold; empty
    // when they hold one typed.
    QString chosen() const { return m_chosen; }

    // The colours of the list of candidates, which opens as a window of
    // its own: the window's at night, the desktop's by day.
    void set_palette(const QPalette &palette);

private:
    void name_edited(const QString &text);
    void boxes_edited();
    // A J2000 right ascension typed: turned into the right ascension of
    // date now, if the declination is there.
    bool convert_typed();
    void set_boxes(double ra_hours_of_date);
    void say(const QString &note, const QString &tooltip);
    void epoch_changed();
    // "南中 2026/12/14 00:49:37 JST" and, when the mount reports the
    // latitude, how high the object then stands.
    QString transit_lines(const equatorial &of_date) const;
    // At the site's latitude, in a few words for the note: the object does
    // not rise there, or how high it stands at the stop; empty without a
    // latitude.
    QString height_word(const equatorial &of_date) const;

    widgets m_w;
    std::function<qint64()> m_now;
    std::function<double()> m_longitude;
    std::function<std::optional<double>()> m_latitude;
    std::function<std::optional<double>(double)> m_stop_hour_angle;
    QCompleter *m_completer;
    QStringListModel *m_candidates;
    QString m_chosen;           // the object's label while the boxes hold its right ascension
    bool m_typed_j2000 = false; // the boxes hold a J2000 right ascension being typed
    bool m_filling = false;     // the program is setting the boxes
};

}  // namespace pavlune
