// The object by its name in the real window: typing a name fills the right
// ascension boxes with its right ascension of date, a J2000 right ascension
// typed with 元期 J2000 is turned into the one of date, the list of
// candidates is reached by the keyboard and read by a screen reader, and
// the stop comes at the transit of the object chosen, on a pseudo-terminal
// standing in for the mount.
//
// What the boxes should hold is worked out here with ERFA by another route
// than the program's: the IAU 1976 precession angles, from the published
// J2000 places.
#include "settings/settings_file.h"
#include "sky/precession.h"
#include "sky/sidereal.h"
#include "test_support.h"
#include "window_fixture.h"
#include "ui/form1.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QComboBox>
#include <QCompleter>
#include <QInputMethodEvent>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <erfa.h>

#include <cmath>
#include <mutex>
#include <numbers>

using namespace pavlune;
using test_support::pseudo_terminal;
using test_support::set_clock;

namespace {

const QByteArray stop_bytes("\x54\x00", 2);

// The right ascension of date in hours, by the IAU 1976 angles.
double ra_of_date(double ra_j2000_hours, double dec_j2000_degrees, double jd)
{
    double zeta = 0, z = 0, theta = 0;
    eraPrec76(2451545.0, 0, jd, 0, &zeta, &z, &theta);
    const double a0 = ra_j2000_hours * std::numbers::pi / 12;
    const double d0 = dec_j2000_degrees * std::numbers::pi / 180;
    const double A = std::cos(d0) * std::sin(a0 + zeta);
    const double B = std::cos(theta) * std::cos(d0) * std::cos(a0 + zeta) - std::sin(theta) * std::sin(d0);
    double a = std::atan2(A, B) + z;
    a -= 2 * std::numbers::pi * std::floor(a / (2 * std::numbers::pi));
    return a * 12 / std::numbers::pi;
}

double hms(double h, double m, double s) { return h + m / 60 + s / 3600; }

// The right ascension a note shows to the tenth of a minute ("当日 5時36.6分").
std::optional<double> shown_of_date(const QString &note)
{
    static const QRegularExpression tenths(QStringLiteral("当日 (\\d+)時(\\d+\\.\\d)分"));
    const QRegularExpressionMatch m = tenths.match(note);
    if (!m.hasMatch())
        return std::nullopt;
    return m.captured(1).toDouble() + m.captured(2).toDouble() / 60;
}

// Types a text as the user does: ASCII key by key, anything else committed
// by an input method, as a Japanese input method hands over what was
// converted.
void type(QWidget *box, const QString &text)
{
    QString keys;
    auto flush = [&] {
        if (!keys.isEmpty())
            QTest::keyClicks(box, keys);
        keys.clear();
    };
    for (const QChar c : text) {
        if (c.unicode() < 0x80) {
            keys += c;
            continue;
        }
        flush();
        QInputMethodEvent commit;
        commit.setCommitString(QString(c));
        QCoreApplication::sendEvent(box, &commit);
    }
    flush();
}

// Escape closes the list of candidates, when it is open.
void close_candidates(Form1 &w)
{
    if (auto *completer = w.findChild<QCompleter *>(); completer && completer->popup()->isVisible())
        QTest::keyClick(completer->popup(), Qt::Key_Escape);
}

// The lines the night writes, caught as they are logged.
struct caught_lines {
    static QStringList &lines()
    {
        static QStringList l;
        return l;
    }
    static void handler(QtMsgType, const QMessageLogContext &, const QString &text) { lines() << text; }
};

}  // namespace

class tst_object_name : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void nameFillsTheRightAscensionOfDate_data();
    void nameFillsTheRightAscensionOfDate();
    void noteSaysHowHighAtTheStop_data();
    void noteSaysHowHighAtTheStop();
    void unknownNameLeavesTheBoxes_data();
    void unknownNameLeavesTheBoxes();
    void candidatesByKeyboardAndScreenReader();
    void typedByHandTheNameGoes();
    void j2000RightAscensionIsTurnedIntoOfDate();
    void j2000WithoutDeclinationRefusesArmingAndSaving();
    void nameAndChoiceAreSavedAndComeBack();
    void stopsAtTheTransitOfTheObjectChosen();

private:
    std::unique_ptr<test_support::work_folder> m_dir;
    std::unique_ptr<pseudo_terminal> m_pty;
    set_clock m_clock;
    std::unique_ptr<Form1> window(const config_record &c = {});
    double jd_now() const { return julian_day(reading_at(m_clock.utc_ms())); }
};

void tst_object_name::init()
{
    m_dir = std::make_unique<test_support::work_folder>();
    m_pty = std::make_unique<pseudo_terminal>();
    QVERIFY(m_pty->ok());
    QVERIFY(m_pty->link_as_port(m_dir->dir(), 1));
    m_clock.set_local(2026, 12, 13, 21, 0, 0);
}

void tst_object_name::cleanup()
{
    m_pty.reset();
    m_dir.reset();
}

std::unique_ptr<Form1> tst_object_name::window(const config_record &c)
{
    config_record with_port = c;
    with_port.port_choice = port_option::com1;
    auto w = test_support::open_window(with_port, m_dir->dir(), m_clock.source());
    if (w) {
        w->Timer1->stop();  // the test gives the ticks
        w->set_elapsed_clock(m_clock.elapsed_source());
        // The keyboard goes to the window, as to the one on the screen.
        QApplication::setActiveWindow(w.get());
        if (!QTest::qWaitForWindowActive(w.get()))
            return nullptr;
    }
    return w;
}

void tst_object_name::nameFillsTheRightAscensionOfDate_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("label");
    QTest::addColumn<double>("ra_j2000");  // published
    QTest::addColumn<double>("dec_j2000");

    const double m42_ra = hms(5, 35, 17.3), m42_dec = -(5 + 23 / 60.0 + 28 / 3600.0);
    QTest::newRow("M42") << "M42" << "M42" << m42_ra << m42_dec;
    QTest::newRow("Ｍ４２ full-width") << "Ｍ４２" << "M42" << m42_ra << m42_dec;
    QTest::newRow("m 42") << "m 42" << "M42" << m42_ra << m42_dec;
    QTest::newRow("オリオン大星雲") << "オリオン大星雲" << "M42" << m42_ra << m42_dec;
    QTest::newRow("ベテルギウス") << "ベテルギウス" << "ベテルギウス" << hms(5, 55, 10.305) << 7 + 24 / 60.0 + 25.43 / 3600;
    QTest::newRow("Vega") << "Vega" << "ベガ" << hms(18, 36, 56.336) << 38 + 47 / 60.0 + 1.28 / 3600;
    QTest::newRow("すばる") << "すばる" << "M45" << hms(3, 47, 0) << 24 + 7 / 60.0;
}

void tst_object_name::nameFillsTheRightAscensionOfDate()
{
    QFETCH(QString, typed);
    QFETCH(QString, label);
    QFETCH(double, ra_j2000);
    QFETCH(double, dec_j2000);

    auto w = window();
    QVERIFY(w);
    w->Text11->setFocus();
    type(w->Text11, typed);
    // The list of candidates may be open: Escape closes it, then Return
    // chooses the name as typed.
    close_candidates(*w);
    QTest::keyClick(w->Text11, Qt::Key_Return);

    const double expected = ra_of_date(ra_j2000, dec_j2000, jd_now());
    const qint64 minutes = std::llround(expected * 60) % 1440;
    QCOMPARE(w->Text6->text(), QString::number(minutes / 60));
    QCOMPARE(w->Text7->text(), QString::number(minutes % 60));
    QCOMPARE(w->Text11->text(), label);
    // The value of date, as the note shows it, within 0.1 minute of ERFA's.
    const std::optional<double> shown = shown_of_date(w->Label18->accessibleDescription());
    QVERIFY2(shown, qPrintable(w->Label18->accessibleDescription()));
    QVERIFY2(std::abs(*shown - expected) * 60 <= 0.1, qPrintable(QStringLiteral("%1 against %2").arg(*shown).arg(expected)));
    // The tooltip gives the J2000 and of-date places and tonight's transit.
    const QString tip = w->Text6->toolTip();
    for (const QString &part : {QStringLiteral("J2000: 赤経"), QStringLiteral("当日 (2026/12/13): 赤経"), QStringLiteral("南中 20")})
        QVERIFY2(tip.contains(part), qPrintable(tip));
    // The serial link reports no latitude: nothing is said of rising.
    QVERIFY2(!tip.contains(QStringLiteral("昇りません")) && !tip.contains(QStringLiteral("南中高度")), qPrintable(tip));

    w->apply_config();
    QCOMPARE(w->config().object_name, label);
    QCOMPARE(w->config().ra_hours, double(minutes / 60));
    QCOMPARE(w->config().ra_minutes, double(minutes % 60));
}

// With the site's latitude known, the note under the boxes says whether the
// object rises there and how high it stands at the stop the window is set
// for: at its transit, or at an hour angle of six hours, on the horizon's
// circle through the east and west points.
void tst_object_name::noteSaysHowHighAtTheStop_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<double>("latitude");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("said");    // the note's second line, before its number
    QTest::addColumn<double>("degrees");  // the altitude it gives, within a degree

    // M42 at declination -5.4: 90 - 35.7 - 5.4 at its transit; at six
    // hours, asin(sin 35.7 sin -5.4) = -3.1.
    QTest::newRow("at the transit") << "M42" << 35.7 << 2 << QStringLiteral("停止時の高度 ") << 48.9;
    QTest::newRow("below the horizon at the stop") << "M42" << 35.7 << 4 << QStringLiteral("停止時は地平線の下 (") << -3.1;
    // Acrux at -63.1 never rises north of 26.9 degrees.
    QTest::newRow("never rises there") << "アクルックス" << 35.7 << 2 << QStringLiteral("北緯 35.7° では昇りません") << 0.0;
    QTest::newRow("rises further south") << "アクルックス" << 24.3 << 2 << QStringLiteral("停止時の高度 ") << 2.6;
}

void tst_object_name::noteSaysHowHighAtTheStop()
{
    QFETCH(QString, typed);
    QFETCH(double, latitude);
    QFETCH(int, mode);
    QFETCH(QString, said);
    QFETCH(double, degrees);
    config_record c;
    c.latitude_north = latitude;
    c.stop_mode = stop_by(mode);
    c.hour_angle_limit = 360;
    auto w = window(c);
    QVERIFY(w);
    w->Text11->setFocus();
    type(w->Text11, typed);
    close_candidates(*w);
    QTest::keyClick(w->Text11, Qt::Key_Return);
    const QStringList lines = w->Label18->text().split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines[1].startsWith(said), qPrintable(lines[1]));
    if (said.endsWith(QLatin1Char(' ')) || said.endsWith(QLatin1Char('('))) {
        const double shown = lines[1].mid(said.size()).section(QChar(0xb0), 0, 0).toDouble();
        QVERIFY2(std::abs(shown - degrees) <= 1, qPrintable(lines[1]));
    }
    // Heard whole too.
    QCOMPARE(w->Label18->accessibleDescription(), w->Label18->text());
}

void tst_object_name::unknownNameLeavesTheBoxes_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("said");
    QTest::newRow("no such Messier object") << "M111" << "「M111」という天体は見つかりません";
    QTest::newRow("a word") << "xyzzy" << "「xyzzy」という天体は見つかりません";
    QTest::newRow("a name that answers for several") << "M4" << "";  // M4 itself: chosen
    QTest::newRow("the start of several names") << "アル" << "「アル」に当たる天体が";
}

void tst_object_name::unknownNameLeavesTheBoxes()
{
    QFETCH(QString, typed);
    QFETCH(QString, said);
    config_record c;
    c.ra_hours = 7;
    c.ra_minutes = 12;
    auto w = window(c);
    QVERIFY(w);
    w->Text11->setFocus();
    type(w->Text11, typed);
    close_candidates(*w);
    QTest::keyClick(w->Text11, Qt::Key_Return);
    if (said.isEmpty()) {
        QCOMPARE(w->Text6->text(), QStringLiteral("16"));  // M4 at 16 h 23.6 m J2000
        return;
    }
    QCOMPARE(w->Text6->text(), QStringLiteral("7"));
    QCOMPARE(w->Text7->text(), QStringLiteral("12"));
    QVERIFY2(w->Label18->accessibleDescription().startsWith(said), qPrintable(w->Label18->accessibleDescription()));
    QVERIFY(!w->Label18->text().isEmpty());
    w->apply_config();
    QCOMPARE(w->config().object_name, QString());
    QCOMPARE(w->config().ra_minutes, 12.0);
}

void tst_object_name::candidatesByKeyboardAndScreenReader()
{
    auto w = window();
    QVERIFY(w);
    w->Text11->setFocus();
    QVERIFY(w->Text11->hasFocus());
    type(w->Text11, QStringLiteral("ｍ４"));  // full-width, as an input method gives it
    QCompleter *completer = w->findChild<QCompleter *>();
    QVERIFY(completer);
    QAbstractItemView *list = completer->popup();
    QTRY_VERIFY(list->isVisible());
    QCOMPARE(list->model()->rowCount(), 11);  // M4, M40 to M49
    QCOMPARE(list->model()->index(0, 0).data().toString(), QStringLiteral("M4 (NGC 6121)"));
    QCOMPARE(list->model()->index(2, 0).data().toString(), QStringLiteral("M41 (NGC 2287)"));

    // A screen reader finds the list and reads its rows.
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(list);
    QVERIFY(a);
    QCOMPARE(a->text(QAccessible::Name), QStringLiteral("天体の候補"));
    QVERIFY(a->childCount() >= 11);
    bool row_read = false;
    for (int i = 0; i < a->childCount(); ++i)
        row_read = row_read || a->child(i)->text(QAccessible::Name) == QStringLiteral("M42 オリオン大星雲");
    QVERIFY(row_read);

    // At night the list is red on black, as the window.
    w->set_night_vision(true);
    QCOMPARE(list->palette().color(QPalette::Base), w->palette().color(QPalette::Base));
    QCOMPARE(list->palette().color(QPalette::Text), w->palette().color(QPalette::Text));
    w->set_night_vision(false);
    QVERIFY(list->palette().color(QPalette::Text) != QColor(255, 0, 0));

    // Down four times to M42, Return chooses it.
    for (int i = 0; i < 4; ++i)
        QTest::keyClick(list, Qt::Key_Down);
    QCOMPARE(list->currentIndex().data().toString(), QStringLiteral("M42 オリオン大星雲"));
    QTest::keyClick(list, Qt::Key_Return);
    QTRY_VERIFY(!list->isVisible());
    QCOMPARE(w->Text11->text(), QStringLiteral("M42"));
    const double expected = ra_of_date(hms(5, 35, 17.3), -(5 + 23 / 60.0 + 28 / 3600.0), jd_now());
    QCOMPARE(w->Text7->text(), QString::number(std::llround(expected * 60) % 60));
    QVERIFY(w->Text11->hasFocus());
}

void tst_object_name::typedByHandTheNameGoes()
{
    auto w = window();
    QVERIFY(w);
    w->Text11->setText(QStringLiteral("M31"));
    w->Text11->setFocus();
    QTest::keyClick(w->Text11, Qt::Key_Return);
    QCOMPARE(w->Text6->text(), QStringLiteral("0"));
    // Another minute typed: the right ascension is no longer M31's.
    w->Text7->setFocus();
    QTest::keyClick(w->Text7, Qt::Key_Backspace);
    QTest::keyClicks(w->Text7, QStringLiteral("9"));
    QCOMPARE(w->Text11->text(), QString());
    w->apply_config();
    QCOMPARE(w->config().object_name, QString());
}

void tst_object_name::j2000RightAscensionIsTurnedIntoOfDate()
{
    auto w = window();
    QVERIFY(w);
    QVERIFY(!w->Text12->isEnabled());
    w->Combo1->setFocus();
    QTest::keyClick(w->Combo1, Qt::Key_Down);  // 元期 J2000, by the keyboard
    QCOMPARE(w->Combo1->currentText(), QStringLiteral("元期 J2000"));
    QAccessibleInterface *choice = QAccessible::queryAccessibleInterface(w->Combo1);
    QCOMPARE(choice->text(QAccessible::Name), QStringLiteral("元期 J2000"));
    QCOMPARE(choice->text(QAccessible::Description), QStringLiteral("赤経の元期"));
    QVERIFY(w->Text12->isEnabled());

    // M13's catalogue place typed as an app gives it: 16 h 41.7 m +36°28′.
    for (auto [box, text] : {std::pair{w->Text6, "16"}, std::pair{w->Text7, "41.7"}, std::pair{w->Text12, "36 28"}}) {
        box->setFocus();
        box->selectAll();
        QTest::keyClicks(box, QString::fromUtf8(text));
    }
    QTest::keyClick(w->Text12, Qt::Key_Tab);  // leaving the boxes turns it
    const double expected = ra_of_date(16 + 41.7 / 60, 36 + 28 / 60.0, jd_now());
    const qint64 minutes = std::llround(expected * 60) % 1440;
    QCOMPARE(w->Text6->text(), QString::number(minutes / 60));
    QCOMPARE(w->Text7->text(), QString::number(minutes % 60));
    QVERIFY(w->Text7->text() != QStringLiteral("42"));  // not the J2000 minute rounded
    QVERIFY2(w->Label18->accessibleDescription().startsWith(QStringLiteral("J2000 16時41.7分 → 当日 16時")),
             qPrintable(w->Label18->accessibleDescription()));
    const std::optional<double> shown = shown_of_date(w->Label18->accessibleDescription());
    QVERIFY(shown && std::abs(*shown - expected) * 60 <= 0.1);

    // Saved: lines 6 and 7 hold the right ascension of date, line 18 J2000.
    QTest::mouseClick(w->Command4, Qt::LeftButton);
    QVERIFY(test_support::open_reports(w.get()).isEmpty());
    QFile f(m_dir->file(settings_file_name));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().split('\n');
    QCOMPARE(lines.value(5).trimmed(), QByteArray::number(minutes / 60));
    QCOMPARE(lines.value(6).trimmed(), QByteArray::number(minutes % 60));
    QCOMPARE(lines.value(17).trimmed(), QByteArray("J2000"));
}

void tst_object_name::j2000WithoutDeclinationRefusesArmingAndSaving()
{
    config_record c;
    c.stop_mode = stop_by::transit;
    c.ra_hours = 5;
    c.ra_minutes = 35;
    c.ra_j2000 = true;
    auto w = window(c);
    QVERIFY(w);
    QCOMPARE(w->Combo1->currentIndex(), 1);
    w->Text7->setFocus();
    QTest::keyClicks(w->Text7, QStringLiteral(".3"));  // 35.3, J2000, and no declination
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行"));
    QList<QMessageBox *> reports = test_support::open_reports(w.get());
    QCOMPARE(reports.size(), 1);
    QVERIFY2(reports[0]->text().contains(QStringLiteral("J2000 のまま")), qPrintable(reports[0]->text()));
    test_support::close_reports(w.get());
    QTest::mouseClick(w->Command4, Qt::LeftButton);
    reports = test_support::open_reports(w.get());
    QCOMPARE(reports.size(), 1);
    QVERIFY(reports[0]->text().startsWith(QStringLiteral("設定を保存できません")));
    test_support::close_reports(w.get());
    QCOMPARE(w->Text7->text(), QStringLiteral("35.3"));

    // Back to 当日: the boxes are read as typed, of date.
    w->Combo1->setCurrentIndex(0);
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    reports = test_support::open_reports(w.get());
    QCOMPARE(reports.size(), 1);  // 35.3 is no whole minute: the usual refusal
    QVERIFY2(reports[0]->text().contains(QStringLiteral("赤経の分「35.3」")), qPrintable(reports[0]->text()));
}

void tst_object_name::nameAndChoiceAreSavedAndComeBack()
{
    auto w = window();
    QVERIFY(w);
    w->Text11->setText(QStringLiteral("ベテルギウス"));
    w->Text11->setFocus();
    QTest::keyClick(w->Text11, Qt::Key_Return);
    const QString hours = w->Text6->text();
    const QString minutes = w->Text7->text();
    QTest::mouseClick(w->Command4, Qt::LeftButton);
    QVERIFY(test_support::open_reports(w.get()).isEmpty());
    w.reset();

    const settings_read r = read_settings(m_dir->dir());
    QVERIFY2(r.ok(), qPrintable(r.error));
    QCOMPARE(r.record.object_name, QStringLiteral("ベテルギウス"));
    QVERIFY(!r.record.ra_j2000);

    // A day later the boxes hold what was saved; the note names the object.
    m_clock.advance_ms(86400000);
    auto again = window(r.record);
    QVERIFY(again);
    QCOMPARE(again->Text11->text(), QStringLiteral("ベテルギウス"));
    QCOMPARE(again->Text6->text(), hours);
    QCOMPARE(again->Text7->text(), minutes);
    QVERIFY2(again->Label18->accessibleDescription().startsWith(QStringLiteral("ベテルギウス: 赤経 %1時%2分 (当日)").arg(hours, minutes)),
             qPrintable(again->Label18->accessibleDescription()));
}

void tst_object_name::stopsAtTheTransitOfTheObjectChosen()
{
    caught_lines::lines().clear();
    config_record c;
    c.stop_mode = stop_by::transit;
    c.longitude_east = 139.74;
    auto w = window(c);
    QVERIFY(w);
    w->Text11->setText(QStringLiteral("Ｍ４２"));
    w->Text11->setFocus();
    QTest::keyClick(w->Text11, Qt::Key_Return);
    const int hours = w->Text6->text().toInt();
    const int minutes = w->Text7->text().toInt();
    QCOMPARE(w->Text11->text(), QStringLiteral("M42"));

    // A minute and a half before the sidereal minute the boxes hold.
    const qint64 transit = next_transit_utc_ms(m_clock.utc_ms(), 139.74, hours + minutes / 60.0);
    m_clock.set_utc_ms(transit - transit % 500 - 90000 + 3);
    const QtMessageHandler before = qInstallMessageHandler(caught_lines::handler);
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行中"));
    QString sky_at_stop;
    for (int i = 0; i < 400 && w->Label11->text() != QStringLiteral("停止中"); ++i) {
        m_clock.advance_ms(500);
        w->Timer1_Timer();
        test_support::settle(*w);
        sky_at_stop = w->Label3->text();
    }
    qInstallMessageHandler(before);
    QCOMPARE(w->Label11->text(), QStringLiteral("停止中"));
    const QString minute = QStringLiteral("恒星時 %1:%2:").arg(hours, 2, 10, QLatin1Char('0')).arg(minutes, 2, 10, QLatin1Char('0'));
    QVERIFY2(sky_at_stop.startsWith(minute), qPrintable(sky_at_stop));
    QCOMPARE(m_pty->read(), stop_bytes);
    // At the start of that sidereal minute, on the first tick the display
    // shows it: the Julian Day cut to five decimals (0.864 s) and the half
    // second between ticks put it up to 1.4 s after the exact instant.
    QVERIFY2(m_clock.utc_ms() - transit > -100 && m_clock.utc_ms() - transit < 1500,
             qPrintable(QString::number(m_clock.utc_ms() - transit)));

    const QStringList &lines = caught_lines::lines();
    const QString arming = QStringLiteral("タイマー実行: 南中したら停止 M42 (赤経 %1時%2分 当日)、%3")
                               .arg(hours)
                               .arg(minutes)
                               .arg(minute.chopped(1));
    QVERIFY2(std::any_of(lines.begin(), lines.end(), [&](const QString &l) { return l.startsWith(arming); }),
             qPrintable(lines.join(QLatin1Char('\n'))));
    const QString summary = QStringLiteral("停止時刻 %1 (M42 の南中)、").arg(minute.chopped(1));
    QVERIFY2(std::any_of(lines.begin(), lines.end(), [&](const QString &l) { return l.contains(summary); }),
             qPrintable(lines.join(QLatin1Char('\n'))));
}

QTEST_MAIN(tst_object_name)
#include "tst_object_name.moc"
