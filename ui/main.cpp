// Pavlune: shows Japan time, the Julian Day and the local sidereal time, and
// stops the mount's tracking at a set time or at an object's transit.
#include "ui/form1.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    pavlune::Form1 window(pavlune::system_clock(), QDir::current());
    const QString error = window.Form_Load();
    if (!error.isEmpty()) {
        std::fprintf(stderr, "pavlune: %s\n", error.toUtf8().constData());
        QMessageBox::critical(nullptr, QStringLiteral("Pavlune"), error);
        return 1;
    }
    window.show();
    return app.exec();
}
