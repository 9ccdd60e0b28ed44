/*
 * Checks what a chat turn gets from memory by first storing inputs with remember and then reading
 * them back through the two context functions. The helper's lock ends when it returns, which the
 * context calls need because they take the same lock themselves. The cases cover an empty project,
 * escaping, the exact size limit and damaged originals.
 */
#include "runtime/memory/turn_context.hpp"

#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "runtime/memory/memory_fixture_test.hpp"
#include "runtime/memory/short_note.hpp"

namespace kovra::runtime::memory {
namespace {

using testing::kProject;
using testing::MemoryHome;

using testing::error_of;

// Stores each input as an original and writes a note with one entry per input (turns 1, 2, ...).
void remember(const MemoryHome& home, const std::vector<std::string>& inputs) {
  auto guard = lock_memory_root(home.root(), home.token());
  ASSERT_TRUE(guard);
  Note note;
  note.project_id = kProject;
  // The note's turn counter has to match the highest entry, because the turns below run from 1 to
  // this number.
  note.input_turn = inputs.size();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    Entry entry;
    entry.turn = i + 1;
    entry.intent_class = "QUESTION";
    entry.seed = "s";
    entry.input_hash = write_original(*guard, kProject, inputs[i], kContentText).value();
    entry.state = "ANSWERED";
    note.entries.push_back(std::move(entry));
  }
  ASSERT_TRUE(write_short_note(*guard, note));
}

TEST(TurnContext, AProjectWithoutEntries) {
  MemoryHome home;
  // Nothing was stored, yet this is no error: a missing note reads as one with no entries and turn
  // 0.
  auto latest = read_latest_input(home.root(), kProject, home.token());
  ASSERT_TRUE(latest);
  EXPECT_FALSE(*latest);
  EXPECT_EQ(short_note_context(home.root(), kProject, home.token()).value(),
            "{\"entries\":[],\"input_turn\":0,\"originals\":[],\"project_id\":\"" + kProject +
                "\",\"schema_version\":1}");
}

TEST(TurnContext, CarriesEveryInputEscapedAndTheLatestIsTheLastEntry) {
  MemoryHome home;
  // The second input holds a quote, a backslash, a line feed and a control character, each of
  // which JSON must escape.
  remember(home, {"first", "say \"hi\"\\\n\x01"});
  auto latest = read_latest_input(home.root(), kProject, home.token());
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ(core::canonical(**latest), "{\"input\":\"say \\\"hi\\\"\\\\\\n\\u0001\",\"turn\":2}");
  const std::string context = short_note_context(home.root(), kProject, home.token()).value();
  EXPECT_NE(context.find(
                "\"originals\":[{\"input\":\"first\",\"turn\":1},{\"input\":\"say \\\"hi\\\"\\\\\\n\\u0001\","
                "\"turn\":2}]"),
            std::string::npos)
      << context;
  EXPECT_TRUE(context.starts_with("{\"entries\":[{\"action\":\"\",\"applied_routes\":[],\"input_hash\":"));
}

TEST(TurnContext, OneMegabyteIsSentAndOneByteMoreIsRefusedWhole) {
  MemoryHome small;
  remember(small, {"x"});
  // The size of everything around the input text: one context is measured with the single byte
  // "x", and that byte is taken off.
  const std::size_t base = short_note_context(small.root(), kProject, small.token()).value().size() - 1;
  for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    MemoryHome home;
    // Escapes count: each line feed is two bytes in the context.
    const std::size_t room = kContextMaxBytes - base + extra;
    // Line feeds fill only an even number of bytes, so an odd room needs one plain "x". A room of
    // 7 gives "x" and three line feeds: 1 + 6 bytes.
    std::string input(room % 2, 'x');
    input += std::string(room / 2, '\n');
    remember(home, {input});
    auto context = short_note_context(home.root(), kProject, home.token());
    if (extra == 0) {
      ASSERT_TRUE(context) << context.error();
      EXPECT_EQ(context->size(), kContextMaxBytes);
    } else {
      EXPECT_EQ(error_of(context), kMsgContextTooLarge);
    }
  }
}

TEST(TurnContext, AMissingOrAlteredOriginalOfAnyEntryFailsTheWholeContext) {
  for (const bool remove : {true, false}) {
    MemoryHome home;
    remember(home, {"old", "new"});
    // The file name comes from the hash of the original text. Changing the content below keeps
    // that name, so the mismatch shows only when the text is hashed again.
    const std::string blob = "Original/" + kProject + "/" + core::sha256_hex("old") + ".blob";
    if (remove) {
      std::filesystem::remove(home.path(blob));
    } else {
      home.write(blob, "changed");
    }
    EXPECT_EQ(error_of(short_note_context(home.root(), kProject, home.token())),
              remove ? kMsgOriginalMissing : kMsgOriginalMismatch);
    // The latest input needs only the newest original.
    EXPECT_TRUE(read_latest_input(home.root(), kProject, home.token()));
  }
}

}  // namespace
}  // namespace kovra::runtime::memory
