// A directory holding an index.html, served by nginx: its own index
// directive answers with the page instead of the listing, so the directory
// answers ENODATA; an index naming a file that never exists (the location
// the manual page and README give) lists it like any other.
#include <gtest/gtest.h>

#include "support/dravik_mount.hpp"
#include "support/nginx.hpp"
#include "support/process.hpp"

namespace dravik::testing {
namespace {

TEST(IndexPage, ListedOnlyWhenTheIndexNamesNoFile) {
  TempDir tree;
  std::filesystem::create_directory(tree.path() / "site");
  write_file(tree.path() / "site" / "index.html", "<html><body>Welcome</body></html>\n");
  write_file(tree.path() / "site" / "notes.txt", "notes\n");

  struct Case {
    const char* index;
    int status;
    std::string out;
    std::string err;  // part of it
  };
  const Case cases[] = {
      {"index index.html;", 2, "", "No data available"},
      {"index .dravik-no-index;", 0, "index.html\nnotes.txt\n", ""},
  };
  for (const Case& c : cases) {
    Nginx nginx(NginxOptions{.root = tree.path(), .extra_server_config = c.index});
    DravikMount mount(DravikOptions{.server = nginx.url()});
    ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
    auto ls = mount.run({"ls", (mount.mountpoint() / "site").string()});
    EXPECT_EQ(ls.exit_status, c.status) << c.index << "\n" << ls.err;
    EXPECT_EQ(ls.out, c.out) << c.index;
    EXPECT_NE(ls.err.find(c.err), std::string::npos) << c.index << "\n" << ls.err;
  }
}

}  // namespace
}  // namespace dravik::testing
