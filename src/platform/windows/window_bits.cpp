/*
 * Sets capture and taskbar attributes on a window and shows folders through the Shell. Opening a
 * folder first enters a COM apartment, then tries the Shell's item call, and only when that fails
 * uses the "explore" verb, whose error is the one returned.
 */
#include "platform/windows/window_bits.hpp"

#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include "core/framework/paths.hpp"
#include "platform/windows/win_text.hpp"

namespace vantorell::win {

bool exclude_from_capture(HWND window) {
  return SetWindowDisplayAffinity(window, WDA_EXCLUDEFROMCAPTURE) != FALSE;
}

void remove_taskbar_button(HWND window) {
  LONG_PTR style = GetWindowLongPtrW(window, GWL_EXSTYLE);
  // Both bits have to change, since WS_EX_APPWINDOW forces a taskbar button; the other style bits
  // are kept.
  style = (style | WS_EX_TOOLWINDOW) & ~static_cast<LONG_PTR>(WS_EX_APPWINDOW);
  SetWindowLongPtrW(window, GWL_EXSTYLE, style);
  // Applies the changed frame style to a window that already exists.
  SetWindowPos(window, nullptr, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

namespace {

// The Shell's folder calls want a single-threaded apartment; a thread that
// is already in one (the window's thread) keeps it.
class ShellApartment {
 public:
  // A thread already in such an apartment gets S_FALSE, which counts as success and needs its own
  // CoUninitialize. A thread in a multithreaded apartment gets a failure, which must not be
  // balanced.
  ShellApartment()
      : joined_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ~ShellApartment() {
    if (joined_) CoUninitialize();
  }
  ShellApartment(const ShellApartment&) = delete;
  ShellApartment& operator=(const ShellApartment&) = delete;

 private:
  bool joined_;
};

bool open_and_select(const std::wstring& folder) {
  PIDLIST_ABSOLUTE item = nullptr;
  if (FAILED(SHParseDisplayName(folder.c_str(), nullptr, &item, 0, nullptr)) || item == nullptr) {
    return false;
  }
  // With no child items given, the call opens the parent folder and selects this one in it.
  const HRESULT hr = SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
  CoTaskMemFree(item);
  return SUCCEEDED(hr);
}

Status explore(const std::wstring& folder) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_CLASSNAME | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"explore";
  // Read only because SEE_MASK_CLASSNAME is set above.
  info.lpClass = L"folder";
  info.lpFile = folder.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (ShellExecuteExW(&info)) return {};
  return make_error(win32_error_text(GetLastError()));
}

}  // namespace

Status open_folder_in_shell(const std::filesystem::path& folder) {
  // Declared first so that the apartment outlasts both attempts.
  const ShellApartment apartment;
  const std::wstring path = folder.native();
  if (open_and_select(path)) return {};
  return explore(path);
}

std::optional<std::filesystem::path> app_log_dir() { return framework::default_app_log_dir(); }

}  // namespace vantorell::win
