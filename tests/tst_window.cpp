// The main window: its controls, start-up from pavlune.ini, the tick, the
// settings mapping and saving, and the option groups.
#include "settings/settings_file.h"
#include "test_support.h"
#include "window_fixture.h"
#include "x_server.h"
#include "ui/form1.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QClipboard>
#include <QDeadlineTimer>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>
#include <QTimer>

#include <cmath>
#include <limits>

using namespace pavlune;
using test_support::set_clock;

class tst_window : public QObject {
    Q_OBJECT

private slots:
    void init();
    void layout_data();
    void layout();
    void arrangement_data();
    void arrangement();
    void captionsFitAndRender();
    void longitudeBoxShowsItsTextWhole_data();
    void longitudeBoxShowsItsTextWhole();
    void textBoxesAreNamedForScreenReaders();
    void screenReadersGetRolesAndNames_data();
    void screenReadersGetRolesAndNames();
    void windowShowsTheProgramsIcon();
    void nightVisionIsRedOnBlackAndReadable();
    void messageBoxesTakeTheWindowsFontAndColours();
    void lockedBoxesShowTheStartOfTheirText();
    void wheelTurnsOnlyAFocusedChoice_data();
    void wheelTurnsOnlyAFocusedChoice();
    void startUp_data();
    void startUp();
    void badFileEndsTheProgramWithoutAWindow();
    void saveThenRestartRestoresEveryControl();
    void numbersTheWindowHasNoChoiceForSurviveASave();
    void typedNumbersReadAsTheirAsciiForms_data();
    void typedNumbersReadAsTheirAsciiForms();
    void textBoxesHoldOneLine();
    void optionGroupsStayExclusiveAcrossContainers_data();
    void optionGroupsStayExclusiveAcrossContainers();
    void optionGroupsStayExclusiveThroughAccessibility_data();
    void optionGroupsStayExclusiveThroughAccessibility();
    void tickShowsTheSetInstant();
    void longitudeCountsOnlyOnceApplied();
    void longitudeInDegreesAndMinutesIsSavedAndBadOnesAreRefused();
    void longitudeThatIsNoAngleIsNotSaved_data();
    void longitudeThatIsNoAngleIsNotSaved();
    void latitudeAndDawnAreSavedAndComeBack_data();
    void latitudeAndDawnAreSavedAndComeBack();
    void latitudeAndDawnOptionsCountOverTheFile();
    void graceDelayIsSavedAndComesBack_data();
    void graceDelayIsSavedAndComesBack();
    void ticksFollowTheClocksHalfSeconds_data();
    void ticksFollowTheClocksHalfSeconds();
    void failedSaveKeepsWindowAndClockRunning();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    set_clock m_clock;
    std::unique_ptr<Form1> loaded_window(const QByteArray &file = {});
};

void tst_window::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_clock.set_local(2009, 4, 18, 21, 30, 0);
}

std::unique_ptr<Form1> tst_window::loaded_window(const QByteArray &file)
{
    if (!file.isEmpty()) {
        QFile f(QDir(m_dir->path()).absoluteFilePath(settings_file_name));
        if (!f.open(QIODevice::WriteOnly))
            return nullptr;
        f.write(file);
    }
    auto w = std::make_unique<Form1>(m_clock.source(), QDir(m_dir->path()));
    const QString error = w->Form_Load();
    if (!error.isEmpty())
        qWarning("%s", qPrintable(error));
    return w;
}

void tst_window::layout_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("container");
    QTest::addColumn<QString>("caption");

    auto row = [](const char *name, const char *container, const QString &caption) {
        QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(container) << caption;
    };
    row("Frame2", "Sheet", "手動操作");
    row("Command1", "Frame2", "追尾停止");
    row("Command2", "Frame2", "追尾開始");
    row("Label8", "Frame2", "");
    row("Label12", "Frame2", "");
    row("Label11", "Frame2", "");
    row("Label1", "Frame2", "");
    row("Label3", "Frame2", "");
    row("Frame3", "Sheet", "タイマー操作");
    row("Option1", "Frame3", "指定時刻に停止");
    row("Text3", "Frame3", "00:00");
    row("Command3", "Frame3", "タイマー実行");
    row("Option2", "Frame3", "オブジェクトが南中したら停止");
    row("Text4", "Frame3", "1");
    row("Label5", "Frame3", "時間");
    row("Text5", "Frame3", "30");
    row("Label6", "Frame3", "分経過で停止");
    row("Frame6", "Frame3", "コマンドを実行してから停止");
    row("Check1", "Frame6", "下記のコマンドを実行してから停止する");
    // No command until the user types one.
    row("Text1", "Frame6", "");
    // On the row of its hours and minutes, inside タイマー操作.
    row("Option3", "Frame3", "オブジェクトが南中後");
    row("Frame1", "Sheet", "観測地");
    row("Label2", "Frame1", "東経");
    row("Text2", "Frame1", "140");
    row("Label4", "Frame1", "度");
    // Below the longitude: the latitude, unknown until typed, and the dawn
    // that ends the night, none until chosen.
    row("Label19", "Frame1", "北緯");
    row("Text13", "Frame1", "");
    row("Label20", "Frame1", "度");
    row("Label21", "Frame1", "夜明け");
    row("Combo3", "Frame1", "夜明けで止めない");
    row("Label22", "Frame1", "高度");
    row("Text14", "Frame1", "");
    row("Label23", "Frame1", "度");
    row("Frame4", "Sheet", "オブジェクトの位置");
    row("Label7", "Frame4", "赤経");
    row("Text6", "Frame4", "0");
    row("Label9", "Frame4", "時");
    row("Text7", "Frame4", "0");
    row("Label10", "Frame4", "分");
    // The object's name, the J2000 choice with its declination, and the
    // note of what was chosen, below the right ascension.
    row("Text11", "Frame4", "");
    row("Combo1", "Frame4", "当日");
    row("Label16", "Frame4", "赤緯");
    row("Text12", "Frame4", "");
    row("Label17", "Frame4", "度");
    row("Label18", "Frame4", "");
    row("Frame5", "Sheet", "Com Port");
    row("Option6", "Frame5", "Com1");
    row("Option7", "Frame5", "Com2");
    row("Option9", "Frame5", "その他の番号");
    row("Text9", "Frame5", "3");
    row("Option10", "Frame5", "名前で");
    row("Command4", "Sheet", "設定保存");
    row("Frame7", "Sheet", "望遠鏡の向き (INDI)");
    row("Option4", "Frame7", "望遠鏡が子午線を越えて");
    row("Text10", "Frame7", "0");
    row("Label14", "Frame7", "分で停止");
    row("Check2", "Frame7", "停止の代わりにパーク");
    row("Command5", "Frame7", "赤経を架台から読む");
    row("Label15", "Frame7", "");
}

void tst_window::layout()
{
    QFETCH(QString, name);
    QFETCH(QString, container);
    QFETCH(QString, caption);

    // A fresh window, before the settings file: the initial contents.
    Form1 w(m_clock.source(), QDir(m_dir->path()));
    QCOMPARE(w.windowTitle(), QStringLiteral("Pavlune Ver " PAVLUNE_VERSION ""));
    auto *c = w.findChild<QWidget *>(name);
    QVERIFY2(c, qPrintable(name));
    QCOMPARE(c->parentWidget()->objectName(), container);

    QString text;
    if (auto *b = qobject_cast<QAbstractButton *>(c))
        text = b->text();
    else if (auto *l = qobject_cast<QLabel *>(c))
        text = l->text();
    else if (auto *e = qobject_cast<QLineEdit *>(c))
        text = e->text();
    else if (auto *g = qobject_cast<QGroupBox *>(c))
        text = g->title();
    else if (auto *combo = qobject_cast<QComboBox *>(c))
        text = combo->currentText();
    QCOMPARE(text, caption);
    if (name == QLatin1String("Option3") || name == QLatin1String("Option6"))
        QVERIFY(qobject_cast<QRadioButton *>(c)->isChecked());
}

// The window as it opens: as wide as it always was, its parts where they
// always were (left of, above), and free to be resized.
void tst_window::arrangement_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("relation");  // "left of" on the same row, or "above"
    QTest::addColumn<QString>("second");
    auto row = [](const char *first, const char *relation, const char *second) {
        QTest::newRow(qPrintable(QStringLiteral("%1 %2 %3").arg(QLatin1String(first), QLatin1String(relation),
                                                                   QLatin1String(second))))
            << QString::fromLatin1(first) << QString::fromLatin1(relation) << QString::fromLatin1(second);
    };
    row("Frame2", "above", "Frame3");
    row("Frame3", "above", "Frame1");
    row("Frame1", "left of", "Frame4");
    row("Frame1", "above", "Frame5");
    row("Frame5", "left of", "Command4");
    row("Frame5", "above", "Frame7");
    row("Command1", "left of", "Command2");
    row("Command2", "left of", "Label8");
    row("Label8", "above", "Label12");
    row("Command1", "above", "Label11");
    row("Label11", "left of", "Label1");
    row("Label1", "left of", "Label3");
    row("Option1", "left of", "Text3");
    row("Text3", "left of", "Command3");
    row("Command3", "above", "Label13");
    row("Option1", "above", "Option2");
    row("Option2", "above", "Option3");
    row("Label13", "above", "Text4");
    row("Option3", "left of", "Text4");
    row("Text4", "left of", "Label5");
    row("Label5", "left of", "Text5");
    row("Text5", "left of", "Label6");
    row("Option3", "above", "Frame6");
    row("Check1", "above", "Text1");
    row("Label2", "left of", "Text2");
    row("Text2", "left of", "Label4");
    row("Label7", "left of", "Text6");
    row("Text6", "left of", "Label9");
    row("Label9", "left of", "Text7");
    row("Text7", "left of", "Label10");
    row("Option6", "left of", "Option7");
    row("Option7", "left of", "Option9");
    row("Option9", "left of", "Text9");
    row("Option6", "above", "Option10");
    row("Option10", "left of", "Combo2");
    row("Option4", "left of", "Text10");
    row("Text10", "left of", "Label14");
    row("Option4", "above", "Check2");
    row("Check2", "left of", "Command5");
    row("Check2", "above", "Label15");
}

void tst_window::arrangement()
{
    QFETCH(QString, first);
    QFETCH(QString, relation);
    QFETCH(QString, second);

    auto w = loaded_window();
    QVERIFY(w);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QCOMPARE(w->width(), 371);
    QVERIFY(w->minimumWidth() < 371 && w->maximumWidth() > 371);  // resizable
    QVERIFY(!(w->windowFlags() & Qt::MSWindowsFixedSizeDialogHint));
    // Everything shows without scrolling on a screen this size.
    QCOMPARE(w->Scroll->verticalScrollBar()->maximum(), 0);

    auto place = [&w](const QString &name) {
        const auto *c = w->findChild<QWidget *>(name);
        return c ? QRect(c->mapTo(w.get(), QPoint(0, 0)), c->size()) : QRect();
    };
    const QRect a = place(first);
    const QRect b = place(second);
    QVERIFY(a.isValid() && b.isValid());
    if (relation == QLatin1String("above")) {
        QVERIFY2(a.bottom() < b.top(), qPrintable(QStringLiteral("%1 ends at %2, %3 starts at %4").arg(first).arg(a.bottom()).arg(second).arg(b.top())));
    } else {
        QVERIFY2(a.right() < b.left(), qPrintable(QStringLiteral("%1 ends at %2, %3 starts at %4").arg(first).arg(a.right()).arg(second).arg(b.left())));
        QVERIFY2(a.top() < b.bottom() && b.top() < a.bottom(), "not on one row");
    }
}

void tst_window::captionsFitAndRender()
{
    auto w = loaded_window();
    QVERIFY(w);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    for (QWidget *c : w->findChildren<QWidget *>()) {
        QString text;
        if (auto *b = qobject_cast<QAbstractButton *>(c))
            text = b->text();
        else if (auto *l = qobject_cast<QLabel *>(c))
            text = l->text();
        else if (auto *g = qobject_cast<QGroupBox *>(c))
            text = g->title();
        if (text.isEmpty())
            continue;
        const QFontMetrics fm(c->font());
        // Every character in the font itself: no empty boxes.
        for (QChar ch : text)
            QVERIFY2(fm.inFont(ch), qPrintable(c->objectName() + ": no glyph for " + QString(ch) + " in "
                                                + QFontInfo(c->font()).family()));
        // No caption cut off.
        if (qobject_cast<QGroupBox *>(c))
            QVERIFY2(fm.horizontalAdvance(text) < c->width() - 16, qPrintable(c->objectName()));
        else if (qobject_cast<QLabel *>(c))
            QVERIFY2(fm.horizontalAdvance(text) <= c->width(), qPrintable(c->objectName() + " " + text));
        else if (qobject_cast<QPushButton *>(c))
            QVERIFY2(fm.horizontalAdvance(text) + 8 <= c->width() && fm.height() + 4 <= c->height(),
                     qPrintable(c->objectName()));
        else
            QVERIFY2(c->sizeHint().width() <= c->width() && c->sizeHint().height() <= c->height(),
                     qPrintable(c->objectName()));
    }
}

// The ways of writing a longitude the window's users are shown, the
// longest included, fit the box whole, as typed and locked while armed.
void tst_window::longitudeBoxShowsItsTextWhole_data()
{
    QTest::addColumn<QString>("typed");
    QTest::newRow("side, degrees, minutes, seconds") << "東経139度44分30秒";
    QTest::newRow("west in full-width") << "西経７５度３０分３０秒";
    QTest::newRow("marks") << "139°44′30″";
    QTest::newRow("a long decimal") << "139.73333333333332";
}

void tst_window::longitudeBoxShowsItsTextWhole()
{
    QFETCH(QString, typed);
    auto w = loaded_window();
    QVERIFY(w);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    w->Text2->setText(typed);
    for (bool locked : {false, true}) {
        if (locked) {
            QTest::mouseClick(w->Command3, Qt::LeftButton);
            test_support::await_arming(*w);
        }
        const int room = w->Text2->width() - 8;  // inside the frame and the box's margins
        const int needed = QFontMetrics(w->Text2->font()).horizontalAdvance(typed);
        QVERIFY2(needed <= room, qPrintable(QStringLiteral("%1 px in %2").arg(needed).arg(room)));
        QVERIFY(QFontInfo(w->Text2->font()).pointSizeF() >= 6);
    }
    test_support::close_reports(w.get());
}

void tst_window::textBoxesAreNamedForScreenReaders()
{
    Form1 w(m_clock.source(), QDir(m_dir->path()));
    const std::pair<QLineEdit *, const char *> boxes[] = {
        {w.Text3, "停止時刻"}, {w.Text4, "経過時間"}, {w.Text5, "経過分"}, {w.Text2, "東経"},
        {w.Text6, "赤経 時"},  {w.Text7, "赤経 分"},  {w.Text9, "ポート番号"}, {w.Text1, "コマンド"},
    };
    for (const auto &[box, name] : boxes)
        QCOMPARE(box->accessibleName(), QString::fromUtf8(name));
}

void tst_window::screenReadersGetRolesAndNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("announced");
    QTest::addColumn<QString>("within");  // the name of the group it is announced in

    auto row = [](const char *name, QAccessible::Role role, const QString &announced, const QString &within) {
        QTest::newRow(name) << QString::fromLatin1(name) << int(role) << announced << within;
    };
    row("Frame6", QAccessible::Grouping, "コマンドを実行してから停止", "タイマー操作");
    row("Check1", QAccessible::CheckBox, "下記のコマンドを実行してから停止する", "コマンドを実行してから停止");
    row("Text1", QAccessible::EditableText, "コマンド", "コマンドを実行してから停止");
    row("Label11", QAccessible::StaticText, "追尾の状態", "手動操作");
    row("Label12", QAccessible::StaticText, "時刻 21:30:00", "手動操作");
    row("Label8", QAccessible::StaticText, "日付 2009/04/18", "手動操作");
    row("Label3", QAccessible::StaticText, "恒星時 11:37:00", "手動操作");
    row("Command1", QAccessible::Button, "追尾停止", "手動操作");
    row("Option3", QAccessible::RadioButton, "オブジェクトが南中後", "タイマー操作");
    row("Option9", QAccessible::RadioButton, "その他の番号", "Com Port");
    row("Text9", QAccessible::EditableText, "ポート番号", "Com Port");
    row("Option4", QAccessible::RadioButton, "望遠鏡が子午線を越えて", "望遠鏡の向き (INDI)");
    row("Text10", QAccessible::EditableText, "子午線を越えてからの分", "望遠鏡の向き (INDI)");
    row("Text11", QAccessible::EditableText, "天体の名前", "オブジェクトの位置");
    // A combo box is announced by its choice; its description says what
    // it chooses.
    row("Combo1", QAccessible::ComboBox, "当日", "オブジェクトの位置");
    row("Text12", QAccessible::EditableText, "赤緯 J2000 (度)", "オブジェクトの位置");
    row("Text13", QAccessible::EditableText, "北緯", "観測地");
    row("Combo3", QAccessible::ComboBox, "夜明けで止めない", "観測地");
    row("Text14", QAccessible::EditableText, "夜明けの太陽の高度 (度)", "観測地");
}

void tst_window::screenReadersGetRolesAndNames()
{
    QFETCH(QString, name);
    QFETCH(int, role);
    QFETCH(QString, announced);
    QFETCH(QString, within);

    auto w = loaded_window();
    QVERIFY(w);
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(w->findChild<QWidget *>(name));
    QVERIFY2(a && a->isValid(), qPrintable(name));
    QCOMPARE(int(a->role()), role);
    QCOMPARE(a->text(QAccessible::Name), announced);
    if (auto *b = qobject_cast<QAbstractButton *>(a->object()); b && b->isCheckable())
        QVERIFY(a->state().checkable && a->state().checked == b->isChecked());
    QVERIFY(a->parent());
    QCOMPARE(a->parent()->text(QAccessible::Name), within);
}

void tst_window::windowShowsTheProgramsIcon()
{
    Form1 w(m_clock.source(), QDir(m_dir->path()));
    const QImage icon = w.windowIcon().pixmap(48, 48).toImage();
    QVERIFY2(!icon.isNull(), "the icon was not drawn: is the SVG image plugin (libqt6svg6) installed?");
    QVERIFY(qAlpha(icon.pixel(24, 24)) > 0);  // drawn, not an empty square
}

// The share of a colour's light the eye sees as brightness (WCAG).
static double luminance(const QColor &c)
{
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

void tst_window::nightVisionIsRedOnBlackAndReadable()
{
    auto w = loaded_window();
    QVERIFY(w);
    w->show();
    QApplication::setActiveWindow(w.get());
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    const QColor day_ground = w->palette().color(QPalette::Window);

    // Ctrl+N from anywhere in the window, a text box included.
    w->Text2->setFocus();
    QTest::keyClick(w->Text2, Qt::Key_N, Qt::ControlModifier);
    QVERIFY(w->night_vision());
    QCOMPARE(w->Text2->text(), QStringLiteral("140"));  // nothing typed
    // Qt draws a focused box's text cursor inverted, light on the dark
    // field; the pictures below are taken with a button focused.
    w->Command4->setFocus();

    // Settled and armed (the settings locked, drawn as disabled), every
    // pixel of the window is red or black: no green or blue light beyond
    // the faint grey of the style's translucent frame lines.
    const int faint = 24;
    for (bool armed : {false, true}) {
        if (armed) {
            QTest::mouseClick(w->Command3, Qt::LeftButton);
            test_support::await_arming(*w);
        }
        QCOMPARE(w->Text1->isEnabled(), !armed);
        const QImage picture = w->grab().toImage();
        int red_pixels = 0;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x) {
                const QRgb p = picture.pixel(x, y);
                const int allowed = qMax(qRed(p) / 2 + 8, faint);
                QVERIFY2(qGreen(p) <= allowed && qBlue(p) <= allowed,
                         qPrintable(QStringLiteral("pixel %1,%2 is %3").arg(x).arg(y).arg(QColor(p).name())));
                red_pixels += qRed(p) > 128;
            }
        QVERIFY(red_pixels > 500);  // the texts are there
    }
    // The displays: text against its ground at least 4.5 to 1.
    for (QLabel *l : {w->Label1, w->Label3, w->Label8, w->Label11, w->Label12}) {
        const double text = luminance(l->palette().color(QPalette::WindowText));
        const double ground = luminance(l->palette().color(QPalette::Window));
        QVERIFY2((text + 0.05) / (ground + 0.05) >= 4.5, qPrintable(l->objectName()));
    }

    QTest::keyClick(w.get(), Qt::Key_N, Qt::ControlModifier);
    QVERIFY(!w->night_vision());
    QCOMPARE(w->palette().color(QPalette::Window), day_ground);
}

void tst_window::messageBoxesTakeTheWindowsFontAndColours()
{
    auto w = loaded_window();
    QVERIFY(w);
    w->show();
    w->set_night_vision(true);
    QVERIFY(QDir(m_dir->path()).mkdir(settings_file_name));  // the save fails
    QTest::mouseClick(w->Command4, Qt::LeftButton);
    const auto reports = test_support::open_reports(w.get());
    QCOMPARE(reports.size(), 1);
    auto *text = reports[0]->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
    QVERIFY(text);
    QCOMPARE(QFontInfo(text->font()).family(), QFontInfo(w->font()).family());
    QCOMPARE(text->palette().color(QPalette::WindowText), w->palette().color(QPalette::WindowText));
    QCOMPARE(reports[0]->palette().color(QPalette::Window), QColor(Qt::black));
    test_support::close_reports(w.get());
}

// Scrolling the window with the wheel over a choice box leaves the choice
// as it was; a box the user is in turns with the wheel.
void tst_window::wheelTurnsOnlyAFocusedChoice_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("epoch") << QStringLiteral("Combo1");
    QTest::newRow("dawn") << QStringLiteral("Combo3");
}

void tst_window::wheelTurnsOnlyAFocusedChoice()
{
    QFETCH(QString, name);
    auto w = loaded_window();
    QVERIFY(w);
    w->show();
    QApplication::setActiveWindow(w.get());
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    auto *box = w->findChild<QComboBox *>(name);
    QVERIFY(box);
    auto wheel = [box] {
        const QPointF at(box->width() / 2.0, box->height() / 2.0);
        QWheelEvent down(at, box->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                         Qt::NoScrollPhase, false);
        QApplication::sendEvent(box, &down);
    };
    w->Command4->setFocus();
    wheel();
    QCOMPARE(box->currentIndex(), 0);
    QVERIFY(!box->hasFocus());  // the wheel gives no focus either
    box->setFocus();
    wheel();
    QCOMPARE(box->currentIndex(), 1);
}

void tst_window::lockedBoxesShowTheStartOfTheirText()
{
    auto w = loaded_window();
    QVERIFY(w);
    const QString command = QStringLiteral("/home/observer/scripts/close-the-dome-and-park-the-camera.sh --wait 30");
    w->Text1->setText(command);
    QCOMPARE(w->Text1->cursorPosition(), command.size());  // typed: the end shows
    QTest::mouseClick(w->Command3, Qt::LeftButton);         // arm
    test_support::await_arming(*w);
    QVERIFY(!w->Text1->isEnabled());
    QCOMPARE(w->Text1->cursorPosition(), 0);

    // A command line loaded from the file shows its start too.
    config_record c = w->config();
    c.command_line = command;
    w->fill_window(c);
    QCOMPARE(w->Text1->cursorPosition(), 0);
}

void tst_window::startUp_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("selected");  // the options selected, in order

    QTest::newRow("no file: the defaults") << QByteArray() << "Option3 Option6";
    QTest::newRow("transit and other port")
        << QByteArray("2\r\n00:00\r\n1\r\n30\r\n140\r\n5\r\n35\r\n4\r\n7\r\n0\r\nx\r\n") << "Option2 Option9";
    QTest::newRow("the telescope's hour angle")
        << QByteArray("4\r\n00:00\r\n1\r\n30\r\n140\r\n0\r\n0\r\n1\r\n3\r\n0\r\nx\r\n\r\n\r\n\r\n30\r\n0\r\n")
        << "Option4 Option6";
    QTest::newRow("mode 7 selects no stop mode")
        << QByteArray("7\r\n00:00\r\n1\r\n30\r\n140\r\n0\r\n0\r\n2\r\n3\r\n0\r\nx\r\n") << "Option7";
    QTest::newRow("port choice 3 selects no port")
        << QByteArray("1\r\n21:30\r\n1\r\n30\r\n140\r\n0\r\n0\r\n3\r\n3\r\n0\r\nx\r\n") << "Option1";
}

void tst_window::startUp()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, selected);
    auto w = loaded_window(file);
    QVERIFY(w);
    QStringList on;
    for (QRadioButton *o : {w->Option1, w->Option2, w->Option3, w->Option4, w->Option6, w->Option7, w->Option9})
        if (o->isChecked())
            on << o->objectName();
    QCOMPARE(on.join(QLatin1Char(' ')), selected);
    // The first tick has run: no display starts empty.
    for (QLabel *l : {w->Label1, w->Label3, w->Label8, w->Label12})
        QVERIFY2(!l->text().isEmpty(), qPrintable(l->objectName()));
    QVERIFY(w->Label11->text().isEmpty());
}

namespace {

// xdotool on the given X display: its output, or nothing with ok false.
QByteArray xdotool(const QString &display, const QStringList &args, bool *ok = nullptr)
{
    QProcess x;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    x.setProcessEnvironment(env);
    x.start(QStringLiteral("xdotool"), args);
    const bool done = x.waitForFinished(10000) && x.exitStatus() == QProcess::NormalExit && x.exitCode() == 0;
    if (ok)
        *ok = done;
    return done ? x.readAllStandardOutput().trimmed() : QByteArray();
}

}  // namespace

// The real program, started in a folder whose pavlune.ini is bad, on a real
// X server: it says why on standard error and in a box, shows no window of
// its own, and ends with status 1 once the box is closed.
void tst_window::badFileEndsTheProgramWithoutAWindow()
{
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        QSKIP("needs Xvfb and xdotool (packages xvfb, xdotool)");
    QFile f(QDir(m_dir->path()).absoluteFilePath(settings_file_name));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("3\r\n00:00\r\n1\r\n30\r\nnorth\r\n0\r\n0\r\n1\r\n3\r\n0\r\nx\r\n");
    f.close();

    QProcess server;
    const QString display = test_support::start_x_server(server, QStringLiteral("640x480x24"));
    QVERIFY(!display.isEmpty());
    auto stop_server = qScopeGuard([&] {
        server.terminate();
        server.waitForFinished();
    });

    QProcess program;
    program.setWorkingDirectory(m_dir->path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Under AddressSanitizer: the X keyboard library (libxkbcommon-x11) hands
    // strndup a string without its end, which the strict string checks
    // count as an overflow; the program's own code is checked all the same.
    if (env.contains(QStringLiteral("ASAN_OPTIONS")))
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":strict_string_checks=0"));
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(PAVLUNE_EXE), {});
    QVERIFY(program.waitForStarted());
    auto stop_program = qScopeGuard([&] {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished();
        }
    });

    // The box, titled Pavlune, waits for the user.
    QByteArray box;
    QByteArray said;  // on standard error
    const QDeadlineTimer patience(60000);
    while (box.isEmpty() && !patience.hasExpired() && program.state() == QProcess::Running) {
        QTest::qWait(100);
        said += program.readAllStandardError();
        box = xdotool(display, {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                QStringLiteral("^Pavlune$")});
    }
    QVERIFY2(!box.isEmpty(), said.constData());
    QCOMPARE(program.state(), QProcess::Running);
    // No window of the program's own was made, shown or not.
    bool found = true;
    xdotool(display, {QStringLiteral("search"), QStringLiteral("--name"), QStringLiteral("Pavlune Ver")}, &found);
    QVERIFY2(!found, "the main window was made");

    // The user presses Enter on the box: the program ends, with status 1.
    const QString box_id = QString::fromLatin1(box.split('\n').first());
    bool pressed = false;
    xdotool(display, {QStringLiteral("windowfocus"), QStringLiteral("--sync"), box_id, QStringLiteral("key"),
                      QStringLiteral("Return")},
            &pressed);
    QVERIFY(pressed);
    QVERIFY(program.waitForFinished(30000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 1);
    said += program.readAllStandardError();
    const QString message = QString::fromUtf8(said);
    QVERIFY2(message.contains(QStringLiteral("5 行目")) && message.contains(QStringLiteral("north"))
                 && message.contains(f.fileName()),
             qPrintable(message));
}

void tst_window::numbersTheWindowHasNoChoiceForSurviveASave()
{
    // A mode of 7, port 3 (COM3 itself) and a check box's 2, as another
    // program or an old version may have written them: the window selects
    // nothing for them, and a save that touches none of them writes the
    // file back byte for byte.
    const QByteArray file("7\r\n21:45\r\n1\r\n30\r\n139.5\r\n5\r\n35\r\n3\r\n12\r\n2\r\necho hi\r\n"
                          "\r\n\r\n\r\n0\r\n2\r\n");
    auto w = loaded_window(file);
    QVERIFY(w);
    QVERIFY(!w->Option1->isChecked() && !w->Option2->isChecked() && !w->Option3->isChecked() && !w->Option4->isChecked());
    QVERIFY(!w->Option6->isChecked() && !w->Option7->isChecked() && !w->Option9->isChecked());
    QVERIFY(!w->Check1->isChecked() && !w->Check2->isChecked());
    QTest::mouseClick(w->Command4, Qt::LeftButton);
    QVERIFY(test_support::open_reports(w.get()).isEmpty());
    QFile saved(QDir(m_dir->path()).absoluteFilePath(settings_file_name));
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), file);

    // Ticked by hand, the box's line is 1; unticked again, 0.
    for (const QByteArray &line : {QByteArray("1\r"), QByteArray("0\r")}) {
        QTest::mouseClick(w->Check1, Qt::LeftButton);
        QTest::mouseClick(w->Command4, Qt::LeftButton);
        saved.close();
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll().split('\n').value(9), line);
    }
}

void tst_window::saveThenRestartRestoresEveryControl()
{
    auto w = loaded_window();
    QVERIFY(w);
    QTest::mouseClick(w->Option1, Qt::LeftButton);
    w->Text3->setText(QStringLiteral("23:05"));
    w->Text5->setText(QStringLiteral("45.5"));
    w->Text2->setText(QStringLiteral("135.25e"));  // read as 135.25, shown back as 135.25
    w->Text6->setText(QStringLiteral("18"));
    w->Text7->setText(QStringLiteral("36"));
    QTest::mouseClick(w->Option9, Qt::LeftButton);
    w->Text9->setText(QStringLiteral("12"));
    w->Text4->setText(QString(400, QLatin1Char('9')));  // more than a double holds
    QTest::mouseClick(w->Check1, Qt::LeftButton);
    w->Text1->setText(QStringLiteral("\"/opt/観測 scripts/close dome.sh\" --now, fast"));
    QTest::mouseClick(w->Command4, Qt::LeftButton);
    QVERIFY(test_support::open_reports(w.get()).isEmpty());

    auto again = loaded_window();
    QVERIFY(again);
    QVERIFY(again->Option1->isChecked() && !again->Option2->isChecked() && !again->Option3->isChecked());
    QCOMPARE(again->Text3->text(), QStringLiteral("23:05"));
    QCOMPARE(again->config().elapsed_hours, std::numeric_limits<double>::max());
    QCOMPARE(again->Text5->text(), QStringLiteral("45.5"));
    QCOMPARE(again->Text2->text(), QStringLiteral("135.25"));
    QCOMPARE(again->Text6->text(), QStringLiteral("18"));
    QCOMPARE(again->Text7->text(), QStringLiteral("36"));
    QVERIFY(again->Option9->isChecked() && !again->Option6->isChecked() && !again->Option7->isChecked());
    QCOMPARE(again->Text9->text(), QStringLiteral("12"));
    QVERIFY(again->Check1->isChecked());
    QCOMPARE(again->Text1->text(), QStringLiteral("\"/opt/観測 scripts/close dome.sh\" --now, fast"));
    QCOMPARE(again->config(), w->config());
}

void tst_window::typedNumbersReadAsTheirAsciiForms_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<double>("value");  // as saved

    QTest::newRow("longitude, full-width") << "Text2" << "１３９．７４" << 139.74;
    QTest::newRow("west longitude, full-width minus") << "Text2" << "－７５．５" << -75.5;
    QTest::newRow("RA hours, full-width") << "Text6" << "５" << 5.0;
    QTest::newRow("RA minutes, full-width") << "Text7" << "３５" << 35.0;
    QTest::newRow("elapsed hours after an ideographic blank") << "Text4" << "\u3000２" << 2.0;
    QTest::newRow("elapsed minutes, full-width") << "Text5" << "４５" << 45.0;
    QTest::newRow("port number, full-width") << "Text9" << "１２" << 12.0;
    QTest::newRow("longitude in degrees, minutes, seconds") << "Text2" << "139 45" << 139.75;
}

void tst_window::typedNumbersReadAsTheirAsciiForms()
{
    QFETCH(QString, box);
    QFETCH(QString, typed);
    QFETCH(double, value);
    auto w = loaded_window();
    QVERIFY(w);
    w->findChild<QLineEdit *>(box)->setText(typed);
    QTest::mouseClick(w->Command4, Qt::LeftButton);
    QVERIFY(test_support::open_reports(w.get()).isEmpty());

    const settings_read saved = read_settings(QDir(m_dir->path()));
    QVERIFY2(saved.ok(), qPrintable(saved.error));
    const std::pair<const char *, double> fields[] = {
        {"Text2", saved.record.longitude_east}, {"Text6", saved.record.ra_hours},
        {"Text7", saved.record.ra_minutes},     {"Text4", saved.record.elapsed_hours},
        {"Text5", saved.record.elapsed_minutes}, {"Text9", saved.record.other_port},
    };
    for (const auto &[name, field] : fields)
        if (box == QLatin1String(name))
            QCOMPARE(field, value);
}

void tst_window::textBoxesHoldOneLine()
{
    auto w = loaded_window();
    QVERIFY(w);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    // Pasted from a note with line breaks, or typed with Ctrl+Enter.
    QGuiApplication::clipboard()->setText(QStringLiteral("1\r\n2\n3\r4"));
    const QList<QLineEdit *> boxes = w->findChildren<QLineEdit *>();
    QCOMPARE(boxes.size(), 14);
    for (QLineEdit *box : boxes) {
        // The declination box takes text while right ascensions are typed
        // for J2000; back to 当日 after it, the boxes are read as typed.
        // The dawn's altitude likewise while it is chosen by altitude.
        w->Combo1->setCurrentIndex(box == w->Text12 ? 1 : 0);
        w->Combo3->setCurrentIndex(box == w->Text14 ? 4 : 0);
        box->clear();
        box->setFocus();
        QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(box->text(), QStringLiteral("1 2 3 4"));
    }
    w->Text3->setText(QStringLiteral("21:30\n"));
    QCOMPARE(w->Text3->text(), QStringLiteral("21:30 "));
    // Four numbers are no longitude, and saving would refuse them; nor a
    // latitude: the box is left empty, the latitude unknown.
    w->Text2->setText(QStringLiteral("1 2 3"));
    w->Text13->clear();
    // Nor four numbers a grace delay: it is set back to its default, and
    // the file keeps its length.
    w->Text15->setText(QStringLiteral("60"));

    // Saved, every value keeps its line.
    QTest::mouseClick(w->Command4, Qt::LeftButton);
    QVERIFY(test_support::open_reports(w.get()).isEmpty());
    QFile f(QDir(m_dir->path()).absoluteFilePath(settings_file_name));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    // The limit box holds 1 now: lines 15 and 16 keep it.
    QCOMPARE(bytes.count('\n'), 16);
    auto again = loaded_window();
    QVERIFY(again);
    QCOMPARE(again->Text1->text(), QStringLiteral("1 2 3 4"));
    QCOMPARE(again->config(), w->config());
}

void tst_window::optionGroupsStayExclusiveAcrossContainers_data()
{
    QTest::addColumn<QStringList>("clicks");
    QTest::addColumn<QString>("selected");
    QTest::newRow("transit, then after transit") << QStringList{"Option2", "Option3"} << "Option3 Option6";
    QTest::newRow("after transit, then clock time") << QStringList{"Option3", "Option1"} << "Option1 Option6";
    QTest::newRow("a selected option stays selected") << QStringList{"Option2", "Option2"} << "Option2 Option6";
    QTest::newRow("other port, then Com2") << QStringList{"Option9", "Option7"} << "Option3 Option7";
    QTest::newRow("Com1 clicked again") << QStringList{"Option6"} << "Option3 Option6";
    QTest::newRow("groups do not touch each other") << QStringList{"Option1", "Option9"} << "Option1 Option9";
    QTest::newRow("the telescope's hour angle, in its own frame") << QStringList{"Option2", "Option4"} << "Option4 Option6";
    QTest::newRow("and back to a transit") << QStringList{"Option4", "Option2"} << "Option2 Option6";
}

void tst_window::optionGroupsStayExclusiveAcrossContainers()
{
    QFETCH(QStringList, clicks);
    QFETCH(QString, selected);
    auto w = loaded_window();
    QVERIFY(w);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    for (const QString &name : clicks)
        QTest::mouseClick(w->findChild<QRadioButton *>(name), Qt::LeftButton);
    QStringList on;
    for (QRadioButton *o : {w->Option1, w->Option2, w->Option3, w->Option4, w->Option6, w->Option7, w->Option9})
        if (o->isChecked())
            on << o->objectName();
    QCOMPARE(on.join(QLatin1Char(' ')), selected);
}

void tst_window::optionGroupsStayExclusiveThroughAccessibility_data()
{
    QTest::addColumn<QStringList>("toggles");
    QTest::addColumn<QString>("selected");
    QTest::newRow("transit") << QStringList{"Option2"} << "Option2 Option6";
    QTest::newRow("clock time, then after transit") << QStringList{"Option1", "Option3"} << "Option3 Option6";
    QTest::newRow("a selected option stays selected") << QStringList{"Option3"} << "Option3 Option6";
    QTest::newRow("other port") << QStringList{"Option9"} << "Option3 Option9";
    QTest::newRow("Com2, then Com1") << QStringList{"Option7", "Option6"} << "Option3 Option6";
}

// A screen reader selects an option through its "toggle" action, which
// raises no click: the groups must stay exclusive all the same, and the
// options must be told to it as radio buttons.
void tst_window::optionGroupsStayExclusiveThroughAccessibility()
{
    QFETCH(QStringList, toggles);
    QFETCH(QString, selected);
    auto w = loaded_window();
    QVERIFY(w);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    for (QRadioButton *o : {w->Option1, w->Option2, w->Option3, w->Option6, w->Option7, w->Option9}) {
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(o);
        QVERIFY(a);
        QCOMPARE(a->role(), QAccessible::RadioButton);
    }
    for (const QString &name : toggles) {
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(w->findChild<QRadioButton *>(name));
        QVERIFY(a && a->actionInterface());
        QVERIFY(a->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
        a->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    }
    QStringList on;
    for (QRadioButton *o : {w->Option1, w->Option2, w->Option3, w->Option4, w->Option6, w->Option7, w->Option9})
        if (o->isChecked())
            on << o->objectName();
    QCOMPARE(on.join(QLatin1Char(' ')), selected);

    // What is saved is what is shown.
    QTest::mouseClick(w->Command4, Qt::LeftButton);
    const settings_read saved = read_settings(QDir(m_dir->path()));
    QVERIFY2(saved.ok(), qPrintable(saved.error));
    QCOMPARE(saved.record.stop_mode, w->selected_stop_mode());
}

void tst_window::tickShowsTheSetInstant()
{
    auto w = loaded_window();
    QVERIFY(w);
    m_clock.set_local(2000, 1, 1, 9, 0, 0, 400);
    w->Timer1_Timer();
    QCOMPARE(w->Label12->text(), QStringLiteral("09:00:00"));
    QCOMPARE(w->Label8->text(), QStringLiteral("2000/01/01"));
    QCOMPARE(w->Label1->text(), QStringLiteral("ﾕﾘｳｽ日 2451544.50000"));
    // Longitude 140 from the defaults: 06:39:52 at Greenwich plus 9 h 20 m.
    QCOMPARE(w->Label3->text(), QStringLiteral("恒星時 15:59:52"));
}

void tst_window::longitudeCountsOnlyOnceApplied()
{
    auto w = loaded_window();
    QVERIFY(w);
    m_clock.set_local(2009, 4, 18, 21, 30, 0);
    w->Timer1_Timer();
    QCOMPARE(w->Label3->text(), QStringLiteral("恒星時 11:37:00"));
    w->Text2->setText(QStringLiteral("0"));
    w->Timer1_Timer();
    QCOMPARE(w->Label3->text(), QStringLiteral("恒星時 11:37:00"));
    w->apply_config();
    w->Timer1_Timer();
    QCOMPARE(w->Label3->text(), QStringLiteral("恒星時 02:17:00"));
}

void tst_window::longitudeInDegreesAndMinutesIsSavedAndBadOnesAreRefused()
{
    auto w = loaded_window();
    QVERIFY(w);
    w->show();
    const QString ini = QDir(m_dir->path()).absoluteFilePath(settings_file_name);
    // 139度44分 is 139.733… degrees, in the file as a decimal number and
    // in the sidereal time: not 139, which puts a transit 3 minutes off.
    w->Text2->setText(QStringLiteral("１３９度４４分"));
    QTest::mouseClick(w->Command4, Qt::LeftButton);
    QVERIFY(test_support::open_reports(w.get()).isEmpty());
    const settings_read saved = read_settings(QDir(m_dir->path()));
    QVERIFY(std::abs(saved.record.longitude_east - (139 + 44 / 60.0)) < 1e-9);
    QFile f(ini);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray before = f.readAll();
    QCOMPARE(before.split('\n').at(4), QByteArray("139.733333333\r"));  // to the nanodegree
    f.close();

    // After a restart the box shows it as it was typed, whole, and a save
    // leaves the file as it was.
    {
        auto again = loaded_window();
        QVERIFY(again);
        again->show();
        QVERIFY(QTest::qWaitForWindowExposed(again.get()));
        QCOMPARE(again->Text2->text(), QStringLiteral("139度44分"));
        QTest::mouseClick(again->Command4, Qt::LeftButton);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), before);
        f.close();
    }

    // Run together, the same digits are 13944 degrees: refused at saving,
    // naming the field, and the file keeps the good value.
    w->Text2->setText(QStringLiteral("13944"));
    QTest::mouseClick(w->Command4, Qt::LeftButton);
    auto reports = test_support::open_reports(w.get());
    QCOMPARE(reports.size(), 1);
    QVERIFY2(reports[0]->text().contains(QStringLiteral("観測地の東経「13944」")), qPrintable(reports[0]->text()));
    test_support::close_reports(w.get());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), before);
    QVERIFY(std::abs(w->config().longitude_east - (139 + 44 / 60.0)) < 1e-9);
}

void tst_window::longitudeThatIsNoAngleIsNotSaved_data()
{
    QTest::addColumn<QString>("typed");
    // A word was once saved as 0 degrees, putting every transit hours off.
    QTest::newRow("a word is refused, not saved as 0") << "abc";
    QTest::newRow("sixty minutes") << "139 60";
    QTest::newRow("four numbers") << "1 2 3 4";
}

void tst_window::longitudeThatIsNoAngleIsNotSaved()
{
    QFETCH(QString, typed);
    auto w = loaded_window();
    QVERIFY(w);
    w->Text2->setText(QStringLiteral("139.74"));
    QTest::mouseClick(w->Command4, Qt::LeftButton);
    QFile f(QDir(m_dir->path()).absoluteFilePath(settings_file_name));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray before = f.readAll();
    f.close();
    w->Text2->setText(typed);
    QTest::mouseClick(w->Command4, Qt::LeftButton);
    const auto reports = test_support::open_reports(w.get());
    QCOMPARE(reports.size(), 1);
    QVERIFY2(reports[0]->text().startsWith(QStringLiteral("設定を保存できません。")), qPrintable(reports[0]->text()));
    QVERIFY2(reports[0]->text().contains(QStringLiteral("観測地の東経「%1」").arg(typed)), qPrintable(reports[0]->text()));
    test_support::close_reports(w.get());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), before);
}

// The latitude and the dawn go to lines 20 and 21 of pavlune.ini at 設定保存,
// the first eleven lines as they were, and come back into their boxes at the
// next start; what is no latitude or altitude is refused, naming the field,
// and the file stays as it was.
void tst_window::graceDelayIsSavedAndComesBack_data()
{
    QTest::addColumn<QString>("typed");    // in Text15
    QTest::addColumn<int>("seconds");      // read back from the file
    QTest::addColumn<QString>("refusal");  // a part of the refusal; empty when saved
    QTest::newRow("seconds") << "90" << 90 << "";
    QTest::newRow("full-width digits") << "１２０" << 120 << "";
    QTest::newRow("no delay at all") << "0" << 0 << "";
    QTest::newRow("part of a second") << "1.5" << 0 << "危険の猶予「1.5」";
    QTest::newRow("below nothing") << "-1" << 0 << "危険の猶予「-1」";
}

// With a safety command in the file, the sky's row shows its grace delay;
// 設定保存 keeps what is typed there on line 25, the command on line 23, and
// a restart shows it again; a delay that is no whole number of seconds is
// refused naming the field, the file left as it was.
void tst_window::graceDelayIsSavedAndComesBack()
{
    QFETCH(QString, typed);
    QFETCH(int, seconds);
    QFETCH(QString, refusal);
    config_record c;
    c.safety_command = QStringLiteral("/usr/local/bin/rain --sensor 1");
    auto w = loaded_window(settings_bytes(c));
    QVERIFY(w);
    QVERIFY(w->Text15->isVisibleTo(w.get()));
    QCOMPARE(w->Text15->text(), QStringLiteral("60"));
    QFile f(QDir(m_dir->path()).absoluteFilePath(settings_file_name));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray before = f.readAll();
    f.close();
    w->Text15->setText(typed);
    QTest::mouseClick(w->Command4, Qt::LeftButton);
    const auto reports = test_support::open_reports(w.get());
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray saved = f.readAll();
    f.close();
    if (!refusal.isEmpty()) {
        QCOMPARE(reports.size(), 1);
        QVERIFY2(reports[0]->text().contains(refusal), qPrintable(reports[0]->text()));
        test_support::close_reports(w.get());
        QCOMPARE(saved, before);
        return;
    }
    QVERIFY(reports.isEmpty());
    const settings_read read = read_settings(QDir(m_dir->path()));
    QVERIFY2(read.ok(), qPrintable(read.error));
    QCOMPARE(read.record.unsafe_delay_s, seconds);
    QCOMPARE(read.record.safety_command, c.safety_command);
    auto again = loaded_window();
    QVERIFY(again);
    QCOMPARE(again->Text15->text(), QString::number(seconds));
}

void tst_window::latitudeAndDawnAreSavedAndComeBack_data()
{
    QTest::addColumn<QString>("latitude");  // typed in Text13
    QTest::addColumn<int>("dawn");          // Combo3's choice
    QTest::addColumn<QString>("altitude");  // typed in Text14
    QTest::addColumn<double>("north");      // read back from the file; NaN: unknown
    QTest::addColumn<double>("sun");        // the dawn's altitude read back; NaN: none
    QTest::addColumn<QString>("shown");     // Text13 after a restart
    QTest::addColumn<QString>("refusal");   // a part of the refusal; empty when saved
    const double none = std::nan("");
    QTest::newRow("full-width degrees and minutes, nautical")
        << "３５度４０分" << 2 << "" << 35 + 40 / 60.0 << -12.0 << "35度40分" << "";
    QTest::newRow("the south, an altitude typed") << "南緯33.9" << 4 << "-10.5" << -33.9 << -10.5 << "-33.9" << "";
    QTest::newRow("a latitude without a dawn") << "35.68" << 0 << "" << 35.68 << none << "35.68" << "";
    QTest::newRow("beyond the pole") << "91" << 0 << "" << none << none << "" << "観測地の北緯「91」";
    QTest::newRow("an altitude that is no number") << "35" << 4 << "abc" << none << none << "" << "夜明けの太陽の高度「abc」";
}

void tst_window::latitudeAndDawnAreSavedAndComeBack()
{
    QFETCH(QString, latitude);
    QFETCH(int, dawn);
    QFETCH(QString, altitude);
    QFETCH(double, north);
    QFETCH(double, sun);
    QFETCH(QString, shown);
    QFETCH(QString, refusal);
    // The mount on a terminal of the test's own: the machine's built-in
    // port may be held by another test at the moment of arming.
    test_support::pseudo_terminal mount;
    QVERIFY(mount.ok());
    QVERIFY(mount.link_as_port(QDir(m_dir->path()), 1));
    auto w = loaded_window();
    QVERIFY(w);
    QTest::mouseClick(w->Command4, Qt::LeftButton);  // the file as the window starts
    QFile f(QDir(m_dir->path()).absoluteFilePath(settings_file_name));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray before = f.readAll();
    f.close();
    QCOMPARE(before.count('\n'), 11);

    w->Text13->setText(latitude);
    w->Combo3->setCurrentIndex(dawn);
    QCOMPARE(w->Text14->isEnabled(), dawn == 4);
    w->Text14->setText(altitude);
    QTest::mouseClick(w->Command4, Qt::LeftButton);
    const auto reports = test_support::open_reports(w.get());
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray saved = f.readAll();
    f.close();
    if (!refusal.isEmpty()) {
        QCOMPARE(reports.size(), 1);
        QVERIFY2(reports[0]->text().startsWith(QStringLiteral("設定を保存できません。")), qPrintable(reports[0]->text()));
        QVERIFY2(reports[0]->text().contains(refusal), qPrintable(reports[0]->text()));
        test_support::close_reports(w.get());
        QCOMPARE(saved, before);
        return;
    }
    QVERIFY(reports.isEmpty());
    QCOMPARE(saved.left(before.size()), before);  // the eleven lines as they were
    const settings_read read = read_settings(QDir(m_dir->path()));
    QVERIFY2(read.ok(), qPrintable(read.error));
    QCOMPARE(read.record.latitude_north.has_value(), true);
    QVERIFY(std::abs(*read.record.latitude_north - north) < 1e-9);
    QCOMPARE(read.record.dawn_altitude, std::isnan(sun) ? std::nullopt : std::optional<double>(sun));

    auto again = loaded_window();
    QVERIFY(again);
    QCOMPARE(again->Text13->text(), shown);
    QCOMPARE(again->Combo3->currentIndex(), dawn);
    QCOMPARE(again->Text14->isEnabled(), dawn == 4);
    QCOMPARE(again->config(), w->config());
    // Armed, they are locked with the other settings.
    QTest::mouseClick(again->Command3, Qt::LeftButton);
    test_support::await_arming(*again);
    QVERIFY(again->view().armed);
    for (QWidget *box : {static_cast<QWidget *>(again->Text13), static_cast<QWidget *>(again->Combo3),
                         static_cast<QWidget *>(again->Text14)})
        QVERIFY2(!box->isEnabled(), qPrintable(box->objectName()));
}

// --latitude and --dawn fill the boxes over the file's lines 20 and 21.
void tst_window::latitudeAndDawnOptionsCountOverTheFile()
{
    config_record file;
    file.latitude_north = 10;
    file.dawn_altitude = -6;
    QCOMPARE(write_settings(QDir(m_dir->path()), file), QString());
    Form1 w(m_clock.source(), QDir(m_dir->path()));
    w.set_site_option({35.68, std::optional<double>()});  // --latitude 35.68 --dawn off
    QCOMPARE(w.Form_Load(), QString());
    QCOMPARE(w.Text13->text(), QStringLiteral("35.68"));
    QCOMPARE(w.Combo3->currentIndex(), 0);
    QVERIFY(!w.Text14->isEnabled());
}

void tst_window::ticksFollowTheClocksHalfSeconds_data()
{
    QTest::addColumn<int>("ms_into_second");
    QTest::addColumn<int>("delay");
    QTest::newRow("on the second") << 0 << 503;
    QTest::newRow("a quarter in") << 250 << 253;
    QTest::newRow("just before the half") << 499 << 4;
    QTest::newRow("just after the half") << 502 << 501;
    QTest::newRow("late in the second") << 900 << 103;
}

void tst_window::ticksFollowTheClocksHalfSeconds()
{
    QFETCH(int, ms_into_second);
    QFETCH(int, delay);
    m_clock.set_local(2024, 6, 1, 12, 0, 0, ms_into_second);
    auto w = loaded_window();  // runs the first tick and plans the next
    QVERIFY(w);
    QVERIFY(w->Timer1->isActive() && w->Timer1->isSingleShot());
    QCOMPARE(w->Timer1->interval(), delay);
}

void tst_window::failedSaveKeepsWindowAndClockRunning()
{
    auto w = loaded_window();
    QVERIFY(w);
    w->show();
    // A folder standing where the file goes.
    QVERIFY(QDir(m_dir->path()).mkdir(settings_file_name));
    w->Text1->setText(QStringLiteral("typed, not yet saved"));
    QTest::mouseClick(w->Command4, Qt::LeftButton);
    const auto reports = test_support::open_reports(w.get());
    QCOMPARE(reports.size(), 1);
    QVERIFY2(reports[0]->text().contains(QDir(m_dir->path()).absoluteFilePath(settings_file_name)),
             qPrintable(reports[0]->text()));
    QCOMPARE(w->Text1->text(), QStringLiteral("typed, not yet saved"));
    QVERIFY(w->isVisible());

    // The box is open; the clock goes on.
    const QString shown = w->Label12->text();
    m_clock.advance_ms(2000);
    QTRY_VERIFY_WITH_TIMEOUT(w->Label12->text() != shown, 2000);
    test_support::close_reports(w.get());
}

QTEST_MAIN(tst_window)
#include "tst_window.moc"
