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

TEST(UnauthenticatedConnectionsTest, ConnectionsOfThisUserAreNeverShedForStrangers) {
  UnauthenticatedConnections open(2);
  std::vector<std::string> dropped;
  auto conn = [&](std::string name) { return [&dropped, name] { dropped.push_back(name); }; };

  const auto page = open.add(conn("page"));
  open.vouch(page);
  open.add(conn("stranger 1"));
  open.add(conn("stranger 2"));  // the page is older, but vouched for
  open.add(conn("stranger 3"));
  EXPECT_EQ(dropped, (std::vector<std::string>{"stranger 1", "stranger 2"}));

  // Both vouched for: a newcomer beyond the cap goes at once.
  const auto second_page = open.add(conn("second page"));
  EXPECT_EQ(dropped.back(), "stranger 3");
  open.vouch(second_page);
  open.add(conn("stranger 4"));
  EXPECT_EQ(dropped.back(), "stranger 4");

  // Out of descriptors, with only vouched-for connections left: the oldest.
  EXPECT_TRUE(open.drop_oldest());
  EXPECT_EQ(dropped.back(), "page");
}

}  // namespace
}  // namespace corvane
