/*
 * Pins the exact text of each core and frame error in three forms: the display message, a one-line
 * debug form that quotes and escapes the payload, and a pretty debug form. The display message is
 * also what fmt formatting yields. The pretty form puts each field on its own indented line,
 * ending it with a comma. The file also pins which kinds expose a source and how an OS error code
 * becomes a key error.
 */
#include "core/core_error.hpp"

#include <gtest/gtest.h>

namespace kavlo {
namespace {

TEST(CoreError, DisplayAndDebugForms) {
  // The invalid_key case shows that display keeps quotes and newlines raw, while debug escapes
  // both inside its quoted payload.
  const struct {
    CoreError e;
    const char* display;
    const char* debug;
  } kCases[] = {
      {CoreError::decryption_failed("Message too old: target=3, current=5"),
       "decryption failed: Message too old: target=3, current=5",
       "DecryptionFailed(\"Message too old: target=3, current=5\")"},
      {CoreError::crypto("x"), "crypto error: x", "Crypto(\"x\")"},
      {CoreError::protocol("x"), "protocol error: x", "Protocol(\"x\")"},
      {CoreError::serialization("x"), "serialization error: x", "Serialization(\"x\")"},
      {CoreError::invalid_key("a \"q\"\n"), "invalid key format: a \"q\"\n", "InvalidKey(\"a \\\"q\\\"\\n\")"},
      {CoreError::handshake_failed("x"), "handshake failed: x", "HandshakeFailed(\"x\")"},
      {CoreError::encryption_failed("x"), "encryption failed: x", "EncryptionFailed(\"x\")"},
      {CoreError::invalid_message("x"), "invalid message: x", "InvalidMessage(\"x\")"},
      {CoreError::ratchet("x"), "ratchet error: x", "Ratchet(\"x\")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(fmt::format("{}", c.e), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
  // With true, debug spreads the payload onto its own line, indents it by four spaces and ends it
  // with a comma.
  EXPECT_EQ(CoreError::decryption_failed("p").debug(true), "DecryptionFailed(\n    \"p\",\n)");
}

TEST(CoreError, OnlySerializationHasASource) {
  EXPECT_NE(CoreError::serialization("inner").source(), nullptr);
  // The source of a serialization error is its own payload text.
  EXPECT_EQ(*CoreError::serialization("inner").source(), "inner");
  EXPECT_EQ(CoreError::invalid_key("x").source(), nullptr);
  EXPECT_EQ(CoreError::decryption_failed("x").source(), nullptr);
}

TEST(CoreError, FromIoCarriesOsErrorNumber) {
  // An I/O error becomes an invalid-key error whose text is the system message followed by the
  // errno value, here 2 for ENOENT.
  auto e = CoreError::from_io(std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(e.display(), "invalid key format: No such file or directory (os error 2)");
}

TEST(FrameError, DisplayAndDebugForms) {
  const struct {
    FrameError e;
    const char* display;
    const char* debug;
  } kCases[] = {
      {FrameError::frame_too_large(70000, 65535), "Frame payload too large: 70000 bytes (max: 65535)",
       "FrameTooLarge { size: 70000, max: 65535 }"},
      {FrameError::incomplete_data(6, 3), "Incomplete frame data: expected 6 bytes, got 3",
       "IncompleteData { expected: 6, actual: 3 }"},
      {FrameError::invalid_frame("bad"), "Invalid frame format: bad", "InvalidFrame(\"bad\")"},
      {FrameError::serialization_error("bad"), "Serialization error: bad", "SerializationError(\"bad\")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
  // Frame errors with named fields keep the names in both debug forms; the pretty form gives each
  // field its own line and a trailing comma.
  EXPECT_EQ(FrameError::incomplete_data(6, 3).debug(true), "IncompleteData {\n    expected: 6,\n    actual: 3,\n}");
}

}  // namespace
}  // namespace kavlo
