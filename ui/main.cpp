// Pavlune: shows Japan time, the Julian Day and the local sidereal time, and
// stops the mount's tracking at a set time or at an object's transit.
#include "nightlog/night_log.h"
#include "ui/form1.h"

#include <QApplication>
#include <QMessageBox>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // The night's record, pavlune.log, beside pavlune.ini; it lives until
    // after the window has written the program's end.
    pavlune::night_log log(QDir::current(), pavlune::system_clock());
    log.install();
    pavlune::Form1 window(pavlune::system_clock(), QDir::current());
    const QString error = window.Form_Load();
    if (!error.isEmpty()) {
        QMessageBox::critical(nullptr, QStringLiteral("Pavlune"), error);
        return 1;
    }
    window.show();
    return app.exec();
}
