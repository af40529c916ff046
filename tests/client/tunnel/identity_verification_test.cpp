// Fingerprints, the known-hosts file and the identity decision table.

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>

#include "client/session/identity_verification.hpp"
#include "fixture.hpp"

namespace kavlo::tunnel {
namespace {

using namespace testing;
using namespace session;
using K = IdentityStatusKind;

// Builds a distinct 32-byte test key: byte i is first + 17·i, wrapping modulo 256. For first =
// 0x10 the bytes run 0x10, 0x21, 0x32, … and byte 15 is 0x10 + 255 = 0x10F, kept as 0x0F.
std::array<uint8_t, 32> key_of(uint8_t first) {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(first + i * 17);
  return k;
}

std::string read_file(const std::filesystem::path& p) {
  // Binary mode keeps the bytes exactly as written. If the file cannot be opened, the stream fails
  // and the iterator range is empty, so the result is "".
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write_file(const std::filesystem::path& p, std::string_view text) {
  // The temporary stream truncates the file and is flushed and closed at the end of this
  // statement, before any later read.
  std::ofstream(p, std::ios::binary) << text;
}

TEST(Fingerprint, FirstHalfOfTheKeyInHexAndItsDisplayForm) {
  std::array<uint8_t, 32> key{};
  // Bytes 0..15 become 0x0a, 0x1a, …, 0xfa. Byte 16 wraps back to 0x0a, but the expected
  // fingerprint shows only the first 16 bytes as 32 lowercase hex characters.
  for (size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 16 + 0x0a);
  EXPECT_EQ(server_fingerprint(key), "0a1a2a3a4a5a6a7a8a9aaabacadaeafa");
  // Groups are two bytes, not two characters. An odd final byte forms a group of its own, and
  // empty input gives empty output.
  const struct { std::string in, out; } cases[] = {
      {"", ""},
      {"abc", "ab:c"},
      {"0a1a2a3a4a5a6a7a8a9aaabacadaeafa", "0a:1a:2a:3a:4a:5a:6a:7a:8a:9a:aa:ba:ca:da:ea:fa"},
      {"\xc3\xa9x", "\xc3\xa9:x"},   // a two-byte character fills a group
      {"a\xc3\xa9", "??:??"},  // a group that cuts a character shows as "??"
  };
  for (const auto& c : cases) EXPECT_EQ(format_fingerprint(c.in), c.out) << c.in;
}

TEST(Rfc3339, LocalTimeWithNumericOffset) {
  // Fractional seconds are optional but must be 3, 6 or 9 digits. The offset must be numeric, so a
  // trailing "Z" fails to match.
  std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?[+-]\d\d:\d\d)");
  EXPECT_TRUE(std::regex_match(rfc3339_now(), shape)) << rfc3339_now();
}

TEST(VerifyServerIdentity, DecisionTable) {
  const auto key = key_of(0x10);
  const std::string f = server_fingerprint(key);
  const std::string shown = format_fingerprint(f);
  // An upper-case copy of the colon-separated display form. With the surrounding spaces added
  // below, it shows that a configured fingerprint is trimmed and compared ignoring case and
  // colons.
  std::string upper_colons = shown;
  for (auto& c : upper_colons) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string stored_upper = f;
  for (auto& c : stored_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // 64 hex characters, which can never equal the 32-character fingerprint.
  const std::string whole_key = f + "00112233445566778899aabbccddeeff";
  const std::string host = "vpn.example:443";
  const std::string other_fp = "ffffffffffffffffffffffffffffffff";
  // The log target prefix that every expected line carries after its level.
  const std::string T = "kavlo::identity_verification: ";

  // configured is the fingerprint from config; tofu and strict_mode are the two switches; stored
  // is the known-hosts entry for host, if any. want pairs the status (kind, expected, got) with a
  // bool, and lines are the exact log lines; an empty vector means the log is not checked.
  struct Case {
    const char* name;
    std::optional<std::string> configured;
    bool tofu, strict_mode;
    std::optional<std::string> stored;
    IdentityCheckResult want;
    std::vector<std::string> lines;
  };
  const std::vector<std::string> mismatch_stored = {
      "ERROR " + T + "Server identity mismatch for vpn.example:443!",
      "ERROR " + T + "  Known fingerprint: " + format_fingerprint(other_fp),
      "ERROR " + T + "  Got fingerprint:   " + shown,
      "ERROR " + T + "  This could indicate:",
      "ERROR " + T + "    - Compromised server",
      "ERROR " + T + "    - MITM attack",
      "ERROR " + T + "    - Server identity key rotation (legitimate but rare)",
      "ERROR " + T,
      "ERROR " + T + "  To accept the new identity, remove the entry from known_hosts.json",
  };
  // The rows show that a configured value takes precedence over the stored list: the first row
  // verifies despite a different stored fingerprint, and an empty configured value mismatches even
  // though the stored one is equal. A stored fingerprint, unlike a configured one, is compared
  // case-sensitively.
  const std::vector<Case> cases = {
      {"configured, matches in upper case with colons", " " + upper_colons + " ", true, false, other_fp,
       {{K::Verified, "", ""}, true},
       {"INFO " + T + "Server identity verified against configured fingerprint: " + shown}},
      {"configured, the whole key does not match", whole_key, true, false, std::nullopt,
       {{K::Mismatch, whole_key, f}, false},
       {"ERROR " + T + "Server identity mismatch!", "ERROR " + T + "  Expected: " + format_fingerprint(whole_key),
        "ERROR " + T + "  Got:      " + shown,
        "ERROR " + T + "  This could indicate a compromised server or MITM attack!"}},
      {"configured but empty: never matches, list not consulted", "", true, false, f,
       {{K::Mismatch, "", f}, false},
       {"ERROR " + T + "Server identity mismatch!", "ERROR " + T + "  Expected: ", "ERROR " + T + "  Got:      " + shown,
        "ERROR " + T + "  This could indicate a compromised server or MITM attack!"}},
      {"known and equal", std::nullopt, false, true, f, {{K::Verified, "", ""}, true},
       {"INFO " + T + "Server identity verified: " + shown}},
      {"known with another fingerprint", std::nullopt, true, false, other_fp, {{K::Mismatch, other_fp, f}, false},
       mismatch_stored},
      {"known but stored in upper case", std::nullopt, true, false, stored_upper,
       {{K::Mismatch, stored_upper, f}, false}, {}},
      {"new, strict mode", std::nullopt, true, true, std::nullopt, {{K::NewServer, "", ""}, false},
       {"WARN " + T + "New server identity detected for vpn.example:443 (strict mode enabled, rejecting)"}},
      {"new, trust on first use", std::nullopt, true, false, std::nullopt, {{K::NewServer, "", ""}, true},
       {"WARN " + T + "New server identity detected for vpn.example:443", "WARN " + T + "  Fingerprint: " + shown,
        "WARN " + T + "  Raw: " + f, "WARN " + T + "  This server will be trusted for future connections.",
        "WARN " + T + "  If this is unexpected, verify the fingerprint with your server administrator."}},
      {"new, no trust on first use (strict mode makes no difference)", std::nullopt, false, true, std::nullopt,
       {{K::NewServer, "", ""}, false},
       {"ERROR " + T + "Unknown server identity for vpn.example:443", "ERROR " + T + "  Fingerprint: " + f,
        "ERROR " + T + "  trust_on_first_use is disabled and no fingerprint is configured.",
        "ERROR " + T + "  Add the fingerprint to your config or enable trust_on_first_use."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    KnownHosts hosts;
    // Only the fingerprint matters to verification; the two "t" strings fill the timestamp fields.
    if (c.stored) hosts.servers[host] = {*c.stored, "t", "t"};
    auto got = verify_server_identity(c.configured, c.tofu, c.strict_mode, hosts, host, key);
    EXPECT_EQ(got, c.want);
    if (!c.lines.empty()) {
      // The captured lines must match exactly, in order and with nothing extra.
      EXPECT_EQ(log.messages(), c.lines);
    }
  }
}

class KnownHostsFile : public ::testing::Test {
 protected:
  TempDir dir_;
  // Declared after dir_ so that dir_ is constructed first; members initialise in declaration
  // order.
  std::filesystem::path path_ = dir_.path() / "known_hosts.json";
};

TEST_F(KnownHostsFile, ExactBytesAndRoundTrip) {
  KnownHosts empty;
  ASSERT_TRUE(empty.save(path_));
  // The format uses two-space indentation, an empty map written as {}, and no trailing newline.
  EXPECT_EQ(read_file(path_), "{\n  \"servers\": {}\n}");

  KnownHosts one;
  // The fields are fingerprint, first_seen and last_verified. The timestamps are written back
  // verbatim, fractional part included.
  one.servers["vpn.example:443"] = {"0a1a2a3a4a5a6a7a8a9aaabacadaeafa", "2026-01-02T03:04:05+01:00",
                                    "2026-01-02T03:04:05.250+01:00"};
  ASSERT_TRUE(one.save(path_));
  EXPECT_EQ(read_file(path_),
            "{\n"
            "  \"servers\": {\n"
            "    \"vpn.example:443\": {\n"
            "      \"fingerprint\": \"0a1a2a3a4a5a6a7a8a9aaabacadaeafa\",\n"
            "      \"first_seen\": \"2026-01-02T03:04:05+01:00\",\n"
            "      \"last_verified\": \"2026-01-02T03:04:05.250+01:00\"\n"
            "    }\n"
            "  }\n"
            "}");
  auto back = KnownHosts::load(path_);
  ASSERT_TRUE(back) << back.error().report();
  EXPECT_EQ(back->servers, one.servers);

  // Unknown keys are read past and dropped on the next save; the array form is read too.
  write_file(path_, R"({"version": 2, "servers": {"a:1": {"fingerprint": "x", "note": [1], "first_seen": "s",
                        "last_verified": "v"}, "b:2": ["y", "s2", "v2"]}})");
  back = KnownHosts::load(path_);
  ASSERT_TRUE(back) << back.error().report();
  // A server entry may be an object with named fields or an array of the same three strings in
  // order.
  EXPECT_EQ(back->servers.at("a:1"), (ServerIdentity{"x", "s", "v"}));
  EXPECT_EQ(back->servers.at("b:2"), (ServerIdentity{"y", "s2", "v2"}));
  ASSERT_TRUE(back->save(path_));
  EXPECT_EQ(read_file(path_).find("note"), std::string::npos);
  EXPECT_EQ(read_file(path_).find("version"), std::string::npos);
}

TEST_F(KnownHostsFile, LoadErrorsAndAbsence) {
  auto none = KnownHosts::load(path_);
  // A missing file is not an error; it loads as an empty list.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->servers.empty());

  const struct {
    std::string text, outer, cause;
  } cases[] = {
      {"{}", "Failed to parse known hosts file: ", "missing field `servers` at line 1 column 2"},
      {R"({"servers": {"a:1": ["x", "s"]}})", "Failed to parse known hosts file: ",
       "invalid length 2, expected struct ServerIdentity with 3 elements at line 1 column 30"},
      {"{\"servers\": {}} x", "Failed to parse known hosts file: ", "trailing characters at line 1 column 17"},
      {"{\"servers\": {\"\xff\": 1}}", "Failed to read known hosts file: ", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(path_, c.text);
    auto r = KnownHosts::load(path_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.outer + path_.string());
    ASSERT_EQ(r.error().chain().size(), 2u) << r.error().report();
    EXPECT_EQ(r.error().chain()[1], c.cause);
  }
}

TEST(KnownHostsText, ReadsWhatLoadReadsAndFailsWithTheCauseAlone) {
  // The key a:1 appears twice; parsing succeeds and keeps the last value.
  auto hosts = KnownHosts::from_json(R"({"servers": {"a:1": ["x", "s", "v"], "a:1": ["y", "s2", "v2"]}})");
  ASSERT_TRUE(hosts) << hosts.error().report();
  ASSERT_EQ(hosts->servers.size(), 1u);
  EXPECT_EQ(hosts->servers.at("a:1"), (ServerIdentity{"y", "s2", "v2"}));  // a later entry wins

  auto bad = KnownHosts::from_json("{}");
  ASSERT_FALSE(bad);
  // Without a path there is no outer message, so the report is just the parser's cause.
  EXPECT_EQ(bad.error().report(), "missing field `servers` at line 1 column 2");
}

TEST_F(KnownHostsFile, SaveKeepsPinsAndPermissions) {
  // A new file: 0644 (less the umask), an existing one keeps its mode.
  mode_t old_mask = ::umask(022);
  ASSERT_TRUE(pin_server(path_, "a:1", "fa"));
  struct stat st{};
  ::stat(path_.c_str(), &st);
  // Masking with 0777 drops the file-type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::chmod(path_.c_str(), 0600);
  ASSERT_TRUE(pin_server(path_, "b:2", "fb"));
  ::stat(path_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::umask(old_mask);

  // A pin that another connection made after our check stands.
  ASSERT_TRUE(pin_server(path_, "a:1", "fz"));
  // The second pin of a:1, with fz, returned true but left the earlier fa in place.
  EXPECT_EQ(KnownHosts::load(path_)->servers.at("a:1").fingerprint, "fa");

  // Concurrent pins are all kept.
  std::vector<std::thread> threads;
  // Each thread pins a distinct host, h0:1 to h7:1, so with a:1 and b:2 the file must end with 10
  // entries.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { EXPECT_TRUE(pin_server(path_, fmt::format("h{}:1", i), "f")); });
  for (auto& t : threads) t.join();
  auto all = KnownHosts::load(path_);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->servers.size(), 10u);

  // A file that cannot be parsed is never replaced.
  write_file(path_, "{\"servers\": {\"a:1\": ");
  // Both pin_server and a plain save refuse to overwrite an unparseable file, and report failure.
  EXPECT_FALSE(pin_server(path_, "c:3", "fc"));
  EXPECT_FALSE(KnownHosts{}.save(path_));
  EXPECT_EQ(read_file(path_), "{\"servers\": {\"a:1\": ");
  // And nothing is left behind.
  size_t files = 0;
  // Only regular files are counted, so a leftover temporary file next to known_hosts.json would
  // raise the count above one.
  for (auto& e : std::filesystem::directory_iterator(dir_.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace kavlo::tunnel
