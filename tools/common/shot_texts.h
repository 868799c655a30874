// The string table of the snapshot tools (ShotCmd, and the rotation tool with the same ids and texts).
#pragma once

#include <cstddef>

#include "common/cli_text.h"

namespace zhk::cli {

extern const TextEntry kShotTexts[];
extern const std::size_t kShotTextCount;

// The banner an interactive session opens with.
constexpr ULONG kShotTextBanner = 9;

}  // namespace zhk::cli
