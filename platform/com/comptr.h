// ComPtr<I>: owns one reference to an interface and releases it when it goes.
#pragma once

#include <utility>

#include "com/interfaces.h"

namespace zhk::com {

template <typename I>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes over a reference the caller already owns (no AddRef).
  explicit ComPtr(I* owned) : p_(owned) {}
  ComPtr(const ComPtr& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~ComPtr() { Reset(); }

  I* get() const { return p_; }
  I* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // Releases the reference held.
  void Reset() {
    if (I* p = std::exchange(p_, nullptr)) p->Release();
  }
  // Gives up the reference without releasing it.
  I* Detach() { return std::exchange(p_, nullptr); }
  // Releases the reference held and answers the place for a new one, as out arguments expect.
  I** Put() {
    Reset();
    return &p_;
  }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }

  // Asks the held object for interface J.
  template <typename J>
  HRESULT As(ComPtr<J>* out) const {
    if (!p_) return E_POINTER;
    return p_->QueryInterface(IidOf<J>(), out->PutVoid());
  }

 private:
  I* p_ = nullptr;
};

}  // namespace zhk::com
