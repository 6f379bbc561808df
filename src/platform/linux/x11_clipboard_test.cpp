// The X11 clipboard against a real X server of the test's own, with a
// second X client playing another program that copies and pastes.
// GoogleTest before Xlib, whose macros (None, Bool...) break its headers.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
// clang-format on

#include <atomic>
#include <memory>

#include "platform/linux/linux_platform.h"
#include "platform/linux/x_clipboard_client_for_tests.h"
#include "remote_input/x_server_for_tests.h"
#include "testing/tiny_png.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing_x11::Bytes;
using testing_x11::Copier;
using testing_x11::eventually;
using testing_x11::Paster;
using testing_x11::XServer;

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Bytes that differ from position to position, so a chunk out of place
// shows; valid UTF-8 (ASCII) as text.
Bytes pattern(std::size_t size, std::uint8_t seed = 0) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>('a' + (i * 7 + seed + i / 4099) % 26);
  }
  return bytes;
}

class X11ClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new XServer(false, "640x480x24"); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(server->ok(false));
    ASSERT_TRUE(paster.ok());
    clipboard = CreateX11Clipboard();
    ASSERT_TRUE(clipboard->watch([this] { ++changes; }).has_value());
  }

  // Waits until the watcher has seen `count` new owners in all.
  bool changed(int count) {
    return eventually([&] { return changes.load() >= count; });
  }

  static XServer* server;
  Paster paster;
  std::unique_ptr<Clipboard> clipboard;
  std::atomic<int> changes{0};
};
XServer* X11ClipboardTest::server = nullptr;

TEST_F(X11ClipboardTest, CopiesOfAnotherProgramAreNoticedAndReadByteIdentical) {
  const Bytes text = text_bytes("Grüße, ☃ and a tab\t");
  {
    Copier copier({{"UTF8_STRING", text}, {"TEXT", text_bytes("not this one")}});
    ASSERT_TRUE(copier.owns());
    ASSERT_TRUE(changed(1));
    auto read = clipboard->read();
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->kind, ClipboardKind::kText);
    EXPECT_EQ((*read)->bytes, text);
  }
  {
    // A program offering only the MIME text name, and one offering a picture.
    Copier copier({{"text/plain;charset=utf-8", text_bytes("mime")}});
    ASSERT_TRUE(changed(2));
    auto read = clipboard->read();
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->bytes, text_bytes("mime"));
  }
  Copier copier({{"image/png", testing::tiny_png()}});
  ASSERT_TRUE(changed(3));
  auto read = clipboard->read();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->kind, ClipboardKind::kImage);
  EXPECT_EQ((*read)->bytes, testing::tiny_png());
}

TEST_F(X11ClipboardTest, WhatIsSetIsPastedByOthersAndNotReportedAsACopy) {
  ASSERT_TRUE(clipboard->set({ClipboardKind::kText, text_bytes("from afar ✓")}).has_value());
  EXPECT_NE(paster.owner(), static_cast<Window>(None));
  for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8"}) {
    SCOPED_TRACE(target);
    auto pasted = paster.paste(paster.atom(target));
    ASSERT_TRUE(pasted.has_value());
    EXPECT_EQ(pasted->first, paster.atom(target));
    EXPECT_EQ(pasted->second, text_bytes("from afar ✓"));
  }
  auto targets = paster.paste(paster.atom("TARGETS"));
  ASSERT_TRUE(targets.has_value());
  const auto offered = testing_x11::as_atoms(targets->second);
  for (const char* name :
       {"TARGETS", "TIMESTAMP", "MULTIPLE", "UTF8_STRING", "text/plain;charset=utf-8"}) {
    EXPECT_NE(std::find(offered.begin(), offered.end(), paster.atom(name)), offered.end()) << name;
  }
  EXPECT_EQ(std::find(offered.begin(), offered.end(), paster.atom("image/png")), offered.end());
  // The owner's timestamp is a real one from the server, not CurrentTime.
  auto stamp = paster.paste(paster.atom("TIMESTAMP"));
  ASSERT_TRUE(stamp.has_value());
  ASSERT_EQ(stamp->second.size(), sizeof(long));
  EXPECT_NE(*reinterpret_cast<const long*>(stamp->second.data()), 0);
  EXPECT_FALSE(paster.paste(paster.atom("image/png")).has_value());

  ASSERT_TRUE(clipboard->set({ClipboardKind::kImage, testing::tiny_png()}).has_value());
  auto png = paster.paste(paster.atom("image/png"));
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->second, testing::tiny_png());
  EXPECT_FALSE(paster.paste(paster.atom("UTF8_STRING")).has_value());

  // Our own ownership is read back without a round trip through X, and
  // never fired the watcher; a later copy by another program does.
  auto own = clipboard->read();
  ASSERT_TRUE(own && *own);
  EXPECT_EQ((*own)->bytes, testing::tiny_png());
  Copier copier({{"UTF8_STRING", text_bytes("x")}});
  ASSERT_TRUE(changed(1));
  EXPECT_EQ(changes.load(), 1);
}

TEST_F(X11ClipboardTest, LargeTextTravelsWithIncrBothWays) {
  const Bytes big = pattern(kMaxClipboardTextBytes);
  {
    Copier copier({{"UTF8_STRING", big}});
    ASSERT_TRUE(changed(1));
    auto read = clipboard->read();
    ASSERT_TRUE(read && *read);
    EXPECT_TRUE(copier.used_incr());
    EXPECT_FALSE((*read)->too_large);
    EXPECT_EQ((*read)->bytes, big);
  }
  const Bytes other = pattern(kMaxClipboardTextBytes, 5);
  ASSERT_TRUE(clipboard->set({ClipboardKind::kText, other}).has_value());
  auto pasted = paster.paste(paster.atom("UTF8_STRING"));
  ASSERT_TRUE(pasted.has_value());
  EXPECT_TRUE(paster.took_incr());
  EXPECT_EQ(pasted->second, other);
}

TEST_F(X11ClipboardTest, ContentOverTheLimitComesBackTooLargeAndEmpty) {
  {
    Copier copier({{"UTF8_STRING", pattern(kMaxClipboardTextBytes + 1)}});
    ASSERT_TRUE(changed(1));
    auto read = clipboard->read();
    ASSERT_TRUE(read && *read);
    EXPECT_TRUE((*read)->too_large);
    EXPECT_TRUE((*read)->bytes.empty());
  }
  // Small enough to come in one property, still over the limit.
  Copier copier({{"UTF8_STRING", pattern(kMaxClipboardTextBytes + 1)}}, 4 * 1024 * 1024);
  ASSERT_TRUE(changed(2));
  auto read = clipboard->read();
  ASSERT_TRUE(read && *read);
  EXPECT_FALSE(copier.used_incr());
  EXPECT_TRUE((*read)->too_large);
}

TEST_F(X11ClipboardTest, MultipleConvertsEachTargetAndMarksTheRefusedOne) {
  const Bytes big = pattern(600 * 1024);
  ASSERT_TRUE(clipboard->set({ClipboardKind::kText, big}).has_value());
  const std::vector<Atom> asked = {paster.atom("UTF8_STRING"), paster.atom("image/png"),
                                   paster.atom("text/plain;charset=utf-8")};
  auto answer = paster.paste_multiple(asked);
  ASSERT_TRUE(answer.has_value());
  const auto& [pairs, values] = *answer;
  ASSERT_EQ(pairs.size(), 6u);
  EXPECT_EQ(pairs[0], asked[0]);
  EXPECT_EQ(pairs[2], static_cast<Atom>(None));
  EXPECT_EQ(pairs[4], asked[2]);
  EXPECT_EQ(values[0], big);
  EXPECT_EQ(values[2], big);
  EXPECT_TRUE(paster.took_incr());
}

TEST_F(X11ClipboardTest, ARequestorThatNeverReadsDoesNotHoldUpOthers) {
  const Bytes big = pattern(900 * 1024, 3);
  ASSERT_TRUE(clipboard->set({ClipboardKind::kText, big}).has_value());
  // Asks, gets the INCR announcement, and never deletes it.
  Paster stalled;
  ASSERT_TRUE(stalled.ok());
  XConvertSelection(stalled.display(), stalled.atom("CLIPBOARD"), stalled.atom("UTF8_STRING"),
                    stalled.atom("STUCK"), stalled.window(), CurrentTime);
  XFlush(stalled.display());
  auto pasted = paster.paste(paster.atom("UTF8_STRING"));
  ASSERT_TRUE(pasted.has_value());
  EXPECT_EQ(pasted->second, big);
}

TEST_F(X11ClipboardTest, NothingIsReportedAfterWatchingStops) {
  clipboard->stop_watching();
  {
    Copier copier({{"UTF8_STRING", text_bytes("unseen")}});
    ASSERT_TRUE(copier.owns());
    // The read still works: watching is only about being told.
    auto read = clipboard->read();
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->bytes, text_bytes("unseen"));
  }
  ASSERT_TRUE(clipboard->watch([this] { ++changes; }).has_value());
  Copier copier({{"UTF8_STRING", text_bytes("seen")}});
  ASSERT_TRUE(changed(1));
  EXPECT_EQ(changes.load(), 1);
}

}  // namespace
}  // namespace corvane
