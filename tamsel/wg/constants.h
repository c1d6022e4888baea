// Constants of the WireGuard engine, in two blocks: those of the protocol (the WireGuard paper,
// sections 5 and 6) and our own implementation limits.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tamsel::wg {

using namespace std::chrono_literals;

// ---- protocol ----
inline constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr char kLabelMac1[] = "mac1----";
inline constexpr char kLabelCookie[] = "cookie--";

inline constexpr std::uint8_t kTypeInitiation = 1;
inline constexpr std::uint8_t kTypeResponse = 2;
inline constexpr std::uint8_t kTypeCookieReply = 3;
inline constexpr std::uint8_t kTypeTransport = 4;

inline constexpr std::size_t kHashLen = 32;
inline constexpr std::size_t kMacLen = 16;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kTimestampLen = 12;  // TAI64N
inline constexpr std::size_t kCookieNonceLen = 24;

inline constexpr std::size_t kInitiationLen = 148;  // type..sender 8, ephemeral 32, static 48, timestamp 28, macs 32
inline constexpr std::size_t kResponseLen = 92;     // 12, ephemeral 32, empty 16, macs 32
inline constexpr std::size_t kCookieReplyLen = 64;  // 8, nonce 24, cookie 32
inline constexpr std::size_t kTransportHeaderLen = 16;
inline constexpr std::size_t kTransportMinLen = kTransportHeaderLen + kTagLen;  // a keepalive
inline constexpr std::size_t kPadding = 16;

inline constexpr std::uint64_t kRekeyAfterMessages = 1ull << 60;
inline constexpr std::uint64_t kRejectAfterMessages = ~0ull - (1ull << 13);  // 2^64 - 2^13 - 1
inline constexpr std::chrono::nanoseconds kRekeyAfterTime = 120s;
inline constexpr std::chrono::nanoseconds kRejectAfterTime = 180s;
inline constexpr std::chrono::nanoseconds kRekeyAttemptTime = 90s;
inline constexpr std::chrono::nanoseconds kRekeyTimeout = 5s;
inline constexpr std::chrono::nanoseconds kKeepaliveTimeout = 10s;
inline constexpr std::chrono::nanoseconds kCookieSecretLifetime = 120s;  // responder's secret
inline constexpr std::chrono::nanoseconds kCookieLifetime = 120s - 5s;   // initiator stops using a cookie a little early
inline constexpr std::chrono::nanoseconds kRekeyJitterMax = 333ms;
inline constexpr std::chrono::nanoseconds kZeroKeysAfter = 3 * kRejectAfterTime;
// An initiator that hears from a peer this long into a session it started rekeys before the
// responder's keys run out.
inline constexpr std::chrono::nanoseconds kRekeyOnReceiveAfter = kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;
inline constexpr int kMaxHandshakeAttempts = int(kRekeyAttemptTime / kRekeyTimeout);  // 18

// ---- implementation ----
inline constexpr std::chrono::nanoseconds kMinInitiationInterval = 20ms;  // per peer: a flood is not answered
inline constexpr std::size_t kReplayWindowBits = 4096;   // a multiple of 64; the last word is the slack of the ring
inline constexpr std::size_t kMaxQueuedPackets = 128;     // per peer while a handshake is pending
inline constexpr std::uint64_t kTai64Base = 0x400000000000000aull;  // TAI64 label of the Unix epoch

}  // namespace tamsel::wg
