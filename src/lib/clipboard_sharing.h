// ClipboardSharing: what this core shares of its clipboard with the other
// computer of one session, per direction, and the one item on its way in
// each direction.
//
// Sending: while `send` is on, each new clipboard owner (another program
// copied something) is read on a thread of this object's own and announced
// to the page, which reads the item in chunks; only the latest announced
// item is kept. Receiving: while `receive` is on, the page writes an item
// from the other computer in chunks; it is checked once complete and put on
// the system clipboard. At most one session shares at a time; another
// session's settings replace it.
//
// Lock order: the host request lock may be held when the state lock is
// taken (a host's sharing is set and ended under it), never the other way
// round. No event is emitted, and the clipboard is never read or written,
// with the state lock held. Contents never reach an error text.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/event_sink.h"
#include "platform/clipboard.h"

namespace corvane {

// The most bytes one read_clipboard_chunk answers and one
// write_clipboard_chunk carries: enough for few calls per item, small
// enough that one command's JSON stays well under a megabyte.
inline constexpr std::size_t kMaxClipboardChunkBytes = 256 * 1024;
// Item identifiers the page makes up for what it writes.
inline constexpr std::size_t kMaxClipboardItemIdChars = 64;

inline constexpr std::string_view kClipboardCopiedEvent = "clipboard-copied";
inline constexpr std::string_view kClipboardReceivedEvent = "clipboard-received";

enum class SharingRole { kHost, kViewer };

// A session as clipboard sharing names it: the request identifier (byte
// for byte), the other computer's fingerprint (normalised) and this core's
// part in it.
struct SharingSession {
  std::string request_id;
  std::string fingerprint;
  SharingRole role = SharingRole::kHost;
  bool operator==(const SharingSession&) const = default;
};

struct ClipboardChunk {
  std::string data;  // raw bytes
  bool done = false;
};

struct IncomingClipboardChunk {
  std::string item_id;
  ClipboardKind kind = ClipboardKind::kText;
  std::int64_t total_bytes = 0;
  std::int64_t offset = 0;
  std::span<const std::uint8_t> data;
};

struct AppContext;

// Whether `session` is still a session of the core of `app` in the same
// part (clipboard_commands.cpp).
bool clipboard_session_current(AppContext& app, const SharingSession& session);

class ClipboardSharing {
 public:
  // Whether `session` is still a session of this core. Called without the
  // state lock, from the reader thread and the commands.
  using SessionCheck = std::function<bool(const SharingSession&)>;

  // `clipboard` may be null (a system without one): sharing then cannot be
  // switched on. Both must outlive this object.
  ClipboardSharing(Clipboard* clipboard, EventSink& events, SessionCheck still_current);
  ~ClipboardSharing();  // stops watching and joins the reader
  ClipboardSharing(const ClipboardSharing&) = delete;
  ClipboardSharing& operator=(const ClipboardSharing&) = delete;

  // The session's directions; both off ends its sharing. Settings for
  // another session end the earlier session's sharing first. Turning `send`
  // on starts watching: only later copies are announced.
  std::expected<void, std::string> configure(const SharingSession& session, bool send,
                                             bool receive);
  // Ends the sharing of the host's session, if this core shares as host.
  // Called when the host's capture session ends.
  void end_host_sharing();
  // Ends the sharing of `session`, if it is the one sharing (it is over).
  void end_sharing(const SharingSession& session);

  // Up to kMaxClipboardChunkBytes of the latest announced item from
  // `offset`.
  std::expected<ClipboardChunk, std::string> read_chunk(const SharingSession& session,
                                                        std::string_view item_id,
                                                        std::int64_t offset);
  // Adds a chunk to the incoming item; true once the item was complete,
  // checked and put on the clipboard.
  std::expected<bool, std::string> write_chunk(const SharingSession& session,
                                               const IncomingClipboardChunk& chunk);

  // The capacity held for the incoming item (tests of the memory bound).
  std::size_t incoming_capacity();

 private:
  struct Outgoing {
    std::string item_id;
    ClipboardKind kind = ClipboardKind::kText;
    std::vector<std::uint8_t> bytes;
  };
  struct Incoming {
    std::string item_id;
    ClipboardKind kind = ClipboardKind::kText;
    std::size_t total_bytes = 0;
    std::vector<std::uint8_t> bytes;
  };
  struct Sharing {
    SharingSession session;
    bool send = false;
    bool receive = false;
  };

  // Under mutex_: ends what is shared now (stops watching, drops items).
  void end_locked();
  void reader_loop();
  // Reads the clipboard after a change and announces what it holds.
  void announce(std::uint64_t generation);

  Clipboard* clipboard_;
  EventSink& events_;
  SessionCheck still_current_;

  std::mutex mutex_;
  std::optional<Sharing> sharing_;    // guarded by mutex_
  std::optional<Outgoing> outgoing_;  // guarded by mutex_
  std::optional<Incoming> incoming_;  // guarded by mutex_
  std::uint64_t items_made_ = 0;      // guarded by mutex_
  // Counts the starts and stops of watching: a read begun under one
  // watch is not announced under another.
  std::uint64_t watch_generation_ = 0;  // guarded by mutex_

  // The change handler only marks a change and wakes the reader, so the
  // clipboard's own thread never waits for this object's lock.
  std::mutex change_mutex_;
  std::condition_variable change_wake_;
  bool change_pending_ = false;           // guarded by change_mutex_
  bool stopping_ = false;                 // guarded by change_mutex_
  std::uint64_t pending_generation_ = 0;  // guarded by change_mutex_
  std::thread reader_;
};

}  // namespace corvane
