// The app as a user's script drives it: `corvane --headless` in its own
// process, with its identity and registry in the real Secret Service (run
// under tests/with-keyring), connects to the scriptable signaling service
// on loopback and relays a signal to a trusted device.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "device_identity/device_identity_store.h"
#include "device_identity/trusted_devices.h"
#include "platform/linux/linux_platform.h"
#include "signaling_client/testing/test_support.h"

namespace corvane {
namespace {

using Json = nlohmann::ordered_json;
using corvane::testing::TestSignalServer;

// `corvane --headless` with pipes to its standard input and output.
class HeadlessApp {
 public:
  HeadlessApp() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      close(in[0]), close(in[1]), close(out[0]), close(out[1]);
      execl(CORVANE_BINARY, CORVANE_BINARY, "--headless", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input_ = fdopen(in[1], "w");
    output_ = out[0];
  }

  ~HeadlessApp() {
    if (input_) std::fclose(input_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (output_ >= 0) close(output_);
  }

  void send(int id, const std::string& command, const Json& args) {
    const std::string line = Json{{"id", id}, {"cmd", command}, {"args", args}}.dump() + "\n";
    std::fputs(line.c_str(), input_);
    std::fflush(input_);
  }

  // Reads lines until the answer to `id`; events on the way are kept.
  Json answer(int id) {
    for (Json line = read(); !line.is_null(); line = read()) {
      if (line.contains("event")) {
        events.push_back(line);
      } else if (line.value("id", -1) == id) {
        return line;
      }
    }
    return Json("no answer");
  }

  // The next event line.
  Json event() {
    for (Json line = read(); !line.is_null(); line = read()) {
      if (line.contains("event")) return line;
    }
    return Json("no event");
  }

  std::vector<Json> events;

 private:
  // One line of output as JSON; null when the app has gone quiet for
  // longer than the test's patience or closed its output.
  Json read() {
    for (;;) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        const std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return Json::parse(line, nullptr, false);
      }
      pollfd ready{output_, POLLIN, 0};
      const auto patience = static_cast<int>(corvane::testing::kPatience.count());
      if (poll(&ready, 1, patience) != 1) return nullptr;
      char buffer[4096];
      const ssize_t got = ::read(output_, buffer, sizeof buffer);
      if (got <= 0) return nullptr;
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }

  pid_t pid_ = -1;
  FILE* input_ = nullptr;
  int output_ = -1;
  std::string pending_;
};

TEST(HeadlessSignalingTest, ConnectsToTheServiceAndRelaysToATrustedDevice) {
  (void)corvane::testing::process_test_ca();  // the app inherits SSL_CERT_FILE
  TestSignalServer server(corvane::testing::loopback_certificate());
  auto store = CreateSecretServiceStore();
  const TrustedDeviceInfo desk = corvane::testing::test_peer(1);
  ASSERT_TRUE(store->write(kTrustedDevicesAccount, trusted_devices_json({desk})).has_value());

  HeadlessApp app;
  app.send(1, "connect_signaling", {{"endpoint", server.endpoint()}});
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  auto fingerprint = peer->authenticate();
  ASSERT_TRUE(fingerprint.has_value()) << fingerprint.error();
  const Json connected = app.answer(1);
  ASSERT_EQ(connected.value("ok", false), true) << connected.dump();
  EXPECT_EQ(connected["value"]["fingerprint"], *fingerprint);

  const Json offer{{"type", "offer"}, {"requestId", "0123456789abcdef0123456789abcdef"},
                   {"sdp", "v=0\r\n"}};
  app.send(2, "send_signaling_signal", {{"targetFingerprint", desk.fingerprint}, {"message", offer}});
  EXPECT_EQ(app.answer(2), (Json{{"id", 2}, {"ok", true}, {"value", nullptr}}));
  const Json relay{{"type", "relay"}, {"targetFingerprint", desk.fingerprint}, {"message", offer}};
  EXPECT_EQ(peer->next(), "text:" + relay.dump());

  const Json relayed{{"type", "relay"},
                     {"fromFingerprint", desk.fingerprint},
                     {"message", {{"type", "session-stop"}, {"requestId", offer["requestId"]}}}};
  peer->send_text(relayed.dump());
  EXPECT_EQ(app.event(), (Json{{"event", "signaling-message"}, {"payload", relayed}}));

  app.send(3, "disconnect_signaling", Json::object());
  EXPECT_EQ(app.answer(3), (Json{{"id", 3}, {"ok", true}, {"value", true}}));
  ASSERT_EQ(app.events.size(), 2u);  // announced before the answer
  EXPECT_EQ(app.events.front()["payload"]["status"], "connected");
  EXPECT_EQ(app.events.back(),
            (Json{{"event", "signaling-status"}, {"payload", {{"status", "disconnected"}}}}));
}

}  // namespace
}  // namespace corvane
