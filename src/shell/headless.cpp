#include "shell/headless.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>

#include "shell/request_envelope.h"

namespace corvane {
namespace {

// Far above any request (the largest argument is a session description of
// some hundred kilobytes), far below what would hurt the machine.
constexpr std::size_t kMaxHeadlessLine = 8 * 1024 * 1024;
constexpr std::string_view kLineTooLong = "request line is longer than 8 MiB";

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

enum class LineRead { kLine, kTooLong, kEnd };

// std::getline without a bound: one endless line would take all memory.
// A line over `limit` bytes is read to its end and thrown away.
LineRead read_line(std::istream& in, std::string& line, std::size_t limit) {
  line.clear();
  std::streambuf* source = in.rdbuf();
  bool too_long = false;
  for (;;) {
    const int c = source->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      if (too_long) return LineRead::kTooLong;
      return line.empty() ? LineRead::kEnd : LineRead::kLine;
    }
    if (c == '\n') return too_long ? LineRead::kTooLong : LineRead::kLine;
    if (too_long) continue;
    if (line.size() == limit) {
      too_long = true;
      line.clear();
      line.shrink_to_fit();
      continue;
    }
    line.push_back(static_cast<char>(c));
  }
}

}  // namespace

void run_headless(CoreApp& app, std::istream& in, std::ostream& out) {
  auto output = std::make_shared<Output>(out);

  const auto listener =
      app.events().add_listener([output](std::string_view event, std::string_view payload) {
        output->write(event_line(event, payload));
      });

  std::string line;
  for (;;) {
    const LineRead read = read_line(in, line, kMaxHeadlessLine);
    if (read == LineRead::kEnd) break;
    if (read == LineRead::kTooLong) {
      output->write(answer_line("null", {false, error_json(kLineTooLong)}));
      continue;
    }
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
