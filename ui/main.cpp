// Pavlune: shows Japan time, the Julian Day and the local sidereal time, and
// stops the mount's tracking at a set time or at an object's transit.
#include "ui/form1.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QMessageBox>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCommandLineParser options;
    options.addOptions(pavlune::link_command_line_options());
    options.process(app);
    QString bad_options;
    const pavlune::link_option link = pavlune::link_option_from(options, &bad_options);
    if (!bad_options.isEmpty()) {
        QMessageBox::critical(nullptr, QStringLiteral("Pavlune"), bad_options);
        return 2;
    }
    pavlune::Form1 window(pavlune::system_clock(), QDir::current());
    window.set_link_option(link);
    const QString error = window.Form_Load();
    if (!error.isEmpty()) {
        QMessageBox::critical(nullptr, QStringLiteral("Pavlune"), error);
        return 1;
    }
    window.show();
    return app.exec();
}
