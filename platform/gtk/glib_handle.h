// RAII owners for GLib-style references (GObjects, GErrors, GVariants,
// g_free'd strings) and one way to connect a C++ callable to a GObject signal.
// Private to the GTK backend and the web process extension.
#pragma once

#include <glib-object.h>

#include <functional>
#include <utility>

namespace corvane::platform::gtk {

// Owns one reference to a T* released with Release(T*).
template <typename T, auto Release>
class GHandle {
 public:
  GHandle() noexcept = default;
  // Takes over a reference the caller owns (a "transfer full" result).
  explicit GHandle(T* owned) noexcept : pointer_(owned) {}
  ~GHandle() { reset(); }

  GHandle(GHandle&& other) noexcept : pointer_(other.release()) {}
  GHandle& operator=(GHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  GHandle(const GHandle&) = delete;
  GHandle& operator=(const GHandle&) = delete;

  [[nodiscard]] T* get() const noexcept { return pointer_; }
  T* operator->() const noexcept { return pointer_; }
  explicit operator bool() const noexcept { return pointer_ != nullptr; }

  // Releases what it holds; the returned reference serves as an out parameter.
  T*& reset(T* owned = nullptr) noexcept {
    if (pointer_ != nullptr) Release(pointer_);
    pointer_ = owned;
    return pointer_;
  }
  [[nodiscard]] T* release() noexcept { return std::exchange(pointer_, nullptr); }

 private:
  T* pointer_ = nullptr;
};

// Detaches an attached source from its context, then lets go of it.
inline void destroy_source(GSource* source) {
  g_source_destroy(source);
  g_source_unref(source);
}

template <typename T>
using GObjectPtr = GHandle<T, g_object_unref>;
using GErrorPtr = GHandle<GError, g_error_free>;
using GVariantPtr = GHandle<GVariant, g_variant_unref>;
using GCharPtr = GHandle<char, g_free>;

// A new reference to a "transfer none" object.
template <typename T>
GObjectPtr<T> ref_object(T* borrowed) {
  return GObjectPtr<T>(borrowed != nullptr ? static_cast<T*>(g_object_ref(borrowed)) : nullptr);
}

// Owns a possibly floating object (GInitiallyUnowned, e.g. WebKitUserMessage).
template <typename T>
GObjectPtr<T> sink_object(T* floating) {
  return GObjectPtr<T>(floating != nullptr ? static_cast<T*>(g_object_ref_sink(floating)) : nullptr);
}

// Owns a possibly floating GVariant.
inline GVariantPtr sink_variant(GVariant* floating) {
  return GVariantPtr(floating != nullptr ? g_variant_ref_sink(floating) : nullptr);
}

// Any C function pointer as a GCallback: the signal's marshaller calls it back
// with its real signature. (A cast to void(*)(void) is exempt from
// -Wcast-function-type, and reinterpret_cast keeps -Wold-style-cast quiet.)
template <typename Function>
GCallback as_gcallback(Function* function) {
  return reinterpret_cast<GCallback>(function);
}

// Connects `handler` to `signal` of `instance`. The signal passes the instance
// first, then its arguments; the handler gets them all. The heap copy of the
// handler belongs to the connection: GLib frees it when the connection ends
// (disconnect or the instance's disposal), so a late emission never reaches a
// freed handler.
template <typename Result, typename... Args>
gulong connect_signal(gpointer instance, const char* signal, std::function<Result(Args...)> handler) {
  using Handler = std::function<Result(Args...)>;
  auto* trampoline = +[](Args... args, gpointer data) -> Result { return (*static_cast<Handler*>(data))(args...); };
  auto* free_handler = +[](gpointer data, GClosure*) { delete static_cast<Handler*>(data); };
  return g_signal_connect_data(instance, signal, as_gcallback(trampoline), new Handler(std::move(handler)),
                               free_handler, GConnectFlags{});
}

}  // namespace corvane::platform::gtk
