// Saves pavlune.ini in the given folder again and again, alternating two
// records, until it is killed. The save-kill test uses it.
#include "settings/settings_file.h"

#include <QCoreApplication>

#include <cstdio>

#include <unistd.h>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    pavlune::config_record a;
    a.command_line = QString(2000, QLatin1Char('a'));  // a few kB, so a save takes a moment
    pavlune::config_record b = a;
    b.command_line = QString(3000, QLatin1Char('b'));
    b.stop_time = QStringLiteral("23:05");
    for (unsigned n = 0;; ++n) {
        // "b" as a save begins and "e" as it ends: the last byte written
        // tells whether a kill came mid-save.
        (void)::write(STDOUT_FILENO, "b", 1);
        const QString failure = pavlune::write_settings(dir, n % 2 ? b : a);
        (void)::write(STDOUT_FILENO, "e", 1);
        if (!failure.isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(failure));
            return 1;
        }
    }
}
