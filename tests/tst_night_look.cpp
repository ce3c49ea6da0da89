// The window at 2 a.m.: in night mode every box it can open and every state
// it can be in gives off red light only; the time to the stop is inside the
// window, where no title bar cuts it, and armed is told from disarmed at a
// glance; the keyboard goes through the window in its reading order and
// Return presses the focused button.
#include "settings/settings_file.h"
#include "test_support.h"
#include "ui/form1.h"
#include "window_fixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProxyStyle>
#include <QStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

using namespace pavlune;
using test_support::pseudo_terminal;
using test_support::set_clock;

namespace {

// Where a picture gives off green or blue light beyond the faint grey of
// the style's translucent frame lines: the first such pixel, or nothing.
// Counts the bright red pixels, so an empty picture does not pass.
QString light_beyond_red(const QImage &picture, int *red_pixels)
{
    const int faint = 24;
    *red_pixels = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            const QRgb p = picture.pixel(x, y);
            const int allowed = qMax(qRed(p) / 2 + 8, faint);
            if (qGreen(p) > allowed || qBlue(p) > allowed)
                return QStringLiteral("pixel %1,%2 is %3").arg(x).arg(y).arg(QColor(p).name());
            *red_pixels += qRed(p) > 128;
        }
    return {};
}

// The style of a desktop that puts icons on a box's buttons (a tick on OK,
// dots on Yes and No), as some do: the boxes must redden those too.
class buttons_with_icons : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returned) const override
    {
        if (hint == SH_DialogButtonBox_ButtonsHaveIcons)
            return 1;
        return QProxyStyle::styleHint(hint, option, widget, returned);
    }
};

// The box's own icon keeps its mark at night: where the day picture has
// its coloured sign (the blue of a question mark) and where it has its
// white ground, the night picture differs plainly in brightness, so the
// sign still reads and is not one red blob.
QString mark_lost(QMessageBox *box, QStyle::StandardPixmap which)
{
    const QImage night = box->iconPixmap().toImage();
    const QImage day = box->style()->standardIcon(which, nullptr, box).pixmap(box->iconPixmap().deviceIndependentSize().toSize()).toImage();
    if (night.isNull() || night.size() != day.size())
        return QStringLiteral("no icon to compare");
    long sign = 0, sign_n = 0, ground = 0, ground_n = 0;
    for (int y = 0; y < day.height(); ++y)
        for (int x = 0; x < day.width(); ++x) {
            const QRgb d = day.pixel(x, y);
            if (qAlpha(d) < 200)
                continue;
            const int hi = qMax(qRed(d), qMax(qGreen(d), qBlue(d)));
            const int lo = qMin(qRed(d), qMin(qGreen(d), qBlue(d)));
            if (hi - lo > 128) {
                sign += qRed(night.pixel(x, y));
                ++sign_n;
            } else if (lo > 220) {
                ground += qRed(night.pixel(x, y));
                ++ground_n;
            }
        }
    if (sign_n < 10 || ground_n < 10)
        return QStringLiteral("the day icon has no coloured sign on a white ground");
    if (qAbs(sign / sign_n - ground / ground_n) < 100)
        return QStringLiteral("sign %1 and ground %2 alike").arg(sign / sign_n).arg(ground / ground_n);
    return {};
}

}  // namespace

class tst_night_look : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void everyBoxAndStateIsRedOnBlack();
    void countdownIsInsideTheWindow();
    void keyboardFollowsTheReadingOrder();

private:
    std::unique_ptr<test_support::work_folder> m_dir;
    std::unique_ptr<pseudo_terminal> m_pty;
    set_clock m_clock;

    void tick(Form1 &w, int ms = 500)
    {
        m_clock.advance_ms(ms);
        w.Timer1_Timer();
        test_support::settle(w);
    }
    // Every pixel of a widget's picture is red or black.
    void check_red(QWidget *widget, const char *what)
    {
        int red = 0;
        const QString light = light_beyond_red(widget->grab().toImage(), &red);
        QVERIFY2(light.isEmpty(), qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(what), light)));
        QVERIFY2(red > 100, what);  // its texts are there
    }
    // The adapter unplugged: com1 points at a device that is not there.
    void unplug()
    {
        QVERIFY(QFile::remove(m_dir->file(QStringLiteral("com1"))));
        QVERIFY(QFile::link(m_dir->file(QStringLiteral("unplugged")), m_dir->file(QStringLiteral("com1"))));
    }
    void plug_in() { QVERIFY(m_pty->link_as_port(m_dir->dir(), 1)); }
};

void tst_night_look::initTestCase()
{
    QApplication::setStyle(new buttons_with_icons);
}

void tst_night_look::init()
{
    m_dir = std::make_unique<test_support::work_folder>();
    m_pty = std::make_unique<pseudo_terminal>();
    QVERIFY(m_pty->ok());
    QVERIFY(m_pty->link_as_port(m_dir->dir(), 1));
    m_clock.set_local(2024, 6, 1, 21, 29, 50, 3);
}

void tst_night_look::cleanup()
{
    m_pty.reset();
    m_dir.reset();
}

void tst_night_look::everyBoxAndStateIsRedOnBlack()
{
    config_record c;
    c.stop_mode = stop_by::clock_time;
    c.stop_time = QStringLiteral("21:30");
    c.run_command = check_mark::on;
    const QString script = m_dir->file(QStringLiteral("shutter.sh"));
    QVERIFY(test_support::write_script(script, "sleep 1\n"));
    c.command_line = script;
    unplug();  // the port has a problem from the start
    auto w = test_support::open_window(c, m_dir->dir(), m_clock.source());
    QVERIFY(w);
    w->set_elapsed_clock(m_clock.elapsed_source());
    w->Timer1->stop();  // the test drives the ticks
    w->set_night_vision(true);
    w->Command4->setFocus();  // no text cursor, drawn inverted, in the pictures

    // The Com Port frame with a problem keeps its captions and its title.
    QCOMPARE(w->Frame5->title(), QStringLiteral("Com Port ― 開けません"));
    check_red(w.get(), "the window, the port with a problem");
    check_red(w->Frame5, "the Com Port frame with a problem");

    // A report: arming refused for the port.
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    auto boxes = test_support::open_reports(w.get());
    QCOMPARE(boxes.size(), 1);
    check_red(boxes[0], "a report");
    test_support::close_reports(w.get());

    // The port works again: the frame's title comes back, in the night colours.
    plug_in();
    QTest::mouseClick(w->Command3, Qt::LeftButton);  // armed
    test_support::await_arming(*w);
    QVERIFY(w->controller().timer_armed);
    QCOMPARE(w->Frame5->title(), QStringLiteral("Com Port"));
    check_red(w->Frame5, "the Com Port frame without a problem");
    check_red(w.get(), "armed");

    // The close question while armed.
    w->close();
    boxes = test_support::open_reports(w.get());
    QCOMPARE(boxes.size(), 1);
    // Its Yes and No carry the desktop's icons, drawn in reds.
    for (QAbstractButton *b : boxes[0]->buttons())
        QVERIFY2(!b->icon().isNull(), qPrintable(b->text()));
    check_red(boxes[0], "the close question");
    const QString mark = mark_lost(boxes[0], QStyle::SP_MessageBoxQuestion);
    QVERIFY2(mark.isEmpty(), qPrintable(mark));
    test_support::close_reports(w.get());

    // The wait before the stop, the command running.
    for (int i = 0; i < 40 && !w->stop_under_way(); ++i)
        tick(*w);
    QVERIFY(w->stop_under_way());
    check_red(w.get(), "in the wait");

    // The stop fails: the retry report and the window after it.
    unplug();
    // The wait looks at the clock on a timer of its own.
    for (int i = 0; i < 20 && !w->retry().active(); ++i) {
        tick(*w);
        QTest::qWait(60);
        test_support::settle(*w);
    }
    QVERIFY(w->retry().active());
    boxes = test_support::open_reports(w.get());
    QCOMPARE(boxes.size(), 1);
    check_red(boxes[0], "the retry report");
    check_red(w.get(), "after a failed stop");

    // Sent after all: the report turns to the good news, still in reds.
    plug_in();
    for (int i = 0; i < 20 && w->retry().active(); ++i)
        tick(*w);
    QCOMPARE(w->retry().current(), stop_retry::state::sent);
    boxes = test_support::open_reports(w.get());
    QCOMPARE(boxes.size(), 1);
    check_red(boxes[0], "the report that the stop was sent after all");

    // A box open when night mode begins turns red with the window.
    w->set_night_vision(false);
    QVERIFY(qGreen(boxes[0]->grab().toImage().pixel(boxes[0]->width() - 5, 5)) > 128);  // light by day
    w->set_night_vision(true);
    check_red(boxes[0], "a box open when night mode began");
    test_support::close_reports(w.get());
}

void tst_night_look::countdownIsInsideTheWindow()
{
    config_record c;
    c.stop_mode = stop_by::clock_time;
    c.stop_time = QStringLiteral("23:05");
    m_clock.set_local(2024, 6, 1, 21, 30, 0, 3);
    auto w = test_support::open_window(c, m_dir->dir(), m_clock.source());
    QVERIFY(w);
    w->Timer1->stop();
    const QImage disarmed = w->Label13->grab().toImage();
    QCOMPARE(w->Label13->text(), QString());
    QVERIFY(!w->Label13->autoFillBackground());

    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QVERIFY(w->controller().timer_armed);
    QCOMPARE(w->Label13->text(), QStringLiteral("停止まで 1:35:00\n(23:05 JST)"));
    // The title keeps its countdown, and the window's own is whole: each
    // line fits its label at the label's font.
    QCOMPARE(w->windowTitle(), QStringLiteral("Pavlune Ver " PAVLUNE_VERSION " — 停止まで 1:35:00 (23:05 JST)"));
    for (const QString &line : w->Label13->text().split(QLatin1Char('\n')))
        QVERIFY2(w->Label13->fontMetrics().horizontalAdvance(line) <= w->Label13->width(), qPrintable(line));
    QVERIFY(w->Label13->isVisible());
    QVERIFY(w->Label13->geometry().bottom() < w->Text4->geometry().top());  // clear of the row below

    // Armed is a filled box, by day and at night: its ground differs
    // plainly from the window's.
    // At night the ground is one of the window's dark reds, not a field
    // of full red brighter than anything else on the screen.
    for (bool night : {false, true}) {
        w->set_night_vision(night);
        const QImage armed = w->Label13->grab().toImage();
        const QColor ground = w->palette().color(QPalette::Window);
        const QColor fill = armed.pixelColor(armed.width() / 2, 3);
        const int difference = qAbs(fill.red() - ground.red()) + qAbs(fill.green() - ground.green())
                             + qAbs(fill.blue() - ground.blue());
        const QString said = fill.name() + QLatin1Char(' ') + ground.name();
        if (night)
            QVERIFY2(fill.red() >= 0x45 && fill.red() <= 0x8f && fill.green() == 0 && fill.blue() == 0, qPrintable(said));
        else
            QVERIFY2(difference > 150, qPrintable(said));
    }
    int red = 0;
    QVERIFY(light_beyond_red(w->Label13->grab().toImage(), &red).isEmpty());
    QVERIFY(red > 20);  // its text in the window's red
    w->set_night_vision(false);

    tick(*w, 1000);
    QCOMPARE(w->Label13->text(), QStringLiteral("停止まで 1:34:59\n(23:05 JST)"));

    // Disarmed by hand: plain again.
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    QCOMPARE(w->Label13->text(), QString());
    QCOMPARE(w->Label13->grab().toImage(), disarmed);

    // A stop that could not be sent stays said in the window.
    QTest::mouseClick(w->Command3, Qt::LeftButton);
    test_support::await_arming(*w);
    unplug();
    m_clock.set_local(2024, 6, 1, 23, 4, 59, 503);
    tick(*w);
    tick(*w);
    QVERIFY(w->retry().active());
    QCOMPARE(w->Label13->text(), QStringLiteral("自動停止できず 23:05:00"));
    test_support::close_reports(w.get());
}

void tst_night_look::keyboardFollowsTheReadingOrder()
{
    config_record c;
    c.stop_mode = stop_by::clock_time;
    c.stop_time = QStringLiteral("23:05");
    auto w = test_support::open_window(c, m_dir->dir(), m_clock.source());
    QVERIFY(w);
    QApplication::setActiveWindow(w.get());
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    w->Command1->setFocus();
    QStringList order{w->focusWidget()->objectName()};
    for (int i = 0; i < 30; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        const QString name = QApplication::focusWidget()->objectName();
        if (name == order.first())
            break;
        order << name;
    }
    // The manual buttons, the mode and its stop time, the other modes and
    // their values, the command, the site (its longitude, latitude and
    // dawn; the dawn's own altitude rests until chosen) and the object (its right
    // ascension, its name and the J2000 choice; the J2000 declination rests
    // while 当日 is chosen), then タイマー実行;
    // the port and saving, then the telescope's limit and the park (its
    // button rests with the serial link). (Of a group of options, Tab stops
    // at the one selected, Option4 included; the arrow keys move within it.)
    const QStringList expected = {"Command1", "Command2", "Option1", "Text3",    "Text4",   "Text5",
                                  "Check1",   "Text1",    "Text2",   "Text13",   "Combo3",  "Text6",    "Text7",   "Text11",
                                  "Combo1",   "Command3",
                                  "Option6",  "Text9",    "Combo2",  "Command4", "Text10", "Check2"};
    QCOMPARE(order, expected);
    // The arrow keys reach the telescope's option in its own frame, below.
    QTest::mouseClick(w->Option3, Qt::LeftButton);
    QTest::keyClick(w->Option3, Qt::Key_Down);
    QVERIFY(w->Option4->isChecked() && w->Option4->hasFocus());
    QTest::keyClick(w->Option4, Qt::Key_Up);
    QVERIFY(w->Option3->isChecked());

    // Keyboard only: Return on the focused タイマー実行 arms.
    while (QApplication::focusWidget() != w->Command3)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QTest::keyClick(w->Command3, Qt::Key_Return);
    test_support::await_arming(*w);
    QVERIFY(w->controller().timer_armed);
    QVERIFY(w->Command3->hasFocus());
    QCOMPARE(w->Command3->text(), QStringLiteral("タイマー実行中"));
    QTest::keyClick(w->Command3, Qt::Key_Return);
    QVERIFY(!w->controller().timer_armed);
    // Return on 追尾開始 sends "start tracking".
    w->Command2->setFocus();
    QTest::keyClick(w->Command2, Qt::Key_Return);
    QCOMPARE(m_pty->read_bytes(2), QByteArray("\x54\x02", 2));
}

QTEST_MAIN(tst_night_look)
#include "tst_night_look.moc"
