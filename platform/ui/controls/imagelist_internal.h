// The images of an image list, for the controls that show them and the console host's panes (not for
// the system's own code, which draws through ImageList_Draw).
#pragma once

#include <QImage>

#include "ui/controls/commctrl.h"

namespace zhk::ui {
// Image `index` of the list (see-through pixels transparent); a null image when there is none.
QImage ImageListImage(HIMAGELIST list, int index);
}  // namespace zhk::ui
