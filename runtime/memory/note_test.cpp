/*
 * Pins down the note's stored text byte for byte, its canonical JSON value, and which texts the
 * reader takes or refuses. The writer tests build records in memory and compare against literal
 * text. The reader tests assemble compact JSON from two string helpers, so that each case varies
 * one part of an otherwise valid note. Round trips tie the two sides together through the records'
 * own equality.
 */
#include "runtime/memory/note.hpp"

#include <gtest/gtest.h>

namespace kovra::runtime::memory {
namespace {

const std::string kHash = "sha256:" + std::string(64, 'b');

// Leaves the three optional fields unset and the routes empty, the shortest shape an entry can
// take. The seed holds a line feed to exercise escaping, and the action holds non-ASCII text that
// must come out unescaped.
Entry sample_entry() {
  Entry entry;
  entry.turn = 2;
  entry.intent_class = "COMMAND";
  entry.action = "แก้ไฟล์";
  entry.seed = "line\none";
  entry.input_hash = kHash;
  entry.state = "ANSWERED";
  return entry;
}

TEST(NoteText, IsIndentedInDeclarationOrderWithoutOptionalKeysOrFinalLineFeed) {
  Note note;
  note.project_id = "p";
  note.input_turn = 3;
  EXPECT_EQ(
      encode_note(note),
      "{\n  \"schema_version\": 1,\n  \"project_id\": \"p\",\n  \"input_turn\": 3,\n  \"entries\": []\n}");

  // The same entry without and with its optional fields, side by side, shows both the omitted keys
  // and the comma between entries, as well as both layouts of applied_routes.
  Entry bare = sample_entry();
  Entry full = sample_entry();
  full.turn = 3;
  full.output_hash = kHash;
  full.reference_name = "ref";
  full.issue_id = "issue\x01";
  full.applied_routes = {"r1", "r2"};
  note.entries = {bare, full};
  const std::string expected =
      "{\n"
      "  \"schema_version\": 1,\n"
      "  \"project_id\": \"p\",\n"
      "  \"input_turn\": 3,\n"
      "  \"entries\": [\n"
      "    {\n"
      "      \"turn\": 2,\n"
      "      \"intent_class\": \"COMMAND\",\n"
      "      \"action\": \"แก้ไฟล์\",\n"
      "      \"seed\": \"line\\none\",\n"
      "      \"input_hash\": \"" +
      kHash +
      "\",\n"
      "      \"state\": \"ANSWERED\",\n"
      "      \"applied_routes\": []\n"
      "    },\n"
      "    {\n"
      "      \"turn\": 3,\n"
      "      \"intent_class\": \"COMMAND\",\n"
      "      \"action\": \"แก้ไฟล์\",\n"
      "      \"seed\": \"line\\none\",\n"
      "      \"input_hash\": \"" +
      kHash +
      "\",\n"
      "      \"output_hash\": \"" +
      kHash +
      "\",\n"
      "      \"reference_name\": \"ref\",\n"
      "      \"issue_id\": \"issue\\u0001\",\n"
      "      \"state\": \"ANSWERED\",\n"
      "      \"applied_routes\": [\n"
      "        \"r1\",\n"
      "        \"r2\"\n"
      "      ]\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(encode_note(note), expected);
  // An empty optional never equals a Note, so this also fails if decoding is refused.
  EXPECT_EQ(decode_note(expected), note);
}

TEST(NoteValue, SortsKeysAndLeavesOutAbsentFields) {
  Note note;
  note.project_id = "p";
  note.input_turn = 2;
  note.entries = {sample_entry()};
  // The canonical text has no spaces and sorts the keys at both levels, so entries comes first
  // here although the stored text puts it last.
  EXPECT_EQ(core::canonical(note_to_value(note)),
            "{\"entries\":[{\"action\":\"แก้ไฟล์\",\"applied_routes\":[],\"input_hash\":\"" + kHash +
                "\",\"intent_class\":\"COMMAND\",\"seed\":\"line\\none\",\"state\":\"ANSWERED\",\"turn\":2}],"
                "\"input_turn\":2,\"project_id\":\"p\",\"schema_version\":1}");
}

// Both parameters are raw member text and must bring their own trailing comma. `extra` lands
// between input_hash and state; an empty `turn` leaves that required field out, and
// "\"turn\":1,\"turn\":1," repeats it.
std::string entry_object(const std::string& extra = "", const std::string& turn = "\"turn\":1,") {
  return "{" + turn + "\"intent_class\":\"GENERAL\",\"action\":\"\",\"seed\":\"s\",\"input_hash\":\"h\"," +
         extra + "\"state\":\"ANSWERED\",\"applied_routes\":[]}";
}

// `head` replaces schema_version and input_turn together, so a case that changes one must spell
// out the other. Empty `entries` gives a note with an empty list.
std::string note_with(const std::string& entries,
                      const std::string& head = "\"schema_version\":1,\"input_turn\":5,") {
  return "{" + head + "\"project_id\":\"p\",\"entries\":[" + entries + "]}";
}

TEST(NoteReader, AcceptsExactlyWhatTheRecordAllows) {
  // The number rows sit on the limits: 4294967295 and 18446744073709551615 pass, and one more is
  // refused in each. An array entry needs exactly ten elements, so the rows with nine and twelve
  // fail. The text with a NUL in the middle is built with an explicit length of 3, because the
  // literal would otherwise end at its first byte.
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {note_with(entry_object()), true},
      // Unknown keys, at the top and in an entry, are skipped with whatever they hold, repeats included.
      {note_with(entry_object("\"x\":{\"a\":1,\"a\":2},\"x\":[1],")), true},
      {"{\"extra\":{\"entries\":1,\"entries\":2}," + note_with(entry_object()).substr(1), true},
      {note_with(entry_object("\"issue_id\":null,\"output_hash\":null,")), true},
      {note_with(entry_object("", "\"turn\":1,\"turn\":1,")), false},
      {note_with(entry_object("", "")), false},
      {note_with(
           "{\"turn\":1,\"intent_class\":\"GENERAL\",\"action\":\"\",\"seed\":\"s\",\"input_hash\":\"h\","
           "\"state\":\"ANSWERED\"}"),
       false},
      {note_with(entry_object("\"issue_id\":7,")), false},
      {note_with(entry_object("", "\"turn\":1.0,")), false},
      {note_with("", "\"schema_version\":1,\"input_turn\":3.0,"), false},
      {note_with("", "\"schema_version\":1,\"input_turn\":3e0,"), false},
      {note_with("", "\"schema_version\":1,\"input_turn\":-1,"), false},
      {note_with("", "\"schema_version\":4294967296,\"input_turn\":0,"), false},
      {note_with("", "\"schema_version\":4294967295,\"input_turn\":18446744073709551615,"), true},
      {note_with("", "\"schema_version\":1,\"input_turn\":18446744073709551616,"), false},
      {note_with("", "\"schema_version\":1,\"schema_version\":1,\"input_turn\":0,"), false},
      {note_with("", "\"schema_version\":null,\"input_turn\":0,"), false},
      {"{\"schema_version\":1,\"project_id\":\"p\",\"input_turn\":0}", false},
      {"[1,\"p\",0,[]]", true},
      {"[1,\"p\",0]", false},
      {"[1,\"p\",0,[],5]", false},
      {"[1,\"p\",1,[[1,\"GENERAL\",\"\",\"s\",\"h\",null,null,null,\"ANSWERED\",[]]]]", true},
      {"[1,\"p\",1,[[1,\"GENERAL\",\"\",\"s\",\"h\",null,null,\"ANSWERED\",[]]]]", false},
      {"[1,\"p\",1,[[1,\"GENERAL\",\"\",\"s\",\"h\",null,null,null,\"ANSWERED\",[],[],[]]]]", false},
      {" \t\r\n" + note_with(entry_object()) + "\n ", true},
      {note_with(entry_object()) + "{}", false},
      {"\xEF\xBB\xBF" + note_with(entry_object()), false},
      {note_with(entry_object()) + std::string(1, '\0'), false},
      {note_with(entry_object()) + std::string("\0{}", 3), false},
      {"\"note\"", false},
      {"{", false},
  };
  // EXPECT lets the loop go on after a failure, and the streamed text tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(decode_note(c.text).has_value(), c.ok) << c.text;
}

TEST(NoteReader, NullOptionalsComeBackAbsentAndUnknownKeysGoAtTheNextWrite) {
  auto note = decode_note(note_with(entry_object("\"issue_id\":null,\"extra\":true,")));
  // ASSERT ends the test here, since the lines below dereference the note and index its first
  // entry.
  ASSERT_TRUE(note);
  ASSERT_EQ(note->entries.size(), 1u);
  EXPECT_FALSE(note->entries[0].issue_id);
  const std::string text = encode_note(*note);
  EXPECT_EQ(text.find("issue_id"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(decode_note(text), note);
}

}  // namespace
}  // namespace kovra::runtime::memory
