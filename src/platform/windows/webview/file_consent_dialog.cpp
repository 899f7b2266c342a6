#include "platform/windows/webview/file_consent_dialog.hpp"

#include <commctrl.h>

#include "core/framework/context.hpp"
#include "core/framework/user_consent.hpp"
#include "platform/windows/win_text.hpp"

namespace vantorell::win {

namespace {

constexpr int kAttachButton = kAttachButtonId;
// "Attach" stays off for a moment after the dialog appears: a page that
// knows when its question comes could time it under a click the user meant
// for the page.
constexpr unsigned kAttachArmDelayMs = 700;

using TaskDialogIndirectFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

// The task dialog is in the common controls of version 6, which the
// program's manifest asks for; looked up at run time so that a program
// without them still starts (and asks with a message box).
TaskDialogIndirectFn task_dialog() {
  HMODULE controls = LoadLibraryW(L"comctl32.dll");
  if (controls == nullptr) return nullptr;
  return reinterpret_cast<TaskDialogIndirectFn>(
      reinterpret_cast<void*>(GetProcAddress(controls, "TaskDialogIndirect")));
}

HRESULT CALLBACK on_dialog_event(HWND dialog, UINT notification, WPARAM wparam, LPARAM /*lparam*/,
                                 LONG_PTR /*data*/) {
  if (notification == TDN_CREATED) {
    SendMessageW(dialog, TDM_ENABLE_BUTTON, kAttachButton, FALSE);
  } else if (notification == TDN_TIMER && wparam >= kAttachArmDelayMs) {
    SendMessageW(dialog, TDM_ENABLE_BUTTON, kAttachButton, TRUE);
  }
  return S_OK;
}

bool ask_with_message_box(HWND owner, const std::wstring& title, const std::wstring& text) {
  const int answer =
      MessageBoxW(owner, text.c_str(), title.c_str(), MB_OKCANCEL | MB_DEFBUTTON2 | MB_ICONQUESTION | MB_SETFOREGROUND);
  return answer == IDOK;
}

}  // namespace

bool ask_user_to_read_file(HWND owner, const std::string& path) {
  const std::wstring title = to_utf16(framework::kProductName);
  const std::wstring shown = to_utf16(framework::path_for_display(path));
  const std::wstring content = L"The window asks to read the file\n" + shown + L"\n\nAttach it only if you chose it.";
  const TaskDialogIndirectFn show = task_dialog();
  if (show == nullptr) return ask_with_message_box(owner, title, L"Attach this file?\n\n" + content);

  const TASKDIALOG_BUTTON buttons[] = {{kAttachButton, L"Attach"}};
  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof config;
  config.hwndParent = owner;
  config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_CALLBACK_TIMER | TDF_POSITION_RELATIVE_TO_WINDOW;
  config.dwCommonButtons = TDCBF_CANCEL_BUTTON;
  config.pszWindowTitle = title.c_str();
  config.pszMainIcon = TD_INFORMATION_ICON;
  config.pszMainInstruction = L"Attach this file?";
  config.pszContent = content.c_str();
  config.cButtons = 1;
  config.pButtons = buttons;
  // Enter from someone typing in the page must not attach.
  config.nDefaultButton = IDCANCEL;
  config.pfCallback = on_dialog_event;
  int pressed = IDCANCEL;
  if (FAILED(show(&config, &pressed, nullptr, nullptr))) return false;
  return pressed == kAttachButton;
}

}  // namespace vantorell::win
