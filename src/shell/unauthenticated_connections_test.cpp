#include "shell/unauthenticated_connections.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

TEST(UnauthenticatedConnectionsTest, TheOldestStrangerGoesFirst) {
  UnauthenticatedConnections open(3);
  std::vector<std::string> dropped;
  auto conn = [&](std::string name) { return [&dropped, name] { dropped.push_back(name); }; };

  const auto a = open.add(conn("a"));
  const auto b = open.add(conn("b"));
  open.add(conn("c"));
  EXPECT_TRUE(dropped.empty());
  open.remove(b);  // authenticated: no longer a stranger
  open.add(conn("d"));
  EXPECT_TRUE(dropped.empty());
  open.replace(a, conn("a upgraded"));
  open.add(conn("e"));  // beyond the cap
  EXPECT_EQ(dropped, std::vector<std::string>{"a upgraded"});

  // Out of descriptors: one at a time, oldest first, until none is left.
  EXPECT_TRUE(open.drop_oldest());
  EXPECT_TRUE(open.drop_oldest());
  EXPECT_TRUE(open.drop_oldest());
  EXPECT_FALSE(open.drop_oldest());
  EXPECT_EQ(dropped, (std::vector<std::string>{"a upgraded", "c", "d", "e"}));
}

}  // namespace
}  // namespace corvane
