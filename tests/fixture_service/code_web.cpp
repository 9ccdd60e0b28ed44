/*
 * Plays the service's side of web-search rounds over three routes that share one State; a fourth
 * returns fixed search results. The stream handler stores the request, sends "started" and a
 * consent policy, then blocks before its deltas. Meanwhile the poll handler walks the script and
 * binds its answers to the stored request, and the completion handler answers what the application
 * reports. A poll past the script's end, or a failure reported once the script is used up, sets
 * the released flag and wakes the stream. The stream request has to come first, since the polls
 * copy their binding from it.
 */
#include "tests/fixture_service/code_web.hpp"
#include "tests/fixture_service/members.hpp"

#include <chrono>
#include <utility>

namespace kovra::fixture {
namespace {

using nlohmann::json;

json cache_policy() { return {{"max_records", 4}, {"ttl_ms", 7200000}, {"eviction", "OLDEST_FETCHED"}}; }

}  // namespace

// Shared by handlers that overlap in time: the mutex guards the stored request, both counters and
// the released flag. The script is set before the routes are installed and not changed afterwards,
// so the stream handler reads its deltas without the lock. The member functions take no lock
// themselves; the caller must hold it.
struct CodeWebRounds::State {
  CodeWebScript script;
  std::mutex mutex;
  std::condition_variable changed;
  json stream_body;  // the streamed request, as sent
  std::size_t next_poll = 0;
  std::size_t completions = 0;
  bool released = false;  // the stream may send its code

  // n is the poll's number counted from 1, so a first poll asks for "consent-1", which is also the
  // tool call's id.
  json consent_request(std::size_t n) const {
    const json intent = member_of(stream_body, "confirmed_intent");
    const std::string consent_id = "consent-" + std::to_string(n);
    return {{"authority", "SERVER_CODE_WEB"},
            {"command", "REQUEST_CODE_WEB_CONSENT"},
            {"project_id", member_of(stream_body, "project_id")},
            {"execution_binding", member_of(intent, "execution_binding")},
            {"raw_intent_hash", member_of(intent, "raw_intent_hash")},
            {"provider", script.provider},
            {"model", script.model},
            {"consent_id", consent_id},
            {"tool_call",
             {{"id", consent_id},
              {"name", "Kovra_web_search"},
              {"arguments", {{"query", script.query}, {"limit", 3}}}}},
            {"decision_options", {"Y", "N"}},
            {"code_freshness",
             {{"authority", "SERVER_CODE_WEB"},
              {"schema_version", 2},
              {"uncertainty", "ไม่แน่ใจ API cleanup ของ React 19"},
              {"reason", "UNVERIFIED_API"}}}};
  }

  json tool_call(const std::string& consent_id) const {
    json command = web_search_command(stream_body, script);
    command["consent_id"] = consent_id;
    command["user_decision"] = "Y";
    command["code_freshness"] = {{"authority", "SERVER_CODE_WEB"}, {"schema_version", 2}};
    return command;
  }

  // Counts completions of any kind, so evidence ids follow that count and not the number of
  // searches: after one confirmed consent, the first search result gets "evidence-2".
  json complete(const json& completion) {
    ++completions;
    json reply;
    if (completion.contains("consent")) {
      // Anything but "Y" counts as a refusal.
      const bool yes = completion["consent"]["decision"] == "Y";
      reply = {{"authority", "SERVER_CODE_WEB"},
               {"consent_id", completion["consent"]["id"]},
               {"command", yes ? "CONSENT_ACCEPTED" : "CONTINUE_WITHOUT_WEB"}};
    } else if (completion.contains("failure")) {
      reply = {{"authority", "SERVER_CODE_WEB"}, {"command", "STOP"}};
    } else {
      reply = web_evidence_command(member_of(completion, "data"), member_of(completion, "project_id"),
                                   "evidence-" + std::to_string(completions));
    }
    // A reported failure ends the rounds (the application polls no more); any other answer is
    // followed by the application's next poll, which releases the stream once the script is done.
    if (completion.contains("failure") && next_poll >= script.polls.size()) {
      // With scripted polls still left, a failure releases nothing and the next poll gets the
      // script's next answer.
      released = true;
      changed.notify_all();
    }
    return reply;
  }
};

json web_search_command(const json& request_body, const CodeWebScript& script) {
  const json intent = member_of(request_body, "confirmed_intent");
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The claims tie the permission to the request's project, execution binding and intent hash, and
  // to the script's query. It expires 60000 ms, one minute, after issue.
  const json claims = {{"id", script.permission_id},
                       {"authority", "SERVER_WEB_PERMISSION"},
                       {"native_tool", "Kovra_web_search"},
                       {"schema_version", 1},
                       {"purpose", "WEB_TOOL_EXECUTE"},
                       {"project_id", member_of(request_body, "project_id")},
                       {"execution_binding", member_of(intent, "execution_binding")},
                       {"raw_intent_hash", member_of(intent, "raw_intent_hash")},
                       {"request", {{"action", "SEARCH"}, {"query", script.query}}},
                       {"allowed_network", "PUBLIC_HTTPS_ONLY"},
                       {"max_search_requests", 1},
                       {"max_sources", 3},
                       {"provider", script.provider},
                       {"model", script.model},
                       {"issued_at_ms", now},
                       {"expires_at_ms", now + 60000}};
  return {{"authority", "SERVER_NATIVE_TOOL"},
          {"command", "INVOKE_NATIVE_TOOL"},
          {"network", "PUBLIC_HTTPS_ONLY"},
          {"timeout_seconds", 8},
          {"max_response_bytes", 1048576},
          {"automatic_retry", false},
          {"tool_call",
           {{"id", script.permission_id},
            {"name", "Kovra_web_search"},
            {"arguments", {{"query", script.query}, {"limit", 3}}}}},
          {"permission", {{"signature", "fixture-signature"}, {"claims", claims}}}};
}

json web_evidence_command(const json& data, const json& project_id, const std::string& evidence_id) {
  json selected = json::array();
  // A fragment must be an object with an "id", since operator[] on a const json may not be used
  // for a missing key.
  for (const json& fragment : member_of(data, "fragments")) selected.push_back(fragment["id"]);
  return {{"command", "CACHE_LOCAL_WEB_EVIDENCE"},
          {"receipt",
           {{"claims",
             {{"id", evidence_id},
              {"authority", "SERVER_WEB_EVIDENCE"},
              {"project_id", project_id},
              {"cache_policy", cache_policy()}}}}},
          {"selection", {{"claims", {{"project_id", project_id}, {"selected_fragments", selected}}}}}};
}

Reply web_search_results() {
  json results = json::array();
  // Five results are two more than the limit of 3 in the tool call. The fixed zero in the date
  // suits one-digit numbers, so the count cannot pass 9 as written.
  for (int i = 1; i <= 5; ++i) {
    results.push_back({{"title", "React docs " + std::to_string(i)},
                       {"link", "https://react.dev/reference/" + std::to_string(i)},
                       {"content", "useEffect cleanup runs before the next effect " + std::to_string(i)},
                       {"publish_date", "2026-01-0" + std::to_string(i)}});
  }
  return Reply::json(200, json{{"search_result", results}}.dump());
}

CodeWebRounds::CodeWebRounds(CodeWebScript script) : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
}

void CodeWebRounds::install(FixtureService& service) {
  // The handlers copy the shared pointer, so the state outlives this object for as long as a route
  // holds it.
  std::shared_ptr<State> state = state_;
  service.route(std::string("/v1/chat/completions/stream"), [state](const RecordedRequest& request) {
    const json sent = json::parse(request.body, nullptr, false);
    json consent;
    {
      std::lock_guard lock(state->mutex);
      // A new stream starts the rounds over. Without the reset, a second stream would find the
      // flag already set and the polls used up, and would send its code at once.
      state->stream_body = sent;
      state->next_poll = 0;
      state->completions = 0;
      state->released = false;
      const json intent = member_of(sent, "confirmed_intent");
      consent = {{"authority", "SERVER_CODE_WEB"},
                 {"schema_version", 2},
                 {"command", "REQUEST_USER_CONSENT"},
                 {"mode", "NO_TOTAL_TIMEOUT"},
                 {"reason", "AWAITING_USER_CODE_WEB_CONSENT"},
                 {"native_tool", "Kovra_web_search"},
                 {"execution_binding", member_of(intent, "execution_binding")},
                 {"client_request_id", member_of(sent, "client_request_id")},
                 {"project_id", member_of(sent, "project_id")}};
    }
    std::vector<Step> steps;
    steps.push_back(Step::data(sse_event("started", "{}")));
    steps.push_back(Step::data(sse_event("code_policy", consent.dump())));
    steps.push_back(Step::reached([state] {
      std::unique_lock lock(state->mutex);
      // Waiting gives up the mutex, so polls and completions can get in. The predicate also covers
      // a release that came before the wait began. The result is not looked at: after 60 seconds
      // the code goes out even if nothing released it.
      state->changed.wait_for(lock, std::chrono::seconds(60), [&] { return state->released; });
    }));
    std::string answer;
    for (const std::string& delta : state->script.deltas) {
      steps.push_back(Step::data(sse_delta(delta)));
      answer += delta;
    }
    steps.push_back(Step::data(sse_result(200, json{{"answer", answer}, {"server_error", nullptr}}.dump())));
    return Reply::sse(std::move(steps));
  });
  service.route(std::string(kCodeWebPollRoute), [state](const RecordedRequest&) {
    std::lock_guard lock(state->mutex);
    if (state->next_poll >= state->script.polls.size()) {
      // The application polls again only once it has acted on the last completion's answer (its
      // progress sent): the stream may end now without cutting that short.
      state->released = true;
      state->changed.notify_all();
      // next_poll stays where it is, so later polls of this stream end up here too and get no
      // response head.
      Reply held;
      held.hang_before_head = true;
      return held;
    }
    // The counter moves on before use, making n 1-based: with the polls {kConsent, kToolCall}, n =
    // 1 asks for "consent-1" and n = 2 sends a tool call resting on "consent-1". A tool call must
    // therefore directly follow a consent in the script.
    const std::size_t n = ++state->next_poll;
    const bool consent = state->script.polls[n - 1] == CodeWebScript::Poll::kConsent;
    // A tool call rests on the consent asked just before it.
    const json answer =
        consent ? state->consent_request(n) : state->tool_call("consent-" + std::to_string(n - 1));
    return Reply::json(200, answer.dump());
  });
  service.route(std::string(kCodeWebCompleteRoute), [state](const RecordedRequest& request) {
    const json completion = json::parse(request.body, nullptr, false);
    std::lock_guard lock(state->mutex);
    return Reply::json(200, state->complete(completion).dump());
  });
  service.reply(std::string(kWebSearchProviderRoute), web_search_results());
}

}  // namespace kovra::fixture
