#include "ui/refuse_start.h"

#include <QMessageBox>
#include <QWidget>

#include <cstdio>

namespace pavlune {

int refuse_start(const QString &why, const QWidget *look)
{
    // Standard error first: it is there even when the box cannot be seen.
    std::fprintf(stderr, "pavlune: %s\n", why.toLocal8Bit().constData());
    std::fflush(stderr);
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Pavlune"), why, QMessageBox::Ok);
    if (look) {
        box.setFont(look->font());
        box.setPalette(look->palette());
    }
    box.exec();
    return 1;
}

}  // namespace pavlune
