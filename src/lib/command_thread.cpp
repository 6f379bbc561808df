#include "lib/command_thread.h"

namespace corvane {

CommandThread::CommandThread(Dispatcher& dispatcher)
    : dispatcher_(dispatcher), thread_([this] { run(); }) {}

CommandThread::~CommandThread() {
  {
    std::lock_guard hold(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void CommandThread::submit(std::string name, std::string args_json, CommandReply reply) {
  {
    std::lock_guard hold(mutex_);
    queue_.push_back({std::move(name), std::move(args_json), std::move(reply)});
  }
  wake_.notify_one();
}

void CommandThread::run() {
  for (;;) {
    Call call;
    {
      std::unique_lock hold(mutex_);
      wake_.wait(hold, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      call = std::move(queue_.front());
      queue_.pop_front();
    }
    dispatcher_.call(call.name, call.args_json, std::move(call.reply));
  }
}

}  // namespace corvane
