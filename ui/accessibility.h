// What screen readers are told about the window's labels, where Qt's own
// account falls short. A label is announced by its text alone; a label that
// shows a changing state, such as the tracking status, is empty at first and
// its text does not say what it is. A label given the property
// "accessibleTitle" (in form1.ui) is announced as that title and its text,
// "追尾の状態 停止中".
#pragma once

namespace pavlune {

// Installs these accounts in Qt's accessibility interface; once is enough.
void install_accessible_interfaces();

}  // namespace pavlune
