// corvane.exe: the core's front doors on Windows. --headless serves JSON
// lines on standard input and output, as on Linux. The app window (the
// user's Edge or Chrome in app mode on the bridge page) is not part of
// this build yet; the other modes say so instead of half-working.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "lib/core_app.h"
#include "shell/headless.h"

namespace corvane {
namespace {

constexpr const char* kVersion = "0.1.0";

class NoWindow final : public MainWindow {
 public:
  std::optional<WindowId> find() override { return std::nullopt; }
};

void usage() {
  std::fprintf(stderr,
               "usage: corvane --headless | --version\n"
               "  --headless  the core over standard input/output, one JSON message per line\n"
               "The app window is not available in this Windows build.\n");
}

int run_headless_mode() {
  // One message per line, ended by "\n" exactly as on other systems: no
  // "\r" added on output, none expected on input.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  NoWindow window;
  CoreApp app(Platform::Create(), window);
  run_headless(app, std::cin, std::cout);
  return 0;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  using namespace corvane;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc == 2 && mode == "--headless") return run_headless_mode();
  if (argc == 2 && mode == "--version") {
    std::printf("Corvane %s\n", kVersion);
    return 0;
  }
  usage();
  return mode == "--help" || mode == "-h" ? 0 : 2;
}
