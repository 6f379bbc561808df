# Sourced by scripts/test-sanitized and scripts/fuzz, which share one tree:
# build-sanitized/, clang with AddressSanitizer, UndefinedBehaviorSanitizer
# and libFuzzer's coverage on everything, so that the tests and the fuzz
# targets are made from the same objects. -O1 and line tables only, as
# libFuzzer's own advice has it: reports keep file and line (test code
# itself is built without optimisation, see CMakeLists.txt).
sanitized_build=build-sanitized

configure_sanitized_tree() {
  # The app's shell library embeds the page.
  if [ ! -f ui/dist/index.html ]; then
    (cd ui && npm run --silent build) || return 1
  fi
  cmake -S . -B "$sanitized_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++-16 -DCORVANE_SANITIZE=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
}

# Reports name functions, files and lines, and leak suppressions match by
# function name: both need the symbolizer.
export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-16
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
