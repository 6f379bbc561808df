// Clock, random source, device name and text conversions on Windows.
#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>

#include "platform/windows/windows_platform.h"

namespace corvane {
namespace {

// The system's preferred generator (the one ProcessPrng serves), without an
// algorithm handle to open or keep.
class SystemRandom final : public SecureRandom {
 public:
  void fill(std::span<unsigned char> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
      const NTSTATUS status =
          BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
      // Failing here would mean keys and identifiers from predictable bytes;
      // there is no safe way to go on.
      if (status < 0) std::abort();
      done += chunk;
    }
  }
};

// The name a Windows user knows the computer by. There is no second source:
// without it the identity layer calls the device "Windows device".
class EnvironmentDeviceName final : public DeviceNameSource {
 public:
  std::optional<std::string> computer_name_variable() override {
    const DWORD needed = GetEnvironmentVariableW(L"COMPUTERNAME", nullptr, 0);
    if (needed == 0) return std::nullopt;
    std::wstring value(needed, L'\0');
    const DWORD length = GetEnvironmentVariableW(L"COMPUTERNAME", value.data(), needed);
    if (length == 0 || length >= needed) return std::nullopt;
    value.resize(length);
    // A value that is not text is treated as absent.
    return wide_to_utf8(value);
  }
  std::optional<std::string> host_name() override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<Clock> CreateSystemClock() { return std::make_unique<SystemClocks>(); }
std::unique_ptr<SecureRandom> CreateSecureRandom() { return std::make_unique<SystemRandom>(); }
std::unique_ptr<DeviceNameSource> CreateDeviceNameSource() {
  return std::make_unique<EnvironmentDeviceName>();
}

void make_process_per_monitor_dpi_aware() {
  // Looked up at run time: older systems lack the per-monitor context, and
  // there the system-wide awareness is the best available.
  using SetContext = BOOL(WINAPI*)(HANDLE);
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  auto set_context = user32 == nullptr
                         ? nullptr
                         : reinterpret_cast<SetContext>(reinterpret_cast<void*>(
                               GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
  if (set_context != nullptr && set_context(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4)))) {
    return;
  }
  SetProcessDPIAware();
}

std::string windows_error_text(std::uint32_t code) {
  switch (code) {
    case ERROR_NO_SUCH_LOGON_SESSION:
      return "Windows ERROR_NO_SUCH_LOGON_SESSION";
    case ERROR_NOT_FOUND:
      return "Windows ERROR_NOT_FOUND";
    case ERROR_BAD_USERNAME:
      return "Windows ERROR_BAD_USERNAME";
    case ERROR_INVALID_FLAGS:
      return "Windows ERROR_INVALID_FLAGS";
    case ERROR_INVALID_PARAMETER:
      return "Windows ERROR_INVALID_PARAMETER";
  }
  return "Windows error code " + std::to_string(code);
}

std::optional<std::wstring> utf8_to_wide(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  const int length =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), length);
  return out;
}

std::optional<std::string> wide_to_utf8(std::wstring_view text) {
  if (text.empty()) return std::string();
  const int size = static_cast<int>(text.size());
  const int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, nullptr,
                                         0, nullptr, nullptr);
  if (length <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, out.data(), length, nullptr,
                      nullptr);
  return out;
}

Platform Platform::Create() {
  make_process_per_monitor_dpi_aware();
  Platform platform;
  platform.credentials = CreateCredentialManagerStore();
  platform.displays = CreateWin32DisplaysAndInput();
  platform.attention = CreateWin32Attention();
  platform.random = CreateSecureRandom();
  platform.clock = CreateSystemClock();
  platform.device_name = CreateDeviceNameSource();
  platform.clipboard = CreateWin32Clipboard();
  return platform;
}

}  // namespace corvane
