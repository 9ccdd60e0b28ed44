// The intent check at the end of a chat turn and the check of the service's apply plan,
// table-driven over plans built with correct hashes and manifest by a small helper.
#include "app/plans/plan_checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/plans/proposal_checks.hpp"
#include "core/hash.hpp"

namespace kovra::app {
namespace {

using core::Json;

// Mixed-case hex, 64 digits in all: every proposal and plan built from intent() carries upper-case
// digits, so the passing tests also show that a raw intent hash need not be lower case.
const std::string kRawHash = std::string(32, 'a') + std::string(32, 'F');

// A template because the checks under test succeed with different types: an optional id, a PlanRef
// or a text. Every refusal has the same shape and differs only in its message, which is compared
// in full.
template <typename T>
void expect_plan_error(const std::expected<T, core::ApiError>& got, std::string_view message) {
  // ASSERT leaves this helper, not the calling test, so the caller goes on to its next case; the
  // exit is needed because error() may not be read when a value is present.
  ASSERT_FALSE(got.has_value()) << "expected " << message;
  EXPECT_EQ(got.error().code, "APPLY_PLAN_INVALID");
  EXPECT_EQ(got.error().message, message);
  EXPECT_EQ(got.error().outcome, "not_sent");
  EXPECT_FALSE(got.error().status.has_value());
  EXPECT_FALSE(got.error().body.has_value());
}

// ---- check_plan_intent ----

Json intent(std::string action = "MODIFY_BEHAVIOR") {
  // The baseline that qualifies. Tests change one member at a time, so a different outcome can be
  // traced to that member; schema_version has to stay an integer, since 2.0 is refused.
  return Json{{"requires_mutation", true},
              {"action", std::move(action)},
              {"scope", "PROJECT"},
              {"schema_version", 2},
              {"status", "CONFIRMED"},
              {"intent_class", "COMMAND"},
              {"execution_binding", "binding-1"},
              {"raw_intent_hash", kRawHash}};
}
Json body_with(Json confirmed) {
  return Json{{"project_id", "project-1"}, {"confirmed_intent", std::move(confirmed)}};
}
// server_error is present and null here. Null is the value that qualifies: false or an empty
// object in its place yields no proposal.
Json good_result() {
  return Json{{"server_error", nullptr}, {"issue_id", "issue-1"}, {"answer", "the answer"}};
}

// The object returned by lock() lives until the end of the full expression, so the size is copied
// out before that object is destroyed.
std::size_t proposal_count(Plans& plans) { return (*plans.lock())->proposals.size(); }

TEST(PlanIntent, AQualifyingResultIsStored) {
  // The test never advances this clock, so the proposal is read back at the same instant it was
  // stored.
  core::ManualClock clock;
  Plans plans(clock);
  SourceContext context;
  context.project_id = "project-1";
  auto id = check_plan_intent(plans, context, body_with(intent()), good_result());
  // The result has two layers: the outer expected tells a refusal from a success, the inner
  // optional tells whether the turn produced a proposal at all. Both must be checked before the id
  // is read with **id.
  ASSERT_TRUE(id.has_value()) << id.error().message;
  ASSERT_TRUE(id->has_value());
  EXPECT_EQ((*id)->size(), 36u);
  auto p = get_live_proposal(plans, **id);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->project_id, "project-1");
  EXPECT_EQ(p->issue_id, "issue-1");
  EXPECT_EQ(p->answer, "the answer");
  EXPECT_EQ(p->confirmed_intent, intent());
  ASSERT_TRUE(p->source_context);
  EXPECT_EQ(p->source_context->project_id, "project-1");
  // CREATE_NEW needs no scope; intent class CONTINUE also qualifies.
  Json create = intent("CREATE_NEW");
  create.erase("scope");
  create["intent_class"] = "CONTINUE";
  Json other_body = body_with(create);
  // A project of its own, because a second proposal for project-1 would replace the first one
  // instead of being added beside it.
  other_body["project_id"] = "project-2";
  auto created = check_plan_intent(plans, SourceContext{}, other_body, good_result());
  ASSERT_TRUE(created.has_value() && created->has_value());
}

TEST(PlanIntent, NoProposalLeavesPlansUntouched) {
  // One store serves all the cases, so the count of 0 at the end covers every one of them,
  // including the body without an intent.
  Plans plans;
  // Each entry spoils either the intent or the service's result. These are turns that simply don't
  // ask for a change, so the expected answer is a success holding an empty optional, not an error.
  const std::vector<std::pair<const char*, std::function<void(Json&, Json&)>>> cases = {
      {"no requires_mutation", [](Json& i, Json&) { i.erase("requires_mutation"); }},
      {"requires_mutation 1", [](Json& i, Json&) { i["requires_mutation"] = 1; }},
      {"requires_mutation false", [](Json& i, Json&) { i["requires_mutation"] = false; }},
      {"other action", [](Json& i, Json&) { i["action"] = "EXPLAIN"; }},
      {"modify, scope FILE", [](Json& i, Json&) { i["scope"] = "FILE"; }},
      {"modify, no scope", [](Json& i, Json&) { i.erase("scope"); }},
      {"server_error false", [](Json&, Json& r) { r["server_error"] = false; }},
      {"server_error object", [](Json&, Json& r) { r["server_error"] = Json::object(); }},
      {"issue id not text", [](Json&, Json& r) { r["issue_id"] = 7; }},
      {"issue id absent", [](Json&, Json& r) { r.erase("issue_id"); }},
  };
  for (const auto& [name, change] : cases) {
    Json i = intent();
    // Fresh copies for each case keep one case's change from leaking into the next.
    Json r = good_result();
    change(i, r);
    auto got = check_plan_intent(plans, SourceContext{}, body_with(i), r);
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error().message;
    EXPECT_FALSE(got->has_value()) << name;
  }
  // A body with no confirmed_intent member at all is an ordinary turn too, not a contract error.
  auto no_intent = check_plan_intent(plans, SourceContext{}, Json{{"project_id", "p"}}, good_result());
  ASSERT_TRUE(no_intent.has_value());
  EXPECT_FALSE(no_intent->has_value());
  EXPECT_EQ(proposal_count(plans), 0u);
}

TEST(PlanIntent, RefusalsOfAQualifyingIntent) {
  // Shared by all the cases, so the final count shows that no refusal left a proposal behind,
  // whichever check raised it.
  Plans plans;
  struct Case {
    const char* name;
    // The arguments are the intent, the service's result and the request body, in that order.
    std::function<void(Json&, Json&, Json&)> change;
    std::string_view message;
  };
  const std::string issue128(128, 'i');
  // These intents do ask for a change, so a defect is now an error and not a quiet "no proposal".
  // The line is fine for issue_id: absent or not text means no proposal, while present but empty
  // is refused as incomplete and 129 characters as too large.
  const Case cases[] = {
      {"schema 2.0", [](Json& i, Json&, Json&) { i["schema_version"] = 2.0; }, kNoMutationRight},
      {"schema 3", [](Json& i, Json&, Json&) { i["schema_version"] = 3; }, kNoMutationRight},
      {"schema -2", [](Json& i, Json&, Json&) { i["schema_version"] = -2; }, kNoMutationRight},
      {"schema text", [](Json& i, Json&, Json&) { i["schema_version"] = "2"; }, kNoMutationRight},
      {"status", [](Json& i, Json&, Json&) { i["status"] = "PENDING"; }, kNoMutationRight},
      {"intent class", [](Json& i, Json&, Json&) { i["intent_class"] = "QUESTION"; }, kNoMutationRight},
      {"binding empty", [](Json& i, Json&, Json&) { i["execution_binding"] = ""; }, kPlanContractIncomplete},
      {"binding absent", [](Json& i, Json&, Json&) { i.erase("execution_binding"); },
       kPlanContractIncomplete},
      {"hash absent", [](Json& i, Json&, Json&) { i.erase("raw_intent_hash"); }, kPlanContractIncomplete},
      {"hash 63", [](Json& i, Json&, Json&) { i["raw_intent_hash"] = std::string(63, 'a'); },
       kIntentHashInvalid},
      {"hash 65", [](Json& i, Json&, Json&) { i["raw_intent_hash"] = std::string(65, 'a'); },
       kIntentHashInvalid},
      {"hash prefixed",
       [](Json& i, Json&, Json&) { i["raw_intent_hash"] = "sha256:" + std::string(64, 'a'); },
       kIntentHashInvalid},
      {"hash not hex", [](Json& i, Json&, Json&) { i["raw_intent_hash"] = std::string(63, 'a') + "g"; },
       kIntentHashInvalid},
      {"issue empty", [](Json&, Json& r, Json&) { r["issue_id"] = ""; }, kPlanContractIncomplete},
      {"answer absent", [](Json&, Json& r, Json&) { r.erase("answer"); }, kPlanContractIncomplete},
      {"issue 129", [](Json&, Json& r, Json&) { r["issue_id"] = std::string(129, 'i'); }, kProposalTooLarge},
      {"answer 1,500,001", [](Json&, Json& r, Json&) { r["answer"] = std::string(1'500'001, 'a'); },
       kProposalTooLarge},
      {"project absent", [](Json&, Json&, Json& b) { b.erase("project_id"); }, kPlanContractIncomplete},
      {"project empty", [](Json&, Json&, Json& b) { b["project_id"] = ""; }, kPlanContractIncomplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json i = intent();
    Json r = good_result();
    // The null intent is only a placeholder. The body must exist before the change runs, because
    // some cases remove or empty its project_id.
    Json b = body_with(Json());
    c.change(i, r, b);
    // Set after the change has run: a copy taken earlier would hold the unspoiled intent, and
    // every case that alters i would pass the check.
    b["confirmed_intent"] = i;
    expect_plan_error(check_plan_intent(plans, SourceContext{}, b, r), c.message);
  }
  EXPECT_EQ(proposal_count(plans), 0u);
}

TEST(PlanIntent, Boundaries) {
  // Each value sits exactly on its limit and must pass: 128 characters of issue id, 1,500,000 of
  // answer, 64 hex digits. The refusal table holds the other side, with 129, 1,500,001, and 63 and
  // 65.
  Plans plans;
  Json i = intent();
  i["raw_intent_hash"] = std::string(64, 'A');  // upper-case hex is accepted
  Json r = good_result();
  r["issue_id"] = std::string(128, 'i');
  r["answer"] = std::string(1'500'000, 'a');
  Json b = body_with(i);
  auto got = check_plan_intent(plans, SourceContext{}, b, r);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_TRUE(got->has_value());
}

TEST(PlanIntent, TheStoreStepMayRefuseAFullCache) {
  Plans plans;
  // Four different project ids fill the store. With one id repeated, each turn would replace the
  // one before and the store would never be full.
  for (int n = 0; n < 4; ++n) {
    Json b = body_with(intent());
    b["project_id"] = "project-" + std::to_string(n);
    ASSERT_TRUE(check_plan_intent(plans, SourceContext{}, b, good_result())->has_value());
  }
  Json b = body_with(intent());
  // A fifth project finds no room. It is refused, and none of the four stored proposals is pushed
  // out to make space for it.
  b["project_id"] = "project-9";
  expect_plan_error(check_plan_intent(plans, SourceContext{}, b, good_result()), "ข้อเสนอเต็ม กรุณาเริ่มคำขอใหม่");
  // The same project replaces its earlier proposal.
  b["project_id"] = "project-0";
  EXPECT_TRUE(check_plan_intent(plans, SourceContext{}, b, good_result())->has_value());
  // Still 4 and not 5: the replacement reused the place held by project-0.
  EXPECT_EQ(proposal_count(plans), 4u);
}

// ---- check_apply_engine_plan ----

struct FileCase {
  std::string path;
  // The text after the change, listed before the text it replaces: {"src/b.py", "B = 2\n", "B =
  // 1\n"} turns 1 into 2.
  std::string content;
  std::string original;  // modify only
};

// A plan the service would send: hashes and manifest computed here, independently of the code.
Json build_plan(const Proposal& p, const std::vector<FileCase>& files, bool create) {
  // The manifest has one line per file in plan order: path:original label:content label for a
  // modify plan, path:content label for a create plan. Its hash covers those lines, so a test that
  // edits a file afterwards leaves manifest_hash stale unless it sets that too.
  Json out = Json::array();
  std::string manifest;
  for (const FileCase& f : files) {
    Json file = {
        {"relative_path", f.path}, {"content", f.content}, {"content_hash", core::sha256_label(f.content)}};
    // The separator goes before each line but the first, so the text has no trailing line feed;
    // with one, the hash would differ and the plan would be refused.
    if (!manifest.empty()) manifest += "\n";
    manifest += f.path + ":";
    // Only a modify plan names the text it replaces, both as a member of the file and inside the
    // manifest line.
    if (!create) {
      file["original_content_hash"] = core::sha256_label(f.original);
      manifest += core::sha256_label(f.original) + ":";
    }
    manifest += core::sha256_label(f.content);
    out.push_back(std::move(file));
  }
  // When the proposal has no raw_intent_hash, value() supplies null, so the member is present and
  // null; a test that needs it absent has to erase it.
  return Json{{"authority", "SERVER_APPLY_ENGINE"},
              {"decision", create ? "CREATE_PROJECT_APPROVED" : "MODIFY_PROJECT_APPROVED"},
              {"project_id", p.project_id},
              {"issue_id", p.issue_id},
              {"raw_intent_hash", p.confirmed_intent.value("raw_intent_hash", Json())},
              {"files", std::move(out)},
              {"manifest_hash", core::sha256_label(manifest)},
              {"retention", {{"keep", "all"}}}};
}

// The files as the desktop sent them. Each uri repeats the plan's path exactly, because the check
// looks originals up without folding case.
std::vector<Json> originals_of(const std::vector<FileCase>& files) {
  std::vector<Json> out;
  for (const FileCase& f : files) out.push_back(Json{{"uri", f.path}, {"content", f.original}});
  return out;
}

// Filled in directly, not through check_plan_intent, so the plan tests need no store. The action
// in the intent is what the plan's decision must agree with.
Proposal proposal_for(bool create) {
  Proposal p;
  p.project_id = "project-1";
  p.issue_id = "issue-1";
  p.answer = "answer";
  p.confirmed_intent = intent(create ? "CREATE_NEW" : "MODIFY_BEHAVIOR");
  return p;
}

// Neither sorted by name nor grouped by folder, so a check that sorted the files would fail the
// test of plan order and the manifest comparison. Tests refer to the entries by index: 0 is
// src/b.py, 1 is src/A.py, 2 is app.py.
const std::vector<FileCase> kModify = {{"src/b.py", "B = 2\n", "B = 1\n"},
                                       {"src/A.py", "A = 2\n", "A = 1\n"},
                                       {"app.py", "print(2)\n", "print(1)\n"}};

TEST(ApplyEnginePlan, AModifyPlanBecomesAPlanRefInPlanOrder) {
  const Proposal p = proposal_for(false);
  auto got = check_apply_engine_plan(p, "proposal-1", build_plan(p, kModify, false), originals_of(kModify));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // The check gives no id and no right to write; its result is a plan that has not been through
  // the store.
  EXPECT_EQ(got->plan_id, "");
  EXPECT_FALSE(got->writable);
  EXPECT_EQ(got->proposal_id, "proposal-1");
  EXPECT_EQ(got->project_id, "project-1");
  EXPECT_EQ(got->issue_id, "issue-1");
  EXPECT_EQ(got->operation, "modify");
  // The extra parentheses are needed: the macro would otherwise split its arguments at the comma
  // inside the braces.
  EXPECT_EQ(got->retention, (Json{{"keep", "all"}}));
  EXPECT_EQ(got->manifest_hash, build_plan(p, kModify, false)["manifest_hash"]);
  ASSERT_EQ(got->files.size(), 3u);
  // Comparing by index proves the order as well as the contents, and shows that the original text
  // comes from the files sent, since the plan itself holds only its hash.
  for (std::size_t i = 0; i < kModify.size(); ++i) {
    EXPECT_EQ(got->files[i].path, kModify[i].path);
    EXPECT_EQ(got->files[i].content, kModify[i].content);
    EXPECT_EQ(got->files[i].original, kModify[i].original);
    EXPECT_EQ(got->files[i].content_hash, core::sha256_label(kModify[i].content));
    EXPECT_EQ(got->files[i].original_hash, core::sha256_label(kModify[i].original));
  }
}

TEST(ApplyEnginePlan, ACreatePlanHasNoOriginals) {
  const Proposal p = proposal_for(true);
  // The empty __init__.py must pass: it is the one empty file these tests expect a create plan to
  // be allowed.
  const std::vector<FileCase> files = {{"pkg/__init__.py", "", ""}, {"pkg/app.py", "print(1)\n", ""}};
  Json plan = build_plan(p, files, true);
  // Retention is optional; when the plan leaves it out, the PlanRef holds null and the check still
  // succeeds.
  plan.erase("retention");
  auto got = check_apply_engine_plan(p, "proposal-1", plan, {});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->operation, "create");
  EXPECT_TRUE(got->retention.is_null());
  for (const PlanFile& f : got->files) {
    EXPECT_EQ(f.original, "");
    // No hash at all, which differs from the hash of an empty text: the latter would claim that an
    // empty file was there before.
    EXPECT_FALSE(f.original_hash.has_value());
  }
}

TEST(ApplyEnginePlan, EmptyPackageMarkerOnlyInACreatePlan) {
  const Proposal create = proposal_for(true);
  // The exception goes by file name, so an empty app.py is refused even in a create plan.
  expect_plan_error(
      check_apply_engine_plan(create, "p", build_plan(create, {{"pkg/app.py", "", ""}}, true), {}),
      kPlanContentInvalid);
  const Proposal modify = proposal_for(false);
  // The same marker name in a modify plan would empty an existing file, and there the exception
  // does not hold.
  const std::vector<FileCase> marker = {{"pkg/__init__.py", "", "X = 1\n"}};
  expect_plan_error(
      check_apply_engine_plan(modify, "p", build_plan(modify, marker, false), originals_of(marker)),
      kPlanContentInvalid);
}

TEST(ApplyEnginePlan, BindingMismatches) {
  const Proposal p = proposal_for(false);
  struct Case {
    const char* key;
    Json value;  // null: removed
  };
  // Every case starts from a modify plan that would pass. The 64 'a' digits are a well-formed
  // hash, yet not the one in the proposal, so the refusal comes from the comparison and not from
  // the format.
  const Case cases[] = {
      {"authority", "SERVER_DESKTOP_WORKFLOW"},
      {"authority", nullptr},
      {"decision", "CREATE_PROJECT_APPROVED"},
      {"project_id", "project-2"},
      {"issue_id", "issue-2"},
      {"raw_intent_hash", std::string(64, 'a')},
      {"raw_intent_hash", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Json plan = build_plan(p, kModify, false);
    // Null stands for removal, so a missing member and a wrong one are both covered and must give
    // the same message.
    if (c.value.is_null()) {
      plan.erase(c.key);
    } else {
      plan[c.key] = c.value;
    }
    expect_plan_error(check_apply_engine_plan(p, "p", plan, originals_of(kModify)), kPlanBindingMismatch);
  }
  // A create intent with the modify decision.
  const Proposal create = proposal_for(true);
  Json plan = build_plan(create, {{"a.py", "x = 1\n", ""}}, true);
  plan["decision"] = "MODIFY_PROJECT_APPROVED";
  expect_plan_error(check_apply_engine_plan(create, "p", plan, {}), kPlanBindingMismatch);
  // A proposal without a raw intent hash binds to a plan with none.
  Proposal bare = proposal_for(true);
  bare.confirmed_intent.erase("raw_intent_hash");
  Json unbound = build_plan(bare, {{"a.py", "x = 1\n", ""}}, true);
  // build_plan wrote a null member here; erasing it tests the plan that lacks the key altogether.
  unbound.erase("raw_intent_hash");
  EXPECT_TRUE(check_apply_engine_plan(bare, "p", unbound, {}).has_value());
}

// The refusal of a file whose path breaks the path rule: the message's own words, the file, the rule.
const std::string kClimbingPathRefused =
    std::string(kPlanPathUnsafe) + " · \"../b.py\" · เส้นทางมีส่วนที่ว่าง หรือเป็น . หรือ ..";
// A named constant at namespace scope because Case::message is a string_view: a string joined
// inside the table would be gone before the loop reads it.
const std::string kGeneratedFolderRefused =
    std::string(kPlanPathUnsafe) +
    " · \"node_modules/b.py\" · dist, build, target, vendor และ node_modules เป็นที่ของสิ่งที่เครื่องมือสร้างเอง "
    "แผนจึงไม่เขียนในชื่อเหล่านี้";

TEST(ApplyEnginePlan, FileRules) {
  // The changes leave manifest_hash as it was, so nearly every altered plan has a stale manifest
  // as well. That the file's own message comes back shows that file rules are decided before the
  // manifest.
  const Proposal p = proposal_for(false);
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string_view message;
  };
  const Case cases[] = {
      {"files absent", [](Json& plan) { plan.erase("files"); }, kPlanFileCount},
      {"files empty", [](Json& plan) { plan["files"] = Json::array(); }, kPlanFileCount},
      {"files object", [](Json& plan) { plan["files"] = Json::object(); }, kPlanFileCount},
      {"path absent", [](Json& plan) { plan["files"][1].erase("relative_path"); }, kPlanContractIncomplete},
      {"file not object", [](Json& plan) { plan["files"][0] = "src/b.py"; }, kPlanContractIncomplete},
      {"content not text", [](Json& plan) { plan["files"][0]["content"] = 1; }, kPlanContentInvalid},
      {"content hash absent", [](Json& plan) { plan["files"][0].erase("content_hash"); },
       kPlanContractIncomplete},
      {"unsafe path", [](Json& plan) { plan["files"][0]["relative_path"] = "../b.py"; },
       kClimbingPathRefused},
      {"node_modules", [](Json& plan) { plan["files"][0]["relative_path"] = "node_modules/b.py"; },
       kGeneratedFolderRefused},
      {"NUL",
       [](Json& plan) {
         // The length is given because construction from a plain literal would stop at the NUL and
         // yield just "B". The seven bytes are B, NUL, space, =, space, 2 and the line feed.
         const std::string nul("B\0 = 2\n", 7);
         plan["files"][0]["content"] = nul;
         // Hashed again so that the content and its hash agree, and only the NUL is left to object
         // to.
         plan["files"][0]["content_hash"] = core::sha256_label(nul);
       },
       kPlanContentNul},
      {"upper-case hash",
       [](Json& plan) {
         std::string h = plan["files"][0]["content_hash"];
         // The first seven characters stay as sha256_label wrote them and the rest go to upper
         // case. The digits have the same value, but labels are compared as text, unlike the raw
         // intent hash, which may use either case.
         for (std::size_t i = 7; i < h.size(); ++i)
           h[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(h[i])));
         plan["files"][0]["content_hash"] = h;
       },
       kPlanHashMismatch},
      {"original hash absent", [](Json& plan) { plan["files"][2].erase("original_content_hash"); },
       kPlanContractIncomplete},
      {"original hash of another version",
       [](Json& plan) { plan["files"][2]["original_content_hash"] = core::sha256_label("print(0)\n"); },
       kPlanOriginalMismatch},
      {"manifest absent", [](Json& plan) { plan.erase("manifest_hash"); }, kPlanManifestMismatch},
      {"manifest upper-case",
       [](Json& plan) {
         std::string h = plan["manifest_hash"];
         // The manifest label follows the same rule as the content label: equal digits in another
         // case are a mismatch.
         for (std::size_t i = 7; i < h.size(); ++i)
           h[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(h[i])));
         plan["manifest_hash"] = h;
       },
       kPlanManifestMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json plan = build_plan(p, kModify, false);
    c.change(plan);
    expect_plan_error(check_apply_engine_plan(p, "p", plan, originals_of(kModify)), c.message);
  }
}

// A plan that writes a file of a kind no plan may write is refused with the message's own words,
// then the file, then the rule with every kind a plan may write.
TEST(ApplyEnginePlan, AFileOfAKindNoPlanWritesIsNamedWithTheKindsAPlanMayWrite) {
  const Proposal p = proposal_for(true);
  // The whole list is spelled out, in order, because the message is compared in full: a kind added
  // to or taken from the rule changes this text too.
  const std::string kinds =
      "ชนิดไฟล์นี้ (ดูจากนามสกุล) แผนยังเขียนไม่ได้ · แผนเขียนได้เฉพาะไฟล์ .h .rs .js .ts .md .py .cc .hh .css .mjs "
      ".cjs .tsx .mts .cts .svg .txt .sql .pyi .cpp .cxx .hpp .hxx .toml .html .json .java และ .gitignore";
  // Names without an extension are refused like unknown extensions, and .pyw shows that the
  // extension must match whole: beginning with .py is not enough.
  for (const char* path : {"Makefile", "config.yaml", "scripts/deploy.sh", "Dockerfile", "src/app.pyw"}) {
    SCOPED_TRACE(path);
    // A permitted file comes first, so the message has to name the second one, the file that broke
    // the rule.
    const Json plan = build_plan(p, {{"src/app.py", "a\n", ""}, {path, "b\n", ""}}, true);
    expect_plan_error(check_apply_engine_plan(p, "p", plan, {}),
                      std::string(kPlanPathUnsafe) + " · \"" + path + "\" · " + kinds);
  }
}

TEST(ApplyEnginePlan, DuplicatesAndFileFolderConflicts) {
  const Proposal p = proposal_for(true);
  // Paths that differ only in case count as one file, and likewise LIB.PY as a folder collides
  // with the file lib.py.
  expect_plan_error(
      check_apply_engine_plan(
          p, "p", build_plan(p, {{"src/App.py", "a\n", ""}, {"src/app.py", "b\n", ""}}, true), {}),
      kPlanPathDuplicate);
  expect_plan_error(
      check_apply_engine_plan(
          p, "p", build_plan(p, {{"lib.py", "a\n", ""}, {"LIB.PY/util.py", "b\n", ""}}, true), {}),
      kPlanFileFolderConflict);
  // The conflict is reported only once every file passed: a later bad hash wins.
  Json plan =
      build_plan(p, {{"lib.py", "a\n", ""}, {"lib.py/util.py", "b\n", ""}, {"c.py", "c\n", ""}}, true);
  // Files 0 and 1 already conflict, yet the wrong hash of file 2 is what gets reported, because
  // the conflict check waits until the loop over files is done.
  plan["files"][2]["content_hash"] = core::sha256_label("other");
  expect_plan_error(check_apply_engine_plan(p, "p", plan, {}), kPlanHashMismatch);
  // A shared beginning is not a conflict: src/a.py and src/ab.py are neighbours, and neither is a
  // folder of the other.
  EXPECT_TRUE(check_apply_engine_plan(
                  p, "p", build_plan(p, {{"src/a.py", "a\n", ""}, {"src/ab.py", "b\n", ""}}, true), {})
                  .has_value());
}

// Names that a case-folding or normalising file system, and the writer, take for one name: the plan
// check must refuse them itself, with its own message, not pass them on for the writer to refuse.
TEST(ApplyEnginePlan, NamesTheWriterFoldsTogetherAreRefusedHere) {
  const Proposal p = proposal_for(true);
  struct Case {
    const char* what;
    std::vector<FileCase> files;
    std::string_view message;
  };
  // Case folding alone would miss most of these. U+FF21 must first be normalised to A and then
  // folded to a; U+00E9 and e followed by U+0301 are two spellings of one letter; the last case
  // folds a folder name to lib.py.
  const Case cases[] = {
      {"Kelvin sign and k", {{"src/\u212A.py", "a\n", ""}, {"src/k.py", "b\n", ""}}, kPlanPathDuplicate},
      {"full-width and ASCII", {{"src/\uFF21.py", "a\n", ""}, {"src/a.py", "b\n", ""}}, kPlanPathDuplicate},
      {"composed and decomposed",
       {{"src/\u00E9.py", "a\n", ""}, {"src/e\u0301.py", "b\n", ""}},
       kPlanPathDuplicate},
      {"full-width folder of a file",
       {{"lib.py", "a\n", ""}, {"\uFF2C\uFF29\uFF22.py/util.py", "b\n", ""}},
       kPlanFileFolderConflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_plan_error(check_apply_engine_plan(p, "p", build_plan(p, c.files, true), {}), c.message);
  }
}

TEST(ApplyEnginePlan, TheByteLimitCountsPathsAndContents) {
  const Proposal p = proposal_for(true);
  const std::string first = "a.py";
  const std::string second = "b.py";
  // What is left for the second file's content: 1,500,000 - 4 - 4 - 10 = 1,499,982. With extra = 0
  // the two paths and two contents add up to exactly 1,500,000, which passes; one more byte is
  // refused. Counting contents alone would let both through.
  const std::size_t room = 1'500'000 - first.size() - second.size() - 10;
  auto plan_of = [&](std::size_t extra) {
    return build_plan(p, {{first, std::string(10, 'x'), ""}, {second, std::string(room + extra, 'y'), ""}},
                      true);
  };
  EXPECT_TRUE(check_apply_engine_plan(p, "p", plan_of(0), {}).has_value());
  expect_plan_error(check_apply_engine_plan(p, "p", plan_of(1), {}), kPlanTooLarge);
}

TEST(ApplyEnginePlan, OriginalsAreMatchedByExactUri) {
  const Proposal p = proposal_for(false);
  std::vector<Json> originals = originals_of(kModify);
  // Paths within a plan are compared without regard to case, but an original must match to the
  // letter, or the plan could be checked against another file's text.
  originals[1]["uri"] = "src/a.py";  // the plan says src/A.py
  expect_plan_error(check_apply_engine_plan(p, "p", build_plan(p, kModify, false), originals),
                    kPlanFileNotSent);
  originals = originals_of(kModify);
  // Drops app.py, so the plan changes a file that was never sent to the service.
  originals.pop_back();
  expect_plan_error(check_apply_engine_plan(p, "p", build_plan(p, kModify, false), originals),
                    kPlanFileNotSent);
  originals = originals_of(kModify);
  // An entry whose content is null has a matching uri but no text to compare with, and counts as
  // not sent.
  originals[0]["content"] = nullptr;
  expect_plan_error(check_apply_engine_plan(p, "p", build_plan(p, kModify, false), originals),
                    kPlanFileNotSent);
  // Both hashes are right here, but the new text equals the old one; a modify plan may not list a
  // file it leaves unchanged.
  const std::vector<FileCase> unchanged = {{"app.py", "print(1)\n", "print(1)\n"}};
  expect_plan_error(check_apply_engine_plan(p, "p", build_plan(p, unchanged, false), originals_of(unchanged)),
                    kPlanOriginalMismatch);
}

TEST(ApplyEnginePlan, ManifestMustBeExact) {
  const Proposal p = proposal_for(false);
  std::string lines;
  for (const FileCase& f : kModify) {
    // Every line ends in a line feed, the last one too, which is the only difference from the text
    // build_plan hashes.
    lines += f.path + ":" + core::sha256_label(f.original) + ":" + core::sha256_label(f.content) + "\n";
  }
  Json plan = build_plan(p, kModify, false);
  plan["manifest_hash"] = core::sha256_label(lines);  // trailing line feed
  expect_plan_error(check_apply_engine_plan(p, "p", plan, originals_of(kModify)), kPlanManifestMismatch);
  // The same three lines in another order. The plan keeps its own file order and takes only this
  // manifest hash, so the test fails if the check sorts the lines before hashing.
  std::vector<FileCase> reordered = {kModify[2], kModify[0], kModify[1]};
  plan = build_plan(p, kModify, false);
  plan["manifest_hash"] = build_plan(p, reordered, false)["manifest_hash"];
  expect_plan_error(check_apply_engine_plan(p, "p", plan, originals_of(kModify)), kPlanManifestMismatch);
  // The create form of the manifest for a modify plan.
  plan = build_plan(p, kModify, false);
  // Without the original hashes the manifest would not bind the plan to the text it replaces, so
  // the shorter form is refused.
  plan["manifest_hash"] = build_plan(p, kModify, true)["manifest_hash"];
  expect_plan_error(check_apply_engine_plan(p, "p", plan, originals_of(kModify)), kPlanManifestMismatch);
}

TEST(ApplyEnginePlan, FindByUriAndRequiredText) {
  // The first object has a number as its uri and must be skipped without an exception; the other
  // two share a uri, and the first of them is the one returned.
  const std::vector<Json> objects = {Json{{"uri", 1}}, Json{{"uri", "a"}, {"n", 1}},
                                     Json{{"uri", "a"}, {"n", 2}}};
  ASSERT_NE(find_by_uri(objects, "a"), nullptr);
  EXPECT_EQ((*find_by_uri(objects, "a"))["n"], 1);
  EXPECT_EQ(find_by_uri(objects, "A"), nullptr);
  EXPECT_EQ(*required_plan_text(Json{{"k", "v"}}, "k"), "v");
  // Empty text counts as missing, and so does a value that is no object at all.
  expect_plan_error(required_plan_text(Json{{"k", ""}}, "k"), kPlanContractIncomplete);
  expect_plan_error(required_plan_text(Json::array(), "k"), kPlanContractIncomplete);
}

}  // namespace
}  // namespace kovra::app
