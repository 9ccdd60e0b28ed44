// Writes one kind of local record in a loop, `rounds` times or until killed when `rounds` is 0:
//   draft <folder> <rounds>     retained drafts in "<folder>/project-drafts"
//   private <folder> <rounds>   rejected drafts in "<folder>/rejected-drafts"
//   review <folder> <rounds>    run review reports in "<folder>/runtime-reviews", run ids by round
// Writes one byte to standard output before the first record, so the test can aim its kill at the
// writes rather than at start-up. Exit codes: 0 done, 2 a write failed, 3 bad arguments.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/runs/review_reports.hpp"
#include "core/ids.hpp"
#include "tests/record_crash/crash_records.hpp"

int main(int argc, char** argv) {
  namespace app = kovra::app;
  if (argc != 4) return 3;
  const std::string mode = argv[1];
  const std::filesystem::path folder = argv[2];
  const long rounds = std::strtol(argv[3], nullptr, 10);
  const app::RetainedDraft draft = app::crash::large_draft();
  const std::string text = app::crash::large_text();
  if (mode != "draft" && mode != "private" && mode != "review") return 3;
  if (::write(STDOUT_FILENO, "R", 1) != 1) return 3;
  for (long round = 0; rounds == 0 || round < rounds; ++round) {
    bool saved = false;
    if (mode == "draft") {
      saved = app::save_retained_draft(draft, folder / "connection.json").status ==
              app::DraftStorage::Status::kSaved;
    } else if (mode == "private") {
      const std::filesystem::path records = folder / "rejected-drafts";
      saved = app::write_new_private_file(records, records / (kovra::core::new_uuid_v4() + ".txt"), text)
                  .has_value();
    } else {
      const auto report = app::crash::review_report(static_cast<std::uint64_t>(round));
      saved = app::save_runtime_review(folder / "store", report).value("status", "") == "SAVED";
    }
    if (!saved) {
      std::fprintf(stderr, "round %ld of %s failed\n", round, mode.c_str());
      return 2;
    }
  }
  return 0;
}
