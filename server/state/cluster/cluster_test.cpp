// corvane-signal as a cluster of real processes: three NATS servers (one
// JetStream cluster), three service nodes and HAProxy passing TLS through
// to them, with the app's own signaling client as the devices. Devices on
// different nodes pair, relay both ways and meet the errors of a single
// node; a second login is probed across nodes; a node killed mid-stream
// leaves its devices free to come back through the proxy; a NATS server
// killed loses nothing. The third node knows only the third NATS server,
// as a node cut off from the rest would: killing that server shows how a
// node that can reach nobody gives its devices up.
//
// The uniqueness of pairing codes under concurrent creation is shown with
// two nodes' shared state in this process and a code space of four codes.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "server/state/cluster/cluster_state.h"
#include "server/testing/child_process.h"
#include "server/testing/core_app.h"
#include "server/testing/test_tls.h"
#include "server/testing/ws_test_client.h"

namespace corvane::signal {
namespace {

using namespace testing;
using Json = nlohmann::json;

constexpr int kNodes = 3;

// Debian installs NATS and HAProxy in /usr/sbin, which is not on every
// user's PATH.
std::string tool(const std::string& name) {
  const std::string sbin = "/usr/sbin/" + name;
  return ::access(sbin.c_str(), X_OK) == 0 ? sbin : name;
}

std::string nats_config(const std::string& dir, int i, const unsigned short* client,
                        const unsigned short* route) {
  std::string routes;
  for (int j = 0; j < kNodes; ++j) {
    routes += (j ? ", " : "") + std::string("nats-route://127.0.0.1:") + std::to_string(route[j]);
  }
  const std::string path = dir + "/nats-" + std::to_string(i) + ".conf";
  std::ofstream(path) << "server_name: nats-" << i << "\n"
                      << "listen: 127.0.0.1:" << client[i] << "\n"
                      << "jetstream { store_dir: \"" << dir << "/js-" << i
                      << "\", max_memory_store: 64MB, max_file_store: 256MB }\n"
                      // Clients know only the servers they were given.
                      << "cluster { name: corvane-test, listen: 127.0.0.1:" << route[i]
                      << ", routes: [" << routes << "], no_advertise: true }\n";
  return path;
}

// The processes, shared by every test of the suite; a test that kills one
// starts it again.
struct LocalCluster {
  std::string dir = make_temp_dir();
  unsigned short nats_port[kNodes], route_port[kNodes], node_port[kNodes], metrics_port[kNodes],
      front_port;
  std::unique_ptr<ChildProcess> nats[kNodes], nodes[kNodes], haproxy;

  LocalCluster() {
    for (int i = 0; i < kNodes; ++i) {
      nats_port[i] = free_port();
      route_port[i] = free_port();
      node_port[i] = free_port();
      metrics_port[i] = free_port();
    }
    front_port = free_port();
  }

  void start_nats(int i) {
    nats[i] = std::make_unique<ChildProcess>(
        std::vector<std::string>{tool("nats-server"), "-c",
                                 nats_config(dir, i, nats_port, route_port)},
        dir + "/nats-" + std::to_string(i) + ".log");
    ASSERT_TRUE(nats[i]->wait_for_output("Server is ready", 20s)) << nats[i]->output();
  }
  bool start_node(int i) {
    std::vector<std::string> argv = {SIGNAL_BINARY,
                                     "--listen",
                                     "127.0.0.1:" + std::to_string(node_port[i]),
                                     "--tls-cert",
                                     test_certificate().cert_file,
                                     "--tls-key",
                                     test_certificate().key_file,
                                     "--node-name",
                                     "signal-" + std::to_string(i),
                                     "--threads",
                                     "2",
                                     "--max-logins-per-address",
                                     "0",
                                     "--max-connections-per-address",
                                     "0",
                                     "--max-creates-per-address",
                                     "0",
                                     "--max-joins-per-address",
                                     "0",
                                     "--metrics-listen",
                                     "127.0.0.1:" + std::to_string(metrics_port[i])};
    // The last node knows only the last NATS server.
    for (int j = i == kNodes - 1 ? kNodes - 1 : 0; j < kNodes; ++j) {
      argv.push_back("--cluster-nats");
      argv.push_back("nats://127.0.0.1:" + std::to_string(nats_port[j]));
    }
    nodes[i] = std::make_unique<ChildProcess>(
        argv, dir + "/signal-" + std::to_string(i) + "-" + std::to_string(++starts_) + ".log");
    return nodes[i]->wait_for_output("event=listening", 40s);
  }
  void start_haproxy() {
    const std::string path = dir + "/haproxy.cfg";
    std::ofstream cfg(path);
    cfg << "global\n  maxconn 2000\n"
        << "defaults\n  mode tcp\n  timeout connect 1s\n  timeout client 90s\n  timeout server "
           "90s\n"
        << "  retries 2\n  option redispatch\n"
        << "frontend signal\n  bind 127.0.0.1:" << front_port << "\n  default_backend nodes\n"
        << "backend nodes\n  balance roundrobin\n  option httpchk GET /healthz\n  http-check "
           "expect status 200\n"
        << "  default-server check check-ssl verify required ca-file "
        << test_certificate().cert_file << " verifyhost localhost inter 500ms fall 2 rise 2\n";
    for (int i = 0; i < kNodes; ++i)
      cfg << "  server s" << i << " 127.0.0.1:" << node_port[i] << "\n";
    cfg.close();
    haproxy = std::make_unique<ChildProcess>(
        std::vector<std::string>{tool("haproxy"), "-f", path, "-db"}, dir + "/haproxy.log");
    bool up = false;
    for (int i = 0; i < 100 && !up && haproxy->running(); ++i) {
      up = http_get(front_port, "/healthz").status == 200;
      if (!up) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << haproxy->output();
  }

  std::string node(int i) const {
    return "wss://localhost:" + std::to_string(node_port[i]) + "/signal";
  }
  std::string front() const { return "wss://localhost:" + std::to_string(front_port) + "/signal"; }
  std::string logs() const {
    std::string all;
    for (const auto& n : nodes) {
      if (n) all += n->output();
    }
    return all;
  }

  int starts_ = 0;
};

class ClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("SSL_CERT_FILE", test_certificate().cert_file.c_str(), 1);
    ::setenv("SSL_CERT_DIR", test_certificate().directory.c_str(), 1);
    cluster_ = new LocalCluster;
    for (int i = 0; i < kNodes; ++i) {
      cluster_->start_nats(i);
      if (::testing::Test::HasFatalFailure()) return;
    }
    for (int i = 0; i < kNodes; ++i) ASSERT_TRUE(cluster_->start_node(i)) << cluster_->logs();
    cluster_->start_haproxy();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << cluster_->logs();
  }

  LocalCluster& cluster() { return *cluster_; }

  static void connect(Core& core, const std::string& endpoint) {
    auto info = core.connect(endpoint);
    ASSERT_TRUE(info) << info.error().text();
  }

  // As the page does it: `owner` shows a code, `joiner` types it, the owner
  // approves and both trust each other.
  static void pair(Core& owner, Core& joiner) {
    auto create_id = owner.client.create_pairing_code();
    ASSERT_TRUE(create_id) << create_id.error().text();
    auto code = owner.events.message_of_type("pairing-code");
    ASSERT_TRUE(code);
    auto join_id = joiner.client.join_pairing((*code)["code"].get<std::string>());
    ASSERT_TRUE(join_id) << join_id.error().text();
    auto request = owner.events.message_of_type("pairing-request");
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["peer"]["fingerprint"], joiner.fingerprint());
    // Approving waits for the number both pages show.
    expect_same_verification_number(owner, joiner, *join_id);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(owner.client.answer_pairing_request(*join_id, true));
    for (Core* side : {&owner, &joiner}) {
      auto result = side->events.message_of_type("pairing-result");
      ASSERT_TRUE(result);
      EXPECT_EQ((*result)["status"], "approved");
      auto peer = side->client.take_completed_pairing(*join_id);
      ASSERT_TRUE(peer) << peer.error().text();
      ASSERT_TRUE(side->registry.add_from_pairing(side->identity, side->events, peer->display_name,
                                                  peer->public_key, peer->fingerprint));
    }
  }

  // A signal from `from` to `to`, and what `to` receives.
  static std::optional<Json> relay(Core& from, Core& to, PeerSignalType type,
                                   const std::string& request_id) {
    auto sent = from.client.send_peer_signal(from.registry, to.fingerprint(),
                                             {type, request_id, {}, false});
    if (!sent) return std::nullopt;
    return to.events.message_of_type("relay");
  }

  // Sends `from`'s signals to `to` until the service answers
  // "peer-unavailable": the news that a device went travels to every node
  // within moments, not at once.
  static bool until_peer_unavailable(Core& from, Core& to) {
    for (int i = 0; i < 100; ++i) {
      const std::string id = new_request_id(from.random);
      if (!from.client.send_peer_signal(from.registry, to.fingerprint(),
                                        {PeerSignalType::kSessionStop, id, {}, false})) {
        return false;
      }
      auto error = from.events.take("signaling-message", [](const Json& j) {
        return j.value("type", "") == "error" && j.value("code", "") == "peer-unavailable";
      });
      if (error) return true;
    }
    return false;
  }

  static LocalCluster* cluster_;
};

LocalCluster* ClusterTest::cluster_ = nullptr;

// One sample of a node's /metrics (-1 when absent or unanswered).
double sample(const LocalCluster& c, int node, const std::string& name) {
  const HttpAnswer answer = http_get(c.metrics_port[node], "/metrics", false);
  const auto at = answer.body.find("\n" + name + " ");
  if (answer.status != 200 || at == std::string::npos) return -1;
  return std::stod(answer.body.substr(at + name.size() + 2));
}

TEST_F(ClusterTest, CoresOnDifferentNodesPairRelayAndMeetTheErrors) {
  Core alice("ALICE-PC"), bob("BOB-PC"), carol("CAROL-PC");
  connect(alice, cluster().node(0));
  connect(bob, cluster().node(1));
  connect(carol, cluster().node(2));

  // The join reaches the owner on another node, both ways round.
  pair(alice, bob);
  pair(bob, carol);
  pair(carol, alice);

  // Every node's metrics see the relays it takes and the traffic between
  // the nodes.
  const char* const kRelayed = "corvane_signal_relayed_messages_total";
  const char* const kOut = "corvane_signal_cluster_messages_out_total";
  const char* const kIn = "corvane_signal_cluster_messages_in_total";
  double before[kNodes][3];
  for (int i = 0; i < kNodes; ++i) {
    EXPECT_EQ(sample(cluster(), i, "corvane_signal_cluster_nats_connected"), 1) << i;
    before[i][0] = sample(cluster(), i, kRelayed);
    before[i][1] = sample(cluster(), i, kOut);
    before[i][2] = sample(cluster(), i, kIn);
  }
  for (auto [from, to] :
       {std::pair{&alice, &bob}, {&bob, &alice}, {&bob, &carol}, {&carol, &alice}}) {
    const std::string id = new_request_id(from->random);
    auto got = relay(*from, *to, PeerSignalType::kAccessRequest, id);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["fromFingerprint"], from->fingerprint());
    EXPECT_EQ((*got)["message"], (Json{{"type", "access-request"}, {"requestId", id}}));
  }
  // Node 0 sent one relay (Alice to Bob) and received two; node 1 sent two
  // and received one; node 2 one each way.
  const double sent[kNodes] = {1, 2, 1}, received[kNodes] = {2, 1, 1};
  for (int i = 0; i < kNodes; ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    EXPECT_EQ(sample(cluster(), i, kRelayed) - before[i][0], sent[i]);
    EXPECT_GE(sample(cluster(), i, kOut) - before[i][1], sent[i]);
    EXPECT_GE(sample(cluster(), i, kIn) - before[i][2], received[i]);
  }

  // A code its owner replaced answers "invalid-code" on every node; a code
  // nobody made, "invalid-or-expired-code".
  ASSERT_TRUE(alice.client.create_pairing_code());
  auto old_code = alice.events.message_of_type("pairing-code");
  ASSERT_TRUE(old_code);
  ASSERT_TRUE(alice.client.create_pairing_code());
  auto new_code = alice.events.message_of_type("pairing-code");
  ASSERT_TRUE(new_code);
  Core dave("DAVE-PC");
  connect(dave, cluster().node(2));
  ASSERT_TRUE(dave.client.join_pairing((*old_code)["code"].get<std::string>()));
  auto refused = dave.events.message_of_type("pairing-error");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["code"], "invalid-code");
  const std::string unknown =
      (*new_code)["code"].get<std::string>() == "00000000" ? "00000001" : "00000000";
  ASSERT_TRUE(dave.client.join_pairing(unknown));
  refused = dave.events.message_of_type("pairing-error");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["code"], "invalid-or-expired-code");
  // The owner refuses on node 1; the joiner hears it on node 3.
  auto join_id = dave.client.join_pairing((*new_code)["code"].get<std::string>());
  ASSERT_TRUE(join_id);
  ASSERT_TRUE(alice.events.message_of_type("pairing-request"));
  ASSERT_TRUE(alice.client.answer_pairing_request(*join_id, false));
  auto result = dave.events.message_of_type("pairing-result");
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["status"], "rejected");
  // Single use: the code is gone with its request.
  ASSERT_TRUE(dave.client.join_pairing((*new_code)["code"].get<std::string>()));
  refused = dave.events.message_of_type("pairing-error");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["code"], "invalid-or-expired-code");

  // Bob leaves node 2: Alice on node 1 hears "peer-unavailable".
  ASSERT_TRUE(bob.client.disconnect());
  EXPECT_TRUE(until_peer_unavailable(alice, bob));
  EXPECT_TRUE(alice.client.connection_info().value().has_value());
}

TEST_F(ClusterTest, SecondLoginIsProbedOnTheNodeHoldingTheDevice) {
  for (auto [first_node, second_node] : {std::pair{0, 1}, {1, 0}}) {
    SCOPED_TRACE("first on node " + std::to_string(first_node));
    {
      Core first("DESK");
      connect(first, cluster().node(first_node));
      Core second("DESK", &first.credentials);
      auto refused = second.connect(cluster().node(second_node));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().text(),
                "signaling server rejected device authentication: device-already-connected");
      EXPECT_TRUE(first.client.connection_info().value().has_value());
    }
    {
      FreezableProxy proxy(cluster().node_port[first_node]);
      Core stalled("LAPTOP");
      connect(stalled, "wss://localhost:" + std::to_string(proxy.port()) + "/signal");
      proxy.freeze(true);  // the old connection cannot answer the probe
      Core fresh("LAPTOP", &stalled.credentials);
      connect(fresh, cluster().node(second_node));
      proxy.freeze(false);
      auto status = stalled.events.take(
          "signaling-status", [](const Json& j) { return j.value("status", "") == "replaced"; });
      ASSERT_TRUE(status);
      EXPECT_TRUE(fresh.client.connection_info().value().has_value());
    }
  }
}

TEST_F(ClusterTest, DevicesOfAKilledNodeComeBackThroughTheProxyAndRelayAgain) {
  Core alice("ALICE-PC"), bob("BOB-PC"), carol("CAROL-PC");
  connect(alice, cluster().node(0));
  connect(bob, cluster().node(1));
  connect(carol, cluster().node(0));
  pair(alice, bob);
  pair(bob, carol);

  // A stream from Bob to Alice; node 1 dies in the middle of it.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(relay(bob, alice, PeerSignalType::kSessionStop, new_request_id(bob.random)));
  }
  cluster().nodes[0]->stop(SIGKILL, 5s);
  auto lost = alice.events.take(
      "signaling-status", [](const Json& j) { return j.value("status", "") == "disconnected"; });
  ASSERT_TRUE(lost);

  // Alice comes back through the proxy as the page does, after 1, 2 and
  // 4 s: one of the first attempts gets her in.
  bool back = false;
  std::string failures;
  for (int attempt = 0; attempt < 3 && !back; ++attempt) {
    std::this_thread::sleep_for(std::chrono::seconds(1 << attempt));
    auto info = alice.connect(cluster().front());
    back = info.has_value();
    if (!back) failures += info.error().text() + "\n";
  }
  ASSERT_TRUE(back) << failures;
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    ids.push_back(new_request_id(bob.random));
    ASSERT_TRUE(bob.client.send_peer_signal(bob.registry, alice.fingerprint(),
                                            {PeerSignalType::kSessionStop, ids.back(), {}, false}));
  }
  for (const auto& id : ids) {  // in order
    auto got = alice.events.message_of_type("relay");
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["message"]["requestId"], id);
  }
  ASSERT_TRUE(relay(alice, bob, PeerSignalType::kAccessRequest, new_request_id(alice.random)));
  // Carol did not come back: she is on no node.
  EXPECT_TRUE(until_peer_unavailable(bob, carol));

  ASSERT_TRUE(cluster().start_node(0)) << cluster().logs();
}

TEST_F(ClusterTest, NatsServerKilledLosesNothingAndTheNodeCutOffGivesItsDevicesUp) {
  Core alice("ALICE-PC"), bob("BOB-PC"), carol("CAROL-PC"), dave("DAVE-PC");
  connect(alice, cluster().node(0));
  connect(bob, cluster().node(1));
  connect(dave, cluster().node(2));
  pair(alice, bob);
  pair(dave, alice);
  ASSERT_TRUE(alice.client.create_pairing_code());
  auto code = alice.events.message_of_type("pairing-code");
  ASSERT_TRUE(code);

  // The third NATS server goes; the other two keep the JetStream quorum.
  // Nodes that used it move to another within moments; what is published
  // to them in that moment is lost (NATS delivers at most once), so the
  // stream starts after it.
  cluster().nats[2]->stop(SIGKILL, 5s);
  std::this_thread::sleep_for(1s);

  // Nodes 1 and 2 carry on as if nothing happened.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(relay(alice, bob, PeerSignalType::kSessionStop, new_request_id(alice.random)));
    ASSERT_TRUE(relay(bob, alice, PeerSignalType::kSessionStop, new_request_id(bob.random)));
  }
  connect(carol, cluster().node(1));
  auto join_id = carol.client.join_pairing((*code)["code"].get<std::string>());
  ASSERT_TRUE(join_id);
  auto request = alice.events.message_of_type("pairing-request");
  ASSERT_TRUE(request) << carol.events.message_of_type("pairing-error").value_or(Json()).dump();
  EXPECT_EQ((*request)["requestId"], *join_id);

  // Node 3 reached NATS only through that server: its device is told, in
  // a way the app reconnects after, and its health check fails.
  auto told = dave.events.take("signaling-message", [](const Json& j) {
    return j.value("type", "") == "error" && j.value("code", "") == "temporarily-unavailable";
  });
  ASSERT_TRUE(told);
  ASSERT_TRUE(dave.events.take(
      "signaling-status", [](const Json& j) { return j.value("status", "") == "disconnected"; }));
  EXPECT_EQ(http_get(cluster().node_port[2], "/healthz").status, 503);
  EXPECT_EQ(sample(cluster(), 2, "corvane_signal_cluster_nats_connected"), 0);
  EXPECT_GT(sample(cluster(), 2, "corvane_signal_cluster_nats_unreachable_seconds"), 0);
  EXPECT_TRUE(until_peer_unavailable(alice, dave));

  cluster().start_nats(2);
  bool healthy = false;
  for (int i = 0; i < 200 && !healthy; ++i) {
    healthy = http_get(cluster().node_port[2], "/healthz").status == 200;
    if (!healthy) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(healthy);
  connect(dave, cluster().node(2));
}

// ---- Two nodes' shared state in this process ------------------------------------

class NullSink final : public ClusterSink {
 public:
  void relay_in(ConnRef, ConnRef, std::string_view) override {}
  void text_in(ConnRef, std::string_view) override {}
  void probe_in(ConnRef, ConnRef) override {}
  void probe_result_in(ConnRef, ConnRef, bool) override {}
  void replaced_in(ConnRef) override {}
  void deliver(Outbox&) override {}
};

TEST(ClusterStateTest, CodesAreUniqueAcrossNodesCreatingAtOnce) {
  const std::string dir = make_temp_dir();
  const unsigned short port = free_port();
  std::ofstream(dir + "/nats.conf") << "listen: 127.0.0.1:" << port << "\n"
                                    << "jetstream { store_dir: \"" << dir << "/js\" }\n";
  ChildProcess nats({tool("nats-server"), "-c", dir + "/nats.conf"}, dir + "/nats.log");
  ASSERT_TRUE(nats.wait_for_output("Server is ready", 20s)) << nats.output();

  // Draws from four codes only, so that nodes creating at once meet.
  std::atomic<std::uint32_t> draws{0};
  auto tiny = [&draws](std::uint32_t) { return draws.fetch_add(1) % 4; };
  SystemClock clock;
  StateLimits limits;
  limits.creates_per_device_per_minute = 0;
  limits.creates_per_address_per_minute = 0;
  std::unique_ptr<ClusterSignalState> nodes[2];
  NullSink sink;
  for (int i = 0; i < 2; ++i) {
    ClusterOptions o;
    o.nats_urls = {"nats://127.0.0.1:" + std::to_string(port)};
    o.node_name = "node-" + std::to_string(i);
    o.replicas = 1;
    auto state = ClusterSignalState::create(o, limits, clock, tiny);
    ASSERT_TRUE(state) << state.error();
    nodes[i] = std::move(*state);
    nodes[i]->start(sink, [](std::function<void()> task) { task(); });
  }

  constexpr int kOwnersPerNode = 4;
  std::mutex mutex;
  std::vector<std::string> codes, errors;
  std::vector<std::thread> threads;
  for (int n = 0; n < 2; ++n) {
    for (int k = 0; k < kOwnersPerNode; ++k) {
      threads.emplace_back([&, n, k] {
        TestDevice device("owner " + std::to_string(n) + "-" + std::to_string(k));
        DeviceRecord owner{device.fingerprint(), device.public_key_hex(), device.display_name};
        Outbox out;
        nodes[n]->create_code(owner, {0, static_cast<std::uint64_t>(k + 1)}, "198.51.100.1", "r",
                              out);
        ASSERT_EQ(out.size(), 1u);
        const Json j = Json::parse(out[0].text);
        std::lock_guard lock(mutex);
        if (j["type"] == "pairing-code") {
          codes.push_back(j["code"]);
        } else {
          errors.push_back(j["code"]);
        }
      });
    }
  }
  for (auto& t : threads) t.join();
  // Every code of the space went to exactly one owner; the rest were told
  // that none was left.
  EXPECT_EQ(codes.size(), 4u);
  EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), codes.size());
  EXPECT_EQ(errors,
            std::vector<std::string>(2 * kOwnersPerNode - codes.size(), "pairing-unavailable"));
  for (auto& n : nodes) n->stop();
}

}  // namespace
}  // namespace corvane::signal
