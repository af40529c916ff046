/*
 * Tests HandshakeMessage's JSON form. Messages rebuilt from vector records must write the recorded
 * JSON byte for byte and read it back equal. The reader must accept several equivalent spellings,
 * and malformed input must fail with an exact message that ends in line and column. fmt_debug must
 * give a fixed rendering. from_vector turns a record into one of the five variants, with opt
 * mapping "-" to an absent field and text turning hex into a string.
 */
#include "core/protocol/handshake.hpp"

#include <gtest/gtest.h>

#include "core/protocol/testing_vectors.hpp"

namespace kavlo::protocol {
namespace {

using namespace testing;
using HM = HandshakeMessage;

// "-" marks an absent optional field, and any other value is hex.
std::optional<Bytes> opt(const std::string& hexed) {
  if (hexed == "-") return std::nullopt;
  return unhex(hexed);
}
std::string text(const std::string& hexed) {
  const Bytes b = unhex(hexed);
  return std::string(b.begin(), b.end());
}

HandshakeMessage from_vector(Vector& v) {
  const std::string& variant = v["variant"];
  // Hello records always mean version 1.0.0 and X3DH; only the four optional byte fields come from
  // the record.
  if (variant == "Hello") {
    return HM::Hello{ProtocolVersion{1, 0, 0}, AuthMethod::X3DH, opt(v["ephemeral_key"]), opt(v["identity_key"]),
                     opt(v["session_token"]), opt(v["connection_nonce"])};
  }
  if (variant == "ServerHello") {
    return HM::ServerHello{unhex(v["ephemeral_key"]), unhex(v["signed_prekey"]), unhex(v["prekey_signature"]),
                           unhex(v["identity_key"])};
  }
  if (variant == "ClientAuth") return HM::ClientAuth{unhex(v["encrypted_data"]), opt(v["identity"])};
  if (variant == "ServerAccept") {
    HM::ServerAccept a;
    const Bytes id = unhex(v["session_id"]);
    // session_id is a 16-byte array, and the reader below demands exactly 16. std::copy writes as
    // many bytes as the record holds, so a record must hold no more than that.
    std::copy(id.begin(), id.end(), a.session_id.begin());
    a.session_token = unhex(v["session_token"]);
    a.server_time = std::stoull(v["server_time"]);
    return a;
  }
  // Any other variant name is read as Error.
  return HM::Error{static_cast<uint16_t>(std::stoul(v["code"])), text(v["message"])};
}

TEST(HandshakeMessage, WritesAndReadsIndependentVectors) {
  const auto vectors = load_vectors("json_vectors.txt", "handshake");
  ASSERT_FALSE(vectors.empty());
  for (auto v : vectors) {
    SCOPED_TRACE(v["comment"]);
    const HandshakeMessage m = from_vector(v);
    auto json = m.to_json();
    ASSERT_TRUE(json);
    // Output must match the recorded JSON exactly, including key order and the absence of
    // whitespace.
    EXPECT_EQ(as_chars(*json), v["json"]);
    auto back = HM::from_json(as_bytes(v["json"]));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, m);
  }
}

TEST(HandshakeMessage, ClientHelloLengthBounds) {
  // 152 bytes of text around two arrays of 32 numbers, each 65 to 129 bytes.
  const struct {
    uint8_t fill;
    size_t size;
  } kCases[] = {{0, 282}, {9, 282}, {10, 346}, {255, 410}};
  // Each byte prints as one digit for fill 0 or 9, two for 10 and three for 255. With 31 commas
  // and 2 brackets, an array takes 65, 97 or 129 bytes, and two arrays plus 152 give 282, 346 and
  // 410.
  for (const auto& c : kCases) {
    SCOPED_TRACE(int(c.fill));
    const Bytes key(32, c.fill);
    auto json = HM::client_hello(key, key).to_json();
    ASSERT_TRUE(json);
    EXPECT_EQ(json->size(), c.size);
    // No space or newline may appear anywhere in the written JSON.
    EXPECT_EQ(as_chars(*json).find_first_of(" \n"), std::string_view::npos);
    // Reading back must equal a fresh client_hello built from the same keys.
    EXPECT_EQ(*HM::from_json(*json), HM::client_hello(key, key));
  }
  const std::string zero32 = "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]";
  // client_hello writes keys as arrays of numbers and leaves session_token and connection_nonce
  // null.
  EXPECT_EQ(as_chars(*HM::client_hello(Bytes(32, 0), Bytes(32, 0)).to_json()),
            R"({"Hello":{"version":{"major":1,"minor":0,"patch":0},"auth_method":"X3DH","ephemeral_key":)" + zero32 +
                R"(,"identity_key":)" + zero32 + R"(,"session_token":null,"connection_nonce":null}})");
}

TEST(HandshakeMessage, ReaderAcceptsEveryAllowedForm) {
  // Each input is paired with a canonical spelling, both are read, and they must compare equal.
  // Covered forms include a record given as a positional array in field order, byte fields given
  // as strings whose characters are the byte values ("AB" is 65,66), and unknown keys skipped even
  // when their values nest.
  const struct {
    const char* name;
    std::string in;
    std::string same_as;
  } kCases[] = {
      {"keys reordered, unknown key skipped",
       R"({"ServerHello":{"identity_key":[4],"prekey_signature":[3],"signed_prekey":[2],"ephemeral_key":[1],"extra":{"a":[1,2]}}})",
       R"({"ServerHello":{"ephemeral_key":[1],"signed_prekey":[2],"prekey_signature":[3],"identity_key":[4]}})"},
      {"whitespace around tokens and after the message",
       " {\n\"Error\" :\t{ \"code\" : 1 ,\r\n\"message\":\"m\" } } \n", R"({"Error":{"code":1,"message":"m"}})"},
      {"array form", R"({"Error":[500,"internal"]})", R"({"Error":{"code":500,"message":"internal"}})"},
      {"bytes as a string", R"({"ClientAuth":{"encrypted_data":"AB","identity":"\u0001"}})",
       R"({"ClientAuth":{"encrypted_data":[65,66],"identity":[1]}})"},
      {"session id as a 16-byte string",
       R"({"ServerAccept":{"session_id":"0123456789abcdef","session_token":[],"server_time":0}})",
       R"({"ServerAccept":{"session_id":[48,49,50,51,52,53,54,55,56,57,97,98,99,100,101,102],"session_token":[],"server_time":0}})"},
      {"version as an array, optional keys null",
       R"({"Hello":{"version":[1,2,3],"auth_method":"Token","ephemeral_key":null,"identity_key":null,"session_token":null,"connection_nonce":null}})",
       R"({"Hello":[{"major":1,"minor":2,"patch":3},"Token",null,null,null,null]})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto a = HM::from_json(as_bytes(c.in));
    ASSERT_TRUE(a) << a.error().message();
    auto b = HM::from_json(as_bytes(c.same_as));
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(*a, *b);
  }
}

TEST(HandshakeMessage, ReaderRejectsWithPosition) {
  // A full Hello without session_token: an optional field may be null, but its key must still be
  // present.
  const std::string hello_no_token =
      R"({"Hello":{"version":{"major":1,"minor":0,"patch":0},"auth_method":"X3DH","ephemeral_key":null,"identity_key":null,"connection_nonce":null}})";
  // "{}" fails at column 2 because the object must hold exactly one variant key, and a second key
  // after the first variant fails too. In array form a missing element is an invalid length, while
  // an extra one is trailing characters.
  const struct {
    std::string in;
    std::string error;
  } kCases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"("ServerHello")", "invalid type: unit variant, expected struct variant at line 1 column 13"},
      {R"("Bogus")",
       "unknown variant `Bogus`, expected one of `Hello`, `ServerHello`, `ClientAuth`, `ServerAccept`, `Error` at line 1 column 7"},
      {R"({"serverHello":{}})",
       "unknown variant `serverHello`, expected one of `Hello`, `ServerHello`, `ClientAuth`, `ServerAccept`, `Error` at line 1 column 14"},
      {"[1]", "expected value at line 1 column 1"},
      {"{}", "expected value at line 1 column 2"},
      {"{1:2}", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"({"Error" 1})", "expected `:` at line 1 column 10"},
      {R"({"Error":{"code":1,"message":"x"},"Hello":{}})", "expected value at line 1 column 33"},
      {R"({"Error":{"code":1,"message":"x"})", "EOF while parsing an object at line 1 column 33"},
      {R"({"Error":{"code":1,"message":"x"}}x)", "trailing characters at line 1 column 35"},
      {R"({"Error":{"code":1,"message":"x"}} })", "trailing characters at line 1 column 36"},
      {R"({"Error":"x"})", "invalid type: string \"x\", expected struct variant HandshakeMessage::Error at line 1 column 12"},
      {R"({"Error":[500]})", "invalid length 1, expected struct variant HandshakeMessage::Error with 2 elements at line 1 column 14"},
      {R"({"Error":[500,"a",1]})", "trailing characters at line 1 column 19"},
      {R"({"Error":{"code":1,"code":2,"message":"x"}})", "duplicate field `code` at line 1 column 25"},
      {R"({"Error":{"code":65536,"message":"x"}})", "invalid value: integer `65536`, expected u16 at line 1 column 22"},
      {"{\"Error\":\n{\"message\":\"x\"}}", "missing field `code` at line 2 column 15"},
      {R"({"ServerHello":{"signed_prekey":[],"prekey_signature":[],"identity_key":[]}})",
       "missing field `ephemeral_key` at line 1 column 75"},
      {hello_no_token, "missing field `session_token` at line 1 column 138"},
      {R"({"ClientAuth":{"encrypted_data":[1,256],"identity":null}})",
       "invalid value: integer `256`, expected u8 at line 1 column 38"},
      {R"({"ClientAuth":{"encrypted_data":[1,-1],"identity":null}})",
       "invalid value: integer `-1`, expected u8 at line 1 column 37"},
      {R"({"ClientAuth":{"encrypted_data":true,"identity":null}})",
       "invalid type: boolean `true`, expected byte array at line 1 column 36"},
      {R"({"Hello":{"version":{"major":1,"minor":0,"patch":0},"auth_method":"x3dh")",
       "unknown variant `x3dh`, expected one of `X3DH`, `Noise`, `Token` at line 1 column 72"},
      {R"({"Hello":{"version":"1.0.0"})", "invalid type: string \"1.0.0\", expected struct ProtocolVersion at line 1 column 27"},
      {R"({"Hello":{"version":{"major":1,"minor":256)", "invalid value: integer `256`, expected u8 at line 1 column 42"},
      {R"({"ServerAccept":{"session_id":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14],"session_token":[],"server_time":0}})",
       "invalid length 15, expected an array of length 16 at line 1 column 66"},
      {R"({"ServerAccept":{"session_id":"short","session_token":[],"server_time":0}})",
       "invalid length 5, expected an array of length 16 at line 1 column 37"},
      {R"({"ServerAccept":{"session_id":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]}})",
       "trailing characters at line 1 column 70"},
      {R"({"ServerAccept":{"session_id":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"session_token":[],"server_time":-1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 99"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = HM::from_json(as_bytes(c.in));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(HandshakeMessage, DebugRendering) {
  HM::ServerAccept accept;
  // Only the last session_id byte is set, so the rendering shows fifteen zeros before the 9.
  accept.session_id[15] = 9;
  accept.session_token = {1, 2};
  accept.server_time = 77;
  const struct {
    HandshakeMessage m;
    std::string debug;
  } kCases[] = {
      {HM::Error{403, "denied"}, R"(Error { code: 403, message: "denied" })"},
      {HM::Error{1, "a \"b\"\n"}, R"(Error { code: 1, message: "a \"b\"\n" })"},
      {HM::Hello{ProtocolVersion{1, 0, 0}, AuthMethod::X3DH, Bytes{1, 255}, Bytes{}, std::nullopt, std::nullopt},
       "Hello { version: ProtocolVersion { major: 1, minor: 0, patch: 0 }, auth_method: X3DH, ephemeral_key: "
       "Some([1, 255]), identity_key: Some([]), session_token: None, connection_nonce: None }"},
      {HM::ServerHello{{1}, {2}, {3, 4}, {}},
       "ServerHello { ephemeral_key: [1], signed_prekey: [2], prekey_signature: [3, 4], identity_key: [] }"},
      {HM::ClientAuth{{5}, std::nullopt}, "ClientAuth { encrypted_data: [5], identity: None }"},
      {accept,
       "ServerAccept { session_id: SessionId([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9]), session_token: [1, 2], "
       "server_time: 77 }"},
  };
  // The rendering wraps optional fields in Some(...) or None, escapes quotes and newlines in
  // strings, and wraps session_id in SessionId(...).
  for (const auto& c : kCases) EXPECT_EQ(c.m.fmt_debug(), c.debug);
}

}  // namespace
}  // namespace kavlo::protocol
