#include "ui/form1.h"

#include "control/pre_stop_command.h"
#include "inhibit/sleep_inhibitor.h"
#include "mount/serial_link.h"
#include "settings/settings_file.h"
#include "sky/sidereal.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <utility>

namespace pavlune {

namespace {

// The layout is given in twips; 15 twips make one pixel at 96 dpi.
constexpr int twips_per_pixel = 15;
// Each tick comes this long after a half second of the clock, so the second
// shown has always begun.
constexpr int tick_lead_ms = 3;
constexpr int tick_ms = 500;
// The pre-stop wait looks at the clock just after each of its seconds
// begins, and at least this often.
constexpr int wait_poll_max_ms = 50;

QRect twips(int left, int top, int width, int height)
{
    return {left / twips_per_pixel, top / twips_per_pixel, width / twips_per_pixel, height / twips_per_pixel};
}

// The window's Japanese font, with the nearest matches where it is missing.
QFont japanese_font(qreal points, bool bold = false)
{
    QFont f;
    f.setFamilies({QStringLiteral("ＭＳ Ｐゴシック"), QStringLiteral("MS PGothic"), QStringLiteral("IPAPGothic"),
                   QStringLiteral("Noto Sans CJK JP")});
    f.setPointSizeF(points);
    f.setBold(bold);
    return f;
}

template <typename W>
W *place(QWidget *parent, const char *name, const QRect &where)
{
    auto *w = new W(parent);
    w->setObjectName(QLatin1String(name));
    w->setGeometry(where);
    return w;
}

template <typename W>
W *captioned(QWidget *parent, const char *name, const QString &caption, const QRect &where)
{
    W *w = place<W>(parent, name, where);
    w->setText(caption);
    return w;
}

QGroupBox *frame(QWidget *parent, const char *name, const QString &caption, const QRect &where)
{
    QGroupBox *g = place<QGroupBox>(parent, name, where);
    g->setTitle(caption);
    return g;
}

QLineEdit *text_box(QWidget *parent, const char *name, const QString &text, const QString &accessible,
                    const QRect &where, bool large = true)
{
    QLineEdit *e = place<QLineEdit>(parent, name, where);
    e->setText(text);
    e->setAccessibleName(accessible);
    if (large)
        e->setFont(japanese_font(12));
    return e;
}

QRadioButton *option(QWidget *parent, const char *name, const QString &caption, const QRect &where)
{
    QRadioButton *o = captioned<QRadioButton>(parent, name, caption, where);
    // The groups span containers: the click handlers keep them exclusive.
    o->setAutoExclusive(false);
    return o;
}

}  // namespace

Form1::Form1(clock_source clock, const QDir &settings_dir, QWidget *parent)
    : QWidget(parent), m_clock(std::move(clock)), m_settings_dir(settings_dir)
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Pavlune Ver 1.12"));
    setFont(japanese_font(9));
    setFixedSize(twips(0, 0, 5565, 6615).size());
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);

    createManualGroup();
    createTimerGroup();
    createSiteGroup();
    createObjectGroup();
    createPortGroup();
    Command4 = captioned<QPushButton>(this, "Command4", QStringLiteral("設定保存"), twips(4320, 5880, 1095, 495));
    fitCaptions();

    connect(Command1, &QPushButton::clicked, this, &Form1::Command1_Click);
    connect(Command2, &QPushButton::clicked, this, &Form1::Command2_Click);
    connect(Command3, &QPushButton::clicked, this, &Form1::Command3_Click);
    connect(Command4, &QPushButton::clicked, this, &Form1::Command4_Click);
    connect(Option1, &QRadioButton::clicked, this, &Form1::Option1_Click);
    connect(Option2, &QRadioButton::clicked, this, &Form1::Option2_Click);
    connect(Option3, &QRadioButton::clicked, this, &Form1::Option3_Click);
    connect(Option6, &QRadioButton::clicked, this, &Form1::Option6_Click);
    connect(Option7, &QRadioButton::clicked, this, &Form1::Option7_Click);
    connect(Option9, &QRadioButton::clicked, this, &Form1::Option9_Click);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setSingleShot(true);
    Timer1->setTimerType(Qt::PreciseTimer);
    connect(Timer1, &QTimer::timeout, this, [this] {
        Timer1_Timer();
        schedule_tick();
    });
    schedule_tick();

    m_link = new serial_link(this);
    connect(m_link, &tracking_link::sent, this, &Form1::tracking_sent);

    m_wait_timer = new QTimer(this);
    m_wait_timer->setSingleShot(true);
    m_wait_timer->setTimerType(Qt::PreciseTimer);
    connect(m_wait_timer, &QTimer::timeout, this, &Form1::poll_pre_stop_wait);

    // Without logind the timer works as before; the button says why sleep
    // is not held off.
    m_sleep_inhibitor = new sleep_inhibitor(this);
    connect(m_sleep_inhibitor, &sleep_inhibitor::unavailable, Command3, &QWidget::setToolTip);
}

void Form1::createManualGroup()
{
    Frame2 = frame(this, "Frame2", QStringLiteral("手動操作"), twips(120, 120, 5295, 1335));
    Command1 = captioned<QPushButton>(Frame2, "Command1", QStringLiteral("追尾停止"), twips(240, 360, 1575, 495));
    Command2 = captioned<QPushButton>(Frame2, "Command2", QStringLiteral("追尾開始"), twips(2040, 360, 1575, 495));
    Label8 = place<QLabel>(Frame2, "Label8", twips(3840, 360, 1215, 255));
    Label8->setAlignment(Qt::AlignCenter);
    Label12 = place<QLabel>(Frame2, "Label12", twips(3840, 600, 1215, 255));
    Label12->setAlignment(Qt::AlignCenter);
    Label12->setFont(japanese_font(12, true));
    Label11 = place<QLabel>(Frame2, "Label11", twips(240, 960, 735, 255));
    Label11->setFont(japanese_font(9, true));
    Label1 = place<QLabel>(Frame2, "Label1", twips(960, 960, 2415, 255));
    Label1->setFont(japanese_font(12));
    Label3 = place<QLabel>(Frame2, "Label3", twips(3480, 960, 1695, 255));
    Label3->setFont(japanese_font(12));
}

void Form1::createTimerGroup()
{
    Frame3 = frame(this, "Frame3", QStringLiteral("タイマー操作"), twips(120, 1560, 5295, 3135));
    Option1 = option(Frame3, "Option1", QStringLiteral("指定時刻に停止"), twips(240, 480, 1695, 180));
    Text3 = text_box(Frame3, "Text3", QStringLiteral("00:00"), QStringLiteral("停止時刻"), twips(2040, 360, 855, 405));
    Command3 = captioned<QPushButton>(Frame3, "Command3", QStringLiteral("タイマー実行"), twips(3480, 360, 1575, 495));
    Option2 = option(Frame3, "Option2", QStringLiteral("オブジェクトが南中したら停止"), twips(240, 960, 2775, 255));
    Text4 = text_box(Frame3, "Text4", QStringLiteral("1"), QStringLiteral("経過時間"), twips(2280, 1320, 495, 405));
    Label5 = captioned<QLabel>(Frame3, "Label5", QStringLiteral("時間"), twips(2880, 1440, 495, 255));
    Text5 = text_box(Frame3, "Text5", QStringLiteral("30"), QStringLiteral("経過分"), twips(3360, 1320, 495, 405));
    Label6 = captioned<QLabel>(Frame3, "Label6", QStringLiteral("分経過で停止"), twips(3960, 1440, 1095, 255));
    Frame6 = frame(Frame3, "Frame6", QStringLiteral("コマンドを実行してから停止"), twips(120, 1920, 5055, 1095));
    Check1 = captioned<QCheckBox>(Frame6, "Check1", QStringLiteral("下記のコマンドを実行してから停止する"),
                                  twips(240, 240, 4575, 255));
    Text1 = text_box(Frame6, "Text1", QStringLiteral("Text1"), QStringLiteral("コマンド"), twips(120, 600, 4815, 375),
                     false);
    // Option3 belongs to the window and lies over Frame3, on the row of the
    // elapsed time.
    Option3 = option(this, "Option3", QStringLiteral("オブジェクトが南中後"), twips(360, 3000, 1935, 255));
    Option3->raise();
    Option3->setChecked(true);
}

void Form1::createSiteGroup()
{
    Frame1 = frame(this, "Frame1", QStringLiteral("観測地"), twips(120, 4800, 2175, 855));
    Label2 = captioned<QLabel>(Frame1, "Label2", QStringLiteral("東経"), twips(120, 480, 375, 255));
    Text2 = text_box(Frame1, "Text2", QStringLiteral("140"), QStringLiteral("東経"), twips(600, 360, 975, 375));
    Label4 = captioned<QLabel>(Frame1, "Label4", QStringLiteral("度"), twips(1680, 480, 375, 255));
}

void Form1::createObjectGroup()
{
    Frame4 = frame(this, "Frame4", QStringLiteral("オブジェクトの位置"), twips(2400, 4800, 3015, 855));
    Label7 = captioned<QLabel>(Frame4, "Label7", QStringLiteral("赤経"), twips(240, 480, 375, 255));
    Text6 = text_box(Frame4, "Text6", QStringLiteral("0"), QStringLiteral("赤経 時"), twips(840, 360, 615, 375));
    Label9 = captioned<QLabel>(Frame4, "Label9", QStringLiteral("時"), twips(1560, 480, 255, 255));
    Text7 = text_box(Frame4, "Text7", QStringLiteral("0"), QStringLiteral("赤経 分"), twips(1800, 360, 615, 375));
    Label10 = captioned<QLabel>(Frame4, "Label10", QStringLiteral("分"), twips(2520, 480, 255, 255));
}

void Form1::createPortGroup()
{
    Frame5 = frame(this, "Frame5", QStringLiteral("Com Port"), twips(120, 5760, 4095, 735));
    Option6 = option(Frame5, "Option6", QStringLiteral("Com1"), twips(360, 360, 855, 255));
    Option6->setChecked(true);
    Option7 = option(Frame5, "Option7", QStringLiteral("Com2"), twips(1200, 360, 855, 255));
    Option9 = option(Frame5, "Option9", QStringLiteral("その他の番号"), twips(2040, 360, 1395, 300));
    Text9 = text_box(Frame5, "Text9", QStringLiteral("3"), QStringLiteral("ポート番号"), twips(3480, 240, 495, 375));
}

void Form1::fitCaptions()
{
    // The layout's boxes were sized for a bitmap font a little smaller than
    // the fonts found here: a caption that would be cut grows its box about
    // the same centre line, so no text is clipped.
    const QList<QWidget *> captioned_controls = {Option1, Option2, Option3, Option6, Option7, Option9, Check1};
    for (QWidget *w : captioned_controls) {
        const QSize hint = w->sizeHint();
        QRect r = w->geometry();
        if (hint.height() > r.height()) {
            r.setTop(r.top() - (hint.height() - r.height()) / 2);
            r.setHeight(hint.height());
        }
        if (hint.width() > r.width())
            r.setWidth(hint.width());
        w->setGeometry(r);
    }
    // The live displays keep their boxes (they stand side by side) and take
    // the largest font, up to the one asked for, that shows their widest text.
    const std::pair<QLabel *, QString> displays[] = {
        {Label1, jd_text(2488888.88888)},
        {Label3, QStringLiteral("恒星時 08:08:60")},
        {Label12, QStringLiteral("08:08:08")},
        {Label8, QStringLiteral("2088/08/08")},
    };
    for (const auto &[label, widest] : displays) {
        QFont f = label->font();
        while (QFontMetrics(f).horizontalAdvance(widest) > label->width() - 2 && f.pointSizeF() > 6) {
            f.setPointSizeF(f.pointSizeF() - 0.5);
            label->setFont(f);
        }
    }
}

QString Form1::Form_Load()
{
    const settings_read read = read_settings(m_settings_dir);
    if (!read.ok())
        return read.error;
    m_config = read.record;
    fill_window(m_config);
    m_link->open_mount_port(m_config);
    m_controller.clear_target();
    // The first tick runs now, so the window never shows empty displays.
    Timer1_Timer();
    schedule_tick();
    return {};
}

void Form1::schedule_tick()
{
    // The next tick falls just after the next half second of the clock,
    // so the displays change with the clock's seconds.
    const qint64 now = m_clock();
    const qint64 into_half_second = ((now % tick_ms) + tick_ms) % tick_ms;
    Timer1->start(static_cast<int>(tick_ms - into_half_second + tick_lead_ms));
}

void Form1::Timer1_Timer()
{
    const clock_reading clock = read_clock(m_clock);
    Label12->setText(clock.time_text);
    Label8->setText(clock.date_text);
    const double jd = julian_day(clock);
    Label1->setText(jd_text(jd));
    const sky_time sky = sidereal_time(jd_cut(jd), m_config.longitude_east);
    Label3->setText(sky.text);
    check_stop(clock, sky);
}

void Form1::fill_window(const config_record &c)
{
    Option1->setChecked(false);
    Option2->setChecked(false);
    Option3->setChecked(false);
    if (c.stop_mode == 1)
        Option1->setChecked(true);
    else if (c.stop_mode == 2)
        Option2->setChecked(true);
    else if (c.stop_mode == 3)
        Option3->setChecked(true);

    Text3->setText(c.stop_time);
    Text4->setText(plain_number(c.elapsed_hours));
    Text5->setText(plain_number(c.elapsed_minutes));
    Text2->setText(plain_number(c.longitude_east));
    Text6->setText(plain_number(c.ra_hours));
    Text7->setText(plain_number(c.ra_minutes));
    Text9->setText(plain_number(c.other_port));

    Option6->setChecked(false);
    Option7->setChecked(false);
    Option9->setChecked(false);
    if (c.port_choice == 1)
        Option6->setChecked(true);
    else if (c.port_choice == 2)
        Option7->setChecked(true);
    else if (c.port_choice == 4)
        Option9->setChecked(true);

    Check1->setChecked(c.run_command == 1);
    Text1->setText(c.command_line);
}

void Form1::apply_config()
{
    if (Option1->isChecked())
        m_config.stop_mode = 1;
    else if (Option2->isChecked())
        m_config.stop_mode = 2;
    else if (Option3->isChecked())
        m_config.stop_mode = 3;
    m_config.stop_time = Text3->text();
    m_config.elapsed_hours = lenient_number(Text4->text());
    m_config.elapsed_minutes = lenient_number(Text5->text());
    m_config.longitude_east = lenient_number(Text2->text());
    m_config.ra_hours = lenient_number(Text6->text());
    m_config.ra_minutes = lenient_number(Text7->text());
    if (Option6->isChecked())
        m_config.port_choice = 1;
    else if (Option7->isChecked())
        m_config.port_choice = 2;
    else if (Option9->isChecked())
        m_config.port_choice = 4;
    m_config.other_port = lenient_number(Text9->text());
    m_config.run_command = Check1->isChecked() ? 1 : 0;
    m_config.command_line = Text1->text();
}

int Form1::selected_stop_mode() const
{
    if (Option1->isChecked())
        return stop_at_clock_time;
    if (Option2->isChecked())
        return stop_at_transit;
    if (Option3->isChecked())
        return stop_after_transit;
    return no_stop_mode;
}

void Form1::Command1_Click()
{
    send_tracking(tracking_off);
}

void Form1::Command2_Click()
{
    send_tracking(tracking_on);
}

config_record Form1::port_choice_shown() const
{
    // The port the window shows now, whether or not it has been saved.
    config_record c = m_config;
    if (Option6->isChecked())
        c.port_choice = 1;
    else if (Option7->isChecked())
        c.port_choice = 2;
    else if (Option9->isChecked())
        c.port_choice = 4;
    c.other_port = lenient_number(Text9->text());
    return c;
}

void Form1::send_tracking(quint8 mode_byte)
{
    if (m_controller.stopping())
        return;
    m_link->open_mount_port(port_choice_shown());
    // The window goes on while the command is on its way; tracking_sent
    // shows the result.
    ++m_sends_in_flight;
    m_link->send(mode_byte);
}

void Form1::tracking_sent(quint8 mode_byte, const QString &failure)
{
    --m_sends_in_flight;
    if (!failure.isEmpty()) {
        // The mount did not get the command: the status stays as it was.
        report(failure);
        return;
    }
    Label11->setText(mode_byte == tracking_off ? QStringLiteral("停止中") : QStringLiteral("追尾中"));
}

void Form1::Command3_Click()
{
    if (m_controller.stopping())
        return;
    apply_config();
    if (!m_controller.armed()) {
        const QString refusal = arming_refusal(selected_stop_mode(), m_config);
        if (!refusal.isEmpty()) {
            report(refusal);
            return;
        }
        m_controller.arm();
        m_sleep_inhibitor->hold();
        Command3->setText(QStringLiteral("タイマー実行中"));
        set_settings_enabled(false);
    } else {
        m_controller.disarm();
        m_sleep_inhibitor->release();
        Command3->setText(QStringLiteral("タイマー実行"));
        set_settings_enabled(true);
    }
}

void Form1::Command4_Click()
{
    if (m_controller.stopping())
        return;
    apply_config();
    const QString failure = write_settings(m_settings_dir, m_config);
    if (!failure.isEmpty())
        report(failure);
}

// Selecting an option clears the other two of its group. The groups span
// containers, so the window keeps them exclusive itself; clearing an option
// raises no click.
static void select_only(QRadioButton *on, QRadioButton *off1, QRadioButton *off2)
{
    on->setChecked(true);
    off1->setChecked(false);
    off2->setChecked(false);
}

void Form1::Option1_Click() { select_only(Option1, Option2, Option3); }
void Form1::Option2_Click() { select_only(Option2, Option1, Option3); }
void Form1::Option3_Click() { select_only(Option3, Option1, Option2); }
void Form1::Option6_Click() { select_only(Option6, Option7, Option9); }
void Form1::Option7_Click() { select_only(Option7, Option6, Option9); }
void Form1::Option9_Click() { select_only(Option9, Option6, Option7); }

void Form1::check_stop(const clock_reading &clock, const sky_time &sky)
{
    if (m_controller.check_stop(selected_stop_mode(), m_config, clock, sky))
        stop_sequence();
}

void Form1::stop_sequence()
{
    // Until the stop is done no button may start a second one or change
    // the settings; the settings controls are already disabled while armed.
    set_manual_buttons_enabled(false);
    command_proc();
}

void Form1::command_proc()
{
    if (!Check1->isChecked()) {
        finish_stop_sequence();
        return;
    }
    const QString failure = start_pre_stop_command(m_config.command_line);
    if (!failure.isEmpty()) {
        // The mount is stopped all the same, at once.
        report(failure);
        finish_stop_sequence();
        return;
    }
    // Give the command a head start of five clock seconds, without
    // freezing the window: the ticks go on meanwhile.
    m_controller.begin_wait(read_clock(m_clock));
    poll_pre_stop_wait();
}

void Form1::poll_pre_stop_wait()
{
    if (m_controller.wait_over(read_clock(m_clock))) {
        finish_stop_sequence();
        return;
    }
    // Look again just after the clock's next second begins.
    const qint64 now = m_clock();
    const qint64 to_next_second = 1000 - ((now % 1000) + 1000) % 1000;
    m_wait_timer->start(static_cast<int>(qMin<qint64>(to_next_second + tick_lead_ms, wait_poll_max_ms)));
}

void Form1::finish_stop_sequence()
{
    m_controller.finish_stop();
    set_manual_buttons_enabled(true);
    Command3_Click();  // disarm
    Command1_Click();  // stop tracking
}

void Form1::set_settings_enabled(bool enabled)
{
    const QList<QWidget *> settings = {Option1, Option2, Option3, Option6, Option7, Option9, Text2, Text3,
                                       Text4,   Text5,   Text6,   Text7,   Text9,   Command4, Check1, Text1};
    for (QWidget *w : settings)
        w->setEnabled(enabled);
}

void Form1::set_manual_buttons_enabled(bool enabled)
{
    Command1->setEnabled(enabled);
    Command2->setEnabled(enabled);
    Command3->setEnabled(enabled);
}

void Form1::report(const QString &text)
{
    // Shown without a nested event loop: the ticks and the displays go on
    // while the box is open, and nothing re-enters a handler through it.
    auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Pavlune"), text, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

}  // namespace pavlune
