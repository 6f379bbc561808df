#include "shell/headless.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "shell/request_envelope.h"

namespace corvane {
namespace {

// Shared with the listener and the pending replies, which may still run on
// other threads for a moment after the loop has returned.
struct Output {
  explicit Output(std::ostream& stream) : out(stream) {}
  void write(std::string_view line) {
    std::lock_guard hold(mutex);
    if (closed) return;
    out << line << '\n';
    out.flush();
  }
  std::ostream& out;
  std::mutex mutex;
  std::condition_variable idle;
  int outstanding = 0;  // guarded by mutex
  bool closed = false;  // guarded by mutex
};

}  // namespace

void run_headless(CoreApp& app, std::istream& in, std::ostream& out) {
  auto output = std::make_shared<Output>(out);

  const auto listener = app.events().add_listener(
      [output](std::string_view event, std::string_view payload) {
        output->write(event_line(event, payload));
      });

  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    {
      std::lock_guard hold(output->mutex);
      ++output->outstanding;
    }
    submit_request(line, app.commands(), [output](std::string answer) {
      output->write(answer);
      std::lock_guard hold(output->mutex);
      --output->outstanding;
      output->idle.notify_all();
    });
  }

  {
    std::unique_lock hold(output->mutex);
    output->idle.wait(hold, [&] { return output->outstanding == 0; });
  }
  app.events().remove_listener(listener);
  std::lock_guard hold(output->mutex);
  output->closed = true;
}

}  // namespace corvane
