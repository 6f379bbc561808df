// Cost of remote input: one pointer move through the tracker (behind a lock,
// as the host request manager will hold it) with the recording fake, the
// reading of the event from its JSON object, and sustained XTest moves on a
// real X server when DISPLAY is set (run under tests/with-x11).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/guarded.h"
#include "platform/fakes.h"
#include "platform/linux/linux_platform.h"
#include "remote_input/remote_input_json.h"
#include "remote_input/remote_input_tracker.h"

namespace corvane {
namespace {

// Fake time advances 5 ms per event: 200 events per window, below the limit,
// so every iteration does the full work of an accepted move.
constexpr auto kFakeTimePerEvent = std::chrono::milliseconds(5);

void BM_ApplyPointerMove_Fake(benchmark::State& state) {
  FakeClock clock;
  FakeDisplaysAndInput displays;
  Guarded<RemoteInputTracker> tracker(clock, displays);
  const DisplayRect grant{0, 0, 1920, 1080};
  const RemoteInputEvent move = PointerInput{PointerAction::kMove, 0.5, 0.25, {}};
  std::size_t i = 0;
  for (auto _ : state) {
    clock.advance(kFakeTimePerEvent);
    auto locked = tracker.lock();
    auto result = (*locked)->apply(grant, move);
    if (!result) state.SkipWithError("move refused");
    // The fake records every event; keep its memory bounded.
    if (++i % 4096 == 0) displays.events.clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApplyPointerMove_Fake);

void BM_ParsePointerMove(benchmark::State& state) {
  const auto value = nlohmann::ordered_json::parse(
      R"({"type":"pointer","action":"move","x":0.5,"y":0.25,"button":null})");
  for (auto _ : state) {
    auto event = parse_remote_input_event(value);
    benchmark::DoNotOptimize(event);
  }
}
BENCHMARK(BM_ParsePointerMove);

// Each move waits for the X server's verdict, so this is the sustained
// rate of checked injections.
void BM_XTestMove(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("DISPLAY is not set");
    return;
  }
  auto displays = CreateX11DisplaysAndInput();
  std::int32_t x = 0;
  for (auto _ : state) {
    x = (x + 7) % 1000;
    if (!displays->set_cursor_position(x, 500)) {
      state.SkipWithError("the X server refused the move");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_XTestMove)->UseRealTime();

void BM_ApplyPointerMove_XTest(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("DISPLAY is not set");
    return;
  }
  FakeClock clock;
  auto displays = CreateX11DisplaysAndInput();
  auto monitors = displays->monitors();
  if (!monitors || monitors->empty()) {
    state.SkipWithError("no monitors");
    return;
  }
  Guarded<RemoteInputTracker> tracker(clock, *displays);
  const DisplayRect grant = monitors->front();
  int step = 0;
  for (auto _ : state) {
    clock.advance(kFakeTimePerEvent);
    step = (step + 1) % 101;
    auto locked = tracker.lock();
    if (!(*locked)->apply(grant, PointerInput{PointerAction::kMove, step / 100.0, 0.5, {}})) {
      state.SkipWithError("move refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApplyPointerMove_XTest)->UseRealTime();

}  // namespace
}  // namespace corvane
