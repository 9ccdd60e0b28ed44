// The Save As result of a turn: checked against the text file the turn carried, kept eight deep,
// found only in its own namespace.
#include "app/attached_output/outputs.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/hash.hpp"

namespace kovra::app {
namespace {

using core::Json;

const std::string kOriginal = "# บันทึก\nบรรทัดเดิม\n";

// The image comes first on purpose: the source must be the first text item, notes.md, not simply
// the first item.
std::vector<runtime::evidence::EvidenceItem> turn_items() {
  return *runtime::evidence::check_chat_buffers(
      {{"shot.png", std::string("\x89PNG\r\n\x1a\n") + "px"}, {"notes.md", kOriginal}});
}

// A record that passes every check against turn_items() for ordinary content. Its content hash
// follows the argument, so an empty, oversized or NUL-bearing content is refused for that reason
// and not for a wrong hash.
Json result_with(const std::string& content) {
  return Json{{"attached_output",
               {{"authority", "SERVER_ATTACHED_OUTPUT"},
                {"name", "notes.md"},
                {"content", content},
                {"source_hash", core::sha256_label(kOriginal)},
                {"content_hash", core::sha256_label(content)},
                {"project_write_allowed", false},
                {"save_mode", "SAVE_AS"}}}};
}

TEST(AttachedOutputs, EachBrokenMemberOfTheRecordIsRefusedAndNothingStored) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string_view message;
  };
  // The first two cases stop before the members are compared, as there is no text content to
  // compare, hence their different message. The others get as far as the comparison and share one
  // message.
  const std::vector<Case> cases = {
      {"no record", [](Json& r) { r.erase("attached_output"); }, kOutputIncomplete},
      {"content not text", [](Json& r) { r["attached_output"]["content"] = 5; }, kOutputIncomplete},
      {"authority", [](Json& r) { r["attached_output"]["authority"] = "SERVER"; }, kOutputMismatch},
      {"name in other case", [](Json& r) { r["attached_output"]["name"] = "NOTES.md"; }, kOutputMismatch},
      {"source hash", [](Json& r) { r["attached_output"]["source_hash"] = core::sha256_label("x"); },
       kOutputMismatch},
      {"content hash", [](Json& r) { r["attached_output"]["content_hash"] = core::sha256_label("x"); },
       kOutputMismatch},
      {"write allowed", [](Json& r) { r["attached_output"]["project_write_allowed"] = true; },
       kOutputMismatch},
      {"write flag missing", [](Json& r) { r["attached_output"].erase("project_write_allowed"); },
       kOutputMismatch},
      {"save mode", [](Json& r) { r["attached_output"]["save_mode"] = "APPLY"; }, kOutputMismatch},
      {"empty", [](Json& r) { r = result_with(""); }, kOutputMismatch},
      {"100,001 bytes", [](Json& r) { r = result_with(std::string(100'001, 'a')); }, kOutputMismatch},
      {"NUL", [](Json& r) { r = result_with(std::string("a\0b", 3)); }, kOutputMismatch},
  };
  Outputs outputs;
  for (const Case& c : cases) {
    // Each case starts from a fresh valid record, so its single edit is the only possible cause of
    // the refusal.
    Json result = result_with("ใหม่");
    c.edit(result);
    EXPECT_EQ(check_attached_output(outputs, "p", turn_items(), result).error(), c.message) << c.name;
  }
  // The record is good here, but a turn without text evidence is refused before the record is
  // looked at.
  EXPECT_EQ(check_attached_output(outputs, "p", {}, result_with("x")).error(), kNoSaveAsText);
  // Has to run before the check below, which stores an output. That check accepts exactly 100,000
  // bytes, the other side of the 100,001-byte case.
  EXPECT_TRUE((*outputs.queue.lock())->empty());
  EXPECT_TRUE(
      check_attached_output(outputs, "p", turn_items(), result_with(std::string(100'000, 'a'))).has_value());
}

TEST(AttachedOutputs, KeptEightDeepAndFoundOnlyInTheirNamespace) {
  Outputs outputs;
  std::vector<std::string> ids;
  // Nine outputs enter a queue of eight: storing v8 pushes out v0, and v1 to v8 remain.
  for (int i = 0; i < 9; ++i) {
    ids.push_back(
        *check_attached_output(outputs, "project-a", turn_items(), result_with("v" + std::to_string(i))));
  }
  EXPECT_NE(ids[0], ids[1]);
  // The dropped output gives the same message as one asked for from the wrong namespace.
  EXPECT_EQ(find_attached_output(outputs, ids[0], "project-a").error(), kOutputNotFound);
  auto second = find_attached_output(outputs, ids[1], "project-a");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->content, "v1");
  EXPECT_EQ(second->original, kOriginal);
  EXPECT_EQ(second->original_hash, core::sha256_label(kOriginal));
  // This id was found under project-a just above, so only the namespace can cause the refusal.
  EXPECT_EQ(find_attached_output(outputs, ids[1], "project-b").error(), kOutputNotFound);
  // The first seven characters, up to the opening quote of the value, show that "id" is written
  // first.
  EXPECT_EQ(attached_output_json(*second).dump().substr(0, 7), R"({"id":")");
}

TEST(AttachedOutputs, ASaveAsTurnGetsTheDesktopsIdOrTheInvalidOutputError) {
  const Json save_as = {{"project_id", "project-a"},
                        {"confirmed_intent", {{"attachment_output_name", "notes.md"}}}};
  const std::vector<runtime::evidence::EvidenceItem> items = turn_items();
  struct Case {
    const char* name;
    Json request;
    const std::vector<runtime::evidence::EvidenceItem>* items;
    Json result;
    Json expected_error;  // the result's server_error afterwards; null when an id is expected
    bool id_expected;
  };
  // Carries an id of the service's own, which must be replaced when an output is stored and
  // removed when none is.
  Json served_id = result_with("ใหม่");
  served_id["desktop_file_output_id"] = "from-the-service";
  Json failed = result_with("ใหม่");
  failed["server_error"] = "PROVIDER_FAILED";
  Json broken = result_with("ใหม่");
  // The rest of the record stays valid, so only the save mode breaks it.
  broken["attached_output"]["save_mode"] = "APPLY";
  // The second and third cases use a valid record and still expect no id: a good record alone is
  // not enough without the request for an output and the evidence. The service error must come
  // through unchanged, not be overwritten by the invalid-output error.
  const std::vector<Case> cases = {
      {"checked output", save_as, &items, served_id, nullptr, true},
      {"no output asked", Json{{"project_id", "project-a"}}, &items, served_id, nullptr, false},
      {"no evidence", save_as, nullptr, served_id, nullptr, false},
      {"service error", save_as, &items, failed, "PROVIDER_FAILED", false},
      {"broken record", save_as, &items, broken, kAttachedOutputInvalid, false},
  };
  for (const Case& c : cases) {
    // A new store for each case, so the emptiness check below cannot be affected by an output from
    // an earlier one.
    Outputs outputs;
    Json result = c.result;
    bind_attached_output(outputs, c.request, c.items, result);
    // An absent server_error reads as null here, which matches the nullptr in the table.
    EXPECT_EQ(result.value("server_error", Json()), c.expected_error) << c.name;
    ASSERT_EQ(result.contains("desktop_file_output_id"), c.id_expected) << c.name;
    if (c.id_expected) {
      // Looking under project-a also proves that the namespace was taken from the request's
      // project_id.
      const auto stored =
          find_attached_output(outputs, result["desktop_file_output_id"].get<std::string>(), "project-a");
      ASSERT_TRUE(stored.has_value()) << c.name;
      EXPECT_EQ(stored->content, "ใหม่");
    } else {
      EXPECT_TRUE((*outputs.queue.lock())->empty()) << c.name;
    }
  }
  // The table compares only the error code, so the broken record is bound once more to check the
  // reason stored beside it.
  Json refused = broken;
  Outputs outputs;
  bind_attached_output(outputs, save_as, &items, refused);
  EXPECT_EQ(refused["attached_output_error"], std::string(kOutputMismatch));
}

}  // namespace
}  // namespace kovra::app
