// A decimal-comma locale (de_DE.UTF-8) for the numbers of the C library,
// made for the test in a scratch folder when the system lacks it, as an
// environment with LC_ALL=de_DE.UTF-8 would set it up for the program.
#pragma once

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <clocale>
#include <cstdlib>

namespace test_support {

class decimal_comma_numbers {
public:
    decimal_comma_numbers()
    {
        if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8"))
            return;
        // Not installed: build it from the system's locale sources.
        const QString localedef = QStandardPaths::findExecutable(QStringLiteral("localedef"));
        if (localedef.isEmpty() || !m_folder.isValid())
            return;
        const QString made = m_folder.filePath(QStringLiteral("de_DE.UTF-8"));
        // localedef ends with status 1 on mere warnings: setlocale decides.
        QProcess::execute(localedef, {QStringLiteral("-i"), QStringLiteral("de_DE"), QStringLiteral("-f"),
                                      QStringLiteral("UTF-8"), made});
        qputenv("LOCPATH", QFile::encodeName(m_folder.path()));
        std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    }
    ~decimal_comma_numbers()
    {
        std::setlocale(LC_NUMERIC, "C");
        qunsetenv("LOCPATH");
    }
    decimal_comma_numbers(const decimal_comma_numbers &) = delete;
    decimal_comma_numbers &operator=(const decimal_comma_numbers &) = delete;

    // True when the C library now writes and reads numbers with a comma.
    bool active() const { return std::localeconv()->decimal_point[0] == ','; }

private:
    QTemporaryDir m_folder;
};

}  // namespace test_support
