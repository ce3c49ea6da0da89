#include "ui/refuse_start.h"

#include <QMessageBox>

#include <cstdio>

namespace pavlune {

int refuse_start(const QString &why)
{
    // Standard error first: it is there even when the box cannot be seen.
    std::fprintf(stderr, "pavlune: %s\n", why.toLocal8Bit().constData());
    std::fflush(stderr);
    QMessageBox::critical(nullptr, QStringLiteral("Pavlune"), why);
    return 1;
}

}  // namespace pavlune
