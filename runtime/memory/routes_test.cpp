/*
 * Exercises the three store reads against temporary memory homes, with records either planted as
 * raw JSON files or produced by recording a real applied change. The helpers build a matching
 * route, Soft record and descriptor for an id, and the tests then change one member at a time to
 * reach one particular message. The inventory test with recorded changes feeds its own result into
 * the catalogue and breadcrumb reads, so it covers the whole path. Guards taken inside a test sit
 * in inner blocks where later calls must lock the same store again.
 */
#include "runtime/memory/routes.hpp"

#include <gtest/gtest.h>

#include "core/cancel.hpp"
#include "core/hash.hpp"
#include "runtime/memory/applied_changes.hpp"
#include "runtime/memory/memory_fixture_test.hpp"
#include "runtime/memory/short_note.hpp"
#include "runtime/memory/store.hpp"

namespace kovra::runtime::memory {
namespace {

using core::Json;
using testing::command_entry;
using testing::kProject;
using testing::MemoryHome;

using testing::error_of;

// The ids differ in the last digit, so the file of kId1 sorts before that of kId2 and its fact
// comes first.
const std::string kId1 = "00000000-0000-4000-8000-000000000001";
const std::string kId2 = "00000000-0000-4000-8000-000000000002";

// The content_hash here equals the one in soft_of, so the two records bind together until a test
// alters one of them. The version numbers are JSON integers, which matters because 1.0 is refused.
Json route_of(const std::string& id) {
  return Json{{"schema_version", 1},
              {"project_id", kProject},
              {"route_id", id},
              {"content_hash", "sha256:" + std::string(64, 'c')},
              {"artifact_id", "art"},
              {"version", 1},
              {"payload_kind", "SOFT"},
              {"permission_scope", "READ_ONLY"},
              {"artifact_type", "Function"},
              {"identity", "fn a"},
              {"location_hint", "src/lib.rs"},
              {"relations", Json::array()},
              {"state", "ACTIVE"}};
}

// Project, route id and content hash are what the reads bind on; the metadata feeds the fact's
// issue and file hash and the three catalogue summaries.
Json soft_of(const std::string& id) {
  return Json{{"project_id", kProject},
              {"route_id", id},
              {"content_hash", "sha256:" + std::string(64, 'c')},
              {"metadata",
               {{"after_file_hash", "h-after"},
                {"issue_id", "issue-1"},
                {"Identity", "fn a"},
                {"Relation", "calls b"},
                {"Intent", "faster"}}}};
}

// The id argument sets just the file names. The records are written as given, so a test can plant
// a file whose content names another route.
void plant(const MemoryHome& home, const std::string& id, const Json& route, const Json& soft) {
  home.write("Routes/" + kProject + "/" + id + ".json", route.dump());
  home.write("Soft/" + kProject + "/" + id + ".json", soft.dump());
}

// Dropping these three members leaves the ten that an inventory hint carries, so a descriptor can
// be had without running the inventory.
Json descriptor_of(const std::string& id) {
  Json d = route_of(id);
  for (const char* key : {"schema_version", "project_id", "state"}) d.erase(key);
  return d;
}

TEST(RouteInventory, AMissingFolderIsMadeAndGivesNoFacts) {
  MemoryHome home;
  auto facts = read_route_inventory(home.root(), kProject, home.token());
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_TRUE(facts->empty());
  // The read has a side effect: listing a project with no Routes folder creates that folder.
  EXPECT_TRUE(std::filesystem::is_directory(home.path("Routes/" + kProject)));
}

// Follows one function from a proposed entry through the recorded change to its fact, its
// catalogue line and both kinds of breadcrumb.
TEST(RouteInventory, FactsOfRecordedChangesWithTheEntriesThatAppliedThem) {
  MemoryHome home;
  ASSERT_TRUE(advance_input_turn(home.root(), kProject, home.token()));
  {
    // The block releases the store lock before the calls below, which work on the same root.
    auto guard = lock_memory_root(home.root(), home.token());
    Note note = read_short_note(*guard, kProject).value();
    Entry entry = command_entry(1, "PROPOSED");
    // The same issue id is passed to record_applied_change below, and the entry is expected to
    // come back as APPLIED with the new route's seed.
    entry.issue_id = "issue-1";
    note.entries.push_back(entry);
    ASSERT_TRUE(write_short_note(*guard, note));
  }
  Retention record;
  record.schema_version = 1;
  record.path = "src/lib.rs";
  record.policy = "FUNCTIONS";
  record.reason = "r";
  record.after_file_hash = core::sha256_label("after");
  // The function text is "x", so its label is the content hash expected in the hint and the key
  // under which the original is later found.
  record.functions = {Function{"fn a", "create", "x", core::sha256_label("x"), std::nullopt,
                               FunctionRange{0, 1}, core::sha256_label("x")}};
  const auto seeds = record_applied_change(home.root(), kProject, "issue-1", {record}, home.token()).value();
  // Cuts the route id out of the seed: "[[request]route:" takes 16 characters and the id the next
  // 36.
  const std::string id = seeds.at(0).substr(16, 36);
  // A file that is no route record is passed over.
  home.write("Routes/" + kProject + "/README.txt", "notes");
  auto facts = read_route_inventory(home.root(), kProject, home.token());
  ASSERT_TRUE(facts) << facts.error();
  ASSERT_EQ(facts->size(), 1u);
  const Json& fact = facts->at(0);
  EXPECT_EQ(fact["hint"]["route_id"], id);
  EXPECT_EQ(fact["hint"]["content_hash"], core::sha256_label("x"));
  // Ten members, one for each descriptor key, so extra members of the route record do not leak
  // into the hint.
  EXPECT_EQ(fact["hint"].size(), 10u);
  EXPECT_EQ(fact["state"], "ACTIVE");
  EXPECT_EQ(fact["after_file_hash"], core::sha256_label("after"));
  EXPECT_EQ(fact["issue_id"], "issue-1");
  // The entry was written as PROPOSED in turn 1; the expected state shows that recording the
  // change updated the note.
  EXPECT_EQ(fact["applied_entries"],
            (Json::array({Json{{"turn", 1}, {"state", "APPLIED"}, {"issue_id", "issue-1"}}})));

  // The catalogue and the breadcrumbs of the same route.
  const std::vector<Json> descriptors = {fact["hint"]};
  auto items = read_soft_catalogue(home.root(), kProject, descriptors, home.token());
  ASSERT_TRUE(items) << items.error();
  // The path and identity come from the recorded change. It supplied no relation or intent, so
  // those two lines hold the placeholder text.
  EXPECT_EQ(items->at(0), (SoftCatalogueItem{"src/lib.rs", seeds[0], "fn a", "AI summary unavailable",
                                             "AI summary unavailable"}));
  const Json request = {{"route_id", id},
                        {"payload_kind", "ORIGINAL"},
                        {"seed", seeds[0]},
                        {"version", 1},
                        {"content_hash", core::sha256_label("x")}};
  // check_server_retention stores the originals before the apply; here the test stores it.
  {
    // Again in a block, so that the breadcrumb reads below can take the lock.
    auto guard = lock_memory_root(home.root(), home.token());
    ASSERT_TRUE(write_original(*guard, kProject, "x", kContentRust));
  }
  auto original = read_breadcrumb(home.root(), kProject, request, descriptors, home.token());
  ASSERT_TRUE(original) << original.error();
  EXPECT_EQ((*original)["content"], "x");
  EXPECT_EQ((*original)["seed"], seeds[0]);
  Json soft_request = request;
  soft_request["payload_kind"] = "SOFT";
  auto soft = read_breadcrumb(home.root(), kProject, soft_request, descriptors, home.token());
  ASSERT_TRUE(soft) << soft.error();
  // Compared with the file's own text, since a SOFT breadcrumb returns stored bytes.
  EXPECT_EQ((*soft)["content"], home.read("Soft/" + kProject + "/" + id + ".json"));
}

// One bad file must fail the call even though a good record lies beside it, so no partial list can
// come back.
TEST(RouteInventory, ABadRecordFailsTheWholeRead) {
  // Applies a change to a fresh copy of the good route, so the cases do not affect each other.
  auto with_route = [](auto change) {
    Json route = route_of(kId1);
    change(route);
    return route;
  };
  const struct {
    std::string name;
    Json route;
    // With no value the Soft file is not written, which is how the missing-record case is made.
    std::optional<Json> soft;
    // The text "ok" is what error_of is expected to give for a successful read.
    std::string_view message;
  } cases[] = {
      {kId1 + ".json", route_of(kId1), soft_of(kId1), "ok"},
      {"not-a-uuid.json", route_of(kId1), soft_of(kId1), kMsgRouteId},
      {kId1 + ".json", with_route([](Json& r) { r["schema_version"] = 1.0; }), soft_of(kId1),
       kMsgRouteBinding},
      {kId1 + ".json", with_route([](Json& r) { r["schema_version"] = "1"; }), soft_of(kId1),
       kMsgRouteBinding},
      {kId1 + ".json", with_route([](Json& r) { r["project_id"] = "other"; }), soft_of(kId1),
       kMsgRouteBinding},
      {kId1 + ".json", with_route([](Json& r) { r["route_id"] = kId2; }), soft_of(kId1), kMsgRouteBinding},
      {kId1 + ".json", route_of(kId1), std::nullopt, kMsgSoftMissing},
      {kId1 + ".json", with_route([](Json& r) { r["content_hash"] = "other"; }), soft_of(kId1),
       kMsgSoftRouteBinding},
      {kId1 + ".json", with_route([](Json& r) { r.erase("content_hash"); }),
       [] {
         // The hash is removed here as well as from the route. Two absent hashes count as equal,
         // so this case succeeds, unlike the one above where the hashes differ.
         Json soft = soft_of(kId1);
         soft.erase("content_hash");
         return soft;
       }(),
       "ok"},
      {kId1 + ".json", with_route([](Json& r) { r["pad"] = std::string(16'384, 'x'); }), soft_of(kId1),
       kMsgTooLarge},
  };
  // Each case gets its own home, so files from an earlier case cannot change the result.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    MemoryHome home;
    plant(home, kId2, route_of(kId2), soft_of(kId2));  // a sound neighbour
    home.write("Routes/" + kProject + "/" + c.name, c.route.dump());
    // The Soft file is named after kId1 even when the route file has another name; the case with a
    // bad file name fails before a Soft record is looked for.
    if (c.soft) home.write("Soft/" + kProject + "/" + kId1 + ".json", c.soft->dump());
    EXPECT_EQ(error_of(read_route_inventory(home.root(), kProject, home.token())), c.message) << i;
  }
  MemoryHome damaged;
  // A lone brace is not valid JSON. No Soft file is planted, so the message also shows that the
  // route is parsed before its partner is read.
  damaged.write("Routes/" + kProject + "/" + kId1 + ".json", "{");
  EXPECT_EQ(error_of(read_route_inventory(damaged.root(), kProject, damaged.token())), kMsgRouteDamaged);
}

TEST(RouteInventory, ListsOnlyEntriesThatNameTheSeedAndStopsPast4096Routes) {
  MemoryHome home;
  {
    auto guard = lock_memory_root(home.root(), home.token());
    Note note;
    note.project_id = kProject;
    note.input_turn = 2;
    // Two entries differ in what they name: turn 1 holds the full seed of kId1, turn 2 its bare
    // id. Only the first may appear in the fact.
    for (std::uint64_t turn : {1u, 2u}) {
      Entry entry = command_entry(turn, "APPLIED");
      entry.applied_routes = {turn == 1 ? route_seed(kId1) : kId1};  // turn 2 holds the bare id
      note.entries.push_back(entry);
    }
    ASSERT_TRUE(write_short_note(*guard, note));
  }
  // Room for the 36 characters of an id and the terminating zero.
  char id[37];
  for (int i = 1; i <= 4'096; ++i) {
    // Zero padding keeps name order equal to number order, and i = 1 gives exactly kId1. That is
    // why facts 0 and 1 below belong to kId1 and kId2.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    plant(home, id, route_of(id), soft_of(id));
  }
  auto facts = read_route_inventory(home.root(), kProject, home.token());
  ASSERT_TRUE(facts) << facts.error();
  // Exactly the limit still succeeds.
  ASSERT_EQ(facts->size(), 4'096u);
  // The entry has no issue id, so the member is present with a null value.
  EXPECT_EQ(facts->at(0)["applied_entries"],
            (Json::array({Json{{"turn", 1}, {"state", "APPLIED"}, {"issue_id", nullptr}}})));
  // A route that no entry applied gets an empty array, not a missing member.
  EXPECT_EQ(facts->at(1)["applied_entries"], Json::array());
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", 4'097);
  // A complete, matching pair, so the count is the sole reason for the failure that follows.
  plant(home, id, route_of(id), soft_of(id));
  EXPECT_EQ(error_of(read_route_inventory(home.root(), kProject, home.token())), kMsgRouteFactsTooMany);
}

TEST(SoftCatalogue, LinesInDescriptorOrderWithUnsafeSummariesReplaced) {
  MemoryHome home;
  Json unsafe = soft_of(kId2);
  // The overlong identity and the relation with braces are both expected to be replaced, while the
  // intent of the same record stays as stored.
  unsafe["metadata"]["Identity"] = std::string(1'025, 'x');
  unsafe["metadata"]["Relation"] = "a {b}";
  plant(home, kId1, route_of(kId1), soft_of(kId1));
  plant(home, kId2, route_of(kId2), unsafe);
  // Given in the reverse of file-name order, so a result sorted by name would fail the comparison.
  const std::vector<Json> descriptors = {descriptor_of(kId2), descriptor_of(kId1)};
  auto items = read_soft_catalogue(home.root(), kProject, descriptors, home.token());
  ASSERT_TRUE(items) << items.error();
  EXPECT_EQ(*items,
            (std::vector<SoftCatalogueItem>{
                {"src/lib.rs", route_seed(kId2), "Summary unavailable", "Summary unavailable", "faster"},
                {"src/lib.rs", route_seed(kId1), "fn a", "calls b", "faster"}}));
  // No descriptors is a valid request with an empty answer.
  EXPECT_TRUE(read_soft_catalogue(home.root(), kProject, {}, home.token()).value().empty());

  auto with = [](auto change) {
    Json d = descriptor_of(kId1);
    change(d);
    return std::vector<Json>{d};
  };
  // The Soft record of kId1 stays good throughout; each case damages the descriptor alone. The id
  // ending in f is well formed but has no file, so it gets past the form check and fails as
  // missing.
  const struct {
    std::vector<Json> descriptors;
    std::string_view message;
  } cases[] = {
      {with([](Json& d) { d.erase("route_id"); }), kMsgCatalogueRouteMissing},
      {with([](Json& d) { d["route_id"] = "r1"; }), kMsgCatalogueRouteInvalid},
      {with([](Json& d) { d["route_id"] = "00000000-0000-4000-8000-00000000000f"; }),
       kMsgCatalogueSoftMissing},
      {with([](Json& d) { d["content_hash"] = "other"; }), kMsgCatalogueBinding},
      {with([](Json& d) { d.erase("location_hint"); }), kMsgCataloguePath},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(read_soft_catalogue(home.root(), kProject, c.descriptors, home.token())), c.message);
  }
}

// The lock is held and the caller's token is already cancelled, so a request that reaches the lock
// answers kMsgCancelled and the other messages must come from the earlier checks.
TEST(Breadcrumb, RequestChecksComeBeforeTheLock) {
  MemoryHome home;
  plant(home, kId1, route_of(kId1), soft_of(kId1));
  const std::vector<Json> permitted = {descriptor_of(kId1)};
  const Json good = {{"route_id", kId1},
                     {"payload_kind", "SOFT"},
                     {"seed", route_seed(kId1)},
                     {"version", 1},
                     {"content_hash", "sha256:" + std::string(64, 'c')}};
  auto with = [&](auto change) {
    Json request = good;
    change(request);
    return request;
  };
  // A waiter whose token has fired gives up at the lock: a refusal here shows that it never got there.
  auto holder = lock_memory_root(home.root(), home.token());
  ASSERT_TRUE(holder);
  core::CancellationToken cancelled;
  cancelled.cancel();
  // The first eight rows to be refused follow the order of the checks, from route id to
  // permission, payload and binding. The last row is a good request: it gets as far as the lock,
  // which proves that the setup can tell the two apart.
  const struct {
    Json request;
    std::vector<Json> permitted;
    std::string_view message;
  } cases[] = {
      {with([](Json& r) { r.erase("route_id"); }), permitted, kMsgBreadcrumbRouteMissing},
      {with([](Json& r) { r["route_id"] = "x"; }), permitted, kMsgBreadcrumbRouteInvalid},
      {good, {}, kMsgBreadcrumbOutside},
      {with([](Json& r) { r["route_id"] = kId2; }), permitted, kMsgBreadcrumbOutside},
      {with([](Json& r) { r.erase("payload_kind"); }), permitted, kMsgBreadcrumbPayload},
      {with([](Json& r) { r["payload_kind"] = "soft"; }), permitted, kMsgBreadcrumbBinding},
      {with([](Json& r) { r["seed"] = kId1; }), permitted, kMsgBreadcrumbBinding},
      {with([](Json& r) { r["version"] = 1.0; }), permitted, kMsgBreadcrumbBinding},
      {with([](Json& r) { r["content_hash"] = "other"; }), permitted, kMsgBreadcrumbBinding},
      {good, permitted, kMsgCancelled},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(read_breadcrumb(home.root(), kProject, c.request, c.permitted, cancelled)), c.message)
        << c.request.dump();
  }
}

TEST(Breadcrumb, SoftContentIsTheFileAsStoredAndBindingsAreChecked) {
  MemoryHome home;
  // The spacing and member order differ from what dump() would write, so returning a re-serialised
  // record would be noticed. No Route file is planted, because a breadcrumb relies on the
  // permitted descriptor instead.
  const std::string stored = "{ \"route_id\" : \"" + kId1 + "\", \"project_id\": \"" + kProject +
                             "\", \"content_hash\": \"sha256:" + std::string(64, 'c') + "\" }";
  home.write("Soft/" + kProject + "/" + kId1 + ".json", stored);
  const Json request = {{"route_id", kId1},
                        {"payload_kind", "SOFT"},
                        {"seed", route_seed(kId1)},
                        {"version", 1},
                        {"content_hash", "sha256:" + std::string(64, 'c')}};
  const std::vector<Json> permitted = {descriptor_of(kId1)};
  auto crumb = read_breadcrumb(home.root(), kProject, request, permitted, home.token());
  ASSERT_TRUE(crumb) << crumb.error();
  EXPECT_EQ((*crumb)["content"], stored);
  EXPECT_EQ((*crumb)["route_id"], kId1);
  EXPECT_EQ((*crumb)["payload_kind"], "SOFT");
  EXPECT_EQ((*crumb)["version"], 1);

  // The file keeps the name of kId1 but now holds the record of kId2, so it is found and parsed
  // and then fails on the route id.
  home.write("Soft/" + kProject + "/" + kId1 + ".json", soft_of(kId2).dump());
  EXPECT_EQ(error_of(read_breadcrumb(home.root(), kProject, request, permitted, home.token())),
            kMsgBreadcrumbSoftBinding);
  std::filesystem::remove(home.path("Soft/" + kProject + "/" + kId1 + ".json"));
  EXPECT_EQ(error_of(read_breadcrumb(home.root(), kProject, request, permitted, home.token())),
            kMsgSoftMissing);

  // The Soft file is gone by now and no original was stored, so the message shows that this kind
  // looks up the original and does not need the Soft record.
  Json original = request;
  original["payload_kind"] = "ORIGINAL";
  EXPECT_EQ(error_of(read_breadcrumb(home.root(), kProject, original, permitted, home.token())),
            kMsgOriginalMissing);
  // The hash is null on both sides, so the request still equals its descriptor and gets through
  // the binding check. The failure then comes from the later test that an original needs a text
  // hash.
  std::vector<Json> without_hash = permitted;
  without_hash[0]["content_hash"] = nullptr;
  original["content_hash"] = nullptr;
  EXPECT_EQ(error_of(read_breadcrumb(home.root(), kProject, original, without_hash, home.token())),
            kMsgBreadcrumbHash);
}

}  // namespace
}  // namespace kovra::runtime::memory
