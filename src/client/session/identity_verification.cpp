/*
 * Pins servers by a fingerprint of their identity key. verify_server_identity compares that
 * fingerprint first with a configured one, then with the known-hosts entry for host:port, and
 * otherwise decides by the trust-on-first-use and strict flags. The known-hosts file is JSON read
 * through two static record descriptions and written by to_json. save and pin_server both hold one
 * process-wide mutex and go through save_locked, which refuses to replace a file that exists but
 * does not load, and otherwise replaces it atomically.
 */
#include "client/session/identity_verification.hpp"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <vector>

#include <unicode/unistr.h>

#include "core/atomic_file.hpp"
#include "core/json/read.hpp"
#include "core/json/writer.hpp"
#include "core/log.hpp"
#include "core/text_file.hpp"
#include "core/utf8.hpp"

namespace kavlo::session {

namespace {

constexpr const char* kTarget = "kavlo::identity_verification";

// save_locked expects this to be held. Both save and pin_server take it, so a pin's re-read and
// write cannot interleave with another save in this process.
std::mutex g_save_mu;  // one known-hosts save at a time in this process

const json::Record<ServerIdentity>& identity_record() {
  // Function-local static, so it is built once on first use; file_record reuses its reader for
  // each value of the "servers" map.
  static const json::Record<ServerIdentity> r("struct ServerIdentity",
                                              {
                                                  json::field("fingerprint", &ServerIdentity::fingerprint, json::string()),
                                                  json::field("first_seen", &ServerIdentity::first_seen, json::string()),
                                                  json::field("last_verified", &ServerIdentity::last_verified, json::string()),
                                              });
  return r;
}

struct FileForm {
  // A vector of pairs rather than a map, so duplicate host keys in the file reach from_json, which
  // settles them.
  std::vector<std::pair<std::string, ServerIdentity>> servers;
};

const json::Record<FileForm>& file_record() {
  static const json::Record<FileForm> r(
      "struct KnownHosts", {json::field("servers", &FileForm::servers, json::map(identity_record().reader()))});
  return r;
}

std::string lower_unicode(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toLower().toUTF8String(out);
  return out;
}

// normalise_configured: lower-cased, then every " " and every ":" removed.
std::string normalise_configured(std::string_view configured) {
  std::string out;
  for (char c : lower_unicode(configured))
    if (c != ' ' && c != ':') out += c;
  return out;
}

}  // namespace

std::string server_fingerprint(const std::array<uint8_t, 32>& key) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  // Only bytes 0 to 15 are used. Each byte gives its high nibble, then its low one, so 0x3f
  // becomes "3f" and the result is always 32 characters.
  for (size_t i = 0; i < 16; ++i) {
    out += kHex[key[i] >> 4];
    out += kHex[key[i] & 0xF];
  }
  return out;
}

std::string format_fingerprint(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    if (i) out += ':';
    std::string_view group = text.substr(i, 2);
    out += valid_utf8(group) ? std::string(group) : std::string("??");
  }
  return out;
}

std::string rfc3339_now() {
  auto now = std::chrono::system_clock::now();
  auto ns_total = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Whole seconds and the remainder are split from one nanosecond count. Before the epoch the
  // remainder is negative, so one second is borrowed, e.g. -0.25 s becomes secs -1 and ns
  // 750000000.
  time_t secs = static_cast<time_t>(ns_total / 1'000'000'000);
  long ns = static_cast<long>(ns_total % 1'000'000'000);
  if (ns < 0) {
    ns += 1'000'000'000;
    --secs;
  }
  struct tm tm{};
  localtime_r(&secs, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = date;
  if (ns != 0) {
    // The fewest of 3, 6 or 9 digits that hold the nanoseconds exactly.
    if (ns % 1'000'000 == 0) out += fmt::format(".{:03}", ns / 1'000'000);
    else if (ns % 1'000 == 0) out += fmt::format(".{:06}", ns / 1'000);
    else out += fmt::format(".{:09}", ns);
  }
  // tm_gmtoff is in seconds east of UTC. For 19800 it is 330 minutes, written "+05:30"; for -3600
  // it is "-01:00".
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += fmt::format("{}{:02}:{:02}", sign, off / 60, off % 60);
  return out;
}

Result<KnownHosts> KnownHosts::load(const std::filesystem::path& path) {
  std::error_code ec;
  bool exists = std::filesystem::exists(path, ec);
  // A path whose existence cannot be determined is treated like a missing one: an empty list, not
  // an error.
  if (ec || !exists) return KnownHosts{};
  auto text = read_text_file(path);
  if (!text) return std::move(text).error().context(fmt::format("Failed to read known hosts file: {}", path.string()));
  auto hosts = from_json(*text);
  if (!hosts)
    return std::move(hosts).error().context(fmt::format("Failed to parse known hosts file: {}", path.string()));
  return hosts;
}

Result<KnownHosts> KnownHosts::from_json(std::string_view text) {
  auto form = json::read(text, file_record());
  // The text's own parse error is returned without a path; load adds the path as context.
  if (!form) return form.error().to_error();
  KnownHosts out;
  // operator[] overwrites, so for a host listed twice the later entry's identity is kept.
  for (auto& [host, id] : form->servers) out.servers[host] = std::move(id);  // a later entry wins
  return out;
}

void KnownHosts::add_server(const std::string& host_port, const std::string& fingerprint) {
  std::string now = rfc3339_now();
  // A new or replaced pin starts with first_seen equal to last_verified.
  servers[host_port] = ServerIdentity{fingerprint, now, now};
}

std::string KnownHosts::to_json() const {
  json::Writer w(json::Writer::Style::Pretty);
  w.begin_object().key("servers").begin_object();
  // Entries come out in unordered_map order, so the order in the file can change from one save to
  // the next.
  for (const auto& [host, id] : servers) {
    w.key(host).begin_object();
    w.key("fingerprint").string(id.fingerprint);
    w.key("first_seen").string(id.first_seen);
    w.key("last_verified").string(id.last_verified);
    w.end_object();
  }
  w.end_object().end_object();
  return std::move(w).take();
}

namespace {

Result<void> save_locked(const KnownHosts& hosts, const std::filesystem::path& path) {
  std::string text = hosts.to_json();
  std::string where = path.string();

  // Pins are never lost: a file we cannot read back is left for the user to mend.
  struct stat st{};
  // Only an existing path is checked. A missing file skips the load and is simply created.
  if (::stat(path.c_str(), &st) == 0) {
    if (auto old = KnownHosts::load(path); !old)
      return Error(fmt::format("Refusing to overwrite unreadable known hosts file: {}", where));
  }

  // A temporary file beside the target, synced, then renamed over it; a new
  // file gets 0644 less the umask, an existing one keeps its permissions.
  auto replaced = replace_file_atomically(path, text, 0644);
  if (!replaced) {
    ReplaceFailure& f = replaced.error();
    // Write and Rename failures share one message; Open and Sync each have their own.
    switch (f.step) {
      case ReplaceStep::Open:
        return std::move(f.error).context(fmt::format("Failed to open known hosts file for writing: {}", where));
      case ReplaceStep::Sync:
        return std::move(f.error).context(fmt::format("Failed to sync known hosts file: {}", where));
      case ReplaceStep::Write:
      case ReplaceStep::Rename:
        return std::move(f.error).context(fmt::format("Failed to write known hosts file content: {}", where));
    }
  }
  return Result<void>{};
}

}  // namespace

Result<void> KnownHosts::save(const std::filesystem::path& path) const {
  std::lock_guard g(g_save_mu);
  return save_locked(*this, path);
}

Result<void> pin_server(const std::filesystem::path& path, const std::string& host_port,
                        const std::string& fingerprint) {
  std::lock_guard g(g_save_mu);
  auto current = KnownHosts::load(path);
  // An unreadable or unparsable file stops the pin here, before anything is written.
  if (!current) return std::move(current).error();
  // Another connection pinned this server since our check: its pin stands.
  if (current->servers.contains(host_port)) return Result<void>{};
  current->add_server(host_port, fingerprint);
  return save_locked(*current, path);
}

IdentityCheckResult verify_server_identity(const std::optional<std::string>& fingerprint, bool trust_on_first_use,
                                           bool strict_mode, const KnownHosts& known_hosts,
                                           const std::string& host_port, const std::array<uint8_t, 32>& key) {
  const std::string f = server_fingerprint(key);
  using K = IdentityStatusKind;
  // A configured fingerprint decides alone: the known hosts and the trust flags are not consulted.
  if (fingerprint) {
    std::string configured = normalise_configured(*fingerprint);
    if (configured == f) {
      LOG_INFO(kTarget, "Server identity verified against configured fingerprint: {}", format_fingerprint(f));
      return {{K::Verified, {}, {}}, true};
    }
    LOG_ERROR(kTarget, "Server identity mismatch!");
    LOG_ERROR(kTarget, "  Expected: {}", format_fingerprint(configured));
    LOG_ERROR(kTarget, "  Got:      {}", format_fingerprint(f));
    LOG_ERROR(kTarget, "  This could indicate a compromised server or MITM attack!");
    // expected holds the configured text as given, not normalised.
    return {{K::Mismatch, *fingerprint, f}, false};
  }
  if (auto it = known_hosts.servers.find(host_port); it != known_hosts.servers.end()) {
    const std::string& stored = it->second.fingerprint;
    // A stored fingerprint is compared exactly, without normalise_configured, so it must already
    // be 32 lower-case hex digits.
    if (stored == f) {
      LOG_INFO(kTarget, "Server identity verified: {}", format_fingerprint(f));
      return {{K::Verified, {}, {}}, true};
    }
    LOG_ERROR(kTarget, "Server identity mismatch for {}!", host_port);
    LOG_ERROR(kTarget, "  Known fingerprint: {}", format_fingerprint(stored));
    LOG_ERROR(kTarget, "  Got fingerprint:   {}", format_fingerprint(f));
    LOG_ERROR(kTarget, "  This could indicate:");
    LOG_ERROR(kTarget, "    - Compromised server");
    LOG_ERROR(kTarget, "    - MITM attack");
    LOG_ERROR(kTarget, "    - Server identity key rotation (legitimate but rare)");
    LOG_ERROR(kTarget, "");
    LOG_ERROR(kTarget, "  To accept the new identity, remove the entry from known_hosts.json");
    return {{K::Mismatch, stored, f}, false};
  }
  // strict_mode matters only with trust_on_first_use. Without it, an unknown server is rejected
  // below anyway.
  if (trust_on_first_use && strict_mode) {
    LOG_WARN(kTarget, "New server identity detected for {} (strict mode enabled, rejecting)", host_port);
    return {{K::NewServer, {}, {}}, false};
  }
  if (trust_on_first_use) {
    LOG_WARN(kTarget, "New server identity detected for {}", host_port);
    LOG_WARN(kTarget, "  Fingerprint: {}", format_fingerprint(f));
    LOG_WARN(kTarget, "  Raw: {}", f);
    LOG_WARN(kTarget, "  This server will be trusted for future connections.");
    LOG_WARN(kTarget, "  If this is unexpected, verify the fingerprint with your server administrator.");
    // Trusted but not pinned here: this function writes nothing.
    return {{K::NewServer, {}, {}}, true};
  }
  LOG_ERROR(kTarget, "Unknown server identity for {}", host_port);
  LOG_ERROR(kTarget, "  Fingerprint: {}", f);
  LOG_ERROR(kTarget, "  trust_on_first_use is disabled and no fingerprint is configured.");
  LOG_ERROR(kTarget, "  Add the fingerprint to your config or enable trust_on_first_use.");
  return {{K::NewServer, {}, {}}, false};
}

}  // namespace kavlo::session
