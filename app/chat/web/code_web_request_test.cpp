// The check of the service's code-web consent request: each row that binds it to the turn, the
// consent id, the search arguments, the AI's reason, and the prompt the dialog shows.
#include "app/chat/web/code_web_request.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kovra::app {
namespace {

using core::Json;

// The turn that requests are checked against. Its five values repeat what valid_request() writes,
// so changing one side alone makes the passing rows fail with a mismatch.
const CodeWebTurnBinding kTurn{"project-1", "v2.1.abc", "sha256:raw", "openai", "gpt-5"};

// Builds a new request that passes as it stands, so a row alters just the part it is about and no
// change carries over to the next row. The consent_id and the tool call's id are both c-1 because
// the two have to agree.
Json valid_request() {
  return Json{{"authority", "SERVER_CODE_WEB"},
              {"command", "REQUEST_CODE_WEB_CONSENT"},
              {"project_id", "project-1"},
              {"execution_binding", "v2.1.abc"},
              {"raw_intent_hash", "sha256:raw"},
              {"provider", "openai"},
              {"model", "gpt-5"},
              {"consent_id", "c-1"},
              {"tool_call",
               {{"id", "c-1"}, {"name", "Kovra_web_search"}, {"arguments", {{"query", "Q"}, {"limit", 3}}}}},
              {"decision_options", {"Y", "N"}},
              {"code_freshness",
               {{"authority", "SERVER_CODE_WEB"},
                {"schema_version", 2},
                {"uncertainty", "U"},
                {"reason", "OUTDATED_API"}}}};
}

// Three parts of the prompt come from the request: OUTDATED_API becomes the Thai sentence about
// API data, U is the AI's reason and Q the search words. The whole text is compared, so blank
// lines count as well.
TEST(CodeWebConsentRequest, APassingRequestGivesThePromptText) {
  auto prompt = check_code_web_consent_request(valid_request(), kTurn);
  ASSERT_TRUE(prompt) << prompt.error().message;
  EXPECT_EQ(*prompt,
            "AI ขอค้นเว็บเพื่อเขียนโค้ด: ข้อมูล API อาจไม่เป็นปัจจุบัน\n\nเหตุผลจาก AI: U\n\nคำค้น: Q\n\n"
            "Y: อนุญาตให้ค้นเว็บ\nN: เขียนโค้ดต่อโดยไม่ค้นเว็บ");
}

TEST(CodeWebConsentRequest, EachCheckRefusesWithItsMessage) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    std::string_view message;  // empty: passes
  };
  // Declared ahead of the table because two rows capture it by reference and use it later, in the
  // loop.
  const std::string id128(128, 'c');
  // Neighbouring rows mark the limits. A limit of 300 or 2.5 counts as a missing argument, while 4
  // and 0 get the separate code for invalid arguments. A reason of 2000 bytes passes, but one
  // letter followed by 2000 spaces is 2001 bytes and is refused, so the length is measured with
  // the blanks still on.
  const Case cases[] = {
      {"authority", [](Json& r) { r["authority"] = "SERVER_CODE"; }, kConsentMismatch},
      {"other project", [](Json& r) { r["project_id"] = "project-2"; }, kConsentMismatch},
      {"other binding", [](Json& r) { r["execution_binding"] = "v2.1.abd"; }, kConsentMismatch},
      {"other raw intent", [](Json& r) { r["raw_intent_hash"] = "sha256:other"; }, kConsentMismatch},
      {"other model", [](Json& r) { r["model"] = "gpt-4"; }, kConsentMismatch},
      {"other tool", [](Json& r) { r["tool_call"]["name"] = "Kovra_other"; }, kConsentMismatch},
      {"id as number",
       [](Json& r) {
         // Text 7 against number 7: printed, the ids would look alike, and the row holds that
         // their type has to match too.
         r["consent_id"] = "7";
         r["tool_call"]["id"] = 7;
       },
       kConsentMismatch},
      {"null permission", [](Json& r) { r["permission"] = nullptr; }, kConsentMismatch},
      {"options reversed",
       [](Json& r) {
         r["decision_options"] = {"N", "Y"};
       },
       kConsentMismatch},
      {"options lower case",
       [](Json& r) {
         r["decision_options"] = {"y", "n"};
       },
       kConsentMismatch},
      {"third option",
       [](Json& r) {
         r["decision_options"] = {"Y", "N", "M"};
       },
       kConsentMismatch},
      {"version 2.0", [](Json& r) { r["code_freshness"]["schema_version"] = 2.0; }, kConsentMismatch},
      {"no ids",
       [](Json& r) {
         // Both ids change together here and in the next three rows, so they still agree and the
         // outcome depends on the id itself instead of a mismatch.
         r.erase("consent_id");
         r["tool_call"].erase("id");
       },
       kConsentIdMissing},
      {"empty id",
       [](Json& r) {
         r["consent_id"] = "";
         r["tool_call"]["id"] = "";
       },
       kConsentIdMissing},
      {"128-byte id",
       [&](Json& r) {
         r["consent_id"] = id128;
         r["tool_call"]["id"] = id128;
       },
       ""},
      {"129-byte id",
       [&](Json& r) {
         r["consent_id"] = id128 + "c";
         r["tool_call"]["id"] = id128 + "c";
       },
       kConsentIdMissing},
      {"limit 300", [](Json& r) { r["tool_call"]["arguments"]["limit"] = 300; }, kSearchArgumentsMissing},
      {"limit 2.5", [](Json& r) { r["tool_call"]["arguments"]["limit"] = 2.5; }, kSearchArgumentsMissing},
      {"limit 4", [](Json& r) { r["tool_call"]["arguments"]["limit"] = 4; }, "TOOL_ARGUMENTS_INVALID"},
      {"limit 0", [](Json& r) { r["tool_call"]["arguments"]["limit"] = 0; }, "TOOL_ARGUMENTS_INVALID"},
      {"2000-byte reason", [](Json& r) { r["code_freshness"]["uncertainty"] = std::string(2000, 'u'); }, ""},
      {"2001 bytes, blank tail",
       [](Json& r) { r["code_freshness"]["uncertainty"] = "u" + std::string(2000, ' '); },
       kUncertaintyMissing},
      {"blank reason", [](Json& r) { r["code_freshness"]["uncertainty"] = " \n\t "; }, kUncertaintyMissing},
      {"unknown reason", [](Json& r) { r["code_freshness"]["reason"] = "CURIOUS"; }, kReasonUnsupported},
  };
  for (const Case& c : cases) {
    Json request = valid_request();
    c.change(request);
    auto checked = check_code_web_consent_request(request, kTurn);
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << c.what;
      continue;
    }
    // A fatal assertion, since error() may not be called on a result that holds a value; it ends
    // the test, so later rows do not run.
    ASSERT_FALSE(checked) << c.what;
    EXPECT_EQ(checked.error().code, "INVALID_INPUT") << c.what;
    EXPECT_EQ(checked.error().message, c.message) << c.what;
    EXPECT_EQ(checked.error().outcome, "not_sent") << c.what;
  }
}

}  // namespace
}  // namespace kovra::app
