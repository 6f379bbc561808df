// Another program on the X server, for the clipboard's tests and benchmark:
// a plain Xlib client that copies (owns CLIPBOARD and serves its targets,
// with INCR for data over its chunk size) and pastes (converts a target,
// taking INCR). Written straight from the selection rules, independently of
// the product's clipboard, so each checks the other. Test code only.
#pragma once

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
// clang-format on
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::testing_x11 {

using Bytes = std::vector<std::uint8_t>;

// Waits up to `limit` for the next event on `d` matching `match`; other
// events are handed to `other` (may be empty).
template <typename Match, typename Other>
std::optional<XEvent> next_event(Display* d, Match match, Other other,
                                 std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (match(event)) return event;
      other(event);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(std::min<long>(left.count(), 100)));
  }
}

// Reads and deletes a whole property of `w`.
inline std::optional<std::pair<Atom, Bytes>> take_property(Display* d, Window w, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 0x7fffffff, True, AnyPropertyType, &type, &format,
                         &count, &after, &data) != Success) {
    return std::nullopt;
  }
  const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
  Bytes bytes(data, data + count * unit);
  if (data != nullptr) XFree(data);
  return std::make_pair(type, std::move(bytes));
}

inline std::vector<Atom> as_atoms(const Bytes& bytes) {
  std::vector<Atom> atoms(bytes.size() / sizeof(long));
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    atoms[i] = reinterpret_cast<const unsigned long*>(bytes.data())[i];
  }
  return atoms;
}

// Pastes: one connection, used only by the thread that calls it.
class Paster {
 public:
  Paster() : d_(XOpenDisplay(nullptr)) {
    if (d_ == nullptr) return;
    XSetWindowAttributes a{};
    a.event_mask = PropertyChangeMask;
    w_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, CopyFromParent, InputOnly,
                       CopyFromParent, CWEventMask, &a);
    clipboard_ = atom("CLIPBOARD");
    incr_ = atom("INCR");
    property_ = atom("PASTED");
  }
  ~Paster() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  Atom atom(const char* name) { return XInternAtom(d_, name, False); }
  Display* display() { return d_; }
  Window window() const { return w_; }

  // The value of `target` as the clipboard's owner gives it (INCR taken),
  // with its type; nothing when refused or too slow.
  std::optional<std::pair<Atom, Bytes>> paste(
      Atom target, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    XConvertSelection(d_, clipboard_, target, property_, w_, CurrentTime);
    auto notify = next_event(
        d_, [](const XEvent& e) { return e.type == SelectionNotify; }, [](const XEvent&) {}, limit);
    if (!notify || notify->xselection.property == None) return std::nullopt;
    return take(notify->xselection.property, limit);
  }

  // MULTIPLE with `targets`, each into a property of its own: the pair list
  // as the owner left it and each property's value.
  std::optional<std::pair<std::vector<Atom>, std::vector<std::optional<Bytes>>>> paste_multiple(
      const std::vector<Atom>& targets) {
    std::vector<long> pairs;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      pairs.push_back(static_cast<long>(targets[i]));
      pairs.push_back(static_cast<long>(atom(("PART" + std::to_string(i)).c_str())));
    }
    const Atom list = atom("PARTS");
    XChangeProperty(d_, w_, list, atom("ATOM_PAIR"), 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
    XConvertSelection(d_, clipboard_, atom("MULTIPLE"), list, w_, CurrentTime);
    auto notify = next_event(
        d_, [](const XEvent& e) { return e.type == SelectionNotify; }, [](const XEvent&) {},
        std::chrono::seconds(10));
    if (!notify || notify->xselection.property != list) return std::nullopt;
    auto answered = take_property(d_, w_, list);
    if (!answered) return std::nullopt;
    std::vector<std::optional<Bytes>> values;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      auto value = take(static_cast<Atom>(pairs[2 * i + 1]), std::chrono::seconds(10));
      values.push_back(value ? std::optional<Bytes>(value->second) : std::nullopt);
    }
    return std::make_pair(as_atoms(answered->second), std::move(values));
  }

  // The owner's window, None when nobody owns the clipboard.
  Window owner() { return XGetSelectionOwner(d_, clipboard_); }
  // Whether a value since the last call came with INCR.
  bool took_incr() { return std::exchange(took_incr_, false); }

 private:
  // The value of `property` on our window, following INCR.
  std::optional<std::pair<Atom, Bytes>> take(Atom property, std::chrono::milliseconds limit) {
    // Drop notices of earlier changes, so each chunk is waited for.
    XSync(d_, False);
    auto first = take_property(d_, w_, property);
    if (!first || first->first != incr_) return first;
    took_incr_ = true;
    Bytes all;
    Atom type = None;
    for (;;) {
      auto changed = next_event(
          d_,
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.atom == property &&
                   e.xproperty.state == PropertyNewValue;
          },
          [](const XEvent&) {}, limit);
      if (!changed) return std::nullopt;
      auto chunk = take_property(d_, w_, property);
      if (!chunk) return std::nullopt;
      if (chunk->second.empty()) return std::make_pair(type, std::move(all));
      type = chunk->first;
      all.insert(all.end(), chunk->second.begin(), chunk->second.end());
    }
  }

  Display* d_;
  Window w_ = None;
  Atom clipboard_ = None, incr_ = None, property_ = None;
  bool took_incr_ = false;
};

// Copies: owns CLIPBOARD with `values` (target name → bytes) and serves it
// from a thread of its own until destroyed or another owner takes over.
// Data over `chunk` bytes goes out with INCR.
class Copier {
 public:
  Copier(std::map<std::string, Bytes> values, std::size_t chunk = 64 * 1024)
      : d_(XOpenDisplay(nullptr)), chunk_(chunk) {
    if (d_ == nullptr) return;
    XSetWindowAttributes a{};
    a.event_mask = PropertyChangeMask;
    w_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, CopyFromParent, InputOnly,
                       CopyFromParent, CWEventMask, &a);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    targets_ = XInternAtom(d_, "TARGETS", False);
    incr_ = XInternAtom(d_, "INCR", False);
    for (auto& [name, bytes] : values) {
      values_.emplace(XInternAtom(d_, name.c_str(), False), std::move(bytes));
    }
    // A timestamp from the server: a zero-length append to our window.
    const Atom stamp = XInternAtom(d_, "STAMP", False);
    XChangeProperty(d_, w_, stamp, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    auto stamped = next_event(
        d_, [&](const XEvent& e) { return e.type == PropertyNotify && e.xproperty.atom == stamp; },
        [](const XEvent&) {}, std::chrono::seconds(5));
    if (!stamped) return;
    XSetSelectionOwner(d_, clipboard_, w_, stamped->xproperty.time);
    owns_ = XGetSelectionOwner(d_, clipboard_) == w_;
    XSync(d_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~Copier() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  bool owns() const { return owns_; }
  // Whether an INCR transfer was started (the test's proof that it was
  // needed).
  bool used_incr() const { return used_incr_; }

 private:
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::size_t offset;
  };

  void serve() {
    while (!stop_) {
      next_event(
          d_, [](const XEvent&) { return false; }, [this](const XEvent& e) { handle(e); },
          std::chrono::milliseconds(50));
    }
  }

  void handle(const XEvent& e) {
    if (e.type == SelectionRequest) {
      const XSelectionRequestEvent& r = e.xselectionrequest;
      XSelectionEvent reply{};
      reply.type = SelectionNotify;
      reply.requestor = r.requestor;
      reply.selection = r.selection;
      reply.target = r.target;
      reply.time = r.time;
      reply.property = None;
      if (r.target == targets_) {
        std::vector<long> list{static_cast<long>(targets_)};
        for (auto& [target, bytes] : values_) list.push_back(static_cast<long>(target));
        XChangeProperty(d_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()),
                        static_cast<int>(list.size()));
        reply.property = r.property;
      } else if (auto it = values_.find(r.target); it != values_.end()) {
        if (it->second.size() <= chunk_) {
          XChangeProperty(d_, r.requestor, r.property, r.target, 8, PropModeReplace,
                          it->second.data(), static_cast<int>(it->second.size()));
        } else {
          XSelectInput(d_, r.requestor, PropertyChangeMask);
          long size = static_cast<long>(it->second.size());
          XChangeProperty(d_, r.requestor, r.property, incr_, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(&size), 1);
          transfers_.push_back({r.requestor, r.property, r.target, 0});
          used_incr_ = true;
        }
        reply.property = r.property;
      }
      XSendEvent(d_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
      XFlush(d_);
    } else if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete) {
      for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
        if (it->requestor != e.xproperty.window || it->property != e.xproperty.atom) continue;
        const Bytes& bytes = values_[it->type];
        const std::size_t count = std::min(chunk_, bytes.size() - it->offset);
        XChangeProperty(d_, it->requestor, it->property, it->type, 8, PropModeReplace,
                        bytes.data() + it->offset, static_cast<int>(count));
        it->offset += count;
        if (count == 0) transfers_.erase(it);
        XFlush(d_);
        break;
      }
    } else if (e.type == SelectionClear) {
      owns_ = false;
    }
  }

  Display* d_;
  std::size_t chunk_;
  Window w_ = None;
  Atom clipboard_ = None, targets_ = None, incr_ = None;
  std::map<Atom, Bytes> values_;
  std::vector<Transfer> transfers_;
  std::atomic<bool> owns_{false};
  std::atomic<bool> used_incr_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace corvane::testing_x11
