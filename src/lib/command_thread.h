// CommandThread: the one thread on which commands run, one at a time, in
// the order they arrive from any front door.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "lib/dispatcher.h"

namespace corvane {

class CommandThread {
 public:
  explicit CommandThread(Dispatcher& dispatcher);
  ~CommandThread();  // finishes the queued commands, then joins
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  // Queues a call; never waits for it. `reply` runs on the command thread
  // (or, for the asynchronous command, on the runtime).
  void submit(std::string name, std::string args_json, CommandReply reply);

 private:
  struct Call {
    std::string name;
    std::string args_json;
    CommandReply reply;
  };
  void run();

  Dispatcher& dispatcher_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Call> queue_;  // guarded by mutex_
  bool stopping_ = false;   // guarded by mutex_
  std::thread thread_;
};

}  // namespace corvane
