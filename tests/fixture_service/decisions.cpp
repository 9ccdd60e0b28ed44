/*
 * Answers authority decisions from the observations in the request. The handler picks a builder by
 * the request's kind and passes the resulting members to authority_decide, which makes the reply.
 * Nothing is kept between requests: the page review works out how far it has come from the
 * statuses the desktop reports back, first asking for the page, then for its assets, then giving a
 * verdict.
 */
#include "tests/fixture_service/decisions.hpp"
#include "tests/fixture_service/members.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "app/api/profiles.hpp"
#include "tests/fixture_service/authority.hpp"
#include "tests/fixture_service/run_answers.hpp"

namespace kovra::fixture {
namespace {

using nlohmann::json;

// The GETs a web review may make on the Run's own listeners, and the one the desktop accepts.
constexpr std::string_view kReviewPolicy = "OWNED_GET_AND_HTML_ASSETS_V1";
// Caps both the probes in one answer and the assets judged on a page, so one ASSET answer has room
// for all the unchecked ones.
constexpr std::size_t kMostProbes = 12;

// The page the Run serves: the first address it printed, else its first listener's root.
std::string page_of(const json& observations) {
  // Only the first address is looked at; if it is not a string, the listeners are tried.
  const json reported = member_of(observations, "reported_urls");
  if (reported.is_array() && !reported.empty() && reported[0].is_string())
    return reported[0].get<std::string>();
  const json listeners = member_of(observations, "owned_listeners");
  if (listeners.is_array() && !listeners.empty() && listeners[0].is_string()) {
    return "http://" + listeners[0].get<std::string>() + "/";
  }
  return {};
}

// The address of an asset on the page's origin: "http://host:port" + the asset's own path.
std::string origin_of(const std::string& page) {
  const std::size_t scheme = page.find("://");
  // Searching from 3 characters past the start of "://" skips the scheme's own slashes. A page
  // without a path slash is its own origin.
  const std::size_t slash = scheme == std::string::npos ? std::string::npos : page.find('/', scheme + 3);
  return slash == std::string::npos ? page : page.substr(0, slash);
}

// Returns a pointer into statuses, so the caller must keep that value alive. The loop runs to the
// end, so the last status wins when a url is reported twice.
const json* status_for(const json& statuses, const std::string& url) {
  if (!statuses.is_array()) return nullptr;
  const json* found = nullptr;
  for (const json& status : statuses)
    if (text_of(member_of(status, "url")) == url) found = &status;
  return found;
}

// A complete 204 counts as answered; a 301, or a 200 cut short, does not.
bool answered(const json& status) {
  const json code = member_of(status, "status");
  return member_of(status, "response_complete") == true && code.is_number_integer() &&
         code.get<int>() >= 200 && code.get<int>() < 300;
}

// The root, and a url outside the origin, both come out as "/".
std::string path_of(const std::string& url, const std::string& origin) {
  return url.starts_with(origin) && url.size() > origin.size() ? url.substr(origin.size()) : std::string("/");
}

}  // namespace

json generation_members(const json& observations) {
  const std::string profile = text_of(member_of(observations, "profile"));
  const json asked = member_of(observations, "effort");
  json members = {{"command", "SELECT_GENERATION"}, {"profile", profile}};
  if (asked.is_string()) {
    members["effort"] = asked;
    members["generation_mode"] = "manual";
    return members;
  }
  std::string effort = "high";
  for (const app::ProfileEntry& entry : app::profile_catalogue()) {
    // A profile missing from the catalogue, or listed without efforts, keeps the "high" set above.
    if (entry.id != profile || entry.efforts.empty()) continue;
    const bool offers_high =
        std::ranges::find(entry.efforts, std::string_view("high")) != entry.efforts.end();
    effort = offers_high ? "high" : std::string(entry.efforts.front());
  }
  members["effort"] = effort;
  return members;
}

json preview_members(const json& observations) {
  const std::string page = page_of(observations);
  // A Run that serves no page (a program printing to its output) has nothing to review.
  if (page.empty()) return {{"command", "REFUSE"}};
  const json statuses = member_of(observations, "statuses");
  const json web_check_base = {{"authority", "KOVRA_WEB_REVIEW_AGENT"}, {"provider_attempts", 0}};
  const auto probe = [](std::vector<std::string> urls, const char* purpose) {
    json probes = json::array();
    for (std::string& url : urls) {
      if (probes.size() == kMostProbes) break;
      probes.push_back({{"method", "GET"}, {"purpose", purpose}, {"url", std::move(url)}});
    }
    return json{
        {"command", "PROBE"}, {"policy", kReviewPolicy}, {"probes", std::move(probes)}, {"poll_ms", 50}};
  };
  // Call by call for a page with two assets: no status yet gives a DOCUMENT probe, the page's
  // status gives an ASSET probe for both, and their complete 2xx answers give OPEN with
  // checked_assets 2.
  const json* document = status_for(statuses, page);
  if (document == nullptr) return probe({page}, "DOCUMENT");

  // The page, then every asset it names on its own origin, each answered in full with a 2xx.
  const std::string origin = origin_of(page);
  std::vector<std::string> unchecked;
  json failures = json::array();
  // A missing status means no answer has been reported for the url yet, which is no failure; it is
  // set aside to be asked for.
  const auto judge = [&](const std::string& url, const json* status) {
    if (status == nullptr) {
      unchecked.push_back(url);
    } else if (!answered(*status)) {
      failures.push_back({{"path", path_of(url, origin)},
                          {"code", "HTTP_NOT_OK"},
                          {"message", "หน้าเว็บตอบไม่ครบหรือไม่ใช่ 2xx"},
                          {"http_status", member_of(*status, "status")},
                          {"content_type", member_of(*status, "content_type")}});
    }
  };
  judge(page, document);
  const json assets = member_of(*document, "assets");
  std::size_t asset_count = 0;
  if (assets.is_array()) {
    for (const json& asset : assets) {
      // Assets past the twelfth are neither asked for nor judged, and entries that are not strings
      // do not use up the count.
      if (!asset.is_string() || asset_count == kMostProbes) continue;
      ++asset_count;
      judge(asset.get<std::string>(), status_for(statuses, asset.get<std::string>()));
    }
  }
  // Failures come before unchecked assets: one bad answer ends the review without waiting for the
  // rest.
  if (!failures.empty()) {
    json web_check = web_check_base;
    web_check["status"] = "FAILED";
    web_check["diagnostics"] = std::move(failures);
    return {{"command", "REPORT_WEB"}, {"web_check", std::move(web_check)}};
  }
  if (!unchecked.empty()) return probe(std::move(unchecked), "ASSET");
  json web_check = web_check_base;
  web_check["status"] = "PASSED";
  web_check["checked_assets"] = asset_count;
  web_check["diagnostics"] = json::array();
  return {{"command", "OPEN"}, {"url", page}, {"web_check", std::move(web_check)}};
}

FixtureService::Handler scenario_decisions() {
  return [](const RecordedRequest& request) -> Reply {
    const json sent = json::parse(request.body, nullptr, false);
    const std::string kind = text_of(member_of(sent, "kind"));
    const json observations = member_of(sent, "observations");
    // Another kind leaves this an empty object, which goes to authority_decide as it is.
    json decision = json::object();
    if (kind == "generation") decision = generation_members(observations);
    if (kind == "runtime_ui") decision = runtime_ui_members(observations);
    if (kind == "preview") decision = preview_members(observations);
    return authority_decide({.decision = std::move(decision)})(request);
  };
}

}  // namespace kovra::fixture
