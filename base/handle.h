// One owner for every OS resource: file descriptors, sockets, HANDLEs, udev
// objects. The traits say what the invalid value is (a cast such as
// INVALID_HANDLE_VALUE cannot be a template argument) and how to release.
#pragma once

#include <utility>

namespace corvane::base {

// Traits: `using type = ...; static type invalid() noexcept; static void release(type) noexcept;`
template <typename Traits>
class Handle {
 public:
  using type = typename Traits::type;

  Handle() noexcept = default;
  explicit Handle(type value) noexcept : value_(value) {}
  ~Handle() { reset(); }

  Handle(Handle&& other) noexcept : value_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  [[nodiscard]] type get() const noexcept { return value_; }
  explicit operator bool() const noexcept { return value_ != Traits::invalid(); }

  // Releases what it holds; the returned reference serves as an out parameter.
  type& reset(type value = Traits::invalid()) noexcept {
    if (value_ != Traits::invalid()) Traits::release(value_);
    value_ = value;
    return value_;
  }

  [[nodiscard]] type release() noexcept { return std::exchange(value_, Traits::invalid()); }

 private:
  type value_ = Traits::invalid();
};

// Traits for pointer resources released by a C function, e.g. `udev_unref`.
template <typename T, auto Release>
struct PointerTraits {
  using type = T*;
  static type invalid() noexcept { return nullptr; }
  static void release(type value) noexcept { Release(value); }
};

template <typename T, auto Release>
using PointerHandle = Handle<PointerTraits<T, Release>>;

}  // namespace corvane::base
