// Clipboard sharing through the commands, on a host whose capture session
// was reached the way the interfaces reach it, with the fake clipboard
// playing the other programs of the desktop.
#include <gtest/gtest.h>
#include <sodium.h>

#include "device_identity/trusted_devices.h"
#include "host_requests/view_screen_test_vector.h"
#include "lib/testing/test_app.h"
#include "testing/event_recorder.h"
#include "testing/identity_helpers.h"
#include "testing/tiny_png.h"

namespace corvane {
namespace {

using testing::TestApp;
using namespace test_vector;

using Bytes = std::vector<std::uint8_t>;

std::string base64(const Bytes& bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();
  return text;
}

Bytes unbase64(const std::string& text) {
  Bytes bytes(text.size());
  std::size_t length = 0;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    ADD_FAILURE() << "not base64";
  }
  bytes.resize(length);
  return bytes;
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Bytes that differ from position to position, so a chunk out of place shows.
Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>('a' + (i * 7) % 26);
  return bytes;
}

class ClipboardCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.fakes.credentials.plant(kIdentityAccount, kHostSeed);
    viewer.fakes.credentials.plant(kIdentityAccount, kViewerSeed);
    viewer.fakes.credentials.plant(kTrustedDevicesAccount,
                                   trusted_devices_json({{"Host PC", std::string(kHostPublic),
                                                          fingerprint_from(kHostPublic)}}));
    host.fakes.credentials.plant(
        kTrustedDevicesAccount,
        trusted_devices_json({{"Viewer PC", std::string(kViewerPublic), viewer_fp}}));
    viewer.asked(fingerprint_from(kHostPublic), kRequestId);
    const Json offer =
        host.value("begin_screen_request_authentication",
                   Json{{"fingerprint", viewer_fp}, {"requestId", kRequestId}}.dump());
    const Json signature = viewer.value("sign_view_screen_challenge",
                                        Json{{"challenge", offer["signedMessage"]},
                                             {"requestId", kRequestId},
                                             {"hostFingerprint", offer["hostFingerprint"]}}
                                            .dump());
    ASSERT_TRUE(host.call("authenticate_screen_request", Json{{"fingerprint", viewer_fp},
                                                              {"requestId", kRequestId},
                                                              {"signature", signature}}
                                                             .dump())
                    .ok);
    ASSERT_TRUE(host.call("respond_to_screen_request",
                          Json{{"requestId", kRequestId}, {"approve", true}}.dump())
                    .ok);
    ASSERT_TRUE(host.call("start_authorized_capture",
                          Json{{"requestId", kRequestId}, {"fingerprint", viewer_fp}}.dump())
                    .ok);
    host.app.events().add_listener([this](std::string_view event, std::string_view payload) {
      events.record(event, payload);
    });
  }

  // A command's value, or its error text after "error: ". The session's
  // identifier and peer unless `args` names others.
  Json call(const std::string& name, Json args) {
    if (!args.contains("requestId")) args["requestId"] = kRequestId;
    if (!args.contains("fingerprint")) args["fingerprint"] = viewer_fp;
    auto outcome = host.call(name, args.dump());
    Json value = Json::parse(outcome.json);
    return outcome.ok ? value : Json("error: " + value.get<std::string>());
  }
  Json share(bool send, bool receive) {
    return call("set_clipboard_sharing", {{"send", send}, {"receive", receive}});
  }
  Json read(const std::string& item_id, std::int32_t offset) {
    return call("read_clipboard_chunk", {{"itemId", item_id}, {"offset", offset}});
  }
  Json write(const std::string& item_id, const std::string& kind, std::int64_t total,
             std::int64_t offset, const Bytes& data) {
    return call("write_clipboard_chunk", {{"itemId", item_id},
                                          {"kind", kind},
                                          {"totalBytes", total},
                                          {"offset", offset},
                                          {"data", base64(data)}});
  }
  // Writes `bytes` in chunks of `chunk` bytes; the last answer.
  Json write_all(const std::string& item_id, const std::string& kind, const Bytes& bytes,
                 std::size_t chunk) {
    Json answer;
    std::size_t offset = 0;
    do {
      const std::size_t count = std::min(chunk, bytes.size() - offset);
      answer = write(item_id, kind, static_cast<std::int64_t>(bytes.size()),
                     static_cast<std::int64_t>(offset),
                     Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                           bytes.begin() + static_cast<std::ptrdiff_t>(offset + count)));
      offset += count;
    } while (offset < bytes.size() && answer.is_object() && !answer["complete"].get<bool>());
    return answer;
  }

  // The `index`-th "clipboard-copied" payload, waiting for it.
  Json copied(std::size_t index) {
    auto payload = events.wait_for("clipboard-copied", index);
    if (!payload) return "no event";
    return Json::parse(*payload);
  }

  // Copies text as another program would.
  void copy_text(const Bytes& bytes) { host.fakes.clipboard.copy({ClipboardKind::kText, bytes}); }

  const std::string viewer_fp = fingerprint_from(kViewerPublic);
  testing::EventRecorder events;
  TestApp viewer;
  TestApp host;
};

TEST_F(ClipboardCommandsTest, OnlyCopiesMadeWhileSendIsOnAreAnnounced) {
  copy_text(text_bytes("before the grant"));
  ASSERT_EQ(share(true, false), Json(nullptr));
  EXPECT_TRUE(host.fakes.clipboard.watching());
  copy_text({});  // an emptied clipboard: nothing to send
  copy_text(text_bytes("first"));
  const Json first = copied(0);
  EXPECT_EQ(first, Json({{"requestId", kRequestId},
                         {"itemId", first.value("itemId", "")},
                         {"kind", "text"},
                         {"byteLength", 5}}));

  ASSERT_EQ(share(false, true), Json(nullptr));
  EXPECT_FALSE(host.fakes.clipboard.watching());
  EXPECT_EQ(read(first["itemId"], 0), "error: Clipboard sharing to the other computer is off.");
  copy_text(text_bytes("while off"));

  ASSERT_EQ(share(true, true), Json(nullptr));
  copy_text(text_bytes("second!"));
  const Json second = copied(1);
  EXPECT_EQ(second["byteLength"], 7);
  EXPECT_NE(second["itemId"], first["itemId"]);
  EXPECT_EQ(events.count("clipboard-copied"), 2u);
  // The copy from before is not kept across the pause.
  EXPECT_EQ(read(first["itemId"], 0), "error: The clipboard item was replaced by a newer copy.");
}

TEST_F(ClipboardCommandsTest, SharingNeedsTheActiveSessionAndEndsWithIt) {
  EXPECT_EQ(call("set_clipboard_sharing",
                 {{"send", true}, {"receive", true}, {"requestId", std::string(32, 'f')}}),
            "error: session identifier does not match the active session");
  EXPECT_FALSE(host.fakes.clipboard.watching());

  ASSERT_EQ(share(true, true), Json(nullptr));
  EXPECT_TRUE(host.fakes.clipboard.watching());
  ASSERT_TRUE(host.call("revoke_authorized_capture", Json{{"requestId", kRequestId}}.dump()).ok);
  EXPECT_FALSE(host.fakes.clipboard.watching());
  EXPECT_EQ(write("w1", "text", 2, 0, text_bytes("hi")), "error: there is no approved capture");
  EXPECT_EQ(share(true, true), "error: there is no approved capture");
}

TEST_F(ClipboardCommandsTest, ACopyOverTheLimitIsAnnouncedAsTooLargeAndNotKept) {
  ASSERT_EQ(share(true, false), Json(nullptr));
  copy_text(pattern(kMaxClipboardTextBytes));
  const Json at_limit = copied(0);
  EXPECT_EQ(at_limit["byteLength"], kMaxClipboardTextBytes);

  host.fakes.clipboard.copy({ClipboardKind::kImage, pattern(kMaxClipboardImageBytes + 1)});
  EXPECT_EQ(copied(1), Json({{"requestId", kRequestId},
                             {"kind", "image"},
                             {"tooLarge", true},
                             {"limit", kMaxClipboardImageBytes}}));
  // The item before it is gone too: what the page could still read would
  // not be the latest copy.
  EXPECT_EQ(read(at_limit["itemId"], 0), "error: The clipboard item was replaced by a newer copy.");
}

TEST_F(ClipboardCommandsTest, ItemsReadInChunksArriveWhole) {
  ASSERT_EQ(share(true, false), Json(nullptr));
  const Bytes original = pattern(kMaxClipboardChunkBytes * 2 + 123);
  copy_text(original);
  const std::string item = copied(0)["itemId"];

  Bytes read_back;
  Json chunk;
  do {
    chunk = read(item, static_cast<std::int32_t>(read_back.size()));
    ASSERT_TRUE(chunk.is_object()) << chunk;
    const Bytes data = unbase64(chunk["data"]);
    EXPECT_LE(data.size(), kMaxClipboardChunkBytes);
    read_back.insert(read_back.end(), data.begin(), data.end());
  } while (!chunk["done"].get<bool>() && read_back.size() <= original.size());
  EXPECT_EQ(read_back, original);
  EXPECT_EQ(read(item, static_cast<std::int32_t>(original.size()) + 1),
            "error: The clipboard read starts past the end of the item.");

  copy_text(text_bytes("newer"));
  const std::string newer = copied(1)["itemId"];
  EXPECT_EQ(read(item, 0), "error: The clipboard item was replaced by a newer copy.");
  EXPECT_EQ(read(newer, 0), Json({{"data", base64(text_bytes("newer"))}, {"done", true}}));
  EXPECT_EQ(read("99", 0), "error: There is no such clipboard item.");
}

TEST_F(ClipboardCommandsTest, ItemsWrittenInChunksAreCheckedSetAndNotEchoed) {
  ASSERT_EQ(share(true, true), Json(nullptr));
  const Bytes text = pattern(kMaxClipboardChunkBytes + 1000);
  EXPECT_EQ(write_all("t1", "text", text, 16 * 1024), Json({{"complete", true}}));
  EXPECT_EQ(write_all("p1", "image", testing::tiny_png(), 30), Json({{"complete", true}}));

  const auto set = host.fakes.clipboard.set_items();
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0].kind, ClipboardKind::kText);
  EXPECT_EQ(set[0].bytes, text);
  EXPECT_EQ(set[1].kind, ClipboardKind::kImage);
  EXPECT_EQ(set[1].bytes, testing::tiny_png());
  EXPECT_EQ(Json::parse(events.wait_for("clipboard-received", 1).value_or("null")),
            Json({{"requestId", kRequestId}, {"kind", "image"}, {"byteLength", 74}}));

  // What arrived is not announced back; the next real copy is.
  copy_text(text_bytes("mine"));
  EXPECT_EQ(copied(0)["byteLength"], 4);
  EXPECT_EQ(events.count("clipboard-copied"), 1u);
}

TEST_F(ClipboardCommandsTest, WritesAreRefusedWhileReceiveIsOff) {
  EXPECT_EQ(write("w1", "text", 2, 0, text_bytes("hi")),
            "error: Clipboard sharing from the other computer is off.");
  ASSERT_EQ(share(true, false), Json(nullptr));
  EXPECT_EQ(write("w1", "text", 2, 0, text_bytes("hi")),
            "error: Clipboard sharing from the other computer is off.");
  // Turning receive off drops the item in progress.
  ASSERT_EQ(share(false, true), Json(nullptr));
  EXPECT_EQ(write("w2", "text", 4, 0, text_bytes("ab")), Json({{"complete", false}}));
  ASSERT_EQ(share(false, false), Json(nullptr));
  ASSERT_EQ(share(false, true), Json(nullptr));
  EXPECT_EQ(write("w2", "text", 4, 2, text_bytes("cd")),
            "error: The clipboard data arrived out of order.");
  EXPECT_TRUE(host.fakes.clipboard.set_items().empty());
}

// Each case starts an item "a" of 8 text bytes with 4 of them, then sends
// the chunk below; the item must be refused and dropped, and nothing set.
TEST_F(ClipboardCommandsTest, BrokenStreamsAreRefusedAndDropTheItem) {
  struct Case {
    const char* what;
    std::string item_id;
    const char* kind;
    std::int64_t total;
    std::int64_t offset;
    Bytes data;
    std::string error;  // empty: accepted (a new item)
  };
  const std::vector<Case> cases = {
      {"gap", "a", "text", 8, 5, text_bytes("fgh"), "The clipboard data arrived out of order."},
      {"overlap", "a", "text", 8, 3, text_bytes("defgh"),
       "The clipboard data arrived out of order."},
      {"total changed", "a", "text", 9, 4, text_bytes("efgh"),
       "The clipboard item changed while it was arriving."},
      {"kind changed", "a", "image", 8, 4, text_bytes("efgh"),
       "The clipboard item changed while it was arriving."},
      {"more than announced", "a", "text", 8, 4, text_bytes("efghi"),
       "The clipboard item is longer than announced."},
      {"total over the text limit", "a", "text", kMaxClipboardTextBytes + 1, 4, text_bytes("efgh"),
       "The clipboard text is larger than the 1 MiB limit."},
      {"total over the picture limit", "b", "image", kMaxClipboardImageBytes + 1, 0, Bytes(4),
       "The picture is larger than the 16 MiB limit."},
      {"new item not from the start", "b", "text", 8, 4, text_bytes("efgh"),
       "The clipboard data arrived out of order."},
      {"new item", "b", "text", 8, 0, text_bytes("abcd"), ""},
  };
  ASSERT_EQ(share(false, true), Json(nullptr));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(write("a", "text", 8, 0, text_bytes("abcd")), Json({{"complete", false}}));
    const Json answer = write(c.item_id, c.kind, c.total, c.offset, c.data);
    if (c.error.empty()) {
      EXPECT_EQ(answer, Json({{"complete", false}}));
    } else {
      EXPECT_EQ(answer, "error: " + c.error);
    }
    // Either way "a" is gone: its next chunk is out of order.
    EXPECT_EQ(write("a", "text", 8, 4, text_bytes("efgh")),
              "error: The clipboard data arrived out of order.");
  }
  EXPECT_TRUE(host.fakes.clipboard.set_items().empty());
}

TEST_F(ClipboardCommandsTest, ContentThatIsNotTextOrAPictureIsNeverSet) {
  Bytes bad_data = testing::tiny_png();
  bad_data[testing::kTinyPngIdatData + 4] ^= 0xff;
  // The picture checks are the system decoder's, whose sentences differ
  // between systems; each starts with this.
  const std::string picture = "The picture ";
  const struct {
    const char* kind;
    Bytes bytes;
    std::string error;
  } cases[] = {
      {"text", {'a', 0xc3, 0x28, 'b'}, "The clipboard text is not valid UTF-8."},
      {"text", {0xed, 0xa0, 0x80}, "The clipboard text is not valid UTF-8."},
      {"text", {'a', 0x00, 'b'}, "The clipboard text contains a NUL character."},
      {"image", text_bytes("plain words"), picture},
      {"image", bad_data, picture},
  };
  ASSERT_EQ(share(false, true), Json(nullptr));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const Json answer = write_all("bad" + std::to_string(n++), c.kind, c.bytes, 1000);
    ASSERT_TRUE(answer.is_string()) << answer;
    if (c.error == picture) {
      EXPECT_TRUE(answer.get<std::string>().starts_with("error: " + picture)) << answer;
    } else {
      EXPECT_EQ(answer, "error: " + c.error);
    }
  }
  EXPECT_TRUE(host.fakes.clipboard.set_items().empty());
  EXPECT_EQ(events.count("clipboard-received"), 0u);
}

TEST_F(ClipboardCommandsTest, AnAnnouncementAloneReservesNothing) {
  ASSERT_EQ(share(false, true), Json(nullptr));
  ASSERT_EQ(write("big", "image", kMaxClipboardImageBytes, 0, pattern(1000)),
            Json({{"complete", false}}));
  EXPECT_LE(host.app.context().clipboard->incoming_capacity(), 2000u);
}

TEST_F(ClipboardCommandsTest, MalformedArgumentsAreRefused) {
  ASSERT_EQ(share(false, true), Json(nullptr));
  const Json too_long_id = write(std::string(65, 'x'), "text", 1, 0, text_bytes("a"));
  EXPECT_TRUE(too_long_id.get<std::string>().find("itemId") != std::string::npos) << too_long_id;
  const Json bad_kind = write("k", "file", 1, 0, text_bytes("a"));
  EXPECT_TRUE(bad_kind.get<std::string>().find("kind") != std::string::npos) << bad_kind;
  const Json not_base64 =
      call("write_clipboard_chunk",
           {{"itemId", "k"}, {"kind", "text"}, {"totalBytes", 1}, {"offset", 0}, {"data", "***"}});
  EXPECT_TRUE(not_base64.get<std::string>().find("data") != std::string::npos) << not_base64;
  EXPECT_EQ(write("k", "text", 1, -1, text_bytes("a")),
            "error: The clipboard data arrived out of order.");
}

// The viewer's core shares only for a session it asked for and whose host
// answered; here no answer arrived.
TEST_F(ClipboardCommandsTest, AViewerWithoutAnAnsweredRequestCannotShare) {
  auto outcome =
      viewer.call("set_clipboard_sharing", Json{{"requestId", kRequestId},
                                                {"fingerprint", fingerprint_from(kHostPublic)},
                                                {"send", true},
                                                {"receive", true}}
                                               .dump());
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(Json::parse(outcome.json), "there is no approved capture");
  EXPECT_FALSE(viewer.fakes.clipboard.watching());
}

}  // namespace
}  // namespace corvane
