#include "shell/linux/instance_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "shell/linux/private_dir.h"

namespace corvane {
namespace {

constexpr std::string_view kShowRequest = "show\n";
constexpr char kShown = '+';
// The first app may still be starting (lock taken, socket not yet
// listening): a later launch tries again for this long.
constexpr int kConnectAttempts = 50;
constexpr auto kConnectRetry = std::chrono::milliseconds(100);

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

sockaddr_un address_of(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  return address;
}

// Asks the app listening on `socket` to show its window.
bool ask_to_show(const std::filesystem::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_un address = address_of(socket);
  bool shown = false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      write(fd, kShowRequest.data(), kShowRequest.size()) ==
          static_cast<ssize_t>(kShowRequest.size())) {
    char answer = 0;
    shown = read(fd, &answer, 1) == 1 && answer == kShown;
  }
  close(fd);
  return shown;
}

}  // namespace

std::filesystem::path instance_dir() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    return std::filesystem::path(runtime) / "corvane";
  }
  return "/tmp/corvane-" + std::to_string(getuid());
}

std::expected<std::pair<InstanceLock::Outcome, std::unique_ptr<InstanceLock>>, std::string>
InstanceLock::Claim(const std::filesystem::path& dir, std::function<void()> show) {
  if (auto made = make_private_dir(dir, OpenToOthers::kRefuse); !made) {
    return std::unexpected(made.error());
  }
  const auto lock_path = dir / "instance.lock";
  const auto socket_path = dir / "instance.sock";
  if (socket_path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
    return std::unexpected(socket_path.string() + " is too long for a socket");
  }

  const int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return std::unexpected(system_error("cannot open " + lock_path.string()));
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    close(lock_fd);
    if (errno != EWOULDBLOCK)
      return std::unexpected(system_error("cannot lock " + lock_path.string()));
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
      if (ask_to_show(socket_path)) return std::pair{Outcome::kHandedOver, nullptr};
      std::this_thread::sleep_for(kConnectRetry);
    }
    return std::unexpected("Corvane is already running but did not answer");
  }

  // The lock is ours, so a socket left behind is from an app that ended.
  unlink(socket_path.c_str());
  const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = address_of(socket_path);
  if (listen_fd < 0 ||
      bind(listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listen_fd, 4) != 0) {
    const auto error = system_error("cannot listen on " + socket_path.string());
    if (listen_fd >= 0) close(listen_fd);
    close(lock_fd);
    return std::unexpected(error);
  }
  return std::pair{Outcome::kFirst, std::unique_ptr<InstanceLock>(new InstanceLock(
                                        lock_fd, listen_fd, socket_path, std::move(show)))};
}

InstanceLock::InstanceLock(int lock_fd, int listen_fd, std::filesystem::path socket,
                           std::function<void()> show)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_(std::move(socket)), show_(std::move(show)) {
  if (pipe2(stop_fd_, O_CLOEXEC) != 0) stop_fd_[0] = stop_fd_[1] = -1;
  server_ = std::thread([this] { serve(); });
}

InstanceLock::~InstanceLock() {
  if (stop_fd_[1] >= 0) (void)!write(stop_fd_[1], "x", 1);
  server_.join();
  unlink(socket_.c_str());
  close(listen_fd_);
  for (int fd : stop_fd_) {
    if (fd >= 0) close(fd);
  }
  close(lock_fd_);  // releases the lock last: the socket is gone by then
}

void InstanceLock::serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_[0], POLLIN, 0}};
    if (poll(fds, stop_fd_[0] >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Only this user can reach the socket (a private directory); still,
    // only the one request is understood, and a client that sends nothing
    // does not hold up the next.
    const timeval limit{1, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char request[8] = {};
    const ssize_t got = recv(client, request, kShowRequest.size(), MSG_WAITALL);
    if (got == static_cast<ssize_t>(kShowRequest.size()) &&
        std::string_view(request, got) == kShowRequest) {
      if (show_) show_();
      (void)!write(client, &kShown, 1);
    }
    close(client);
  }
}

}  // namespace corvane
