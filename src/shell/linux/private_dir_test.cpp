#include "shell/linux/private_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

namespace corvane {
namespace {

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// What is found where the directory should be, and what becomes of it.
TEST(PrivateDirTest, MakesNarrowsOrRefuses) {
  char pattern[] = "/tmp/corvane-private-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path base = pattern;
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> found;
    OpenToOthers readable;
    bool made;  // then mode 0700
  } cases[] = {
      {"nothing (parents too)", [](const auto&) {}, OpenToOthers::kNarrow, true},
      {"readable by others, narrowed", [](const auto& p) { mkdir(p.c_str(), 0755); },
       OpenToOthers::kNarrow, true},
      {"readable by others, refused", [](const auto& p) { mkdir(p.c_str(), 0755); },
       OpenToOthers::kRefuse, false},
      {"writable by others",
       [](const auto& p) {
         mkdir(p.c_str(), 0700);
         chmod(p.c_str(), 0777);
       },
       OpenToOthers::kNarrow, false},
      {"a link to a directory",
       [&](const auto& p) {
         mkdir((base / "elsewhere").c_str(), 0700);
         symlink((base / "elsewhere").c_str(), p.c_str());
       },
       OpenToOthers::kNarrow, false},
      {"a file", [](const auto& p) { std::fclose(std::fopen(p.c_str(), "w")); },
       OpenToOthers::kNarrow, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto dir = base / std::to_string(n++) / "data" / "corvane";
    std::filesystem::create_directories(dir.parent_path());
    c.found(dir);
    const auto made = make_private_dir(dir, c.readable);
    EXPECT_EQ(made.has_value(), c.made) << c.name;
    if (made) {
      EXPECT_EQ(mode_of(dir), 0700u) << c.name;
    } else {
      EXPECT_EQ(made.error(), dir.string() + " is not a private directory of this user") << c.name;
    }
  }
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace corvane
