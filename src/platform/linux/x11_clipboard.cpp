// The X11 clipboard: the CLIPBOARD selection, owned from a hidden window
// of this process's own connection and served by a thread of its own, so
// that other programs can paste for as long as we own it.
//
// Owning takes a real server timestamp (from a property change on our
// window), as the selection rules ask, so that stale requests can be told
// apart. Served targets: TARGETS, TIMESTAMP, MULTIPLE, UTF8_STRING and
// text/plain;charset=utf-8 for text, image/png for pictures. Data larger
// than one request goes out with INCR in chunks under the server's request
// size; a requestor that stops taking chunks is dropped after
// kServePatience without holding up anyone else. Reading asks for TARGETS,
// then the best target, and takes INCR transfers up to the kind's limit.
// New owners are noticed with XFixes.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/linux/linux_platform.h"
#include "platform/linux/x11_connection.h"

namespace corvane {
namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a read waits for the owner's next step (an answer, the next
// INCR chunk): a busy program answers within this, a hung one is given up.
constexpr auto kReadPatience = 3s;
// How long a requestor may take to fetch the next INCR chunk before its
// transfer is dropped.
constexpr auto kServePatience = 5s;
// How long set() waits for the server's timestamp and the ownership.
constexpr auto kSetPatience = 3s;
// An INCR chunk: below the server's request size, and small enough that a
// slow requestor holds little.
constexpr std::size_t kMaxChunkBytes = 256 * 1024;
// Transfers served at once; a flood of requestors beyond that is refused.
constexpr std::size_t kMaxTransfers = 32;

constexpr const char* kNoDisplay = "the X display could not be opened";
constexpr const char* kNoXfixes = "the X server has no XFIXES extension";
constexpr const char* kTimedOut = "the X server did not answer in time";
constexpr const char* kLost = "the connection to the X server was lost";
constexpr const char* kNotOwned = "another program kept the clipboard";

using Bytes = std::vector<std::uint8_t>;
using ReadResult = std::expected<std::optional<ClipboardItem>, std::string>;

struct Atoms {
  explicit Atoms(x11::Connection& x)
      : clipboard(x.atom("CLIPBOARD")),
        targets(x.atom("TARGETS")),
        multiple(x.atom("MULTIPLE")),
        timestamp(x.atom("TIMESTAMP")),
        incr(x.atom("INCR")),
        atom_pair(x.atom("ATOM_PAIR")),
        utf8(x.atom("UTF8_STRING")),
        text_plain(x.atom("text/plain;charset=utf-8")),
        png(x.atom("image/png")),
        stamp(x.atom("_CORVANE_CLIPBOARD_STAMP")),
        incoming{x.atom("_CORVANE_CLIPBOARD_IN0"), x.atom("_CORVANE_CLIPBOARD_IN1")} {}
  Atom clipboard, targets, multiple, timestamp, incr, atom_pair, utf8, text_plain, png, stamp;
  // Reads take turns with these: an owner still sending an INCR transfer
  // that a read gave up on writes into the other one, unheard.
  Atom incoming[2];
};

// A whole property, read in pieces, deleted when asked. `limit` bounds the
// bytes taken: a larger property comes back with `over_limit` and no data.
struct Property {
  Atom type = None;
  int format = 0;
  Bytes bytes;  // for format 32, one unsigned long per item as Xlib gives them
  bool over_limit = false;
};

std::optional<Property> get_property(Display* d, Window w, Atom property, bool remove,
                                     std::size_t limit) {
  Property out;
  long offset = 0;  // in 32-bit units
  for (;;) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const long length = 64 * 1024;  // 256 KiB per round trip
    if (XGetWindowProperty(d, w, property, offset, length, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success) {
      return std::nullopt;
    }
    const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    const std::size_t got = count * unit;
    out.type = type;
    out.format = format;
    const std::size_t so_far = out.bytes.size() + got;
    if ((format == 8 ? so_far + after : so_far) > limit) {
      out.over_limit = true;
      out.bytes.clear();
      out.bytes.shrink_to_fit();
    } else if (data != nullptr) {
      out.bytes.insert(out.bytes.end(), data, data + got);
    }
    if (data != nullptr) XFree(data);
    if (out.over_limit || after == 0 || type == None) break;
    offset += static_cast<long>(count * static_cast<unsigned long>(format) / 32);
  }
  if (remove) XDeleteProperty(d, w, property);
  return out;
}

std::vector<Atom> atoms_of(const Property& p) {
  std::vector<Atom> atoms;
  if (p.format != 32) return atoms;
  const auto* values = reinterpret_cast<const unsigned long*>(p.bytes.data());
  for (std::size_t i = 0; i < p.bytes.size() / sizeof(long); ++i) atoms.push_back(values[i]);
  return atoms;
}

// The connection, the hidden window and the thread that serves them. Other
// threads hand it tasks; only the thread touches the display.
class XThread {
 public:
  using Handler = std::function<void()>;

  // `on_owner_change` runs on this thread for each new owner that is not
  // us while watching is on.
  static std::expected<std::unique_ptr<XThread>, std::string> start(Handler on_owner_change) {
    auto self = std::unique_ptr<XThread>(new XThread(std::move(on_owner_change)));
    if (!self->x_.ok()) return std::unexpected(std::string(kNoDisplay));
    int error_base = 0;
    if (!XFixesQueryExtension(self->x_.display(), &self->fixes_event_base_, &error_base)) {
      return std::unexpected(std::string(kNoXfixes));
    }
    self->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (self->wake_ < 0) return std::unexpected(std::string("no event descriptor"));
    self->atoms_.emplace(self->x_);
    Display* d = self->x_.display();
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    self->window_ = XCreateWindow(d, self->x_.root(), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                                  CopyFromParent, CWEventMask, &attributes);
    const long max_request =
        XExtendedMaxRequestSize(d) > 0 ? XExtendedMaxRequestSize(d) : XMaxRequestSize(d);
    // In 4-byte units; a property change's header needs a few of them.
    self->chunk_bytes_ = std::min(kMaxChunkBytes, static_cast<std::size_t>(max_request) * 4 - 1024);
    if (auto error = self->x_.sync_and_take_error()) return std::unexpected(*error);
    self->thread_ = std::thread([raw = self.get()] { raw->run(); });
    return self;
  }

  ~XThread() {
    post([this] { quit_ = true; });
    thread_.join();
    if (window_ != None) XDestroyWindow(x_.display(), window_);
    XSync(x_.display(), False);
    close(wake_);
  }

  bool lost() const { return x_.lost(); }

  // Runs `task` on the thread; false when the thread has ended (the
  // connection was lost), and then the task never runs.
  bool post(std::function<void()> task) {
    {
      std::lock_guard hold(tasks_mutex_);
      if (finished_) return false;
      tasks_.push_back(std::move(task));
    }
    const std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    return true;
  }

  // Runs `task` on the thread and waits for its answer; `lost` when the
  // thread ended first.
  template <typename T>
  T call(std::function<T(XThread&)> task, T lost) {
    auto done = std::make_shared<std::promise<T>>();
    auto answer = done->get_future();
    if (!post([this, done, task = std::move(task)] { done->set_value(task(*this)); })) return lost;
    return answer.get();
  }

  // Noticing new owners from now on: the server has the selection before
  // this returns, so a copy made afterwards is reported.
  void select_owner_changes(bool on) {
    XFixesSelectSelectionInput(x_.display(), window_, atoms_->clipboard,
                               on ? XFixesSetSelectionOwnerNotifyMask : 0);
    XSync(x_.display(), False);
    watching_ = on;
  }

  // Starts owning the clipboard with `item`; `done` is told the outcome.
  void begin_set(std::shared_ptr<const ClipboardItem> item,
                 std::function<void(std::expected<void, std::string>)> done) {
    if (pending_set_) pending_set_->done(std::unexpected(std::string(kNotOwned)));
    pending_set_ = PendingSet{std::move(item), std::move(done), SteadyClock::now() + kSetPatience};
    // A zero-length append: the server answers with a PropertyNotify whose
    // time is the timestamp to own with.
    XChangeProperty(x_.display(), window_, atoms_->stamp, XA_INTEGER, 8, PropModeAppend, nullptr,
                    0);
  }

  // Starts a read; `done` is told the outcome.
  void begin_read(std::function<void(ReadResult)> done) {
    if (reading_) finish_read(std::unexpected(std::string(kTimedOut)));
    if (owned_ && XGetSelectionOwner(x_.display(), atoms_->clipboard) == window_) {
      ClipboardItem copy = *owned_;
      done(std::optional<ClipboardItem>(std::move(copy)));
      return;
    }
    const Atom property = atoms_->incoming[reads_++ % 2];
    reading_ = Reading{std::move(done),
                       property,
                       Reading::kTargets,
                       ClipboardKind::kText,
                       None,
                       {},
                       SteadyClock::now() + kReadPatience};
    XDeleteProperty(x_.display(), window_, property);
    XConvertSelection(x_.display(), atoms_->clipboard, atoms_->targets, property, window_,
                      CurrentTime);
  }

 private:
  struct PendingSet {
    std::shared_ptr<const ClipboardItem> item;
    std::function<void(std::expected<void, std::string>)> done;
    SteadyClock::time_point deadline;
  };
  struct Reading {
    std::function<void(ReadResult)> done;
    Atom property;  // where the owner puts its answers
    enum Step { kTargets, kData, kIncr } step;
    ClipboardKind kind;
    Atom target;
    Bytes bytes;
    SteadyClock::time_point deadline;
  };
  // One INCR transfer to a requestor: the chunks follow its deletions of
  // the property.
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::shared_ptr<const ClipboardItem> item;
    std::size_t offset = 0;  // bytes sent; the empty end chunk follows the last
    SteadyClock::time_point deadline;
  };

  explicit XThread(Handler on_owner_change) : on_owner_change_(std::move(on_owner_change)) {}

  void run() {
    Display* d = x_.display();
    while (!quit_ && !x_.lost()) {
      run_tasks();
      while (!quit_ && XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        handle(event);
      }
      expire(SteadyClock::now());
      if (quit_ || XEventsQueued(d, QueuedAfterFlush) > 0) continue;
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_, POLLIN, 0}};
      poll(fds, 2, 200);
      std::uint64_t count;
      (void)!read(wake_, &count, sizeof count);
    }
    // Tasks already handed over still run, and whoever waits is told now:
    // nothing more will answer.
    {
      std::lock_guard hold(tasks_mutex_);
      finished_ = true;
    }
    run_tasks();
    if (reading_) finish_read(std::unexpected(std::string(kLost)));
    if (pending_set_) {
      pending_set_->done(std::unexpected(std::string(kLost)));
      pending_set_.reset();
    }
  }

  void run_tasks() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard hold(tasks_mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
  }

  void handle(XEvent& event) {
    if (event.type == fixes_event_base_ + XFixesSelectionNotify) {
      const auto& notice = reinterpret_cast<XFixesSelectionNotifyEvent&>(event);
      // Our own ownership and an emptied clipboard are no one's copy.
      if (watching_ && notice.owner != window_ && notice.owner != None) on_owner_change_();
      return;
    }
    switch (event.type) {
      case PropertyNotify:
        on_property(event.xproperty);
        break;
      case SelectionNotify:
        on_selection_notify(event.xselection);
        break;
      case SelectionRequest:
        on_request(event.xselectionrequest);
        break;
      case SelectionClear:
        if (event.xselectionclear.selection == atoms_->clipboard) owned_.reset();
        break;
      default:
        break;
    }
  }

  void expire(SteadyClock::time_point now) {
    if (reading_ && now > reading_->deadline) {
      finish_read(std::unexpected(std::string(kTimedOut)));
    }
    if (pending_set_ && now > pending_set_->deadline) {
      pending_set_->done(std::unexpected(std::string(kTimedOut)));
      pending_set_.reset();
    }
    std::vector<Window> dropped;
    std::erase_if(transfers_, [&](const Transfer& t) {
      if (now <= t.deadline) return false;
      dropped.push_back(t.requestor);
      return true;
    });
    for (Window w : dropped) stop_listening(w);
  }

  // --- Owning -------------------------------------------------------------

  void own_at(Time time) {
    PendingSet set = std::move(*pending_set_);
    pending_set_.reset();
    Display* d = x_.display();
    XSetSelectionOwner(d, atoms_->clipboard, window_, time);
    if (XGetSelectionOwner(d, atoms_->clipboard) != window_) {
      set.done(std::unexpected(std::string(kNotOwned)));
      return;
    }
    owned_ = std::move(set.item);
    owned_since_ = time;
    set.done({});
  }

  // --- Serving ------------------------------------------------------------

  void on_request(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    // Requests from before we owned the clipboard are for the earlier owner.
    const bool ours = owned_ && request.selection == atoms_->clipboard &&
                      (request.time == CurrentTime || request.time >= owned_since_);
    if (ours) {
      // An obsolete requestor names no property: the target is used.
      const Atom property = request.property != None ? request.property : request.target;
      if (request.target == atoms_->multiple) {
        if (request.property != None && serve_multiple(request.requestor, request.property)) {
          reply.property = request.property;
        }
      } else if (serve(request.requestor, request.target, property)) {
        reply.property = property;
      }
    }
    XSendEvent(x_.display(), request.requestor, False, NoEventMask,
               reinterpret_cast<XEvent*>(&reply));
    XFlush(x_.display());
  }

  // The pairs (target, property) of a MULTIPLE request, each converted; a
  // target that cannot be served is replaced by None in the list.
  bool serve_multiple(Window requestor, Atom property) {
    auto pairs = get_property(x_.display(), requestor, property, false, 64 * 1024);
    if (!pairs || pairs->format != 32) return false;
    std::vector<Atom> list = atoms_of(*pairs);
    for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
      if (list[i] == atoms_->multiple || !serve(requestor, list[i], list[i + 1])) list[i] = None;
    }
    std::vector<long> values(list.begin(), list.end());
    XChangeProperty(x_.display(), requestor, property, atoms_->atom_pair, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(values.data()),
                    static_cast<int>(values.size()));
    return true;
  }

  std::vector<Atom> data_targets() const {
    if (!owned_) return {};
    if (owned_->kind == ClipboardKind::kText) return {atoms_->utf8, atoms_->text_plain};
    return {atoms_->png};
  }

  bool serve(Window requestor, Atom target, Atom property) {
    Display* d = x_.display();
    if (target == atoms_->targets) {
      std::vector<long> list{static_cast<long>(atoms_->targets),
                             static_cast<long>(atoms_->timestamp),
                             static_cast<long>(atoms_->multiple)};
      for (Atom a : data_targets()) list.push_back(static_cast<long>(a));
      XChangeProperty(d, requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
      return true;
    }
    if (target == atoms_->timestamp) {
      long time = static_cast<long>(owned_since_);
      XChangeProperty(d, requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&time), 1);
      return true;
    }
    const auto targets = data_targets();
    if (std::find(targets.begin(), targets.end(), target) == targets.end()) return false;
    const Bytes& bytes = owned_->bytes;
    if (bytes.size() <= chunk_bytes_) {
      XChangeProperty(d, requestor, property, target, 8, PropModeReplace, bytes.data(),
                      static_cast<int>(bytes.size()));
      return true;
    }
    return start_transfer(requestor, property, target);
  }

  bool start_transfer(Window requestor, Atom property, Atom type) {
    // A repeated request replaces the transfer it is repeating.
    std::erase_if(transfers_, [&](const Transfer& t) {
      return t.requestor == requestor && t.property == property;
    });
    if (transfers_.size() >= kMaxTransfers) return false;
    Display* d = x_.display();
    // The requestor's deletions of the property drive the transfer.
    XSelectInput(d, requestor, PropertyChangeMask);
    long size = static_cast<long>(owned_->bytes.size());
    XChangeProperty(d, requestor, property, atoms_->incr, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&size), 1);
    transfers_.push_back(
        {requestor, property, type, owned_, 0, SteadyClock::now() + kServePatience});
    return true;
  }

  // The requestor took the last chunk (or the INCR announcement): the next
  // one, or the empty chunk that ends the transfer.
  void next_chunk(const XPropertyEvent& deleted) {
    auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
      return t.requestor == deleted.window && t.property == deleted.atom;
    });
    if (it == transfers_.end()) return;
    const Bytes& bytes = it->item->bytes;
    const std::size_t count = std::min(chunk_bytes_, bytes.size() - it->offset);
    XChangeProperty(x_.display(), it->requestor, it->property, it->type, 8, PropModeReplace,
                    bytes.data() + it->offset, static_cast<int>(count));
    XFlush(x_.display());
    if (count == 0) {
      const Window requestor = it->requestor;
      transfers_.erase(it);
      stop_listening(requestor);
      return;
    }
    it->offset += count;
    it->deadline = SteadyClock::now() + kServePatience;
  }

  void stop_listening(Window requestor) {
    const bool still_used =
        std::any_of(transfers_.begin(), transfers_.end(),
                    [&](const Transfer& t) { return t.requestor == requestor; });
    if (!still_used) XSelectInput(x_.display(), requestor, NoEventMask);
  }

  // --- Reading ------------------------------------------------------------

  void on_property(const XPropertyEvent& event) {
    if (event.window != window_) {
      if (event.state == PropertyDelete) next_chunk(event);
      return;
    }
    if (event.atom == atoms_->stamp && event.state == PropertyNewValue && pending_set_) {
      own_at(event.time);
      return;
    }
    if (reading_ && event.atom == reading_->property && event.state == PropertyNewValue &&
        reading_ && reading_->step == Reading::kIncr) {
      read_incr_chunk();
    }
  }

  void on_selection_notify(const XSelectionEvent& event) {
    if (!reading_ || event.selection != atoms_->clipboard) return;
    // An answer to an earlier read that was given up names the other property.
    if (event.property != None && event.property != reading_->property) return;
    Display* d = x_.display();
    if (event.property == None) {
      // The owner refused: no text or picture to be had.
      finish_read(std::optional<ClipboardItem>());
      return;
    }
    if (reading_->step == Reading::kTargets) {
      auto list = get_property(d, window_, reading_->property, true, 64 * 1024);
      const std::vector<Atom> offered = list ? atoms_of(*list) : std::vector<Atom>{};
      const auto has = [&](Atom a) {
        return std::find(offered.begin(), offered.end(), a) != offered.end();
      };
      Atom target = None;
      if (has(atoms_->utf8)) {
        target = atoms_->utf8;
      } else if (has(atoms_->text_plain)) {
        target = atoms_->text_plain;
      } else if (has(atoms_->png)) {
        target = atoms_->png;
      }
      if (target == None) {
        finish_read(std::optional<ClipboardItem>());
        return;
      }
      reading_->kind = target == atoms_->png ? ClipboardKind::kImage : ClipboardKind::kText;
      reading_->target = target;
      reading_->step = Reading::kData;
      reading_->deadline = SteadyClock::now() + kReadPatience;
      XConvertSelection(d, atoms_->clipboard, target, reading_->property, window_, CurrentTime);
      return;
    }
    if (reading_->step != Reading::kData) return;
    const std::size_t limit = max_clipboard_bytes(reading_->kind);
    auto data = get_property(d, window_, reading_->property, false, limit);
    if (!data) {
      XDeleteProperty(d, window_, reading_->property);
      finish_read(std::optional<ClipboardItem>());
      return;
    }
    if (data->type == atoms_->incr) {
      // Deleting the announcement asks for the first chunk.
      reading_->step = Reading::kIncr;
      reading_->deadline = SteadyClock::now() + kReadPatience;
      XDeleteProperty(d, window_, reading_->property);
      XFlush(d);
      return;
    }
    XDeleteProperty(d, window_, reading_->property);
    if (data->over_limit) {
      finish_read(std::optional<ClipboardItem>(ClipboardItem{reading_->kind, {}, true}));
      return;
    }
    finish_read(
        std::optional<ClipboardItem>(ClipboardItem{reading_->kind, std::move(data->bytes)}));
  }

  void read_incr_chunk() {
    Display* d = x_.display();
    const std::size_t limit = max_clipboard_bytes(reading_->kind);
    auto chunk = get_property(d, window_, reading_->property, true, limit);
    XFlush(d);
    if (!chunk) {
      finish_read(std::optional<ClipboardItem>());
      return;
    }
    if (chunk->over_limit || reading_->bytes.size() + chunk->bytes.size() > limit) {
      // The owner goes on sending into a property nobody reads; it drops
      // the transfer by its own timeout.
      finish_read(std::optional<ClipboardItem>(ClipboardItem{reading_->kind, {}, true}));
      return;
    }
    if (chunk->bytes.empty()) {
      finish_read(
          std::optional<ClipboardItem>(ClipboardItem{reading_->kind, std::move(reading_->bytes)}));
      return;
    }
    reading_->bytes.insert(reading_->bytes.end(), chunk->bytes.begin(), chunk->bytes.end());
    reading_->deadline = SteadyClock::now() + kReadPatience;
  }

  void finish_read(ReadResult result) {
    auto done = std::move(reading_->done);
    reading_.reset();
    done(std::move(result));
  }

  x11::Connection x_;
  std::optional<Atoms> atoms_;
  Window window_ = None;
  int fixes_event_base_ = 0;
  int wake_ = -1;
  std::size_t chunk_bytes_ = kMaxChunkBytes;
  Handler on_owner_change_;

  std::mutex tasks_mutex_;
  std::deque<std::function<void()>> tasks_;  // guarded by tasks_mutex_
  bool finished_ = false;                    // guarded by tasks_mutex_

  // The rest is the thread's own.
  bool quit_ = false;
  bool watching_ = false;
  std::shared_ptr<const ClipboardItem> owned_;
  Time owned_since_ = CurrentTime;
  std::optional<PendingSet> pending_set_;
  std::optional<Reading> reading_;
  std::uint64_t reads_ = 0;
  std::vector<Transfer> transfers_;
  std::thread thread_;
};

class X11Clipboard final : public Clipboard {
 public:
  ~X11Clipboard() override {
    stop_watching();
    std::lock_guard hold(mutex_);
    thread_.reset();
  }

  std::expected<void, std::string> watch(ChangeHandler on_change) override {
    {
      std::lock_guard hold(handler_mutex_);
      handler_ = std::move(on_change);
      watching_ = true;
      resume_watching_ = true;
    }
    auto x = thread();
    if (!x) {
      std::lock_guard hold(handler_mutex_);
      watching_ = false;
      resume_watching_ = false;
      return std::unexpected(x.error());
    }
    if (!(*x)->call<bool>(
            [](XThread& t) {
              t.select_owner_changes(true);
              return true;
            },
            false)) {
      return std::unexpected(std::string(kLost));
    }
    return {};
  }

  void stop_watching() override {
    std::lock_guard hold(handler_mutex_);
    watching_ = false;
    resume_watching_ = false;
    handler_ = nullptr;
    std::lock_guard hold_thread(mutex_);
    if (thread_) thread_->post([x = thread_.get()] { x->select_owner_changes(false); });
  }

  // The X thread answers every read and set itself (a silent owner or
  // server is given up after its patience, a lost connection at once).
  std::expected<std::optional<ClipboardItem>, std::string> read() override {
    auto x = thread();
    if (!x) return std::unexpected(x.error());
    auto done = std::make_shared<std::promise<ReadResult>>();
    auto answer = done->get_future();
    if (!(*x)->post([t = *x, done] {
          t->begin_read([done](ReadResult r) { done->set_value(std::move(r)); });
        })) {
      return std::unexpected(std::string(kLost));
    }
    return answer.get();
  }

  std::expected<void, std::string> set(ClipboardItem item) override {
    auto x = thread();
    if (!x) return std::unexpected(x.error());
    auto shared = std::make_shared<const ClipboardItem>(std::move(item));
    auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto answer = done->get_future();
    if (!(*x)->post([t = *x, shared, done] {
          t->begin_set(shared, [done](auto r) { done->set_value(std::move(r)); });
        })) {
      return std::unexpected(std::string(kLost));
    }
    return answer.get();
  }

 private:
  // The running thread, started on first use and again after the X server
  // connection was lost (watching resumes on the new one).
  std::expected<XThread*, std::string> thread() {
    std::lock_guard hold(mutex_);
    if (thread_ && !thread_->lost()) return thread_.get();
    thread_.reset();
    auto started = XThread::start([this] { owner_changed(); });
    if (!started) return std::unexpected(started.error());
    thread_ = std::move(*started);
    if (resume_watching_) {
      thread_->post([x = thread_.get()] { x->select_owner_changes(true); });
    }
    return thread_.get();
  }

  // On the X thread. Holding handler_mutex_ across the call is what lets
  // stop_watching promise that no call starts after it returns.
  void owner_changed() {
    std::lock_guard hold(handler_mutex_);
    if (watching_ && handler_) handler_();
  }

  std::mutex handler_mutex_;
  ChangeHandler handler_;  // guarded by handler_mutex_
  bool watching_ = false;  // guarded by handler_mutex_
  // watching_ for a new connection, read without handler_mutex_ (which may
  // be held while mutex_ is taken).
  std::atomic<bool> resume_watching_{false};

  std::mutex mutex_;
  std::unique_ptr<XThread> thread_;  // guarded by mutex_
};

}  // namespace

std::unique_ptr<Clipboard> CreateX11Clipboard() { return std::make_unique<X11Clipboard>(); }

}  // namespace corvane
