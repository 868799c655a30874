// CClusPropList: builds one cluster property list (cluster/api/proplist.h gives the layout) and reads
// an object's properties into it through the cluster's control functions.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cluster/api/clusapi.h"
#include "cluster/api/proplist.h"
#include "ui/mfc/afxwin.h"

// The cluster's control functions, one per object kind. They are clusapi's; tests put doubles here.
struct ClusterControlFunctions {
  DWORD (*node)(HNODE, HNODE, DWORD, void*, DWORD, void*, DWORD, DWORD*);
  DWORD (*group)(HGROUP, HNODE, DWORD, void*, DWORD, void*, DWORD, DWORD*);
  DWORD (*resource)(HRESOURCE, HNODE, DWORD, void*, DWORD, void*, DWORD, DWORD*);
  DWORD (*resource_type)(HCLUSTER, const WCHAR*, HNODE, DWORD, void*, DWORD, void*, DWORD, DWORD*);
  DWORD (*network)(HNETWORK, HNODE, DWORD, void*, DWORD, void*, DWORD, DWORD*);
  DWORD (*net_interface)(HNETINTERFACE, HNODE, DWORD, void*, DWORD, void*, DWORD, DWORD*);
};
ClusterControlFunctions& ClusterControls();

// The largest reply a list takes when the cluster asks for more room: beyond it a read fails with
// ERROR_NOT_ENOUGH_MEMORY rather than allocate what a peer names.
constexpr DWORD kMaxPropListReply = 1 << 20;

class CClusPropList : public CObject {
 public:
  // always_add: every property is added, changed or not (a wizard's list).
  explicit CClusPropList(BOOL always_add = FALSE) : always_add_(always_add != FALSE) {}

  // Each appends the property unless the list only takes changes and the new value equals the old
  // (strings compared with case; byte values when both lengths are equal and every byte matches).
  // ERROR_SUCCESS, or ERROR_NOT_ENOUGH_MEMORY.
  DWORD AddProp(const char16_t* name, const std::u16string& value, const std::u16string& previous,
                DWORD format = CLUSPROP_FORMAT_SZ);
  DWORD AddProp(const char16_t* name, DWORD value, DWORD previous);
  // Binary (or, with that format, a multi-string's bytes). An empty multi-string is sent as its
  // terminator alone.
  DWORD AddProp(const char16_t* name, const BYTE* value, DWORD size, const BYTE* previous, DWORD previous_size,
                DWORD format = CLUSPROP_FORMAT_BINARY);

  // Room for `bytes` more bytes and 8. Growing, the room becomes the bytes used plus the larger of
  // bytes + 8 and 256 (zero-filled, the content kept); a fresh list writes after its count.
  // ERROR_NOT_ENOUGH_MEMORY when the sizes overflow or memory runs out.
  DWORD AllocPropList(size_t bytes);

  // Reads an object's properties with `code` (a GET control of the object's kind) into the list.
  DWORD GetNodeProperties(HNODE node, DWORD code, const void* in = nullptr, DWORD in_size = 0);
  DWORD GetGroupProperties(HGROUP group, DWORD code, const void* in = nullptr, DWORD in_size = 0);
  DWORD GetResourceProperties(HRESOURCE resource, DWORD code, const void* in = nullptr, DWORD in_size = 0);
  DWORD GetResourceTypeProperties(HCLUSTER cluster, const WCHAR* type, DWORD code, const void* in = nullptr,
                                  DWORD in_size = 0);
  DWORD GetNetworkProperties(HNETWORK network, DWORD code, const void* in = nullptr, DWORD in_size = 0);
  DWORD GetNetInterfaceProperties(HNETINTERFACE net_interface, DWORD code, const void* in = nullptr,
                                  DWORD in_size = 0);

  const BYTE* PbPropList() const { return buffer_.empty() ? nullptr : buffer_.data(); }
  // The bytes of the list (0 for an empty list: nothing to send).
  DWORD CbPropList() const { return DWORD(used_); }
  DWORD Cprops() const { return count_; }
  size_t CbBufferSize() const { return buffer_.size(); }
  void DeletePropList();

 private:
  // The common read: room for 256 bytes, the call, and once more with the room the cluster asks for.
  template <class F>
  DWORD GetProperties(F&& call);
  DWORD Append(const char16_t* name, DWORD format, const void* data, size_t size);
  void PutU32(uint32_t v);
  void PutData(const void* data, size_t size);

  std::vector<BYTE> buffer_;  // the room
  size_t used_ = 0;           // the bytes written (the write position)
  DWORD count_ = 0;
  bool always_add_;
};
