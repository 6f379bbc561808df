#include "lib/clipboard_sharing.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "platform/png_check.h"

namespace corvane {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kSendOff = "Clipboard sharing to the other computer is off.";
constexpr std::string_view kReceiveOff = "Clipboard sharing from the other computer is off.";
constexpr std::string_view kReplaced = "The clipboard item was replaced by a newer copy.";
constexpr std::string_view kNoSuchItem = "There is no such clipboard item.";
constexpr std::string_view kPastEnd = "The clipboard read starts past the end of the item.";
constexpr std::string_view kOutOfOrder = "The clipboard data arrived out of order.";
constexpr std::string_view kChanged = "The clipboard item changed while it was arriving.";
constexpr std::string_view kLongerThanAnnounced = "The clipboard item is longer than announced.";
constexpr std::string_view kChunkTooLarge = "The clipboard chunk is too large.";
constexpr std::string_view kNotUtf8 = "The clipboard text is not valid UTF-8.";
constexpr std::string_view kNulInText = "The clipboard text contains a NUL character.";
constexpr std::string_view kNoClipboard = "This computer's clipboard is not available.";

std::unexpected<std::string> refused(std::string_view text) {
  return std::unexpected(std::string(text));
}

const char* kind_name(ClipboardKind kind) {
  return kind == ClipboardKind::kText ? "text" : "image";
}

std::string over_limit_text(ClipboardKind kind) {
  return kind == ClipboardKind::kText ? "The clipboard text is larger than the 1 MiB limit."
                                      : "The picture is larger than the 16 MiB limit.";
}

// What may go on the clipboard: text that is UTF-8 without NUL, a picture
// that decodes within its limits.
std::expected<void, std::string> check_item(ClipboardKind kind,
                                            const std::vector<std::uint8_t>& bytes) {
  if (kind == ClipboardKind::kImage) {
    if (auto size = check_png(bytes); !size) return std::unexpected(size.error());
    return {};
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!is_valid_utf8(text)) return refused(kNotUtf8);
  if (text.find('\0') != std::string_view::npos) return refused(kNulInText);
  return {};
}

}  // namespace

ClipboardSharing::ClipboardSharing(Clipboard* clipboard, EventSink& events,
                                   SessionCheck still_current)
    : clipboard_(clipboard),
      events_(events),
      still_current_(std::move(still_current)),
      reader_([this] { reader_loop(); }) {}

ClipboardSharing::~ClipboardSharing() {
  {
    std::lock_guard hold(mutex_);
    end_locked();
  }
  {
    std::lock_guard hold(change_mutex_);
    stopping_ = true;
  }
  change_wake_.notify_all();
  reader_.join();
}

void ClipboardSharing::end_locked() {
  if (sharing_ && sharing_->send && clipboard_ != nullptr) {
    clipboard_->stop_watching();
    ++watch_generation_;
  }
  sharing_.reset();
  outgoing_.reset();
  incoming_.reset();
}

std::expected<void, std::string> ClipboardSharing::configure(const SharingSession& session,
                                                             bool send, bool receive) {
  std::lock_guard hold(mutex_);
  if (sharing_ && sharing_->session != session) end_locked();
  if (!send && !receive) {
    end_locked();
    return {};
  }
  if (clipboard_ == nullptr) return refused(kNoClipboard);
  if (!sharing_) sharing_ = Sharing{session, false, false};
  if (send && !sharing_->send) {
    const std::uint64_t generation = ++watch_generation_;
    auto watching = clipboard_->watch([this, generation] {
      {
        std::lock_guard hold_change(change_mutex_);
        change_pending_ = true;
        pending_generation_ = generation;
      }
      change_wake_.notify_one();
    });
    if (!watching) {
      if (!sharing_->receive) sharing_.reset();
      return std::unexpected("The clipboard cannot be watched: " + watching.error());
    }
  } else if (!send && sharing_->send) {
    clipboard_->stop_watching();
    ++watch_generation_;
    outgoing_.reset();
  }
  if (!receive) incoming_.reset();
  sharing_->send = send;
  sharing_->receive = receive;
  return {};
}

void ClipboardSharing::end_host_sharing() {
  std::lock_guard hold(mutex_);
  if (sharing_ && sharing_->session.role == SharingRole::kHost) end_locked();
}

void ClipboardSharing::end_sharing(const SharingSession& session) {
  std::lock_guard hold(mutex_);
  if (sharing_ && sharing_->session == session) end_locked();
}

void ClipboardSharing::reader_loop() {
  std::unique_lock hold(change_mutex_);
  for (;;) {
    change_wake_.wait(hold, [this] { return stopping_ || change_pending_; });
    if (stopping_) return;
    change_pending_ = false;
    const std::uint64_t generation = pending_generation_;
    hold.unlock();
    announce(generation);
    hold.lock();
  }
}

void ClipboardSharing::announce(std::uint64_t generation) {
  std::optional<SharingSession> session;
  {
    std::lock_guard hold(mutex_);
    if (generation != watch_generation_ || !sharing_ || !sharing_->send) return;
    session = sharing_->session;
  }
  if (!still_current_(*session)) {
    end_sharing(*session);
    return;
  }
  // A clipboard that cannot be read now announces nothing; the next copy
  // is another chance.
  auto read = clipboard_->read();
  if (!read || !*read) return;
  ClipboardItem& item = **read;
  // An emptied clipboard is nothing to send.
  if (!item.too_large && item.bytes.empty()) return;
  Json payload{{"requestId", session->request_id}};
  {
    std::lock_guard hold(mutex_);
    if (generation != watch_generation_ || !sharing_ || !sharing_->send) return;
    if (item.too_large || item.bytes.size() > max_clipboard_bytes(item.kind)) {
      outgoing_.reset();
      payload["kind"] = kind_name(item.kind);
      payload["tooLarge"] = true;
      payload["limit"] = max_clipboard_bytes(item.kind);
    } else {
      outgoing_ = Outgoing{std::to_string(++items_made_), item.kind, std::move(item.bytes)};
      payload["itemId"] = outgoing_->item_id;
      payload["kind"] = kind_name(item.kind);
      payload["byteLength"] = outgoing_->bytes.size();
    }
  }
  (void)events_.emit(kClipboardCopiedEvent, payload.dump());
}

std::expected<ClipboardChunk, std::string> ClipboardSharing::read_chunk(
    const SharingSession& session, std::string_view item_id, std::int64_t offset) {
  std::lock_guard hold(mutex_);
  if (!sharing_ || sharing_->session != session || !sharing_->send) return refused(kSendOff);
  if (!outgoing_ || outgoing_->item_id != item_id) {
    // Identifiers are counted up from 1: a smaller one was announced once.
    std::uint64_t number = 0;
    const bool ours =
        !item_id.empty() && item_id.size() <= 20 &&
        std::all_of(item_id.begin(), item_id.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        (number = std::stoull(std::string(item_id))) > 0 && number <= items_made_;
    return refused(ours ? kReplaced : kNoSuchItem);
  }
  const auto& bytes = outgoing_->bytes;
  if (offset < 0 || static_cast<std::uint64_t>(offset) > bytes.size()) return refused(kPastEnd);
  const std::size_t start = static_cast<std::size_t>(offset);
  const std::size_t count = std::min(kMaxClipboardChunkBytes, bytes.size() - start);
  ClipboardChunk chunk;
  chunk.data.assign(reinterpret_cast<const char*>(bytes.data()) + start, count);
  chunk.done = start + count == bytes.size();
  return chunk;
}

std::expected<bool, std::string> ClipboardSharing::write_chunk(
    const SharingSession& session, const IncomingClipboardChunk& chunk) {
  ClipboardItem complete;
  {
    std::lock_guard hold(mutex_);
    if (!sharing_ || sharing_->session != session || !sharing_->receive) {
      return refused(kReceiveOff);
    }
    if (chunk.data.size() > kMaxClipboardChunkBytes) return refused(kChunkTooLarge);
    if (chunk.total_bytes < 0 ||
        static_cast<std::uint64_t>(chunk.total_bytes) > max_clipboard_bytes(chunk.kind)) {
      incoming_.reset();
      return std::unexpected(over_limit_text(chunk.kind));
    }
    // A new item drops the one in progress; nothing of it stays.
    if (incoming_ && incoming_->item_id != chunk.item_id) incoming_.reset();
    if (!incoming_) {
      if (chunk.offset != 0) return refused(kOutOfOrder);
      incoming_ =
          Incoming{chunk.item_id, chunk.kind, static_cast<std::size_t>(chunk.total_bytes), {}};
    }
    Incoming& item = *incoming_;
    if (item.kind != chunk.kind ||
        item.total_bytes != static_cast<std::size_t>(chunk.total_bytes)) {
      incoming_.reset();
      return refused(kChanged);
    }
    if (chunk.offset != static_cast<std::int64_t>(item.bytes.size())) {
      incoming_.reset();
      return refused(kOutOfOrder);
    }
    if (chunk.data.size() > item.total_bytes - item.bytes.size()) {
      incoming_.reset();
      return refused(kLongerThanAnnounced);
    }
    // Grown with what arrives, never beyond the announced size: an
    // announcement alone costs nothing.
    const std::size_t needed = item.bytes.size() + chunk.data.size();
    if (needed > item.bytes.capacity()) {
      item.bytes.reserve(std::min(item.total_bytes, std::max(needed, 2 * item.bytes.capacity())));
    }
    item.bytes.insert(item.bytes.end(), chunk.data.begin(), chunk.data.end());
    if (item.bytes.size() < item.total_bytes) return false;
    complete.kind = item.kind;
    complete.bytes = std::move(item.bytes);
    incoming_.reset();
  }
  // Checked and set outside the lock: a large picture takes a while to
  // decode, and the clipboard waits for its own thread.
  if (auto checked = check_item(complete.kind, complete.bytes); !checked) {
    return std::unexpected(checked.error());
  }
  const ClipboardKind kind = complete.kind;
  const std::size_t length = complete.bytes.size();
  if (auto set = clipboard_->set(std::move(complete)); !set) {
    return std::unexpected("The clipboard could not be set: " + set.error());
  }
  (void)events_.emit(
      kClipboardReceivedEvent,
      Json{{"requestId", session.request_id}, {"kind", kind_name(kind)}, {"byteLength", length}}
          .dump());
  return true;
}

std::size_t ClipboardSharing::incoming_capacity() {
  std::lock_guard hold(mutex_);
  return incoming_ ? incoming_->bytes.capacity() : 0;
}

}  // namespace corvane
