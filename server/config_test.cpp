#include "server/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "server/testing/test_tls.h"
#include "testing/test_ca.h"

namespace corvane::signal {
namespace {

ParseOutcome parse(std::vector<std::string> args, std::string* output = nullptr) {
  args.insert(args.begin(), "corvane-signal");
  std::vector<const char*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  auto outcome = parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err);
  if (output) *output = out.str() + err.str();
  return outcome;
}

std::string write_file(const std::string& dir, const std::string& name,
                       const std::string& content) {
  const std::string path = dir + "/" + name;
  std::ofstream(path) << content;
  return path;
}

TEST(ConfigTest, FileAndFlagsShareTheirNamesAndFlagsWin) {
  const std::string dir = testing::make_temp_dir();
  const std::string secret = write_file(dir, "secret", "s3cret\n");
  const std::string file = write_file(dir, "signal.toml",
                                      "listen = \"127.0.0.1:9000\"\n"
                                      "plain = true\n"
                                      "stun = [\"stun:a.example\", \"stun:b.example\"]\n"
                                      "turn = [\"turn:t.example:3478\"]\n"
                                      "turn-secret-file = \"" +
                                          secret +
                                          "\"\n"
                                          "turn-ttl = 3600\n"
                                          "allow-origin = [\"https://App.Example\"]\n"
                                          "max-messages-per-second = 70\n"
                                          "max-joins-per-device = 4\n");
  auto outcome = parse({"--config", file, "--max-joins-per-device", "6"});
  ASSERT_TRUE(outcome.config);
  const ServerConfig& c = *outcome.config;
  EXPECT_EQ(c.listen, "127.0.0.1:9000");
  EXPECT_TRUE(c.plain);
  EXPECT_EQ(c.stun, (std::vector<std::string>{"stun:a.example", "stun:b.example"}));
  EXPECT_EQ(c.turn_ttl, 3600);
  EXPECT_EQ(c.max_messages_per_second, 70u);
  EXPECT_EQ(c.max_joins_per_device, 6u);

  auto options = build_options(c);
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->address, "127.0.0.1");
  EXPECT_EQ(options->port, 9000);
  EXPECT_EQ(options->upgrade.allowed_origins, std::vector<std::string>{"https://app.example"});
  const std::string ice = options->ice->json_for(std::string(64, 'a'), 100);
  EXPECT_NE(ice.find("\"expiresAt\":3700"), std::string::npos) << ice;

  // Unknown keys are mistakes, not silently ignored.
  const std::string typo = write_file(dir, "typo.toml", "max-mesages-per-second = 1\n");
  EXPECT_FALSE(parse({"--config", typo}).config);
  const std::string broken = write_file(dir, "broken.toml", "listen = \n");
  EXPECT_FALSE(parse({"--config", broken}).config);
}

TEST(ConfigTest, HelpDocumentsEveryFlag) {
  std::string help;
  auto outcome = parse({"--help"}, &help);
  EXPECT_FALSE(outcome.config);
  EXPECT_EQ(outcome.exit_code, 0);
  for (const char* flag : {"--config",
                           "--check-config",
                           "--version",
                           "--listen",
                           "--tls-cert",
                           "--tls-key",
                           "--plain",
                           "--stun",
                           "--turn",
                           "--turn-secret-file",
                           "--turn-ttl",
                           "--allow-origin",
                           "--forwarded-header",
                           "--max-messages-per-second",
                           "--max-joins-per-device",
                           "--max-joins-per-address",
                           "--max-logins-per-address",
                           "--max-connections-per-address",
                           "--max-creates-per-device",
                           "--max-creates-per-address",
                           "--max-inbound-messages-per-second",
                           "--max-inbound-bytes-per-second",
                           "--max-handshakes",
                           "--threads",
                           "--log-level",
                           "--log-format",
                           "--metrics-listen",
                           "--cluster-nats",
                           "--node-name",
                           "--cluster-nats-creds",
                           "--cluster-nats-ca",
                           "--cluster-nats-cert",
                           "--cluster-nats-key",
                           "--cluster-replicas"}) {
    EXPECT_NE(help.find(flag), std::string::npos) << flag;
  }
}

TEST(ConfigTest, MetricsAndLogFormatFromFileOrFlags) {
  const std::string dir = testing::make_temp_dir();
  const std::string file = write_file(dir, "metrics.toml",
                                      "listen = \"127.0.0.1:8080\"\n"
                                      "plain = true\n"
                                      "metrics-listen = \"[::1]:9464\"\n"
                                      "log-format = \"json\"\n");
  auto outcome = parse({"--config", file});
  ASSERT_TRUE(outcome.config);
  EXPECT_EQ(outcome.config->log_format, "json");
  auto options = build_options(*outcome.config);
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->metrics_address, "::1");
  EXPECT_EQ(options->metrics_port, 9464);
  // Not set: no endpoint; another port on the same address is fine.
  auto off = build_options(*parse({"--plain", "--listen", "127.0.0.1:8080"}).config);
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->metrics_address.empty());
  auto same_host =
      parse({"--plain", "--listen", "127.0.0.1:8080", "--metrics-listen", "localhost:9464"});
  auto same_host_options = build_options(*same_host.config);
  ASSERT_TRUE(same_host_options) << same_host_options.error();
  EXPECT_EQ(same_host_options->metrics_address, "127.0.0.1");
  // Only the two formats.
  std::string said;
  EXPECT_FALSE(parse({"--log-format", "xml"}, &said).config);
  EXPECT_NE(said.find("--log-format"), std::string::npos) << said;
  const std::string bad = write_file(dir, "bad.toml", "log-format = \"text\"\n");
  EXPECT_FALSE(parse({"--config", bad}).config);
}

TEST(ConfigTest, RefusesUnsafeOrIncompleteSettings) {
  const std::string dir = testing::make_temp_dir();
  const std::string secret = write_file(dir, "secret", "x");
  const std::string empty = write_file(dir, "empty", "\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"plain on a public address", {"--plain", "--listen", "0.0.0.0:80"}, "loopback"},
      {"plain on IPv6 any", {"--plain", "--listen", "[::]:80"}, "loopback"},
      {"TLS without files", {"--listen", "0.0.0.0:443"}, "--tls-cert"},
      {"TURN without secret",
       {"--plain", "--listen", "127.0.0.1:1", "--turn", "turn:t.example:3478"},
       "secret"},
      {"empty secret file",
       {"--plain", "--listen", "127.0.0.1:1", "--turn", "turn:t.example:3478", "--turn-secret-file",
        empty},
       "empty"},
      {"invalid STUN URL",
       {"--plain", "--listen", "127.0.0.1:1", "--stun", "stun:bad host"},
       "STUN"},
      {"forwarded header with TLS",
       {"--listen", "0.0.0.0:443", "--tls-cert", "c", "--tls-key", "k", "--forwarded-header",
        "X-Real-IP"},
       "proxy"},
      {"host name", {"--plain", "--listen", "signal.example:80"}, "IP address"},
      {"metrics on the public port",
       {"--plain", "--listen", "127.0.0.1:8080", "--metrics-listen", "127.0.0.1:8080"},
       "--metrics-listen 127.0.0.1:8080 is the public --listen address"},
      {"metrics on every address at the public port",
       {"--plain", "--listen", "127.0.0.1:8080", "--metrics-listen", "0.0.0.0:8080"},
       "public --listen address"},
      {"metrics address without a port",
       {"--plain", "--listen", "127.0.0.1:8080", "--metrics-listen", "127.0.0.1"},
       "--metrics-listen must be HOST:PORT"},
      {"metrics address with a bad port",
       {"--plain", "--listen", "127.0.0.1:8080", "--metrics-listen", "127.0.0.1:70000"},
       "--metrics-listen has an invalid port"},
      {"metrics address by host name",
       {"--plain", "--listen", "127.0.0.1:8080", "--metrics-listen", "metrics.example:9464"},
       "--metrics-listen host must be an IP address"},
      {"origin with a path",
       {"--plain", "--listen", "127.0.0.1:1", "--allow-origin", "https://a.example/"},
       "origin"},
      {"cluster without a node name",
       {"--plain", "--listen", "127.0.0.1:1", "--cluster-nats", "nats://127.0.0.1:4222"},
       "--node-name"},
      {"node name with a dot",
       {"--plain", "--listen", "127.0.0.1:1", "--cluster-nats", "nats://127.0.0.1:4222",
        "--node-name", "a.b"},
       "--node-name"},
      {"NATS URL of another scheme",
       {"--plain", "--listen", "127.0.0.1:1", "--cluster-nats", "http://127.0.0.1:4222",
        "--node-name", "a"},
       "nats://"},
      {"node name without NATS",
       {"--plain", "--listen", "127.0.0.1:1", "--node-name", "a"},
       "--cluster-nats"},
      {"client certificate without key",
       {"--plain", "--listen", "127.0.0.1:1", "--cluster-nats", "tls://127.0.0.1:4222",
        "--node-name", "a", "--cluster-nats-cert", secret},
       "go together"},
      {"unreadable CA file",
       {"--plain", "--listen", "127.0.0.1:1", "--cluster-nats", "tls://127.0.0.1:4222",
        "--node-name", "a", "--cluster-nats-ca", dir + "/missing.pem"},
       "cannot read"},
  };
  for (const auto& c : cases) {
    auto outcome = parse(c.args);
    ASSERT_TRUE(outcome.config) << c.name;
    auto options = build_options(*outcome.config);
    ASSERT_FALSE(options) << c.name;
    EXPECT_NE(options.error().find(c.says), std::string::npos) << c.name << ": " << options.error();
    EXPECT_EQ(options.error().find("s3cret"), std::string::npos);
  }
  auto ok = parse({"--plain", "--listen", "localhost:0", "--turn", "turn:t.example:3478",
                   "--turn-secret-file", secret});
  ASSERT_TRUE(ok.config);
  auto single = build_options(*ok.config);
  ASSERT_TRUE(single);
  EXPECT_FALSE(single->cluster.enabled());
}

TEST(ConfigTest, ClusterSettingsFromFileAndFlags) {
  const std::string dir = testing::make_temp_dir();
  const std::string creds = write_file(dir, "node.creds", "not read here\n");
  const std::string file =
      write_file(dir, "signal.toml",
                 "listen = \"127.0.0.1:9000\"\n"
                 "plain = true\n"
                 "cluster-nats = [\"nats://10.0.0.1:4222\", \"nats://10.0.0.2:4222\"]\n"
                 "node-name = \"signal-1\"\n"
                 "cluster-nats-creds = \"" +
                     creds +
                     "\"\n"
                     "cluster-replicas = 1\n");
  auto outcome = parse({"--config", file, "--node-name", "signal-2"});
  ASSERT_TRUE(outcome.config);
  auto options = build_options(*outcome.config);
  ASSERT_TRUE(options) << options.error();
  EXPECT_TRUE(options->cluster.enabled());
  EXPECT_EQ(options->cluster.nats_urls,
            (std::vector<std::string>{"nats://10.0.0.1:4222", "nats://10.0.0.2:4222"}));
  EXPECT_EQ(options->cluster.node_name, "signal-2");
  EXPECT_EQ(options->cluster.creds_file, creds);
  EXPECT_EQ(options->cluster.replicas, 1);
}

// --check-config goes as far as the service does before it listens: the
// files the settings name must load, and the key must be the certificate's.
TEST(ConfigTest, CheckingLoadsTheCertificateAndKey) {
  const std::string dir = testing::make_temp_dir();
  const auto& good = testing::test_certificate();
  const corvane::testing::TestCa other_ca;
  const std::string other_key =
      write_file(dir, "other.key", other_ca.issue({"localhost"}, {}).private_key_pem);
  const std::string not_pem = write_file(dir, "fullchain.pem", "not a certificate\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* says;  // nullptr: usable
  };
  const std::vector<Case> cases = {
      {"certificate and its key",
       {"--tls-cert", good.cert_file, "--tls-key", good.key_file},
       nullptr},
      {"plain on loopback needs no files", {"--plain", "--listen", "127.0.0.1:8080"}, nullptr},
      {"certificate missing",
       {"--tls-cert", dir + "/missing.pem", "--tls-key", good.key_file},
       "cannot load --tls-cert"},
      {"certificate file of something else",
       {"--tls-cert", not_pem, "--tls-key", good.key_file},
       "cannot load --tls-cert"},
      {"key missing",
       {"--tls-cert", good.cert_file, "--tls-key", dir + "/missing.key"},
       "cannot load --tls-key"},
      {"key of another certificate",
       {"--tls-cert", good.cert_file, "--tls-key", other_key},
       "mismatch"},
      // What build_options refuses is refused here too, before any file.
      {"settings refused before the files", {"--tls-cert", good.cert_file}, "--tls-key"},
  };
  for (const auto& c : cases) {
    auto outcome = parse(c.args);
    ASSERT_TRUE(outcome.config) << c.name;
    auto checked = check_configuration(*outcome.config);
    if (c.says == nullptr) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error();
      continue;
    }
    ASSERT_FALSE(checked) << c.name;
    EXPECT_NE(checked.error().find(c.says), std::string::npos) << c.name << ": " << checked.error();
    // The reason names files, never what a key file holds.
    EXPECT_EQ(checked.error().find("PRIVATE KEY"), std::string::npos) << c.name;
  }

  // The flag itself: set on the command line only, not by a settings file.
  auto flagged = parse({"--check-config", "--plain", "--listen", "127.0.0.1:1"});
  ASSERT_TRUE(flagged.config);
  EXPECT_TRUE(flagged.config->check_config);
  EXPECT_FALSE(parse({}).config->check_config);
  const std::string in_file = write_file(dir, "check.toml", "check-config = true\n");
  EXPECT_FALSE(parse({"--config", in_file}).config);
}

}  // namespace
}  // namespace corvane::signal
