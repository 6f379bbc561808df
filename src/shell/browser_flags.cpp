#include "shell/browser_flags.h"

namespace corvane {

std::vector<std::string> split_flags(std::string_view text) {
  // White space separates flags; single or double quotes keep it inside
  // one ("--auto-select-desktop-capture-source=Entire screen").
  std::vector<std::string> flags;
  std::string current;
  bool in_flag = false;
  char quote = 0;
  for (char c : text) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        current += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      in_flag = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (in_flag) flags.push_back(std::move(current));
      current.clear();
      in_flag = false;
    } else {
      current += c;
      in_flag = true;
    }
  }
  if (in_flag) flags.push_back(std::move(current));
  return flags;
}

}  // namespace corvane
