/*
 * Converts HandshakeMessage to and from a JSON form with one outer key naming the variant and an
 * object of fields inside it, and renders it as debug text. Reading goes through read_message,
 * which matches the key against kVariantNames, requires a value, then fills the fields through a
 * json::Record built once per variant. Writing visits the variant and emits the same keys by hand,
 * with byte strings as arrays of numbers and absent optional bytes as null. kVariantNames must
 * follow the variant's alternative order, since to_json indexes it by v_.index() and read_message
 * switches on the same positions.
 */
#include "core/protocol/handshake.hpp"

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/json/read.hpp"
#include "core/json/writer.hpp"

namespace kavlo::protocol {
namespace {

namespace hs = handshake;

constexpr std::string_view kVariantNames[] = {"Hello", "ServerHello", "ClientAuth", "ServerAccept", "Error"};
constexpr std::pair<std::string_view, AuthMethod> kAuthMethods[] = {
    {"X3DH", AuthMethod::X3DH}, {"Noise", AuthMethod::Noise}, {"Token", AuthMethod::Token}};

// This is a linear scan of the three pairs, and a value outside kAuthMethods yields "X3DH".
std::string_view auth_method_name(AuthMethod m) {
  for (const auto& [name, value] : kAuthMethods) {
    if (value == m) return name;
  }
  return "X3DH";
}

// ---- Reading ----

json::ValueReader<Bytes> bytes() { return json::bytes(); }
json::ValueReader<std::optional<Bytes>> optional_bytes() { return json::optional(json::bytes()); }

// SessionId: 16 numbers, or a string of exactly 16 bytes.
json::Status read_session_id(json::Parser& p, SessionId& out) {
  // Every length error below names this text, whichever of the two forms was given.
  constexpr std::string_view kExpected = "an array of length 16";
  auto next = p.peek();
  if (!next) return std::move(next).error();
  // A JSON string is taken as raw bytes only at exactly out.size() bytes; a 15-byte string fails
  // with invalid_length(15, ...).
  if (*next == json::Parser::Next::String) {
    auto s = p.read_string_bytes(kExpected);
    if (!s) return std::move(s).error();
    if (s->size() != out.size()) return p.error(json::invalid_length(s->size(), kExpected));
    std::copy(s->begin(), s->end(), out.begin());
    return {};
  }
  KAVLO_JSON_TRY(p.begin_array(kExpected));
  const auto u8 = json::u8();
  for (size_t i = 0; i < out.size(); ++i) {
    auto more = p.next_element();
    if (!more) return std::move(more).error();
    // Running out at index i reports length i, so a 10-element array fails with invalid_length(10,
    // ...).
    if (!*more) return p.peek_error(json::invalid_length(i, kExpected));
    KAVLO_JSON_TRY(u8(p, out[i]));
  }
  return p.end_array();  // a 17th element: "trailing characters"
}

const json::Record<ProtocolVersion>& version_record() {
  // As a function-local static, the record is built on first use and reused by every later read.
  static const json::Record<ProtocolVersion> r("struct ProtocolVersion", {
      json::field("major", &ProtocolVersion::major, json::u8()),
      json::field("minor", &ProtocolVersion::minor, json::u8()),
      json::field("patch", &ProtocolVersion::patch, json::u8()),
  });
  return r;
}

// Every field is a required key; optional ones may be null but not left out.
const json::Record<hs::Hello>& hello_record() {
  static const json::Record<hs::Hello> r("struct variant HandshakeMessage::Hello", {
      json::field("version", &hs::Hello::version, version_record().reader()),
      json::field("auth_method", &hs::Hello::auth_method,
                  json::variant<AuthMethod>({std::begin(kAuthMethods), std::end(kAuthMethods)})),
      json::field("ephemeral_key", &hs::Hello::ephemeral_key, optional_bytes()),
      json::field("identity_key", &hs::Hello::identity_key, optional_bytes()),
      json::field("session_token", &hs::Hello::session_token, optional_bytes()),
      json::field("connection_nonce", &hs::Hello::connection_nonce, optional_bytes()),
  });
  return r;
}

const json::Record<hs::ServerHello>& server_hello_record() {
  static const json::Record<hs::ServerHello> r("struct variant HandshakeMessage::ServerHello", {
      json::field("ephemeral_key", &hs::ServerHello::ephemeral_key, bytes()),
      json::field("signed_prekey", &hs::ServerHello::signed_prekey, bytes()),
      json::field("prekey_signature", &hs::ServerHello::prekey_signature, bytes()),
      json::field("identity_key", &hs::ServerHello::identity_key, bytes()),
  });
  return r;
}

const json::Record<hs::ClientAuth>& client_auth_record() {
  static const json::Record<hs::ClientAuth> r("struct variant HandshakeMessage::ClientAuth", {
      json::field("encrypted_data", &hs::ClientAuth::encrypted_data, bytes()),
      json::field("identity", &hs::ClientAuth::identity, optional_bytes()),
  });
  return r;
}

const json::Record<hs::ServerAccept>& server_accept_record() {
  static const json::Record<hs::ServerAccept> r("struct variant HandshakeMessage::ServerAccept", {
      json::field("session_id", &hs::ServerAccept::session_id, json::ValueReader<SessionId>(read_session_id)),
      json::field("session_token", &hs::ServerAccept::session_token, bytes()),
      json::field("server_time", &hs::ServerAccept::server_time, json::u64()),
  });
  return r;
}

const json::Record<hs::Error>& error_record() {
  static const json::Record<hs::Error> r("struct variant HandshakeMessage::Error", {
      json::field("code", &hs::Error::code, json::u16()),
      json::field("message", &hs::Error::message, json::string()),
  });
  return r;
}

// Value-initialises T, fills it through the record and wraps it; on a field error no message is
// built.
template <class T>
json::Result<HandshakeMessage> read_variant(json::Parser& p, const json::Record<T>& record) {
  T v{};
  KAVLO_JSON_TRY(record.read(p, v));
  return HandshakeMessage(std::move(v));
}

json::Result<HandshakeMessage> read_message(json::Parser& p) {
  auto tag = p.begin_enum("variant identifier");
  if (!tag) return std::move(tag).error();
  // index starts one past the end to mark "not found"; the loop keeps the last match, and the
  // names are all distinct.
  size_t index = std::size(kVariantNames);
  for (size_t i = 0; i < std::size(kVariantNames); ++i) {
    if (kVariantNames[i] == tag->name) index = i;
  }
  if (index == std::size(kVariantNames)) return p.error(json::unknown_variant(tag->name, kVariantNames));
  // A bare "Name" is a unit variant; every variant here carries fields.
  if (!tag->has_value) return p.error(json::invalid_type("unit variant", "struct variant"));
  json::Result<HandshakeMessage> m;
  switch (index) {
    case 0: m = read_variant(p, hello_record()); break;
    case 1: m = read_variant(p, server_hello_record()); break;
    case 2: m = read_variant(p, client_auth_record()); break;
    case 3: m = read_variant(p, server_accept_record()); break;
    default: m = read_variant(p, error_record()); break;
  }
  // On a field error neither end_enum nor finish runs, and the record's error is returned as it
  // is.
  if (!m) return m;
  KAVLO_JSON_TRY(p.end_enum());
  KAVLO_JSON_TRY(p.finish());
  return m;
}

// ---- Writing ----

void put_bytes(json::Writer& w, ByteView b) {
  w.begin_array();
  // Each byte is written as a JSON number, so the bytes 1, 2, 255 become [1,2,255].
  for (uint8_t c : b) w.u64(c);
  w.end_array();
}
void put_optional_bytes(json::Writer& w, const std::optional<Bytes>& b) {
  if (b) put_bytes(w, *b);
  else w.null();
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// ---- Debug rendering ----

std::string debug_bytes(ByteView b) { return fmt::format("[{}]", fmt::join(b, ", ")); }
std::string debug_optional_bytes(const std::optional<Bytes>& b) {
  return b ? "Some(" + debug_bytes(ByteView(*b)) + ")" : std::string("None");
}

}  // namespace

// Fixes version 1.0.0 and X3DH and copies both keys; session_token and connection_nonce keep the
// state Hello's default construction gives them.
HandshakeMessage HandshakeMessage::client_hello(ByteView ephemeral_key, ByteView identity_key) {
  Hello h;
  h.version = ProtocolVersion{1, 0, 0};
  h.auth_method = AuthMethod::X3DH;
  h.ephemeral_key = Bytes(ephemeral_key.begin(), ephemeral_key.end());
  h.identity_key = Bytes(identity_key.begin(), identity_key.end());
  return HandshakeMessage(std::move(h));
}

// Uses a compact Writer, so the text has no spaces, for example
// {"ServerAccept":{"session_id":[...],...}}, and the outer object always holds exactly one key.
kavlo::Result<Bytes> HandshakeMessage::to_json() const {
  json::Writer w;
  w.begin_object();
  w.key(kVariantNames[v_.index()]);
  w.begin_object();
  std::visit(Overload{
                 [&](const Hello& m) {
                   // version is written as a nested object of three numbers whose keys match
                   // version_record.
                   w.key("version").begin_object();
                   w.key("major").u64(m.version.major);
                   w.key("minor").u64(m.version.minor);
                   w.key("patch").u64(m.version.patch);
                   w.end_object();
                   // auth_method is written as its name string; auth_method_name maps any value
                   // outside the table to X3DH.
                   w.key("auth_method").string(auth_method_name(m.auth_method));
                   put_optional_bytes(w.key("ephemeral_key"), m.ephemeral_key);
                   put_optional_bytes(w.key("identity_key"), m.identity_key);
                   put_optional_bytes(w.key("session_token"), m.session_token);
                   put_optional_bytes(w.key("connection_nonce"), m.connection_nonce);
                 },
                 [&](const ServerHello& m) {
                   put_bytes(w.key("ephemeral_key"), m.ephemeral_key);
                   put_bytes(w.key("signed_prekey"), m.signed_prekey);
                   put_bytes(w.key("prekey_signature"), m.prekey_signature);
                   put_bytes(w.key("identity_key"), m.identity_key);
                 },
                 [&](const ClientAuth& m) {
                   put_bytes(w.key("encrypted_data"), m.encrypted_data);
                   put_optional_bytes(w.key("identity"), m.identity);
                 },
                 [&](const ServerAccept& m) {
                   // session_id is written as an array of numbers, the first of the two forms
                   // read_session_id accepts.
                   put_bytes(w.key("session_id"), m.session_id);
                   put_bytes(w.key("session_token"), m.session_token);
                   w.key("server_time").u64(m.server_time);
                 },
                 [&](const Error& m) {
                   w.key("code").u64(m.code);
                   w.key("message").string(m.message);
                 },
             },
             v_);
  w.end_object();
  w.end_object();
  // text() only borrows the Writer's string, so the bytes are copied out before w is destroyed.
  const std::string& text = w.text();
  return Bytes(text.begin(), text.end());
}

kavlo::Result<HandshakeMessage> HandshakeMessage::from_json(ByteView text) {
  json::Parser p(as_chars(text));
  auto m = read_message(p);
  // Parser errors are converted into the general Error type through to_error.
  if (!m) return std::move(m).error().to_error();
  return std::move(*m);
}

// Produces a struct-like dump with field names: byte fields print as [1, 2, 3], optional ones as
// Some([...]) or None, and the Error message goes through debug_quote.
std::string HandshakeMessage::fmt_debug() const {
  return std::visit(
      Overload{
          [](const Hello& m) {
            return fmt::format(
                "Hello {{ version: ProtocolVersion {{ major: {}, minor: {}, patch: {} }}, auth_method: {}, "
                "ephemeral_key: {}, identity_key: {}, session_token: {}, connection_nonce: {} }}",
                m.version.major, m.version.minor, m.version.patch, auth_method_name(m.auth_method),
                debug_optional_bytes(m.ephemeral_key), debug_optional_bytes(m.identity_key),
                debug_optional_bytes(m.session_token), debug_optional_bytes(m.connection_nonce));
          },
          [](const ServerHello& m) {
            return fmt::format(
                "ServerHello {{ ephemeral_key: {}, signed_prekey: {}, prekey_signature: {}, identity_key: {} }}",
                debug_bytes(m.ephemeral_key), debug_bytes(m.signed_prekey), debug_bytes(m.prekey_signature),
                debug_bytes(m.identity_key));
          },
          [](const ClientAuth& m) {
            return fmt::format("ClientAuth {{ encrypted_data: {}, identity: {} }}", debug_bytes(m.encrypted_data),
                               debug_optional_bytes(m.identity));
          },
          [](const ServerAccept& m) {
            return fmt::format("ServerAccept {{ session_id: SessionId({}), session_token: {}, server_time: {} }}",
                               debug_bytes(m.session_id), debug_bytes(m.session_token), m.server_time);
          },
          [](const Error& m) {
            return fmt::format("Error {{ code: {}, message: {} }}", m.code, debug_quote(m.message));
          },
      },
      v_);
}

}  // namespace kavlo::protocol
