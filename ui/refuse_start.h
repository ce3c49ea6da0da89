// A start that cannot go on: the reason on standard error and in a box.
#pragma once

#include <QString>

class QWidget;

namespace pavlune {

// Says why on standard error and in a message box (in the font and colours
// of look, when given), and gives the exit status for main to return (1).
int refuse_start(const QString &why, const QWidget *look = nullptr);

}  // namespace pavlune
