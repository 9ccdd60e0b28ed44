/*
 * Keeps proposals, plans and applied records in three tables behind one lock and moves a proposal
 * through its steps: stored, perhaps claimed for a health check and replaced by a repaired one,
 * then planned and taken for Apply. The operations take the lock first and read the clock after
 * it, so an age is judged at the moment the tables are used. Most of them prune before looking
 * anything up, which lets a plain lookup stand for a liveness check. Plans refer to proposals by
 * id alone, so whatever removes a proposal must also drop its plans or leave them to the next
 * prune.
 */
#include "app/plans/cache/plans.hpp"

#include <chrono>
#include <iterator>

#include "core/ids.hpp"

namespace kovra::app {
namespace {

core::ApiError plan_error(std::string_view message) {
  return core::ApiError::create(std::string(kPlanErrorCode), std::string(message), core::kOutcomeNotSent);
}

std::unexpected<core::ApiError> plan_failure(std::string_view message) {
  return std::unexpected(plan_error(message));
}

// A fresh id that no entry of the table holds yet; a clash of random UUIDs is not expected, but an
// overwrite would silently lose an entry.
template <typename Table>
std::string fresh_id(const Table& table) {
  // Needs the lock held from here until the insert, otherwise the id could be taken in between.
  std::string id = core::new_uuid_v4();
  while (table.contains(id)) id = core::new_uuid_v4();
  return id;
}

// The predicate sees the value, not the key. erase() invalidates the iterator it is given, so the
// loop goes on from the one it returns and steps forward by itself only past entries it keeps.
template <typename Map, typename Pred>
void erase_where(Map& map, Pred pred) {
  for (auto it = map.begin(); it != map.end();) {
    if (pred(it->second)) {
      it = map.erase(it);
    } else {
      ++it;
    }
  }
}

// Unlike is_live, this ignores the check mark: a proposal held by a health check for 700 s is live
// but fails here. Storing a plan and taking one for Apply both ask for this stricter age.
bool younger_than_base_lifetime(const Proposal& proposal, core::Instant now) {
  return age_seconds(proposal.stored_at, now) < kProposalLifetimeSeconds;
}

}  // namespace

long long age_seconds(core::Instant stored_at, core::Instant now) {
  // A stored time later than now counts as age zero instead of a negative age.
  if (now <= stored_at) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - stored_at).count();
}

bool is_live(const Proposal& proposal, core::Instant now) {
  const long long limit =
      proposal.check_in_progress ? kCheckedProposalLifetimeSeconds : kProposalLifetimeSeconds;
  return age_seconds(proposal.stored_at, now) < limit;
}

// Proposals go first, because the plan step asks which proposals are still in the table; the other
// way round, plans of a proposal expiring in this call would stay until the next prune.
void prune_expired_proposals(PlanTables& tables, core::Instant now) {
  erase_where(tables.proposals, [&](const Proposal& p) { return !is_live(p, now); });
  erase_where(tables.plans,
              [&](const PlanRef& plan) { return !tables.proposals.contains(plan.proposal_id); });
  erase_where(tables.applied, [&](const AppliedProposal& a) {
    return age_seconds(a.stored_at, now) >= kAppliedLifetimeSeconds;
  });
}

ProposalCheckGuard::~ProposalCheckGuard() {
  // A moved-from guard holds null and releases nothing, so one claim is released once however
  // often its guard was moved.
  if (plans_ == nullptr) return;
  auto tables = plans_->lock();
  if (!tables) return;  // a broken cache has nothing left to release
  // The proposal may have been replaced or forgotten during the check. A replacement has another
  // id, so this lookup cannot release the wrong proposal.
  auto it = (*tables)->proposals.find(proposal_id_);
  if (it == (*tables)->proposals.end()) return;
  it->second.check_in_progress = false;
  it->second.stored_at = plans_->clock().now();
}

// Dropping comes before counting: the project's earlier proposal gives up its place, so a new turn
// of the same project fits into a full cache. The drops stay in force even when the store is then
// refused.
std::expected<std::string, core::ApiError> store_new_proposal(Plans& plans, Proposal proposal) {
  auto tables = plans.lock();
  if (!tables) return plan_failure(kProposalCacheNotReady);
  const core::Instant now = plans.clock().now();
  proposal.stored_at = now;
  proposal.check_in_progress = false;
  PlanTables& t = **tables;
  prune_expired_proposals(t, now);
  // A health check's longer lifetime does not let an old proposal keep a place from a new turn.
  erase_where(t.proposals, [&](const Proposal& p) {
    return p.project_id == proposal.project_id || !younger_than_base_lifetime(p, now);
  });
  // Plans of other projects whose proposals were dropped just above remain for the moment; the
  // next prune removes them because their proposal is gone.
  erase_where(t.plans, [&](const PlanRef& plan) { return plan.project_id == proposal.project_id; });
  if (t.proposals.size() >= kMaxProposals) return plan_failure("ข้อเสนอเต็ม กรุณาเริ่มคำขอใหม่");
  std::string id = fresh_id(t.proposals);
  t.proposals.emplace(id, std::move(proposal));
  return id;
}

// Changes nothing in the tables, so an expired entry may still be found here; that is why the age
// is tested as well as the presence.
std::expected<Proposal, core::ApiError> get_live_proposal(Plans& plans, std::string_view proposal_id) {
  auto tables = plans.lock();
  if (!tables) return plan_failure(kProposalCacheNotReady);
  // Read the clock under the lock, so a wait for the lock does not make entries look younger.
  const core::Instant now = plans.clock().now();
  auto it = (*tables)->proposals.find(std::string(proposal_id));
  if (it == (*tables)->proposals.end() || !is_live(it->second, now)) {
    return plan_failure("ข้อเสนอนี้หมดอายุหรือถูกแทนที่ กรุณาส่งคำขอใหม่");
  }
  return it->second;
}

std::expected<ProposalCheckGuard, core::ApiError> claim_proposal_check(Plans& plans,
                                                                       std::string_view proposal_id) {
  auto tables = plans.lock();
  if (!tables) return plan_failure(kProposalCacheNotReady);
  const core::Instant now = plans.clock().now();
  // After the prune an entry that is found is live, so the lookup needs no age test of its own.
  prune_expired_proposals(**tables, now);
  auto it = (*tables)->proposals.find(std::string(proposal_id));
  if (it == (*tables)->proposals.end()) return plan_failure("ข้อเสนอหมดอายุ");
  if (it->second.check_in_progress) return plan_failure("กำลังตรวจข้อเสนอนี้อยู่");
  // The stored time stays as it was: the mark raises the limit from 600 to 1,900 s, counted from
  // the original store and not from the claim.
  it->second.check_in_progress = true;
  // Built while the lock is held. The temporary is moved into the result and so holds null when it
  // is destroyed; a destructor that still owned the claim would ask for this same lock.
  return ProposalCheckGuard(plans, it->first);
}

std::expected<void, core::ApiError> store_proposal_health(
    Plans& plans, std::string_view proposal_id, std::shared_ptr<const runtime::HealthCheck> health) {
  auto tables = plans.lock();
  if (!tables) return plan_failure(kProposalCacheNotReady);
  const core::Instant now = plans.clock().now();
  prune_expired_proposals(**tables, now);
  auto it = (*tables)->proposals.find(std::string(proposal_id));
  if (it == (*tables)->proposals.end()) return plan_failure("ข้อเสนอหมดอายุหรือถูกแทนที่");
  it->second.health = std::move(health);
  return {};
}

std::expected<void, core::ApiError> store_health_preview(Plans& plans, std::string_view proposal_id,
                                                         PlanRef plan) {
  auto tables = plans.lock();
  if (!tables) return plan_failure(kProposalCacheNotReady);
  const core::Instant now = plans.clock().now();
  auto it = (*tables)->proposals.find(std::string(proposal_id));
  if (it == (*tables)->proposals.end() || !is_live(it->second, now)) {
    return plan_failure("ข้อเสนอหมดอายุหรือถูกแทนที่");
  }
  Proposal& proposal = it->second;
  // All three ids must match, so a preview made for another proposal, project or issue cannot be
  // shown with this one.
  if (plan.proposal_id != proposal_id || plan.project_id != proposal.project_id ||
      plan.issue_id != proposal.issue_id) {
    return plan_failure("Health preview ไม่ตรงกับข้อเสนอ");
  }
  // Whatever the caller filled in, the preview loses its id and its write mark. It lives inside
  // the proposal and not in the plan table, where take_plan_for_apply looks.
  plan.plan_id.clear();
  plan.writable = false;
  proposal.health_preview = std::move(plan);
  return {};
}

std::expected<std::string, core::ApiError> replace_repaired_proposal(Plans& plans,
                                                                     std::string_view old_proposal_id,
                                                                     Proposal repaired) {
  auto tables = plans.lock();
  if (!tables) return plan_failure(kProposalCacheNotReady);
  const core::Instant now = plans.clock().now();
  PlanTables& t = **tables;
  prune_expired_proposals(t, now);
  const std::string old_id(old_proposal_id);
  auto it = t.proposals.find(old_id);
  if (it == t.proposals.end()) return plan_failure("คำขอใหม่แทนที่ข้อเสนอระหว่างตรวจแล้ว");
  // Both refusals come before anything is erased, so a rejected repair leaves the old proposal and
  // its plans usable.
  if (repaired.project_id != it->second.project_id ||
      !core::equal(repaired.confirmed_intent, it->second.confirmed_intent)) {
    return plan_failure("รอบแก้ไขเปลี่ยนสิทธิ์หรือโปรเจกต์");
  }
  // The erased entry frees the place the repaired one takes, so no size check is needed. The
  // iterator is dead from here on; the plans are matched by the copied id.
  t.proposals.erase(it);
  erase_where(t.plans, [&](const PlanRef& plan) { return plan.proposal_id == old_id; });
  repaired.stored_at = now;
  repaired.check_in_progress = false;
  std::string id = fresh_id(t.proposals);
  t.proposals.emplace(id, std::move(repaired));
  return id;
}

std::expected<PlanRef, core::ApiError> store_prepared_plan(Plans& plans, PlanRef plan,
                                                           const PlanFilesValidator& validate) {
  auto tables = plans.lock();
  if (!tables) return plan_failure(kProposalCacheNotReady);
  const core::Instant now = plans.clock().now();
  PlanTables& t = **tables;
  prune_expired_proposals(t, now);
  auto it = t.proposals.find(plan.proposal_id);
  // The age is tested again after the prune, because the prune keeps a claimed proposal for up to
  // 1,900 s.
  if (it == t.proposals.end() || !younger_than_base_lifetime(it->second, now)) {
    return plan_failure("ข้อเสนอถูกแทนที่หรือหมดอายุ");
  }
  // Runs before the earlier plan is dropped, so a refused plan leaves that one in place.
  if (auto checked = validate(plan.files); !checked) return plan_failure(checked.error());
  // A proposal has one plan at a time. Dropping the old one before the count lets a proposal renew
  // its plan when four are held.
  erase_where(t.plans, [&](const PlanRef& held) { return held.proposal_id == plan.proposal_id; });
  if (t.plans.size() >= kMaxPlans) return plan_failure("แผน Apply เต็ม");
  plan.plan_id = fresh_id(t.plans);
  plan.writable = true;
  t.plans.emplace(plan.plan_id, plan);
  return plan;
}

std::expected<std::pair<Proposal, PlanRef>, core::ApiError> take_plan_for_apply(Plans& plans,
                                                                                std::string_view plan_id) {
  auto tables = plans.lock();
  if (!tables) return plan_failure(kProposalCacheNotReady);
  const core::Instant now = plans.clock().now();
  PlanTables& t = **tables;
  prune_expired_proposals(t, now);
  // Taking the node out of the table under the lock makes a plan usable once: of two callers with
  // the same id, the second finds nothing.
  auto node = t.plans.extract(std::string(plan_id));
  if (node.empty()) return plan_failure("แผนนี้ถูกใช้แล้วหรือหมดอายุ กรุณาเปิด Diff ใหม่");
  // The plan is spent either way: a plan whose proposal is gone must not be taken again.
  PlanRef plan = std::move(node.mapped());
  auto it = t.proposals.find(plan.proposal_id);
  if (it == t.proposals.end() || !younger_than_base_lifetime(it->second, now)) {
    return plan_failure("ข้อเสนอถูกแทนที่หรือหมดอายุ");
  }
  // The proposal is copied and stays in the table; the plan moves out to the caller.
  return std::pair<Proposal, PlanRef>(it->second, std::move(plan));
}

// Drops proposals even while a health check holds them; the guard then finds nothing to release.
// Applied records are left alone.
std::expected<void, core::ApiError> forget_project_plans(Plans& plans, std::string_view project_id) {
  auto tables = plans.lock();
  if (!tables) return plan_failure(kProposalCacheNotReady);
  const core::Instant now = plans.clock().now();
  PlanTables& t = **tables;
  prune_expired_proposals(t, now);
  erase_where(t.proposals, [&](const Proposal& p) { return p.project_id == project_id; });
  erase_where(t.plans, [&](const PlanRef& plan) { return plan.project_id == project_id; });
  return {};
}

// Counts the project's proposals that survive the prune; the table of applied records is not read.
std::expected<std::size_t, core::ApiError> count_pending_applied_drafts(Plans& plans,
                                                                        std::string_view project_id) {
  auto tables = plans.lock();
  if (!tables) return plan_failure(kProposalCacheNotReady);
  const core::Instant now = plans.clock().now();
  prune_expired_proposals(**tables, now);
  std::size_t count = 0;
  for (const auto& [id, proposal] : (*tables)->proposals) {
    if (proposal.project_id == project_id) ++count;
  }
  return count;
}

}  // namespace kovra::app
