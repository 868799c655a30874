// The images of an image list, for the controls that show them (internal to zhk_ui).
#pragma once

#include <QImage>

#include "ui/controls/commctrl.h"

namespace zhk::ui {
// Image `index` of the list (see-through pixels transparent); a null image when there is none.
QImage ImageListImage(HIMAGELIST list, int index);
}  // namespace zhk::ui
