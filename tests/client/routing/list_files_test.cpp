// The list-file formats: domain lists and network lists.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "client/routing/list_files.hpp"
#include "routing_test_support.hpp"

namespace kavlo::routing {
namespace {

using testing::LogCapture;
using testing::run_on;

// Copies into a std::set so comparisons ignore DomainSet's iteration order.
std::set<std::string> sorted(const DomainSet& s) { return {s.begin(), s.end()}; }

TEST(DomainListFile, TrimsLowerCasesAndDropsCommentsAndTrailingDots) {
  const struct {
    const char* text;
    std::set<std::string> entries;
  } kCases[] = {
      {"  Some.Name.  \n", {"some.name"}},
      {"#x\n    # x\n...\n\n \t \n", {}},
      {"a.b # note\n", {"a.b # note"}},  // no end-of-line comments
      {"a.b\r\nA.B\nc.d\r\n", {"a.b", "c.d"}},  // CR LF; repeats collapse
      {"*.wild.card\n.lead.dot", {"*.wild.card", ".lead.dot"}},  // no wildcard meaning; last line without LF
      {"\u00a0\u3000ÄBC.Example\u2003\n", {"äbc.example"}},  // Unicode space and case
      {"ΣΊΣΥΦΟΣ\n", {"σίσυφος"}},  // full mapping, final sigma
      {"a.b..\n", {"a.b"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sorted(parse_domain_list(c.text)), c.entries);
  }
}

TEST(NetworkListFile, TrimsEachLineAndSkipsBadOnesWithAWarning) {
  LogCapture log;
  // Of the nine non-blank, non-comment lines, only the three that parse survive, in file order;
  // each of the five bad lines logs one warning, also in file order.
  auto nets = parse_network_list(
      "# comment\n"
      "  10.0.0.0/8  \r\n"
      "\n"
      "10.0.0.1/8\n10.0.0.0\n10.0.0.0/33\n10.0.0.0/x\n300.0.0.0/8\n"
      "2001:db8::/32\n"
      "10.0.0.0/8\n");
  ASSERT_EQ(nets.size(), 3u);  // repeated lines stay
  EXPECT_EQ(nets[0].to_string(), "10.0.0.0/8");
  EXPECT_EQ(nets[1].to_string(), "2001:db8::/32");
  EXPECT_EQ(nets[2].to_string(), "10.0.0.0/8");
  EXPECT_EQ(log.with_target("kavlo::split_tunnel"),
            (std::vector<std::string>{
                "WARN Invalid CIDR '10.0.0.1/8': IP network address has host bits set",
                "WARN Invalid CIDR '10.0.0.0': invalid format",
                "WARN Invalid CIDR '10.0.0.0/33': invalid netmask",
                "WARN Invalid CIDR '10.0.0.0/x': invalid netmask format",
                "WARN Invalid CIDR '300.0.0.0/8': invalid IP address syntax",
            }));
}

class ListFileReading : public ::testing::Test {
 protected:
  ListFileReading() {
    // The process ID in the name keeps test binaries running at the same time from sharing a
    // directory.
    dir_ = std::filesystem::temp_directory_path() / ("kavlo-lists-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  // The pool is joined before the files are removed, so no pool thread is still reading them.
  ~ListFileReading() override {
    pool_.join();
    std::filesystem::remove_all(dir_);
  }
  std::string write(const std::string& name, const std::string& bytes) {
    auto p = dir_ / name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  std::filesystem::path dir_;
  boost::asio::thread_pool pool_{2};
};

TEST_F(ListFileReading, ReadFailuresCarryTheSystemText) {
  auto ok = run_on(pool_, load_domain_list_file(pool_.get_executor(), write("d.txt", "A.b\n")));
  ASSERT_TRUE(ok);
  EXPECT_EQ(sorted(*ok), std::set<std::string>{"a.b"});

  // A missing file, a byte that is not valid UTF-8 after a good line, and a directory in place of
  // a file.
  const struct {
    std::string path;
    std::string error;
  } kCases[] = {
      {(dir_ / "missing.txt").string(), "No such file or directory (os error 2)"},
      {write("bad.txt", "a.b\n\xff\n"), "stream did not contain valid UTF-8"},
      {dir_.string(), "Is a directory (os error 21)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    // Each bad path must fail the same way for both loaders, carrying the same message text.
    auto d = run_on(pool_, load_domain_list_file(pool_.get_executor(), c.path));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.error);
    auto n = run_on(pool_, load_network_list_file(pool_.get_executor(), c.path));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), c.error);
  }
}

}  // namespace
}  // namespace kavlo::routing
