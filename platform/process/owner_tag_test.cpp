#include "platform/process/owner_tag.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/process/proc_table.hpp"

extern char** environ;

namespace kovra::platform::process {
namespace {

pid_t start_sleeper() {
  char sleep_program[] = "/bin/sleep";
  char seconds[] = "600";
  char* argv[] = {sleep_program, seconds, nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, sleep_program, nullptr, nullptr, argv, environ), 0);
  return pid;
}

std::string tag_of(pid_t pid) {
  return std::to_string(pid) + "-" + std::to_string(start_time_of(pid).value());
}

TEST(ProcessTag, OwnTagNamesThisProcessWhichHasNotEnded) {
  const std::string own = own_process_tag();
  EXPECT_EQ(own, tag_of(::getpid()));
  EXPECT_TRUE(is_process_tag(own));
  EXPECT_FALSE(process_tag_ended(own));
}

TEST(ProcessTag, AProcessThatEndedOrWhosePidWasReusedHasEnded) {
  const pid_t child = start_sleeper();
  ASSERT_GT(child, 0);
  const std::string running = tag_of(child);
  EXPECT_FALSE(process_tag_ended(running));
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  // Killed but not reaped yet: a zombie writes nothing more.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(process_tag_ended(running));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(process_tag_ended(running));

  const std::uint64_t own_start = start_time_of(::getpid()).value();
  const std::string pid = std::to_string(::getpid());
  // This pid with another start time: a process that had this pid before us.
  EXPECT_TRUE(process_tag_ended(pid + "-" + std::to_string(own_start + 1)));
  // No process ever has an id above the kernel's limit (2^22).
  EXPECT_TRUE(process_tag_ended("999999999-" + std::to_string(own_start)));
  // A start time of 0 (unknown to the writer) ends only with the pid itself.
  EXPECT_FALSE(process_tag_ended(pid + "-0"));
}

TEST(ProcessTag, AnythingButATagIsNeverTakenForAnEndedWriter) {
  for (const char* text :
       {"", "-", "12", "12-", "-12", "12-3-4", "a-1", "1-b", "0-5", "1 -2", "123456789012345678901-1"}) {
    EXPECT_FALSE(is_process_tag(text)) << text;
    EXPECT_FALSE(process_tag_ended(text)) << text;
  }
}

}  // namespace
}  // namespace kovra::platform::process
