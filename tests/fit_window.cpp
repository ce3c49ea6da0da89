// Opens the real window on the display it is given (QT_SCALE_FACTOR as
// the test sets it) in the folder it is started in, and says, one line
// each, where the window lies and whether every control can be brought
// into sight: by the Tab key for those that take the focus (the window
// scrolls to them), by scrolling for the rest. Ends with status 0 when
// every control can, 1 otherwise.
#include "ui/form1.h"

#include <QApplication>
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

}  // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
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

    // Tab from the first button around the window and back to it: each
    // control that takes the focus shows whole when it has it.
    QApplication::setActiveWindow(&w);
    // Without a window manager the window may never be told it is active;
    // the Tab key is sent to the focus widget all the same.
    (void)QTest::qWaitForWindowActive(&w);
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
    std::fflush(stdout);
    return all ? 0 : 1;
}
