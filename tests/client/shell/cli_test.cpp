/*
 * parse takes a full argument vector, program path first, and returns either the parsed Args, with
 * an optional subcommand, or an Exit holding a status and the text for stdout and stderr. Most
 * tests go through run, which prepends a fixed program path, or through parsed, which also
 * requires Args. Help and version requests end with status 0 and text only on stdout. Usage errors
 * end with status 2, text only on stderr and a closing hint to try --help.
 */
#include "client/shell/cli.hpp"

#include <gtest/gtest.h>

namespace kavlo::shell::cli {
namespace {

// Prepends a program path so each case lists only the arguments after it.
std::variant<Args, Exit> run(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/kavlo");
  return parse(args);
}

// On an Exit it records a failure and returns default Args, so the calling test keeps running and
// reports its own mismatches too.
Args parsed(std::vector<std::string> args) {
  auto r = run(std::move(args));
  if (auto* e = std::get_if<Exit>(&r)) {
    ADD_FAILURE() << "parser stopped: " << e->out << e->err;
    return {};
  }
  return std::get<Args>(r);
}

TEST(Cli, DefaultsWithoutArguments) {
  Args a = parsed({});
  EXPECT_EQ(a.config, "client.toml");
  EXPECT_FALSE(a.server || a.bundle || a.fingerprint || a.command);
  EXPECT_EQ(a.verbose, 0);
}

// Covers each accepted spelling of a value: separate, attached, after an equals sign, and at the
// end of a bundle of short flags. A lone dash is taken as a value, and the config path may hold
// bytes that are not UTF-8.
TEST(Cli, OptionValueForms) {
  const struct {
    std::vector<std::string> args;
    std::string config;
  } kCases[] = {
      {{"-c", "a.toml"}, "a.toml"},     {{"-ca.toml"}, "a.toml"},          {{"-c=a.toml"}, "a.toml"},
      {{"--config", "a.toml"}, "a.toml"}, {{"--config=a.toml"}, "a.toml"}, {{"-vc", "a.toml"}, "a.toml"},
      {{"--config", "-"}, "-"},
      {{"--config", "\xff.toml"}, "\xff.toml"},  // paths need not be UTF-8
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(parsed(c.args).config, c.config);
  }
}

TEST(Cli, TopLevelOverridesAndSubcommands) {
  Args a = parsed({"--server", "wss://h:1/p", "--bundle", "b.json", "--fingerprint", "EDGE", "status", "-e", "10"});
  EXPECT_EQ(a.server, "wss://h:1/p");
  EXPECT_EQ(a.bundle, "b.json");
  EXPECT_EQ(a.fingerprint, "EDGE");
  ASSERT_TRUE(a.command);
  EXPECT_EQ(std::get<Status>(*a.command).entries, 10u);

  // Without --entries, status uses 5, and the number parser accepts a leading plus sign.
  EXPECT_EQ(std::get<Status>(*parsed({"status"}).command).entries, 5u);
  EXPECT_EQ(std::get<Status>(*parsed({"status", "--entries=+7"}).command).entries, 7u);
  auto k = std::get<Keygen>(*parsed({"keygen"}).command);
  EXPECT_EQ(k.output, "identity.key");
  EXPECT_EQ(k.key_type, "ed25519");
  k = std::get<Keygen>(*parsed({"keygen", "-o", "x.key", "--key-type", "rsa"}).command);
  EXPECT_EQ(k.output, "x.key");
  EXPECT_EQ(k.key_type, "rsa");
  // Options before the subcommand name belong to the top level, so -c sets the config while -k
  // goes to pubkey.
  auto p = std::get<Pubkey>(*parsed({"-c", "c.json", "pubkey", "-k", "id.key"}).command);
  EXPECT_EQ(p.key, "id.key");
  EXPECT_EQ(p.output, "public.key");
}

TEST(Cli, VerboseCountsAndSaturates) {
  EXPECT_EQ(parsed({"-vvv"}).verbose, 3);
  EXPECT_EQ(parsed({"-v", "--verbose", "-vv"}).verbose, 4);
  // Three hundred flags would pass 255, so the count stops there instead of wrapping.
  std::vector<std::string> many(300, "-v");
  EXPECT_EQ(parsed(many).verbose, 255);
}

// Help wins over anything after it, including an unknown option, and a subcommand's help comes
// before that subcommand's required-argument check.
TEST(Cli, HelpAndVersionStopWithStatusZero) {
  const struct {
    std::vector<std::string> args;
    const char* first_line;
  } kCases[] = {
      {{"--help"}, "KAVLO Client - A stealth VPN with Double Ratchet encryption\n"},
      {{"-h", "--bogus"}, "KAVLO Client - A stealth VPN with Double Ratchet encryption\n"},
      {{"help"}, "KAVLO Client - A stealth VPN with Double Ratchet encryption\n"},
      {{"help", "status"}, "Show VPN status\n"},
      {{"status", "-h"}, "Show VPN status\n"},
      {{"pubkey", "--help"}, "Extract public key from identity file\n"},  // before the missing --key check
      {{"keygen", "-h"}, "Generate new identity key\n"},
      {{"-V"}, "kavlo 1.2.0\n"},
      {{"--version"}, "kavlo 1.2.0\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    auto r = run(c.args);
    ASSERT_TRUE(std::holds_alternative<Exit>(r));
    const auto& e = std::get<Exit>(r);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.err, "");
    // Keeps the text through the first newline. With no newline, find gives npos, npos + 1 wraps
    // to 0, and the empty prefix fails the comparison.
    EXPECT_EQ(e.out.substr(0, e.out.find('\n') + 1), c.first_line);
  }
}

// Each case names one rejection rule. An option is never taken as another option's value, and
// repeats are refused. Overlong UTF-8 counts as invalid, 2^64 overflows the count, and a minus
// sign fails as a bad digit. Top-level options are refused after a subcommand, and everything
// after -- is positional.
TEST(Cli, UsageErrors) {
  const struct {
    std::vector<std::string> args;
    const char* message;  // first line of stderr
  } kCases[] = {
      {{"--bogus"}, "error: unexpected argument '--bogus' found"},
      {{"-x"}, "error: unexpected argument '-x' found"},
      {{"-c"}, "error: a value is required for '--config <CONFIG>' but none was supplied"},
      {{"-c", "--server", "x"}, "error: a value is required for '--config <CONFIG>' but none was supplied"},
      {{"-c", "a", "--config", "b"}, "error: the argument '--config <CONFIG>' cannot be used multiple times"},
      {{"--server", "\xff"}, "error: invalid UTF-8 was detected in one or more arguments"},
      {{"--fingerprint", "a\xc0\x80"}, "error: invalid UTF-8 was detected in one or more arguments"},
      {{"status", "-e", "abc"}, "error: invalid value 'abc' for '--entries <ENTRIES>': invalid digit found in string"},
      {{"status", "--entries="}, "error: invalid value '' for '--entries <ENTRIES>': cannot parse integer from empty string"},
      {{"status", "-e", "18446744073709551616"},
       "error: invalid value '18446744073709551616' for '--entries <ENTRIES>': number too large to fit in target type"},
      {{"status", "-e=-1"}, "error: invalid value '-1' for '--entries <ENTRIES>': invalid digit found in string"},
      {{"frobnicate"}, "error: unrecognized subcommand 'frobnicate'"},
      {{"help", "frobnicate"}, "error: unrecognized subcommand 'frobnicate'"},
      {{"pubkey", "-o", "x"}, "error: the following required arguments were not provided:"},
      {{"keygen", "-c", "x"}, "error: unexpected argument '-c' found"},
      {{"keygen", "-V"}, "error: unexpected argument '-V' found"},
      {{"status", "extra"}, "error: unexpected argument 'extra' found"},
      {{"--", "status"}, "error: unexpected argument 'status' found"},
      {{"--verbose=2"}, "error: unexpected value '2' for '--verbose...' found; no more were expected"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    auto r = run(c.args);
    ASSERT_TRUE(std::holds_alternative<Exit>(r));
    const auto& e = std::get<Exit>(r);
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.err.substr(0, e.err.find('\n')), c.message);
    EXPECT_TRUE(e.err.ends_with("\n\nFor more information, try '--help'.\n")) << e.err;
  }
}

// The usage line names the final path component of argv[0]. When that component is not valid UTF-8
// it falls back to kavlo, and an error inside a subcommand adds the subcommand to the usage line.
TEST(Cli, UsageLineNamesTheProgramAsStarted) {
  auto r = parse({"/opt/bin/vpn-client", "--bogus"});
  EXPECT_EQ(std::get<Exit>(r).err,
            "error: unexpected argument '--bogus' found\n\nUsage: vpn-client [OPTIONS] [COMMAND]\n\n"
            "For more information, try '--help'.\n");
  r = parse({"/opt/bin/\xff", "pubkey"});
  EXPECT_EQ(std::get<Exit>(r).err,
            "error: the following required arguments were not provided:\n  --key <KEY>\n\n"
            "Usage: kavlo pubkey [OPTIONS] --key <KEY>\n\nFor more information, try '--help'.\n");
}

}  // namespace
}  // namespace kavlo::shell::cli
