/*
 * Runs record_applied_change against a temporary memory home and checks the files it leaves. The
 * helpers at the top build retention records, functions and a Short Note; the tests then read
 * logs, notes and JSON records back from disk. The ChangeLog tests cover line format, archiving
 * and a damaged log, and the AppliedChange tests cover the record pairs, AI summary texts and the
 * note's entry. Times and route ids differ from run to run, so they are checked by their relations
 * and not by fixed values.
 */
#include "runtime/memory/applied_changes.hpp"

#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "core/ids.hpp"
#include "runtime/memory/memory_fixture_test.hpp"
#include "runtime/memory/routes.hpp"
#include "runtime/memory/short_note.hpp"
#include "runtime/memory/store.hpp"

namespace kovra::runtime::memory {
namespace {

using core::Json;
using testing::command_entry;
using testing::kProject;
using testing::MemoryHome;

using testing::error_of;

const std::string kLog = "Changes/" + kProject + "/fileschanged.log";
const std::string kNote = "ShortNote/" + kProject + "/note.json";

// Leaves before_file_hash and the functions unset, as a log line uses just the path and the
// reason.
Retention log_only(const std::string& path, const std::string& reason = "docs") {
  Retention record;
  record.schema_version = 1;
  record.path = path;
  record.policy = "LOG_ONLY";
  record.reason = reason;
  record.after_file_hash = core::sha256_label("after");
  return record;
}

// Without a summary the record takes the facts-only path. The before and after hashes come from
// different words, so a mix-up of the two fields would show in the metadata.
Retention functions_record(std::vector<Function> functions, std::optional<Json> summary = std::nullopt) {
  Retention record;
  record.schema_version = 1;
  record.path = "src/lib.rs";
  record.policy = "FUNCTIONS";
  record.reason = "change a";
  record.before_file_hash = core::sha256_label("before");
  record.after_file_hash = core::sha256_label("after");
  record.functions = std::move(functions);
  record.uncovered_changes = true;
  record.ai_summary = std::move(summary);
  return record;
}

// The action decides which sides exist: "create" has no range before, "delete" has neither range
// nor hash after, and other actions keep both. The content hash is that of "text", while the hash
// after is that of "new", so the two cannot be confused.
Function function_of(const std::string& identity, const std::string& action) {
  Function f{identity,
             action,
             "text",
             core::sha256_label("text"),
             FunctionRange{0, 4},
             FunctionRange{2, 9},
             core::sha256_label("new")};
  if (action == "create") f.before_range.reset();
  if (action == "delete") {
    f.after_range.reset();
    f.after_hash.reset();
  }
  return f;
}

// A note whose turn 1 proposed `issue` (and whose turn 2 applied it already, when asked).
void propose(const MemoryHome& home, const std::string& issue) {
  // The guard ends with this helper, before the code under test locks the same root. note_on_disk
  // does the same.
  auto guard = lock_memory_root(home.root(), home.token());
  Note note;
  note.project_id = kProject;
  note.input_turn = 2;
  // Both entries carry the same issue and differ in state, so a lookup by issue alone could not
  // tell them apart.
  for (std::uint64_t turn : {1u, 2u}) {
    Entry entry = command_entry(turn, turn == 1 ? "PROPOSED" : "ANSWERED");
    entry.issue_id = issue;
    note.entries.push_back(entry);
  }
  ASSERT_TRUE(write_short_note(*guard, note));
}

Note note_on_disk(const MemoryHome& home) {
  auto guard = lock_memory_root(home.root(), home.token());
  return read_short_note(*guard, kProject).value();
}

// Builds the shortest text that still has the shape of log records, one newline each, since the
// limit is counted in newlines.
std::string lines(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "1|p|r\n";
  return text;
}

TEST(ChangeLog, AppendsOneCleanLinePerLogOnlyFile) {
  MemoryHome home;
  home.write(kLog, "");  // an empty log counts as no line
  auto seeds = record_applied_change(home.root(), kProject, "issue-1",
                                     {log_only("docs/a.md", "why|\r\nnot"), log_only("b.txt")}, home.token());
  ASSERT_TRUE(seeds) << seeds.error();
  EXPECT_TRUE(seeds->empty());
  const std::string log = home.read(kLog);
  const auto first_bar = log.find('|');
  // The time cannot be known beforehand, so it is only checked to be a positive number; the rest
  // of the line is compared from the first bar on.
  EXPECT_GT(std::stoll(log.substr(0, first_bar)), 0);
  // The bar, the carriage return and the newline in the reason each became one space, which makes
  // three.
  EXPECT_EQ(log.substr(first_bar, log.find('\n') - first_bar), "|docs/a.md|why   not");
  EXPECT_TRUE(log.ends_with("|b.txt|docs\n"));
  // Two files give two line ends; a newline kept from the first reason would make it three.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

TEST(ChangeLog, ArchivesAFullLogIntoTheLowestFreeNumber) {
  const struct {
    std::size_t lines;
    std::vector<std::size_t> archives;  // present before
    std::string archived;               // the archive the log goes to; empty: none
  } cases[] = {
      {59'999, {}, ""},
      {60'000, {}, "fileschanged.000001.log"},
      {60'000, {1, 3}, "fileschanged.000002.log"},
  };
  for (const auto& c : cases) {
    MemoryHome home;
    const std::string log = lines(c.lines);
    home.write(kLog, log);
    for (std::size_t n : c.archives)
      home.write("Changes/" + kProject + "/" + change_log_archive_name(n), "old\n");
    ASSERT_TRUE(record_applied_change(home.root(), kProject, "i", {log_only("a.md")}, home.token()));
    const std::string now = home.read(kLog);
    if (c.archived.empty()) {
      // Not archived: the old text is still the start of the log, with the new line after it.
      EXPECT_EQ(now.substr(0, log.size()), log);
      EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), 60'000);
    } else {
      // Archived whole: the archive equals the old log byte for byte, and the new log holds just
      // the line of this change.
      EXPECT_EQ(home.read("Changes/" + kProject + "/" + c.archived), log);
      EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), 1);
      EXPECT_TRUE(now.ends_with("|a.md|docs\n"));
    }
  }
  // The highest number allowed needs seven digits, one more than the padding.
  EXPECT_EQ(change_log_archive_name(1'000'000), "fileschanged.1000000.log");
}

TEST(ChangeLog, AnUnfinishedLastLineStopsTheChange) {
  MemoryHome home;
  propose(home, "issue-1");
  // The second record has no newline at its end, which is what append_log_line refuses.
  home.write(kLog, "1|a|b\n2|c");
  const std::string note = home.read(kNote);
  // The log file comes first in the plan, so the failure falls before the function record is
  // reached. That is why no Soft folder may exist and the note must be unchanged; with the order
  // turned round, the function's files would already be on disk.
  EXPECT_EQ(error_of(record_applied_change(
                home.root(), kProject, "issue-1",
                {log_only("a.md"), functions_record({function_of("fn a", "edit")})}, home.token())),
            kMsgLogIncomplete);
  EXPECT_EQ(home.read(kLog), "1|a|b\n2|c");
  EXPECT_FALSE(home.exists("Soft"));
  EXPECT_EQ(home.read(kNote), note);
}

TEST(AppliedChange, FunctionsGetRecordPairsAndTheProposedEntryIsApplied) {
  MemoryHome home;
  propose(home, "issue-1");
  auto seeds = record_applied_change(
      home.root(), kProject, "issue-1",
      {functions_record({function_of("fn a", "create"), function_of("fn b", "delete")}), log_only("x.md")},
      home.token());
  ASSERT_TRUE(seeds) << seeds.error();
  // Two functions give two seeds; the log-only file adds none.
  ASSERT_EQ(seeds->size(), 2u);
  const Note note = note_on_disk(home);
  EXPECT_EQ(note.entries[0].state, "APPLIED");
  EXPECT_EQ(note.entries[0].applied_routes, *seeds);
  EXPECT_EQ(note.entries[1].state, "ANSWERED");

  // The seed holds the 36 characters of the route id after a start of 16 characters. The next line
  // builds the seed again from that id, so a change in the format fails there and not in a later
  // file lookup.
  const std::string route_id = seeds->at(0).substr(16, 36);
  EXPECT_EQ(seeds->at(0), route_seed(route_id));
  EXPECT_TRUE(core::is_uuid(route_id));
  const std::string soft_text = home.read("Soft/" + kProject + "/" + route_id + ".json");
  const std::string route_text = home.read("Routes/" + kProject + "/" + route_id + ".json");
  Json soft = core::parse_json(soft_text).value();
  Json route = core::parse_json(route_text).value();
  // Parsing and writing again must give the same bytes, which shows that the files hold the
  // canonical form.
  EXPECT_EQ(core::canonical(soft), soft_text);
  EXPECT_EQ(core::canonical(route), route_text);
  // The zero bytes are built as strings of length one because a "\0" literal would be read as an
  // empty C string and add nothing.
  const std::string artifact =
      "function-change:" +
      core::sha256_hex(kProject + std::string(1, '\0') + "issue-1" + std::string(1, '\0') + "src/lib.rs" +
                       std::string(1, '\0') + "fn a");
  EXPECT_EQ(soft["artifact_id"], artifact);
  // Both records take their time from a single clock reading, so the values must be equal, not
  // merely close.
  EXPECT_EQ(soft["created_at"], route["created_at"]);
  EXPECT_EQ(route["last_accessed_at"], route["created_at"]);
  // Time and metadata are taken out so that the remaining object can be compared whole: a missing
  // key and an extra one both fail. The metadata gets its own comparison below.
  soft.erase("created_at");
  const Json metadata = soft["metadata"];
  soft.erase("metadata");
  EXPECT_EQ(soft, (Json{{"actions", {"create"}},
                        {"artifact_id", artifact},
                        {"content_hash", core::sha256_label("text")},
                        {"identity_name", "fn a"},
                        {"identity_type", "Function"},
                        {"location", "src/lib.rs"},
                        {"project_id", kProject},
                        {"relations", Json::array()},
                        {"route_id", route_id},
                        {"schema_version", 1},
                        {"summary", kSummaryMissing},
                        {"targets", {"fn a"}},
                        {"version", 1}}));
  // With no AI summary, the texts are either facts of the plan, such as the action and the path,
  // or the "unavailable" phrase. The function was created, so its range before is "null" and its
  // role says there was no earlier version.
  EXPECT_EQ(metadata, (Json{{"Action", "create"},
                            {"Evidence", "Server plan and locally verified source hashes"},
                            {"History", "AI summary unavailable"},
                            {"Identity", "fn a"},
                            {"Intent", "AI summary unavailable"},
                            {"Location", "src/lib.rs"},
                            {"Relation", "AI summary unavailable"},
                            {"State", "APPLIED; build/tests not verified by this memory record"},
                            {"after_file_hash", core::sha256_label("after")},
                            {"after_hash", core::sha256_label("new")},
                            {"after_range", "[2,9]"},
                            {"ai_declared_state", "unavailable"},
                            {"before_file_hash", core::sha256_label("before")},
                            {"before_range", "null"},
                            {"evk_request", seeds->at(0)},
                            {"issue_id", "issue-1"},
                            {"offset_unit", "UTF8_BYTES"},
                            {"original_role", "FIRST_VERSION_NO_PRIOR_FUNCTION"},
                            {"summary_origin", "KOVRA_FACTS_ONLY_AI_SUMMARY_MISSING"},
                            {"uncovered_changes", true}}));
  route.erase("created_at");
  route.erase("last_accessed_at");
  // The intent is the plan's reason, "change a", even though the Soft Bread record has no intent
  // to show.
  EXPECT_EQ(route,
            (Json{{"action", "create"},
                  {"artifact_id", artifact},
                  {"artifact_type", "Function"},
                  {"content_hash", core::sha256_label("text")},
                  {"evidence", {{{"type", "after_file_hash"}, {"value", core::sha256_label("after")}}}},
                  {"evk_request", seeds->at(0)},
                  {"identity", "fn a"},
                  {"intent", "change a"},
                  {"location_hint", "src/lib.rs"},
                  {"payload_kind", "SOFT"},
                  {"permission_scope", "READ_ONLY"},
                  {"project_id", kProject},
                  {"relations", Json::array()},
                  {"route_id", route_id},
                  {"schema_version", 1},
                  {"source_policy", "LOCAL_ONLY"},
                  {"state", "ACTIVE"},
                  {"ttl_turns", 0},
                  {"version", 1}}));
  // Seeds follow the order of the functions, so the second belongs to the deleted "fn b", which
  // has no hash or range after the change but does have an earlier version.
  const Json deleted =
      core::parse_json(home.read("Soft/" + kProject + "/" + seeds->at(1).substr(16, 36) + ".json"))
          .value()["metadata"];
  EXPECT_EQ(deleted["after_hash"], "NONE");
  EXPECT_EQ(deleted["after_range"], "null");
  EXPECT_EQ(deleted["original_role"], "BEFORE_CHANGE");
}

TEST(AppliedChange, AnAiSummaryFillsTheSoftBreadTexts) {
  // The texts differ from the fallbacks, so a value taken from the wrong place would be seen: the
  // function's action is "edit" and the summary's is "tuned".
  Json summary = {{"path", "src/lib.rs"},  {"identity", "fn a of lib"}, {"location", "lib"},
                  {"relation", "calls b"}, {"history", "new"},          {"intent", "faster"},
                  {"action", "tuned"},     {"state", "done"},           {"evidence", "tests"}};
  for (const bool unavailable : {false, true}) {
    MemoryHome home;
    // The phrase is followed by another word, so this passes only if it is searched for inside the
    // identity and not compared with the whole. The summary is shared between rounds, which is why
    // the unchanged one runs first.
    if (unavailable) summary["identity"] = "AI summary unavailable here";
    auto seeds = record_applied_change(
        home.root(), kProject, "i", {functions_record({function_of("fn a", "edit")}, summary)}, home.token());
    ASSERT_TRUE(seeds);
    const Json soft =
        core::parse_json(home.read("Soft/" + kProject + "/" + seeds->at(0).substr(16, 36) + ".json")).value();
    // These hold in both rounds: an unavailable identity changes the origin but not the use of the
    // other texts.
    EXPECT_EQ(soft["summary"], "faster");
    EXPECT_EQ(soft["metadata"]["Relation"], "calls b");
    EXPECT_EQ(soft["metadata"]["ai_declared_state"], "done");
    EXPECT_EQ(soft["metadata"]["summary_origin"],
              unavailable ? "KOVRA_FACTS_ONLY_AI_SUMMARY_MISSING" : "AI_PROPOSAL_KOVRA_CHECKED");
  }
}

TEST(AppliedChange, UnavailableOnlyStillAppliesTheEntryAndWithoutAProposalTheNoteStays) {
  MemoryHome home;
  propose(home, "issue-1");
  // Built from a log-only record, so the policy is what keeps a line out of the log.
  Retention unavailable = log_only("a.css");
  unavailable.policy = "UNAVAILABLE";
  auto seeds = record_applied_change(home.root(), kProject, "issue-1", {unavailable}, home.token());
  ASSERT_TRUE(seeds);
  EXPECT_TRUE(seeds->empty());
  EXPECT_EQ(note_on_disk(home).entries[0].state, "APPLIED");
  // The full list of files: the note and the lock, with no log, Soft or Routes file.
  EXPECT_EQ(home.files(), (std::vector<std::string>{kNote, std::string(kLockFileName)}));

  // Now no entry of the issue is "PROPOSED": the note is not rewritten, the records still are.
  struct stat before {};
  ASSERT_EQ(::stat(home.path(kNote).c_str(), &before), 0);
  auto again = record_applied_change(home.root(), kProject, "issue-1",
                                     {functions_record({function_of("fn a", "edit")})}, home.token());
  ASSERT_TRUE(again);
  struct stat after {};
  ASSERT_EQ(::stat(home.path(kNote).c_str(), &after), 0);
  // A note replaced by a new file would have another inode, so equal numbers show it was left in
  // place even if its text would have been the same.
  EXPECT_EQ(before.st_ino, after.st_ino);
  // The first call made no routes, and the second may not add its own to an entry that is already
  // "APPLIED".
  EXPECT_TRUE(note_on_disk(home).entries[0].applied_routes.empty());
  EXPECT_TRUE(home.exists("Routes/" + kProject + "/" + again->at(0).substr(16, 36) + ".json"));
}

TEST(AppliedChange, TheSameChangeTwiceGivesTheSameArtifactsUnderNewRoutes) {
  MemoryHome home;
  const std::vector<Retention> change = {functions_record({function_of("fn a", "edit")})};
  const auto first = record_applied_change(home.root(), kProject, "i", change, home.token()).value();
  const auto second = record_applied_change(home.root(), kProject, "i", change, home.token()).value();
  // The seeds differ because each call makes new route ids, while the artifact id rests on
  // project, issue, path and identity, which are the same in both.
  ASSERT_NE(first.at(0), second.at(0));
  auto artifact = [&](const std::string& seed) {
    return core::parse_json(home.read("Routes/" + kProject + "/" + seed.substr(16, 36) + ".json"))
        .value()["artifact_id"];
  };
  EXPECT_EQ(artifact(first[0]), artifact(second[0]));
  // A token of its own that nobody has cancelled does not stop the change; error_of gives "ok" for
  // a success.
  EXPECT_EQ(error_of(record_applied_change(home.root(), kProject, "i", change, core::CancellationToken())),
            "ok");
  // The space makes the project name invalid, and the call ends with the namespace message.
  EXPECT_EQ(error_of(record_applied_change(home.root(), "bad name", "i", change, home.token())),
            kMsgNamespace);
}

}  // namespace
}  // namespace kovra::runtime::memory
