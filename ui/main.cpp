// Pavlune: shows Japan time, the Julian Day and the local sidereal time, and
// stops the mount's tracking at a set time or at an object's transit.
#include "lifetime/instance_lock.h"
#include "lifetime/termination_signals.h"
#include "ui/form1.h"
#include "ui/refuse_start.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    pavlune::termination_signals ending;  // SIGTERM, SIGINT, SIGHUP end the program in order
    const pavlune::instance_lock lock(QDir::current());
    if (lock.held_elsewhere())
        return pavlune::refuse_start(lock.refusal());
    pavlune::Form1 window(pavlune::system_clock(), QDir::current());
    const QString error = window.Form_Load();
    if (!error.isEmpty())
        return pavlune::refuse_start(error);
    QObject::connect(&ending, &pavlune::termination_signals::received, &window, &pavlune::Form1::end_on_request);
    window.show();
    return app.exec();
}
