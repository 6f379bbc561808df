// The app shell's process-wide parts on Linux.
#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "shell/app_platform.h"
#include "shell/termination_requests.h"

namespace corvane::app_platform {
namespace {

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// Resident memory of every process in the browser's process group.
long group_resident_kib(pid_t group) {
  long total = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (getpgid(pid) == group) total += resident_kib(pid);
  }
  return total;
}

}  // namespace

const char* const kWindowPlace = "on the X display";

void prepare_process() {
  // SIGINT and SIGTERM are blocked in every thread (this runs before any
  // starts) and taken by a thread of their own.
  const sigset_t signals = termination_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    for (;;) {
      int signal = 0;
      sigwait(&signals, &signal);
      if (deliver_termination_request() == TerminationOutcome::kDefault) {
        std::_Exit(128 + signal);
      }
    }
  }).detach();
  // TLS for the signaling connection: initialise OpenSSL once, up front.
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) !=
      1) {
    std::fprintf(stderr, "corvane: could not install the TLS crypto provider\n");
    std::exit(1);
  }
}

void leave_own_console() {}

void app_failed(const std::string& reason) {
  std::fprintf(stderr, "corvane: the application could not be run: %s\n", reason.c_str());
  std::exit(1);
}

void use_plain_line_ends() {}

std::optional<std::string> self_check_before_window(const BridgeServer&) { return std::nullopt; }

std::optional<std::string> resident_memory_line(const AppWindow& window) {
  return "resident memory: core " + std::to_string(resident_kib(getpid())) +
         " KiB, browser processes " + std::to_string(group_resident_kib(window.pid())) + " KiB";
}

}  // namespace corvane::app_platform
