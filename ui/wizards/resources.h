// The program's dialog templates (141 selection, 146 wait, 147 the control's host, 148 initialising)
// and its string table, registered once as the program's own resources.
#pragma once

namespace zhk::wizards {

void RegisterResources();

}  // namespace zhk::wizards
