#pragma once
// Server identity pinning: fingerprints of the server's Ed25519 identity key,
// the known-hosts file, and the check of a key against both.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.hpp"

namespace kavlo::session {

// ServerIdentity is one pinned server; the times are RFC 3339 local time, written once.
struct ServerIdentity {
  std::string fingerprint;
  std::string first_seen;
  std::string last_verified;
  bool operator==(const ServerIdentity&) const = default;
};

// KnownHosts maps "host:port" to its pinned identity.
struct KnownHosts {
  std::unordered_map<std::string, ServerIdentity> servers;

  // load reads the file; a path that does not exist gives an empty list.
  static Result<KnownHosts> load(const std::filesystem::path& path);
  // from_json reads the file's text; errors end in " at line L column C".
  static Result<KnownHosts> from_json(std::string_view text);
  // add_server inserts or replaces `host_port` with both times set to now.
  void add_server(const std::string& host_port, const std::string& fingerprint);
  // save writes the whole list atomically (temporary file, sync, rename). It
  // refuses to replace a file that exists but cannot be read or parsed.
  Result<void> save(const std::filesystem::path& path) const;
  // to_json is the file's text: pretty JSON, no final newline.
  std::string to_json() const;
};

// pin_server adds one entry to the file at `path` and saves it, re-reading the
// file under a process-wide lock first so that concurrent pins are all kept; an
// entry for `host_port` that is already there is never replaced.
Result<void> pin_server(const std::filesystem::path& path, const std::string& host_port,
                        const std::string& fingerprint);

// server_fingerprint: the first 16 key bytes as 32 lower-case hex digits.
std::string server_fingerprint(const std::array<uint8_t, 32>& key);
// format_fingerprint groups text in pairs joined by ":" ("ab:c" for "abc").
std::string format_fingerprint(std::string_view text);
// rfc3339_now is the current local time as the file writes it.
std::string rfc3339_now();

enum class IdentityStatusKind { Verified, NewServer, Mismatch };

struct IdentityStatus {
  IdentityStatusKind kind = IdentityStatusKind::NewServer;
  std::string expected;  // Mismatch only
  std::string actual;    // Mismatch only: the server's fingerprint
  bool operator==(const IdentityStatus&) const = default;
};

struct IdentityCheckResult {
  IdentityStatus status;
  bool trusted = false;
  bool operator==(const IdentityCheckResult&) const = default;
};

// verify_server_identity checks `key` against a configured fingerprint or the
// known hosts and logs its findings; it changes nothing.
IdentityCheckResult verify_server_identity(const std::optional<std::string>& fingerprint, bool trust_on_first_use,
                                           bool strict_mode, const KnownHosts& known_hosts,
                                           const std::string& host_port, const std::array<uint8_t, 32>& key);

}  // namespace kavlo::session
