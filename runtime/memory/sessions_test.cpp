/*
 * Exercises opening and rollover of local sessions against a store in a MemoryHome, looking at
 * returned values, error messages and the exact bytes on disk. Records are planted or read through
 * the fixture, so the tests see the files independently of the functions under test. Refusal cases
 * check the message and then that the stored record is unchanged, since an error that still
 * altered the file would break the contract.
 */
#include "runtime/memory/sessions.hpp"

#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "core/ids.hpp"
#include "runtime/memory/memory_fixture_test.hpp"
#include "runtime/memory/store.hpp"

namespace kovra::runtime::memory {
namespace {

using core::Json;
using testing::kProject;
using testing::MemoryHome;

using testing::error_of;

const std::string kOrigin = "https://kovra.example";
const std::string kSessionPath = "DesktopSessions/" + kProject + "/" + core::sha256_hex(kOrigin);
// Written in the 36-character hyphenated form, one of the two lengths accepted for a new session
// id.
const std::string kNewId = "123e4567-e89b-42d3-a456-426614174000";

// Builds a hand-off whose ids and project agree with a rollover from previous to next. The
// server_binding member is there to show that it gets dropped, and the nested summary that other
// content is kept.
Json handoff_of(const std::string& previous, const std::string& next) {
  return Json{{"previous_session_id", previous},
              {"session_id", next},
              {"project_id", kProject},
              {"summary", {{"turns", 4}}},
              {"server_binding", "sig"}};
}

TEST(LocalSession, MadeOnFirstUseKeptAfterwardsAndSeparatePerOrigin) {
  MemoryHome home;
  const std::string id = open_local_session(home.root(), kProject, kOrigin, home.token()).value();
  EXPECT_TRUE(core::is_uuid(id));
  EXPECT_EQ(open_local_session(home.root(), kProject, kOrigin, home.token()).value(), id);
  // Comparing with the canonical text pins the whole record, so an added, missing or renamed
  // member fails the test.
  EXPECT_EQ(home.read(kSessionPath), core::canonical(Json{{"origin_hash", core::sha256_hex(kOrigin)},
                                                          {"project_id", kProject},
                                                          {"schema_version", 1},
                                                          {"session_id", id}}));
  // Another origin has another hash and therefore its own file; the last check shows that creating
  // it left the first session alone.
  const std::string other =
      open_local_session(home.root(), kProject, "http://127.0.0.1:9", home.token()).value();
  EXPECT_NE(other, id);
  EXPECT_EQ(open_local_session(home.root(), kProject, kOrigin, home.token()).value(), id);
}

TEST(LocalSession, StoredRecordsThatDoNotFitAreRefusedAndKept) {
  const std::string hash = core::sha256_hex(kOrigin);
  // The rows follow the order of the checks: unparsable text, a missing id, an id that is a
  // number, an id that is no namespace, then a wrong project and a wrong origin hash. The last row
  // is accepted with schema_version 9, because opening does not look at that member.
  const struct {
    std::string record;
    std::string_view message;
  } cases[] = {
      {"{\"session_id\":", kMsgSessionDamaged},
      {"{\"origin_hash\":\"" + hash + "\",\"project_id\":\"" + kProject + "\"}", kMsgSessionIncomplete},
      {"{\"origin_hash\":\"" + hash + "\",\"project_id\":\"" + kProject + "\",\"session_id\":7}",
       kMsgSessionIncomplete},
      {"{\"origin_hash\":\"" + hash + "\",\"project_id\":\"" + kProject + "\",\"session_id\":\"a b\"}",
       kMsgNamespace},
      {"{\"origin_hash\":\"" + hash + "\",\"project_id\":\"project-other\",\"session_id\":\"s1\"}",
       kMsgSessionBinding},
      {"{\"origin_hash\":\"" + std::string(64, '0') + "\",\"project_id\":\"" + kProject +
           "\",\"session_id\":\"s1\"}",
       kMsgSessionBinding},
      {"{\"origin_hash\":\"" + hash + "\",\"project_id\":\"" + kProject +
           "\",\"schema_version\":9,\"session_id\":\"s1\"}",
       ""},
  };
  for (const auto& c : cases) {
    // A fresh home for each row keeps one planted record from affecting the next.
    MemoryHome home;
    home.write(kSessionPath, c.record);
    auto opened = open_local_session(home.root(), kProject, kOrigin, home.token());
    // Success is mapped to an empty string so that accepted and refused rows share one comparison.
    EXPECT_EQ(opened ? std::string() : opened.error(), c.message) << c.record;
    EXPECT_EQ(home.read(kSessionPath), c.record);
  }
}

TEST(SessionRollover, RebindsTheSessionAndKeepsTheHandOffWithoutItsBinding) {
  MemoryHome home;
  const std::string id = open_local_session(home.root(), kProject, kOrigin, home.token()).value();
  ASSERT_TRUE(record_session_rollover(home.root(), kProject, kOrigin, id, kNewId, handoff_of(id, kNewId),
                                      home.token()));
  EXPECT_EQ(open_local_session(home.root(), kProject, kOrigin, home.token()).value(), kNewId);
  // The expected file is the same hand-off minus server_binding, in canonical form.
  Json kept = handoff_of(id, kNewId);
  kept.erase("server_binding");
  EXPECT_EQ(home.read("DesktopHandoff/" + kProject + "/" + kNewId + ".json"), core::canonical(kept));
  // The same rollover again no longer matches the stored session.
  EXPECT_EQ(error_of(record_session_rollover(home.root(), kProject, kOrigin, id, kNewId,
                                             handoff_of(id, kNewId), home.token())),
            kMsgRolloverBinding);
}

TEST(SessionRollover, RefusalsChangeNothing) {
  MemoryHome home;
  const std::string id = open_local_session(home.root(), kProject, kOrigin, home.token()).value();
  const std::string stored = home.read(kSessionPath);
  // Differs from a valid hand-off only in its project, so a refusal can come from that comparison
  // alone.
  Json foreign = handoff_of(id, kNewId);
  foreign["project_id"] = "project-other";
  // The rows break one condition at a time: a previous id that is not stored, a hand-off naming
  // another new id, a foreign project, a hand-off that is no object, and new ids in forms that are
  // refused even though the hand-off agrees with them.
  const struct {
    std::string previous;
    std::string next;
    Json handoff;
    std::string_view message;
  } cases[] = {
      {"someone-else", kNewId, handoff_of("someone-else", kNewId), kMsgRolloverBinding},
      {id, kNewId, handoff_of(id, "123e4567-e89b-42d3-a456-426614174999"), kMsgRolloverBinding},
      {id, kNewId, foreign, kMsgRolloverBinding},
      {id, kNewId, Json::array(), kMsgRolloverBinding},
      {id, "not-a-uuid", handoff_of(id, "not-a-uuid"), kMsgNewSessionInvalid},
      {id, "{" + kNewId + "}", handoff_of(id, "{" + kNewId + "}"), kMsgNewSessionInvalid},
      {id, "urn:uuid:" + kNewId, handoff_of(id, "urn:uuid:" + kNewId), kMsgNewSessionInvalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(record_session_rollover(home.root(), kProject, kOrigin, c.previous, c.next, c.handoff,
                                               home.token())),
              c.message)
        << c.next;
    // All rows share one home, so this also ensures that each row starts from the original
    // session.
    EXPECT_EQ(home.read(kSessionPath), stored);
    // The first four rows use kNewId as the new id, so a hand-off written ahead of the checks
    // would show up at this path.
    EXPECT_FALSE(home.exists("DesktopHandoff/" + kProject + "/" + kNewId + ".json"));
  }
  // The 32-digit form is a UUID that can name the files.
  const std::string plain = "123e4567e89b42d3a456426614174000";
  // Starting from the original id works only because the refused rows left the session bound to
  // it.
  EXPECT_TRUE(record_session_rollover(home.root(), kProject, kOrigin, id, plain, handoff_of(id, plain),
                                      home.token()));
}

// A rollover never creates a session: without a record there is nothing to rebind, and text that
// does not parse gets a message of its own.
TEST(SessionRollover, NeedsAReadableStoredSession) {
  MemoryHome home;
  EXPECT_EQ(error_of(record_session_rollover(home.root(), kProject, kOrigin, "a", kNewId,
                                             handoff_of("a", kNewId), home.token())),
            kMsgPreviousSessionMissing);
  home.write(kSessionPath, "not json");
  EXPECT_EQ(error_of(record_session_rollover(home.root(), kProject, kOrigin, "a", kNewId,
                                             handoff_of("a", kNewId), home.token())),
            kMsgPreviousSessionDamaged);
}

}  // namespace
}  // namespace kovra::runtime::memory
