/*
 * Keeps sets and maps keyed by request id: `pending_` decides whether the page is quiet,
 * `let_through_` bounds the waits and holds grants that may still lapse, and `grants_` keeps the
 * number for the answer's line. Requests enter through `sent` and `let_through` and leave through
 * `ended` or `settle`, while `document_shown` sweeps out what other documents made. Every lapse
 * passes through `lapse_once`, whose flag limits the callback to one call per entry.
 */
#include "runtime/web/capture_requests.hpp"

#include <algorithm>
#include <utility>

namespace kovra::runtime::web {

CaptureRequests::CaptureRequests(Lapse lapse, Clock::time_point start)
    : lapse_(std::move(lapse)), last_activity_(start) {}

void CaptureRequests::sent(const std::string& id, const std::string& loader, bool waited_for,
                           Clock::time_point now) {
  // Recorded before the early return, so `let_through` can tell which document made even a request
  // that isn't waited for.
  loaders_[id] = loader;
  if (!waited_for || replaced_documents_.contains(loader)) return;
  pending_.insert(id);
  last_activity_ = now;
}

// Gone out on a connection: if its grant is still unused, the connection was one already open, and
// the grant must not open a tunnel for anything else.
void CaptureRequests::went_out(const std::string& id) {
  if (auto found = let_through_.find(id); found != let_through_.end()) lapse_once(found->second);
}

void CaptureRequests::ended(const std::string& id, Clock::time_point now) {
  pending_.erase(id);
  loaders_.erase(id);
  settle(id);
  last_activity_ = now;
}

void CaptureRequests::forget(const std::string& id) { pending_.erase(id); }

void CaptureRequests::document_shown(const std::string& loader, Clock::time_point now) {
  if (loader == document_) return;
  if (!document_.empty()) replaced_documents_.insert(document_);
  document_ = loader;
  // The new document's own navigation request was sent under the new loader before this event, so
  // it stays pending.
  std::erase_if(pending_, [this, &loader](const std::string& id) {
    auto made_by = loaders_.find(id);
    return made_by == loaders_.end() || made_by->second != loader;
  });
  for (auto request = let_through_.begin(); request != let_through_.end();) {
    if (request->second.document == loader) {
      ++request;
      continue;
    }
    lapse_once(request->second);
    request = let_through_.erase(request);
  }
  last_activity_ = now;
}

void CaptureRequests::let_through(const std::string& key, std::uint32_t grant, Clock::time_point now) {
  // A request the interception reports without a network id has no loader known: it is taken for
  // one of the document shown.
  auto made_by = loaders_.find(key);
  LetThrough request{now, grant, false, made_by != loaders_.end() ? made_by->second : document_};
  grants_[key] = grant;
  if (replaced_documents_.contains(request.document)) {
    // The local entry lapses and is dropped, so it never lowers `allowed_wait`.
    lapse_once(request);
    return;
  }
  let_through_[key] = std::move(request);
}

void CaptureRequests::settle(const std::string& key) {
  // Erased before the lookup below, because a request of a replaced document is left only in
  // `grants_`.
  grants_.erase(key);
  auto found = let_through_.find(key);
  if (found == let_through_.end()) return;
  lapse_once(found->second);
  let_through_.erase(found);
}

std::optional<std::uint32_t> CaptureRequests::grant_of(const std::string& key) const {
  auto found = grants_.find(key);
  if (found == grants_.end()) return std::nullopt;
  return found->second;
}

std::chrono::milliseconds CaptureRequests::allowed_wait(std::chrono::milliseconds longest,
                                                        Clock::time_point now) const {
  std::chrono::milliseconds wait = longest;
  // Let through 3,000 ms ago leaves 5,000 ms; 9,000 ms ago gives -1,000 ms, so the result can be
  // negative.
  for (const auto& [key, request] : let_through_)
    wait = std::min(wait, kCaptureRequestLimit -
                              std::chrono::duration_cast<std::chrono::milliseconds>(now - request.since));
  return wait;
}

bool CaptureRequests::quiet(Clock::time_point now) const {
  return pending_.empty() && now - last_activity_ >= kCaptureQuietTime;
}

void CaptureRequests::lapse_once(LetThrough& request) {
  if (request.lapsed) return;
  // Marked before the callback runs, so a nested call for the same entry returns at once.
  request.lapsed = true;
  if (lapse_) lapse_(request.grant);
}

}  // namespace kovra::runtime::web
