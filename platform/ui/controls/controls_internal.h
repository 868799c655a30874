// What the control classes share (internal to zhk_ui).
#pragma once

#include <functional>
#include <string>

#include "ui/controls/controls.h"

namespace zhk::ui {

// Where a sorted list puts `key`: after every entry that compares below or equal to it, without case.
int SortedListPosition(int count, const std::function<std::u16string(int)>& text, const std::u16string& key);
// The first entry after `start` (wrapping; -1 starts at the top) whose text begins with `wanted` (or
// equals it when `exact`), without case; -1 when none.
int FindListItem(int count, const std::function<std::u16string(int)>& text, int start, const std::u16string& wanted,
                 bool exact);

}  // namespace zhk::ui

namespace zhk::ui {
void RegisterListViewClass();
void RegisterUpDownClass();
void RegisterToolbarClass();
}  // namespace zhk::ui
