#include "ui/form1.h"

#include "control/countdown.h"
#include "control/night_record.h"
#include "control/pre_stop_command.h"
#include "mount/indi_link.h"
#include "inhibit/sleep_inhibitor.h"
#include "mount/serial_link.h"
#include "nightlog/log.h"
#include "nightlog/night_log.h"
#include "nightlog/stop_summary.h"
#include "settings/longitude.h"
#include "settings/settings_file.h"
#include "sky/sidereal.h"
#include "ui/accessibility.h"
#include "ui/night_vision.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFileInfo>
#include <QCloseEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QTimer>
#include <QToolTip>
#include <QValidator>

#include <utility>

namespace pavlune {

namespace {

// Each tick comes this long after a half second of the clock, so the second
// shown has always begun.
constexpr int tick_lead_ms = 3;
constexpr int tick_ms = 500;
// The pre-stop wait looks at the clock just after each of its seconds
// begins, and at least this often.
constexpr int wait_poll_max_ms = 50;

// The layout's Japanese font, with the nearest matches where it is missing.
void use_japanese_font_substitutes()
{
    QFont::insertSubstitutions(QStringLiteral("ＭＳ Ｐゴシック"),
                               {QStringLiteral("MS PGothic"), QStringLiteral("IPAPGothic"),
                                QStringLiteral("Noto Sans CJK JP")});
}

// Keeps a text box to one line: a line break typed or pasted into it
// becomes a blank, as the settings file would hold it.
class single_line_validator : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString &text, int &) const override
    {
        text = single_line(text);
        return Acceptable;
    }
};

// Selects one option of an exclusive group, or none of them when the
// settings name a mode or port the window has no option for.
void select_option(QButtonGroup *group, QAbstractButton *on)
{
    if (on) {
        on->setChecked(true);
        return;
    }
    group->setExclusive(false);
    for (QAbstractButton *b : group->buttons())
        b->setChecked(false);
    group->setExclusive(true);
}

}  // namespace

Form1::Form1(clock_source clock, const QDir &settings_dir, QWidget *parent)
    : QWidget(parent), m_clock(std::move(clock)), m_settings_dir(settings_dir)
{
    use_japanese_font_substitutes();
    install_accessible_interfaces();
    m_day_tooltip_palette = QToolTip::palette();
    setupUi(this);
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    fitCaptions();
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_N), this), &QShortcut::activated, this,
            [this] { set_night_vision(!m_night_vision); });
    createInputRules();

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

    use_link(new serial_link(this));
    // The Com Port frame names the device of the port as it is being chosen.
    connect(Text9, &QLineEdit::textChanged, this, &Form1::show_port);

    m_wait_timer = new QTimer(this);
    m_wait_timer->setSingleShot(true);
    m_wait_timer->setTimerType(Qt::PreciseTimer);
    connect(m_wait_timer, &QTimer::timeout, this, &Form1::poll_pre_stop_wait);

    // Without logind the timer works as before; why sleep is not held off
    // is said once, under the countdown in タイマー実行's tooltip.
    m_stop_word = new stop_word(this);
    m_sleep_inhibitor = new sleep_inhibitor(this);
    connect(m_sleep_inhibitor, &sleep_inhibitor::unavailable, this, [this](const QString &note) {
        m_sleep_note = note;
        update_status();
    });
}

Form1::~Form1()
{
    qCInfo(lc_start).noquote() << end_event(m_controller.armed());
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
        {Label13, QStringLiteral("自動停止できず 08:08:08")},
    };
    for (const auto &[label, widest] : displays) {
        QFont f = label->font();
        while (QFontMetrics(f).horizontalAdvance(widest) > label->width() - 2 && f.pointSizeF() > 6) {
            f.setPointSizeF(f.pointSizeF() - 0.5);
            label->setFont(f);
        }
    }
}

void Form1::createInputRules()
{
    // Each option group stays exclusive whatever selects an option: a click,
    // the keyboard or a screen reader's toggle. The stop modes span two
    // containers (Option3 lies on the window), so a button group holds each
    // group; the click handlers are kept. An option in a group is also
    // auto-exclusive, which is what makes screen readers announce it as a
    // radio button; the group, not the container, decides which ones.
    m_stop_modes = new QButtonGroup(this);
    for (QRadioButton *o : {Option1, Option2, Option3}) {
        o->setAutoExclusive(true);
        m_stop_modes->addButton(o);
    }
    m_ports = new QButtonGroup(this);
    for (QRadioButton *o : {Option6, Option7, Option9}) {
        o->setAutoExclusive(true);
        m_ports->addButton(o);
    }

    // Every text box holds one line.
    auto *one_line = new single_line_validator(this);
    for (QLineEdit *box : findChildren<QLineEdit *>())
        box->setValidator(one_line);
}

QString Form1::Form_Load()
{
    if (night_log *log = night_log::installed())
        log->when_unwritable(this, [this](const QString &reason) { report(reason); });
    const QString settings_path = m_settings_dir.absoluteFilePath(settings_file_name);
    const bool settings_found = QFileInfo(settings_path).exists() || QFileInfo(settings_path).isSymLink();
    const settings_read read = read_settings(m_settings_dir);
    if (!read.ok()) {
        qCInfo(lc_settings).noquote() << read.error;
        return read.error;
    }
    m_config = read.record;
    apply_link_option(m_config, m_link_option);
    if (m_after_stop_option)
        m_config.after_stop_command = single_line(*m_after_stop_option);
    m_stop_word->set_after_stop(m_config.after_stop_command);
    fill_window(m_config);
    if (const auto server = parse_indi_server(m_config.indi_server); server && !m_config.indi_device.isEmpty()) {
        // An INDI server drives the mount: the port options stay as they
        // are, unused, and are saved as they were.
        use_link(new indi_link(*server, m_config.indi_device, this));
        m_port_options_used = false;
        Frame5->setTitle(m_link->description());
        Frame5->setToolTip(m_link->description());
        set_settings_enabled(true);
    }
    m_link->open_mount_port(m_config);
    qCInfo(lc_start).noquote() << start_event(m_settings_dir.absolutePath(), m_link->description(), settings_found);
    if (!settings_found) {
        qCInfo(lc_settings).noquote() << defaults_note(settings_path);
        Command4->setToolTip(defaults_note(settings_path));
    }
    m_controller.clear_target();
    // The first tick runs now, so the window never shows empty displays.
    Timer1_Timer();
    schedule_tick();
    // The port is tried now, not first at the stop: the window says when it
    // cannot be opened, and the program goes on. An INDI server is reached
    // in the background; the status label says how that goes.
    if (m_port_options_used) {
        const QString problem = m_link->check();
        if (!problem.isEmpty())
            qCWarning(lc_mount).noquote() << problem;
        note_port(problem);
    }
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
    retry_stop_if_due();
    update_status();
}

void Form1::fill_window(const config_record &c)
{
    select_option(m_stop_modes, c.stop_mode == 1   ? Option1
                                : c.stop_mode == 2 ? Option2
                                : c.stop_mode == 3 ? Option3
                                                   : nullptr);

    Text3->setText(c.stop_time);
    Text4->setText(plain_number(c.elapsed_hours));
    Text5->setText(plain_number(c.elapsed_minutes));
    Text2->setText(plain_number(c.longitude_east));
    Text6->setText(plain_number(c.ra_hours));
    Text7->setText(plain_number(c.ra_minutes));
    Text9->setText(plain_number(c.other_port));

    select_option(m_ports, c.port_choice == 1   ? Option6
                         : c.port_choice == 2 ? Option7
                         : c.port_choice == 4 ? Option9
                                              : nullptr);

    Check1->setChecked(c.run_command == 1);
    Text1->setText(c.command_line);
    // A long command line shows its start, the program's name.
    Text1->setCursorPosition(0);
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
    // Degrees and minutes count as such (139度44分 is 139.733…); a text that
    // is no longitude leaves the value as it was, and arming and saving
    // refuse it.
    m_config.longitude_east = longitude_degrees(Text2->text()).value_or(m_config.longitude_east);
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

void Form1::set_night_vision(bool on)
{
    m_night_vision = on;
    // An empty palette gives the window back the desktop's colours.
    setPalette(on ? night_palette() : QPalette());
    // The boxes open now, the tooltips and the Com Port frame follow.
    for (QMessageBox *box : findChildren<QMessageBox *>())
        dress_box(box, QMessageBox::Icon(box->property("pavlune_icon").toInt()));
    QToolTip::setPalette(on ? night_palette() : m_day_tooltip_palette);
    show_port();
    update_status();
}

void Form1::Command1_Click()
{
    if (m_controller.stopping())
        return;
    end_retries_by_user(Command1->text());
    send_tracking(tracking_off, send_purpose::by_hand);
}

void Form1::Command2_Click()
{
    if (m_controller.stopping())
        return;
    end_retries_by_user(Command2->text());
    send_tracking(tracking_on, send_purpose::by_hand);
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

void Form1::send_tracking(quint8 mode_byte, send_purpose purpose)
{
    m_link->open_mount_port(port_choice_shown());
    // The window goes on while the command is on its way; tracking_sent
    // shows the result. Results come back in the order of the sends.
    m_sends.enqueue(purpose);
    m_link->send(mode_byte);
}

void Form1::tracking_sent(quint8 mode_byte, const QString &failure)
{
    const send_purpose purpose = m_sends.isEmpty() ? send_purpose::by_hand : m_sends.dequeue();
    note_port(failure);
    // A try of a failed automatic stop is one short line; the whole report
    // is written when it says something new.
    if (purpose == send_purpose::retry && m_retry.active())
        qCInfo(lc_mount).noquote() << retry_try_event(m_retry.tries(), failure);
    else
        qCInfo(lc_mount).noquote() << tracking_event(mode_byte, purpose != send_purpose::by_hand,
                                                     m_link->description(), failure);
    // The mount did not get the command: the status stays as it was.
    if (failure.isEmpty())
        Label11->setText(mode_byte == tracking_off ? QStringLiteral("停止中") : QStringLiteral("追尾中"));
    if (purpose == send_purpose::automatic_stop
        || (purpose == send_purpose::retry && m_retry.active() && failure.isEmpty())) {
        m_auto_stop_status = auto_stop_status(m_clock(), failure.isEmpty());
        update_status();
    }
    switch (purpose) {
    case send_purpose::by_hand:
        // A press by hand is not tried again: the user sees it and decides.
        if (!failure.isEmpty())
            report(failure);
        break;
    case send_purpose::automatic_stop:
        if (m_night_stop)
            m_night_stop->last_try_ms = m_clock();
        if (failure.isEmpty()) {
            if (m_night_stop)
                m_night_stop->sent_ms = m_clock();
            stop_sequence_ended();
            break;
        }
        m_retry.begin(m_clock(), failure);
        m_report_changes.forget();
        tell_stop(stop_result::failed, failure);
        qCWarning(lc_stop).noquote() << QStringLiteral("自動停止を送れませんでした。5 秒ごとに 10 分間送り直します。");
        show_retry_report(true);
        // Ending now would leave the mount tracking unseen: a window that
        // was closed during the stop stays, with the report. Asked to end
        // from outside, the program ends all the same.
        if (m_end_after_stop == end_asked::by_request)
            stop_sequence_ended();
        m_end_after_stop = end_asked::no;
        break;
    case send_purpose::retry: {
        if (!m_retry.active())
            break;  // the user took over while this try was on its way
        m_retry.tried(m_clock(), failure);
        if (m_retry.current() == stop_retry::state::sent)
            qCInfo(lc_stop).noquote() << QStringLiteral("自動停止を送り直して送れました (%1 回目)。").arg(m_retry.tries());
        else if (m_retry.current() == stop_retry::state::given_up)
            qCWarning(lc_stop).noquote() << QStringLiteral("自動停止は 10 分間 (%1 回) 送り直しても送れませんでした。マウントは追尾を続けているかもしれません。")
                                                .arg(m_retry.tries());
        show_retry_report(!m_retry.active());
        if (!m_retry.active())
            stop_sequence_ended();
        break;
    }
    }
}

void Form1::note_port(const QString &problem)
{
    m_link->open_mount_port(port_choice_shown());
    m_port_problem_for = m_link->description();
    m_port_problem = problem;
    show_port();
}

void Form1::show_port()
{
    // The port the window shows now and the device it stands for, with the
    // last problem met on it.
    m_link->open_mount_port(port_choice_shown());
    const QString described = m_link->description();
    const bool bad = !m_port_problem.isEmpty() && m_port_problem_for == described;
    // The serial link's frame is "Com Port"; an INDI server's names itself.
    const QString title = m_port_options_used ? QStringLiteral("Com Port") : described;
    Frame5->setTitle(bad ? title + QStringLiteral(" ― 開けません") : title);
    // A port with a problem shows its frame's texts in red, through the
    // palette (a style sheet would override the night colours and the
    // options' look); the other colours stay the window's.
    QPalette marked;
    if (bad)
        marked.setColor(QPalette::WindowText, m_night_vision ? QColor(255, 0, 0) : QColor(176, 0, 0));
    Frame5->setPalette(marked);
    Frame5->setToolTip(bad ? m_port_problem : described);
}

void Form1::Command3_Click()
{
    if (m_controller.stopping())
        return;
    apply_config();
    if (!m_controller.armed())
        arm_timer();
    else
        disarm_timer();
}

void Form1::arm_timer()
{
    const QString refusal = arming_refusal(selected_stop_mode(), m_config,
                                           {Text4->text(), Text5->text(), Text2->text(), Text6->text(), Text7->text()});
    if (!refusal.isEmpty()) {
        report(refusal);
        return;
    }
    // What the stop will need is tried now, while someone is there to act.
    m_link->open_mount_port(port_choice_shown());
    const QString port_problem = m_link->check();
    note_port(port_problem);
    if (!port_problem.isEmpty()) {
        report(QStringLiteral("タイマーを実行できません。このままではマウントを止められません。\n\n%1").arg(port_problem));
        return;
    }
    if (Check1->isChecked()) {
        const QString command_problem = pre_stop_command_problem(m_config.command_line);
        if (!command_problem.isEmpty()) {
            report(QStringLiteral("タイマーを実行できません。\n\n%1").arg(command_problem));
            return;
        }
    }
    end_retries_by_user(Command3->text());
    const clock_reading now = read_clock(m_clock);
    m_controller.arm(now, sidereal_time(jd_cut(julian_day(now)), m_config.longitude_east));
    m_sleep_inhibitor->hold();
    Command3->setText(QStringLiteral("タイマー実行中"));
    set_settings_enabled(false);
    m_auto_stop_status.clear();
    qCInfo(lc_stop).noquote() << arming_event(selected_stop_mode(), m_config,
                                              forecast_stop(m_clock(), selected_stop_mode(), m_config,
                                                            m_controller.state()),
                                              m_link->description());
    update_status();
}

void Form1::disarm_timer()
{
    m_controller.disarm();
    if (!stop_sequence_running())
        m_sleep_inhibitor->release();
    qCInfo(lc_stop).noquote() << disarming_event();
    Command3->setText(QStringLiteral("タイマー実行"));
    set_settings_enabled(true);
    update_status();
}

void Form1::Command4_Click()
{
    if (m_controller.stopping())
        return;
    if (const QString longitude = longitude_refusal(Text2->text()); !longitude.isEmpty()) {
        report(QStringLiteral("設定を保存できません。\n\n%1").arg(longitude));
        return;
    }
    apply_config();
    const QString failure = write_settings(m_settings_dir, m_config);
    if (!failure.isEmpty()) {
        report(failure);
        return;
    }
    qCInfo(lc_settings).noquote() << saved_event(m_settings_dir.absoluteFilePath(settings_file_name));
    Command4->setToolTip({});
}

// Selecting an option clears the other two of its group (the button groups
// see to that too, for every way of selecting); clearing an option raises
// no click.
static void select_only(QRadioButton *on, QRadioButton *off1, QRadioButton *off2)
{
    on->setChecked(true);
    off1->setChecked(false);
    off2->setChecked(false);
}

void Form1::Option1_Click() { select_only(Option1, Option2, Option3); }
void Form1::Option2_Click() { select_only(Option2, Option1, Option3); }
void Form1::Option3_Click() { select_only(Option3, Option1, Option2); }
void Form1::Option6_Click()
{
    select_only(Option6, Option7, Option9);
    show_port();
}

void Form1::Option7_Click()
{
    select_only(Option7, Option6, Option9);
    show_port();
}

void Form1::Option9_Click()
{
    select_only(Option9, Option6, Option7);
    show_port();
}

void Form1::check_stop(const clock_reading &clock, const sky_time &sky)
{
    if (!m_controller.check_stop(selected_stop_mode(), m_config, clock, sky))
        return;
    qCInfo(lc_stop).noquote() << condition_event(selected_stop_mode(), clock, sky);
    const bool sidereal = selected_stop_mode() != stop_at_clock_time;
    m_night_stop = night_stop{};
    m_night_stop->minute = sidereal ? sky.text.left(sky.text.size() - 3) : clock.time_text.left(5) + QStringLiteral(" JST");
    m_night_stop->minute_began_ms = stop_minute_began(sidereal, m_clock(), sky);
    m_night_stop->link = m_link->description();
    m_night_stop->pre_stop = QStringLiteral("なし");
    const QString late = m_controller.late_report();
    if (!late.isEmpty()) {
        qCWarning(lc_stop).noquote() << late;
        report(late);
    }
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
    qint64 pid = 0;
    const QString failure = start_pre_stop_command(m_config.command_line, &pid);
    if (!failure.isEmpty()) {
        // The mount is stopped all the same, at once.
        qCInfo(lc_stop).noquote() << command_refused_event(failure);
        if (m_night_stop)
            m_night_stop->pre_stop = QStringLiteral("起動できず (%1)").arg(short_reason(failure));
        report(failure);
        finish_stop_sequence();
        return;
    }
    // Give the command a head start of five clock seconds, without
    // freezing the window: the ticks go on meanwhile.
    qCInfo(lc_stop).noquote() << command_started_event(m_config.command_line, pid);
    if (m_night_stop)
        m_night_stop->pre_stop = QStringLiteral("起動 (プロセス番号 %1)").arg(pid);
    m_controller.begin_wait(read_clock(m_clock));
    poll_pre_stop_wait();
}

void Form1::poll_pre_stop_wait()
{
    if (m_controller.wait_over(read_clock(m_clock))) {
        finish_stop_sequence();
        return;
    }
    update_status();
    // Look again just after the clock's next second begins.
    const qint64 now = m_clock();
    const qint64 to_next_second = 1000 - ((now % 1000) + 1000) % 1000;
    m_wait_timer->start(static_cast<int>(qMin<qint64>(to_next_second + tick_lead_ms, wait_poll_max_ms)));
}

void Form1::finish_stop_sequence()
{
    m_controller.finish_stop();
    set_manual_buttons_enabled(true);
    // The stop is on its way before the timer is disarmed, so that sleep
    // stays held off until it has gone through or its tries are over.
    send_tracking(tracking_off, send_purpose::automatic_stop);
    Command3_Click();  // disarm
}

void Form1::stop_sequence_ended()
{
    // The stop went through, or its tries are over.
    write_night_summary();
    if (!m_controller.armed())
        m_sleep_inhibitor->release();
    if (m_end_after_stop != end_asked::no)
        end_now();
}

void Form1::write_night_summary()
{
    if (!m_night_stop)
        return;
    night_stop stop = *std::exchange(m_night_stop, std::nullopt);
    if (!stop.sent_ms) {
        // The first send failed: the tries tell the rest.
        stop.tries = m_retry.tries();
        stop.reason = m_retry.reason();
        stop.last_try_ms = m_retry.last_try_ms();
        switch (m_retry.current()) {
        case stop_retry::state::sent:
            stop.sent_ms = m_clock();
            stop.outcome = night_stop::result::stopped;
            break;
        case stop_retry::state::given_up:
            stop.outcome = night_stop::result::given_up;
            break;
        case stop_retry::state::ended_by_user:
            stop.outcome = night_stop::result::ended_by_user;
            break;
        case stop_retry::state::idle:
        case stop_retry::state::trying:
            stop.outcome = night_stop::result::ended_by_request;
            break;
        }
    }
    qCInfo(lc_stop).noquote() << summary_event(stop);
    if (stop.outcome == night_stop::result::stopped)
        tell_stop(stop_result::stopped, {});
    else if (stop.outcome == night_stop::result::given_up)
        tell_stop(stop_result::given_up, stop.reason);
}

void Form1::tell_stop(stop_result result, const QString &reason)
{
    m_stop_word->tell({result, m_clock(), m_link->description(), reason});
}

bool Form1::stop_sequence_running() const
{
    return m_controller.stopping() || m_sends.contains(send_purpose::automatic_stop);
}

void Form1::retry_stop_if_due()
{
    const qint64 now = m_clock();
    if (!m_retry.due(now))
        return;
    m_retry.trying(now);
    send_tracking(tracking_off, send_purpose::retry);
}

void Form1::end_retries_by_user(const QString &button)
{
    if (!m_retry.active())
        return;
    m_retry.end_by_user(m_clock(), button);
    qCInfo(lc_stop).noquote() << QStringLiteral("「%1」が押されたので、自動停止の送り直しをやめました。").arg(button);
    show_retry_report(false);
    stop_sequence_ended();
}

void Form1::show_retry_report(bool reopen)
{
    // One report for the whole story, updated as it goes. It leaves the
    // window usable, so the buttons can be pressed while it is open.
    if (!m_retry_report) {
        if (!reopen)
            return;
        m_retry_report = new QMessageBox(QMessageBox::Warning, QStringLiteral("Pavlune"), QString(), QMessageBox::Ok, this);
        m_retry_report->setAttribute(Qt::WA_DeleteOnClose);
        m_retry_report->setWindowModality(Qt::NonModal);
    }
    dress_box(m_retry_report, m_retry.current() == stop_retry::state::sent ? QMessageBox::Information
                                                                           : QMessageBox::Warning);
    m_retry_report->setText(m_retry.report_text());
    if (m_report_changes.worth_writing(QString::number(int(m_retry.current())) + m_retry.reason()))
        qCInfo(lc_ui).noquote() << m_retry.report_text();
    if (reopen)
        m_retry_report->show();
}

void Form1::closeEvent(QCloseEvent *event)
{
    if (m_end_confirmed) {
        event->accept();
        return;
    }
    if (stop_sequence_running()) {
        // The stop is finished first; the program ends once it is sent.
        event->ignore();
        if (m_end_after_stop == end_asked::no) {
            m_end_after_stop = end_asked::by_window;
            qCInfo(lc_ui).noquote() << QStringLiteral("停止の途中で閉じられました。追尾停止を送ってから終了します。");
        }
        return;
    }
    if (m_controller.armed() || m_retry.active()) {
        event->ignore();
        ask_before_closing();
        return;
    }
    event->accept();
}

void Form1::ask_before_closing()
{
    if (m_close_question && m_close_question->isVisible()) {
        m_close_question->raise();
        return;
    }
    const QString text = m_controller.armed()
                           ? QStringLiteral("タイマー実行中です。終了すると自動停止は行われません。終了しますか?")
                           : QStringLiteral("自動停止の追尾停止コマンドをまだ送れていません。終了すると送り直しもやめます。終了しますか?");
    m_close_question = new QMessageBox(QMessageBox::Question, QStringLiteral("Pavlune"), text,
                                       QMessageBox::Yes | QMessageBox::No, this);
    m_close_question->button(QMessageBox::Yes)->setText(QStringLiteral("はい(&Y)"));
    m_close_question->button(QMessageBox::No)->setText(QStringLiteral("いいえ(&N)"));
    dress_box(m_close_question, QMessageBox::Question);
    m_close_question->setDefaultButton(QMessageBox::No);
    m_close_question->setEscapeButton(QMessageBox::No);
    m_close_question->setAttribute(Qt::WA_DeleteOnClose);
    // Shown without a nested event loop, as every report: the ticks and the
    // auto-stop go on while the question is open.
    connect(m_close_question, &QMessageBox::finished, this, [this](int answer) {
        if (answer != QMessageBox::Yes)
            return;
        if (stop_sequence_running()) {
            // The stop came while the question was open: it is finished first.
            m_end_after_stop = end_asked::by_window;
            return;
        }
        if (m_controller.armed()) {
            qCInfo(lc_stop).noquote() << QStringLiteral("タイマー実行中に終了します。自動停止は行いません。");
            disarm_timer();
        }
        end_now();
    });
    m_close_question->open();
}

void Form1::end_on_request()
{
    if (m_close_question)
        m_close_question->close();
    if (stop_sequence_running()) {
        qCInfo(lc_start).noquote() << QStringLiteral("停止の途中です。追尾停止を送ってから終了します。");
        m_end_after_stop = end_asked::by_request;
        return;
    }
    if (m_controller.armed()) {
        qCInfo(lc_stop).noquote() << QStringLiteral("終了を求められました。タイマーは自動停止をせずに終わります。");
        disarm_timer();
    }
    if (m_retry.active())
        qCWarning(lc_stop).noquote() << QStringLiteral("終了を求められました。自動停止の送り直しをやめます。マウントは追尾を続けているかもしれません。");
    end_now();
}

void Form1::end_now()
{
    m_end_confirmed = true;
    close();
}

void Form1::set_settings_enabled(bool enabled)
{
    const QList<QWidget *> settings = {Option1, Option2, Option3, Option6, Option7, Option9, Text2, Text3,
                                       Text4,   Text5,   Text6,   Text7,   Text9,   Command4, Check1, Text1};
    for (QWidget *w : settings)
        w->setEnabled(enabled);
    if (!m_port_options_used) {
        const QList<QWidget *> port_options = {Option6, Option7, Option9, Text9};
        for (QWidget *w : port_options)
            w->setEnabled(false);
    }
    // A locked box shows the start of its text, whatever was typed last.
    if (!enabled)
        for (QLineEdit *e : {Text1, Text2, Text3, Text4, Text5, Text6, Text7, Text9})
            e->setCursorPosition(0);
}

void Form1::set_manual_buttons_enabled(bool enabled)
{
    Command1->setEnabled(enabled);
    Command2->setEnabled(enabled);
    Command3->setEnabled(enabled);
}

void Form1::update_status()
{
    const window_status now = status_at(m_clock(), selected_stop_mode(), m_config, m_controller, m_auto_stop_status,
                                           m_forecasts);
    setWindowTitle(window_title(now.status));
    show_countdown(now.status);
    QStringList tip{now.wait_note.isEmpty() ? now.status : now.wait_note, m_sleep_note};
    tip.removeAll(QString());
    Command3->setToolTip(tip.join(QLatin1Char('\n')));
    for (QWidget *w : {static_cast<QWidget *>(Command1), static_cast<QWidget *>(Command2), static_cast<QWidget *>(Label11)})
        w->setToolTip(now.wait_note);
}

void Form1::show_countdown(const QString &status)
{
    // The time to the stop and the Japan time it falls at, inside the
    // window where no title bar can cut it. While armed the label is a
    // filled box, told apart from a disarmed window at a glance, by day
    // and at night.
    QString text = status;
    text.replace(QStringLiteral(" ("), QStringLiteral("\n("));
    Label13->setText(text);
    const bool armed = m_controller.armed() || m_controller.stopping();
    const bool failed = m_auto_stop_status.startsWith(QStringLiteral("自動停止できず")) && !armed;
    QPalette p;
    if (armed) {
        p.setColor(QPalette::Window, m_night_vision ? QColor(255, 0, 0) : palette().color(QPalette::Highlight));
        p.setColor(QPalette::WindowText, m_night_vision ? QColor(0, 0, 0) : palette().color(QPalette::HighlightedText));
    } else if (failed) {
        p.setColor(QPalette::WindowText, m_night_vision ? QColor(255, 0, 0) : QColor(176, 0, 0));
    }
    Label13->setAutoFillBackground(armed);
    Label13->setPalette(p);
}

void Form1::use_link(tracking_link *link)
{
    // Every connection to the link's signals is made here, for whichever
    // link the window ends up with.
    delete m_link;
    m_link = link;
    connect(m_link, &tracking_link::sent, this, &Form1::tracking_sent);
    connect(m_link, &tracking_link::status_reported, Label11, &QLabel::setText);
}

void Form1::report(const QString &text)
{
    qCInfo(lc_ui).noquote() << shown_event(text);
    // Shown without a nested event loop: the ticks and the displays go on
    // while the box is open, and nothing re-enters a handler through it.
    auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Pavlune"), text, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    dress_box(box, QMessageBox::Warning);
    box->open();
}

void Form1::dress_box(QMessageBox *box, QMessageBox::Icon icon)
{
    // Every box the window opens takes its font and colours, and at night
    // its icon in reds: a box is a window of its own and would otherwise
    // open in the desktop's light colours.
    box->setProperty("pavlune_icon", int(icon));
    box->setFont(font());
    box->setPalette(palette());
    box->setIcon(icon);
    if (m_night_vision && icon != QMessageBox::NoIcon)
        box->setIconPixmap(night_pixmap(box->iconPixmap()));
}

}  // namespace pavlune
