// The headless door: the core over standard input and output, one JSON
// message per line, for scripting, support and black-box tests.
#pragma once

#include <istream>
#include <ostream>

#include "lib/core_app.h"

namespace corvane {

// Serves requests from `in` until it ends, then waits for the answers still
// outstanding and returns. Events are written to `out` as they happen.
void run_headless(CoreApp& app, std::istream& in, std::ostream& out);

}  // namespace corvane
