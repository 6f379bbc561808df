// corvane-signal: parses the settings, starts the service and runs it until
// SIGTERM or SIGINT, then shuts down cleanly.
#include <pthread.h>

#include <csignal>
#include <iostream>

#include "server/config.h"
#include "server/log/log.h"
#include "server/net/signal_server.h"

int main(int argc, char** argv) {
  using namespace corvane::signal;
  auto parsed = parse_command_line(argc, argv, std::cout, std::cerr);
  if (!parsed.config) return parsed.exit_code;

  if (parsed.config->check_config) {
    // For operators and the package's install script: the reason goes to
    // stderr, never a secret (the errors name files, not their contents).
    auto checked = check_configuration(*parsed.config);
    if (!checked) {
      std::cerr << "corvane-signal: configuration not usable: " << checked.error() << "\n";
      return 1;
    }
    std::cout << "corvane-signal: configuration OK\n";
    return 0;
  }

  // Logs go to stderr (the journal under systemd), one line per event:
  // key=value pairs or JSON (server/log/log.h).
  log::configure(log::parse_level(parsed.config->log_level).value_or(log::Level::kInfo),
                 log::parse_format(parsed.config->log_format).value_or(log::Format::kKeyValue));

  auto options = build_options(*parsed.config);
  if (!options) {
    log::critical("config-error", {{"error", options.error()}});
    return 2;
  }

  // The I/O threads inherit this mask, so the signals reach only sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto server = Server::create(std::move(*options));
  if (!server) {
    log::critical("start-failed", {{"error", server.error()}});
    return 1;
  }
  (*server)->start();
  int received = 0;
  sigwait(&signals, &received);
  log::info("signal", {{"signal", received == SIGTERM ? "SIGTERM" : "SIGINT"}});
  (*server)->stop();
  return 0;
}
