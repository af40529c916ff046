/*
 * Tests config::default_data_dir against pairs of XDG_DATA_HOME and HOME values. It also checks
 * that the config readers use that default only when data_dir is absent, and that a process with
 * neither variable and no password entry gets the working directory. EnvVar changes the variables
 * for each case and restores them when it is destroyed, so no case leaks into the next one.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "client/config/config.hpp"
#include "client/config/data_dir.hpp"
#include "support/child_process.hpp"

namespace kavlo {
namespace {

// Sets or clears one environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // Saves the old value first so the destructor can restore it; a variable that was unset before
    // is unset again afterwards.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string passwd_home() {
  const passwd* pw = getpwuid(getuid());
  // Empty when the user has no password entry or the entry has no home; the first test needs this
  // to be non-empty.
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

TEST(DataDir, FollowsTheEnvironment) {
  const std::string pw = passwd_home();
  ASSERT_FALSE(pw.empty()) << "the test user needs a home in the password database";
  // The cases expect that a relative or empty XDG_DATA_HOME defers to HOME, a trailing slash is
  // dropped, and an empty or unset HOME falls back to the password database home.
  const struct {
    const char* xdg;
    const char* home;
    std::string want;
  } kCases[] = {
      {"/var/x", "/home/u", "/var/x/kavlo"},
      {"/var/x/", nullptr, "/var/x/kavlo"},
      {"relative/dir", "/home/u", "/home/u/.local/share/kavlo"},
      {"", "/home/u", "/home/u/.local/share/kavlo"},
      {nullptr, "/home/u", "/home/u/.local/share/kavlo"},
      {nullptr, "", pw + "/.local/share/kavlo"},
      {nullptr, nullptr, pw + "/.local/share/kavlo"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("XDG_DATA_HOME=") + (c.xdg ? c.xdg : "<unset>") + " HOME=" + (c.home ? c.home : "<unset>"));
    // Declared inside the loop, so both variables are restored before the next case sets them.
    EnvVar xdg("XDG_DATA_HOME", c.xdg);
    EnvVar home("HOME", c.home);
    EXPECT_EQ(config::default_data_dir(), c.want);
  }
}

TEST(DataDir, ReadersCallItOnlyWhenTheKeyIsMissing) {
  EnvVar xdg("XDG_DATA_HOME", "/xdg");
  auto absent = config::ClientConfig::from_toml("");
  auto given = config::ClientConfig::from_json(R"({"data_dir": "rel/d"})");
  ASSERT_TRUE(absent && given);
  EXPECT_EQ(absent->data_dir, "/xdg/kavlo");
  EXPECT_EQ(given->data_dir, "rel/d");
  EXPECT_EQ(config::ClientConfig::defaults().data_dir, "/xdg/kavlo");
}

// The test runs itself again as a child without HOME and XDG_DATA_HOME, which
// takes a user id that has no password entry and prints what it finds.
TEST(DataDir, WithoutAnyHomeIsTheWorkingDirectory) {
  constexpr const char* kMark = "default data dir: ";
  // Child branch: takes the first uid from 54321 up with no password entry, switches to it, and
  // prints the result after kMark for the parent to find.
  if (std::getenv("KAVLO_NO_HOME_CHILD")) {
    uid_t uid = 54321;
    while (getpwuid(uid) != nullptr) ++uid;
    ASSERT_EQ(setuid(uid), 0);
    std::cout << kMark << config::default_data_dir().string() << std::endl;
    return;
  }
  // Switching to an arbitrary uid needs root, so the parent skips otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without a password entry";
  auto env = test::environment_with({{"KAVLO_NO_HOME_CHILD", "1"}});
  env.erase("XDG_DATA_HOME");
  env.erase("HOME");
  // Reruns this same executable limited to this one test; KAVLO_NO_HOME_CHILD makes that run take
  // the child branch.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto child = test::run({self, "--gtest_filter=DataDir.WithoutAnyHomeIsTheWorkingDirectory"},
                               {.env = std::move(env), .out = test::Stream::pipe()});
  ASSERT_EQ(child.status, 0) << child.out;
  const size_t at = child.out.find(kMark);
  ASSERT_NE(at, std::string::npos) << child.out;
  const size_t from = at + std::string_view(kMark).size();
  // Takes the text between the mark and the next newline, which should be ".".
  EXPECT_EQ(child.out.substr(from, child.out.find('\n', from) - from), ".");
}

}  // namespace
}  // namespace kavlo
