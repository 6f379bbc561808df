// The page's part of `corvane --self-check`, as both systems report it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Prints one line per step of the page's report ({"command", "event",
// "videoTrack", ...}) and whether the app window was found `where`; returns
// why the check failed, or nullopt when every step passed.
std::optional<std::string> print_page_report(const std::string& report_json, bool window_found,
                                             std::string_view where);

}  // namespace corvane
