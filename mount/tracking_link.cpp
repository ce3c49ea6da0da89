#include "mount/tracking_link.h"

#include <QMetaObject>

namespace pavlune {

void tracking_link::park()
{
    // Said from the event loop, as every link's results are.
    QMetaObject::invokeMethod(this, [this] {
        emit parked(QStringLiteral("%1 ではパークできません").arg(description()));
    }, Qt::QueuedConnection);
}

}  // namespace pavlune
