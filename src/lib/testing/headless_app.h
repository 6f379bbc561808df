// `corvane --headless` in a process of its own, driven through its standard
// input and output as a user's script would. The test defines
// CORVANE_BINARY, the path of the executable.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace corvane::testing {

using Json = nlohmann::ordered_json;

// How long a test waits for a line; only reached when the app is broken.
inline constexpr std::chrono::milliseconds kHeadlessPatience{10000};

// `corvane --headless` with pipes to its standard input and output.
class HeadlessApp {
 public:
  HeadlessApp() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      close(in[0]), close(in[1]), close(out[0]), close(out[1]);
      execl(CORVANE_BINARY, CORVANE_BINARY, "--headless", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input_ = fdopen(in[1], "w");
    output_ = out[0];
  }

  ~HeadlessApp() {
    end_input();
    wait();
    if (output_ >= 0) close(output_);
  }
  HeadlessApp(const HeadlessApp&) = delete;
  HeadlessApp& operator=(const HeadlessApp&) = delete;

  // Closes the app's standard input: the end of its requests.
  void end_input() {
    if (input_) std::fclose(input_);
    input_ = nullptr;
  }
  void signal(int number) {
    if (pid_ > 0) kill(pid_, number);
  }
  // Waits until the app has ended and answers its wait status.
  int wait() {
    if (pid_ > 0) {
      waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    return status_;
  }

  void send(int id, const std::string& command, const Json& args) {
    const std::string line = Json{{"id", id}, {"cmd", command}, {"args", args}}.dump() + "\n";
    std::fputs(line.c_str(), input_);
    std::fflush(input_);
  }

  // Reads lines until the answer to `id`; events on the way are kept.
  Json answer(int id) {
    for (Json line = read(); !line.is_null(); line = read()) {
      if (line.contains("event")) {
        events.push_back(line);
      } else if (line.value("id", -1) == id) {
        return line;
      }
    }
    return Json("no answer");
  }

  // The next event line.
  Json event() {
    for (Json line = read(); !line.is_null(); line = read()) {
      if (line.contains("event")) return line;
    }
    return Json("no event");
  }

  std::vector<Json> events;

 private:
  // One line of output as JSON; null when the app has gone quiet for
  // longer than the test's patience or closed its output.
  Json read() {
    for (;;) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        const std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return Json::parse(line, nullptr, false);
      }
      pollfd ready{output_, POLLIN, 0};
      const auto patience = static_cast<int>(kHeadlessPatience.count());
      if (poll(&ready, 1, patience) != 1) return nullptr;
      char buffer[4096];
      const ssize_t got = ::read(output_, buffer, sizeof buffer);
      if (got <= 0) return nullptr;
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }

  pid_t pid_ = -1;
  int status_ = 0;
  FILE* input_ = nullptr;
  int output_ = -1;
  std::string pending_;
};

}  // namespace corvane::testing
