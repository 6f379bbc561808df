// The X11 clipboard moving 1 KiB and 1 MiB of text and a 10 MiB picture,
// each beside the same bytes moved by two bare Xlib clients (one owns and
// answers with XChangeProperty, INCR in the same 256 KiB chunks; the other
// converts and follows INCR) in the same run:
//   Serve:  our set() once, another client pastes each iteration;
//   Read:   another client owns, our read() each iteration;
//   Bare:   both ends are the bare clients.
// Needs an X server (run under tests/with-x11). The picture's bytes are
// not decoded on the way (X carries them as they are), so they are a
// pattern labelled image/png.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "platform/linux/linux_platform.h"
#include "platform/linux/x_clipboard_client_for_tests.h"

namespace corvane {
namespace {

using testing_x11::Bytes;
using testing_x11::Copier;
using testing_x11::Paster;

// The product's INCR chunk, so that the bare transfer takes as many steps.
constexpr std::size_t kChunk = 256 * 1024;

Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>('a' + i % 26);
  return bytes;
}

// Text up to the text limit, a picture above it.
bool is_picture(std::size_t size) { return size > kMaxClipboardTextBytes; }
const char* target_of(std::size_t size) { return is_picture(size) ? "image/png" : "UTF8_STRING"; }

bool have_display(benchmark::State& state) {
  if (std::getenv("DISPLAY") != nullptr) return true;
  state.SkipWithError("DISPLAY is not set (run under tests/with-x11)");
  return false;
}

void BM_ServeToAnotherClient(benchmark::State& state) {
  if (!have_display(state)) return;
  const auto size = static_cast<std::size_t>(state.range(0));
  auto clipboard = CreateX11Clipboard();
  Paster paster;
  if (!clipboard
           ->set({is_picture(size) ? ClipboardKind::kImage : ClipboardKind::kText, pattern(size)})
           .has_value()) {
    state.SkipWithError("set failed");
    return;
  }
  const Atom target = paster.atom(target_of(size));
  for (auto _ : state) {
    auto pasted = paster.paste(target);
    if (!pasted || pasted->second.size() != size) state.SkipWithError("paste failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_ReadFromAnotherClient(benchmark::State& state) {
  if (!have_display(state)) return;
  const auto size = static_cast<std::size_t>(state.range(0));
  auto clipboard = CreateX11Clipboard();
  Copier copier({{target_of(size), pattern(size)}}, kChunk);
  for (auto _ : state) {
    auto read = clipboard->read();
    if (!read || !*read || (*read)->bytes.size() != size) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_BareClientToClient(benchmark::State& state) {
  if (!have_display(state)) return;
  const auto size = static_cast<std::size_t>(state.range(0));
  Copier copier({{target_of(size), pattern(size)}}, kChunk);
  Paster paster;
  const Atom target = paster.atom(target_of(size));
  for (auto _ : state) {
    auto pasted = paster.paste(target);
    if (!pasted || pasted->second.size() != size) state.SkipWithError("paste failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1024)->Arg(1024 * 1024)->Arg(10 * 1024 * 1024)->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_BareClientToClient)->Apply(sizes);
BENCHMARK(BM_ServeToAnotherClient)->Apply(sizes);
BENCHMARK(BM_ReadFromAnotherClient)->Apply(sizes);

}  // namespace
}  // namespace corvane
