// The proposal cache: proposals that the service returned in chat turns, the Apply plans prepared
// from them and a short record of each applied proposal, kept in memory for a few minutes so that
// the later steps of one piece of work (Diff, health check and repair, Apply, health details) find
// them by id. Nothing here reaches the disk; a restart forgets everything.
//
// Every operation locks the whole cache for its run and returns copies, so no caller keeps the
// lock between steps. Failures are ApiError "APPLY_PLAN_INVALID" with outcome "not_sent".
#pragma once
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/api_error.hpp"
#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"

namespace kovra::runtime {
struct HealthCheck;  // result of a proposal's health check; this cache only stores it
}

namespace kovra::app {

struct SourceContext;  // the chat turn's source context; this cache only stores and hands it on

inline constexpr std::size_t kMaxProposals = 4;
inline constexpr std::size_t kMaxPlans = 4;
inline constexpr std::size_t kMaxAppliedProposals = 16;
inline constexpr long long kProposalLifetimeSeconds = 600;
inline constexpr long long kCheckedProposalLifetimeSeconds = 1900;
inline constexpr long long kAppliedLifetimeSeconds = 600;

inline constexpr std::string_view kPlanErrorCode = "APPLY_PLAN_INVALID";
inline constexpr std::string_view kProposalCacheNotReady = "Proposal cache ไม่พร้อม";

// One file of a prepared plan, as the service's apply plan gave it after its checks.
struct PlanFile {
  std::string path;
  std::string original;  // content of the file as sent to the service; empty in a create plan
  std::string content;
  std::string content_hash;
  std::optional<std::string> original_hash;  // absent in a create plan
};

// One prepared Apply plan. Only a plan stored in the cache has a plan id and is writable.
struct PlanRef {
  std::string plan_id;
  std::string proposal_id;
  std::string project_id;
  std::string issue_id;
  std::string manifest_hash;
  std::vector<PlanFile> files;
  core::Json retention;
  std::string operation;  // "create" or "modify"
  bool writable = false;
};

// One cached proposal. The source context and the health result are shared, never changed through
// the cache, so handing out copies of a proposal is cheap and safe.
struct Proposal {
  std::shared_ptr<const SourceContext> source_context;
  std::shared_ptr<const runtime::HealthCheck> health;  // empty until a health check stored one
  std::string project_id;
  std::string issue_id;
  std::string answer;
  std::optional<PlanRef> health_preview;  // read-only: empty plan id, not writable
  core::Instant stored_at{};
  core::Json confirmed_intent;
  std::optional<core::Json> workflow;
  bool check_in_progress = false;
};

// What is kept of a proposal once Apply has written it, for the health details shown afterwards.
struct AppliedProposal {
  std::shared_ptr<const SourceContext> source_context;
  std::shared_ptr<const runtime::HealthCheck> health;
  std::string project_id;
  core::Instant stored_at{};
  bool apply_succeeded = false;
};

// The three tables behind the cache's lock, keyed by proposal id, plan id and proposal id.
struct PlanTables {
  std::unordered_map<std::string, Proposal> proposals;
  std::unordered_map<std::string, PlanRef> plans;
  std::unordered_map<std::string, AppliedProposal> applied;
};

class Plans {
 public:
  explicit Plans(const core::Clock& clock = core::system_clock()) : clock_(&clock) {}
  Plans(const Plans&) = delete;
  Plans& operator=(const Plans&) = delete;

  // For the operations of neighbouring steps that work on the tables under this same lock
  // (workflow check, apply engine, health details). A broken lock stays broken.
  std::expected<core::Guarded<PlanTables>::Locked, core::BrokenLock> lock() { return tables_.lock(); }
  const core::Clock& clock() const { return *clock_; }

 private:
  const core::Clock* clock_;
  core::Guarded<PlanTables> tables_;
};

// Holds a proposal for a health check. Ending it (on any thread) clears the mark and restarts the
// proposal's age, so it lives another 600 s from the end of its check. The Plans state outlives
// every guard: it is owned by the application for the whole run.
class ProposalCheckGuard {
 public:
  ProposalCheckGuard(Plans& plans, std::string proposal_id)
      : plans_(&plans), proposal_id_(std::move(proposal_id)) {}
  ProposalCheckGuard(ProposalCheckGuard&& other) noexcept
      : plans_(std::exchange(other.plans_, nullptr)), proposal_id_(std::move(other.proposal_id_)) {}
  ProposalCheckGuard& operator=(ProposalCheckGuard&&) = delete;
  ProposalCheckGuard(const ProposalCheckGuard&) = delete;
  ~ProposalCheckGuard();

  const std::string& proposal_id() const { return proposal_id_; }

 private:
  Plans* plans_;
  std::string proposal_id_;
};

// Age in whole seconds, rounded down.
long long age_seconds(core::Instant stored_at, core::Instant now);

// Live: younger than 600 s, or younger than 1,900 s while a health check holds it.
bool is_live(const Proposal& proposal, core::Instant now);

// Drops expired proposals, the plans of proposals no longer held and applied records 600 s old.
void prune_expired_proposals(PlanTables& tables, core::Instant now);

// The store step after a chat turn's intent checks passed: replaces the project's earlier proposal
// and its plans, then stores the new one under a fresh id. `proposal.stored_at` and the check mark
// are set here.
std::expected<std::string, core::ApiError> store_new_proposal(Plans& plans, Proposal proposal);

std::expected<Proposal, core::ApiError> get_live_proposal(Plans& plans, std::string_view proposal_id);

std::expected<ProposalCheckGuard, core::ApiError> claim_proposal_check(Plans& plans,
                                                                       std::string_view proposal_id);

std::expected<void, core::ApiError> store_proposal_health(Plans& plans, std::string_view proposal_id,
                                                          std::shared_ptr<const runtime::HealthCheck> health);

std::expected<void, core::ApiError> store_health_preview(Plans& plans, std::string_view proposal_id,
                                                         PlanRef plan);

std::expected<std::string, core::ApiError> replace_repaired_proposal(Plans& plans,
                                                                     std::string_view old_proposal_id,
                                                                     Proposal repaired);

// Checks a plan's files with the project writer's validator (modify mode), given by the caller: it
// converts the files into the writer's form and answers with the writer's refusal text. It runs
// under the cache's lock and must not take it.
using PlanFilesValidator = std::function<std::expected<void, std::string>(const std::vector<PlanFile>&)>;

std::expected<PlanRef, core::ApiError> store_prepared_plan(Plans& plans, PlanRef plan,
                                                           const PlanFilesValidator& validate);

std::expected<std::pair<Proposal, PlanRef>, core::ApiError> take_plan_for_apply(Plans& plans,
                                                                                std::string_view plan_id);

std::expected<void, core::ApiError> forget_project_plans(Plans& plans, std::string_view project_id);

std::expected<std::size_t, core::ApiError> count_pending_applied_drafts(Plans& plans,
                                                                        std::string_view project_id);

}  // namespace kovra::app
