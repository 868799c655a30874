// The registration engine's C++ side: where its messages go.
#pragma once

#include <functional>
#include <string>

namespace zhk::kolreg {

// One message of a run: the text's id (0 for the section messages of UnregisterZIZARUFile), the text
// with its inserts, and the caption (null: none).
struct Message {
  int id;
  std::string text;
  const char* caption;
};

// Replaces the message box (tests record the messages); null restores it.
void SetMessageSink(std::function<void(const Message&)> sink);

}  // namespace zhk::kolreg
