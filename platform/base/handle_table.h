// 32-bit handles for objects that a record or a foreign caller names by a 32-bit value (a console
// cookie, an interface pointer in a clipboard record). A handle is {generation << 16 | slot}: a slot
// freed and used again gets a new generation, so a stale handle finds nothing instead of another
// object. Handle 0 is never given out. Not thread-safe: the owner locks where it needs to.
#pragma once

#include <cstdint>
#include <vector>

namespace zhk {

template <class T>
class HandleTable {
 public:
  // A new handle for `object`; 0 when all 65535 slots are in use.
  std::uint32_t Insert(T* object) {
    std::uint32_t slot = 0;
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
    } else if (slots_.size() < 0xFFFF) {
      slots_.push_back({});
      slot = std::uint32_t(slots_.size());
    } else {
      return 0;
    }
    Slot& s = slots_[slot - 1];
    s.object = object;
    s.generation = std::uint16_t(s.generation + 1 == 0 ? 1 : s.generation + 1);
    return std::uint32_t(s.generation) << 16 | slot;
  }
  // The object of a live handle, else nullptr.
  T* Find(std::uint32_t handle) const {
    const Slot* s = Live(handle);
    return s != nullptr ? s->object : nullptr;
  }
  // Forgets a live handle; false when it is not live.
  bool Remove(std::uint32_t handle) {
    Slot* s = const_cast<Slot*>(Live(handle));
    if (s == nullptr) return false;
    s->object = nullptr;
    free_.push_back(handle & 0xFFFF);
    return true;
  }
  std::size_t Count() const { return slots_.size() - free_.size(); }

 private:
  struct Slot {
    T* object = nullptr;
    std::uint16_t generation = 0;
  };
  const Slot* Live(std::uint32_t handle) const {
    std::uint32_t slot = handle & 0xFFFF;
    if (slot == 0 || slot > slots_.size()) return nullptr;
    const Slot& s = slots_[slot - 1];
    return s.object != nullptr && s.generation == (handle >> 16) ? &s : nullptr;
  }
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
};

}  // namespace zhk
