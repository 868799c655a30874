/*
 * Sorts a program's arguments into plain ones and switches and records the switches in the
 * caller's table. ParseSwitches first moves switches to the back, then matches each against the
 * table; QuerySwitch later reads the marks through the table address kept here, so it needs a
 * parse before it.
 */
#include "setup/common/switches.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <utility>

namespace {

ZizaruSwitch* g_options = nullptr;
int g_count = 0;

// "-NAME", or "/NAME" whose name holds no further '/': an absolute path such as "/etc/zizaru.ini" is a
// plain argument.
bool IsSwitch(const char* arg) {
  if (arg == nullptr) return false;
  if (arg[0] == '-') return true;
  if (arg[0] != '/') return false;
  const char* name_end = std::strchr(arg, '=');
  const char* slash = std::strchr(arg + 1, '/');
  // A slash after the '=' belongs to the value: /FILE=/etc/x is a switch, while /etc/x=1 is a
  // path.
  return slash == nullptr || (name_end != nullptr && slash > name_end);
}

}  // namespace

int ParseSwitches(ZizaruSwitch* options, int count, int* argc, char** argv) {
  g_options = options;
  g_count = count;
  for (int i = 0; i < count; ++i) {
    options[i].flags &= ~kSwitchSeen;
  }
  const int n = *argc;
  // Switches go behind the plain arguments, which keep their order.
  for (int i = 1; i < n; ++i) {
    if (!IsSwitch(argv[i])) continue;
    int j = i + 1;
    while (j < n && IsSwitch(argv[j])) ++j;
    if (j == n) break;
    // With -A -B p q the swaps give p -B -A q and then p q -A -B; plain arguments keep their
    // order, but switches may change theirs.
    std::swap(argv[i], argv[j]);
  }
  int plain = n;
  for (int i = 1; i < n; ++i) {
    if (!IsSwitch(argv[i])) continue;
    if (plain == n) plain = i;
    char* name = argv[i] + 1;
    char* eq = std::strchr(name, '=');
    const std::size_t length = eq ? std::size_t(eq - name) : std::strlen(name);
    ZizaruSwitch* found = nullptr;
    for (int k = 0; k < count && length > 0; ++k) {
      // Comparing the lengths first keeps a mere beginning of a name from matching.
      if (std::strlen(options[k].name) == length && strncasecmp(options[k].name, name, length) == 0) {
        found = &options[k];
        break;
      }
    }
    if (found == nullptr) {
      *argc = i;
      return 1;
    }
    // Without '=' the value is the empty end of the argument, so a string switch gets "" and an
    // integer switch 0.
    char* value = eq ? eq + 1 : name + length;
    if (found->flags & kSwitchString) found->string_value = value;
    if (found->flags & kSwitchInteger) found->int_value = int(std::strtol(value, nullptr, 10));
    found->flags |= kSwitchSeen;
  }
  *argc = plain;
  return 0;
}

int QuerySwitch(int id) {
  if (g_options == nullptr) return kSwitchNotParsed;
  for (int k = 0; k < g_count; ++k) {
    if (g_options[k].id == id) return (g_options[k].flags & kSwitchSeen) ? kSwitchWasSeen : kSwitchNotSeen;
  }
  return kSwitchUnknownId;
}
