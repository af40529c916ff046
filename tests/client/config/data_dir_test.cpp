#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "client/config/config.hpp"
#include "client/config/data_dir.hpp"

namespace kavlo {
namespace {

// Sets or clears one environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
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
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

TEST(DataDir, FollowsTheEnvironment) {
  const std::string pw = passwd_home();
  ASSERT_FALSE(pw.empty()) << "the test user needs a home in the password database";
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
    EnvVar xdg("XDG_DATA_HOME", c.xdg);
    EnvVar home("HOME", c.home);
    EXPECT_EQ(default_data_dir(), c.want);
  }
}

TEST(DataDir, ReadersCallItOnlyWhenTheKeyIsMissing) {
  EnvVar xdg("XDG_DATA_HOME", "/xdg");
  auto absent = ClientConfig::from_toml("");
  auto given = ClientConfig::from_json(R"({"data_dir": "rel/d"})");
  ASSERT_TRUE(absent && given);
  EXPECT_EQ(absent->data_dir, "/xdg/kavlo");
  EXPECT_EQ(given->data_dir, "rel/d");
  EXPECT_EQ(ClientConfig::defaults().data_dir, "/xdg/kavlo");
}

TEST(DataDir, WithoutAnyHomeIsTheWorkingDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without a password entry";
  // A child process takes a user id that has no password entry.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    unsetenv("XDG_DATA_HOME");
    unsetenv("HOME");
    uid_t uid = 54321;
    while (getpwuid(uid) != nullptr) ++uid;
    if (setuid(uid) != 0) _exit(2);
    const std::string dir = default_data_dir().string();
    (void)!write(fds[1], dir.data(), dir.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(out, ".");
}

}  // namespace
}  // namespace kavlo
