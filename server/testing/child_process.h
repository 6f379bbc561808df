// A process a test starts (the service binary, coturn) with its output in
// a file, stopped again by its PID.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace corvane::signal::testing {

class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, std::string log_file);
  ~ChildProcess();  // SIGKILL if still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Sends `signal` and waits; answers the exit status (or -1 on timeout,
  // after which the process is killed).
  int stop(int signal, std::chrono::milliseconds timeout);
  // Waits for the process to end on its own; -1 on timeout.
  int wait(std::chrono::milliseconds timeout);
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
  std::string output() const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string log_file_;
};

// A TCP or UDP port on 127.0.0.1 that was free a moment ago.
unsigned short free_port(bool udp = false);

}  // namespace corvane::signal::testing
