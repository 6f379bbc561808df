// The Windows shell under Wine: the browser's command line and where the
// browser is looked for, the bridge's same-user check on real loopback
// connections, the single-instance lock, and the app window of a stand-in
// browser (STAND_IN_BROWSER) found, brought forward and ended.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "shell/bridge_server.h"
#include "shell/windows/app_window.h"
#include "shell/windows/instance_lock.h"
#include "shell/windows/peer_user.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::filesystem::path temp_dir(const wchar_t* name) {
  auto dir = std::filesystem::temp_directory_path() / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

void touch(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(h);
}

TEST(WindowsCommandLineTest, EveryArgumentComesBackWhole) {
  const std::vector<std::wstring> args = {
      L"C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe",
      L"--app=http://127.0.0.1:5000/#token=abc&selfcheck=1",
      L"--user-data-dir=C:\\Users\\Ana Lima\\AppData\\Local\\Corvane\\browser-profile",
      L"",
      L"say \"hi\"",
      L"ends in backslashes\\\\",
      L"a\\\\\"b",
      L"tab\there",
  };
  const std::wstring line = windows_command_line(args);
  int count = 0;
  LPWSTR* parsed = CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(parsed, nullptr);
  std::vector<std::wstring> back(parsed, parsed + count);
  LocalFree(parsed);
  EXPECT_EQ(back, args) << std::string(line.begin(), line.end());
}

TEST(WindowsCommandLineTest, TheBrowserGetsAppModeItsProfileAndTheUsersFlags) {
  const auto args = windows_browser_arguments(
      L"C:\\Edge\\msedge.exe", "http://127.0.0.1:5000/#token=\xc3\xa9", L"C:\\Data\\profile",
      "--disable-gpu  --auto-select-desktop-capture-source=\"Entire screen\"");
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(args[0], L"C:\\Edge\\msedge.exe");
  EXPECT_EQ(args[1], L"--app=http://127.0.0.1:5000/#token=\u00e9");
  EXPECT_EQ(args[2], L"--user-data-dir=C:\\Data\\profile");
  EXPECT_EQ(std::vector(args.end() - 2, args.end()),
            (std::vector<std::wstring>{L"--disable-gpu",
                                       L"--auto-select-desktop-capture-source=Entire screen"}));
}

class BrowserSearchTest : public ::testing::Test {
 protected:
  static constexpr const wchar_t* kEdgeKey =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  void SetUp() override {
    dir_ = temp_dir(L"corvane-browser-search");
    SetEnvironmentVariableW(L"CORVANE_BROWSER", nullptr);
    for (const wchar_t* name : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"}) {
      SetEnvironmentVariableW(name, (dir_ / L"empty").c_str());
    }
  }
  void TearDown() override {
    RegDeleteKeyW(HKEY_CURRENT_USER, kEdgeKey);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(BrowserSearchTest, AppPathsThenInstallFoldersEdgeBeforeChrome) {
  EXPECT_TRUE(browser_candidates().empty());
  EXPECT_FALSE(find_windows_browser());

  const auto chrome = dir_ / L"local" / L"Google\\Chrome\\Application\\chrome.exe";
  touch(chrome);
  SetEnvironmentVariableW(L"LOCALAPPDATA", (dir_ / L"local").c_str());
  EXPECT_EQ(browser_candidates(), std::vector{chrome});

  // Registered where the installer put it, in quotes as some do.
  const auto edge = dir_ / L"Edge Somewhere" / L"msedge.exe";
  touch(edge);
  const std::wstring quoted = L"\"" + edge.wstring() + L"\"";
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kEdgeKey, nullptr, REG_SZ, quoted.c_str(),
                            static_cast<DWORD>((quoted.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  EXPECT_EQ(browser_candidates(), (std::vector{edge, chrome}));
  EXPECT_EQ(find_windows_browser(), edge);

  // A registration whose file is gone is passed over.
  std::filesystem::remove(edge);
  EXPECT_EQ(browser_candidates(), std::vector{chrome});
}

TEST_F(BrowserSearchTest, TheChosenBrowserAloneWhenSet) {
  const auto chrome = dir_ / L"local" / L"Google\\Chrome\\Application\\chrome.exe";
  touch(chrome);
  SetEnvironmentVariableW(L"LOCALAPPDATA", (dir_ / L"local").c_str());
  const auto chosen = dir_ / L"my browser.exe";
  SetEnvironmentVariableW(L"CORVANE_BROWSER", chosen.c_str());
  EXPECT_TRUE(browser_candidates().empty());  // missing: no fallback behind the user's back
  touch(chosen);
  EXPECT_EQ(browser_candidates(), std::vector{chosen});
}

// A listening socket on loopback and a connection to it from this process.
class LoopbackPair {
 public:
  LoopbackPair() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 1);
    listen_port_ = port_of(listener_);
    address.sin_port = htons(listen_port_);
    client_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    connected_ = connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    accepted_ = accept(listener_, nullptr, nullptr);
    client_port_ = port_of(client_);
  }
  ~LoopbackPair() {
    for (SOCKET s : {client_, accepted_, listener_}) closesocket(s);
    WSACleanup();
  }
  bool connected() const { return connected_; }
  std::uint16_t listen_port() const { return listen_port_; }
  std::uint16_t client_port() const { return client_port_; }

 private:
  static std::uint16_t port_of(SOCKET s) {
    sockaddr_in bound{};
    int size = sizeof bound;
    getsockname(s, reinterpret_cast<sockaddr*>(&bound), &size);
    return ntohs(bound.sin_port);
  }
  SOCKET listener_, client_, accepted_;
  bool connected_ = false;
  std::uint16_t listen_port_ = 0, client_port_ = 0;
};

BridgeConnection loopback(std::uint16_t local_port, std::uint16_t peer_port,
                          unsigned char peer_last_byte = 1) {
  return {{127, 0, 0, 1}, local_port, {127, 0, 0, peer_last_byte}, peer_port};
}

TEST(PeerUserTest, TheConnectionIsFoundByBothEnds) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.connected());
  const BridgeConnection connection = loopback(pair.listen_port(), pair.client_port());
  const auto owner = loopback_connection_owner(connection);
  ASSERT_TRUE(owner.has_value());
  // Windows names this process; Wine names no owner, and then the check
  // refuses the connection.
  if (*owner == 0) {
    EXPECT_FALSE(peer_is_same_user(connection));
  } else {
    EXPECT_EQ(*owner, GetCurrentProcessId());
    EXPECT_TRUE(peer_is_same_user(connection));
  }
  // The server's own end is found only the right way round; a port nobody
  // connected from, or the right port from another loopback address (where
  // a stranger could use our own port as its source port), names no peer.
  EXPECT_EQ(loopback_connection_owner(loopback(pair.client_port(), pair.listen_port())),
            std::optional<DWORD>(owner));
  const auto stranger = static_cast<std::uint16_t>(pair.client_port() + 1);
  for (const BridgeConnection& nobody :
       {loopback(pair.listen_port(), stranger), loopback(pair.listen_port(), pair.client_port(), 2),
        loopback(pair.listen_port(), pair.listen_port(), 2)}) {
    EXPECT_FALSE(loopback_connection_owner(nobody));
    EXPECT_FALSE(peer_is_same_user(nobody));
  }
}

TEST(PeerUserTest, ProcessesOfThisUserAreTheUsersAndNoneOtherIs) {
  EXPECT_TRUE(process_is_same_user(GetCurrentProcessId()));
  auto child = AppWindow::Launch(STAND_IN_BROWSER, "http://127.0.0.1:1/",
                                 temp_dir(L"corvane-peer-user") / L"profile");
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_TRUE(process_is_same_user((*child)->pid()));
  // The idle process: no token to read.
  EXPECT_FALSE(process_is_same_user(0));
}

TEST(InstanceLockTest, ALaterLaunchShowsTheFirstAppsWindowAndEnds) {
  std::atomic<int> shown{0};
  const std::wstring name = L"CorvaneInstanceTest" + std::to_wstring(GetCurrentProcessId());
  auto first = InstanceLock::Claim(name, [&] { ++shown; });
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->first, InstanceLock::Outcome::kFirst);

  auto second = InstanceLock::Claim(name, [] { ADD_FAILURE() << "the second app shows nothing"; });
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->first, InstanceLock::Outcome::kHandedOver);
  EXPECT_TRUE(eventually([&] { return shown == 1; }));

  // Once the first app has ended, the next launch runs the app.
  first->second.reset();
  auto third = InstanceLock::Claim(name, [] {});
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_EQ(third->first, InstanceLock::Outcome::kFirst);
}

HWND as_window(WindowId id) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(id)); }

std::wstring title_of(HWND window) {
  wchar_t title[512] = {};
  GetWindowTextW(window, title, 512);
  return title;
}

TEST(AppWindowTest, TheBrowsersWindowIsFoundBroughtForwardAndItsClosingEndsTheApp) {
  const auto profile = temp_dir(L"corvane-app-window") / L"browser-profile";
  const std::string url = "http://127.0.0.1:49152/#token=0123&selfcheck=1";
  auto app = AppWindow::Launch(STAND_IN_BROWSER, url, profile);
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_TRUE(std::filesystem::is_directory(profile));

  std::optional<WindowId> found;
  ASSERT_TRUE(eventually([&] { return (found = (*app)->find()).has_value(); }));
  const HWND window = as_window(*found);
  EXPECT_EQ(title_of(window), std::wstring(url.begin(), url.end()));  // the --app argument
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  EXPECT_EQ(pid, (*app)->pid());

  ShowWindow(window, SW_MINIMIZE);
  ASSERT_TRUE(eventually([&] { return IsIconic(window) != 0; }));
  (*app)->bring_to_front();
  EXPECT_TRUE(eventually([&] { return !IsIconic(window) && GetForegroundWindow() == window; }));

  PostMessageW(window, WM_CLOSE, 0, 0);
  (*app)->wait();
  EXPECT_TRUE((*app)->window_seen());
  EXPECT_FALSE((*app)->find());
}

TEST(AppWindowTest, AWindowIsSeenWhileWaitingAndABrowserWithoutOneIsTold) {
  auto shown = AppWindow::Launch(STAND_IN_BROWSER, "http://127.0.0.1:1/",
                                 temp_dir(L"corvane-app-window-seen") / L"profile");
  ASSERT_TRUE(shown.has_value()) << shown.error();
  // Nothing but wait() looks for the window here; the user closes it
  // once it has been seen (or after the time limit).
  std::thread closer([&] {
    eventually([&] { return (*shown)->window_seen(); });
    PostMessageW(FindWindowW(L"CorvaneStandInBrowser", nullptr), WM_CLOSE, 0, 0);
  });
  (*shown)->wait();
  closer.join();
  EXPECT_TRUE((*shown)->window_seen());

  // A "browser" that ends at once, without a window (the test tool, which
  // does not know the browser's arguments).
  auto windowless = AppWindow::Launch(WINE_TEST_TOOL, "http://127.0.0.1:1/",
                                      temp_dir(L"corvane-app-window-none") / L"profile");
  ASSERT_TRUE(windowless.has_value()) << windowless.error();
  (*windowless)->wait();
  EXPECT_FALSE((*windowless)->window_seen());
}

TEST(AppWindowTest, TerminateEndsTheBrowser) {
  auto app = AppWindow::Launch(STAND_IN_BROWSER, "http://127.0.0.1:1/",
                               temp_dir(L"corvane-app-window-end") / L"profile");
  ASSERT_TRUE(app.has_value()) << app.error();
  ASSERT_TRUE(eventually([&] { return (*app)->find().has_value(); }));
  (*app)->terminate();
  (*app)->wait();  // returns: the process has ended
  EXPECT_FALSE((*app)->find());
}

}  // namespace
}  // namespace corvane
