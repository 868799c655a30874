// A stream over a global memory block, and the release of storage media.
#include "console/api/dataobj.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Presents a block of global memory as a COM stream and frees what a storage medium holds.
// CreateStreamOnHGlobal wraps a caller's block or a fresh one; reads and writes then share one
// position, and Grow enlarges only a fresh block. GetHGlobalFromStream asks for this private IID,
// which marks streams of this class and so makes its downcast valid. Growing can replace the
// block, so a handle fetched earlier may be out of date after a later write.
inline constexpr IID kIidHGlobalStream = {0x7A3B10C2, 0x5E41, 0x4D2B, {0x9C, 0x11, 0x2E, 0x60, 0x4A, 0x77, 0x13, 0x01}};

// Invariant: position <= size; size <= capacity of the block. A block given by the caller never moves
// (its capacity is GlobalSize); a block the stream made itself grows by GlobalReAlloc.
class HGlobalStream final : public IStream {
 public:
  HGlobalStream(HGLOBAL block, SIZE_T size, SIZE_T capacity, bool owned, bool free_on_release)
      : block_(block), size_(size), capacity_(capacity), owned_(owned), free_(free_on_release) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IStream || riid == IID_ISequentialStream || riid == kIidHGlobalStream) {
      *object = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT Read(void* buffer, ULONG size, ULONG* read) override {
    if (buffer == nullptr && size != 0) return STG_E_INVALIDPOINTER;
    // Position never passes size, so the subtraction cannot wrap. With size 10 and position 8, a
    // request for 5 bytes reads 2; at the end it reads 0, still with S_OK.
    ULONG n = ULONG(std::min<ULONGLONG>(size, size_ - position_));
    if (n != 0) std::memcpy(buffer, static_cast<BYTE*>(block_) + position_, n);
    position_ += n;
    if (read != nullptr) *read = n;
    return S_OK;
  }
  HRESULT Write(const void* buffer, ULONG size, ULONG* written) override {
    if (written != nullptr) *written = 0;
    if (buffer == nullptr && size != 0) return STG_E_INVALIDPOINTER;
    ULONGLONG end = position_ + size;
    // Room is secured before anything is copied, so a refused write stores nothing, not even the
    // part that would fit. At position 60 in a fresh 64-byte block, 10 bytes need 70 and the block
    // grows to 128.
    if (end > capacity_ && !Grow(end)) return STG_E_MEDIUMFULL;
    if (size != 0) std::memcpy(static_cast<BYTE*>(block_) + position_, buffer, size);
    position_ = end;
    size_ = std::max<ULONGLONG>(size_, end);
    if (written != nullptr) *written = size;
    return S_OK;
  }
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
    LONGLONG base;
    switch (origin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = LONGLONG(position_); break;
      case STREAM_SEEK_END: base = LONGLONG(size_); break;
      default: return STG_E_INVALIDFUNCTION;
    }
    LONGLONG to = base + move.QuadPart;
    // Tested while still signed: a negative target would become a huge value in the unsigned
    // comparison below.
    if (to < 0) return STG_E_INVALIDFUNCTION;
    if (ULONGLONG(to) > size_) {
      // Seeking past the end extends the stream with zeros, as far as the block allows.
      if (ULONGLONG(to) > capacity_ && !Grow(ULONGLONG(to))) return STG_E_MEDIUMFULL;
      std::memset(static_cast<BYTE*>(block_) + size_, 0, ULONGLONG(to) - size_);
      size_ = ULONGLONG(to);
    }
    position_ = ULONGLONG(to);
    if (position != nullptr) position->QuadPart = position_;
    return S_OK;
  }
  HRESULT SetSize(ULARGE_INTEGER size) override {
    if (size.QuadPart > capacity_ && !Grow(size.QuadPart)) return STG_E_MEDIUMFULL;
    // Shrinking leaves the old bytes in the block, so a later extension clears them before they
    // count as content.
    if (size.QuadPart > size_) std::memset(static_cast<BYTE*>(block_) + size_, 0, size.QuadPart - size_);
    size_ = size.QuadPart;
    // A shrink can leave position beyond the new end; pulling it back keeps the subtraction in
    // Read from wrapping.
    position_ = std::min(position_, size_);
    return S_OK;
  }
  HRESULT CopyTo(IStream* target, ULARGE_INTEGER size, ULARGE_INTEGER* read, ULARGE_INTEGER* written) override {
    if (target == nullptr) return STG_E_INVALIDPOINTER;
    ULONGLONG n = std::min<ULONGLONG>(size.QuadPart, size_ - position_);
    ULONG done = 0;
    HRESULT hr = target->Write(static_cast<BYTE*>(block_) + position_, ULONG(n), &done);
    position_ += n;
    if (read != nullptr) read->QuadPart = n;
    if (written != nullptr) written->QuadPart = done;
    return hr;
  }
  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT Stat(STATSTG* stat, DWORD) override {
    if (stat == nullptr) return STG_E_INVALIDPOINTER;
    *stat = STATSTG{};
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = size_;
    return S_OK;
  }
  HRESULT Clone(IStream**) override { return E_NOTIMPL; }

  HGLOBAL Block() const { return block_; }

 private:
  ~HGlobalStream() {
    // Without this flag the block outlives the stream, and whoever fetched it through
    // GetHGlobalFromStream has to free it.
    if (free_) GlobalFree(block_);
  }
  bool Grow(ULONGLONG needed) {
    if (!owned_ || needed > 0x7FFFFFFF) return false;
    // Doubling spares a run of small writes a reallocation each time: from 64, a need of 65 gives
    // 128, while a need of 300 gives 300. If the reallocation fails, the old block and the fields
    // stay as they were.
    ULONGLONG capacity = std::max<ULONGLONG>(needed, capacity_ * 2);
    HGLOBAL grown = GlobalReAlloc(block_, SIZE_T(capacity), GMEM_MOVEABLE);
    if (grown == nullptr) return false;
    block_ = grown;
    capacity_ = capacity;
    return true;
  }

  std::atomic<ULONG> refs_{1};
  HGLOBAL block_;
  ULONGLONG size_;
  ULONGLONG capacity_;
  ULONGLONG position_ = 0;
  bool owned_;
  bool free_;
};

}  // namespace

// A given block counts as full from the start: size and capacity are both its GlobalSize, so Stat
// reports the whole block however little is written. A fresh one starts with size 0 and capacity
// 64.
HRESULT CreateStreamOnHGlobal(HGLOBAL block, BOOL delete_on_release, IStream** stream) {
  if (stream == nullptr) return E_INVALIDARG;
  *stream = nullptr;
  if (block == nullptr) {
    HGLOBAL fresh = GlobalAlloc(GMEM_MOVEABLE, 64);
    if (fresh == nullptr) return E_OUTOFMEMORY;
    *stream = new HGlobalStream(fresh, 0, 64, true, delete_on_release != FALSE);
    return S_OK;
  }
  *stream = new HGlobalStream(block, GlobalSize(block), GlobalSize(block), false, delete_on_release != FALSE);
  return S_OK;
}

HRESULT GetHGlobalFromStream(IStream* stream, HGLOBAL* block) {
  if (stream == nullptr || block == nullptr) return E_INVALIDARG;
  void* found = nullptr;
  if (FAILED(stream->QueryInterface(kIidHGlobalStream, &found))) return E_INVALIDARG;
  // The cast goes through IStream because that is the pointer type QueryInterface stored.
  auto* s = static_cast<HGlobalStream*>(static_cast<IStream*>(found));
  *block = s->Block();
  s->Release();
  return S_OK;
}

// Leaves the medium zeroed, so a second call finds nothing to release.
void ReleaseStgMedium(STGMEDIUM* medium) {
  if (medium == nullptr) return;
  if (medium->pUnkForRelease != nullptr) {
    medium->pUnkForRelease->Release();
  } else if (medium->tymed == TYMED_HGLOBAL) {
    GlobalFree(medium->hGlobal);
  } else if (medium->tymed == TYMED_ISTREAM && medium->pstm != nullptr) {
    medium->pstm->Release();
  }
  *medium = STGMEDIUM{};
}
