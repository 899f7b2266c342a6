#pragma once
// WebView2's completion and event handlers are COM objects with one Invoke
// method. ComHandler implements one around a function; WebView2 holds its
// own references, so the object lives as long as the registration.
#include <atomic>
#include <functional>
#include <utility>

#include "platform/windows/com_ref.hpp"
#include "platform/windows/webview/webview2.hpp"

namespace vantorell::win {

template <typename Interface, typename Method>
class ComHandlerOf;

template <typename Interface, typename... Args>
class ComHandlerOf<Interface, HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)> final : public Interface {
 public:
  using Function = std::function<HRESULT(Args...)>;

  ComHandlerOf(const IID& iid, Function function) : iid_(iid), function_(std::move(function)) {}

  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_ ? function_(args...) : S_OK; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == iid_) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  ~ComHandlerOf() = default;

  IID iid_;
  Function function_;
  std::atomic<ULONG> references_{1};
};

template <typename Interface>
using ComHandler = ComHandlerOf<Interface, decltype(&Interface::Invoke)>;

// A new handler; the returned reference is its only one.
template <typename Interface>
ComRef<Interface> make_handler(const IID& iid, typename ComHandler<Interface>::Function function) {
  ComRef<Interface> handler;
  *handler.put() = new ComHandler<Interface>(iid, std::move(function));
  return handler;
}

}  // namespace vantorell::win
