// The capture helper's account of the page's requests, fed the events of a page that sends the
// browser on to another document (as an instant meta refresh does) and of requests served on a
// connection already open: what the page waits for, how long a request may take, and which grants
// lapse when.
#include "runtime/web/capture_requests.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kovra::runtime::web {
namespace {

using std::chrono::milliseconds;
using Clock = CaptureRequests::Clock;

const Clock::time_point t0{};

// The first document's icon was let through and its image is still on its way when the main frame
// shows the next document; the browser says nothing more of either. The page no longer waits for
// them, nor for a request of the first document that still comes up afterwards, and their grants
// lapse; the next document's own navigation request stays waited for until it ends.
TEST(CaptureRequests, TheRequestsOfAReplacedDocumentAreWaitedForNoLonger) {
  std::vector<std::uint32_t> lapsed;
  CaptureRequests requests([&lapsed](std::uint32_t grant) { lapsed.push_back(grant); }, t0);
  requests.sent("first", "L1", true, t0);
  requests.let_through("first", 1, t0);
  requests.settle("first");  // answered
  requests.document_shown("L1", t0);
  requests.ended("first", t0);
  requests.sent("image", "L1", true, t0);
  requests.let_through("image", 2, t0);
  requests.sent("icon", "L1", true, t0);
  requests.let_through("icon", 3, t0);
  requests.went_out("icon");  // on the connection the page came over
  requests.sent("next", "L2", true, t0);
  requests.let_through("next", 4, t0);
  requests.settle("next");
  EXPECT_EQ(lapsed, (std::vector<std::uint32_t>{1, 3, 4}));
  EXPECT_EQ(requests.allowed_wait(milliseconds(50'000), t0 + milliseconds(3'000)), milliseconds(5'000));

  requests.document_shown("L2", t0 + milliseconds(100));
  EXPECT_EQ(lapsed, (std::vector<std::uint32_t>{1, 3, 4, 2}));
  EXPECT_EQ(requests.grant_of("image"), 2u);  // for its verdict, should its answer still come
  EXPECT_EQ(requests.allowed_wait(milliseconds(50'000), t0 + milliseconds(9'000)), milliseconds(50'000));
  requests.sent("late", "L1", true, t0 + milliseconds(200));
  requests.let_through("late", 5, t0 + milliseconds(200));  // over at once
  EXPECT_EQ(lapsed, (std::vector<std::uint32_t>{1, 3, 4, 2, 5}));
  EXPECT_EQ(requests.grant_of("late"), 5u);
  EXPECT_EQ(requests.allowed_wait(milliseconds(50'000), t0 + milliseconds(9'000)), milliseconds(50'000));
  EXPECT_FALSE(requests.quiet(t0 + milliseconds(5'000)));  // the next document is still loading

  requests.ended("next", t0 + milliseconds(300));
  EXPECT_FALSE(requests.quiet(t0 + milliseconds(799)));
  EXPECT_TRUE(requests.quiet(t0 + milliseconds(800)));
  EXPECT_EQ(lapsed, (std::vector<std::uint32_t>{1, 3, 4, 2, 5}));
}

// A request let through holds its grant until the request goes out on a connection or is over,
// whichever comes first, and its grant lapses once. Its verdict names the grant until it is settled.
TEST(CaptureRequests, AGrantLapsesOnceWhenItsRequestGoesOutOrIsOver) {
  struct Case {
    const char* name;
    std::vector<const char*> events;  // in order, on the request "r" of the document shown
  };
  const std::vector<Case> cases = {
      {"gone out, then answered", {"went_out", "settle", "ended"}},
      {"answered", {"settle", "went_out", "ended"}},
      {"ended without an answer", {"ended", "settle"}},
      {"its document replaced", {"document_shown", "ended"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> lapsed;
    CaptureRequests requests([&lapsed](std::uint32_t grant) { lapsed.push_back(grant); }, t0);
    requests.document_shown("L1", t0);
    requests.sent("r", "L1", true, t0);
    requests.let_through("r", 7, t0);
    EXPECT_EQ(requests.grant_of("r"), 7u);
    for (const std::string event : c.events) {
      if (event == "went_out") requests.went_out("r");
      if (event == "settle") requests.settle("r");
      if (event == "ended") requests.ended("r", t0);
      if (event == "document_shown") requests.document_shown("L2", t0);
      EXPECT_EQ(lapsed, std::vector<std::uint32_t>{7}) << "after " << event;
    }
    EXPECT_EQ(requests.grant_of("r"), std::nullopt);
  }
}

}  // namespace
}  // namespace kovra::runtime::web
