/*
 * Parses the command line by hand against constant option tables. A Parser walks argv once and
 * looks each option up in the current command's table, switching from the top-level table to a
 * subcommand's table when the first positional word names one. Values are kept as strings keyed by
 * field id, checked as they are stored, and turned into Args only in finish, once every argument
 * has been read. Help, version and every usage error stop the walk at once and come back as an
 * Exit holding the text and status, so nothing is printed here.
 */
#include "client/shell/cli.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "core/parse_int.hpp"
#include "core/utf8.hpp"

namespace kavlo::shell::cli {
namespace {

// Path values may hold any bytes, while every other kind that takes a value must be valid UTF-8,
// and Unsigned must also parse as a 64-bit unsigned number. Help, Version and Count never take a
// value.
enum class Kind { Path, Text, Unsigned, Count, Help, Version };

// value_name decides whether an option consumes a value: non-empty means it takes one, empty makes
// it a flag. default_value only appears in help text; the defaults that actually apply are the
// member initialisers of Args and the command structs.
struct Opt {
  std::string_view id;  // field name
  char short_name;      // 0: none
  std::string_view long_name;
  std::string_view value_name;  // empty for flags
  std::string_view help;
  std::string_view default_value;  // empty: none
  Kind kind;
  bool required = false;
};

struct Cmd {
  std::string_view name;  // empty: the top-level command
  std::string_view about;
  std::span<const Opt> opts;
};

// Shared by every table except the help subcommand's, so -h prints the help of whichever command
// is current when it is seen.
constexpr Opt kHelpOpt{"help", 'h', "help", "", "Print help", "", Kind::Help};

constexpr std::array kTopOpts{
    Opt{"config", 'c', "config", "CONFIG", "Configuration file", "client.toml", Kind::Path},
    Opt{"server", 0, "server", "SERVER", "Server address (overrides config)", "", Kind::Text},
    Opt{"bundle", 0, "bundle", "BUNDLE", "Path to server prekey bundle JSON file", "", Kind::Path},
    Opt{"fingerprint", 0, "fingerprint", "FINGERPRINT",
        "TLS fingerprint for DPI resistance (chrome, firefox, safari, ios, android, edge, none)", "", Kind::Text},
    Opt{"verbose", 'v', "verbose", "", "Enable verbose logging", "", Kind::Count},
    kHelpOpt,
    Opt{"version", 'V', "version", "", "Print version", "", Kind::Version},
};
constexpr std::array kKeygenOpts{
    Opt{"output", 'o', "output", "OUTPUT", "Output file path", "identity.key", Kind::Path},
    Opt{"key_type", 0, "key-type", "KEY_TYPE", "Key type (ed25519)", "ed25519", Kind::Text},
    kHelpOpt,
};
constexpr std::array kPubkeyOpts{
    Opt{"key", 'k', "key", "KEY", "Input identity key file", "", Kind::Path, true},
    Opt{"output", 'o', "output", "OUTPUT", "Output public key file", "public.key", Kind::Path},
    kHelpOpt,
};
constexpr std::array kStatusOpts{
    Opt{"entries", 'e', "entries", "ENTRIES", "Number of historical entries to show", "5", Kind::Unsigned},
    kHelpOpt,
};
constexpr std::array<Opt, 0> kNoOpts{};

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

const Cmd kTop{"", "KAVLO Client - A stealth VPN with Double Ratchet encryption", kTopOpts};
const Cmd kKeygen{"keygen", "Generate new identity key", kKeygenOpts};
const Cmd kPubkey{"pubkey", "Extract public key from identity file", kPubkeyOpts};
const Cmd kStatus{"status", "Show VPN status", kStatusOpts};
const Cmd kHelpCmd{"help", kHelpAbout, kNoOpts};
// This order is the order of the Commands section in help, and find_subcommand matches names
// exactly.
const std::array<const Cmd*, 4> kSubcommands{&kKeygen, &kPubkey, &kStatus, &kHelpCmd};

const Cmd* find_subcommand(std::string_view name) {
  for (const Cmd* c : kSubcommands)
    if (c->name == name) return c;
  return nullptr;
}

// Used both as the help column and as the name in error messages: "--config <CONFIG>" for a valued
// option, "--verbose..." for a counted flag.
std::string spec(const Opt& o) {
  std::string s = fmt::format("--{}", o.long_name);
  if (o.kind == Kind::Count) s += "...";
  if (!o.value_name.empty()) s += fmt::format(" <{}>", o.value_name);
  return s;
}

// Commands are told apart by address. Required options are appended, so pubkey gives "kavlo pubkey
// [OPTIONS] --key <KEY>".
std::string usage(const Cmd& cmd, std::string_view bin) {
  if (&cmd == &kTop) return fmt::format("{} [OPTIONS] [COMMAND]", bin);
  if (&cmd == &kHelpCmd) return fmt::format("{} help [COMMAND]", bin);
  std::string u = fmt::format("{} {} [OPTIONS]", bin, cmd.name);
  for (const Opt& o : cmd.opts)
    if (o.required) u += " " + spec(o);
  return u;
}

std::string commands_section() {
  std::string s = "Commands:\n";
  for (const Cmd* c : kSubcommands) s += fmt::format("  {:<6}  {}\n", c->name, c->about);
  return s;
}

// Options are aligned on the longest spec in the table. At the top level that is "--fingerprint
// <FINGERPRINT>", 27 characters, so every shorter spec is padded to 27.
std::string help_text(const Cmd& cmd, std::string_view bin) {
  std::string s = fmt::format("{}\n\nUsage: {}\n", cmd.about, usage(cmd, bin));
  if (&cmd == &kTop || &cmd == &kHelpCmd) s += "\n" + commands_section();
  if (cmd.opts.empty()) return s;
  size_t width = 0;
  for (const Opt& o : cmd.opts) width = std::max(width, spec(o).size());
  s += "\nOptions:\n";
  for (const Opt& o : cmd.opts) {
    // Options without a short name get four spaces, keeping them aligned with the "-c, " prefix of
    // the others.
    std::string left = o.short_name ? fmt::format("-{}, ", o.short_name) : std::string(4, ' ');
    std::string help(o.help);
    if (!o.default_value.empty()) help += fmt::format(" [default: {}]", o.default_value);
    s += fmt::format("  {}{:<{}}  {}\n", left, spec(o), width, help);
  }
  return s;
}

// Usage errors always have status 2 and an empty output stream; the message goes to the error
// stream.
Exit usage_error(const Cmd& cmd, std::string_view bin, std::string_view message) {
  return Exit{2, "", fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                                 usage(cmd, bin))};
}

// Parsed values of one command, by field name.
struct Values {
  // Holds at most one entry per id, because apply rejects a repeated option before storing it.
  std::vector<std::pair<std::string_view, std::string>> given;
  const std::string* get(std::string_view id) const {
    for (const auto& [k, v] : given)
      if (k == id) return &v;
    return nullptr;
  }
};

// Used once: construct it, then call run a single time. argv_ refers to the caller's vector, which
// must outlive the Parser.
class Parser {
 public:
  explicit Parser(const std::vector<std::string>& argv) : argv_(argv) {
    // bin_ is the last component of argv[0], e.g. "kavlo" from "/usr/bin/kavlo". An empty or
    // non-UTF-8 name falls back to kName, so help text never embeds raw bytes.
    std::string_view path = argv.empty() ? std::string_view(kName) : std::string_view(argv[0]);
    auto slash = path.rfind('/');
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    bin_ = base.empty() || !valid_utf8(base) ? std::string(kName) : std::string(base);
  }

  std::variant<Args, Exit> run() {
    bool positional_only = false;
    // i_ is a member because apply can advance it to consume the following argument as a value.
    for (i_ = 1; i_ < argv_.size(); ++i_) {
      const std::string& a = argv_[i_];
      std::optional<Exit> stop;
      // After a bare "--", every later argument goes to positional, which rejects it there,
      // because the subcommand and help-topic cases both require !positional_only.
      if (!positional_only && a == "--") {
        positional_only = true;
        continue;
      }
      if (!positional_only && a.starts_with("--")) {
        stop = long_option(std::string_view(a).substr(2));
      } else if (!positional_only && a.size() > 1 && a[0] == '-') {
        stop = short_options(std::string_view(a).substr(1));
      } else {
        stop = positional(a, positional_only);
      }
      if (stop) return std::move(*stop);
    }
    return finish();
  }

 private:
  // "--name=value" carries its value inline; without "=" apply may take the next argument. Only
  // the current command's table is searched, so top-level options placed after the subcommand name
  // are unexpected arguments.
  std::optional<Exit> long_option(std::string_view body) {
    auto eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    std::optional<std::string> inline_value;
    if (eq != std::string_view::npos) inline_value = std::string(body.substr(eq + 1));
    for (const Opt& o : cmd_->opts)
      if (o.long_name == name) return apply(o, std::move(inline_value), true);
    return usage_error(*cmd_, bin_, fmt::format("unexpected argument '--{}' found", utf8_lossy(name)));
  }

  // Flags in a cluster apply one by one, so "-vv" counts twice. The first option that takes a
  // value ends the cluster, e.g. "-vcfile" counts -v once and gives -c the value "file".
  std::optional<Exit> short_options(std::string_view cluster) {
    for (size_t j = 0; j < cluster.size(); ++j) {
      const char c = cluster[j];
      const Opt* found = nullptr;
      for (const Opt& o : cmd_->opts)
        if (o.short_name != 0 && o.short_name == c) found = &o;
      if (found == nullptr) {
        return usage_error(*cmd_, bin_, fmt::format("unexpected argument '-{}' found", utf8_lossy(cluster.substr(j, 1))));
      }
      if (!found->value_name.empty()) {
        // The rest of the cluster is the value ("-cfile", "-c=file"), else the next argument.
        std::string_view rest = cluster.substr(j + 1);
        if (rest.starts_with('=')) rest.remove_prefix(1);
        std::optional<std::string> value;
        // When the option letter ends the cluster, value stays empty and apply takes the next
        // argument instead; "-c=" gives an empty string as the value.
        if (j + 1 < cluster.size()) value = std::string(rest);
        return apply(*found, std::move(value), false);
      }
      if (auto stop = apply(*found, std::nullopt, false)) return stop;
    }
    return std::nullopt;
  }

  // Help and Version win the moment they are seen, before any later argument is checked. Help
  // describes the command current at that point, so "kavlo keygen -h" shows keygen's options.
  std::optional<Exit> apply(const Opt& o, std::optional<std::string> value, bool is_long) {
    switch (o.kind) {
      case Kind::Help:
        return Exit{0, help_text(*cmd_, bin_), ""};
      case Kind::Version:
        return Exit{0, fmt::format("{} {}\n", kName, kVersion), ""};
      case Kind::Count:
        // Only the long form can carry a value to a counted flag: "--verbose=x" is an error, while
        // a short -v never receives one.
        if (value && is_long)
          return usage_error(*cmd_, bin_,
                             fmt::format("unexpected value '{}' for '{}' found; no more were expected", utf8_lossy(*value),
                                         spec(o)));
        // Saturates so that repeated -v cannot wrap the uint8_t back to 0.
        if (verbose_ < 255) ++verbose_;
        return std::nullopt;
      default:
        break;
    }
    if (!value) {
      // A following argument that looks like an option is not taken as the value.
      if (i_ + 1 < argv_.size() && !(argv_[i_ + 1].size() > 1 && argv_[i_ + 1][0] == '-')) {
        // Consumes the next argument; the ++i_ in run's loop then steps past it.
        value = argv_[++i_];
      } else {
        return usage_error(*cmd_, bin_,
                           fmt::format("a value is required for '{}' but none was supplied", spec(o)));
      }
    }
    // A second occurrence is a usage error rather than overriding the first value.
    if (values_.get(o.id) != nullptr)
      return usage_error(*cmd_, bin_, fmt::format("the argument '{}' cannot be used multiple times", spec(o)));
    if (o.kind != Kind::Path && !valid_utf8(*value))
      return usage_error(*cmd_, bin_, "invalid UTF-8 was detected in one or more arguments");
    // The number is only validated here and kept as text; finish parses it again.
    if (o.kind == Kind::Unsigned) {
      if (auto n = parse_unsigned<uint64_t>(*value); !n)
        return usage_error(*cmd_, bin_, fmt::format("invalid value '{}' for '{}': {}", *value, spec(o), n.error()));
    }
    values_.given.emplace_back(o.id, std::move(*value));
    return std::nullopt;
  }

  std::optional<Exit> positional(const std::string& a, bool positional_only) {
    // The first positional word at the top level must name a subcommand. The top-level values
    // collected so far move to top_, and values_ starts empty for the subcommand's options.
    if (cmd_ == &kTop && !positional_only) {
      if (const Cmd* sub = find_subcommand(a)) {
        top_ = std::move(values_);
        values_ = {};
        cmd_ = sub;
        return std::nullopt;
      }
      return usage_error(*cmd_, bin_, fmt::format("unrecognized subcommand '{}'", utf8_lossy(a)));
    }
    // help accepts a single topic word; a second word falls through to the error below.
    if (cmd_ == &kHelpCmd && !help_topic_ && !positional_only) {
      help_topic_ = a;
      return std::nullopt;
    }
    return usage_error(*cmd_, bin_, fmt::format("unexpected argument '{}' found", utf8_lossy(a)));
  }

  std::variant<Args, Exit> finish() {
    if (cmd_ == &kHelpCmd) {
      // With no topic, help prints the top-level help. The topic is looked up only here, after
      // every argument has been read.
      if (!help_topic_) return Exit{0, help_text(kTop, bin_), ""};
      if (const Cmd* sub = find_subcommand(*help_topic_)) return Exit{0, help_text(*sub, bin_), ""};
      return usage_error(kHelpCmd, bin_, fmt::format("unrecognized subcommand '{}'", utf8_lossy(*help_topic_)));
    }
    for (const Opt& o : cmd_->opts) {
      // Only the first missing required option is reported.
      if (o.required && values_.get(o.id) == nullptr)
        return Exit{2, "",
                    fmt::format("error: the following required arguments were not provided:\n  {}\n\nUsage: {}\n\n"
                                "For more information, try '--help'.\n",
                                spec(o), usage(*cmd_, bin_))};
    }
    // With no subcommand, the top-level values are still in values_, and args.command stays empty.
    const Values& top = cmd_ == &kTop ? values_ : top_;
    Args args;
    args.verbose = verbose_;
    if (auto v = top.get("config")) args.config = *v;
    if (auto v = top.get("server")) args.server = *v;
    if (auto v = top.get("bundle")) args.bundle = *v;
    if (auto v = top.get("fingerprint")) args.fingerprint = *v;
    if (cmd_ == &kKeygen) {
      Keygen k;
      if (auto v = values_.get("output")) k.output = *v;
      if (auto v = values_.get("key_type")) k.key_type = *v;
      args.command = k;
    } else if (cmd_ == &kPubkey) {
      Pubkey p;
      // The dereference relies on the required check above, since key is the one required option
      // of pubkey.
      p.key = *values_.get("key");
      if (auto v = values_.get("output")) p.output = *v;
      args.command = p;
    } else if (cmd_ == &kStatus) {
      Status s;
      // This parse cannot fail, because apply stored only text that parsed.
      if (auto v = values_.get("entries")) s.entries = *parse_unsigned<uint64_t>(*v);
      args.command = s;
    }
    return args;
  }

  const std::vector<std::string>& argv_;
  std::string bin_;
  size_t i_ = 1;
  const Cmd* cmd_ = &kTop;
  Values top_;
  // values_ holds the current command's options; top_ holds the top-level ones once a subcommand
  // has been chosen.
  Values values_;
  uint8_t verbose_ = 0;
  std::optional<std::string> help_topic_;
};

}  // namespace

std::variant<Args, Exit> parse(const std::vector<std::string>& argv) { return Parser(argv).run(); }

}  // namespace kavlo::shell::cli
