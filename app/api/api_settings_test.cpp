// Connection settings: reading rules, validation with the slot upgrades, the file form, and the
// save with its one-time backups. Profile catalogue lookups are at the end.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/api/api.hpp"
#include "platform/process/owner_tag.hpp"

namespace kovra::app {
namespace {

namespace fs = std::filesystem;

using Slots = std::vector<std::string>;

// Position matters: when a shorter list is upgraded, each added place takes the id found at that
// index here, for example "openrouter" at index 3. The list is spelled out rather than taken from
// the program, so a change of the program's defaults makes these tests fail.
const Slots kDefaultSlots = {"anthropic", "openai",     "zai_general", "openrouter",
                             "deepseek",  "zai_coding", "google"};

// Leaving out the mode gives an absent value, which is not the same as an empty string: validation
// accepts the first and refuses the second.
Settings make(std::string origin, std::string profile, std::string effort, Slots slots,
              std::optional<std::string> mode = std::nullopt) {
  return Settings{std::move(origin), std::move(profile), std::move(effort), std::move(slots),
                  std::move(mode)};
}

// Each test works in its own new directory. SetUp does not create the settings folder, so a test
// that places an old file must create the folder first, while the private-folder test relies on it
// being absent.
class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/kovra-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Binary mode keeps every byte for exact comparison. A file that cannot be opened reads as an
  // empty string.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The unnamed stream closes at the end of the statement, so the bytes are in the file before the
  // next call looks at it. Old content is truncated, and parent folders are not created.
  static void write(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // stat follows links, so for a linked settings file this is the mode of the target. The mask
  // drops the file type bits: 0100600 becomes 0600.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    // An ASSERT would need a function returning void. If the call fails, the zeroed struct makes
    // the result 0, which matches none of the expected modes.
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // Hidden names are listed too, so comparing the whole set also shows a temporary file left
  // behind. The folder must exist, or the iterator throws.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder())) out.insert(e.path().filename().string());
    return out;
  }
  fs::path folder() const { return root_ / "config" / "com.kovra.desktop"; }
  fs::path settings_path() const { return folder() / "connection.json"; }

  fs::path root_;
};

// Reading checks shape only. A list of three slots comes back exactly as written, because the
// upgrade to seven belongs to validation. The array form is positional: origin, profile, effort,
// then optionally slots and mode, so three to five elements are accepted.
TEST(SettingsReading, AcceptsTheObjectAndArrayFormsAndRefusesEverythingElse) {
  struct Case {
    std::string text;
    std::optional<Settings> expected;  // nothing: refused
  };
  // The three required members without braces, so that a row can append more members or put bytes
  // before or after the object.
  const std::string o = R"("origin":"https://a.example","profile":"zai","effort":"low")";
  // Null is treated differently by the two optional members: a null generationMode equals a
  // missing one, while a null providerSlots is refused. In the row with the NUL, the explicit
  // length 4 keeps the bytes after it; without it the string would end at the brace and be valid.
  const Case cases[] = {
      {"{" + o + "}", make("https://a.example", "zai", "low", kDefaultSlots)},
      {"{" + o + R"(,"providerSlots":["openai","","google"],"generationMode":"manual"})",
       make("https://a.example", "zai", "low", {"openai", "", "google"}, "manual")},
      {"{" + o + R"(,"generationMode":null})", make("https://a.example", "zai", "low", kDefaultSlots)},
      {"{" + o + "} \t\r\n", make("https://a.example", "zai", "low", kDefaultSlots)},
      {R"(["https://a.example","zai","low"])", make("https://a.example", "zai", "low", kDefaultSlots)},
      {R"(["https://a.example","","",["openai"]])", make("https://a.example", "", "", {"openai"})},
      {R"(["https://a.example","","",[],"manual"])", make("https://a.example", "", "", {}, "manual")},
      {R"(["https://a.example","","",[],null])", make("https://a.example", "", "", {})},
      {R"(["https://a.example",""])", std::nullopt},                              // too short
      {R"(["https://a.example","","",[],null,1])", std::nullopt},                 // more than five
      {"\xEF\xBB\xBF{" + o + "}", std::nullopt},                                  // byte-order mark
      {R"({"origin":"x","origin":"y","profile":"","effort":""})", std::nullopt},  // repeated member
      {"{" + o + R"(,"theme":"dark"})", std::nullopt},                            // unknown member
      {R"({"origin":"https://a.example","profile":""})", std::nullopt},           // effort missing
      {R"({"origin":1,"profile":"","effort":""})", std::nullopt},
      {"{" + o + R"(,"providerSlots":"openai"})", std::nullopt},
      {"{" + o + R"(,"providerSlots":null})", std::nullopt},
      {"{" + o + R"(,"providerSlots":["openai",7]})", std::nullopt},
      {"{" + o + R"(,"generationMode":1})", std::nullopt},
      {"{" + o + "} x", std::nullopt},  // text after the value
      {"{" + o + "}{}", std::nullopt},
      {"\"https://a.example\"", std::nullopt},
      {"", std::nullopt},
      {R"(["https://a.example","","",[],null,1e400])", std::nullopt},  // no double holds it
      {"{" + o + R"(,"x":-1e309})", std::nullopt},
      {"{" + o + std::string("}\0{}", 4), std::nullopt},  // NUL then text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_settings_file(c.text);
    // This has to stop the row on a mismatch, because the comparison below dereferences both
    // optionals.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    }
  }
}

// Lists of 3, 4 or 6 slots are filled up to 7, and other lengths except 7 are refused. An added
// place gets its default provider unless the list already names it, and then stays empty. With
// {"deepseek","openai","anthropic","zai_general"}, index 4 would be "deepseek", which is taken, so
// it becomes ""; indexes 5 and 6 become "zai_coding" and "google".
TEST(SettingsValidation, UpgradesOlderSlotListsAndChecksEveryRule) {
  struct Case {
    Settings input;
    std::optional<Slots> slots;  // the upgraded list when accepted
    std::string error;           // the message when refused
  };
  const std::string origin = "https://a.example";
  // Empty slots may repeat, but a provider may appear once, and ids are case-sensitive. Profile
  // and effort are checked as a pair: an empty profile goes only with an empty effort, and a named
  // profile needs an effort from its own list, so "high" suits "claude" but not "zai-flash-47".
  const Case cases[] = {
      {make(origin, "", "", {"anthropic", "openai", "zai_general"}),
       Slots{"anthropic", "openai", "zai_general", "openrouter", "deepseek", "zai_coding", "google"}, ""},
      {make(origin, "", "", {"openrouter", "", ""}),
       Slots{"openrouter", "", "", "", "deepseek", "zai_coding", "google"}, ""},
      {make(origin, "", "", {"deepseek", "openai", "anthropic", "zai_general"}),
       Slots{"deepseek", "openai", "anthropic", "zai_general", "", "zai_coding", "google"}, ""},
      {make(origin, "", "", {"zai_coding", "", "", ""}),
       Slots{"zai_coding", "", "", "", "deepseek", "", "google"}, ""},
      {make(origin, "", "", {"google", "", "", "", "", ""}), Slots{"google", "", "", "", "", "", ""}, ""},
      {make(origin, "", "", {"", "", "", "", "", "", ""}), Slots{"", "", "", "", "", "", ""}, ""},
      {make(origin, "", "", {"", "", "", "", ""}), std::nullopt, "Provider slots ไม่ถูกต้อง"},
      {make(origin, "", "", Slots(8, "")), std::nullopt, "Provider slots ไม่ถูกต้อง"},
      {make(origin, "", "", {}), std::nullopt, "Provider slots ไม่ถูกต้อง"},
      {make(origin, "", "", {"openai", "openai", "", "", "", "", ""}), std::nullopt,
       "Provider slots ไม่ถูกต้อง"},
      {make(origin, "", "", {"OpenAI", "", "", "", "", "", ""}), std::nullopt, "Provider slots ไม่ถูกต้อง"},
      {make(origin, "", "", {"kovra", "", "", "", "", "", ""}), std::nullopt, "Provider slots ไม่ถูกต้อง"},
      {make(origin, "", "", kDefaultSlots, "manual"), kDefaultSlots, ""},
      {make(origin, "", "", kDefaultSlots, "auto"), std::nullopt, "Server generation mode ไม่ถูกต้อง"},
      {make(origin, "", "", kDefaultSlots, ""), std::nullopt, "Server generation mode ไม่ถูกต้อง"},
      {make(origin, "claude", "max", kDefaultSlots), kDefaultSlots, ""},
      {make(origin, "zai-flash-47", "auto", kDefaultSlots), kDefaultSlots, ""},
      {make(origin, "", "high", kDefaultSlots), std::nullopt, "Profile ไม่รองรับ"},
      {make(origin, "Claude", "high", kDefaultSlots), std::nullopt, "Profile ไม่รองรับ"},
      {make(origin, "claude", "", kDefaultSlots), std::nullopt, "Effort ไม่อยู่ใน profile"},
      {make(origin, "claude", "High", kDefaultSlots), std::nullopt, "Effort ไม่อยู่ใน profile"},
      {make(origin, "zai-flash-47", "high", kDefaultSlots), std::nullopt, "Effort ไม่อยู่ใน profile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input.provider_slots) + " " + c.input.profile + "/" +
                 c.input.effort);
    auto got = validate_generation_settings(c.input);
    // The message is streamed so that an unexpected refusal names the rule that caused it.
    ASSERT_EQ(got.has_value(), c.slots.has_value()) << (got ? "" : got.error().message);
    if (got) {
      EXPECT_EQ(got->provider_slots, *c.slots);
      // Only the slot list is upgraded here; profile, effort and mode must come back as they were
      // given.
      EXPECT_EQ(got->profile, c.input.profile);
      EXPECT_EQ(got->effort, c.input.effort);
      EXPECT_EQ(got->generation_mode, c.input.generation_mode);
    } else {
      EXPECT_EQ(got.error().code, "INVALID_INPUT");
      EXPECT_EQ(got.error().message, c.error);
      // The refusal is made locally, before any request, so the error carries neither a status nor
      // a body.
      EXPECT_EQ(got.error().outcome, "not_sent");
      EXPECT_FALSE(got.error().status.has_value());
      EXPECT_FALSE(got.error().body.has_value());
    }
  }
}

// Normalizing lowers the case of scheme and host and drops both the default port 443 and the
// trailing slash. Plain http passes for the loopback address, which keeps its port 8080, and is
// refused for another host.
TEST(SettingsValidation, NormalizesTheOriginOrReturnsTheOriginRulesError) {
  auto upper = validate_generation_settings(make("HTTPS://API.Example.COM:443/", "", "", kDefaultSlots));
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(upper->origin, "https://api.example.com");
  auto loopback = validate_generation_settings(make("http://127.0.0.1:8080", "", "", kDefaultSlots));
  ASSERT_TRUE(loopback.has_value());
  EXPECT_EQ(loopback->origin, "http://127.0.0.1:8080");
  auto plain = validate_generation_settings(make("http://example.com", "", "", kDefaultSlots));
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().code, "INVALID_ORIGIN");
  // The slot and mode rules run before the origin rule.
  auto both = validate_generation_settings(make("http://example.com", "", "", {"x"}));
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message, "Provider slots ไม่ถูกต้อง");
}

// The form has two-space indents, one slot per line and no newline after the last brace. The quote
// inside a slot shows that strings are escaped, and also that the writer does not check slot
// names: that is left to validation.
TEST(SettingsFile, WritesTheIndentedFormByteForByte) {
  const Settings with_mode = make("https://a.example", "zai", "low", {"anthropic", "", "g\"x"}, "manual");
  EXPECT_EQ(settings_to_file_text(with_mode),
            "{\n"
            "  \"origin\": \"https://a.example\",\n"
            "  \"profile\": \"zai\",\n"
            "  \"effort\": \"low\",\n"
            "  \"providerSlots\": [\n"
            "    \"anthropic\",\n"
            "    \"\",\n"
            "    \"g\\\"x\"\n"
            "  ],\n"
            "  \"generationMode\": \"manual\"\n"
            "}");
  const Settings defaults = default_settings();
  const std::string text = settings_to_file_text(defaults);
  // A missing mode is left out instead of written as null. The difference matters to a later save,
  // whose backup rule counts a null member as present.
  EXPECT_EQ(text.find("generationMode"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  auto round = parse_settings_file(text);
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(*round, defaults);
  // The compact form must keep the same member order as the file form.
  EXPECT_EQ(
      core::compact(settings_to_json(with_mode)),
      R"({"origin":"https://a.example","profile":"zai","effort":"low","providerSlots":["anthropic","","g\"x"],)"
      R"("generationMode":"manual"})");
}

TEST(SettingsDefaults, UseAnUnreachableHttpsOriginAndTheDefaultSlots) {
  const Settings d = default_settings();
  // The .invalid top-level domain is reserved and never resolves, so settings nobody has filled in
  // cannot reach a real server.
  EXPECT_EQ(d.origin, "https://api.kovra.invalid");
  EXPECT_EQ(d.provider_slots, kDefaultSlots);
  EXPECT_TRUE(d.profile.empty() && d.effort.empty() && !d.generation_mode);
  // The default passes the origin rule unchanged.
  auto valid = validate_generation_settings(d);
  ASSERT_TRUE(valid.has_value());
  // Equality holds because the list already has seven slots, so the upgrade adds nothing, and the
  // origin is already in its normalized form.
  EXPECT_EQ(*valid, d);
}

// A start reads the file and then validates it, and a failure in either step gives the defaults
// with no error for the caller. In the first row the trailing slash goes and three slots become
// seven, but only in memory: the file is rewritten by a save, not by a start.
TEST_F(TempFolder, StartReadingFallsBackToDefaultsSilentlyAndLeavesTheFileAlone) {
  fs::create_directories(folder());
  struct Case {
    std::string bytes;
    std::optional<Settings> expected;  // nothing: the defaults
  };
  const Case cases[] = {
      {R"({"origin":"https://a.example/","profile":"","effort":"","providerSlots":["anthropic","openai","zai_general"]})",
       make("https://a.example", "", "", kDefaultSlots)},
      {R"({"origin":"https://a.example","profile":"","effort":"","providerSlots":["","","","",""]})",
       std::nullopt},
      {R"({"origin":"https://a.example","profile":"","effort":"","providerSlots":[]})", std::nullopt},
      {R"({"origin":"https://a.example","profile":"","effort":"","theme":"dark"})", std::nullopt},
      {R"({"origin":"http://example.com","profile":"","effort":""})", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    write(settings_path(), c.bytes);
    EXPECT_EQ(read_settings_at_start(settings_path()), c.expected.value_or(default_settings()));
    // Checked after refused files as well, so content that did not load is still there for the
    // next save to back up.
    EXPECT_EQ(read(settings_path()), c.bytes);
  }
  // A missing file and a missing path are ordinary cases that give the defaults, and reading must
  // not create the file.
  fs::remove(settings_path());
  EXPECT_EQ(read_settings_at_start(settings_path()), default_settings());
  EXPECT_EQ(read_settings_at_start(std::nullopt), default_settings());
  EXPECT_FALSE(fs::exists(settings_path()));
}

// Nothing exists below the root at this point, so the save has to create both folder levels, each
// with mode 0700.
TEST_F(TempFolder, SaveCreatesPrivateFolderAndFile) {
  const Settings s = make("https://a.example", "claude", "high", kDefaultSlots);
  ASSERT_TRUE(write_connection_settings(settings_path(), s).has_value());
  EXPECT_EQ(read(settings_path()), settings_to_file_text(s));
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(root_ / "config"), 0700u);
  EXPECT_EQ(mode_of(settings_path()), 0600u);
  // With no older file there is nothing to back up, and the temporary file of the save must be
  // gone.
  EXPECT_EQ(names(), std::set<std::string>{"connection.json"});
}

// Stands for "connection.not-loaded-<16 hex>.json" in the tables below.
const std::string kNotLoaded = "<not-loaded>";

// The slot count picks the backup name before validity is looked at: "a","b","c","d" are not
// providers, yet four slots give the pre-models name. Three slots, or no list at all, give the
// pre-openrouter name only when generationMode is absent. Seven valid slots need no backup, and
// other content that does not load is kept under a not-loaded name.
TEST_F(TempFolder, SaveBacksUpAnOlderFileOncePerName) {
  struct Case {
    std::string old_bytes;
    std::optional<std::string> backup;  // the backup name, or nothing when none is made
  };
  // Has no slot list, so each row decides whether the member is missing, short, full or of the
  // wrong type.
  const std::string head = R"("origin":"https://a.example","profile":"","effort":"")";
  // The full valid list, so that in the rows using it the profile or the mode is the only reason
  // the file does not load.
  const std::string seven =
      R"("providerSlots":["anthropic","openai","zai_general","openrouter","deepseek","zai_coding","google"])";
  const Case cases[] = {
      {"{" + head + R"(,"providerSlots":["anthropic","openai","zai_general"]})", "pre-openrouter-v136.json"},
      {"{" + head + "}", "pre-openrouter-v136.json"},
      {R"(["https://a.example","",""])", "pre-openrouter-v136.json"},
      {"{" + head + R"(,"generationMode":null})", std::nullopt},  // a null member counts as present
      {"{" + head + R"(,"providerSlots":["anthropic","openai","zai_general"],"generationMode":"manual"})",
       std::nullopt},
      {"{" + head + R"(,"providerSlots":["a","b","c","d"]})", "pre-models-v185.json"},
      {"{" + head + R"(,"providerSlots":["a","b","c","d"],"generationMode":"manual"})",
       "pre-models-v185.json"},
      {"{" + head + R"(,"providerSlots":["a","b","c","d","e","f"]})", "pre-google-v196.json"},
      {"{" + head + R"(,"providerSlots":["","","","","","",""]})", std::nullopt},
      // Files that did not load as they are: each is kept before it is replaced.
      {"{" + head + R"(,"providerSlots":["a","b","c","d","e"]})", kNotLoaded},
      {"{" + head +
           R"(,"providerSlots":["anthropic","openai","zai_general","openrouter","deepseek","zai_coding","google","x"]})",
       kNotLoaded},
      {R"({"origin":"https://a.example","profile":"claude-next","effort":"high",)" + seven + "}",
       kNotLoaded},  // a profile of a newer version
      {R"({"origin":"https://a.example","profile":"","effort":"",)" + seven + R"(,"generationMode":"auto"})",
       kNotLoaded},
      {"{" + head + R"(,"providerSlots":"x"})", kNotLoaded},  // fails the reading rules
      {"{" + head + R"(,"theme":"dark"})", kNotLoaded},       // fails the reading rules
      {"{" + head + R"(,"origin":"x"})", kNotLoaded},         // a repeated member
      {"\xEF\xBB\xBF{" + head + "}", kNotLoaded},
      {"garbage", kNotLoaded},
      {"", std::nullopt},  // nothing to keep
  };
  // The origin differs from that of the old files, so new content cannot be mistaken for old
  // content.
  const Settings next = make("https://b.example", "", "", kDefaultSlots);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.old_bytes);
    // Each row needs an empty folder, because a backup left by an earlier row with the same name
    // would not be replaced.
    fs::remove_all(folder());
    fs::create_directories(folder());
    write(settings_path(), c.old_bytes);
    ASSERT_TRUE(write_connection_settings(settings_path(), next).has_value());
    EXPECT_EQ(read(settings_path()), settings_to_file_text(next));
    std::set<std::string> expected_names{"connection.json"};
    if (c.backup) {
      std::string name = *c.backup;
      if (name == kNotLoaded) {
        // The hex part of the name is not known beforehand, so the file is found by prefix and
        // suffix. If none matches, name keeps the placeholder and the assertion below fails.
        for (const std::string& n : names()) {
          if (n.starts_with("connection.not-loaded-") && n.ends_with(".json")) name = n;
        }
        ASSERT_NE(name, kNotLoaded) << "no backup of the file that did not load";
      }
      expected_names.insert(name);
      EXPECT_EQ(read(folder() / name), c.old_bytes);
      // The old file was written with the default permissions of the test process; its backup must
      // be private regardless.
      EXPECT_EQ(mode_of(folder() / name), 0600u);
    }
    // Comparing the whole set also catches a second backup under another name or a leftover
    // temporary file.
    EXPECT_EQ(names(), expected_names);
    // The file the save wrote loads as it is: the next save keeps nothing more.
    ASSERT_TRUE(write_connection_settings(settings_path(), next).has_value());
    EXPECT_EQ(names(), expected_names);
  }
}

// Six slots lead to the pre-google name, which is already taken. The file there stays, and the
// save goes on instead of failing or choosing another name.
TEST_F(TempFolder, ExistingBackupIsNeverReplaced) {
  fs::create_directories(folder());
  // Not a settings text, so any overwrite by the save would show.
  write(folder() / "pre-google-v196.json", "first backup");
  const std::string six =
      R"({"origin":"https://a.example","profile":"","effort":"","providerSlots":["a","b","c","d","e","f"]})";
  write(settings_path(), six);
  const Settings next = make("https://b.example", "", "", kDefaultSlots);
  ASSERT_TRUE(write_connection_settings(settings_path(), next).has_value());
  EXPECT_EQ(read(folder() / "pre-google-v196.json"), "first backup");
  EXPECT_EQ(read(settings_path()), settings_to_file_text(next));
}

TEST_F(TempFolder, OldFileOverTheLimitIsMovedAsideAndTheSaveGoesOn) {
  fs::create_directories(folder());
  // With neither slots nor a mode, this file gets an ordinary pre-openrouter backup as long as its
  // size is within the limit.
  const std::string old = R"({"origin":"https://a.example","profile":"","effort":""})";
  const Settings next = make("https://b.example", "", "", kDefaultSlots);
  // Trailing white space keeps the old file a valid settings text at any size.
  const std::string at_limit = old + std::string(65536 - old.size(), ' ');
  write(settings_path(), at_limit);
  auto saved = write_connection_settings(settings_path(), next);
  ASSERT_TRUE(saved.has_value());
  // An ordinary backup is silent; a notice is given only when the old file was moved aside.
  EXPECT_EQ(saved->notice, std::nullopt);
  EXPECT_EQ(read(folder() / "pre-openrouter-v136.json"), at_limit);

  // Without this removal the earlier backup would still be in the folder, and the exact set of
  // names checked below would not hold.
  fs::remove(folder() / "pre-openrouter-v136.json");
  const std::string over = at_limit + " ";
  write(settings_path(), over);
  struct stat before {};
  // The inode number is taken before the save because a rename keeps it, while a copy would get a
  // new one.
  ASSERT_EQ(::stat(settings_path().c_str(), &before), 0);
  saved = write_connection_settings(settings_path(), next);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ(read(settings_path()), settings_to_file_text(next));
  std::string moved;
  for (const std::string& n : names()) {
    if (n.starts_with("connection.too-large-") && n.ends_with(".json")) moved = n;
  }
  ASSERT_FALSE(moved.empty());
  // Just two files: the oversized one was moved and did not also get a pre-openrouter copy.
  EXPECT_EQ(names(), (std::set<std::string>{"connection.json", moved}));
  EXPECT_EQ(read(folder() / moved), over);
  struct stat after {};
  ASSERT_EQ(::stat((folder() / moved).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "moved by a rename, not copied";
  // The notice contains the generated name, so the user can find the old file.
  EXPECT_EQ(saved->notice, "Settings เดิมเกินขอบเขต ย้ายไปเก็บเป็น " + moved + " แล้ว และบันทึก settings ใหม่แทน");

  // Said once: the next save has nothing to move.
  saved = write_connection_settings(settings_path(), next);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->notice, std::nullopt);

  // backup_old_settings itself still never copies such a file.
  write(settings_path(), over);
  // Called directly, the backup step returns an error for an oversized file. Moving the file aside
  // is therefore the work of write_connection_settings, and other callers must expect this
  // refusal.
  auto refused = backup_old_settings(settings_path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Settings เดิมเกินขอบเขต ยังไม่เขียนทับ");
}

TEST_F(TempFolder, ALinkedSettingsFileStaysALinkAndItsTargetGetsTheSettings) {
  // A dotfile manager's layout: the settings folder holds links into a repository elsewhere.
  const fs::path dotfiles = root_ / "dotfiles" / "kovra";
  fs::create_directories(dotfiles);
  fs::create_directories(folder());
  // Seven valid slots, so the old file loads as it is and no backup is due; the rows look only at
  // how links are handled.
  const std::string old =
      R"({"origin":"https://a.example","profile":"","effort":"","providerSlots":["anthropic","openai","zai_general","openrouter","deepseek","zai_coding","google"]})";
  const Settings next = make("https://b.example", "", "", kDefaultSlots);
  struct Case {
    std::string name;
    // The link at the settings path must come last in each row, because the check after the save
    // compares it with links.back().
    std::vector<std::pair<fs::path, fs::path>> links;  // link -> what it points to, made in order
    fs::path target;                                   // the file that must receive the settings
    bool target_exists;
  };
  // A relative link starts from the folder that holds it, not from the working directory. From
  // config/com.kovra.desktop, "../../dotfiles/kovra" climbs two levels to the root and then goes
  // down into dotfiles. In the dangling row the target's folder exists but the target does not, so
  // the save has to create the file.
  const Case cases[] = {
      {"absolute link",
       {{settings_path(), dotfiles / "connection.json"}},
       dotfiles / "connection.json",
       true},
      {"relative link",
       {{settings_path(), "../../dotfiles/kovra/connection.json"}},
       dotfiles / "connection.json",
       true},
      {"chain of two links",
       {{dotfiles / "current.json", "connection.json"}, {settings_path(), dotfiles / "current.json"}},
       dotfiles / "connection.json",
       true},
      {"dangling link",
       {{settings_path(), dotfiles / "connection.json"}},
       dotfiles / "connection.json",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::remove_all(dotfiles);
    fs::create_directories(folder());
    fs::create_directories(dotfiles);
    if (c.target_exists) write(c.target, old);
    for (const auto& [link, points_to] : c.links) fs::create_symlink(points_to, link);
    // Leftovers of a writer killed between its temporary file and the rename (no process has an id
    // above the kernel's limit), and the temporary file of a writer still at work (this process).
    const std::string leftover = ".connection.json.tmp-999999999-1-0123456789abcdef";
    // Carries the tag of this running process, so the cleanup must see its owner as alive and
    // leave the file.
    const std::string in_use =
        ".connection.json.tmp-" + platform::process::own_process_tag() + "-0123456789abcdef";
    // These lie beside the target and not beside the link, because that is where the save cleans
    // up. The third name has no owner tag in the expected form, so it must be left alone.
    write(dotfiles / leftover, "torn");
    write(dotfiles / in_use, "being written");
    write(dotfiles / ".connection.json.tmp-notours", "kept");

    auto saved = write_connection_settings(settings_path(), next);
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    // is_symlink looks at the path itself. A save that renamed its new file onto the settings path
    // would have replaced the link with a regular file.
    ASSERT_TRUE(fs::is_symlink(settings_path()));
    EXPECT_EQ(fs::read_symlink(settings_path()), c.links.back().second);
    EXPECT_EQ(read(c.target), settings_to_file_text(next));
    EXPECT_EQ(read(settings_path()), settings_to_file_text(next));
    // The target was created with default permissions, or not at all, and must end up private in
    // both cases.
    EXPECT_EQ(mode_of(c.target), 0600u);
    EXPECT_FALSE(fs::exists(dotfiles / leftover));
    EXPECT_EQ(read(dotfiles / in_use), "being written");
    EXPECT_EQ(read(dotfiles / ".connection.json.tmp-notours"), "kept");
    // The next start reads the settings through the link.
    EXPECT_EQ(read_settings_at_start(settings_path()), next);
  }
}

// The failures come from the shape of the path and from file types, not from permissions, so they
// also occur when the tests run as root.
TEST_F(TempFolder, SaveReportsPathAndFolderFailures) {
  const Settings s = default_settings();
  // A bare file name has no parent folder, which is refused as a bad path and has its own message.
  auto no_parent = write_connection_settings("connection.json", s);
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_EQ(no_parent.error().message, "Settings path ไม่ถูกต้อง");

  // A regular file stands where a folder is needed, so the folder cannot be created.
  write(root_ / "plainfile", "x");
  auto blocked = write_connection_settings(root_ / "plainfile" / "connection.json", s);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().code, "INVALID_INPUT");
  EXPECT_EQ(blocked.error().message, "บันทึก settings ไม่สำเร็จ");

  fs::create_directories(settings_path());  // the file's name is taken by a folder
  auto onto_folder = write_connection_settings(settings_path(), s);
  ASSERT_FALSE(onto_folder.has_value());
  EXPECT_EQ(onto_folder.error().message, "บันทึก settings ไม่สำเร็จ");
}

// Ids match byte for byte: another case or a trailing space is refused. The effort is empty in
// these calls and "claude" still resolves, so resolving does not check the effort; validation
// does.
TEST(Profiles, ResolveExactIdsOnly) {
  struct Case {
    std::string id;
    std::string provider;  // empty: refused
    std::string model;
  };
  const Case cases[] = {
      {"claude", "anthropic", "claude-sonnet-5"},
      {"zai", "zai_general", "glm-5.3-flash"},
      {"openrouter-lfm", "openrouter", "liquid/lfm-2.5-2.6b:free"},
      {"google-flash-36", "google", "gemini-3.6-flash"},
      {"Claude", "", ""},
      {"claude ", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = resolve_profile(make("https://a.example", c.id, "", kDefaultSlots));
    if (c.provider.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, "Profile ไม่รองรับ");
      EXPECT_EQ(got.error().code, "INVALID_INPUT");
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->provider, c.provider);
      EXPECT_EQ(got->model, c.model);
    }
  }
  auto zai = resolve_profile(make("https://a.example", "zai", "", kDefaultSlots));
  ASSERT_TRUE(zai.has_value());
  // Copied into a vector so that both the contents and their order are compared.
  EXPECT_EQ(std::vector<std::string_view>(zai->efforts.begin(), zai->efforts.end()),
            (std::vector<std::string_view>{"low", "high", "max"}));
}

// Adding a profile means changing the count at the end, and a new effort name must first be added
// to the set below.
TEST(Profiles, CatalogueIsWellFormed) {
  const std::set<std::string_view> efforts = {"low", "medium", "high", "xhigh", "max", "auto"};
  std::set<std::string_view> ids;
  for (const ProfileEntry& p : profile_catalogue()) {
    // insert reports false for an id already in the set, which is how a duplicate shows up.
    EXPECT_TRUE(ids.insert(p.id).second) << p.id;
    EXPECT_TRUE(is_provider_id(p.provider)) << p.id;
    EXPECT_NE(p.provider, "zai_coding") << p.id;  // that slot only holds a key
    EXPECT_FALSE(p.efforts.empty()) << p.id;
    for (std::string_view e : p.efforts) EXPECT_TRUE(efforts.contains(e)) << p.id << " " << e;
  }
  EXPECT_EQ(ids.size(), 32u);
}

}  // namespace
}  // namespace kovra::app
