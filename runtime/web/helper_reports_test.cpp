// The run's reading of the helper's reports: a tunnel grant opens one tunnel, and only while it is
// fresh.
#include "runtime/web/helper_reports.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace kovra::runtime::web {
namespace {

TEST(HelperReports, AGrantOpensOneTunnelWhileItIsFresh) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  core::UniqueFd writer{ends[1]};
  HelperReports reports(std::chrono::milliseconds(300));
  reports.attach(core::UniqueFd{ends[0]});
  const std::string lines = tunnel_grant_line("a.example", 443) + "\n" + tunnel_grant_line("a.example", 443) +
                            "\n" + tunnel_grant_line("b.example", 443) + "\n";
  ASSERT_EQ(::write(writer.get(), lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  EXPECT_TRUE(reports.take_grant("a.example", 443));
  EXPECT_FALSE(reports.take_grant("a.example", 8443));
  EXPECT_TRUE(reports.take_grant("a.example", 443));
  EXPECT_FALSE(reports.take_grant("a.example", 443));  // two grants, two tunnels
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(reports.take_grant("b.example", 443));  // not used in time
}

}  // namespace
}  // namespace kovra::runtime::web
