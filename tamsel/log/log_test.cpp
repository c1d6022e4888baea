// Tests of the process log line format and of whole-line writes.
#include "tamsel/log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>
#include <vector>

namespace tamsel::log {
namespace {

TEST(LogLine, FormatsLocalTime) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);  // local time, as the log prints it
  EXPECT_EQ(logLine("open x: boom", t), "2024/01/05 07:08:09 open x: boom\n");
  EXPECT_TRUE(std::regex_match(logLine("m"), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d m\n)")));
}

// Many threads log at once into a pipe standing in for stderr, half of them line by line and half
// in batches: every line arrives whole, and a batch keeps its lines in order.
TEST(Logf, ConcurrentLinesDoNotInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(::dup2(fds[1], STDERR_FILENO), 0);
  ::close(fds[1]);

  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  constexpr int kThreads = 8, kLines = 200;
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kThreads; ++w)
      writers.emplace_back([w] {
        std::string msg = "writer " + std::to_string(w) + " " + std::string(300, static_cast<char>('a' + w));
        if (w % 2) {
          for (int i = 0; i < kLines; ++i) logf(msg + " " + std::to_string(i));
        } else {
          Batch b;
          for (int i = 0; i < kLines; ++i) b.add(msg + " " + std::to_string(i));
        }
      });
  }
  ::dup2(saved, STDERR_FILENO);  // closes the pipe's last write end
  ::close(saved);
  reader.join();
  ::close(fds[0]);

  std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  int count = 0;
  std::vector<int> next(kThreads, 0);
  std::size_t start = 0;
  for (std::size_t nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1, ++count) {
    std::string l = got.substr(start, nl - start);
    ASSERT_GT(l.size(), 29u) << l;
    ASSERT_TRUE(std::regex_match(l.substr(0, 20), stamp)) << l;
    ASSERT_EQ(l.substr(20, 7), "writer ") << l;
    int w = l[27] - '0';
    ASSERT_TRUE(w >= 0 && w < kThreads) << l;
    EXPECT_EQ(l.substr(28), " " + std::string(300, static_cast<char>('a' + w)) + " " + std::to_string(next[w]++)) << l;
  }
  EXPECT_EQ(start, got.size());
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace tamsel::log
