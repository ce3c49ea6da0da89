#include "ui/form1.h"

#include "control/countdown.h"
#include "control/hour_angle.h"
#include "control/night_record.h"
#include "nightlog/log.h"
#include "nightlog/night_log.h"
#include "settings/longitude.h"
#include "settings/settings_file.h"
#include "settings/site.h"
#include "settings/sky_option.h"
#include "sky/sidereal.h"
#include "ui/accessibility.h"
#include "ui/night_vision.h"
#include "ui/object_box.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QCloseEvent>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QToolTip>
#include <QValidator>

#include <tuple>
#include <utility>

namespace pavlune {

namespace {

// Combo3's choices: the night does not end at dawn, one of the twilights
// in their order, or the altitude typed in Text14.
constexpr int dawn_typed_choice = 1 + int(std::size(twilights));

int dawn_choice(const std::optional<double> &altitude)
{
    if (!altitude)
        return 0;
    for (int k = 0; k < int(std::size(twilights)); ++k)
        if (*altitude == twilights[k].altitude)
            return 1 + k;
    return dawn_typed_choice;
}

// Why the latitude and the dawn typed cannot be used; empty when they can.
// An empty latitude box is an unknown latitude.
QString site_problem(const QString &latitude, int dawn, const QString &altitude)
{
    if (!latitude.normalized(QString::NormalizationForm_KC).trimmed().isEmpty())
        if (const QString why = latitude_refusal(latitude); !why.isEmpty())
            return why;
    return dawn == dawn_typed_choice ? dawn_altitude_refusal(altitude) : QString();
}

// The Com Port frame's word for the last problem met on the port, in short;
// the whole of it is in the frame's tooltip. A port that would not open is
// said so; a mount that answered wrong, or not at all, is said as that;
// a device gone, as that.
QString port_problem_word(const QString &problem)
{
    if (problem.contains(QStringLiteral("の架台が確認しません")))
        return QStringLiteral("架台の応答が違います");
    if (problem.contains(QStringLiteral("を開けません")))
        return QStringLiteral("開けません");
    if (problem.contains(QStringLiteral("なくなりました")) || problem.contains(QStringLiteral("見当たりません")))
        return QStringLiteral("見つかりません");
    if (problem.contains(QStringLiteral("に送れません")))
        return QStringLiteral("送れません");
    return QStringLiteral("使えません");
}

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
    : QWidget(parent), m_settings_dir(settings_dir), m_clock(clock)
{
    use_japanese_font_substitutes();
    install_accessible_interfaces();
    m_day_tooltip_palette = QToolTip::palette();
    setupUi(this);
    fitCaptions();
    Scroll->setFocusPolicy(Qt::NoFocus);  // the Tab key goes from control to control
    Sheet->installEventFilter(this);
    // The choice boxes take the focus by the keyboard or a click, never by
    // the wheel, which only turns a box the user is in.
    for (QComboBox *box : {Combo1, Combo2, Combo3}) {
        box->setFocusPolicy(Qt::StrongFocus);
        box->installEventFilter(this);
    }
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_N), this), &QShortcut::activated, this,
            [this] { set_night_vision(!m_night_vision); });
    createInputRules();
    // The sky's row shows once the night says a monitor is set.
    for (QWidget *w : {static_cast<QWidget *>(Label26), static_cast<QWidget *>(Label24), static_cast<QWidget *>(Text15),
                       static_cast<QWidget *>(Label25)})
        w->hide();

    connect(Command1, &QPushButton::clicked, this, &Form1::Command1_Click);
    connect(Command2, &QPushButton::clicked, this, &Form1::Command2_Click);
    connect(Command3, &QPushButton::clicked, this, &Form1::Command3_Click);
    connect(Command4, &QPushButton::clicked, this, &Form1::Command4_Click);
    connect(Command5, &QPushButton::clicked, this, &Form1::Command5_Click);
    connect(Option1, &QRadioButton::clicked, this, &Form1::Option1_Click);
    connect(Option2, &QRadioButton::clicked, this, &Form1::Option2_Click);
    connect(Option3, &QRadioButton::clicked, this, &Form1::Option3_Click);
    connect(Option4, &QRadioButton::clicked, this, &Form1::Option4_Click);
    connect(Option6, &QRadioButton::clicked, this, &Form1::Option6_Click);
    connect(Option7, &QRadioButton::clicked, this, &Form1::Option7_Click);
    connect(Option9, &QRadioButton::clicked, this, &Form1::Option9_Click);
    connect(Option10, &QRadioButton::clicked, this, &Form1::Option10_Click);
    // The altitude is typed only for a dawn chosen by its altitude.
    connect(Combo3, &QComboBox::currentIndexChanged, this,
            [this](int choice) { Text14->setEnabled(Combo3->isEnabled() && choice == dawn_typed_choice); });
    // Choosing a port by its name selects that way of choosing.
    connect(Combo2, &QComboBox::activated, this, [this] {
        if (!Option10->isChecked())
            Option10_Click();
        push_port_shown();
        show_port();
    });

    // The object found by name, its right ascension of date for tonight
    // on the program's clock, its transit at the longitude typed.
    m_object = new object_box({Text11, Combo1, Text12, Label18, Text6, Text7}, clock,
                              [this] { return longitude_degrees(Text2->text()).value_or(m_config.longitude_east); },
                              [this]() -> std::optional<double> {
                                  // The latitude typed, else the one saved, else the mount's.
                                  if (const std::optional<double> typed = latitude_degrees(Text13->text()))
                                      return typed;
                                  return m_config.latitude_north ? m_config.latitude_north : m_view.site_latitude;
                              },
                              [this](double ra_hours) { return stop_hour_angle(ra_hours); }, this);

    // The night: the settings in use, the stop, the link, the tick.
    m_core = new night_core(std::move(clock), this);
    Timer1 = m_core->tick_timer();
    connect_core();

    // The Com Port frame names the device of the port as it is being
    // chosen, and the night sends to the port shown, however it is chosen.
    connect(m_ports, &QButtonGroup::buttonToggled, this, &Form1::push_port_shown);
    connect(Text9, &QLineEdit::textChanged, this, [this] {
        push_port_shown();
        show_port();
    });
    list_ports_by_name(QString());
    push_port_shown();
}

void Form1::connect_core()
{
    connect(m_core, &night_core::view_changed, this, &Form1::take_view);
    connect(m_core, &night_core::ticked, this, &Form1::show_ticked);
    connect(m_core, &night_core::armed_changed, this, &Form1::armed_changed);
    connect(m_core, &night_core::stopping_changed, this, [this](bool stopping) { set_manual_buttons_enabled(!stopping); });
    connect(m_core, &night_core::display_changed, this, &Form1::show_display);
    connect(m_core, &night_core::pointing_shown, this, &Form1::show_pointing);
    connect(m_core, &night_core::tracking_status, Label11, [this](mount_state state, bool confirmed) {
        // The mount's word on a line of its own under the state, as the
        // countdown's time of day: the two fit beside the Julian Day.
        const QString word = mount_state_word(state);
        Label11->setText(confirmed ? word + QStringLiteral("\n(確認済み)") : word);
        // A screen reader hears the status itself, not only the label's name.
        Label11->setAccessibleDescription(confirmed ? word + QStringLiteral(" (確認済み)") : word);
    });
    connect(m_core, &night_core::port_checked, this, &Form1::note_port);
    connect(m_core, &night_core::pointing_read, this, &Form1::pointing_read);
    connect(m_core, &night_core::show_report, this, &Form1::report);
    connect(m_core, &night_core::show_note, this, &Form1::note);
    connect(m_core, &night_core::retry_report, this, &Form1::show_retry_report);
    connect(m_core, &night_core::end_now, this, &Form1::end_now);
}

Form1::~Form1()
{
    end_night();
}

void Form1::end_night()
{
    if (m_night_ended)
        return;
    m_night_ended = true;
    qCInfo(lc_start).noquote() << end_event(m_view.armed);
    if (m_night_thread) {
        // The night ends on its own thread, then the thread.
        m_core->deleteLater();
        m_night_thread->quit();
        m_night_thread->wait();
        delete m_night_thread;
        m_night_thread = nullptr;
    }
}

void Form1::run_night_on_own_thread()
{
    if (m_night_thread)
        return;
    m_night_thread = new QThread;
    m_night_thread->setObjectName(QStringLiteral("night"));
    // A thread's objects have no parent on another thread: the window
    // deletes the night itself when it ends.
    m_core->setParent(nullptr);
    m_core->moveToThread(m_night_thread);
    m_night_thread->start();
}

void Form1::resume_night(const kept_night &night)
{
    fill_window(night.config);
    to_night([core = m_core, night] { core->resume(night); });
}

void Form1::take_view(const night_view &view)
{
    // The press is answered: the boxes and buttons locked at it open again
    // as the night now is.
    if (m_press_awaited != 0 && view.answered_press >= m_press_awaited) {
        m_press_awaited = 0;
        Command3->setText(view.armed ? QStringLiteral("タイマー実行中") : QStringLiteral("タイマー実行"));
        set_settings_enabled(!view.armed && !view.stopping);
        set_manual_buttons_enabled(!view.stopping);
    }
    const bool port_changed = view.link_description != m_view.link_description;
    const bool buttons_changed = view.armed != m_view.armed || view.stopping != m_view.stopping
                                 || view.port_options_used != m_view.port_options_used;
    m_view = view;
    if (port_changed)
        show_port();
    if (buttons_changed && !view.armed && !view.stopping)
        enable_pointing_controls();
}

void Form1::fitCaptions()
{
    // The live displays stand side by side at the widths of the program's
    // first window and take the largest font, up to the one asked for,
    // that shows their widest text; wider windows give them more room.
    const std::tuple<QLabel *, QString, int> displays[] = {
        {Label1, jd_text(2488888.88888), 161},
        {Label3, QStringLiteral("恒星時 08:08:60"), 113},
        {Label12, QStringLiteral("08:08:08"), 81},
        {Label8, QStringLiteral("2088/08/08"), 81},
        {Label13, QStringLiteral("自動停止できず 08:08:08"), 129},
    };
    for (const auto &[label, widest, width] : displays) {
        label->setMinimumWidth(width);
        QFont f = label->font();
        while (QFontMetrics(f).horizontalAdvance(widest) > width - 2 && f.pointSizeF() > 6) {
            f.setPointSizeF(f.pointSizeF() - 0.5);
            label->setFont(f);
        }
    }
    // The status word and the times keep their height whether shown or not,
    // so the rows do not move when the first tick fills them.
    for (QLabel *label : {Label11, Label1, Label3, Label8, Label12, Label15})
        label->setMinimumHeight(QFontMetrics(label->font()).height());
    Label13->setMinimumHeight(2 * QFontMetrics(Label13->font()).height());
    // The stop's status and where the telescope points may run longer than
    // their box ("自動停止後に追尾が再開されました 20:55:20", a longitude the
    // mount disagrees with): they wrap onto another line, never cut.
    Label13->setWordWrap(true);
    Label15->setWordWrap(true);
    // The object's note wraps in its frame; the status is as wide as its
    // longest line.
    Label18->setWordWrap(true);
    const QFontMetrics status_metrics(Label11->font());
    Label11->setMinimumWidth(qMax(status_metrics.horizontalAdvance(QStringLiteral("接続なし")),
                                  status_metrics.horizontalAdvance(QStringLiteral("(確認済み)")))
                             + 4);

    // The number boxes are as wide as their longest usual value needs, at
    // the least as wide as in the program's first window.
    const std::tuple<QLineEdit *, QString, int> boxes[] = {
        {Text3, QStringLiteral("00:00"), 57}, {Text4, QStringLiteral("00"), 33}, {Text5, QStringLiteral("00"), 33},
        {Text6, QStringLiteral("00"), 41},    {Text7, QStringLiteral("00"), 41}, {Text9, QStringLiteral("000"), 33},
        {Text10, QStringLiteral("-000"), 41}, {Text12, QStringLiteral("-00.00"), 41},
    };
    for (const auto &[box, widest, width] : boxes)
        box->setFixedWidth(qMax(width, QFontMetrics(box->font()).horizontalAdvance(widest) + 12));

    // The command, the longitude and the object's name take the room the
    // row leaves them; the save button keeps its width.
    for (QLineEdit *box : {Text1, Text2, Text11, Text13, Text14})
        box->setSizePolicy(QSizePolicy::Ignored, box->sizePolicy().verticalPolicy());
    Command4->setFixedWidth(qMax(73, Command4->fontMetrics().horizontalAdvance(Command4->text()) + 20));

    // The longitude box shows the longest way of writing a longitude whole,
    // in a smaller font when its text needs it.
    Text2->setMinimumWidth(QFontMetrics(Text2->font()).horizontalAdvance(QStringLiteral("139.7333")) + 12);
    const QFont longitude_font = Text2->font();
    auto fit_longitude = [this, longitude_font](const QString &text) {
        QFont f = longitude_font;
        const int room = Text2->contentsRect().width() - 8;
        while (QFontMetrics(f).horizontalAdvance(text) > room && f.pointSizeF() > 6)
            f.setPointSizeF(f.pointSizeF() - 0.5);
        if (f != Text2->font())
            Text2->setFont(f);
    };
    connect(Text2, &QLineEdit::textChanged, this, fit_longitude);
    Text2->installEventFilter(this);
    m_fit_longitude = [fit_longitude, this] { fit_longitude(Text2->text()); };
}

void Form1::fit_to_screen()
{
    // The window opens at the size its contents ask for, the program's
    // first window's width at the least; on a small screen, or at a large
    // display scale, it is as large as the screen allows and scrolls.
    ensurePolished();
    Sheet->layout()->activate();
    QSize want = Sheet->sizeHint().expandedTo(QSize(371, 0));
    const QScreen *s = screen();
    if (!s) {
        resize(want);
        return;
    }
    // Room for the title bar and the borders the window manager adds.
    const QRect room = s->availableGeometry().adjusted(0, 0, -16, -48);
    if (want.height() > room.height())
        want.rwidth() += style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, Scroll);
    resize(want.boundedTo(room.size()));
}

bool Form1::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == Text2 && event->type() == QEvent::Resize && m_fit_longitude)
        m_fit_longitude();
    // A wheel turned over a choice box the user is not in scrolls the
    // window, as over any other part of it; it never changes the choice.
    if (event->type() == QEvent::Wheel && (watched == Combo1 || watched == Combo2 || watched == Combo3)
        && !static_cast<QWidget *>(watched)->hasFocus()) {
        QCoreApplication::sendEvent(Scroll->viewport(), event);
        return true;
    }
    // A text grown longer (a status, the limits, the site's lines) asks
    // for room: the window takes it, once the layout has settled.
    if (watched == Sheet && event->type() == QEvent::LayoutRequest && m_sized && !m_grow_queued) {
        m_grow_queued = true;
        QTimer::singleShot(0, this, &Form1::grow_to_contents);
    }
    return QWidget::eventFilter(watched, event);
}

void Form1::grow_to_contents()
{
    m_grow_queued = false;
    const QScreen *s = screen();
    if (!s || isMaximized() || isFullScreen())
        return;
    // The height the sheet needs at the width it has, beyond what the view
    // shows: the window grows by that, as far as the screen allows, and
    // never shrinks on its own.
    const int view_width = Scroll->viewport()->width();
    QLayout *l = Sheet->layout();
    const int needs = l->hasHeightForWidth() ? l->totalHeightForWidth(view_width) : l->totalSizeHint().height();
    const int lacking = needs - Scroll->viewport()->height();
    if (lacking <= 0)
        return;
    const QRect room = s->availableGeometry().adjusted(0, 0, -16, -48);
    const int height_now = height();
    const int want = qMin(height_now + lacking, room.height());
    if (want <= height_now)
        return;
    resize(width(), want);
    // Still on the screen, its title bar reachable.
    const QRect frame = frameGeometry();
    const QRect screen_room = s->availableGeometry();
    if (frame.bottom() > screen_room.bottom())
        move(frame.x(), qMax(screen_room.top(), screen_room.bottom() - frame.height() + 1));
}

void Form1::showEvent(QShowEvent *event)
{
    // Sized once, just before it first shows, when its texts and fonts are
    // settled; after that the user decides.
    if (!m_sized && !event->spontaneous()) {
        m_sized = true;
        fit_to_screen();
    }
    QWidget::showEvent(event);
    // The window as framed lies on its screen, its title bar reachable.
    if (const QScreen *s = screen()) {
        const QRect room = s->availableGeometry();
        const QRect frame = frameGeometry();
        if (!room.contains(frame)) {
            QPoint to = frame.topLeft();
            to.setX(qBound(room.left(), to.x(), qMax(room.left(), room.right() - frame.width() + 1)));
            to.setY(qBound(room.top(), to.y(), qMax(room.top(), room.bottom() - frame.height() + 1)));
            move(to);
        }
    }
}

void Form1::createInputRules()
{
    // Each option group stays exclusive whatever selects an option: a click,
    // the keyboard or a screen reader's toggle. The stop modes span two
    // containers (Option3 lies on the window), so a button group holds each
    // group; Option4 lies in Frame7. The click handlers are kept. An option in a group is also
    // auto-exclusive, which is what makes screen readers announce it as a
    // radio button; the group, not the container, decides which ones.
    m_stop_modes = new QButtonGroup(this);
    for (QRadioButton *o : {Option1, Option2, Option3, Option4}) {
        o->setAutoExclusive(true);
        m_stop_modes->addButton(o);
    }
    m_ports = new QButtonGroup(this);
    for (QRadioButton *o : {Option6, Option7, Option9, Option10}) {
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
    bool settings_found = false;
    const QString error = m_core->load(m_settings_dir, m_link_option, &settings_found);
    if (!error.isEmpty())
        return error;
    fill_window(m_core->config());
    // The night's thread has not started yet: the window reads the night
    // as it was loaded, once; from now on the night tells it.
    m_view.port_options_used = m_core->port_options_used();
    m_view.link_description = link()->description();
    if (!m_view.port_options_used) {
        // An INDI server drives the mount: the port options stay as they
        // are, unused, and are saved as they were.
        Frame5->setTitle(m_view.link_description);
        Frame5->setToolTip(m_view.link_description);
        set_settings_enabled(true);
    }
    enable_pointing_controls();
    if (!settings_found)
        Command4->setToolTip(defaults_note(m_settings_dir.absoluteFilePath(settings_file_name)));
    // The first tick runs now, so the window never shows empty displays.
    m_core->start();
    // The port is tried now, not first at the stop: the window says when it
    // cannot be opened, and the program goes on. An INDI server is reached
    // in the background; the status label says how that goes.
    if (m_view.port_options_used) {
        const QString problem = link()->check();
        if (!problem.isEmpty())
            qCWarning(lc_mount).noquote() << problem;
        note_port(problem);
    }
    return {};
}

void Form1::Timer1_Timer()
{
    to_night([core = m_core] { core->tick(); });
}

void Form1::show_ticked(const clock_reading &clock, double jd, const sky_time &sky)
{
    Label12->setText(clock.time_text);
    Label8->setText(clock.date_text);
    Label1->setText(jd_text(jd));
    Label3->setText(sky.text);
}

void Form1::fill_window(const config_record &c)
{
    m_config = c;
    select_option(m_stop_modes, c.stop_mode == stop_by::clock_time      ? Option1
                                : c.stop_mode == stop_by::transit       ? Option2
                                : c.stop_mode == stop_by::after_transit ? Option3
                                : c.stop_mode == stop_by::hour_angle    ? Option4
                                                                        : nullptr);

    Text3->setText(c.stop_time);
    Text4->setText(plain_number(c.elapsed_hours));
    Text5->setText(plain_number(c.elapsed_minutes));
    Text2->setText(longitude_text(c.longitude_east));
    Text13->setText(c.latitude_north ? latitude_text(*c.latitude_north) : QString());
    Combo3->setCurrentIndex(dawn_choice(c.dawn_altitude));
    Text14->setText(c.dawn_altitude ? plain_number(*c.dawn_altitude) : QString());
    Text15->setText(QString::number(c.unsafe_delay_s));
    Text6->setText(plain_number(c.ra_hours));
    Text7->setText(plain_number(c.ra_minutes));
    m_object->fill(c);
    Text9->setText(plain_number(c.other_port));
    Text10->setText(plain_number(c.hour_angle_limit));
    Check2->setChecked(is_on(c.park_instead));

    // A port chosen by name stands before the Com number, which is kept
    // as it was for the day the name is given up.
    list_ports_by_name(c.serial_device.trimmed());
    select_option(m_ports, !c.serial_device.trimmed().isEmpty() ? Option10
                         : c.port_choice == port_option::com1         ? Option6
                         : c.port_choice == port_option::com2         ? Option7
                         : c.port_choice == port_option::other_number ? Option9
                                                                      : nullptr);

    Check1->setChecked(is_on(c.run_command));
    Text1->setText(c.command_line);
    // A long command line shows its start, the program's name.
    Text1->setCursorPosition(0);
}

void Form1::apply_config()
{
    config_record c = m_config;
    // No option selected (a number in the file the window has none for)
    // keeps the number as it was read.
    if (const stop_by mode = selected_stop_mode(); mode != stop_by::none)
        c.stop_mode = mode;
    c.stop_time = Text3->text();
    c.elapsed_hours = lenient_number(Text4->text());
    c.elapsed_minutes = lenient_number(Text5->text());
    // Degrees and minutes count as such (139度44分 is 139.733…); a text that
    // is no longitude leaves the value as it was, and arming and saving
    // refuse it.
    c.longitude_east = longitude_degrees(Text2->text()).value_or(c.longitude_east);
    // An empty latitude box is an unknown latitude; a text that is no
    // latitude, or no altitude, leaves the value as it was, as above.
    if (Text13->text().normalized(QString::NormalizationForm_KC).trimmed().isEmpty())
        c.latitude_north.reset();
    else if (const std::optional<double> latitude = latitude_degrees(Text13->text()))
        c.latitude_north = latitude;
    if (const int dawn = Combo3->currentIndex(); dawn == 0)
        c.dawn_altitude.reset();
    else if (dawn < dawn_typed_choice)
        c.dawn_altitude = twilights[dawn - 1].altitude;
    else if (const std::optional<double> altitude = dawn_altitude_degrees(Text14->text()))
        c.dawn_altitude = altitude;
    // A delay that is no whole number of seconds leaves the value as it
    // was, and arming and saving refuse it.
    if (const std::optional<int> delay = unsafe_delay_seconds(Text15->text()))
        c.unsafe_delay_s = *delay;
    // A J2000 right ascension being typed is turned into the one of date
    // first: the boxes and the record hold the right ascension of date.
    m_object->apply(&c);
    c.ra_hours = lenient_number(Text6->text());
    c.ra_minutes = lenient_number(Text7->text());
    if (const std::optional<port_option> choice = selected_port(); choice)
        c.port_choice = *choice;
    c.other_port = lenient_number(Text9->text());
    c.serial_device = port_chosen_by_name();
    // An unticked box keeps whatever number other than 1 the file had.
    if (Check1->isChecked() != is_on(c.run_command))
        c.run_command = mark_of(Check1->isChecked());
    c.command_line = Text1->text();
    c.hour_angle_limit = lenient_number(Text10->text());
    if (Check2->isChecked() != is_on(c.park_instead))
        c.park_instead = mark_of(Check2->isChecked());
    m_config = c;
    to_night([core = m_core, c] { core->set_config(c); });
}

std::optional<double> Form1::stop_hour_angle(double ra_hours_of_date) const
{
    // The stop the boxes are set for, as the night foresees it, for an
    // object at this right ascension.
    const stop_by mode = selected_stop_mode();
    config_record c = m_config;
    c.longitude_east = longitude_degrees(Text2->text()).value_or(c.longitude_east);
    if (mode == stop_by::hour_angle)
        return lenient_number(Text10->text()) / 60;
    if (mode == stop_by::none)
        return std::nullopt;
    const auto [h, m] = ra_to_minute(ra_hours_of_date);
    c.ra_hours = h;
    c.ra_minutes = m;
    c.stop_time = Text3->text();
    c.elapsed_hours = lenient_number(Text4->text());
    c.elapsed_minutes = lenient_number(Text5->text());
    const std::optional<stop_forecast> f = forecast_stop(m_clock(), mode, c, controller_state{});
    if (!f)
        return std::nullopt;
    return hour_angle_hours(sky_at(reading_at(f->stop_utc_ms), c.longitude_east).lst_hours, ra_hours_of_date);
}

std::optional<port_option> Form1::selected_port() const
{
    if (Option6->isChecked())
        return port_option::com1;
    if (Option7->isChecked())
        return port_option::com2;
    if (Option9->isChecked())
        return port_option::other_number;
    return std::nullopt;
}

stop_by Form1::selected_stop_mode() const
{
    if (Option1->isChecked())
        return stop_by::clock_time;
    if (Option2->isChecked())
        return stop_by::transit;
    if (Option3->isChecked())
        return stop_by::after_transit;
    if (Option4->isChecked())
        return stop_by::hour_angle;
    return stop_by::none;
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
    // The list of an object's candidates is a window of its own.
    m_object->set_palette(on ? night_palette() : QPalette());
    show_port();
    show_countdown(m_display.status);
    show_pointing(m_pointing);
}

void Form1::Command1_Click()
{
    to_night([core = m_core, button = Command1->text()] { core->send_by_hand(tracking_off, button); });
}

void Form1::Command2_Click()
{
    to_night([core = m_core, button = Command2->text()] { core->send_by_hand(tracking_on, button); });
}

void Form1::push_port_shown()
{
    to_night([core = m_core, choice = selected_port(), number = lenient_number(Text9->text()), device = port_chosen_by_name()] {
        core->set_port_shown(choice, number, device);
    });
}

void Form1::note_port(const QString &problem)
{
    m_port_problem_for = m_view.link_description;
    m_port_problem = problem;
    show_port();
}

void Form1::show_port()
{
    // The port the window shows now and the device it stands for, with the
    // last problem met on it.
    const QString described = m_view.link_description;
    const bool bad = !m_port_problem.isEmpty() && m_port_problem_for == described;
    // The serial link's frame is "Com Port"; an INDI server's names itself.
    const QString title = m_view.port_options_used ? QStringLiteral("Com Port") : described;
    Frame5->setTitle(bad ? title + QStringLiteral(" ― ") + port_problem_word(m_port_problem) : title);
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
    // A press the night has not answered yet is the only one.
    if (m_view.stopping || m_press_awaited != 0)
        return;
    apply_config();
    if (!m_view.armed)
        arm_timer();
    else
        disarm_timer();
}

void Form1::arm_timer()
{
    if (refused(QStringLiteral("タイマーを実行できません。"), {m_object->pending_problem(), site_boxes_problem()}))
        return;
    // One snapshot of the boxes goes to the night, and the boxes and
    // buttons stay locked until it answers: nothing typed meanwhile can
    // differ from what is armed.
    const arming_request request{++m_presses, selected_stop_mode(), m_config,
                                 {Text4->text(), Text5->text(), Text2->text(), Text6->text(), Text7->text(), Text10->text()},
                                 Command3->text()};
    m_press_awaited = request.press;
    set_settings_enabled(false);
    // The tracking buttons are greyed; the arm button keeps the keyboard's
    // focus and says why it does nothing meanwhile (Command3_Click).
    Command1->setEnabled(false);
    Command2->setEnabled(false);
    Command3->setText(QStringLiteral("確認中…"));
    to_night([core = m_core, request] { core->arm(request); });
}

void Form1::disarm_timer()
{
    to_night([core = m_core] { core->disarm(); });
}

void Form1::armed_changed(bool armed)
{
    // During a press the night has not answered, the boxes stay locked
    // and the button says so; the answer opens them (take_view).
    if (m_press_awaited != 0)
        return;
    Command3->setText(armed ? QStringLiteral("タイマー実行中") : QStringLiteral("タイマー実行"));
    set_settings_enabled(!armed);
}

void Form1::list_ports_by_name(const QString &keep)
{
    const QSignalBlocker quiet(Combo2);
    Combo2->clear();
    Combo2->setPlaceholderText(QStringLiteral("シリアルポートが見つかりません"));
    for (const named_port &port : serial_ports_by_name())
        Combo2->addItem(QStringLiteral("%1 — %2").arg(port.what, port.path), port.path);
    if (!keep.isEmpty() && Combo2->findData(keep) < 0)
        Combo2->addItem(QFileInfo::exists(keep) ? keep : QStringLiteral("%1 (見つかりません)").arg(keep), keep);
    if (!keep.isEmpty())
        Combo2->setCurrentIndex(Combo2->findData(keep));
    Combo2->setToolTip(Combo2->currentData().toString());
}

QString Form1::site_boxes_problem() const
{
    if (const QString site = site_problem(Text13->text(), Combo3->currentIndex(), Text14->text()); !site.isEmpty())
        return site;
    return unsafe_delay_refusal(Text15->text());
}

bool Form1::refused(const QString &cannot, std::initializer_list<QString> problems)
{
    for (const QString &problem : problems) {
        if (!problem.isEmpty()) {
            report(cannot + QStringLiteral("\n\n") + problem);
            return true;
        }
    }
    return false;
}

QString Form1::port_chosen_by_name() const
{
    return Option10->isChecked() ? Combo2->currentData().toString() : QString();
}

void Form1::Command4_Click()
{
    // Nothing is saved while a night is being armed with the boxes as they were.
    if (m_view.stopping || m_press_awaited != 0)
        return;
    const QString cannot = QStringLiteral("設定を保存できません。");
    if (refused(cannot, {longitude_refusal(Text2->text()), site_boxes_problem()}))
        return;
    apply_config();
    if (refused(cannot, {m_object->pending_problem()}))
        return;
    const QString failure = write_settings(m_settings_dir, m_config);
    if (!failure.isEmpty()) {
        report(failure);
        return;
    }
    qCInfo(lc_settings).noquote() << saved_event(m_settings_dir.absoluteFilePath(settings_file_name));
    Command4->setToolTip({});
}

// Selecting an option clears the others of its group (the button groups
// see to that too, for every way of selecting); clearing an option raises
// no click.
static void select_only(QRadioButton *on, std::initializer_list<QRadioButton *> off)
{
    on->setChecked(true);
    for (QRadioButton *o : off)
        o->setChecked(false);
}

void Form1::Option1_Click() { select_only(Option1, {Option2, Option3, Option4}); }
void Form1::Option2_Click() { select_only(Option2, {Option1, Option3, Option4}); }
void Form1::Option3_Click() { select_only(Option3, {Option1, Option2, Option4}); }
void Form1::Option4_Click() { select_only(Option4, {Option1, Option2, Option3}); }
void Form1::Option6_Click()
{
    select_only(Option6, {Option7, Option9});
    show_port();
}

void Form1::Option7_Click()
{
    select_only(Option7, {Option6, Option9});
    show_port();
}

void Form1::Option9_Click()
{
    select_only(Option9, {Option6, Option7});
    show_port();
}

void Form1::Option10_Click()
{
    // The ports there are now; the one chosen stays chosen.
    list_ports_by_name(Combo2->currentData().toString());
    select_only(Option10, {Option6, Option7, Option9});
    push_port_shown();
    show_port();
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
    dress_box(m_retry_report, m_view.retry_sent ? QMessageBox::Information : QMessageBox::Warning);
    m_retry_report->setText(m_view.retry_report);
    if (reopen)
        m_retry_report->show();
}

void Form1::closeEvent(QCloseEvent *event)
{
    if (m_end_confirmed) {
        event->accept();
        return;
    }
    if (m_view.stopping) {
        // The stop is finished first; the program ends once it is sent.
        event->ignore();
        to_night([core = m_core] { core->end_after_stop_by_window(); });
        return;
    }
    if (m_view.armed || m_view.retry_active || m_press_awaited != 0) {
        // Being armed counts as armed: the night may be armed by the time
        // the question is answered.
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
    const QString text = m_view.armed || m_press_awaited != 0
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
        if (answer == QMessageBox::Yes)
            to_night([core = m_core] { core->end_confirmed(); });
    });
    m_close_question->open();
}

void Form1::end_on_request()
{
    if (m_close_question)
        m_close_question->close();
    to_night([core = m_core] { core->end_on_request(); });
}

void Form1::hand_over(qint64 guardian_pid)
{
    if (m_close_question)
        m_close_question->close();
    to_night([core = m_core, guardian_pid] { core->hand_over(guardian_pid); });
}

void Form1::end_now()
{
    m_end_confirmed = true;
    close();
}

void Form1::set_settings_enabled(bool enabled)
{
    const QList<QWidget *> settings = {Option1, Option2, Option3, Option4, Option6, Option7, Option9, Option10, Combo2, Text2,
                                       Text3,   Text4,   Text5,   Text6,   Text7,   Text9,   Text10,  Command4,
                                       Check1,  Text1,   Check2,  Command5, Text11, Combo1, Text13, Combo3, Text15};
    for (QWidget *w : settings)
        w->setEnabled(enabled);
    // The declination is asked only for a right ascension typed for J2000.
    Text12->setEnabled(enabled && Combo1->currentIndex() == 1);
    Text14->setEnabled(enabled && Combo3->currentIndex() == dawn_typed_choice);
    if (!m_view.port_options_used) {
        const QList<QWidget *> port_options = {Option6, Option7, Option9, Text9, Option10, Combo2};
        for (QWidget *w : port_options)
            w->setEnabled(false);
    }
    if (enabled)
        enable_pointing_controls();
    // A locked box shows the start of its text, whatever was typed last.
    if (!enabled)
        for (QLineEdit *e : {Text1, Text2, Text3, Text4, Text5, Text6, Text7, Text9, Text10, Text11, Text13, Text14, Text15})
            e->setCursorPosition(0);
}

void Form1::set_manual_buttons_enabled(bool enabled)
{
    Command1->setEnabled(enabled);
    Command2->setEnabled(enabled);
    Command3->setEnabled(enabled);
}

void Form1::show_display(const night_display &now)
{
    m_display = now;
    setWindowTitle(window_title(now.status));
    show_countdown(now.status);
    // Every limit of the night, the first marked, under the countdown.
    Label13->setToolTip(now.limits);
    QStringList tip{now.wait_note.isEmpty() ? now.status : now.wait_note, now.sleep_note};
    tip.removeAll(QString());
    Command3->setToolTip(tip.join(QLatin1Char('\n')));
    for (QWidget *w : {static_cast<QWidget *>(Command1), static_cast<QWidget *>(Command2), static_cast<QWidget *>(Label11)})
        w->setToolTip(now.wait_note);
    // Tracking started again after the automatic stop (someone chose to):
    // the status turns red and says so, until the next arming.
    if (now.wait_note.isEmpty() && now.tracking_resumed)
        Label11->setToolTip(now.status);
    // Otherwise the mount's own word on the last command: confirmed, or
    // only sent.
    else if (now.wait_note.isEmpty())
        Label11->setToolTip(now.mount_said);
    // The sky as its monitors see it, and its grace delay: a row of its own
    // while a monitor is set, none otherwise; a warning or danger stands out.
    for (QWidget *w : {static_cast<QWidget *>(Label26), static_cast<QWidget *>(Label24), static_cast<QWidget *>(Text15),
                       static_cast<QWidget *>(Label25)})
        w->setVisible(!now.sky.isEmpty());
    Label26->setText(now.sky);
    Label26->setToolTip(now.sky_tooltip);
    const QString sky_look = !now.sky_alert   ? QString()
                             : m_night_vision ? QStringLiteral("color: #ff0000; font-weight: bold;")
                                              : QStringLiteral("color: #b00000; font-weight: bold;");
    if (Label26->styleSheet() != sky_look)
        Label26->setStyleSheet(sky_look);
    const QString look = !now.tracking_resumed ? QString()
                         : m_night_vision   ? QStringLiteral("color: #ff0000; font-weight: bold;")
                                            : QStringLiteral("color: #b00000; font-weight: bold;");
    if (Label11->styleSheet() != look)
        Label11->setStyleSheet(look);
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

void Form1::note(const QString &text)
{
    qCInfo(lc_ui).noquote() << shown_event(text);
    auto *box = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("Pavlune"), text, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    dress_box(box, QMessageBox::Warning);
    box->show();
}

void Form1::show_countdown(const QString &status)
{
    // The time to the stop and the Japan time it falls at, inside the
    // window where no title bar can cut it. While armed the label is a
    // filled box, told apart from a disarmed window at a glance, by day
    // and at night.
    QString text = status;
    text.replace(QStringLiteral(" ("), QStringLiteral("\n("));
    // A night with several limits lists them, the first marked, one a line.
    if (!m_display.limits.isEmpty() && (m_view.armed || m_view.stopping))
        text += QStringLiteral("\n") + QString(m_display.limits).replace(QStringLiteral("、"), QStringLiteral("\n"));
    Label13->setText(text);
    const bool armed = m_view.armed || m_view.stopping;
    const bool failed = m_view.auto_stop_status.startsWith(QStringLiteral("自動停止できず")) && !armed;
    QPalette p;
    if (armed) {
        // At night a dark red ground inside a red line, the text in the
        // window's red: told at a glance, and no brighter than the text.
        p.setColor(QPalette::Window, m_night_vision ? QColor(0x60, 0, 0) : palette().color(QPalette::Highlight));
        p.setColor(QPalette::WindowText, m_night_vision ? QColor(255, 0, 0) : palette().color(QPalette::HighlightedText));
    } else if (failed) {
        p.setColor(QPalette::WindowText, m_night_vision ? QColor(255, 0, 0) : QColor(176, 0, 0));
    }
    Label13->setAutoFillBackground(armed);
    Label13->setFrameShape(armed && m_night_vision ? QFrame::Box : QFrame::NoFrame);
    Label13->setPalette(p);
}

void Form1::Command5_Click()
{
    if (m_view.pointing) {
        fill_from_mount(*m_view.pointing);
        return;
    }
    // Not known now (the device not connected to its mount, a slew under
    // way): the night connects the device and answers once the mount has
    // said where it points. The button rests until then.
    m_pointing_asked = true;
    Command5->setEnabled(false);
    Command5->setToolTip(QStringLiteral("装置を架台に接続して、望遠鏡の向きを待っています"));
    to_night([core = m_core] { core->read_pointing(); });
}

void Form1::pointing_read(const QString &problem)
{
    if (!m_pointing_asked)
        return;
    m_pointing_asked = false;
    enable_pointing_controls();
    // Armed meanwhile: the boxes hold the night's values now.
    if (m_view.armed || m_view.stopping || m_press_awaited != 0)
        return;
    if (problem.isEmpty() && m_view.pointing)
        fill_from_mount(*m_view.pointing);
    else
        report(QStringLiteral("架台の向きを読めません。\n\n%1").arg(problem.isEmpty() ? m_view.pointing_problem : problem));
}

void Form1::fill_from_mount(const mount_pointing &p)
{
    // The right ascension the mount points at, of date, rounded to the
    // minute the boxes hold; the seconds are in the button's tooltip.
    const auto [hours, minutes] = ra_to_minute(p.ra_hours);
    Text6->setText(QString::number(hours));
    Text7->setText(QString::number(minutes));
    m_object->boxes_set_elsewhere();
    Command5->setToolTip(QStringLiteral("架台の赤経 %1 (赤緯 %2) を %3時%4分として入れました")
                             .arg(ra_text(p.ra_hours), dec_text(p.dec_degrees))
                             .arg(hours)
                             .arg(minutes));
    qCInfo(lc_ui).noquote() << QStringLiteral("赤経を架台から入れました: %1時%2分 (架台の赤経 %3、赤緯 %4、%5)")
                                   .arg(hours)
                                   .arg(minutes)
                                   .arg(ra_text(p.ra_hours), dec_text(p.dec_degrees), m_view.link_description);
}

void Form1::enable_pointing_controls()
{
    // Where the mount points is read through an INDI server only; with
    // the serial link the button rests and says why.
    const bool indi = !m_view.port_options_used;
    Command5->setEnabled(indi && !m_view.armed && !m_view.stopping && !m_pointing_asked);
    if (m_pointing_asked)
        return;  // its tooltip says what it waits for
    Command5->setToolTip(indi ? QStringLiteral("架台が向いている赤経 (その日の分点) を入れます。"
                                               "装置が架台につながっていなければ、つないでから読みます")
                              : QStringLiteral("シリアル接続では架台の向きを読めません。INDI サーバー経由でつないだ架台のときに使えます。"));
}

void Form1::show_pointing(const pointing_display &d)
{
    m_pointing = d;
    if (Label15->text() != d.text)
        Label15->setText(d.text);
    Label15->setToolTip(d.tooltip);
    // Not known while the stop depends on it: red and bold, through the
    // palette as the Com Port frame, so the night colours hold. Set only when it
    // changes, not on every tick.
    const std::optional<QColor> mark = d.unknown ? std::optional<QColor>(m_night_vision ? QColor(255, 0, 0) : QColor(176, 0, 0))
                                                 : std::nullopt;
    if (mark == m_pointing_mark)
        return;
    m_pointing_mark = mark;
    QPalette p;
    if (mark)
        p.setColor(QPalette::WindowText, *mark);
    Label15->setPalette(p);
    // Bold too: at night every text is that red.
    QFont f = Label15->font();
    f.setBold(mark.has_value());
    Label15->setFont(f);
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
    // The buttons' own icons, where the desktop gives buttons icons (a
    // green tick on OK, coloured dots on Yes and No), in reds at night; the
    // desktop's by day.
    for (QAbstractButton *b : box->buttons()) {
        if (!b->property("pavlune_day_icon").isValid())
            b->setProperty("pavlune_day_icon", QVariant::fromValue(b->icon()));
        const QIcon day = b->property("pavlune_day_icon").value<QIcon>();
        b->setIcon(m_night_vision ? night_icon(day, b->iconSize()) : day);
    }
}

}  // namespace pavlune
