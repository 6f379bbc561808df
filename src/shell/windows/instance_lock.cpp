#include "shell/windows/instance_lock.h"

#include <sddl.h>

#include "shell/windows/peer_user.h"

namespace corvane {
namespace {

// Sent by a later launch to the first one's message-only window.
constexpr UINT kShowMessage = WM_APP + 1;

// The user's SID as text ("S-1-5-21-..."); empty if it cannot be read.
std::wstring user_sid() {
  auto sid = process_user_sid(GetCurrentProcess());
  LPWSTR text = nullptr;
  if (!sid || !ConvertSidToStringSidW(sid->data(), &text)) return {};
  std::wstring out(text);
  LocalFree(text);
  return out;
}

LRESULT CALLBACK instance_window(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kShowMessage) {
    auto* show = reinterpret_cast<std::function<void()>*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (show != nullptr && *show) (*show)();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

std::string error_text(const char* what) {
  return std::string(what) + " failed: Windows error code " + std::to_string(GetLastError());
}

}  // namespace

std::expected<std::pair<InstanceLock::Outcome, std::unique_ptr<InstanceLock>>, std::string>
InstanceLock::Claim(const std::wstring& name, std::function<void()> show) {
  const std::wstring sid = user_sid();
  if (sid.empty()) return std::unexpected(error_text("reading the user's identity"));
  const std::wstring id = name + L"-" + sid;
  // "Local\": this logon session's namespace.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, (L"Local\\" + id).c_str());
  if (mutex == nullptr) return std::unexpected(error_text("creating the instance lock"));
  if (GetLastError() != ERROR_ALREADY_EXISTS) {
    auto lock = std::unique_ptr<InstanceLock>(new InstanceLock(mutex, id, std::move(show)));
    if (lock->window_ == nullptr) {
      return std::unexpected(error_text("creating the instance window"));
    }
    return std::pair{Outcome::kFirst, std::move(lock)};
  }
  CloseHandle(mutex);
  // The first app may still be creating its window: give it a moment.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (HWND first = FindWindowExW(HWND_MESSAGE, nullptr, id.c_str(), nullptr)) {
      DWORD pid = 0;
      GetWindowThreadProcessId(first, &pid);
      // This launch was started by the user and may take the foreground;
      // it hands that right on, so the window can come forward.
      AllowSetForegroundWindow(pid);
      PostMessageW(first, kShowMessage, 0, 0);
      return std::pair{Outcome::kHandedOver, std::unique_ptr<InstanceLock>()};
    }
    Sleep(100);
  }
  return std::unexpected("Corvane is already running but does not answer");
}

InstanceLock::InstanceLock(HANDLE mutex, std::wstring window_class, std::function<void()> show)
    : mutex_(mutex), window_class_(std::move(window_class)), show_(std::move(show)) {
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  server_ = std::thread([this, ready] { serve(ready); });
  WaitForSingleObject(ready, INFINITE);
  CloseHandle(ready);
}

void InstanceLock::serve(HANDLE ready) {
  thread_id_ = GetCurrentThreadId();
  WNDCLASSEXW type{};
  type.cbSize = sizeof type;
  type.lpfnWndProc = instance_window;
  type.hInstance = GetModuleHandleW(nullptr);
  type.lpszClassName = window_class_.c_str();
  if (RegisterClassExW(&type) != 0) {
    window_ = CreateWindowExW(0, window_class_.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              type.hInstance, nullptr);
  }
  if (window_ != nullptr) {
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&show_));
  }
  SetEvent(ready);
  if (window_ == nullptr) return;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  DestroyWindow(window_);
  UnregisterClassW(window_class_.c_str(), GetModuleHandleW(nullptr));
}

InstanceLock::~InstanceLock() {
  PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
  server_.join();
  CloseHandle(mutex_);
}

}  // namespace corvane
