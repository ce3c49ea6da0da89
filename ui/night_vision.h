// The night look: red on black, for observers whose eyes are adapted to
// the dark. Red light leaves that adaptation nearly untouched; white and
// blue light undo it in seconds.
#pragma once

#include <QIcon>
#include <QPalette>
#include <QPixmap>

namespace pavlune {

// Every colour the window's controls are drawn with, in reds only: text
// and frames red on black, fields and buttons dark red. Text, enabled or
// not, stays readable against the ground it is drawn on.
QPalette night_palette();

// A picture in reds only, each point as bright as the eye sees the
// original: a message box's yellow warning or blue question mark gives off
// no green or blue light, and its mark still shows.
QPixmap night_pixmap(const QPixmap &picture);

// An icon in reds only, as night_pixmap draws it, at the size shown.
QIcon night_icon(const QIcon &icon, const QSize &size);

}  // namespace pavlune
