// The clipboard against the Wine prefix's own (tests/with-wine). "Another
// program" is a window on a thread of the test that copies with the plain
// Win32 calls; what we set is read back with the same calls.
//
// Not shown, because Wine has neither: that Windows leaves what we set out
// of the clipboard history and cloud sync; only that the two marker formats
// are on the clipboard with the value 0 is checked. Where Wine differs:
// its CF_DIBV5 made from a CF_DIB with a colour table loses the table (the
// colour-table case passes because we read the form the owner gave).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/clipboard.h"
#include "platform/windows/test_png.h"
#include "platform/windows/windows_platform.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

const UINT kPngFormat = RegisterClipboardFormatW(L"PNG");
const UINT kExcludedFormat =
    RegisterClipboardFormatW(L"ExcludeClipboardContentFromMonitorProcessing");
const UINT kHistoryFormat = RegisterClipboardFormatW(L"CanIncludeInClipboardHistory");
const UINT kCloudFormat = RegisterClipboardFormatW(L"CanUploadToCloudClipboard");

// "B\u00fcro \u20ac \U0001F600" and a second line, in both encodings, written
// out so that the test does not depend on the conversions it checks.
constexpr std::string_view kUtf8Text = "B\xc3\xbcro \xe2\x82\xac \xf0\x9f\x98\x80\r\nzweite Zeile";
constexpr std::wstring_view kWideText = L"B\u00fcro \u20ac \U0001F600\r\nzweite Zeile";

ClipboardItem text_item(std::string_view text) {
  return {ClipboardKind::kText, {text.begin(), text.end()}};
}

void offer(UINT format, const void* data, std::size_t size) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
  ASSERT_NE(block, nullptr);
  std::memcpy(GlobalLock(block), data, size);
  GlobalUnlock(block);
  ASSERT_NE(SetClipboardData(format, block), nullptr) << GetLastError();
}

void offer_text(std::wstring_view text) {
  std::wstring terminated(text);
  offer(CF_UNICODETEXT, terminated.c_str(), (terminated.size() + 1) * sizeof(wchar_t));
}

// As password managers mark what they copy; the value does not matter.
void mark_excluded() {
  const DWORD marker = 0;
  offer(kExcludedFormat, &marker, sizeof marker);
}

void offer_bytes(UINT format, const std::vector<std::uint8_t>& bytes) {
  offer(format, bytes.data(), bytes.size());
}

// Another program copies: its own window, on its own thread, empties the
// clipboard and offers what `fill` puts there.
void another_program_copies(const std::function<void()>& fill) {
  std::thread([&] {
    HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(OpenClipboard(window)) << GetLastError();
    EmptyClipboard();
    fill();
    CloseClipboard();
    DestroyWindow(window);
  }).join();
}

// One format's bytes as the clipboard holds them, read with the plain calls.
std::optional<std::vector<std::uint8_t>> clipboard_bytes(UINT format) {
  if (!OpenClipboard(nullptr)) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> bytes;
  if (HANDLE handle = GetClipboardData(format)) {
    const auto* data = static_cast<const std::uint8_t*>(GlobalLock(handle));
    bytes.emplace(data, data + GlobalSize(handle));
    GlobalUnlock(handle);
  }
  CloseClipboard();
  return bytes;
}

void expect_not_for_history_or_cloud() {
  for (UINT format : {kHistoryFormat, kCloudFormat}) {
    auto marker = clipboard_bytes(format);
    ASSERT_TRUE(marker.has_value()) << format;
    ASSERT_GE(marker->size(), sizeof(DWORD));
    DWORD value = 1;
    std::memcpy(&value, marker->data(), sizeof value);
    EXPECT_EQ(value, 0u);
  }
}

// The change handler's calls, counted.
class Changes {
 public:
  Clipboard::ChangeHandler handler() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++count_;
      thread_ = GetCurrentThreadId();
      changed_.notify_all();
    };
  }
  // Generous: under a loaded machine Wine can take its time.
  bool wait_for(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  DWORD thread() {
    std::lock_guard lock(mutex_);
    return thread_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  DWORD thread_ = 0;
};

class Win32ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    another_program_copies([] {});
  }

  // read() runs on the clipboard's thread after the updates posted to it
  // before, so once it returns every change already made has been handled.
  std::optional<ClipboardItem> read_after_updates() {
    auto item = clipboard->read();
    EXPECT_TRUE(item.has_value()) << item.error();
    return item.value_or(std::nullopt);
  }

  std::unique_ptr<Clipboard> clipboard = CreateWin32Clipboard();
};

TEST_F(Win32ClipboardTest, TextRoundTrip) {
  const std::string long_text(100000, 'x');
  const std::wstring long_wide(100000, L'x');
  const struct {
    std::string_view utf8;
    std::wstring_view wide;
  } cases[] = {
      {kUtf8Text, kWideText},
      {"plain", L"plain"},
      {"", L""},
      {long_text, long_wide},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8.size());
    ASSERT_TRUE(clipboard->set(text_item(c.utf8)).has_value());

    auto raw = clipboard_bytes(CF_UNICODETEXT);
    ASSERT_TRUE(raw.has_value());
    ASSERT_EQ(raw->size(), (c.wide.size() + 1) * sizeof(wchar_t));
    EXPECT_EQ(std::wstring_view(reinterpret_cast<const wchar_t*>(raw->data()), c.wide.size() + 1),
              std::wstring(c.wide) + L'\0');
    expect_not_for_history_or_cloud();

    auto item = read_after_updates();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->kind, ClipboardKind::kText);
    EXPECT_EQ(std::string(item->bytes.begin(), item->bytes.end()), c.utf8);
  }
}

TEST_F(Win32ClipboardTest, PictureRoundTripAsPngAndBitmap) {
  const auto pixels = test_png::sample_pixels();
  const auto png = test_png::rgba(5, 3, pixels);
  ASSERT_TRUE(clipboard->set({ClipboardKind::kImage, png}).has_value());

  EXPECT_EQ(clipboard_bytes(kPngFormat), png);
  expect_not_for_history_or_cloud();

  auto dib = clipboard_bytes(CF_DIBV5);
  ASSERT_TRUE(dib.has_value());
  BITMAPV5HEADER header{};
  ASSERT_GE(dib->size(), sizeof header);
  std::memcpy(&header, dib->data(), sizeof header);
  EXPECT_EQ(header.bV5Width, 5);
  ASSERT_EQ(std::abs(header.bV5Height), 3);
  ASSERT_EQ(header.bV5BitCount, 32);
  ASSERT_EQ(header.bV5Compression, static_cast<DWORD>(BI_BITFIELDS));
  EXPECT_EQ(header.bV5RedMask, 0x00ff0000u);
  EXPECT_EQ(header.bV5GreenMask, 0x0000ff00u);
  EXPECT_EQ(header.bV5BlueMask, 0x000000ffu);
  EXPECT_EQ(header.bV5AlphaMask, 0xff000000u);
  ASSERT_GE(dib->size(), header.bV5Size + 5 * 3 * 4);
  const std::uint8_t* rows = dib->data() + header.bV5Size;
  for (int y = 0; y < 3; ++y) {
    const int stored_row = header.bV5Height > 0 ? 2 - y : y;
    for (int x = 0; x < 5; ++x) {
      SCOPED_TRACE(testing::Message() << x << "," << y);
      const std::uint8_t* bgra = rows + (stored_row * 5 + x) * 4;
      const std::uint8_t* rgba = pixels.data() + (y * 5 + x) * 4;
      EXPECT_EQ(bgra[0], rgba[2]);
      EXPECT_EQ(bgra[1], rgba[1]);
      EXPECT_EQ(bgra[2], rgba[0]);
      EXPECT_EQ(bgra[3], rgba[3]);
    }
  }

  auto item = read_after_updates();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->kind, ClipboardKind::kImage);
  EXPECT_EQ(item->bytes, png);
}

TEST_F(Win32ClipboardTest, ReadsWhatAnotherProgramOffers) {
  const auto png = test_png::rgba(5, 3, test_png::sample_pixels());
  const std::string ansi = "plain ANSI text";
  const UINT private_format = RegisterClipboardFormatW(L"CorvaneTestPrivateFormat");
  const struct {
    const char* name;
    std::function<void()> fill;
    std::optional<ClipboardItem> expected;
  } cases[] = {
      {"unicode text", [] { offer_text(kWideText); }, text_item(kUtf8Text)},
      // The system makes CF_UNICODETEXT of it.
      {"ANSI text", [&] { offer(CF_TEXT, ansi.c_str(), ansi.size() + 1); }, text_item(ansi)},
      {"text and a picture: the text",
       [&] {
         offer_bytes(kPngFormat, png);
         offer_text(L"caption");
       },
       text_item("caption")},
      {"a PNG file, byte for byte", [&] { offer_bytes(kPngFormat, png); },
       ClipboardItem{ClipboardKind::kImage, png}},
      {"only a private format", [&] { offer(private_format, "x", 1); }, std::nullopt},
      {"text marked as not to be watched",
       [&] {
         offer_text(L"a password");
         mark_excluded();
       },
       std::nullopt},
      {"nothing", [] {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    another_program_copies(c.fill);
    auto item = clipboard->read();
    ASSERT_TRUE(item.has_value()) << item.error();
    ASSERT_EQ(item->has_value(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ((*item)->kind, c.expected->kind);
      EXPECT_EQ((*item)->bytes, c.expected->bytes);
    }
  }
}

// A bitmap: its header, then whatever follows it (masks, colour table,
// rows padded to four bytes).
template <typename Header>
std::vector<std::uint8_t> bitmap_of(const Header& header, std::vector<std::uint8_t> rest) {
  std::vector<std::uint8_t> bitmap(sizeof header);
  std::memcpy(bitmap.data(), &header, sizeof header);
  bitmap.insert(bitmap.end(), rest.begin(), rest.end());
  return bitmap;
}

BITMAPV5HEADER v5_header(DWORD alpha_mask) {
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = 3;
  header.bV5Height = 2;
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00ff0000;
  header.bV5GreenMask = 0x0000ff00;
  header.bV5BlueMask = 0x000000ff;
  header.bV5AlphaMask = alpha_mask;
  return header;
}

// A bitmap from another program, in the layouts programs use: either row
// order, 8 to 32 bits, colour table, bit fields, with and without alpha.
TEST_F(Win32ClipboardTest, ReadsAnotherProgramsBitmapAsPng) {
  const BITMAPINFOHEADER bits24{sizeof(BITMAPINFOHEADER), 3, 2, 1, 24, BI_RGB};
  const BITMAPINFOHEADER bits32_top_down{sizeof(BITMAPINFOHEADER), 3, -2, 1, 32, BI_RGB};
  const BITMAPINFOHEADER fields32{sizeof(BITMAPINFOHEADER), 3, 2, 1, 32, BI_BITFIELDS};
  BITMAPINFOHEADER palette8{sizeof(BITMAPINFOHEADER), 3, 2, 1, 8, BI_RGB};
  palette8.biClrUsed = 2;
  const std::vector<std::uint8_t> opaque_bgra = {10, 11, 12, 255, 13, 14, 15, 255, 16, 17, 18, 255,
                                                 1,  2,  3,  255, 4,  5,  6,  255, 7,  8,  9,  255};
  const struct {
    const char* name;
    UINT format;
    std::vector<std::uint8_t> bitmap;
    std::vector<std::uint8_t> expected_bgra;  // 3 x 2, rows top to bottom
  } cases[] = {
      {"24 bits bottom-up, 3 bytes of padding a row", CF_DIB,
       bitmap_of(bits24, {1,  2,  3,  4,  5,  6,  7,  8,  9,  0xee, 0xee, 0xee,  //
                          10, 11, 12, 13, 14, 15, 16, 17, 18, 0xee, 0xee, 0xee}),
       opaque_bgra},
      // The fourth byte is no alpha here, whatever its value.
      {"32 bits top-down", CF_DIB,
       bitmap_of(bits32_top_down, {10, 11, 12, 0, 13, 14, 15, 0, 16, 17, 18, 0,  //
                                   1,  2,  3,  0, 4,  5,  6,  0, 7,  8,  9,  0}),
       opaque_bgra},
      // The three masks follow the oldest header.
      {"32 bits with bit fields", CF_DIB,
       bitmap_of(fields32, {0,  0,  0xff, 0, 0,  0xff, 0,  0, 0xff, 0,  0,  0,  //
                            1,  2,  3,    0, 4,  5,    6,  0, 7,    8,  9,  0,  //
                            10, 11, 12,   0, 13, 14,   15, 0, 16,   17, 18, 0}),
       opaque_bgra},
      {"8 bits with a two-colour table",
       CF_DIB,
       bitmap_of(palette8, {1, 2, 3, 0, 10, 11, 12, 0,  //
                            0, 1, 0, 0xee,              //
                            1, 1, 0, 0xee}),
       {10, 11, 12, 255, 10, 11, 12, 255, 1, 2, 3, 255,  //
        1,  2,  3,  255, 10, 11, 12, 255, 1, 2, 3, 255}},
      {"version 5 with alpha",
       CF_DIBV5,
       bitmap_of(v5_header(0xff000000), {1,  2,  3,  255, 4,  5,  6,  128, 7,  8,  9,  0,  //
                                         10, 11, 12, 64,  13, 14, 15, 255, 16, 17, 18, 1}),
       {10, 11, 12, 64,  13, 14, 15, 255, 16, 17, 18, 1,  //
        1,  2,  3,  255, 4,  5,  6,  128, 7,  8,  9,  0}},
      // An alpha channel left at zero throughout means an opaque picture.
      {"version 5 with all alpha zero", CF_DIBV5,
       bitmap_of(v5_header(0xff000000), {1,  2,  3,  0, 4,  5,  6,  0, 7,  8,  9,  0,  //
                                         10, 11, 12, 0, 13, 14, 15, 0, 16, 17, 18, 0}),
       opaque_bgra},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    another_program_copies([&] { offer_bytes(c.format, c.bitmap); });
    auto item = clipboard->read();
    ASSERT_TRUE(item.has_value()) << item.error();
    ASSERT_TRUE(item->has_value());
    EXPECT_EQ((*item)->kind, ClipboardKind::kImage);
    auto picture = decode_png_to_bgra((*item)->bytes);
    ASSERT_TRUE(picture.has_value()) << picture.error();
    EXPECT_EQ(picture->width, 3u);
    EXPECT_EQ(picture->height, 2u);
    EXPECT_EQ(picture->pixels, c.expected_bgra);
  }
}

// Up to 1 MiB of UTF-8, however many UTF-16 units that takes; more is
// reported as too large.
TEST_F(Win32ClipboardTest, ReadsTextUpToTheLimitInUtf8Bytes) {
  const std::size_t limit = kMaxClipboardTextBytes;
  const struct {
    const char* name;
    std::wstring text;
    bool read;
  } cases[] = {
      {"ASCII at the limit", std::wstring(limit, L'a'), true},
      {"ASCII one past", std::wstring(limit + 1, L'a'), false},
      {"emoji at the limit",
       [&] {
         std::wstring text;
         for (std::size_t i = 0; i < limit / 4; ++i) text += L"\U0001F600";
         return text;
       }(),
       true},
      // 1 MiB + 2 bytes of UTF-8 in half as many UTF-16 units.
      {"two-byte letters one past", std::wstring(limit / 2 + 1, L'\u00e9'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    another_program_copies([&] { offer_text(c.text); });
    auto item = clipboard->read();
    ASSERT_TRUE(item.has_value()) << item.error();
    ASSERT_TRUE(item->has_value());
    // Past the limit: reported as too large, kept nowhere.
    EXPECT_EQ((*item)->too_large, !c.read);
    EXPECT_EQ((*item)->kind, ClipboardKind::kText);
    EXPECT_EQ((*item)->bytes.size(), c.read ? limit : 0);
  }
}

TEST_F(Win32ClipboardTest, TheWatcherHearsOtherProgramsButNotUs) {
  Changes changes;
  ASSERT_TRUE(clipboard->watch(changes.handler()).has_value());

  // Our own copies first: had either been announced, the count below
  // would be 2 or more.
  ASSERT_TRUE(clipboard->set(text_item("ours")).has_value());
  ASSERT_TRUE(
      clipboard->set({ClipboardKind::kImage, test_png::rgba(5, 3, test_png::sample_pixels())})
          .has_value());
  another_program_copies([] { offer_text(L"from elsewhere"); });
  ASSERT_TRUE(changes.wait_for(1));
  auto item = read_after_updates();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(std::string(item->bytes.begin(), item->bytes.end()), "from elsewhere");
  EXPECT_EQ(changes.count(), 1);
  EXPECT_NE(changes.thread(), GetCurrentThreadId());

  // Marked content is skipped; the next ordinary copy is heard.
  another_program_copies([] {
    offer_text(L"a password");
    mark_excluded();
  });
  EXPECT_EQ(read_after_updates(), std::nullopt);
  EXPECT_EQ(changes.count(), 1);
  another_program_copies([] { offer_text(L"second"); });
  ASSERT_TRUE(changes.wait_for(2));

  // Nothing after stop_watching(); watching again hears the next copy.
  clipboard->stop_watching();
  another_program_copies([] { offer_text(L"unheard"); });
  read_after_updates();
  EXPECT_EQ(changes.count(), 2);
  Changes again;
  ASSERT_TRUE(clipboard->watch(again.handler()).has_value());
  another_program_copies([] { offer_text(L"heard"); });
  ASSERT_TRUE(again.wait_for(1));
  read_after_updates();
  EXPECT_EQ(again.count(), 1);
  EXPECT_EQ(changes.count(), 2);
  clipboard->stop_watching();
}

// The handler may read the clipboard itself: it runs on the clipboard's own
// thread, which must not wait for itself.
TEST_F(Win32ClipboardTest, TheHandlerCanReadTheChange) {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<std::string> seen;
  ASSERT_TRUE(clipboard
                  ->watch([&] {
                    auto item = clipboard->read();
                    std::lock_guard lock(mutex);
                    seen = item && *item ? std::string((*item)->bytes.begin(), (*item)->bytes.end())
                                         : "(no item)";
                    done.notify_all();
                  })
                  .has_value());
  another_program_copies([] { offer_text(kWideText); });
  std::unique_lock lock(mutex);
  ASSERT_TRUE(done.wait_for(lock, 20s, [&] { return seen.has_value(); }));
  EXPECT_EQ(*seen, kUtf8Text);
  lock.unlock();
  clipboard->stop_watching();
}

// Another program holding the clipboard for a moment only delays set();
// holding it on makes set() fail, leaving the clipboard as it was.
TEST_F(Win32ClipboardTest, WaitsBrieflyForAnotherProgramHoldingTheClipboard) {
  std::mutex mutex;
  std::condition_variable changed;
  bool opened = false;
  bool release = false;
  auto hold = [&](std::chrono::milliseconds at_least) {
    return std::thread([&, at_least] {
      HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    GetModuleHandleW(nullptr), nullptr);
      EXPECT_TRUE(OpenClipboard(window));
      std::unique_lock lock(mutex);
      opened = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
      lock.unlock();
      std::this_thread::sleep_for(at_least);
      CloseClipboard();
      DestroyWindow(window);
    });
  };

  // Held on until set() has given up.
  std::thread holder = hold(0ms);
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return opened; });
  }
  auto refused = clipboard->set(text_item("refused"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Windows error code ")) << refused.error();
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  holder.join();
  EXPECT_EQ(read_after_updates(), std::nullopt);

  // Released 20 ms after set() started trying.
  opened = release = false;
  holder = hold(20ms);
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return opened; });
    release = true;
  }
  changed.notify_all();
  EXPECT_TRUE(clipboard->set(text_item("delayed")).has_value());
  holder.join();
  auto item = read_after_updates();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(std::string(item->bytes.begin(), item->bytes.end()), "delayed");
}

// A program that offers text to be rendered when asked, and then does not
// answer for a while: read() gives up after a few seconds, and the
// clipboard works again once the program answers.
TEST_F(Win32ClipboardTest, ReadGivesUpOnAnOwnerThatDoesNotRender) {
  std::atomic<bool> answer{false};
  std::atomic<DWORD> program_thread{0};
  std::atomic<bool> ready{false};
  std::thread program([&] {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = [](HWND window, UINT message, WPARAM wparam,
                                  LPARAM lparam) -> LRESULT {
      if (message == WM_RENDERFORMAT && wparam == CF_UNICODETEXT) {
        offer_text(L"late");
        return 0;
      }
      return DefWindowProcW(window, message, wparam, lparam);
    };
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"CorvaneTestSlowOwner";
    RegisterClassW(&window_class);
    HWND window = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                  nullptr, window_class.hInstance, nullptr);
    EXPECT_NE(window, nullptr);
    if (window != nullptr && OpenClipboard(window)) {
      EmptyClipboard();
      SetClipboardData(CF_UNICODETEXT, nullptr);  // rendered when asked
      CloseClipboard();
    }
    program_thread = GetCurrentThreadId();
    ready = true;
    while (!answer) std::this_thread::sleep_for(10ms);  // busy, not answering
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    DestroyWindow(window);
  });
  while (!ready) std::this_thread::sleep_for(10ms);

  auto refused = clipboard->read();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the clipboard owner did not answer in time");

  answer = true;
  auto item = clipboard->read();
  ASSERT_TRUE(item.has_value()) << item.error();
  ASSERT_TRUE(item->has_value());
  EXPECT_EQ(std::string((*item)->bytes.begin(), (*item)->bytes.end()), "late");
  PostThreadMessageW(program_thread, WM_QUIT, 0, 0);
  program.join();
}

TEST_F(Win32ClipboardTest, RefusedItemsLeaveTheClipboardAlone) {
  ASSERT_TRUE(clipboard->set(text_item("kept")).has_value());
  const std::vector<std::uint8_t> not_png = {'G', 'I', 'F', '8', '9', 'a'};
  auto refused = clipboard->set({ClipboardKind::kImage, not_png});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "The picture is not a PNG file.");
  refused = clipboard->set(text_item("\xff\xfe"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the text is not valid UTF-8");
  auto item = read_after_updates();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(std::string(item->bytes.begin(), item->bytes.end()), "kept");
}

}  // namespace
}  // namespace corvane
