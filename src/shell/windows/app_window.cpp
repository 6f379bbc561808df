#include "shell/windows/app_window.h"

#include <shlobj.h>

#include <algorithm>
#include <cstdlib>

#include "shell/browser_flags.h"

namespace corvane {
namespace {

constexpr int kInitialWidth = 1180;
constexpr int kInitialHeight = 780;

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::optional<std::wstring> environment(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD written = GetEnvironmentVariableW(name, value.data(), size);
  if (written == 0 || written >= size) return std::nullopt;
  value.resize(written);
  return value;
}

bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The default value of HKCU or HKLM\...\App Paths\<exe>: where the
// installer registered the executable.
std::optional<std::filesystem::path> app_path(HKEY root, const wchar_t* exe) {
  const std::wstring key =
      std::wstring(L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + exe;
  wchar_t value[MAX_PATH * 2] = {};
  DWORD size = sizeof value;
  if (RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring path(value);
  // (An expandable value comes back expanded.) Some installers register
  // the path in quotes.
  if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"') {
    path = path.substr(1, path.size() - 2);
  }
  return std::filesystem::path(path);
}

struct KnownBrowser {
  const wchar_t* exe;
  const wchar_t* folder;  // below a Program Files or local application data folder
};
constexpr KnownBrowser kBrowsers[] = {
    {L"msedge.exe", L"Microsoft\\Edge\\Application"},
    {L"chrome.exe", L"Google\\Chrome\\Application"},
};

// The processes of `job` now.
std::vector<DWORD> job_processes(HANDLE job) {
  // Room for the browser's usual dozen processes and many more.
  constexpr DWORD kRoom = 256;
  std::vector<BYTE> buffer(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + kRoom * sizeof(ULONG_PTR));
  auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
  if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, list,
                                 static_cast<DWORD>(buffer.size()), nullptr) &&
      GetLastError() != ERROR_MORE_DATA) {
    return {};
  }
  std::vector<DWORD> pids;
  for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) {
    pids.push_back(static_cast<DWORD>(list->ProcessIdList[i]));
  }
  return pids;
}

// The top-level window the user sees of one of `pids`.
struct WindowSearch {
  std::vector<DWORD> pids;
  HWND found = nullptr;
};

BOOL CALLBACK visit_window(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<WindowSearch*>(data);
  if (!IsWindowVisible(window) || GetWindow(window, GW_OWNER) != nullptr) return TRUE;
  if (GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) return TRUE;
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (std::find(search->pids.begin(), search->pids.end(), pid) == search->pids.end()) return TRUE;
  search->found = window;
  return FALSE;
}

}  // namespace

std::vector<std::filesystem::path> browser_candidates() {
  std::vector<std::filesystem::path> found;
  if (auto chosen = environment(L"CORVANE_BROWSER")) {
    if (is_file(*chosen)) found.emplace_back(*chosen);
    return found;
  }
  auto add = [&](const std::filesystem::path& path) {
    if (!is_file(path)) return;
    for (const auto& known : found) {
      std::error_code ec;
      if (std::filesystem::equivalent(known, path, ec)) return;
    }
    found.push_back(path);
  };
  for (const KnownBrowser& browser : kBrowsers) {
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      if (auto path = app_path(root, browser.exe)) add(*path);
    }
    for (const wchar_t* base : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"}) {
      if (auto dir = environment(base)) {
        add(std::filesystem::path(*dir) / browser.folder / browser.exe);
      }
    }
  }
  return found;
}

std::optional<std::filesystem::path> find_windows_browser() {
  auto found = browser_candidates();
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::wstring windows_command_line(const std::vector<std::wstring>& args) {
  // The C runtime's rules: backslashes are literal except before a quote,
  // where each one (and the quote) needs a backslash of its own.
  std::wstring line;
  for (const std::wstring& arg : args) {
    if (!line.empty()) line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      line += arg;
      continue;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      if (c == L'"') backslashes = backslashes * 2 + 1;
      line.append(backslashes, L'\\');
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
  }
  return line;
}

std::vector<std::wstring> windows_browser_arguments(const std::filesystem::path& browser,
                                                    const std::string& url,
                                                    const std::filesystem::path& profile_dir,
                                                    const std::string& extra_flags) {
  std::vector<std::wstring> args = {
      browser.wstring(),
      L"--app=" + widen(url),
      L"--user-data-dir=" + profile_dir.wstring(),
      L"--window-size=" + std::to_wstring(kInitialWidth) + L"," + std::to_wstring(kInitialHeight),
      L"--no-first-run",
      L"--no-default-browser-check",
  };
  for (const std::string& flag : split_flags(extra_flags)) args.push_back(widen(flag));
  return args;
}

std::filesystem::path windows_user_data_dir() {
  PWSTR folder = nullptr;
  std::filesystem::path dir;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &folder))) {
    dir = std::filesystem::path(folder) / L"Corvane";
  }
  CoTaskMemFree(folder);
  return dir;
}

std::expected<std::unique_ptr<AppWindow>, std::string> AppWindow::Launch(const std::string& url) {
  auto browser = find_windows_browser();
  if (!browser) {
    return std::unexpected(
        "neither Microsoft Edge nor Google Chrome was found (install one, or set CORVANE_BROWSER "
        "to a Chromium-based browser)");
  }
  const auto data = windows_user_data_dir();
  if (data.empty()) return std::unexpected("the local application data folder is unavailable");
  return Launch(*browser, url, data / L"browser-profile");
}

std::expected<std::unique_ptr<AppWindow>, std::string> AppWindow::Launch(
    const std::filesystem::path& browser, const std::string& url,
    const std::filesystem::path& profile_dir) {
  std::error_code ec;
  std::filesystem::create_directories(profile_dir, ec);
  if (ec) return std::unexpected("cannot create " + profile_dir.string() + ": " + ec.message());

  // Every process the browser starts stays in the job; closing the job's
  // handle (the app ends, however it ends) ends them all.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return std::unexpected("cannot create a job object");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  const char* extra = std::getenv("CORVANE_CHROMIUM_FLAGS");
  std::wstring line = windows_command_line(
      windows_browser_arguments(browser, url, profile_dir, extra ? extra : ""));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  // Suspended until it is in the job, so that nothing it starts escapes.
  if (!CreateProcessW(browser.c_str(), line.data(), nullptr, nullptr, FALSE,
                      CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup,
                      &started)) {
    const DWORD error = GetLastError();
    CloseHandle(job);
    return std::unexpected("cannot start " + browser.string() + ": Windows error code " +
                           std::to_string(error));
  }
  AssignProcessToJobObject(job, started.hProcess);
  ResumeThread(started.hThread);
  CloseHandle(started.hThread);
  return std::unique_ptr<AppWindow>(new AppWindow(job, started.hProcess, started.dwProcessId));
}

AppWindow::AppWindow(HANDLE job, HANDLE process, DWORD pid)
    : job_(job), process_(process), pid_(pid) {}

AppWindow::~AppWindow() {
  terminate();
  CloseHandle(process_);
  CloseHandle(job_);
}

std::optional<WindowId> AppWindow::find() {
  WindowSearch search{job_processes(job_)};
  EnumWindows(visit_window, reinterpret_cast<LPARAM>(&search));
  if (search.found == nullptr) return std::nullopt;
  window_seen_ = true;
  return static_cast<WindowId>(reinterpret_cast<std::uintptr_t>(search.found));
}

void AppWindow::wait() {
  // The first process is the browser itself (the profile is ours alone);
  // closing its last window ends it. Until the window has shown, it is
  // looked for, so that a browser that ends without one can be told.
  while (!window_seen_ && WaitForSingleObject(process_, 250) == WAIT_TIMEOUT) (void)find();
  WaitForSingleObject(process_, INFINITE);
}

void AppWindow::terminate() { TerminateJobObject(job_, 0); }

void AppWindow::bring_to_front() {
  auto id = find();
  if (!id) return;
  HWND window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(*id));
  if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
  SetForegroundWindow(window);
}

bool AppWindow::window_seen() { return window_seen_; }

std::string AppWindow::failure_reason() const {
  return "the browser ended without showing the Corvane window";
}

}  // namespace corvane
