#include "ui/object_box.h"

#include "control/hour_angle.h"
#include "nightlog/log.h"
#include "settings/longitude.h"
#include "settings/settings_file.h"
#include "sky/clock.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QLabel>
#include <QLineEdit>
#include <QStringListModel>
#include <QStyle>

#include <algorithm>
#include <cmath>

namespace pavlune {

namespace {

// "5時36分34.0秒": a right ascension to the tenth of a second of time.
QString ra_hms(double ra_hours)
{
    const qint64 tenths = std::llround(ra_hours * 36000) % (24 * 36000);
    return QStringLiteral("%1時%2分%3.%4秒")
        .arg(tenths / 36000)
        .arg(tenths / 600 % 60)
        .arg(tenths / 10 % 60, 2, 10, QLatin1Char('0'))
        .arg(tenths % 10);
}

// "5時36.6分": hours and minutes to the tenth.
QString ra_hm_tenths(double ra_hours)
{
    const qint64 tenths = std::llround(ra_hours * 600) % (24 * 600);
    return QStringLiteral("%1時%2.%3分").arg(tenths / 600).arg(tenths / 10 % 60).arg(tenths % 10);
}

// "-5°22′40″": a declination to the second of arc.
QString dec_dms(double dec_degrees)
{
    const qint64 seconds = std::llround(std::abs(dec_degrees) * 3600);
    return QStringLiteral("%1%2°%3′%4″")
        .arg(dec_degrees < 0 && seconds > 0 ? QStringLiteral("-") : QStringLiteral("+"))
        .arg(seconds / 3600)
        .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

constexpr int epoch_of_date_index = 0;
constexpr int epoch_j2000_index = 1;

}  // namespace

object_box::object_box(const widgets &w, std::function<qint64()> now, std::function<double()> longitude,
                       std::function<std::optional<double>()> latitude,
                       std::function<std::optional<double>(double)> stop_hour_angle, QObject *parent)
    : QObject(parent), m_w(w), m_now(std::move(now)), m_longitude(std::move(longitude)), m_latitude(std::move(latitude)),
      m_stop_hour_angle(std::move(stop_hour_angle))
{
    // The candidates of the name being typed, in a list under the box: the
    // arrow keys go through it, Return chooses, Escape closes it; a screen
    // reader reads its rows. The list is worked out here, so that full-width
    // letters, katakana for hiragana and the like find what they should.
    m_candidates = new QStringListModel(this);
    m_completer = new QCompleter(m_candidates, this);
    m_completer->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
    m_completer->setWidget(m_w.name);
    m_completer->setMaxVisibleItems(10);
    m_completer->popup()->setAccessibleName(QStringLiteral("天体の候補"));
    connect(m_completer, qOverload<const QString &>(&QCompleter::activated), this, [this](const QString &shown) {
        const QList<const sky_object *> found = object_catalogue::builtin().candidates(m_w.name->text());
        for (const sky_object *o : found) {
            if (object_catalogue::display_name(*o) == shown) {
                choose(o->label);
                return;
            }
        }
        choose(shown);
    });
    connect(m_w.name, &QLineEdit::textEdited, this, &object_box::name_edited);
    connect(m_w.name, &QLineEdit::returnPressed, this, [this] {
        if (!m_completer->popup()->isVisible())
            choose(m_w.name->text());
    });
    // Leaving the box with a name typed in full chooses it too; a name only
    // begun is left as it is, without a word (the list may be open).
    connect(m_w.name, &QLineEdit::editingFinished, this, [this] {
        const QString typed = m_w.name->text();
        if (m_completer->popup()->isVisible() || typed == m_chosen)
            return;
        if (object_catalogue::builtin().find(typed))
            choose(typed);
    });

    for (QLineEdit *box : {m_w.hours, m_w.minutes, m_w.dec}) {
        connect(box, &QLineEdit::textEdited, this, &object_box::boxes_edited);
        connect(box, &QLineEdit::returnPressed, this, [this] {
            if (m_typed_j2000)
                convert_typed();
        });
        // The J2000 right ascension is turned into the one of date once
        // the keyboard has left its boxes (hours, minutes, declination).
        connect(box, &QLineEdit::editingFinished, this, [this] {
            QWidget *next = QApplication::focusWidget();
            if (m_typed_j2000 && next != m_w.hours && next != m_w.minutes && next != m_w.dec && next != m_w.epoch)
                convert_typed();
        });
    }
    connect(m_w.epoch, &QComboBox::currentIndexChanged, this, &object_box::epoch_changed);
    m_w.epoch->setToolTip(QStringLiteral("当日: 赤経はその日の分点 (当日) の値を入れます。\n"
                                         "元期 J2000: カタログの J2000 の赤経と赤緯を入れると、当日の赤経に直して入れ直します。"));
    m_w.epoch->setAccessibleDescription(QStringLiteral("赤経の元期"));
    m_w.note->setProperty("accessibleTitle", QStringLiteral("天体"));
    m_w.dec->setToolTip(QStringLiteral("J2000 の赤緯 (度、-5 23 や 41度16分 も可)。当日の赤経に直すのに使います。"));
    m_w.dec->setEnabled(false);
}

void object_box::fill(const config_record &c)
{
    m_filling = true;
    m_w.epoch->setCurrentIndex(c.ra_j2000 ? epoch_j2000_index : epoch_of_date_index);
    m_filling = false;
    m_typed_j2000 = false;
    m_chosen = c.object_name;
    m_w.name->setText(c.object_name);
    m_w.dec->clear();
    say({}, {});
    // The boxes hold the right ascension the settings kept; the note says
    // what it is, with tonight's place beside it.
    if (const sky_object *o = object_catalogue::builtin().find(c.object_name)) {
        const equatorial of_date = of_date_from_j2000({o->ra_hours, o->dec_degrees}, julian_day(reading_at(m_now())));
        say(QStringLiteral("%1: 赤経 %2時%3分 (当日)").arg(o->label, m_w.hours->text(), m_w.minutes->text()),
            QStringLiteral("%1\n当日の赤経は今夜 %2\n%3")
                .arg(object_catalogue::display_name(*o), ra_hm_tenths(of_date.ra_hours), transit_lines(of_date)));
    }
}

void object_box::apply(config_record *c)
{
    if (m_typed_j2000)
        convert_typed();
    c->object_name = m_chosen;
    c->ra_j2000 = m_w.epoch->currentIndex() == epoch_j2000_index;
}

QString object_box::pending_problem() const
{
    if (!m_typed_j2000)
        return {};
    return QStringLiteral("赤経が J2000 のままで、当日の赤経に直っていません。"
                          "J2000 の赤緯を入れるか、元期を「当日」にしてください。");
}

void object_box::set_palette(const QPalette &palette)
{
    m_completer->popup()->setPalette(palette);
}

void object_box::boxes_set_elsewhere()
{
    m_chosen.clear();
    m_typed_j2000 = false;
    m_w.name->clear();
    say({}, {});
}

bool object_box::choose(const QString &typed)
{
    const object_catalogue &catalogue = object_catalogue::builtin();
    const QString name = typed.trimmed();
    const sky_object *o = catalogue.find(name);
    if (!o) {
        const QList<const sky_object *> found = catalogue.candidates(name);
        if (found.size() == 1) {
            o = found.first();
        } else {
            const QString why = name.isEmpty() ? QStringLiteral("天体の名前を入れてください")
                                : found.isEmpty()
                                    ? QStringLiteral("「%1」という天体は見つかりません。赤経は変えていません").arg(name)
                                    : QStringLiteral("「%1」に当たる天体が %2 個あります。一覧から選んでください")
                                          .arg(name)
                                          .arg(found.size());
            say(why, why);
            qCInfo(lc_ui).noquote() << why;
            return false;
        }
    }
    const double jd = julian_day(reading_at(m_now()));
    const equatorial j2000{o->ra_hours, o->dec_degrees};
    const equatorial of_date = of_date_from_j2000(j2000, jd);
    set_boxes(of_date.ra_hours);
    m_chosen = o->label;
    m_typed_j2000 = false;
    m_w.name->setText(o->label);
    m_w.name->setCursorPosition(0);
    const auto [h, m] = ra_to_minute(of_date.ra_hours);
    QStringList other = o->names;
    const QString shown = object_catalogue::display_name(*o);
    const QString transit = reading_at(next_transit_utc_ms(m_now(), m_longitude(), of_date.ra_hours)).time_text.left(5);
    // The name stands in the box above: the note gives the place of date
    // to the tenth of a minute and the transit, in the room it has.
    QString note = QStringLiteral("当日 %1 南中 %2").arg(ra_hm_tenths(of_date.ra_hours), transit);
    if (const QString height = height_word(of_date); !height.isEmpty())
        note += QLatin1Char('\n') + height;
    const QString tip = QStringLiteral("%1\n%2\nJ2000: 赤経 %3、赤緯 %4\n当日 (%5): 赤経 %6、赤緯 %7 → %8時%9分\n%10")
                            .arg(shown, other.join(QStringLiteral("、")), ra_hms(j2000.ra_hours), dec_dms(j2000.dec_degrees),
                                 reading_at(m_now()).date_text, ra_hms(of_date.ra_hours), dec_dms(of_date.dec_degrees))
                            .arg(h)
                            .arg(m)
                            .arg(transit_lines(of_date));
    say(note, tip);
    qCInfo(lc_ui).noquote() << QStringLiteral("天体を選びました: %1、J2000 の赤経 %2 を当日の赤経 %3 (%4時%5分) として入れました")
                                   .arg(shown, ra_hms(j2000.ra_hours), ra_hms(of_date.ra_hours))
                                   .arg(h)
                                   .arg(m);
    return true;
}

void object_box::name_edited(const QString &text)
{
    QStringList shown;
    for (const sky_object *o : object_catalogue::builtin().candidates(text))
        shown << object_catalogue::display_name(*o);
    m_candidates->setStringList(shown);
    if (shown.isEmpty()) {
        m_completer->popup()->hide();
        return;
    }
    // The list is as wide as its longest name needs, at least as wide as
    // the box: every name shows whole.
    QAbstractItemView *list = m_completer->popup();
    int widest = 0;
    for (const QString &name : shown)
        widest = qMax(widest, list->fontMetrics().horizontalAdvance(name));
    const int needs = widest + 2 * list->frameWidth() + list->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 16;
    m_completer->complete(QRect(0, 0, qMax(m_w.name->width(), needs), m_w.name->height()));
}

void object_box::boxes_edited()
{
    if (m_filling)
        return;
    // Typed by hand, the right ascension is no longer the chosen object's.
    if (!m_chosen.isEmpty()) {
        m_chosen.clear();
        m_w.name->clear();
        say({}, {});
    }
    if (m_w.epoch->currentIndex() == epoch_j2000_index) {
        m_typed_j2000 = true;
        const QString note = QStringLiteral("J2000 の赤経と赤緯を入れると当日の赤経に直します");
        say(note, note);
    }
}

bool object_box::convert_typed()
{
    const std::optional<double> h = leading_number(m_w.hours->text());
    const std::optional<double> m = leading_number(m_w.minutes->text());
    const std::optional<double> dec = angle_degrees(m_w.dec->text());
    QString why;
    if (!h || *h < 0 || *h > 23 || std::floor(*h) != *h)
        why = QStringLiteral("J2000 の赤経の時は 0 から 23 までの整数にしてください");
    else if (!m || *m < 0 || *m >= 60)
        why = QStringLiteral("J2000 の赤経の分は 0 以上 60 未満にしてください (小数も可)");
    else if (!dec || std::abs(*dec) > 90)
        why = QStringLiteral("J2000 の赤緯 (度) を入れてください。当日の赤経に直すのに要ります");
    if (!why.isEmpty()) {
        say(why, why);
        return false;
    }
    const equatorial j2000{*h + *m / 60, *dec};
    const equatorial of_date = of_date_from_j2000(j2000, julian_day(reading_at(m_now())));
    set_boxes(of_date.ra_hours);
    m_typed_j2000 = false;
    const auto [oh, om] = ra_to_minute(of_date.ra_hours);
    QString note = QStringLiteral("J2000 %1 → 当日 %2").arg(ra_hm_tenths(j2000.ra_hours), ra_hm_tenths(of_date.ra_hours));
    if (const QString height = height_word(of_date); !height.isEmpty())
        note += QLatin1Char('\n') + height;
    say(note, QStringLiteral("J2000: 赤経 %1、赤緯 %2\n当日 (%3): 赤経 %4、赤緯 %5 → %6時%7分\n%8")
                  .arg(ra_hms(j2000.ra_hours), dec_dms(j2000.dec_degrees), reading_at(m_now()).date_text,
                       ra_hms(of_date.ra_hours), dec_dms(of_date.dec_degrees))
                  .arg(oh)
                  .arg(om)
                  .arg(transit_lines(of_date)));
    qCInfo(lc_ui).noquote() << QStringLiteral("J2000 の赤経 %1 (赤緯 %2) を当日の赤経 %3 (%4時%5分) に直しました")
                                   .arg(ra_hms(j2000.ra_hours), dec_dms(j2000.dec_degrees), ra_hms(of_date.ra_hours))
                                   .arg(oh)
                                   .arg(om);
    return true;
}

void object_box::set_boxes(double ra_hours_of_date)
{
    // The boxes hold whole minutes, as the stop compares them with the
    // sidereal time: the nearest one.
    const auto [h, m] = ra_to_minute(ra_hours_of_date);
    m_filling = true;
    m_w.hours->setText(QString::number(h));
    m_w.minutes->setText(QString::number(m));
    m_filling = false;
}

void object_box::say(const QString &note, const QString &tooltip)
{
    // The note wraps in its frame, never cut; a screen reader hears it too.
    m_w.note->setText(note);
    m_w.note->setAccessibleDescription(note);
    for (QWidget *w : {static_cast<QWidget *>(m_w.note), static_cast<QWidget *>(m_w.name),
                       static_cast<QWidget *>(m_w.hours), static_cast<QWidget *>(m_w.minutes)})
        w->setToolTip(tooltip);
}

void object_box::epoch_changed()
{
    const bool j2000 = m_w.epoch->currentIndex() == epoch_j2000_index;
    m_w.dec->setEnabled(j2000 && m_w.epoch->isEnabled());
    if (m_filling)
        return;
    // Back to 当日: what the boxes hold is read as of date, as typed.
    if (!j2000 && m_typed_j2000) {
        m_typed_j2000 = false;
        say({}, {});
    }
}

namespace {

// The site's latitude as it is said: 北緯 35.7, 南緯 33.9.
QString site_words(double latitude)
{
    const QString degrees = plain_number(std::round(std::abs(latitude) * 10) / 10);
    return (latitude < 0 ? QStringLiteral("南緯 ") : QStringLiteral("北緯 ")) + degrees;
}

}  // namespace

QString object_box::height_word(const equatorial &of_date) const
{
    const std::optional<double> latitude = m_latitude();
    if (!latitude)
        return {};
    const QString lat = site_words(*latitude);
    if (transit_altitude(of_date.dec_degrees, *latitude) <= 0)
        return QStringLiteral("%1° では昇りません").arg(lat);
    const std::optional<double> hour_angle = m_stop_hour_angle ? m_stop_hour_angle(of_date.ra_hours) : std::nullopt;
    if (!hour_angle)
        return QStringLiteral("南中高度 %1° (%2°)").arg(plain_number(std::round(transit_altitude(of_date.dec_degrees, *latitude))), lat);
    // The altitude from the hour angle, the declination and the latitude.
    constexpr double rad = M_PI / 180;
    const double phi = *latitude * rad;
    const double dec = of_date.dec_degrees * rad;
    const double h = *hour_angle * 15 * rad;
    const double altitude = std::asin(std::clamp(std::sin(phi) * std::sin(dec) + std::cos(phi) * std::cos(dec) * std::cos(h), -1.0, 1.0)) / rad;
    return altitude > 0 ? QStringLiteral("停止時の高度 %1°").arg(plain_number(std::round(altitude)))
                        : QStringLiteral("停止時は地平線の下 (%1°)").arg(plain_number(std::round(altitude)));
}

QString object_box::transit_lines(const equatorial &of_date) const
{
    const double longitude = m_longitude();
    const qint64 transit = next_transit_utc_ms(m_now(), longitude, of_date.ra_hours);
    const clock_reading at = reading_at(transit);
    QString text = QStringLiteral("南中 %1 %2 JST (東経 %3 度)")
                       .arg(at.date_text, at.time_text, plain_number(std::round(longitude * 100) / 100));
    // Whether it rises needs the site's latitude, typed or the mount's.
    if (const std::optional<double> latitude = m_latitude()) {
        const double altitude = transit_altitude(of_date.dec_degrees, *latitude);
        const QString lat = site_words(*latitude);
        if (altitude <= 0)
            text += QStringLiteral("\n%1 度では地平線の上に昇りません").arg(lat);
        else
            text += QStringLiteral("\n南中高度 %1 度%2 (%3 度)")
                        .arg(plain_number(std::round(altitude)),
                             never_sets(of_date.dec_degrees, *latitude) ? QStringLiteral("、沈みません") : QString(), lat);
    }
    return text;
}

}  // namespace pavlune
