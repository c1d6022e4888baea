// Server name of a TLS connection, read from the clear-text ClientHello without terminating TLS.
// The listener reads one record header (recordBodyLength decides whether and how much more to
// read), then the record body, and routes on parseSNI's name; the bytes read are replayed to the
// target unchanged.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "tamsel/result.h"

namespace pellar {

// TLS record layer, RFC 8446 section 5.1.
inline constexpr std::size_t kRecordHeader = 5;
inline constexpr std::size_t kMaxRecordBody = 16384;  // 2^14
inline constexpr uint8_t kContentHandshake = 22;
// Handshake and extension codes, RFC 8446 section 4 and RFC 6066 section 3.
inline constexpr uint8_t kHandshakeClientHello = 1;
inline constexpr uint16_t kExtServerName = 0;

// The body length announced by a record header: "not TLS" unless it is a handshake record,
// "record too large" beyond kMaxRecordBody.
tamsel::Result<std::size_t> recordBodyLength(std::span<const uint8_t, kRecordHeader> header);

// The first server name of a ClientHello record body, lower-cased (ASCII only; other bytes are
// kept as they are). Errors: "malformed ClientHello" when the body is no ClientHello or a length
// inside it runs past the data; "no SNI in ClientHello" when the extensions hold no server name.
tamsel::Result<std::string> parseSNI(std::span<const uint8_t> body);

}  // namespace pellar
