// Limits and time constants of the development control plane, in one place.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace corvane {

using namespace std::chrono_literals;

// Command-line defaults.
inline constexpr const char* kDefaultListen = "127.0.0.1:8080";
inline constexpr const char* kDefaultDataDir = "corvane-data";
inline constexpr int kDefaultHoldSeconds = 25;  // the agent gives up on a poll after 40 s
inline constexpr const char* kTokenEnv = "CORVANE_TOKEN";

// HTTP serving.
inline constexpr std::uint64_t kBodyLimit = 16u << 20;     // largest request body
inline constexpr auto kRequestTimeout = 30s;               // idle + headers + body of one request
inline constexpr auto kWriteTimeout = 30s;                 // writing one response
inline constexpr int kListenBacklog = 256;

// Configuration file watch.
inline constexpr auto kWatchInterval = 200ms;

// What is kept in memory.
inline constexpr std::size_t kLogsKept = 500;   // records answered by GET /edge/logs
inline constexpr std::size_t kLogsShown = 100;  // records on the status page
inline constexpr std::size_t kPollsKept = 50;   // v values listed by GET /dev/stats
inline constexpr std::size_t kLogsRestoreBytes = 4u << 20;  // tail of logs.jsonl read at start

// Status page.
inline constexpr int kRefreshSeconds = 5;

// Data files below -data.
inline constexpr const char* kReportFile = "report.json";
inline constexpr const char* kLogsFile = "logs.jsonl";

}  // namespace corvane
