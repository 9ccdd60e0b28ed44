// The whole path of a newcomer as the fixture service plays it, for a user without a Kovra service and
// for the end-to-end tests: every route the window calls from choosing a model to a repaired Run.
//
// A chat turn: the intent analysis confirms a change of the project, the streamed answer reads one
// project file through the source broker and arrives in pieces, its result carries a proposal, the
// workflow approves Apply (after a consented Cargo build and test of the proposal when the project is
// a Cargo package), and the modify plan changes the file it read. The file is the one the message
// names, else the first source under "src/", else the first file the scenario can change; the change
// is one added comment line at its end. A turn whose message holds a failed run's output (a fix-error
// draft) reads the project file the error points at instead, and its plan mends the failing line:
// it takes out the name the error says was never defined, else turns the line into a comment.
//
// Beside the chat: the model choice, the runtime panel's decisions, the requirement check and the
// operations of Build, Test and Run (run_answers.hpp), the review of a Run's web page, the
// saved-source check (decisions.hpp) and the prepare and commit of File → import of a draft
// (raw_import.hpp). Every record is bound to the request it answers, so the desktop's checks pass as
// they would against the service.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fixture_service/apply_plan.hpp"
#include "tests/fixture_service/fixture_service.hpp"

namespace kovra::fixture {

// The health verdict on a proposal whose Build, Test or Run in a copy did not pass (`failed_step` is
// the step's action): Apply is not allowed, the step's output is shown under the answer, and what is
// left to do is to ask Kovra for a fixed proposal. The proposal is not in the user's files, so
// nothing there is to be edited or pressed.
std::string proposal_check_failed_message(std::string_view failed_step);

// The health verdict on a proposal whose Build and Test in a copy passed with at least one test.
inline constexpr std::string_view kProposalCheckPassed =
    "Build และ Test ของข้อเสนอผ่าน · Kovra fixture อนุมัติ Apply";
// The health verdict "NO_TESTS": every step completed, yet no test ran, so nothing tested the proposal
// and it is no pass. No step failed, so there is no output of a failure to look at; what is left to do
// is to have tests to run.
inline constexpr std::string_view kProposalCheckFoundNoTests =
    "Test ของข้อเสนอในสำเนาโปรเจกต์ไม่พบ test ให้รัน (0 test) จึงยังไม่มีอะไรยืนยันว่าข้อเสนอทำงานถูก · "
    "ยังไม่อนุมัติ Apply และไฟล์ของคุณยังไม่เปลี่ยน · เพิ่ม test ในโปรเจกต์ (เช่น #[test] ใน src หรือไฟล์ใน tests/) "
    "หรือพิมพ์ขอให้ Kovra ส่งข้อเสนอที่มี test มาด้วยในแชท";

// The line the plan adds to the end of the file it changes, in the comment form of the file's
// language ("# ", "// " or "<!-- ... -->"; a plain line for text files).
std::string full_turn_added_line(std::string_view path);

// The failing line a run's output points at: the last place in `output` that names one of the
// project's files with a line number, in each form the project kinds print: a Python traceback's
// "File ".../path", line N", tsc's "path(L,C)", and "path:L" as g++, clang ("path:L:C"), javac,
// rustc ("--> path:L:C") and Node's stack ("(/root/path:L:C)") write it.
struct FailingLine {
  std::string path;
  std::size_t line = 0;  // from 1
};
std::optional<FailingLine> failing_line(std::string_view output, const nlohmann::json& current_files);

// The name a run's output says was never defined: Python's "NameError: name 'x' is not defined",
// Node's "ReferenceError: x is not defined", tsc's "Cannot find name 'x'", rustc's "cannot find
// value `x`" (or function, macro);
// nothing when the output names none.
std::optional<std::string> undefined_name(std::string_view output);

// `content` mended at line `line` (from 1), the line a failed run's output points at: with
// `undefined` given and standing on that line as a word, the name is taken out, and the line with it
// when nothing but blanks and punctuation is left; otherwise the line is turned into a comment of the
// file's language. Unchanged when the file has no such line.
std::string mend_failing_line(std::string_view path, std::string content, std::size_t line,
                              const std::optional<std::string>& undefined);

// One retention record per planned file, as the memory store accepts them: "FUNCTIONS" (no function
// listed, the change not covered) for Rust sources under "src/", "UNAVAILABLE" for every other file
// under "src/", "LOG_ONLY" elsewhere; before and after hashes from the request's originals and the
// planned content.
nlohmann::json retention_of_plan(const nlohmann::json& sent, const std::vector<PlannedFile>& files);

// How the turn's streamed answer is played.
struct FullTurnAnswer {
  // Plain lines added to the answer in chunks of 1,000 bytes, all sent as fast as the socket
  // takes them (a long answer at full speed); none by default, and the answer arrives in its five
  // paced deltas.
  std::size_t extra_bytes = 0;
};

// Routes every path of the scenario on the service.
void serve_full_turn(FixtureService& service, FullTurnAnswer answer = {});

}  // namespace kovra::fixture
