// Signed access tokens: short texts that prove who a visitor is, signed with the key that the agent
// and the control plane share. A login token ("cb") is issued by the dashboard and handed to the
// agent once; a session token ("sess") is issued by the agent and lives in the session cookie.
// Both are bound to one mapping and to its access epoch.
//
// Text form: base64url(JSON) "." base64url(HMAC-SHA-256(key, first part)), both without padding.
// The signature is checked (in constant time) before anything of the payload is decoded.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamsel::authtoken {

inline constexpr const char* kLogin = "cb";
inline constexpr const char* kSession = "sess";
inline constexpr size_t kSignatureLen = 43;  // base64url of 32 bytes, no padding

struct Token {
  std::string Mapping;  // m
  std::string Sub;      // sub
  std::string Kind;     // k
  int64_t Exp = 0;      // exp, Unix seconds
  int64_t Epoch = 0;    // ep
  bool operator==(const Token&) const = default;
};

// The token text of t under key.
std::string Sign(std::string_view key, const Token& t);

// The token, when text is signed with key, of the given kind, mapping and epoch, and not expired
// at now (Unix seconds): valid through the second named by Exp.
std::optional<Token> Verify(std::string_view key, std::string_view text, std::string_view kind,
                            std::string_view mapping, int64_t epoch, int64_t now);
// The same at the current time.
std::optional<Token> Verify(std::string_view key, std::string_view text, std::string_view kind,
                            std::string_view mapping, int64_t epoch);

// base64url without padding of HMAC-SHA-256(key, message).
std::string mac(std::string_view key, std::string_view message);

// URL-safe Base64 without padding; decode refuses padding, other alphabets and impossible lengths
// or trailing bits.
std::string encodeBase64URL(std::string_view bytes);
std::optional<std::string> decodeBase64URL(std::string_view text);

}  // namespace tamsel::authtoken
