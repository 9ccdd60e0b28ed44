/*
 * Answers decide requests in layers: the default decision of the request's kind, then the script's
 * common members, then those of the current turn, then the members that bind the record to the
 * request. The chosen binding fault is applied at the very end, so it can spoil a value that was
 * just set correctly. A counter shared by copies of the handler picks the turn. The hashing and
 * overlay helpers also serve other fixture routes.
 */
#include "tests/fixture_service/authority.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <utility>

namespace kovra::fixture {
namespace {

// The address the desktop reported first, approved as it was reported.
nlohmann::json open_reported_page(const nlohmann::json& observations) {
  const nlohmann::json* urls = observations.is_object() && observations.contains("reported_urls")
                                   ? &observations["reported_urls"]
                                   : nullptr;
  // A missing, non-array or empty address list is refused, which also keeps the index 0 below
  // within range.
  if (urls == nullptr || !urls->is_array() || urls->empty()) return {{"command", "REFUSE"}};
  return {{"command", "OPEN"}, {"url", (*urls)[0]}};
}

nlohmann::json default_decision(const std::string& kind, const nlohmann::json& observations) {
  if (kind == "preview") return open_reported_page(observations);
  if (kind == "runtime_ui") {
    // The record the runtime panel reads: every action offered, nothing built or run yet, no repair.
    return {{"actions",
             {{"build", true}, {"test", true}, {"run", true}, {"pipeline", true}, {"clear_output", true}}},
            {"built", false},
            {"message", "พร้อม Build/Test/Run"},
            {"steps", {{"build", "idle"}, {"test", "idle"}, {"run", "idle"}}},
            {"project_kind", "UNSUPPORTED"},
            {"repair_required", false},
            {"fix_error", {{"available", false}}}};
  }
  if (kind == "source_check") {
    return {{"command", "SOURCE_CHECK_RESULT"},
            {"status", "PASSED"},
            {"diagnostics", nlohmann::json::array()},
            {"provider_attempts", 0},
            {"build_test_executed", false}};
  }
  if (kind == "proposal") {
    // Bound to the proposal the desktop asked about; the user decides, nothing is applied by itself.
    const bool named = observations.is_object() && observations.contains("proposal_id");
    // Without a proposal_id in the observations the member is present but null.
    return {{"command", "NO_ACTION"},
            {"proposal_id", named ? observations["proposal_id"] : nlohmann::json()}};
  }
  // Must be an object, not null: erasing a member from a null value throws in lay_over_members.
  return nlohmann::json::object();
}

}  // namespace

// The buffer has room for the largest digest, but length limits the loop to the 32 bytes SHA-256
// writes. A byte 0xa5 becomes "a5", and the label has 7 + 64 = 71 characters. Callers that want
// bare hex cut off the first seven.
std::string sha256_label_of(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

// Works on the top level only: a nested object replaces the old one and is not merged into it.
// {"a":1,"b":{"c":2}} changed by {"a":null,"b":{"d":3}} becomes {"b":{"d":3}}. Removing an absent
// member does nothing.
void lay_over_members(nlohmann::json& target, const nlohmann::json& changes) {
  for (const auto& [name, value] : changes.items()) {
    if (value.is_null()) {
      target.erase(name);
    } else {
      target[name] = value;
    }
  }
}

FixtureService::Handler authority_decide(AuthorityScript script) {
  // Held through a shared pointer because an atomic cannot be copied, while the handler that
  // captures it can.
  auto answered = std::make_shared<std::atomic<std::size_t>>(0);
  return [script = std::move(script), answered](const RecordedRequest& request) -> Reply {
    nlohmann::json sent = nlohmann::json::parse(request.body, nullptr, false);
    if (!sent.is_object() || !sent.contains("kind") || !sent["kind"].is_string()) {
      return Reply::json(400, R"({"error":{"code":"INVALID_INPUT","message":"bad decide request"}})");
    }
    if (script.before_reply) script.before_reply(sent);

    nlohmann::json record =
        default_decision(sent["kind"].get<std::string>(), sent.value("observations", nlohmann::json()));
    lay_over_members(record, script.decision);
    if (!script.decisions.empty()) {
      // fetch_add returns the count before this request, so two decisions are used as 0, 1, 1, 1.
      // Rejected requests returned earlier and use up no turn.
      const std::size_t turn = std::min(answered->fetch_add(1), script.decisions.size() - 1);
      lay_over_members(record, script.decisions[turn]);
    }
    // Written after the overlays, so a scripted decision cannot change or remove these members;
    // that takes a binding value.
    record["authority"] = "SERVER_DESKTOP_AUTHORITY";
    record["schema_version"] = 1;
    record["project_id"] = sent.value("project_id", nlohmann::json());
    record["request_id"] = sent.value("request_id", nlohmann::json());
    record["kind"] = sent["kind"];
    // Hashes the bytes as received, because serializing the parsed request again could change
    // white space and key order.
    record["request_hash"] = sha256_label_of(request.body);
    switch (script.binding) {
      case AuthorityBinding::kBound:
        break;
      case AuthorityBinding::kWrongRequestHash:
        record["request_hash"] = sha256_label_of(request.body + " ");
        break;
      case AuthorityBinding::kHashOfPrettyText:
        record["request_hash"] = sha256_label_of(sent.dump(2));
        break;
      case AuthorityBinding::kSchemaVersionFraction:
        // A floating-point value is written as 1.0, so the difference from the integer survives in
        // the JSON text.
        record["schema_version"] = 1.0;
        break;
      case AuthorityBinding::kSchemaVersionText:
        record["schema_version"] = "1";
        break;
      case AuthorityBinding::kWrongAuthority:
        record["authority"] = "SERVER_DESKTOP_WORKFLOW";
        break;
      case AuthorityBinding::kWrongProjectId:
        record["project_id"] = "project-" + std::string(64, '0');
        break;
      case AuthorityBinding::kWrongRequestId:
        record["request_id"] = "00000000-0000-4000-8000-000000000000";
        break;
      case AuthorityBinding::kMissingKind:
        record.erase("kind");
        break;
    }
    return Reply::json(200, record.dump());
  };
}

}  // namespace kovra::fixture
