// The clipboard on Windows. A hidden message-only window on a thread of its
// own owns what we put on the clipboard and hears of every new owner
// (WM_CLIPBOARDUPDATE); every clipboard call runs on that thread, so the
// sequence number that tells our own changes from other programs' is read
// and compared in one place, in order.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/png_check.h"
#include "platform/windows/windows_platform.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Another program holds the clipboard only for the moment of a copy or a
// paste: twenty tries 10 ms apart outlast that without keeping a caller long.
constexpr int kOpenAttempts = 20;
constexpr auto kOpenRetryPause = 10ms;
// How long read() waits for the clipboard thread, which may be waiting for
// a slow program to render what it offers.
constexpr auto kReadWait = 5s;
// A bitmap of the largest picture we take: 4 bytes a pixel, plus headers
// and a colour table.
constexpr std::size_t kMaxBitmapBytes = kMaxClipboardImagePixels * 4 + 4096;

// LCS_sRGB, which the headers spell as a multi-character constant.
constexpr DWORD kColourSpaceSrgb = 0x73524742;

constexpr UINT kRunTasks = WM_APP + 1;
constexpr UINT kQuit = WM_APP + 2;
constexpr wchar_t kWindowClass[] = L"CorvaneClipboardWindow";

// A block of global memory until the clipboard takes it over.
class GlobalBlock {
 public:
  GlobalBlock() = default;
  explicit GlobalBlock(std::size_t size) : handle_(GlobalAlloc(GMEM_MOVEABLE, size)) {}
  GlobalBlock(GlobalBlock&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  GlobalBlock& operator=(GlobalBlock&&) = delete;
  ~GlobalBlock() {
    if (handle_ != nullptr) GlobalFree(handle_);
  }

  static GlobalBlock copy_of(const void* data, std::size_t size) {
    GlobalBlock block(size);
    if (void* target = block.lock()) {
      std::memcpy(target, data, size);
      GlobalUnlock(block.handle_);
    }
    return block;
  }

  explicit operator bool() const { return handle_ != nullptr; }
  void* lock() { return handle_ == nullptr ? nullptr : GlobalLock(handle_); }
  void unlock() { GlobalUnlock(handle_); }
  HGLOBAL get() const { return handle_; }
  HGLOBAL release() { return std::exchange(handle_, nullptr); }

 private:
  HGLOBAL handle_ = nullptr;
};

struct Offer {
  UINT format = 0;
  GlobalBlock block;
};

// What the clipboard held, copied out while it was open; turned into an
// item on the caller's thread, so that a slow conversion never holds the
// clipboard.
struct Snapshot {
  // kTooLarge: content of `kind` over that kind's limit, not copied out.
  enum class Form { kNothing, kText, kPng, kBitmap, kTooLarge } form = Form::kNothing;
  ClipboardKind kind = ClipboardKind::kText;
  std::wstring text;
  std::vector<std::uint8_t> bytes;
};

// A CF_DIBV5 bitmap of the picture: 32 bits a pixel with an alpha mask,
// rows from the bottom up as most programs expect.
GlobalBlock dibv5_of(const BgraPicture& picture) {
  const std::size_t row_bytes = std::size_t{picture.width} * 4;
  const std::size_t pixel_bytes = row_bytes * picture.height;
  GlobalBlock block(sizeof(BITMAPV5HEADER) + pixel_bytes);
  auto* target = static_cast<std::uint8_t*>(block.lock());
  if (target == nullptr) return GlobalBlock();
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = static_cast<LONG>(picture.width);
  header.bV5Height = static_cast<LONG>(picture.height);
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5SizeImage = static_cast<DWORD>(pixel_bytes);
  header.bV5RedMask = 0x00ff0000;
  header.bV5GreenMask = 0x0000ff00;
  header.bV5BlueMask = 0x000000ff;
  header.bV5AlphaMask = 0xff000000;
  header.bV5CSType = kColourSpaceSrgb;
  header.bV5Intent = LCS_GM_IMAGES;
  std::memcpy(target, &header, sizeof header);
  std::uint8_t* rows = target + sizeof header;
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    std::memcpy(rows + (picture.height - 1 - y) * row_bytes, picture.pixels.data() + y * row_bytes,
                row_bytes);
  }
  block.unlock();
  return block;
}

std::expected<void, std::string> open_clipboard(HWND owner) {
  DWORD error = 0;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kOpenRetryPause);
    if (OpenClipboard(owner)) return {};
    error = GetLastError();
  }
  return std::unexpected(windows_error_text(error));
}

// The bytes of one format: nothing when the owner does not render it,
// `too_large` (and no bytes) when it is larger than `limit`.
struct FormatBytes {
  std::vector<std::uint8_t> bytes;
  bool too_large = false;
};
std::optional<FormatBytes> bytes_of(UINT format, std::size_t limit) {
  HANDLE handle = GetClipboardData(format);
  if (handle == nullptr) return std::nullopt;
  const std::size_t size = GlobalSize(handle);
  if (size > limit) return FormatBytes{{}, true};
  const void* data = GlobalLock(handle);
  if (data == nullptr) return std::nullopt;
  FormatBytes copy{
      {static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size}};
  GlobalUnlock(handle);
  return copy;
}

Snapshot too_large(ClipboardKind kind) {
  Snapshot snapshot;
  snapshot.form = Snapshot::Form::kTooLarge;
  snapshot.kind = kind;
  return snapshot;
}

ClipboardItem too_large_item(ClipboardKind kind) { return ClipboardItem{kind, {}, true}; }

class Win32Clipboard final : public Clipboard {
 public:
  Win32Clipboard()
      : png_format_(RegisterClipboardFormatW(L"PNG")),
        excluded_format_(RegisterClipboardFormatW(L"ExcludeClipboardContentFromMonitorProcessing")),
        history_format_(RegisterClipboardFormatW(L"CanIncludeInClipboardHistory")),
        cloud_format_(RegisterClipboardFormatW(L"CanUploadToCloudClipboard")) {
    std::promise<std::string> started;
    auto start_error = started.get_future();
    thread_ = std::thread([this, &started] { run(started); });
    start_error_ = start_error.get();
  }

  ~Win32Clipboard() override {
    if (window_ != nullptr) PostMessageW(window_, kQuit, 0, 0);
    thread_.join();
  }

  Win32Clipboard(const Win32Clipboard&) = delete;
  Win32Clipboard& operator=(const Win32Clipboard&) = delete;

  std::expected<void, std::string> watch(ChangeHandler on_change) override {
    return run_on_thread<std::expected<void, std::string>>(
        [this, on_change = std::move(on_change)]() mutable -> std::expected<void, std::string> {
          if (!listening_) {
            if (!AddClipboardFormatListener(window_)) {
              return std::unexpected(windows_error_text(GetLastError()));
            }
            listening_ = true;
            // Only owners from now on.
            last_sequence_ = GetClipboardSequenceNumber();
          }
          handler_ = std::move(on_change);
          return {};
        });
  }

  void stop_watching() override {
    // Runs on the window's thread, after any handler call already started:
    // when it returns, no later update finds a handler.
    run_on_thread<std::expected<void, std::string>>([this]() -> std::expected<void, std::string> {
      if (listening_) RemoveClipboardFormatListener(window_);
      listening_ = false;
      handler_ = nullptr;
      return {};
    });
  }

  std::expected<std::optional<ClipboardItem>, std::string> read() override {
    auto snapshot = run_on_thread<std::expected<Snapshot, std::string>>(
        [this] { return take_snapshot(); }, kReadWait);
    if (!snapshot) return std::unexpected(snapshot.error());
    switch (snapshot->form) {
      case Snapshot::Form::kNothing:
        return std::nullopt;
      case Snapshot::Form::kText: {
        // Text that is not valid UTF-16 is no text we can share.
        auto text = wide_to_utf8(snapshot->text);
        if (!text) return std::nullopt;
        if (text->size() > kMaxClipboardTextBytes) return too_large_item(ClipboardKind::kText);
        return ClipboardItem{ClipboardKind::kText, {text->begin(), text->end()}};
      }
      case Snapshot::Form::kPng:
        return ClipboardItem{ClipboardKind::kImage, std::move(snapshot->bytes)};
      case Snapshot::Form::kTooLarge:
        return too_large_item(snapshot->kind);
      case Snapshot::Form::kBitmap: {
        // A bitmap that does not decode is no picture we can share.
        auto png = png_from_dib(snapshot->bytes);
        if (!png) return std::nullopt;
        if (png->size() > kMaxClipboardImageBytes) return too_large_item(ClipboardKind::kImage);
        return ClipboardItem{ClipboardKind::kImage, std::move(*png)};
      }
    }
    return std::nullopt;
  }

  std::expected<void, std::string> set(ClipboardItem item) override {
    std::vector<Offer> offers;
    if (item.kind == ClipboardKind::kText) {
      const std::string_view text(reinterpret_cast<const char*>(item.bytes.data()),
                                  item.bytes.size());
      auto wide = utf8_to_wide(text);
      if (!wide) return std::unexpected("the text is not valid UTF-8");
      offers.push_back({CF_UNICODETEXT,
                        GlobalBlock::copy_of(wide->c_str(), (wide->size() + 1) * sizeof(wchar_t))});
    } else {
      // Programs that paste pictures take either the PNG file itself or a
      // bitmap; the bitmap is made now, while the caller waits, rather than
      // when a program asks for it.
      auto picture = decode_png_to_bgra(item.bytes);
      if (!picture) return std::unexpected(picture.error());
      offers.push_back({png_format_, GlobalBlock::copy_of(item.bytes.data(), item.bytes.size())});
      offers.push_back({CF_DIBV5, dibv5_of(*picture)});
    }
    // Not for the clipboard history, nor for the user's other devices: it
    // came from another computer, whose user shared it for this session.
    const DWORD no = 0;
    offers.push_back({history_format_, GlobalBlock::copy_of(&no, sizeof no)});
    offers.push_back({cloud_format_, GlobalBlock::copy_of(&no, sizeof no)});
    for (const auto& offer : offers) {
      if (!offer.block) return std::unexpected(windows_error_text(ERROR_NOT_ENOUGH_MEMORY));
    }
    return run_on_thread<std::expected<void, std::string>>(
        [this, offers = std::move(offers)]() mutable { return put_on_clipboard(offers); });
  }

 private:
  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam,
                                           LPARAM lparam) {
    auto* self = reinterpret_cast<Win32Clipboard*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr) {
      switch (message) {
        case kRunTasks:
          self->run_tasks();
          return 0;
        case WM_CLIPBOARDUPDATE:
          self->clipboard_updated();
          return 0;
        case kQuit:
          PostQuitMessage(0);
          return 0;
      }
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  void run(std::promise<std::string>& started) {
    thread_id_ = GetCurrentThreadId();
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = kWindowClass;
    // A second clipboard object in the process finds the class registered.
    if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      started.set_value(windows_error_text(GetLastError()));
      return;
    }
    HWND window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  window_class.hInstance, nullptr);
    if (window == nullptr) {
      started.set_value(windows_error_text(GetLastError()));
      return;
    }
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    window_ = window;
    started.set_value(std::string());

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    if (listening_) RemoveClipboardFormatListener(window);
    DestroyWindow(window);
  }

  // Runs `work` on the window's thread (at once when called there, as from
  // a change handler) and answers its result, or an error when the thread
  // is missing or `limit` passes first.
  template <typename Result>
  Result run_on_thread(std::move_only_function<Result()> work,
                       std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    if (!start_error_.empty()) return std::unexpected(start_error_);
    if (GetCurrentThreadId() == thread_id_) return work();
    // Shared with the task, which may finish after a caller that gave up.
    struct Outcome {
      std::mutex mutex;
      std::condition_variable done;
      std::optional<Result> result;
    };
    auto outcome = std::make_shared<Outcome>();
    {
      std::lock_guard lock(tasks_mutex_);
      tasks_.push_back([outcome, work = std::move(work)]() mutable {
        Result result = work();
        std::lock_guard lock(outcome->mutex);
        outcome->result = std::move(result);
        outcome->done.notify_all();
      });
    }
    if (!PostMessageW(window_, kRunTasks, 0, 0)) {
      return std::unexpected(windows_error_text(GetLastError()));
    }
    std::unique_lock lock(outcome->mutex);
    auto finished = [&] { return outcome->result.has_value(); };
    if (limit) {
      if (!outcome->done.wait_for(lock, *limit, finished)) {
        return std::unexpected("the clipboard owner did not answer in time");
      }
    } else {
      outcome->done.wait(lock, finished);
    }
    return std::move(*outcome->result);
  }

  void run_tasks() {
    std::deque<std::move_only_function<void()>> tasks;
    {
      std::lock_guard lock(tasks_mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
  }

  void clipboard_updated() {
    const DWORD sequence = GetClipboardSequenceNumber();
    // Our own set(), or an update already announced.
    if (sequence == last_sequence_) return;
    last_sequence_ = sequence;
    if (!handler_ || IsClipboardFormatAvailable(excluded_format_)) return;
    // A copy: the handler may call stop_watching() or watch() itself.
    ChangeHandler handler = handler_;
    handler();
  }

  std::expected<Snapshot, std::string> take_snapshot() {
    if (auto opened = open_clipboard(window_); !opened) return std::unexpected(opened.error());
    Snapshot snapshot = snapshot_of_open_clipboard();
    CloseClipboard();
    return snapshot;
  }

  Snapshot snapshot_of_open_clipboard() {
    // Marked by its owner (a password manager, say) as not to be watched:
    // not shared either.
    if (IsClipboardFormatAvailable(excluded_format_)) return {};
    Snapshot snapshot;
    // The system offers ANSI text as CF_UNICODETEXT too. Text comes first:
    // a program that offers both means the text.
    if (IsClipboardFormatAvailable(CF_UNICODETEXT)) {
      // Each UTF-16 unit is at least one byte of UTF-8.
      auto bytes = bytes_of(CF_UNICODETEXT, (kMaxClipboardTextBytes + 1) * sizeof(wchar_t));
      if (!bytes) return {};
      if (bytes->too_large) return too_large(ClipboardKind::kText);
      std::wstring_view text(reinterpret_cast<const wchar_t*>(bytes->bytes.data()),
                             bytes->bytes.size() / sizeof(wchar_t));
      text = text.substr(0, text.find(L'\0'));
      if (text.size() > kMaxClipboardTextBytes) return too_large(ClipboardKind::kText);
      snapshot.form = Snapshot::Form::kText;
      snapshot.text = text;
      return snapshot;
    }
    if (IsClipboardFormatAvailable(png_format_)) {
      auto bytes = bytes_of(png_format_, kMaxClipboardImageBytes);
      if (!bytes) return {};
      if (bytes->too_large) return too_large(ClipboardKind::kImage);
      snapshot.form = Snapshot::Form::kPng;
      snapshot.bytes = std::move(bytes->bytes);
      return snapshot;
    }
    // A bitmap as the owner gave it, CF_DIBV5 (which can carry alpha) or
    // CF_DIB: the system makes each from the other, and those conversions
    // come after the owner's own formats in the enumeration. Taking the
    // original loses nothing to a conversion (Wine's CF_DIBV5 made from a
    // bitmap with a colour table, for one, drops the table).
    for (UINT format = EnumClipboardFormats(0); format != 0;
         format = EnumClipboardFormats(format)) {
      if (format != CF_DIBV5 && format != CF_DIB) continue;
      auto bytes = bytes_of(format, kMaxBitmapBytes);
      if (!bytes) return {};
      if (bytes->too_large) return too_large(ClipboardKind::kImage);
      snapshot.form = Snapshot::Form::kBitmap;
      snapshot.bytes = std::move(bytes->bytes);
      return snapshot;
    }
    return {};
  }

  std::expected<void, std::string> put_on_clipboard(std::vector<Offer>& offers) {
    if (auto opened = open_clipboard(window_); !opened) return std::unexpected(opened.error());
    std::expected<void, std::string> outcome;
    if (!EmptyClipboard()) outcome = std::unexpected(windows_error_text(GetLastError()));
    for (auto& offer : offers) {
      if (!outcome) break;
      // The clipboard owns the memory only once the call succeeded.
      if (SetClipboardData(offer.format, offer.block.get()) == nullptr) {
        outcome = std::unexpected(windows_error_text(GetLastError()));
      } else {
        offer.block.release();
      }
    }
    CloseClipboard();
    // The update this causes is ours: the window ignores it by this number.
    last_sequence_ = GetClipboardSequenceNumber();
    return outcome;
  }

  const UINT png_format_;
  const UINT excluded_format_;
  const UINT history_format_;
  const UINT cloud_format_;

  std::thread thread_;
  // Written by the window's thread before the constructor returns.
  HWND window_ = nullptr;
  DWORD thread_id_ = 0;
  std::string start_error_;

  std::mutex tasks_mutex_;
  std::deque<std::move_only_function<void()>> tasks_;  // guarded by tasks_mutex_

  // Used only on the window's thread.
  bool listening_ = false;
  DWORD last_sequence_ = 0;
  ChangeHandler handler_;
};

}  // namespace

std::unique_ptr<Clipboard> CreateWin32Clipboard() { return std::make_unique<Win32Clipboard>(); }

}  // namespace corvane
