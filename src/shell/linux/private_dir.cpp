#include "shell/linux/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane {
namespace {

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir,
                                                  OpenToOthers readable) {
  std::error_code ignored;  // a missing parent shows in mkdir's error
  std::filesystem::create_directories(dir.parent_path(), ignored);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(system_error("cannot create " + dir.string()));
  }
  struct stat info {};
  if (lstat(dir.c_str(), &info) != 0) return std::unexpected(system_error(dir.string()));
  const bool refused = !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
                       (info.st_mode & 022) != 0 ||
                       ((info.st_mode & 077) != 0 && readable == OpenToOthers::kRefuse);
  if (refused) return std::unexpected(dir.string() + " is not a private directory of this user");
  if ((info.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(system_error("cannot make " + dir.string() + " private"));
  }
  return {};
}

}  // namespace corvane
