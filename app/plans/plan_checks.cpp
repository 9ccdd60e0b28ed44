/*
 * Checks JSON from the service against the confirmed intent at two points and turns what passes
 * into a Proposal or a PlanRef. check_plan_intent runs on a chat result and stores a proposal,
 * whose intent keeps the action and raw hash. check_apply_engine_plan later compares the plan with
 * that proposal, rebuilds the hashes from the received text and returns the plan without storing
 * it. Both stop at the first failed check.
 */
#include "app/plans/plan_checks.hpp"

#include <memory>
#include <unordered_set>
#include <utility>

#include "app/chat/admission/chat_errors.hpp"
#include "app/plans/proposal_checks.hpp"
#include "core/hash.hpp"
#include "core/result.hpp"
#include "runtime/files/plan_validation.hpp"

namespace kovra::app {
namespace {

// Returns the error side alone, so functions with different std::expected value types can all
// return it directly.
std::unexpected<core::ApiError> invalid_plan(std::string_view message) {
  return std::unexpected(plan_invalid(message));
}

using core::is_text;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

// Does the result carry a proposal at all? Only a mutating project-wide change or a new project, with
// no server error and an issue id, does.
bool carries_proposal(const core::Json& intent, const core::Json& result) {
  // Compared as a JSON boolean, so the text "true" or the number 1 does not count.
  if (member_or_null(intent, "requires_mutation") != core::Json(true)) return false;
  const core::Json action = member_or_null(intent, "action");
  const bool create = is_text(action, "CREATE_NEW");
  if (!create && !is_text(action, "MODIFY_BEHAVIOR")) return false;
  // Scope matters to MODIFY_BEHAVIOR alone; a CREATE_NEW intent passes with any scope or none.
  if (!create && !is_text(member_or_null(intent, "scope"), "PROJECT")) return false;
  if (!member_or_null(result, "server_error").is_null()) return false;
  return member_or_null(result, "issue_id").is_string();
}

// The confirmed intent is one the user confirmed to act on: schema_version the integer 2, status
// CONFIRMED, intent class CONTINUE or COMMAND.
bool intent_confirmed(const core::Json& intent) {
  const core::Json version = member_or_null(intent, "schema_version");
  // The JSON library keeps a parsed 2 as unsigned, while a value built from a signed int is
  // signed, so both forms are accepted. is_number_integer is also true for unsigned values, hence
  // the exclusion. A 2.0 is a float and fails both.
  const bool version_two =
      (version.is_number_unsigned() && version.get<unsigned long long>() == 2) ||
      (version.is_number_integer() && !version.is_number_unsigned() && version.get<long long>() == 2);
  const core::Json intent_class = member_or_null(intent, "intent_class");
  return version_two && is_text(member_or_null(intent, "status"), "CONFIRMED") &&
         (is_text(intent_class, "CONTINUE") || is_text(intent_class, "COMMAND"));
}

// No folded path is a folder prefix of another: a plan cannot write both a file and a folder of the
// same name, on a case-insensitive file system or any other.
bool has_file_folder_conflict(const std::unordered_set<std::string>& paths) {
  // Looks up each parent folder of each path: for "a/b/c.py" it tries "a" and then "a/b". The set
  // must hold folded paths, or names that differ only by the fold would not meet.
  for (const std::string& path : paths) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      if (paths.contains(path.substr(0, slash))) return true;
    }
  }
  return false;
}

}  // namespace

std::expected<std::string, core::ApiError> required_plan_text(const core::Json& object,
                                                              std::string_view name) {
  const core::Json value = member_or_null(object, name);
  // The type test must stay first, because get_ref throws when the value is not a string.
  if (!value.is_string() || value.get_ref<const std::string&>().empty())
    return invalid_plan(kPlanContractIncomplete);
  return value.get<std::string>();
}

// The pointer refers into `objects`, so it holds only while that vector lives and is not changed.
const core::Json* find_by_uri(const std::vector<core::Json>& objects, std::string_view uri) {
  for (const core::Json& object : objects) {
    if (is_text(member_or_null(object, "uri"), uri)) return &object;
  }
  return nullptr;
}

bool is_create_intent(const core::Json& confirmed_intent) {
  return is_text(member_or_null(confirmed_intent, "action"), "CREATE_NEW");
}

std::string plan_manifest(const std::vector<PlanFile>& files, bool create) {
  std::string manifest;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const PlanFile& file = files[i];
    // The separator goes before each file but the first, so two files give one line feed and none
    // at the end.
    if (i > 0) manifest += '\n';
    manifest += file.path;
    manifest += ':';
    if (!create) {
      // A file without an original hash leaves an empty field, as in "a.py::H", so a modify line
      // keeps its three parts.
      manifest += file.original_hash.value_or("");
      manifest += ':';
    }
    manifest += file.content_hash;
  }
  return manifest;
}

std::expected<std::optional<std::string>, core::ApiError> check_plan_intent(Plans& plans,
                                                                            SourceContext context,
                                                                            const core::Json& body,
                                                                            const core::Json& result) {
  const core::Json intent = member_or_null(body, "confirmed_intent");
  // This is the one exit that means "no proposal". From here on, something missing or malformed is
  // an error.
  if (!carries_proposal(intent, result)) return std::optional<std::string>();
  if (!intent_confirmed(intent)) return invalid_plan(kNoMutationRight);
  // Only the presence of the text is checked; its value stays available in the intent stored
  // below.
  KOVRA_TRY(required_plan_text(intent, "execution_binding"));
  const std::string raw_hash = KOVRA_TRY(required_plan_text(intent, "raw_intent_hash"));
  if (!is_hex64(raw_hash)) return invalid_plan(kIntentHashInvalid);
  // carries_proposal has already seen that issue_id is a string, but an empty one gets this far
  // and is refused here.
  std::string issue_id = KOVRA_TRY(required_plan_text(result, "issue_id"));
  std::string answer = KOVRA_TRY(required_plan_text(result, "answer"));
  if (issue_id.size() > kMaxIssueIdBytes || answer.size() > kMaxAnswerBytes)
    return invalid_plan(kProposalTooLarge);
  std::string project_id = KOVRA_TRY(required_plan_text(body, "project_id"));

  Proposal proposal;
  // Held by shared pointer to const, so copies of the proposal share one context instead of
  // duplicating it.
  proposal.source_context = std::make_shared<const SourceContext>(std::move(context));
  proposal.project_id = std::move(project_id);
  proposal.issue_id = std::move(issue_id);
  proposal.answer = std::move(answer);
  proposal.confirmed_intent = intent;
  // Storing comes last, so a refusal in the checks above leaves `plans` unchanged.
  std::string id = KOVRA_TRY(store_new_proposal(plans, std::move(proposal)));
  return std::optional<std::string>(std::move(id));
}

std::expected<PlanRef, core::ApiError> check_apply_engine_plan(const Proposal& proposal,
                                                               std::string_view proposal_id,
                                                               const core::Json& plan,
                                                               const std::vector<core::Json>& originals) {
  // The mode comes from the confirmed intent and not from the plan, so a plan whose decision names
  // the other mode fails the binding check.
  const bool create = is_create_intent(proposal.confirmed_intent);
  const bool bound = is_text(member_or_null(plan, "authority"), kApplyEngineAuthority) &&
                     is_text(member_or_null(plan, "decision"), create ? kCreateApproved : kModifyApproved) &&
                     is_text(member_or_null(plan, "project_id"), proposal.project_id) &&
                     is_text(member_or_null(plan, "issue_id"), proposal.issue_id) &&
                     core::equal(member_or_null(plan, "raw_intent_hash"),
                                 member_or_null(proposal.confirmed_intent, "raw_intent_hash"));
  if (!bound) return invalid_plan(kPlanBindingMismatch);
  const core::Json files = member_or_null(plan, "files");
  if (!files.is_array() || files.empty()) return invalid_plan(kPlanFileCount);

  // Keyed by the writer's own fold of each name, so that no plan passes here that the writer refuses.
  std::unordered_set<std::string> folded;
  // Counts bytes of paths and new contents over the whole plan; originals are not included.
  std::size_t total = 0;
  std::vector<PlanFile> out;
  out.reserve(files.size());
  for (const core::Json& file : files) {
    std::string path = KOVRA_TRY(required_plan_text(file, "relative_path"));
    const core::Json content_value = member_or_null(file, "content");
    if (!content_value.is_string()) return invalid_plan(kPlanContentInvalid);
    std::string content = content_value.get<std::string>();
    // Empty content passes only for a Python init file in a create plan; a modify plan cannot
    // empty a file.
    if (content.empty() && !(create && runtime::is_python_init_file(path)))
      return invalid_plan(kPlanContentInvalid);
    std::string content_hash = KOVRA_TRY(required_plan_text(file, "content_hash"));
    // The file and the rule that refused it follow the message's own words.
    if (auto rule = runtime::path_refused_by(path)) {
      return invalid_plan(std::string(kPlanPathUnsafe) + runtime::path_refusal_detail(path, *rule));
    }
    // insert reports false when the folded key is already there, so two spellings that fold to one
    // name count as duplicates. The same set serves the file and folder check after the loop.
    if (!folded.insert(runtime::folded_path_key(path)).second) return invalid_plan(kPlanPathDuplicate);
    if (content.find('\0') != std::string::npos) return invalid_plan(kPlanContentNul);
    // The hash is computed from the content received, so the label in the plan is not taken on its
    // word.
    if (core::sha256_label(content) != content_hash) return invalid_plan(kPlanHashMismatch);
    total += path.size() + content.size();
    // Reaching the limit exactly is allowed: 900,000 bytes and then 600,000 pass, and one byte
    // more is refused. Testing inside the loop ends an oversized plan early.
    if (total > kMaxPlanBytes) return invalid_plan(kPlanTooLarge);
    // path, content and content_hash are moved from here, so the code below must read them through
    // `entry`.
    PlanFile entry{std::move(path), std::string(), std::move(content), std::move(content_hash), std::nullopt};
    if (!create) {
      // A modify plan can name only files whose originals were sent, so it cannot add a new file.
      const core::Json* original = find_by_uri(originals, entry.path);
      if (original == nullptr) return invalid_plan(kPlanFileNotSent);
      const core::Json original_content = member_or_null(*original, "content");
      if (!original_content.is_string()) return invalid_plan(kPlanFileNotSent);
      std::string original_hash = KOVRA_TRY(required_plan_text(file, "original_content_hash"));
      entry.original = original_content.get<std::string>();
      // Two faults share this refusal: the text that was sent does not hash to the original the
      // plan names, or the new content equals the old.
      if (core::sha256_label(entry.original) != original_hash || entry.original == entry.content) {
        return invalid_plan(kPlanOriginalMismatch);
      }
      // Set for modify plans only; memory_file_views relies on its absence to recognise a created
      // file.
      entry.original_hash = std::move(original_hash);
    }
    out.push_back(std::move(entry));
  }
  // Needs the complete set, since "a/b.py" may come before the file "a" that it conflicts with.
  if (has_file_folder_conflict(folded)) return invalid_plan(kPlanFileFolderConflict);
  // Rebuilt from the checked entries in plan order, so the same files listed in another order give
  // a different hash and are refused.
  const std::string manifest_hash = core::sha256_label(plan_manifest(out, create));
  if (!is_text(member_or_null(plan, "manifest_hash"), manifest_hash))
    return invalid_plan(kPlanManifestMismatch);

  PlanRef ref;
  ref.proposal_id = std::string(proposal_id);
  ref.project_id = proposal.project_id;
  ref.issue_id = proposal.issue_id;
  ref.manifest_hash = manifest_hash;
  ref.files = std::move(out);
  ref.retention = member_or_null(plan, "retention");
  ref.operation = create ? "create" : "modify";
  ref.writable = false;
  return ref;
}

}  // namespace kovra::app
