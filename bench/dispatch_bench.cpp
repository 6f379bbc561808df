// Cost of one trivial command through each layer a page's call crosses:
// the dispatcher itself, the headless JSON-lines door and the bridge socket.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <sstream>

#include "lib/testing/test_app.h"
#include "shell/bridge_server.h"
#include "shell/headless.h"

namespace corvane {
namespace {

CommandTable trivial_table() {
  CommandTable table;
  table.add({"echo",
             {{"value", ArgType::kString}},
             [](AppContext&, const Args& a) -> CommandResult { return a[0]; }});
  return table;
}

void BM_Dispatcher(benchmark::State& state) {
  testing::TestApp t(trivial_table());
  CommandOutcome last;
  for (auto _ : state) {
    t.app.dispatcher().call("echo", R"({"value":"hello"})",
                            [&](CommandOutcome o) { last = std::move(o); });
    benchmark::DoNotOptimize(last);
  }
}
BENCHMARK(BM_Dispatcher);

void BM_HeadlessLine(benchmark::State& state) {
  testing::TestApp t(trivial_table());
  const int batch = 1000;
  std::string input;
  for (int i = 0; i < batch; ++i) {
    input += "{\"id\":" + std::to_string(i) +
             R"(,"cmd":"echo","args":{"value":"hello"}})"
             "\n";
  }
  for (auto _ : state) {
    std::istringstream in(input);
    std::ostringstream out;
    run_headless(t.app, in, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_HeadlessLine)->Unit(benchmark::kMillisecond);

void BM_BridgeRoundTrip(benchmark::State& state) {
  namespace net = boost::asio;
  namespace beast = boost::beast;
  testing::TestApp t(trivial_table());
  auto server = std::move(*BridgeServer::Start(t.app, {}));
  net::io_context io;
  beast::websocket::stream<net::ip::tcp::socket> ws(io);
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), server->port()});
  const std::string origin = server->origin();
  ws.set_option(beast::websocket::stream_base::decorator(
      [origin](beast::websocket::request_type& r) { r.set(beast::http::field::origin, origin); }));
  ws.handshake("127.0.0.1:" + std::to_string(server->port()), "/bridge");
  ws.write(net::buffer(R"({"token":")" + server->token() + "\"}"));
  beast::flat_buffer buffer;
  ws.read(buffer);
  const std::string request = R"({"id":1,"cmd":"echo","args":{"value":"hello"}})";
  for (auto _ : state) {
    ws.write(net::buffer(request));
    buffer.clear();
    ws.read(buffer);
  }
}
BENCHMARK(BM_BridgeRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane
