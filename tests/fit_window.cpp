// Opens the real window on the display it is given (QT_SCALE_FACTOR as
// the test sets it) in the folder it is started in, brings it into the
// state named by its first argument, and says, one line each, where the
// window lies, whether every control can be brought into sight (by the
// Tab key for those that take the focus, the window scrolling to them; by
// scrolling for the rest) and whether every label and frame title shows
// its text whole. A second argument names a PNG file the window is saved
// to. Ends with status 0 when all is well, 1 otherwise.
//
// The states the night tells the window of (a mount that confirmed, one
// that would not stop, a port unplugged, pointing lost, the limits listed,
// the sky unsafe) come through the night's own signals, with the words the night says
// then; the window is what is looked at. An object is chosen by typing its
// name, and a window on an INDI server connects to the device there.
#include "mount/tracking_link.h"
#include "ui/form1.h"
#include "window_fixture.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QGroupBox>
#include <QInputMethodEvent>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <cstdio>

using namespace pavlune;

namespace {

QString rect_text(const QRect &r)
{
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// The control's place on the screen, and whether all of it shows: inside
// the screen and inside the part of the window's sheet that is in view.
bool in_sight(const Form1 &w, QWidget *c, QString *where)
{
    const QRect on_screen(c->mapToGlobal(QPoint(0, 0)), c->size());
    const QRect view(w.Scroll->viewport()->mapToGlobal(QPoint(0, 0)), w.Scroll->viewport()->size());
    const QRect screen = w.screen()->geometry();
    *where = rect_text(on_screen) + QStringLiteral(" in view ") + rect_text(view);
    return c->isVisible() && screen.contains(on_screen) && view.contains(on_screen);
}

void settle(int ms = 100)
{
    QTest::qWait(ms);
    QCoreApplication::processEvents();
}

// Brings the window into the state named; false when it could not.
bool bring_into(Form1 &w, const QString &state)
{
    night_core *night = w.core();
    if (state == QLatin1String("opened"))
        return true;
    if (state != QLatin1String("indi"))
        w.Timer1->stop();  // what the night said stays said
    if (state == QLatin1String("tracking confirmed")) {
        emit night->tracking_status(mount_state::tracking, true);
    } else if (state == QLatin1String("stopped confirmed")) {
        emit night->tracking_status(mount_state::stopped, true);
    } else if (state == QLatin1String("stuck")) {
        emit night->tracking_status(mount_state::tracking, false);
        emit night->port_checked(QStringLiteral("ポート COM1 (/dev/ttyUSB0) の架台が確認しません: "
                                                "架台は追尾を続けています (追尾モード 2 赤道儀・北)。"));
        night_display d;
        d.status = QStringLiteral("自動停止できず 21:30:00");
        emit night->display_changed(d);
    } else if (state == QLatin1String("unplugged")) {
        emit night->port_checked(QStringLiteral("ポート COM1 (com1 のリンクがなくなりました) がなくなりました: "
                                                "com1 のリンクがなくなりました。アダプターを差し直すか、リンクを作り直してください。"));
    } else if (state == QLatin1String("pointing lost")) {
        night_view v = w.view();
        v.armed = true;
        emit night->view_changed(v);
        night_display d;
        d.status = QStringLiteral("停止まで 1:02:03 (22:32 JST) (望遠鏡の向きがわかりません。最後の向きから)");
        emit night->display_changed(d);
        emit night->pointing_shown({QStringLiteral("望遠鏡の向き不明 (最後の報告は 1234 秒前)\n緯度が架台と違います\n"
                                                   "経度が架台と違います"),
                                    QString(), true});
    } else if (state == QLatin1String("limits")) {
        night_view v = w.view();
        v.armed = true;
        emit night->view_changed(v);
        night_display d;
        d.status = QStringLiteral("停止まで 10:02:03 (04:32 JST)");
        d.limits = QStringLiteral("◎南中後 1時間30分 04:32:00 JST、夜明け 天文薄明 (-18°) 05:11:36 JST");
        emit night->display_changed(d);
    } else if (state == QLatin1String("sky")) {
        // Armed, the sky unsafe with a long reason: two monitors, lights of
        // one and the other lost, its delay counting down.
        night_view v = w.view();
        v.armed = true;
        emit night->view_changed(v);
        night_display d;
        d.status = QStringLiteral("停止まで 10:02:03 (04:32 JST)");
        d.sky = QStringLiteral("空: 危険 Rain: Alert, Wind: Busy、安全確認コマンドが 3 回続けて答えません "
                               "(最後: 30 秒たっても終わらないので止めました) (あと 45 秒で停止)");
        d.sky_tooltip = QStringLiteral("空の監視: 気象装置 Weather Simulator@localhost:7624、安全確認コマンド /usr/local/bin/rain (30 秒ごと)");
        d.sky_alert = true;
        emit night->display_changed(d);
    } else if (state == QLatin1String("object")) {
        // The name typed, its candidates listed (the list shows whole
        // names), then chosen; the site's latitude typed first.
        w.Text13->setText(QStringLiteral("35.7"));
        w.Text11->setFocus();
        // Typed as an input method hands Japanese text over.
        QInputMethodEvent typed;
        typed.setCommitString(QStringLiteral("ベテ"));
        QApplication::sendEvent(w.Text11, &typed);
        settle();
        QAbstractItemView *list = w.Text11->completer() ? w.Text11->completer()->popup() : nullptr;
        if (!list)
            list = w.findChild<QCompleter *>() ? w.findChild<QCompleter *>()->popup() : nullptr;
        bool listed_whole = list && list->isVisible() && list->model()->rowCount() > 0;
        for (int row = 0; list && row < list->model()->rowCount(); ++row) {
            const QString name = list->model()->index(row, 0).data().toString();
            const int needs = list->fontMetrics().horizontalAdvance(name);
            const int room = list->viewport()->width();
            std::printf("%s list %s needs %d of %d\n", needs < room ? "ok" : "FAIL", qPrintable(name), needs, room);
            listed_whole = listed_whole && needs < room;
        }
        // The first candidate chosen from the list, by the keys.
        if (list) {
            QTest::keyClick(list, Qt::Key_Down);
            QTest::keyClick(list, Qt::Key_Return);
        }
        settle();
        std::printf("object %s\n", qPrintable(w.Label18->text().replace(QLatin1Char('\n'), QLatin1Char('|'))));
        return listed_whole && !w.Label18->text().isEmpty();
    } else if (state == QLatin1String("indi")) {
        // The device connected through the arming's check, then armed to
        // stop at the transit with dawn set: the limits are listed and the
        // mount's own site, apart from the window's, is said.
        if (!test_support::connect_indi_device(w, 30000))
            return false;
        w.Option2->click();
        QTest::mouseClick(w.Command3, Qt::LeftButton);
        test_support::await_arming(w, 30000);
        settle(1500);
        std::printf("armed %s\n", w.view().armed ? "yes" : "no");
        return w.view().armed;
    } else {
        return false;
    }
    settle();
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QString state = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("opened");
    Form1 w(system_clock());
    const QString error = w.Form_Load();
    if (!error.isEmpty()) {
        std::printf("FAIL settings: %s\n", qPrintable(error));
        return 1;
    }
    w.show();
    if (!QTest::qWaitForWindowExposed(&w))
        return 1;
    QTest::qWait(200);
    bool all = true;
    auto say = [](const char *what, const QString &name, const QString &where) {
        std::printf("%s %s %s\n", what, qPrintable(name), qPrintable(where));
    };

    const QRect screen = w.screen()->geometry();
    const QRect frame = w.frameGeometry();
    std::printf("window %dx%d screen %dx%d scale %s\n", w.width(), w.height(), screen.width(), screen.height(),
                qgetenv("QT_SCALE_FACTOR").constData());
    std::printf("contents want %dx%d\n", w.Sheet->sizeHint().width(), w.Sheet->sizeHint().height());
    if (!screen.contains(frame)) {
        say("FAIL", QStringLiteral("window"), rect_text(frame));
        all = false;
    }
    QApplication::setActiveWindow(&w);
    // Without a window manager the window may never be told it is active;
    // the keys are sent to the focus widget all the same.
    (void)QTest::qWaitForWindowActive(&w);

    if (!bring_into(w, state)) {
        say("FAIL", QStringLiteral("state"), state);
        all = false;
    }
    if (argc > 2)
        w.grab().save(QString::fromLocal8Bit(argv[2]));

    // Every label and every frame's title shows its text whole, in the
    // room the layout gives it.
    for (QWidget *c : w.Sheet->findChildren<QWidget *>()) {
        if (!c->isVisibleTo(&w))
            continue;
        if (auto *label = qobject_cast<QLabel *>(c); label && !label->text().isEmpty()) {
            // A text cut short by the program itself ends in an ellipsis.
            const bool ok = test_support::shows_whole_text(label) && !label->text().endsWith(QChar(0x2026));
            say(ok ? "ok" : "FAIL", QStringLiteral("text ") + label->objectName(),
                QStringLiteral("%1 in %2").arg(QString(label->text()).replace(QLatin1Char('\n'), QLatin1Char('|')),
                                               rect_text(label->contentsRect())));
            all = all && ok;
        } else if (auto *g = qobject_cast<QGroupBox *>(c)) {
            const bool ok = g->fontMetrics().horizontalAdvance(g->title()) <= g->width() - 16;
            say(ok ? "ok" : "FAIL", QStringLiteral("title ") + g->objectName(),
                QStringLiteral("%1 in %2").arg(g->title()).arg(g->width()));
            all = all && ok;
        }
    }

    // Tab from the first button around the window and back to it: each
    // control that takes the focus shows whole when it has it. (A list of
    // candidates that was open may have taken the window's activation.)
    w.activateWindow();
    QApplication::setActiveWindow(&w);
    (void)QTest::qWaitForWindowActive(&w);
    settle();
    w.Command1->setFocus();
    QStringList tabbed;
    for (int i = 0; i < 40; ++i) {
        QWidget *f = QApplication::focusWidget();
        if (!f || (i > 0 && f == w.Command1))
            break;
        QTest::qWait(20);
        QString where;
        const bool ok = in_sight(w, f, &where);
        say(ok ? "ok" : "FAIL", QStringLiteral("tab ") + f->objectName(), where);
        all = all && ok;
        tabbed << f->objectName();
        QTest::keyClick(f, Qt::Key_Tab);
    }

    // Every control, by scrolling to it as a user scrolls the window; a
    // frame taller than the view shows its title at least.
    for (QWidget *c : w.Sheet->findChildren<QWidget *>()) {
        const QString name = c->objectName();
        static const QRegularExpression control(QStringLiteral("^(Command|Option|Text|Check|Combo|Label|Frame)\\d+$"));
        if (!control.match(name).hasMatch() || !c->isVisibleTo(&w))
            continue;
        w.Scroll->ensureWidgetVisible(c, 0, 0);
        QTest::qWait(10);
        QString where;
        bool ok = in_sight(w, c, &where);
        if (!ok && name.startsWith(QLatin1String("Frame")) && c->height() > w.Scroll->viewport()->height()) {
            const QRect title(c->mapToGlobal(QPoint(0, 0)), QSize(c->width(), c->fontMetrics().height()));
            ok = QRect(w.Scroll->viewport()->mapToGlobal(QPoint(0, 0)), w.Scroll->viewport()->size()).contains(title);
        }
        say(ok ? "ok" : "FAIL", name, where);
        all = all && ok;
    }
    std::printf("tab order %s\n", qPrintable(tabbed.join(QLatin1Char(' '))));
    std::printf("scrolls %s\n", w.Scroll->verticalScrollBar()->maximum() > 0 ? "yes" : "no");
    std::printf("scrolls sideways %s\n", w.Scroll->horizontalScrollBar()->maximum() > 0 ? "yes" : "no");
    std::fflush(stdout);
    return all ? 0 : 1;
}
