/*
 * Property lists grow in one byte buffer whose first four bytes hold the property count. An
 * AddProp overload first decides whether the value counts as changed; Append then makes room
 * through AllocPropList, writes name, value and end mark at used_, and renews the count. Reading
 * goes the other way: a Get method wraps its control function in a lambda, and GetProperties lets
 * that call fill the buffer, then takes used_ and count_ from the reply. A read discards whatever
 * the list held before.
 */
#include "clus_prop_list.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

// The table is returned by reference, so an entry replaced by a caller takes effect at the next
// read.
ClusterControlFunctions& ClusterControls() {
  static ClusterControlFunctions functions = {ClusterNodeControl,    ClusterGroupControl,   ClusterResourceControl,
                                              ClusterResourceTypeControl, ClusterNetworkControl,
                                              ClusterNetInterfaceControl};
  return functions;
}

namespace {
// Rounds up to a multiple of four, the alignment of list entries: 10 becomes 12, and 12 stays 12.
size_t Padded(size_t n) { return (n + 3) & ~size_t(3); }
}  // namespace

// The 8 spare bytes cover the count of a fresh list: Append's `bytes` do not include those four,
// yet they come out of the same room.
DWORD CClusPropList::AllocPropList(size_t bytes) {
  constexpr size_t kMax = std::numeric_limits<DWORD>::max();
  if (bytes > kMax - 8) return ERROR_NOT_ENOUGH_MEMORY;
  const size_t wanted = bytes + 8;
  const bool fresh = buffer_.empty();
  if (!fresh && used_ + wanted <= buffer_.size()) return ERROR_SUCCESS;
  const size_t grow = std::max<size_t>(wanted, 256);
  // The total must fit a DWORD, because CbPropList and the control calls pass sizes as DWORDs.
  if (used_ > kMax - grow) return ERROR_NOT_ENOUGH_MEMORY;
  try {
    // The new room is filled before the swap, so a failed allocation leaves the existing list
    // intact.
    std::vector<BYTE> room(used_ + grow, 0);
    if (!fresh) std::memcpy(room.data(), buffer_.data(), used_);
    buffer_.swap(room);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (fresh) used_ = sizeof(DWORD);  // a fresh list writes after its count
  return ERROR_SUCCESS;
}

// Writes the low byte first and does not check for room; Append has reserved it.
void CClusPropList::PutU32(uint32_t v) {
  for (int i = 0; i < 4; ++i) buffer_[used_++] = BYTE(v >> (8 * i));
}

// A size of 0 skips the copy, so `data` may then be null.
void CClusPropList::PutData(const void* data, size_t size) {
  if (size) std::memcpy(buffer_.data() + used_, data, size);
  used_ += Padded(size);  // the room is zero-filled: the padding is there already
}

DWORD CClusPropList::Append(const char16_t* name, DWORD format, const void* data, size_t size) {
  size_t name_bytes = (std::char_traits<char16_t>::length(name) + 1) * sizeof(char16_t);
  // Keeps Padded(size) and the sum below from wrapping where size_t has 32 bits.
  if (size > std::numeric_limits<DWORD>::max() - 64) return ERROR_NOT_ENOUGH_MEMORY;
  // Syntax and length take 8 bytes for the name and 8 for the value, the end mark 4. A DWORD named
  // "Size" needs 8 + 12 + 8 + 4 + 4 = 36, since its name is 10 bytes with the terminator.
  size_t need = 8 + Padded(name_bytes) + 8 + Padded(size) + 4;
  if (DWORD e = AllocPropList(need)) return e;
  PutU32(CLUSPROP_SYNTAX_NAME);
  PutU32(uint32_t(name_bytes));
  PutData(name, name_bytes);
  PutU32(CLUSPROP_TYPE_LIST_VALUE << 16 | format);
  // The length written is the unpadded one; a reader has to round it up to find the next entry.
  PutU32(uint32_t(size));
  PutData(data, size);
  PutU32(CLUSPROP_SYNTAX_ENDMARK);
  ++count_;
  // The count at the head is renewed after each property, so the buffer can be sent at any point
  // between two calls.
  std::memcpy(buffer_.data(), &count_, sizeof count_);
  return ERROR_SUCCESS;
}

DWORD CClusPropList::AddProp(const char16_t* name, const std::u16string& value, const std::u16string& previous,
                             DWORD format) {
  if (!always_add_ && value == previous) return ERROR_SUCCESS;
  return Append(name, format, value.c_str(), (value.size() + 1) * sizeof(char16_t));
}

DWORD CClusPropList::AddProp(const char16_t* name, DWORD value, DWORD previous) {
  if (!always_add_ && value == previous) return ERROR_SUCCESS;
  BYTE le[4] = {BYTE(value), BYTE(value >> 8), BYTE(value >> 16), BYTE(value >> 24)};
  return Append(name, CLUSPROP_FORMAT_DWORD, le, 4);
}

DWORD CClusPropList::AddProp(const char16_t* name, const BYTE* value, DWORD size, const BYTE* previous,
                             DWORD previous_size, DWORD format) {
  // Two empty values are equal: an unchanged empty value is not sent again.
  bool same = size == previous_size && (size == 0 || (value && previous && std::memcmp(value, previous, size) == 0));
  if (!always_add_ && same) return ERROR_SUCCESS;
  static const BYTE kEmptyMultiString[2] = {0, 0};
  if (format == CLUSPROP_FORMAT_MULTI_SZ && size == 0) return Append(name, format, kEmptyMultiString, 2);
  return Append(name, format, value, size);
}

// Swapping with a temporary frees the memory, which clear() would not. The empty buffer is also
// what makes AllocPropList treat the list as fresh.
void CClusPropList::DeletePropList() {
  std::vector<BYTE>().swap(buffer_);
  used_ = 0;
  count_ = 0;
}

template <class F>
DWORD CClusPropList::GetProperties(F&& call) {
  DeletePropList();
  if (DWORD e = AllocPropList(256 - 8)) return e;  // a room of 256 bytes
  DWORD returned = 0;
  // The whole buffer is offered from its first byte, as the reply brings its own count.
  DWORD e = call(buffer_.data(), DWORD(buffer_.size()), &returned);
  if (e == ERROR_MORE_DATA) {
    if (returned > kMaxPropListReply) {
      e = ERROR_NOT_ENOUGH_MEMORY;
    } else {
      DeletePropList();
      // AllocPropList adds 8, so 8 is taken off first, and max keeps a small figure from wrapping
      // below zero. A request for 1000 bytes gives a room of 1000; one for 100 still gives 256.
      e = AllocPropList(std::max<DWORD>(returned, 8) - 8);  // a room of the size asked for
      if (e == ERROR_SUCCESS) e = call(buffer_.data(), DWORD(buffer_.size()), &returned);
    }
  }
  // A second ERROR_MORE_DATA ends here as a failure, and a reported size beyond the room is
  // refused, so used_ cannot point past the buffer.
  if (e != ERROR_SUCCESS || returned > buffer_.size()) {
    DeletePropList();
    return e != ERROR_SUCCESS ? e : ERROR_INVALID_DATA;
  }
  used_ = returned;
  count_ = 0;
  // A reply too short to hold a count is taken as a list of no properties.
  if (returned >= sizeof(DWORD)) std::memcpy(&count_, buffer_.data(), sizeof count_);
  return ERROR_SUCCESS;
}

// The null argument names no host node. The const_cast only satisfies the control function's
// non-const input parameter.
DWORD CClusPropList::GetNodeProperties(HNODE node, DWORD code, const void* in, DWORD in_size) {
  return GetProperties([&](void* out, DWORD room, DWORD* returned) {
    return ClusterControls().node(node, nullptr, code, const_cast<void*>(in), in_size, out, room, returned);
  });
}
DWORD CClusPropList::GetGroupProperties(HGROUP group, DWORD code, const void* in, DWORD in_size) {
  return GetProperties([&](void* out, DWORD room, DWORD* returned) {
    return ClusterControls().group(group, nullptr, code, const_cast<void*>(in), in_size, out, room, returned);
  });
}
DWORD CClusPropList::GetResourceProperties(HRESOURCE resource, DWORD code, const void* in, DWORD in_size) {
  return GetProperties([&](void* out, DWORD room, DWORD* returned) {
    return ClusterControls().resource(resource, nullptr, code, const_cast<void*>(in), in_size, out, room, returned);
  });
}
// A resource type has no handle of its own: the cluster handle and the type's name identify it.
DWORD CClusPropList::GetResourceTypeProperties(HCLUSTER cluster, const WCHAR* type, DWORD code, const void* in,
                                               DWORD in_size) {
  return GetProperties([&](void* out, DWORD room, DWORD* returned) {
    return ClusterControls().resource_type(cluster, type, nullptr, code, const_cast<void*>(in), in_size, out, room,
                                           returned);
  });
}
DWORD CClusPropList::GetNetworkProperties(HNETWORK network, DWORD code, const void* in, DWORD in_size) {
  return GetProperties([&](void* out, DWORD room, DWORD* returned) {
    return ClusterControls().network(network, nullptr, code, const_cast<void*>(in), in_size, out, room, returned);
  });
}
DWORD CClusPropList::GetNetInterfaceProperties(HNETINTERFACE net_interface, DWORD code, const void* in,
                                               DWORD in_size) {
  return GetProperties([&](void* out, DWORD room, DWORD* returned) {
    return ClusterControls().net_interface(net_interface, nullptr, code, const_cast<void*>(in), in_size, out, room,
                                           returned);
  });
}
