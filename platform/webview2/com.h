// COM for the WebView2 backend: ComPtr for every interface pointer, one
// reference-counted object template (the event and completion handlers are
// made from it), strings WebView2 hands out, and HRESULTs as text.
//
// MinGW-w64 has no WRL Callback and its MIDL_INTERFACE attaches no GUID, so
// interfaces are asked for with the SDK header's IID_ constants, never
// __uuidof.
#pragma once

// WebView2.h needs windows.h's types first.
// clang-format off
#include <windows.h>
#include <WebView2.h>
#include <wrl/client.h>
// clang-format on

#include <atomic>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/handle.h"

namespace corvane::platform::webview2 {

using Microsoft::WRL::ComPtr;

// COM objects are only ever deleted by their own Release, never through an
// interface pointer, so the interfaces' non-virtual destructors are harmless.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// A COM object implementing `Base` (an interface, or a class derived from
// one), answering QueryInterface for IUnknown and `Iids`. The count starts at
// one, owned by the ComPtr that make_com returns.
template <typename Base, const IID&... Iids>
class ComObject : public Base {
 public:
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || ((iid == Iids) || ...)) {
      *object = static_cast<Base*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;

 private:
  std::atomic<ULONG> count_{1};
};

#pragma GCC diagnostic pop

template <typename T, typename... Arguments>
ComPtr<T> make_com(Arguments&&... arguments) {
  T* created = new T(std::forward<Arguments>(arguments)...);
  // Not Attach: MinGW-w64's adds a reference there, which would never go.
  ComPtr<T> object(created);
  created->Release();
  return object;
}

namespace com_detail {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

template <typename Interface, const IID& Iid, typename Function, typename Signature>
class Handler;

template <typename Argument>
void refuse(Argument argument) {
  if constexpr (std::is_pointer_v<Argument>) {
    if (argument == nullptr) return;
    if constexpr (requires { argument->put_Cancel(TRUE); }) {
      argument->put_Cancel(TRUE);
    } else if constexpr (requires { argument->put_Handled(TRUE); }) {
      argument->put_Handled(TRUE);
    }
  }
}

// Every WebView2 handler interface has one method, Invoke; its parameters
// come from the interface itself.
template <typename Interface, const IID& Iid, typename Function, typename... Arguments>
class Handler<Interface, Iid, Function, HRESULT (Interface::*)(Arguments...)> final : public ComObject<Interface, Iid> {
 public:
  explicit Handler(Function function) : function_(std::move(function)) {}

  HRESULT STDMETHODCALLTYPE Invoke(Arguments... arguments) override {
    // Nothing may unwind into WebView2.
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<Function&, Arguments...>>) {
        function_(arguments...);
        return S_OK;
      } else {
        return function_(arguments...);
      }
    } catch (...) {
      // A handler that could not decide refuses: what the event lets it
      // cancel is cancelled, and a new window is taken as handled with none
      // given, so none opens. Left alone, the runtime would go on.
      (refuse(arguments), ...);
      return E_UNEXPECTED;
    }
  }

 private:
  Function function_;
};

}  // namespace com_detail
#pragma GCC diagnostic pop

// A handler object for the WebView2 handler interface `Interface` (whose IID
// is `Iid`) calling `function` with Invoke's arguments. WebView2 calls and
// releases its handlers on the UI thread; what `function` captures lives
// until the last release.
template <typename Interface, const IID& Iid, typename Function>
ComPtr<Interface> make_handler(Function function) {
  using Object = com_detail::Handler<Interface, Iid, Function, decltype(&Interface::Invoke)>;
  return make_com<Object>(std::move(function));
}

// Asks `object` for the interface `Iid`; null when it has none.
template <typename Interface>
ComPtr<Interface> query(IUnknown* object, const IID& iid) {
  ComPtr<Interface> result;
  if (object == nullptr || FAILED(object->QueryInterface(iid, reinterpret_cast<void**>(result.GetAddressOf())))) {
    return nullptr;
  }
  return result;
}

// A string WebView2 allocated for us.
using CoTaskString = base::PointerHandle<wchar_t, CoTaskMemFree>;

// "{system message} (0x80070002)": what a failed call says.
std::string hresult_text(HRESULT result);

// A string property (get_Source, get_Uri...) as UTF-8, read with `get`
// (a callable taking LPWSTR*); the error is the failure's text.
template <typename Getter>
std::expected<std::string, std::string> read_string(Getter&& get);

std::string to_utf8(const wchar_t* text);
std::wstring to_utf16(std::string_view text);

template <typename Getter>
std::expected<std::string, std::string> read_string(Getter&& get) {
  CoTaskString text;
  if (const HRESULT result = std::forward<Getter>(get)(&text.reset()); FAILED(result)) {
    return std::unexpected(hresult_text(result));
  }
  return to_utf8(text.get());
}

}  // namespace corvane::platform::webview2
