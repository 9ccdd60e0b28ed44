#include "platform/folders/accounts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/folders/user_namespace.hpp"

namespace kovra::platform::folders {
namespace {

// Only files, altfiles and systemd list every account they hold; a directory service (SSSD, LDAP,
// winbind) or NIS by way of compat may not, and then a group must also bear the user's name to
// count as private. Action words in brackets name no source.
TEST(AccountSources, OnlySourcesThatListEveryAccountCountAsListedInFull) {
  struct Row {
    std::optional<std::string> conf;
    bool in_full;
  };
  const std::vector<Row> rows = {
      {"passwd:         files systemd\ngroup:          files systemd\nhosts: files dns\n", true},
      {"passwd: files altfiles systemd\ngroup: files [SUCCESS=merge] systemd # local\n", true},
      {"passwd: files [ NOTFOUND=return ] systemd\ngroup: files\n", true},
      {"passwd: files sss systemd\ngroup: files sss systemd\n", false},
      {"passwd: files systemd\ngroup: files ldap\n", false},
      {"passwd: compat\ngroup: compat\n", false},
      {"# passwd: sss\npasswd: files\ngroup: files winbind\n", false},
      {"passwd: files\n", false},  // the group line is missing: the C library's own default decides
      {std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.conf.value_or("(no nsswitch.conf)"));
    EXPECT_EQ(account_sources_list_all(row.conf), row.in_full);
  }
}

// A user namespace leaves the host's root out when no range of its map covers the outside id 0.
TEST(UserNamespace, TheHostsRootIsLeftOutWhenNoRangeCoversIt) {
  struct Row {
    std::string uid_map;
    bool root_left_out;
  };
  const std::vector<Row> rows = {
      {"         0          0 4294967295\n", false},  // the initial namespace
      {"      1000       1000          1\n", true},   // unshare --user --map-user
      {"0 1000 1\n1 100000 65536\n", true},           // a rootless container (podman, toolbox)
      {"0 0 1\n1 100000 65536\n", false},             // root mapped as itself
      {"", true},                                     // no map written yet: nothing maps
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.uid_map);
    EXPECT_EQ(uid_map_leaves_root_out(row.uid_map), row.root_left_out);
  }
}

}  // namespace
}  // namespace kovra::platform::folders
