// The pairing book on its own: what a typed code answers, and that the
// store hears of every request's end exactly once, whatever ends it. The
// rules as devices see them are tested through both states
// (signal_state_test.cpp, cluster_test.cpp).
#include "server/state/pairing_book.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fakes.h"

namespace corvane::signal {
namespace {

using ::testing::ElementsAre;

TEST(PairingBookTest, ATypedCodeAnswersByItsState) {
  struct Case {
    const char* name;
    std::optional<CodeSighting> code;
    std::optional<std::string_view> answer;
  };
  const Case cases[] = {
      {"unknown", std::nullopt, "invalid-or-expired-code"},
      {"live, expired", CodeSighting{CodeState::kLive, "owner", true}, "invalid-or-expired-code"},
      {"replaced", CodeSighting{CodeState::kReplaced, "owner", false}, "invalid-code"},
      {"replaced, expired", CodeSighting{CodeState::kReplaced, "owner", true},
       "invalid-or-expired-code"},
      {"pending", CodeSighting{CodeState::kPending, "owner", false}, "pairing-unavailable"},
      {"pending, expired", CodeSighting{CodeState::kPending, "owner", true},
       "invalid-or-expired-code"},
      {"the joiner's own", CodeSighting{CodeState::kLive, "joiner", false}, "pairing-unavailable"},
      {"live", CodeSighting{CodeState::kLive, "owner", false}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PairingBook::refuse_code(c.code, "joiner"), c.answer) << c.name;
  }
}

class PairingBookEndTest : public ::testing::Test {
 protected:
  PairingBookEndTest() {
    StateLimits limits;
    limits.max_pending_per_owner = 2;
    book_ = std::make_unique<PairingBook>(limits, clock_,
                                          [this](std::string_view id, const PairingRequest& r) {
                                            ended_.push_back(std::string(id) + " " + r.code);
                                          });
  }

  void open(std::string id, ConnRef owner_conn, ConnRef joiner_conn, std::string code) {
    Outbox out;
    EXPECT_EQ(
        book_->open(id, PairingRequest{owner_conn, owner_, joiner_conn, joiner_, code}, "", out),
        std::nullopt);
  }

  FakeClock clock_;
  std::unique_ptr<PairingBook> book_;
  std::vector<std::string> ended_;
  DeviceRecord owner_{"owner-fp", "owner-key", "Owner"};
  DeviceRecord joiner_{"joiner-fp", "joiner-key", "Joiner"};
  const ConnRef owner_conn_{0, 1};
  const ConnRef joiner_conn_{1, 2};
};

TEST_F(PairingBookEndTest, EachWayARequestEndsTellsTheStoreOnce) {
  Outbox out;
  open("decided", owner_conn_, joiner_conn_, "00000001");
  book_->decide(owner_.fingerprint, owner_conn_, "decided", true, out);
  book_->decide(owner_.fingerprint, owner_conn_, "decided", true, out);  // over already

  open("joiner-gone", owner_conn_, joiner_conn_, "00000002");
  book_->sides_gone([&](ConnRef c) { return c == joiner_conn_; }, out);

  open("lapsed", owner_conn_, ConnRef{1, 3}, "00000003");
  clock_.advance(StateLimits{}.request_lifetime);
  book_->expire(out);
  book_->expire(out);

  EXPECT_THAT(ended_, ElementsAre("decided 00000001", "joiner-gone 00000002", "lapsed 00000003"));
  EXPECT_FALSE(book_->contains("decided"));
}

TEST_F(PairingBookEndTest, AnEndedRequestGivesItsOwnersPlaceBack) {
  open("a", owner_conn_, ConnRef{1, 3}, "00000001");
  open("b", owner_conn_, ConnRef{1, 4}, "00000002");
  Outbox out;
  EXPECT_EQ(
      book_->open("c", PairingRequest{owner_conn_, owner_, ConnRef{1, 5}, joiner_, "00000003"}, "",
                  out),
      "pairing-unavailable");
  EXPECT_EQ(
      book_->open("a", PairingRequest{owner_conn_, owner_, ConnRef{1, 6}, joiner_, "00000004"}, "",
                  out),
      "duplicate-request");
  EXPECT_TRUE(out.empty());
  book_->side_gone("a", PairingBook::Side::kJoiner, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, owner_conn_);
  open("c", owner_conn_, ConnRef{1, 5}, "00000003");
}

}  // namespace
}  // namespace corvane::signal
