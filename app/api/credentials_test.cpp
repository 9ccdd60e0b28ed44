// Key naming, the provider key type check, the key text rule, fixture keys and key wiping. The
// keyring itself is exercised in tests/credentials against a real Secret Service.
#include "app/api/credentials.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/hash.hpp"

namespace kovra::app {
namespace {

Settings with(std::string origin, std::string profile = "") {
  Settings s = default_settings();
  s.origin = std::move(origin);
  s.profile = std::move(profile);
  return s;
}

TEST(CredentialTarget, NamesOriginHashAndSlot) {
  const Settings s = with("https://api.example.com");
  const std::string digest = core::sha256_hex("https://api.example.com");
  for (std::string_view slot :
       {"kovra", "anthropic", "openai", "zai_general", "openrouter", "deepseek", "zai_coding", "google"}) {
    auto target = credential_target(s, slot);
    ASSERT_TRUE(target.has_value()) << slot;
    EXPECT_EQ(*target, "KovraDesktop:v1:" + digest + ":" + std::string(slot));
    EXPECT_EQ(target->size(), 16u + 64u + 1u + slot.size());
  }
  // Another origin gives other names: keys are bound to one origin.
  EXPECT_NE(*credential_target(with("https://other.example.com"), "kovra"), *credential_target(s, "kovra"));
  for (std::string_view slot : {"", "provider", "Kovra", "OpenAI", "zai"}) {
    auto refused = credential_target(s, slot);
    ASSERT_FALSE(refused.has_value()) << slot;
    EXPECT_EQ(refused.error().code, "INVALID_INPUT");
    EXPECT_EQ(refused.error().message, "Provider ไม่รองรับ");
    EXPECT_EQ(refused.error().outcome, "not_sent");
  }
}

TEST(CredentialTarget, SlotTargetsFollowTheCurrentProfile) {
  const Settings s = with("https://api.example.com", "deepseek-pro");
  EXPECT_EQ(*slot_credential_target(s, Slot::kKovra), *credential_target(s, "kovra"));
  EXPECT_EQ(*slot_credential_target(s, Slot::kProvider), *credential_target(s, "deepseek"));
  auto none = slot_credential_target(with("https://api.example.com"), Slot::kProvider);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "Profile ไม่รองรับ");
  EXPECT_EQ(slot_from_text("kovra"), Slot::kKovra);
  EXPECT_EQ(slot_from_text("provider"), Slot::kProvider);
  EXPECT_EQ(slot_from_text("Provider"), std::nullopt);
  EXPECT_EQ(slot_from_text("openai"), std::nullopt);
}

TEST(ProviderKeyType, ChecksPublishedPrefixesAgainstTheSlot) {
  const std::string mismatch_tail = " แต่บันทึกในช่องผู้ให้บริการอื่น กรุณาใช้ API key ของผู้ให้บริการที่เลือก";
  const std::string token_message =
      "Anthropic โดยตรงต้องใช้ API key จาก Claude Console; token ของ Claude Code ใช้แทนไม่ได้";
  struct Case {
    std::string slot;
    std::string key;
    std::string code;  // empty: accepted
    std::string message;
  };
  const Case cases[] = {
      {"anthropic", "sk-ant-api03-abc", "", ""},
      {"openai", "sk-ant-api03-abc", "PROVIDER_KEY_MISMATCH", "Key นี้เป็นของ Anthropic" + mismatch_tail},
      {"openai", "sk-proj-abc", "", ""},
      {"openai", "sk-svcacct-abc", "", ""},
      {"deepseek", "sk-proj-abc", "PROVIDER_KEY_MISMATCH", "Key นี้เป็นของ OpenAI" + mismatch_tail},
      {"zai_coding", "sk-svcacct-x", "PROVIDER_KEY_MISMATCH", "Key นี้เป็นของ OpenAI" + mismatch_tail},
      {"openrouter", "sk-or-v1-abc", "", ""},
      {"google", "sk-or-v1-abc", "PROVIDER_KEY_MISMATCH", "Key นี้เป็นของ OpenRouter" + mismatch_tail},
      {"google", "AIzaSyabc", "", ""},
      {"openai", "AIza", "PROVIDER_KEY_MISMATCH", "Key นี้เป็นของ Google" + mismatch_tail},  // prefix alone
      {"openai", "AIz", "", ""},     // shorter than the prefix: no owner
      {"openai", "aizaSy", "", ""},  // prefixes are case-sensitive
      {"anthropic", "sk-ant-oat", "PROVIDER_KEY_TYPE_INVALID", token_message},
      {"anthropic", "sk-ant-oat01-abc", "PROVIDER_KEY_TYPE_INVALID", token_message},
      {"openrouter", "sk-ant-oat01-abc", "PROVIDER_KEY_TYPE_INVALID", token_message},
      {"kovra", "sk-ant-oat01-abc", "", ""},  // the Kovra key is never tested
      {"kovra", "sk-proj-abc", "", ""},
      {"deepseek", "sk-abc", "", ""},  // the shared three characters name no owner
      {"zai_general", "sk-an", "", ""},
      {"deepseek", "anything-else", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot + " " + c.key);
    auto got = check_provider_key_type(c.slot, c.key);
    if (c.code.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message;
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code, c.code);
      EXPECT_EQ(got.error().message, c.message);
      EXPECT_EQ(got.error().outcome, "not_sent");
      EXPECT_EQ(got.error().message.find(c.key), std::string::npos);
    }
  }
}

TEST(WriteCredential, RefusesBadKeyTextBeforeTheKeyringIsCalled) {
  const std::string message = "Key ต้องเป็น ASCII ไม่มีช่องว่าง และไม่เกิน 5120 bytes";
  const std::vector<std::string> bad = {"",
                                        "key ",
                                        " key",
                                        "k\tey",
                                        "ke\ny",
                                        "k\x7f"
                                        "ey",
                                        "k\xc3\xa9y",
                                        std::string(5121, 'a')};
  for (const std::string& key : bad) {
    auto got = write_credential("KovraDesktop:v1:test:kovra", core::SecretString(std::string_view(key)));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, "CREDENTIAL_FORMAT");
    EXPECT_EQ(got.error().message, message);
    EXPECT_EQ(got.error().outcome, "not_sent");
  }
}

TEST(LoadRequestKeys, FixtureModeUsesPlaceholdersWithoutTheKeyring) {
  for (bool provider_needed : {false, true}) {
    auto keys = load_request_keys(with("http://127.0.0.1:9"), provider_needed, true);
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(keys->kovra_key.expose(), "fixture-kovra-key-local");
    EXPECT_EQ(keys->provider_key.expose(), "fixture-provider-key-local");
    EXPECT_EQ(keys->kovra_key.size(), 23u);
    EXPECT_EQ(keys->provider_key.size(), 26u);
    EXPECT_TRUE(keys->kovra_key.expose().starts_with(kFixtureKeyPrefix));
    EXPECT_TRUE(keys->provider_key.expose().starts_with(kFixtureKeyPrefix));
  }
}

TEST(WipeKeyFields, WipesKeyStringsAtAnyDepthOnly) {
  core::Json body = core::Json::parse(R"({
    "api_key": "top-secret",
    "nested": {"provider_key": "deep-secret", "keep": "visible"},
    "list": [{"api_key": "in-array"}, [{"provider_key": "in-inner-array"}], "api_key"],
    "number": {"api_key": 42},
    "null": {"provider_key": null},
    "other_key": "stays"
  })");
  wipe_key_fields(body);
  EXPECT_EQ(body["api_key"], "");
  EXPECT_EQ(body["nested"]["provider_key"], "");
  EXPECT_EQ(body["nested"]["keep"], "visible");
  EXPECT_EQ(body["list"][0]["api_key"], "");
  EXPECT_EQ(body["list"][1][0]["provider_key"], "");
  EXPECT_EQ(body["list"][2], "api_key");
  EXPECT_EQ(body["number"]["api_key"], 42);
  EXPECT_TRUE(body["null"]["provider_key"].is_null());
  EXPECT_EQ(body["other_key"], "stays");
}

}  // namespace
}  // namespace kovra::app
