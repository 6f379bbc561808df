#include "shell/linux/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace corvane {
namespace {

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-instance-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    dir_ = base_ / "corvane";
  }
  void TearDown() override { std::filesystem::remove_all(base_); }

  std::filesystem::path base_;
  std::filesystem::path dir_;
};

TEST_F(InstanceLockTest, ALaterLaunchShowsTheFirstAppsWindowAndEnds) {
  std::atomic<int> shown{0};
  auto first = InstanceLock::Claim(dir_, [&] { ++shown; });
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->first, InstanceLock::Outcome::kFirst);
  struct stat info {};
  ASSERT_EQ(stat(dir_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  for (int launch = 1; launch <= 2; ++launch) {
    auto later = InstanceLock::Claim(dir_, [] { FAIL() << "a later launch is never asked"; });
    ASSERT_TRUE(later.has_value()) << later.error();
    EXPECT_EQ(later->first, InstanceLock::Outcome::kHandedOver);
    EXPECT_EQ(later->second, nullptr);
    EXPECT_EQ(shown.load(), launch);
  }

  // Once the first app has ended, the next launch runs the app, even
  // though the socket file of an app that crashed could still be there.
  first->second.reset();
  auto next = InstanceLock::Claim(dir_, {});
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->first, InstanceLock::Outcome::kFirst);
}

TEST_F(InstanceLockTest, RefusesADirectoryOthersCanUse) {
  ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
  auto claimed = InstanceLock::Claim(dir_, {});
  ASSERT_FALSE(claimed.has_value());
  EXPECT_EQ(claimed.error(), dir_.string() + " is not a private directory of this user");
}

}  // namespace
}  // namespace corvane
