/*
 * Keeps the detail in a thread-local string; a throwing copy is caught and leaves it empty.
 */
#include "base/failure_detail.h"

namespace zhk {
namespace {

thread_local std::string t_detail;

}  // namespace

void SetFailureDetail(const char* text) noexcept {
  try {
    t_detail = text ? text : "";
  } catch (...) {
    t_detail.clear();
  }
}

std::string FailureDetail() { return t_detail; }

}  // namespace zhk
