/*
 * Checks the JSON forms of the run records in both directions. Texts are parsed, handed to the
 * readers and compared with the value read or with a part of the error message, while records are
 * written out and mostly compared as whole strings. Whole strings also pin the member order:
 * canonical sorts the members, while serialize_run_result keeps its own order. Reading failure
 * facts and checking them are tested apart, since a record can be well formed and still be refused
 * by the check.
 */
#include "runtime/runs/records.hpp"

#include <gtest/gtest.h>

namespace kovra::runtime::runs {
namespace {

// The result is dereferenced unchecked, so every text passed in must be valid JSON; malformed
// input cannot be tested through this helper.
core::Json parse(std::string_view text) { return *core::parse_json(text); }

TEST(RunRecords, ActionsAreReadFromAStringOrTheOneMemberForm) {
  struct Case {
    const char* json;
    std::optional<Action> action;
    // Searched for inside the error text, so a case may give just the telling part; accepted cases
    // leave it empty.
    const char* error_part;
  };
  for (const Case& c : {
           Case{R"("build")", Action::Build, ""},
           Case{R"("test")", Action::Test, ""},
           Case{R"("run")", Action::Run, ""},
           Case{R"({"run":null})", Action::Run, ""},
           Case{R"("Run")", std::nullopt, "unknown variant `Run`, expected one of `build`, `test`, `run`"},
           Case{R"({"run":1})", std::nullopt, "invalid type: integer `1`"},
           Case{R"({"walk":null})", std::nullopt, "unknown variant `walk`"},
           Case{R"({"run":null,"test":null})", std::nullopt, "single key"},
           Case{R"(2)", std::nullopt, "invalid type: integer `2`, expected string or map"},
           Case{R"(["run"])", std::nullopt, "expected string or map"},
       }) {
    auto got = parse_action(parse(c.json));
    if (c.action) {
      ASSERT_TRUE(got) << c.json << ": " << got.error();
      EXPECT_EQ(*got, *c.action) << c.json;
      // The one-member object is read but not written back: {"run":null} comes out as the string
      // "run". The fixed "run" here fits because that is the sole accepted object in the table;
      // another accepted object would need its own expected text.
      EXPECT_EQ(action_to_value(*got), parse(c.json).is_string() ? parse(c.json) : core::Json("run"));
    } else {
      ASSERT_FALSE(got) << c.json;
      EXPECT_NE(got.error().find(c.error_part), std::string::npos) << c.json << ": " << got.error();
    }
  }
}

TEST(RunRecords, TheActionArgumentNamesTheArgumentAndTheCommand) {
  auto got = action_argument(parse(R"({"action":"Build"})"), "start_runtime");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "invalid args `action` for command `start_runtime`: unknown variant `Build`, expected one of "
            "`build`, `test`, `run`");
  // An absent key has its own message and is not reported as a null of the wrong type.
  EXPECT_EQ(action_argument(parse(R"({})"), "check_runtime_requirements").error(),
            "invalid args `action` for command `check_runtime_requirements`: missing required key");
  EXPECT_EQ(action_argument(parse(R"({"action":"test"})"), "start_runtime"), Action::Test);
}

TEST(RunRecords, TheReplyKeepsItsMemberOrderWhileTheValueIsSorted) {
  // The numbers all differ, so two counters swapped in the writer would show in the strings below.
  RunResult result{RunStatus::Stopped, std::nullopt, 1500, 10, 2, 1};
  EXPECT_EQ(serialize_run_result(result),
            R"({"status":"STOPPED","exitCode":null,"elapsedMs":1500,"stdoutBytes":10,"stderrBytes":2,)"
            R"("encodingReplacements":1})");
  EXPECT_EQ(core::canonical(run_result_to_value(result)),
            R"({"elapsedMs":1500,"encodingReplacements":1,"exitCode":null,"status":"STOPPED",)"
            R"("stderrBytes":2,"stdoutBytes":10})");
  // An exit code of -1 is a real code and must come out as a number, not be mistaken for an absent
  // one.
  result = RunResult{RunStatus::Completed, -1, 0, 0, 0, 0};
  EXPECT_EQ(run_result_to_value(result)["exitCode"], -1);
}

TEST(RunRecords, FailureFactsAreReadFromAnObjectOrAFourElementArray) {
  struct Case {
    const char* json;
    bool ok;
    const char* error_part;
  };
  // The object form may leave exit_code out or give null, but the array form needs all four
  // places, so three or five elements fail. 4294967296 is 2^32, too large for the 32-bit exit
  // code, and 1.5 is refused instead of being rounded.
  for (const Case& c : {
           Case{R"({"status":"FAILED","compiler_codes":[],"output_complete":true})", true, ""},
           Case{R"({"status":"FAILED","exit_code":null,"compiler_codes":[],"output_complete":true})", true,
                ""},
           Case{R"(["FAILED",2,["E0308"],false])", true, ""},
           Case{R"({"status":"FAILED","compiler_codes":[],"output_complete":true,"text":"x"})", false,
                "unknown field `text`, expected one of `status`, `exit_code`, `compiler_codes`, "
                "`output_complete`"},
           Case{R"({"status":"FAILED","output_complete":true})", false, "missing field `compiler_codes`"},
           Case{R"(["FAILED",2,[]])", false,
                "invalid length 3, expected struct RuntimeFailureFacts with 4 elements"},
           Case{R"(["FAILED",2,[],true,1])", false, "with 4 elements"},
           Case{R"({"status":1,"compiler_codes":[],"output_complete":true})", false,
                "invalid type: integer `1`"},
           Case{R"({"status":"FAILED","exit_code":1.5,"compiler_codes":[],"output_complete":true})", false,
                "invalid type: floating point"},
           Case{R"({"status":"FAILED","exit_code":4294967296,"compiler_codes":[],"output_complete":true})",
                false, "expected i32"},
           Case{R"("FAILED")", false, "invalid type: string"},
       }) {
    auto got = read_failure_facts(parse(c.json));
    EXPECT_EQ(got.has_value(), c.ok) << c.json << (got ? "" : ": " + got.error());
    // The error is read only when a refusal was both expected and given; any mismatch has already
    // been reported by the line above.
    if (!c.ok && !got) {
      EXPECT_NE(got.error().find(c.error_part), std::string::npos) << got.error();
    }
  }
  auto absent =
      read_failure_facts(parse(R"({"status":"FAILED","compiler_codes":[],"output_complete":true})"));
  EXPECT_EQ(absent->exit_code, std::nullopt);
  // Array elements are matched by position: status, exit code, compiler codes, output complete.
  auto listed = read_failure_facts(parse(R"(["STOPPED",-2,["TS2304"],true])"));
  EXPECT_EQ(*listed, (RuntimeFailureFacts{"STOPPED", -2, {"TS2304"}, true}));
  EXPECT_EQ(core::canonical(failure_facts_to_value(*absent)),
            R"({"compiler_codes":[],"exit_code":null,"output_complete":true,"status":"FAILED"})");
}

TEST(RunRecords, FailureFactsCheckTheStatusAndTheCompilerCodes) {
  struct Case {
    std::string status;
    std::vector<std::string> codes;
    bool ok;
  };
  // The codes sit on both sides of each length limit: E takes four digits, so three and five fail;
  // TS takes three to six, so two and seven fail. The list passes at 32 codes and fails at 33. The
  // non-ASCII digit takes two bytes, which makes that code five bytes long like E0308, so a length
  // test alone would let it through. Its literal is split because "12" would otherwise be read as
  // part of the hex escape.
  std::vector<Case> cases = {
      {"FAILED", {}, true},
      {"STOPPED", {"E0308", "TS2304", "TS123", "TS123456"}, true},
      {"COMPLETED", {}, true},
      {"CANCELLED", {}, true},
      {"OUTPUT_LIMIT", {}, true},
      {"TIMEOUT", {}, false},
      {"PROCESS_ERROR", {}, false},
      {"PIPE_ERROR", {}, false},
      {"failed", {}, false},
      {"FAILED", {"E030"}, false},
      {"FAILED", {"E03081"}, false},
      {"FAILED", {"TS12"}, false},
      {"FAILED", {"TS1234567"}, false},
      {"FAILED", {"ts2304"}, false},
      {"FAILED", {"e0308"}, false},
      {"FAILED", {"E-308"}, false},
      {"FAILED", {"E 308"}, false},
      {"FAILED",
       {"E\xd9\xa3"
        "12"},
       false},  // a non-ASCII digit
      {"FAILED", std::vector<std::string>(32, "E0001"), true},
      {"FAILED", std::vector<std::string>(33, "E0001"), false},
  };
  for (const Case& c : cases) {
    // Exit code and completeness stay fixed, so only the status and the codes can decide the
    // outcome.
    auto got = check_failure_facts(RuntimeFailureFacts{c.status, 1, c.codes, true});
    EXPECT_EQ(got.has_value(), c.ok) << c.status << " with " << c.codes.size() << " codes"
                                     << (c.codes.empty() ? "" : ", first " + c.codes.front());
    if (!got) {
      // Each refusal gives the same fixed text, which does not repeat the refused status or code.
      EXPECT_EQ(got.error(), kInvalidFailureFacts);
    }
  }
}

TEST(RunRecords, OutputEventsCarryANullStreamAndAUrlOnlyWhenGiven) {
  // The two absent values differ in form: stream is written as null, while url is left out
  // altogether.
  EXPECT_EQ(
      core::canonical(run_output_event_to_value("r1", 0, "phase", std::nullopt, "confirm", std::nullopt)),
      R"({"kind":"phase","runId":"r1","sequence":0,"stream":null,"text":"confirm"})");
  EXPECT_EQ(core::canonical(run_output_event_to_value("r1", 7, "preview", std::nullopt, "opened",
                                                      std::string_view("http://127.0.0.1:5173/"))),
            R"({"kind":"preview","runId":"r1","sequence":7,"stream":null,"text":"opened",)"
            R"("url":"http://127.0.0.1:5173/"})");
  EXPECT_EQ(run_output_event_to_value("r1", 1, "output", "stderr", "x", std::nullopt)["stream"], "stderr");
}

TEST(RunRecords, APickedInputIsIdThenNameOrNull) {
  EXPECT_EQ(core::compact(picked_input_to_value(PickedRunInput{"a1", "ข้อมูล.txt"})),
            R"({"id":"a1","name":"ข้อมูล.txt"})");
  EXPECT_EQ(core::compact(picked_input_to_value(std::nullopt)), "null");
}

}  // namespace
}  // namespace kovra::runtime::runs
