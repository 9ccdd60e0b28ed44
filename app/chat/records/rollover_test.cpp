// The checks of the service's rollover answer: which answers prepare a new session, which defer it,
// and the refusal each broken member gets, in the order the members are checked.
#include "app/chat/records/rollover.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kovra::app {
namespace {

using core::Json;

// Pins the length the size cases below rely on: 32 bytes of bracketed text and one line feed.
static_assert(kRolloverStubMarker.size() == 33);

// Pads the marker with "x" up to the wanted size: 200 bytes are the 33 of the marker and 167 of
// filler. A size below 33 would cut the marker itself.
std::string stub_of_size(std::size_t bytes) {
  std::string text(kRolloverStubMarker);
  text.resize(bytes, 'x');
  return text;
}

// Builds a new answer that passes every check on each call, so a case can break one member and
// know that the refusal comes from that change.
Json prepared_answer() {
  return Json{{"authority", "SERVER_SESSION_ROLLOVER"},
              {"decision", "PREPARED"},
              {"session_id", "0f8a3c52-8c1e-4d6b-9a57-3c1b2e4f5a6d"},
              {"handoff_context", stub_of_size(200)},
              {"stub", {{"schema_version", 1}, {"server_binding", "v1.binding"}}}};
}

TEST(RolloverStub, IsTheMarkerLineAndAtMost32768Bytes) {
  // Both limits are tested from each side: 33 and 32,768 bytes pass, 32 and 32,769 do not. The
  // other cases are a marker with a space for its line feed, one in lower case, a null, and an
  // array that merely contains a good stub.
  const struct {
    Json value;
    bool stub;
  } cases[] = {
      {stub_of_size(33), true},
      {stub_of_size(32'768), true},
      {std::string(kRolloverStubMarker.substr(0, 32)), false},
      {stub_of_size(32'769), false},
      {"[KOVRA_SESSION_ROLLOVER_STUB v1] context", false},
      {"[kovra_session_rollover_stub v1]\ncontext", false},
      {Json(nullptr), false},
      {Json::array({stub_of_size(40)}), false},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> stub = is_rollover_stub(c.value);
    EXPECT_EQ(stub.has_value(), c.stub) << c.value.dump().substr(0, 60);
    if (stub) {
      // An accepted text comes back whole, with the marker line still in front.
      EXPECT_EQ(*stub, c.value.get<std::string>());
    }
  }
}

TEST(RolloverAnswerCheck, APreparedAnswerGivesItsSessionHandoffAndStub) {
  auto checked = check_rollover_answer(prepared_answer());
  ASSERT_TRUE(checked.has_value()) << checked.error().message;
  EXPECT_FALSE(checked->deferred);
  EXPECT_EQ(checked->session_id, prepared_answer()["session_id"]);
  EXPECT_EQ(checked->handoff_context, stub_of_size(200));
  EXPECT_EQ(checked->stub, prepared_answer()["stub"]);

  // Only authority and decision are given, which proves that a deferral is settled before the
  // session, hand-off and stub are looked at.
  Json deferred = {{"authority", "SERVER_SESSION_ROLLOVER"}, {"decision", "DEFERRED_SAFE_CHECKPOINT"}};
  auto waits = check_rollover_answer(deferred);
  ASSERT_TRUE(waits.has_value());
  EXPECT_TRUE(waits->deferred);
}

TEST(RolloverAnswerCheck, EachBrokenMemberIsRefusedInOrder) {
  using Change = std::function<void(Json&)>;
  const struct {
    const char* name;
    // Edits a prepared answer in place. Where a case breaks two members, the expected message
    // belongs to the check that runs first.
    Change change;
    std::string_view message;
  } cases[] = {
      {"authority", [](Json& a) { a["authority"] = "SERVER_SESSION"; }, kRolloverAuthorityMismatch},
      {"deferred with another authority",
       [](Json& a) {
         // Replaces the whole answer: a deferral under another authority must not get through on
         // its decision alone.
         a = Json{{"authority", "SERVER_DESKTOP_MEMORY"}, {"decision", "DEFERRED_SAFE_CHECKPOINT"}};
       },
       kRolloverAuthorityMismatch},
      {"no session", [](Json& a) { a.erase("session_id"); }, kRolloverSessionIncomplete},
      {"numeric session", [](Json& a) { a["session_id"] = 7; }, kRolloverSessionIncomplete},
      {"unknown decision and no session",
       [](Json& a) {
         // Two faults at once. The session check runs before an unknown decision is refused, so
         // the session message is the one expected.
         a["decision"] = "LATER";
         a.erase("session_id");
       },
       kRolloverSessionIncomplete},
      {"stub of 32 bytes", [](Json& a) { a["handoff_context"] = stub_of_size(33).substr(0, 32); },
       kRolloverHandoffIncomplete},
      {"stub of 32,769 bytes", [](Json& a) { a["handoff_context"] = stub_of_size(32'769); },
       kRolloverHandoffIncomplete},
      {"no stub text", [](Json& a) { a.erase("handoff_context"); }, kRolloverHandoffIncomplete},
      {"unknown decision", [](Json& a) { a["decision"] = "LATER"; }, kRolloverStubInvalid},
      {"schema 1.0", [](Json& a) { a["stub"]["schema_version"] = 1.0; }, kRolloverStubInvalid},
      {"schema 2", [](Json& a) { a["stub"]["schema_version"] = 2; }, kRolloverStubInvalid},
      {"schema as text", [](Json& a) { a["stub"]["schema_version"] = "1"; }, kRolloverStubInvalid},
      {"binding v1", [](Json& a) { a["stub"]["server_binding"] = "v1"; }, kRolloverStubInvalid},
      {"binding V1.", [](Json& a) { a["stub"]["server_binding"] = "V1.binding"; }, kRolloverStubInvalid},
      {"no stub object", [](Json& a) { a.erase("stub"); }, kRolloverStubInvalid},
  };
  for (const auto& c : cases) {
    // Rebuilt for each case, so no change carries over into the next.
    Json answer = prepared_answer();
    c.change(answer);
    auto checked = check_rollover_answer(answer);
    // An assertion rather than an expectation, because the `error()` calls below are valid only on
    // a refused answer.
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error().code, "INVALID_INPUT") << c.name;
    EXPECT_EQ(checked.error().message, c.message) << c.name;
    EXPECT_EQ(checked.error().outcome, "not_sent") << c.name;
  }
  // The prefix alone is enough: the binding is tested for how it starts, and nothing is required
  // after "v1.".
  Json shortest = prepared_answer();
  shortest["stub"]["server_binding"] = "v1.";
  EXPECT_TRUE(check_rollover_answer(shortest).has_value());
}

}  // namespace
}  // namespace kovra::app
