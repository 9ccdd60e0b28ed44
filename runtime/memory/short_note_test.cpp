/*
 * Checks the input-turn counter, the rules for stored notes and the storage of originals against
 * real files in a MemoryHome. Notes are planted with encode_note or as raw text, which gets
 * invalid states onto the disk that write_short_note would refuse. Each refusal is matched by its
 * message, and many tests then compare the file with its earlier bytes. Operations that need a
 * guard get one from lock_memory_root, while the counter functions are called without one because
 * they lock for themselves.
 */
#include "runtime/memory/short_note.hpp"

#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "core/json.hpp"
#include "runtime/memory/memory_fixture_test.hpp"

namespace kovra::runtime::memory {
namespace {

using testing::kProject;
using testing::MemoryHome;

using testing::error_of;

const std::string kNotePath = "ShortNote/" + kProject + "/note.json";

// A valid entry, apart from the choice of turn, with its optional fields left unset; tests change
// one field to isolate one rule.
Entry entry_of(std::uint64_t turn) {
  Entry entry;
  entry.turn = turn;
  entry.intent_class = "GENERAL";
  entry.seed = "seed";
  entry.input_hash = core::sha256_label("input");
  entry.state = "ANSWERED";
  return entry;
}

// With the default counter of 5, entries may use turns 1 to 5.
Note note_of(std::vector<Entry> entries, std::uint64_t input_turn = 5) {
  Note note;
  note.project_id = kProject;
  note.input_turn = input_turn;
  note.entries = std::move(entries);
  return note;
}

TEST(InputTurn, StartsAtOneCreatesTheNoteAndReadingNeverAdvances) {
  MemoryHome home;
  // A missing note reads as 0, and the next check shows that reading did not create the file.
  EXPECT_EQ(read_input_turn(home.root(), kProject, home.token()).value(), 0u);
  EXPECT_FALSE(home.exists(kNotePath));
  EXPECT_EQ(advance_input_turn(home.root(), kProject, home.token()).value(), 1u);
  EXPECT_TRUE(home.exists(kNotePath));
  EXPECT_EQ(advance_input_turn(home.root(), kProject, home.token()).value(), 2u);
  EXPECT_EQ(read_input_turn(home.root(), kProject, home.token()).value(), 2u);
  EXPECT_EQ(read_input_turn(home.root(), kProject, home.token()).value(), 2u);
  EXPECT_EQ(error_of(advance_input_turn(home.root(), "bad name", home.token())), kMsgNamespace);
}

// A turn told its number before it was admitted takes exactly that number, and only while the counter
// still stands just below it; otherwise nothing changes.
TEST(InputTurn, AClaimTakesExactlyTheNextNumberOrNothing) {
  // The rows run in order on one home, so each starts from the counter the previous one left:
  // after 1 is taken, a second claim of 1 and claims of 3 and 0 are refused, and 2 still succeeds.
  MemoryHome home;
  struct Case {
    std::uint64_t claim;
    bool taken;           // the claim succeeds
    std::uint64_t after;  // the counter afterwards
  };
  const Case cases[] = {
      {1, true, 1},   // the first turn of a new project
      {1, false, 1},  // another message of the project took it meanwhile
      {3, false, 1},  // a number ahead of the counter
      {0, false, 1}, {2, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claim);
    const auto claimed = claim_input_turn(home.root(), kProject, c.claim, home.token());
    if (c.taken) {
      EXPECT_TRUE(claimed) << error_of(claimed);
    } else {
      EXPECT_EQ(error_of(claimed), kMsgInputTurnTaken);
    }
    EXPECT_EQ(read_input_turn(home.root(), kProject, home.token()).value(), c.after);
  }
}

TEST(InputTurn, StopsBelowTwoToThe53AndKeepsTheStoredValue) {
  MemoryHome home;
  // 2^53 - 1 is the highest counter a note may hold; it is readable, but raising it by one reaches
  // the limit and is refused.
  const std::string stored = encode_note(note_of({}, kInputTurnLimit - 1));
  home.write(kNotePath, stored);
  EXPECT_EQ(error_of(advance_input_turn(home.root(), kProject, home.token())), kMsgNoteSchema);
  EXPECT_EQ(home.read(kNotePath), stored);
}

// A note that cannot be read is refused by every operation and stays byte for byte as it was.
TEST(ShortNote, DamagedOrForeignNotesAreRefusedAndKept) {
  // These two notes are well formed and differ from a valid one only in project or schema version,
  // so decoding succeeds and the schema check has to catch them.
  Note foreign = note_of({});
  foreign.project_id = "project-other";
  Note version2 = note_of({});
  version2.schema_version = 2;
  // The texts that fail to decode are a JSON object cut short and a valid note behind a UTF-8 byte
  // order mark; the last row repeats turn 3.
  const struct {
    std::string text;
    std::string_view message;
  } cases[] = {
      {"{\"schema_version\":1,", kMsgNoteJson},
      {"\xEF\xBB\xBF" + encode_note(note_of({})), kMsgNoteJson},
      {encode_note(foreign), kMsgNoteSchema},
      {encode_note(version2), kMsgNoteSchema},
      {encode_note(note_of({entry_of(3), entry_of(3)})), kMsgNoteEntry},
  };
  for (const auto& c : cases) {
    MemoryHome home;
    home.write(kNotePath, c.text);
    // Advancing would rewrite the note if it got past the read, so it is tried along with the
    // plain read before the bytes are compared.
    EXPECT_EQ(error_of(advance_input_turn(home.root(), kProject, home.token())), c.message) << c.text;
    EXPECT_EQ(error_of(read_input_turn(home.root(), kProject, home.token())), c.message);
    EXPECT_EQ(home.read(kNotePath), c.text);
  }
}

TEST(ShortNote, EntryRules) {
  // Puts a changed entry, turn 2 by default, after a valid entry for turn 1 under a counter of 5.
  // Changing its turn to 1 therefore makes a duplicate, 0 and 6 fall outside the range, and 5 is
  // the highest turn allowed.
  auto with = [](auto change) {
    Entry entry = entry_of(2);
    change(entry);
    return note_of({entry_of(1), entry});
  };
  // Size limits come in pairs, the largest accepted value and one more, for example a seed of
  // 2,048 and then 2,049 bytes. The hash rows use capital digits and a label one digit short.
  const struct {
    Note note;
    std::string_view message;  // empty: accepted
  } cases[] = {
      {with([](Entry&) {}), ""},
      {with([](Entry& e) { e.turn = 1; }), kMsgNoteEntry},
      {with([](Entry& e) { e.turn = 0; }), kMsgNoteEntry},
      {with([](Entry& e) { e.turn = 6; }), kMsgNoteEntry},
      {with([](Entry& e) { e.turn = 5; }), ""},
      {with([](Entry& e) { e.intent_class = "AMBIGUOUS"; }), ""},
      {with([](Entry& e) { e.intent_class = "general"; }), kMsgNoteEntry},
      {with([](Entry& e) { e.state = "APPLIED"; }), ""},
      {with([](Entry& e) { e.state = "DONE"; }), kMsgNoteEntry},
      {with([](Entry& e) { e.seed = std::string(2'048, 's'); }), ""},
      {with([](Entry& e) { e.seed = std::string(2'049, 's'); }), kMsgNoteEntry},
      {with([](Entry& e) { e.action = std::string(256, 'a'); }), ""},
      {with([](Entry& e) { e.action = std::string(257, 'a'); }), kMsgNoteEntry},
      {with([](Entry& e) { e.reference_name = std::string(512, 'r'); }), ""},
      {with([](Entry& e) { e.reference_name = std::string(513, 'r'); }), kMsgNoteEntry},
      {with([](Entry& e) { e.applied_routes.assign(2'048, "r"); }), ""},
      {with([](Entry& e) { e.applied_routes.assign(2'049, "r"); }), kMsgNoteEntry},
      {with([](Entry& e) { e.input_hash = "sha256:" + std::string(64, 'A'); }), kMsgHashLabel},
      {with([](Entry& e) { e.output_hash = "sha256:" + std::string(63, 'a'); }), kMsgHashLabel},
      {with([](Entry& e) { e.output_hash = core::sha256_label("answer"); }), ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto checked = check_short_note(c.note, kProject);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.message) << i;
    // Reading applies the same rules to what is on disk.
    MemoryHome home;
    home.write(kNotePath, encode_note(c.note));
    // For a result without an error error_of gives "ok", so the empty message of an accepted row
    // is translated before comparing.
    EXPECT_EQ(error_of(read_input_turn(home.root(), kProject, home.token())),
              c.message.empty() ? "ok" : std::string(c.message))
        << i;
  }
}

TEST(ShortNote, ARefusedWriteLeavesThePreviousNote) {
  MemoryHome home;
  ASSERT_TRUE(advance_input_turn(home.root(), kProject, home.token()));
  const std::string before = home.read(kNotePath);
  // The guard is taken only after advance_input_turn has returned, since that function takes the
  // store lock itself.
  auto guard = lock_memory_root(home.root(), home.token());
  ASSERT_TRUE(guard);
  // Turn 0 breaks the entry rules, so the write must stop at the check and leave the note from the
  // first advance in place.
  EXPECT_EQ(error_of(write_short_note(*guard, note_of({entry_of(0)}))), kMsgNoteEntry);
  EXPECT_EQ(home.read(kNotePath), before);
}

TEST(Originals, SameTextIsOneBlobAndOneDescriptionKeptFromTheFirstWrite) {
  MemoryHome home;
  auto guard = lock_memory_root(home.root(), home.token());
  ASSERT_TRUE(guard);
  const std::string text = "สวัสดี \"world\"";
  auto first = write_original(*guard, kProject, text, kContentText);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, core::sha256_label(text));
  // Drops the seven characters of "sha256:", leaving the hexadecimal part that names both files.
  const std::string hex = first->substr(7);
  const std::string meta_path = "Original/" + kProject + "/" + hex + ".meta.json";
  const std::string meta = home.read(meta_path);
  // The second write passes another content type on purpose: the description must keep TEXT from
  // the first write, and its bytes must not change.
  auto second = write_original(*guard, kProject, text, kContentRust);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(home.read(meta_path), meta);
  // The full listing shows that the second write added no file; besides the blob and its
  // description there is only the lock file.
  EXPECT_EQ(home.files(), (std::vector<std::string>{"Original/" + kProject + "/" + hex + ".blob", meta_path,
                                                    std::string(kLockFileName)}));

  auto parsed = core::parse_json(meta);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(core::canonical(*parsed), meta);  // compact, keys sorted
  // The size is in bytes: the six Thai code points take three bytes each in UTF-8 and the rest
  // eight, so 26 for 14 code points.
  EXPECT_EQ((*parsed)["byte_size"], text.size());
  EXPECT_EQ((*parsed)["content_hash"], *first);
  EXPECT_EQ((*parsed)["content_type"], "TEXT");
  EXPECT_TRUE((*parsed)["created_at"].is_number_unsigned());
  EXPECT_EQ((*parsed)["immutable"], true);
  EXPECT_EQ((*parsed)["project_id"], kProject);
  EXPECT_EQ((*parsed)["schema_version"], 1);
  EXPECT_EQ((*parsed)["storage_path"], "Original/" + kProject + "/" + hex + ".blob");
  EXPECT_EQ(read_original(*guard, kProject, *first).value(), text);
}

TEST(Originals, AMissingOrAlteredBlobIsNeverPassedOver) {
  MemoryHome home;
  auto guard = lock_memory_root(home.root(), home.token());
  ASSERT_TRUE(guard);
  const std::string label = write_original(*guard, kProject, "kept", kContentText).value();
  const std::string blob = "Original/" + kProject + "/" + label.substr(7) + ".blob";
  // Replaces the blob behind the store's back, so its content no longer hashes to its file name.
  home.write(blob, "edited");
  EXPECT_EQ(error_of(read_original(*guard, kProject, label)), kMsgOriginalMismatch);
  EXPECT_EQ(home.read(blob), "edited");
  // Writing the same text again does not repair it either.
  EXPECT_EQ(error_of(write_original(*guard, kProject, "kept", kContentText)), kMsgImmutableMismatch);
  // This label is well formed but nothing was stored under it, so the lookup reaches the disk and
  // reports a missing original; the capital digits in the next check fail as a label before that.
  EXPECT_EQ(error_of(read_original(*guard, kProject, core::sha256_label("never written"))),
            kMsgOriginalMissing);
  EXPECT_EQ(error_of(read_original(*guard, kProject, "sha256:" + std::string(64, 'A'))), kMsgHashLabel);
}

}  // namespace
}  // namespace kovra::runtime::memory
