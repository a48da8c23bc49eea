// orva_core/c_handle.hpp: owners for handles of C libraries, one way for every library.
//   using BioPtr = orva_core::CHandle<BIO, BIO_free_all>;
//   BioPtr bio(BIO_new(BIO_s_mem()));         // adopts what the call returned; null stays null
//   if (!bio) throw std::bad_alloc();
//   GErrorPtr error;  gst_parse_launch(text, orva_core::out_ptr(error));   // output parameters
// A CHandle frees its handle once, on every path, with the library's own function (never with null).
// Reference-counted handles (GLib/GObject/GStreamer) use RefHandle, which tells taking over a reference
// the caller owns (adopt) from adding one of its own (retain). The owners of each C library live in
// orva_core/handles/ (glib.hpp, gst.hpp, pcre2.hpp, openssl.hpp, sndfile.hpp, libav.hpp, ...): use those,
// write no deleter of your own.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace orva_core {

// Frees a handle with the C library's own function; null is never passed to it.
template <auto Free>
struct CFree {
  template <class T>
  void operator()(T* handle) const noexcept {
    if (handle != nullptr) static_cast<void>(Free(handle));
  }
};

// The single owner of a C handle freed with `Free`: move-only, adopts on construction.
template <class T, auto Free>
using CHandle = std::unique_ptr<T, CFree<Free>>;

// An output parameter (`T**`) that lands in an owner when the call returns:
//   GErrorPtr error;  gst_parse_launch(text, out_ptr(error));
// Whatever the owner held before is freed first.
template <class Owner>
class OutPtr {
 public:
  using pointer = typename Owner::pointer;
  explicit OutPtr(Owner& owner) noexcept : owner_(owner) { owner_.reset(); }
  ~OutPtr() { owner_.reset(raw_); }
  OutPtr(const OutPtr&) = delete;
  OutPtr& operator=(const OutPtr&) = delete;
  operator pointer*() noexcept { return &raw_; }  // NOLINT(google-explicit-constructor)

 private:
  Owner& owner_;
  pointer raw_ = nullptr;
};

template <class Owner>
[[nodiscard]] OutPtr<Owner> out_ptr(Owner& owner) noexcept {
  return OutPtr<Owner>(owner);
}

// A shared owner of a reference-counted C object. `Traits` supplies
//   static void ref(T*), static void unref(T*), and optionally static void sink(T*) (floating references).
// adopt(p) takes over a reference the caller owns (a "transfer full" or a new floating one, which is
// sunk: the floating reference becomes this owner's without a second reference); retain(p) adds a
// reference of its own to an object someone else keeps ("transfer none"). Copies share by reference.
template <class T, class Traits>
class RefHandle {
 public:
  RefHandle() noexcept = default;
  RefHandle(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)
  ~RefHandle() { reset(); }
  RefHandle(const RefHandle& other) noexcept : ptr_(other.ptr_) {
    if (ptr_ != nullptr) Traits::ref(ptr_);
  }
  RefHandle(RefHandle&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  RefHandle& operator=(RefHandle other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }

  // Takes over the caller's reference to `p` (null gives an empty owner).
  [[nodiscard]] static RefHandle adopt(T* p) noexcept {
    RefHandle h;
    h.ptr_ = p;
    if constexpr (requires { Traits::sink(p); }) {
      if (p != nullptr) Traits::sink(p);
    }
    return h;
  }
  // Adds a reference of this owner's own to `p` (null gives an empty owner).
  [[nodiscard]] static RefHandle retain(T* p) noexcept {
    RefHandle h;
    h.ptr_ = p;
    if (p != nullptr) Traits::ref(p);
    return h;
  }

  [[nodiscard]] T* get() const noexcept { return ptr_; }
  [[nodiscard]] T* operator->() const noexcept { return ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  // Gives this owner's reference away (to a function that takes it, "transfer full").
  [[nodiscard]] T* release() noexcept { return std::exchange(ptr_, nullptr); }
  void reset() noexcept {
    if (T* p = std::exchange(ptr_, nullptr)) Traits::unref(p);
  }
  friend bool operator==(const RefHandle& a, const RefHandle& b) noexcept { return a.ptr_ == b.ptr_; }

 private:
  T* ptr_ = nullptr;
};

}  // namespace orva_core
