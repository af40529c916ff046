#pragma once
// The command line: top-level options, the `keygen`, `pubkey` and `status`
// subcommands, help and version texts and usage errors.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kavlo::shell::cli {

inline constexpr const char* kName = "kavlo";
inline constexpr const char* kVersion = "1.2.0";

struct Keygen {
  std::string output = "identity.key";  // a path: bytes as given
  std::string key_type = "ed25519";     // accepted, never used
};
struct Pubkey {
  std::string key;  // required
  std::string output = "public.key";
};
struct Status {
  uint64_t entries = 5;
};
using CliCommand = std::variant<Keygen, Pubkey, Status>;

struct Args {
  std::string config = "client.toml";
  std::optional<std::string> server;
  std::optional<std::string> bundle;
  std::optional<std::string> fingerprint;
  uint8_t verbose = 0;  // counted -v, stays at 255
  std::optional<CliCommand> command;
};

// Exit is what the parser prints instead of parsed arguments: help and
// version on stdout (status 0), a usage error on stderr (status 2).
struct Exit {
  int status = 0;
  std::string out;
  std::string err;
};

// parse reads the process arguments (argv[0] names the program in usage lines).
std::variant<Args, Exit> parse(const std::vector<std::string>& argv);

}  // namespace kavlo::shell::cli
