#include "ui/night_vision.h"

#include <QImage>

namespace pavlune {

QPalette night_palette()
{
    // Full red for text: on black it has a contrast of 5.3 to 1, more
    // than the 4.5 that small text needs.
    const QColor text(255, 0, 0);
    // Locked controls and the hints in empty boxes clearly dimmer than
    // live text, still readable: 3.4 to 1 on black, 3.1 to 1 on a box.
    const QColor disabled_text(200, 0, 0);
    const QColor ground(0, 0, 0);
    const QColor field(40, 0, 0);
    const QColor button(48, 0, 0);

    QPalette p;
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const QColor t = g == QPalette::Disabled ? disabled_text : text;
        p.setColor(g, QPalette::Window, ground);
        p.setColor(g, QPalette::WindowText, t);
        p.setColor(g, QPalette::Base, g == QPalette::Disabled ? ground : field);
        p.setColor(g, QPalette::AlternateBase, field);
        p.setColor(g, QPalette::Text, t);
        p.setColor(g, QPalette::PlaceholderText, disabled_text);
        p.setColor(g, QPalette::Button, button);
        p.setColor(g, QPalette::ButtonText, t);
        p.setColor(g, QPalette::BrightText, text);
        // The shades frames, bevels and indicators are drawn with.
        p.setColor(g, QPalette::Light, QColor(120, 0, 0));
        p.setColor(g, QPalette::Midlight, QColor(90, 0, 0));
        p.setColor(g, QPalette::Mid, QColor(70, 0, 0));
        p.setColor(g, QPalette::Dark, QColor(110, 0, 0));
        p.setColor(g, QPalette::Shadow, ground);
        p.setColor(g, QPalette::Highlight, QColor(120, 0, 0));
        p.setColor(g, QPalette::HighlightedText, text);
        p.setColor(g, QPalette::Link, text);
        p.setColor(g, QPalette::LinkVisited, disabled_text);
        p.setColor(g, QPalette::ToolTipBase, ground);
        p.setColor(g, QPalette::ToolTipText, text);
    }
    return p;
}

QPixmap night_pixmap(const QPixmap &picture)
{
    QImage image = picture.toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = line[x];
            // The brightness the eye sees, in red: a blue disc stays a
            // darker ground under its white mark, so a question mark or an
            // exclamation mark still reads.
            const int seen = (qRed(p) * 299 + qGreen(p) * 587 + qBlue(p) * 114 + 500) / 1000;
            line[x] = qRgba(seen, 0, 0, qAlpha(p));
        }
    }
    QPixmap red = QPixmap::fromImage(image);
    red.setDevicePixelRatio(picture.devicePixelRatio());
    return red;
}

QIcon night_icon(const QIcon &icon, const QSize &size)
{
    if (icon.isNull())
        return icon;
    QIcon red;
    for (QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled, QIcon::Active, QIcon::Selected})
        red.addPixmap(night_pixmap(icon.pixmap(size, mode)), mode);
    return red;
}

}  // namespace pavlune
