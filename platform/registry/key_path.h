// Key paths as every registry store reads them.
#pragma once

#include <string_view>
#include <vector>

namespace zhk::registry {

// Splits a relative key path into its components, separated by '\' (one trailing '\' is allowed);
// false when a component is empty or longer than kMaxKeyNameLength (store.h).
bool SplitKeyPath(std::u16string_view path, std::vector<std::u16string_view>* parts);

}  // namespace zhk::registry
