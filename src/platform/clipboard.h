// The system clipboard, as the core shares it with the other computer of a
// session: plain text (UTF-8) and pictures (PNG). The core reads what the
// user copied and writes what arrived; the content never goes to a log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

enum class ClipboardKind { kText, kImage };

// One clipboard item: UTF-8 text without a terminating NUL, or a PNG file.
// An item read from a clipboard whose content is larger than the limit of
// its kind comes back `too_large`, without bytes: the core tells the page
// so, and never holds more than the limit.
struct ClipboardItem {
  ClipboardKind kind = ClipboardKind::kText;
  std::vector<std::uint8_t> bytes;
  bool too_large = false;
};

// The largest items shared either way; larger ones are refused.
inline constexpr std::size_t kMaxClipboardTextBytes = 1024 * 1024;
inline constexpr std::size_t kMaxClipboardImageBytes = 16 * 1024 * 1024;
inline constexpr std::size_t max_clipboard_bytes(ClipboardKind kind) {
  return kind == ClipboardKind::kText ? kMaxClipboardTextBytes : kMaxClipboardImageBytes;
}

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // Called on a thread of the implementation's own, once for each new
  // clipboard owner (another program copied something) while watching.
  // Never called for what set() itself put on the clipboard.
  using ChangeHandler = std::function<void()>;

  // Starts noticing new clipboard owners; `on_change` replaces any earlier
  // handler. The error is the window system's own text.
  virtual std::expected<void, std::string> watch(ChangeHandler on_change) = 0;
  // Stops noticing; no handler call starts after this returns (a call in
  // progress is waited for, so the handler must not call this itself).
  virtual void stop_watching() = 0;

  // The current clipboard content: text when the owner offers text, else a
  // picture when it offers one as PNG (or in a form the implementation turns
  // into PNG); nullopt when it holds neither. Content over the limit of its
  // kind is not kept: the item comes back `too_large` and empty. Waits at
  // most a few seconds for a slow owner. Not to be called from the handler.
  virtual std::expected<std::optional<ClipboardItem>, std::string> read() = 0;

  // Puts `item` on the clipboard and keeps offering it until another owner
  // takes over. The item has been checked (valid UTF-8, a PNG that decodes
  // within its limits) by the caller. On Windows it is marked as not for
  // clipboard history or cloud sync.
  virtual std::expected<void, std::string> set(ClipboardItem item) = 0;
};

}  // namespace corvane
