// Constants of the certificate client: the protocol's (with their RFC sections), then our own
// time limits and sizes.
#pragma once
#include <chrono>
#include <cstddef>

namespace tamsel::acme {

// Protocol constants.
inline constexpr const char* kALPNProto = "acme-tls/1";                          // RFC 8737 section 6.2
inline constexpr const char* kIdentifierOID = "1.3.6.1.5.5.7.1.31";               // id-pe-acmeIdentifier, RFC 8737 6.1
inline constexpr const char* kChallengeType = "tls-alpn-01";                      // RFC 8737 section 3
inline constexpr const char* kBadNonce = "urn:ietf:params:acme:error:badNonce";   // RFC 8555 section 6.5
inline constexpr const char* kJOSE = "application/jose+json";                     // RFC 8555 section 6.2
inline constexpr const char* kPEMChain = "application/pem-certificate-chain";     // RFC 8555 section 9.1

// Our own limits.
inline constexpr int kBadNonceRetries = 5;
inline constexpr int kMaxPolls = 100;                         // per authorization, and per order wait
inline constexpr std::chrono::milliseconds kPollFirst{250};   // without Retry-After: 250 ms doubling
inline constexpr std::chrono::milliseconds kPollMax{10000};   // up to this; a longer Retry-After is cut
inline constexpr auto kIssueLimit = std::chrono::minutes(5);     // one whole issuance
inline constexpr auto kRequestLimit = std::chrono::seconds(30);  // one request to the CA
inline constexpr size_t kAnswerMax = size_t{1} << 20;            // a larger answer is refused
inline constexpr size_t kProblemMax = size_t{64} << 10;          // of an error answer, the part read
inline constexpr size_t kPEMMax = size_t{1} << 20;               // a larger cache file or chain is refused
inline constexpr auto kChallengeValidity = std::chrono::hours(24 * 7);
inline constexpr auto kRenewCheck = std::chrono::hours(1);
inline constexpr auto kRenewBeforeMax = std::chrono::hours(24 * 30);  // renewal starts at most this early

}  // namespace tamsel::acme
