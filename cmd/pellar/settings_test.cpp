// Tests of start-up settings: each early exit (version, help, parse errors, missing URL or token,
// unreadable .env) with its exact output and status, and the layering of .env file, environment
// and command line into Config.
#include "cmd/pellar/settings.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace pellar {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

// Compared as a whole string, so a change to a flag's name, help text or default in loadSettings
// needs the same change here. Flags appear in alphabetical order, and a default that is empty or
// false is not shown, which is why -corvane, -docker and -token have none.
const char* const kUsage =
    "Usage of pellar:\n"
    "  -acme-dns string\n"
    "    \twith -traefik: DNS-challenge provider (e.g. cloudflare) for wildcard certificates; its "
    "credentials go in this process's environment\n"
    "  -corvane string\n"
    "    \tURL of corvane, e.g. http://192.168.1.10:8080\n"
    "  -data string\n"
    "    \tdirectory for the WireGuard key and certificates (default \"./pellar-data\")\n"
    "  -docker\n"
    "    \treport local Docker containers so they can be picked as targets in the UI\n"
    "  -env string\n"
    "    \tfile to read secrets and settings from (default \".env\")\n"
    "  -no-acme\n"
    "    \twith -traefik: serve Traefik's self-signed certificate instead of requesting Let's "
    "Encrypt ones\n"
    "  -token string\n"
    "    \tedge token from the corvane UI\n"
    "  -traefik string\n"
    "    \tpath to a Traefik binary: serve http/https resources with Traefik instead of the "
    "built-in proxy\n"
    "  -tunnel string\n"
    "    \tUDP listen address for the WireGuard tunnel (open this UDP port in your firewall) "
    "(default \":51820\")\n"
    "  -version\n"
    "    \tprint the version and exit\n";

// Runs each test in a fresh working directory (so the default ".env" is under control) with all
// PELLAR_* variables and the test's own variables unset, and restores both afterwards.
class Settings : public ::testing::Test {
 protected:
  // A variable that loadSettings reads has to be listed here; otherwise a value from the shell
  // that starts the tests, or one loaded from a test's .env, would leak into other tests.
  // SETTINGS_T_X is no setting: the .env tests use it as a marker.
  static constexpr const char* kVars[] = {"PELLAR_CORVANE", "PELLAR_TOKEN",   "PELLAR_TUNNEL",
                                          "PELLAR_DATA",    "PELLAR_DOCKER",  "PELLAR_TRAEFIK",
                                          "PELLAR_ACME_DNS", "PELLAR_BUSY_POLL", "PELLAR_DNS",
                                          "PELLAR_UDP_SESSIONS", "PELLAR_UDP_SESSIONS_PER_PORT",
                                          "PELLAR_MAIL_ALLOW_PRIVATE", "PELLAR_MAIL_CA",
                                          "PELLAR_ACME_DIRECTORY", "PELLAR_ACME_CA", "SETTINGS_T_X"};
  void SetUp() override {
    for (const char* v : kVars) {
      // A variable that is set but empty gives a non-null pointer, so it is saved too and comes
      // back as empty rather than unset.
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      ::unsetenv(v);
    }
    oldCwd_ = fs::current_path();
    // The process id and the test's name keep test processes that run side by side out of each
    // other's directories.
    dir_ = fs::temp_directory_path() / ("settings_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id and test name may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the directory before it is removed, so the process does not stay in one that no
    // longer exists.
    fs::current_path(oldCwd_);
    fs::remove_all(dir_);
    // loadSettings puts .env values into the real process environment, so variables the test never
    // set itself may be present by now. Clearing the whole list first also covers those that had
    // no saved value.
    for (const char* v : kVars) ::unsetenv(v);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  // A relative name lands in the test's own directory, the current one since SetUp. The temporary
  // stream is closed at the end of the statement, so the file is complete when this returns.
  static void write(const std::string& name, const std::string& body) {
    std::ofstream(name, std::ios::binary) << body;
  }
  // Takes the arguments without the program's path and adds it. Both streams are emptied first, so
  // after a call they hold the output of that run alone. The environment is not reset: what one
  // run loads from .env is still set for the next run in the same test.
  StartResult run(V args) {
    args.insert(args.begin(), "pellar");
    out_.str("");
    err_.str("");
    return loadSettings(args, out_, err_);
  }
  std::ostringstream out_, err_;
  fs::path dir_, oldCwd_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

// The least that gets past the check for URL and token, so a test using it sees only the effect of
// its own variables and files.
const V kRequired = {"-corvane", "http://c", "-token", "t"};

TEST_F(Settings, EarlyExits) {
  struct Case {
    V args;
    int status;
    std::string out, err;
  };
  const std::string usage = kUsage;
  // Both streams are compared in full, so each row also proves that nothing was written to the
  // other one. The row with -version and -bogus fixes the order of the checks: a parse error wins
  // over a version request. The rows with only one of URL and token show that both are required.
  const Case cases[] = {
      {{"-version"}, 0, "pellar v0.1.1\n", ""},
      {{"--version=true", "-corvane", "http://c"}, 0, "pellar v0.1.1\n", ""},
      {{"-h"}, 0, "", usage},
      {{"-help", "-corvane", "http://c", "-token", "t"}, 0, "", usage},
      {{"--help"}, 0, "", usage},
      {{"-bogus"}, 2, "", "flag provided but not defined: -bogus\n" + usage},
      {{"-docker=abc"}, 2, "", "invalid boolean value \"abc\" for -docker: parse error\n" + usage},
      {{"-corvane", "http://c", "-token"}, 2, "", "flag needs an argument: -token\n" + usage},
      {{"---corvane=x"}, 2, "", "bad flag syntax: ---corvane=x\n" + usage},
      {{"-version", "-bogus"}, 2, "", "flag provided but not defined: -bogus\n" + usage},
      {{}, 2, "", usage},
      {{"-corvane", "http://c"}, 2, "", usage},
      {{"-token", "t"}, 2, "", usage},
      {{"-corvane=", "-token", "t"}, 2, "", usage},
      // parsing stops at the first non-flag argument, so the token is never seen
      {{"-corvane", "http://c", "extra", "-token", "t"}, 2, "", usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    StartResult r = run(c.args);
    EXPECT_TRUE(r.exit);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(out_.str(), c.out);
    EXPECT_EQ(err_.str(), c.err);
  }
}

TEST_F(Settings, CommandLineFillsConfig) {
  // Covers three things besides the plain flags: the double-dash form with "=", the removal of
  // several trailing slashes, and "--", which ends the flags, so the second -token is not read and
  // the token stays "tok".
  StartResult r = run({"--corvane=https://cv.example///", "-token", "tok", "-tunnel", "0.0.0.0:9",
                       "-data", "/var/lib/p", "-docker", "-traefik", "/bin/traefik", "-acme-dns",
                       "cloudflare", "-no-acme", "--", "-token", "ignored"});
  ASSERT_FALSE(r.exit) << err_.str();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.cfg.Corvane, "https://cv.example");
  EXPECT_EQ(r.cfg.Token, "tok");
  EXPECT_EQ(r.cfg.TunnelAddr, "0.0.0.0:9");
  EXPECT_EQ(r.cfg.DataDir, "/var/lib/p");
  EXPECT_TRUE(r.cfg.Docker);
  EXPECT_EQ(r.cfg.Traefik.Path, "/bin/traefik");
  EXPECT_EQ(r.cfg.Traefik.ACMEDNS, "cloudflare");
  EXPECT_TRUE(r.cfg.Traefik.NoACME);
  // No flag exists for this setting, so the command line must leave it at its default.
  EXPECT_FALSE(r.cfg.MailAllowPrivate);
  EXPECT_EQ(r.cfg.MailProbe, "");
  // A successful start writes nothing to either stream; joining the two checks both at once.
  EXPECT_EQ(out_.str() + err_.str(), "");
}

TEST_F(Settings, BuiltInDefaults) {
  StartResult r = run(kRequired);
  // The working directory is empty here, so this also shows that a missing .env is not an error.
  ASSERT_FALSE(r.exit) << err_.str();
  EXPECT_EQ(r.cfg.TunnelAddr, ":51820");
  EXPECT_EQ(r.cfg.DataDir, "./pellar-data");
  EXPECT_FALSE(r.cfg.Docker);
  EXPECT_EQ(r.cfg.Traefik.Path, "");
  EXPECT_EQ(r.cfg.Traefik.ACMEDNS, "");
  EXPECT_FALSE(r.cfg.Traefik.NoACME);
}

// Command line over environment over .env over built-in default; an empty variable counts as unset.
TEST_F(Settings, Precedence) {
  write(".env",
        "PELLAR_CORVANE=http://from-file/\n"
        "PELLAR_TOKEN=file-token\n"
        "PELLAR_TUNNEL=:1111\n"
        "PELLAR_DATA=/file/data\n"
        "PELLAR_TRAEFIK=/file/traefik\n");
  ::setenv("PELLAR_TUNNEL", ":2222", 1);
  ::setenv("PELLAR_DATA", "", 1);  // present but empty: the file cannot fill it, the default applies
  ::setenv("PELLAR_ACME_DNS", "env-dns", 1);
  // Each setting gets its value from a different layer: URL and token from the file, the tunnel
  // from the environment over the file's :1111, and the Traefik path from the command line over
  // the file's.
  StartResult r = run({"-traefik", "/cli/traefik"});
  ASSERT_FALSE(r.exit) << err_.str();
  // The trailing slash is removed whatever layer the URL came from.
  EXPECT_EQ(r.cfg.Corvane, "http://from-file");
  EXPECT_EQ(r.cfg.Token, "file-token");
  EXPECT_EQ(r.cfg.TunnelAddr, ":2222");
  EXPECT_EQ(r.cfg.DataDir, "./pellar-data");
  EXPECT_EQ(r.cfg.Traefik.Path, "/cli/traefik");
  EXPECT_EQ(r.cfg.Traefik.ACMEDNS, "env-dns");
  // The loader must leave a variable alone once it is present, even if empty. Had it filled in
  // /file/data, the default expected above would not have applied.
  EXPECT_STREQ(std::getenv("PELLAR_DATA"), "");
}

TEST_F(Settings, DockerVariable) {
  struct Case {
    const char* env;  // nullptr: unset
    V extra;
    bool want;
  };
  // Only the exact text "1" switches it on; " 1" and "01" do not, and neither is refused. The last
  // two rows show the flag overriding the variable in both directions.
  const Case cases[] = {
      {nullptr, {}, false}, {"1", {}, true},   {"true", {}, false},         {"01", {}, false},
      {"", {}, false},      {" 1", {}, false}, {"1", {"-docker=false"}, false}, {"0", {"-docker"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "<unset>");
    // The unset branch matters as well as the set one: a value from an earlier row would otherwise
    // stay in force.
    if (c.env) ::setenv("PELLAR_DOCKER", c.env, 1); else ::unsetenv("PELLAR_DOCKER");
    V args = kRequired;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    StartResult r = run(args);
    ASSERT_FALSE(r.exit) << err_.str();
    EXPECT_EQ(r.cfg.Docker, c.want);
  }
}

// PELLAR_BUSY_POLL: microseconds, 0 (off, the default) to 1000000; anything else stops start-up
// with status 2.
TEST_F(Settings, BusyPollVariable) {
  struct Case {
    const char* env;  // nullptr: unset
    int64_t want;     // -1: refused
  };
  // 1000000 and 1000001 sit on either side of the upper limit. "10us" starts with a valid number
  // and is refused for what follows it; " 5" is refused because leading spaces are not skipped.
  const Case cases[] = {{nullptr, 0},    {"", 0},    {"0", 0},      {"50", 50}, {"200", 200}, {"1000000", 1000000},
                        {"1000001", -1}, {"-1", -1}, {"10us", -1}, {" 5", -1}, {"abc", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "<unset>");
    if (c.env) ::setenv("PELLAR_BUSY_POLL", c.env, 1); else ::unsetenv("PELLAR_BUSY_POLL");
    StartResult r = run(kRequired);
    if (c.want < 0) {
      EXPECT_TRUE(r.exit);
      EXPECT_EQ(r.status, 2);
      // The message has to name the variable, since the same status 2 is used for usage errors.
      EXPECT_NE(err_.str().find("PELLAR_BUSY_POLL"), std::string::npos) << err_.str();
    } else {
      ASSERT_FALSE(r.exit) << err_.str();
      EXPECT_EQ(r.cfg.BusyPollMicros, c.want);
    }
  }
}

// PELLAR_DNS: the DNS server's ip:port, from the environment or .env; anything else stops
// start-up with status 2.
TEST_F(Settings, DNSServerVariable) {
  // The port is required and must not be 0, and a host name is refused even with a port. The empty
  // value counts as unset and leaves cfg.DNS empty.
  const std::pair<const char*, const char*> cases[] = {  // value, want (nullptr: refused)
      {"127.0.0.1:5353", "127.0.0.1:5353"}, {"[::1]:53", "[::1]:53"}, {"", ""},
      {"127.0.0.1", nullptr},                {"dns.example.com:53", nullptr}, {"127.0.0.1:0", nullptr}};
  for (auto [value, want] : cases) {
    SCOPED_TRACE(value);
    ::setenv("PELLAR_DNS", value, 1);
    StartResult r = run(kRequired);
    if (!want) {
      EXPECT_TRUE(r.exit);
      EXPECT_EQ(r.status, 2);
      // The part before the colon is added by loadSettings; the rest is the error text of
      // checkServer.
      EXPECT_NE(err_.str().find("PELLAR_DNS: want ip:port of a DNS server"), std::string::npos) << err_.str();
    } else {
      ASSERT_FALSE(r.exit) << err_.str();
      EXPECT_EQ(r.cfg.DNS, want);
    }
  }
  ::unsetenv("PELLAR_DNS");
  // The variable had to be unset before this: the loader does not replace one that is already
  // present, so the file's value would be ignored.
  write(".env", "PELLAR_DNS=127.0.0.9:53\n");
  StartResult r = run(kRequired);
  ASSERT_FALSE(r.exit) << err_.str();
  EXPECT_EQ(r.cfg.DNS, "127.0.0.9:53");
}

// The mail settings: off and empty unless set; a value that is not understood, or a root file
// that cannot be read, stops start-up with status 2.
TEST_F(Settings, MailVariables) {
  // There is no certificate between the markers; that is enough, because loadSettings checks only
  // that the file can be read.
  write("roots.pem", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
  struct Case {
    const char* allow;
    const char* ca;
    bool refused;
    bool wantAllow;
  };
  // The row with missing.pem must stay last, because the check after the loop reads the error text
  // of the final run. "yes" is refused rather than taken as off.
  const Case cases[] = {{"1", "roots.pem", false, true}, {"0", "", false, false}, {"true", "", false, true},
                        {"yes", "", true, false},        {"", "missing.pem", true, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.allow) + " " + c.ca);
    ::setenv("PELLAR_MAIL_ALLOW_PRIVATE", c.allow, 1);
    ::setenv("PELLAR_MAIL_CA", c.ca, 1);
    StartResult r = run(kRequired);
    if (c.refused) {
      EXPECT_TRUE(r.exit);
      EXPECT_EQ(r.status, 2);
      continue;
    }
    ASSERT_FALSE(r.exit) << err_.str();
    EXPECT_EQ(r.cfg.MailAllowPrivate, c.wantAllow);
    // The path is kept as written, not made absolute; an empty variable leaves the field empty.
    EXPECT_EQ(r.cfg.MailRootCAs, c.ca);
  }
  // err_ still holds the output of the last row, as only the next run() would clear it.
  EXPECT_NE(err_.str().find("PELLAR_MAIL_CA: open missing.pem: no such file or directory"), std::string::npos) << err_.str();
}

// The certificate authority: absent by default; a directory URL and a roots file that must be
// readable at start, from the environment or .env.
TEST_F(Settings, CertificateAuthorityVariables) {
  // Run before any .env is written, since the values it loads would stay in the environment.
  StartResult none = run(kRequired);
  ASSERT_FALSE(none.exit) << err_.str();
  EXPECT_EQ(none.cfg.ACMEDirectory, "");
  EXPECT_EQ(none.cfg.ACMECA, "");

  // An incomplete file is accepted: start-up only tries to open it.
  write("roots.pem", "-----BEGIN CERTIFICATE-----\n");
  write(".env", "PELLAR_ACME_DIRECTORY=https://ca.internal/dir\nPELLAR_ACME_CA=roots.pem\n");
  StartResult r = run(kRequired);
  ASSERT_FALSE(r.exit) << err_.str();
  EXPECT_EQ(r.cfg.ACMEDirectory, "https://ca.internal/dir");
  EXPECT_EQ(r.cfg.ACMECA, "roots.pem");

  ::setenv("PELLAR_ACME_CA", "missing.pem", 1);
  // The run before this one left roots.pem in the environment. The setenv above replaces it, and
  // the loader then keeps missing.pem over the value still in .env.
  StartResult bad = run(kRequired);
  EXPECT_TRUE(bad.exit);
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(err_.str().find("PELLAR_ACME_CA: cannot read missing.pem"), std::string::npos) << err_.str();
}

// The UDP session caps: a number of sessions from 1 up; anything else stops start-up with status 2.
TEST_F(Settings, UDPSessionCapVariables) {
  struct Case {
    const char* var;
    const char* env;
    int64_t perPort, total;  // -1: refused
  };
  // Each row sets one variable and checks both fields, so it also shows that the other cap keeps
  // its default, 4096 per port or 16384 in total. "0" is just below the range and "10000001" just
  // above it; "1k" fails on the letter after a valid number.
  const Case cases[] = {{"PELLAR_UDP_SESSIONS", "", 4096, 16384},
                        {"PELLAR_UDP_SESSIONS", "100", 4096, 100},
                        {"PELLAR_UDP_SESSIONS_PER_PORT", "1", 1, 16384},
                        {"PELLAR_UDP_SESSIONS_PER_PORT", "0", -1, -1},
                        {"PELLAR_UDP_SESSIONS", "-5", -1, -1},
                        {"PELLAR_UDP_SESSIONS", "1k", -1, -1},
                        {"PELLAR_UDP_SESSIONS_PER_PORT", "10000001", -1, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.env);
    ::unsetenv("PELLAR_UDP_SESSIONS");
    ::unsetenv("PELLAR_UDP_SESSIONS_PER_PORT");
    ::setenv(c.var, c.env, 1);
    StartResult r = run(kRequired);
    // A refused row has -1 in both columns, so looking at one of them is enough.
    if (c.perPort < 0) {
      EXPECT_TRUE(r.exit);
      EXPECT_EQ(r.status, 2);
      EXPECT_NE(err_.str().find(c.var), std::string::npos) << err_.str();
    } else {
      ASSERT_FALSE(r.exit) << err_.str();
      EXPECT_EQ(r.cfg.UDPSessionsPerPort, c.perPort);
      EXPECT_EQ(r.cfg.UDPSessions, c.total);
    }
  }
}

// Environment defaults show in the usage text, except the token's.
TEST_F(Settings, UsageShowsEnvironmentDefaults) {
  ::setenv("PELLAR_TOKEN", "s3cret", 1);
  ::setenv("PELLAR_DOCKER", "1", 1);
  ::setenv("PELLAR_CORVANE", "http://cv", 1);
  // The result is not needed; only the usage text left in err_ is examined.
  run({"-h"});
  std::string want = kUsage;
  // A failed ASSERT leaves only this lambda, not the test. The text is then unchanged, and the
  // comparison below fails as well.
  auto replace = [&](const std::string& from, const std::string& to) {
    auto at = want.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    want.replace(at, from.size(), to);
  };
  // The line break is part of the search text, so the default is inserted at the end of the help
  // line, where the usage text puts it.
  replace("http://192.168.1.10:8080\n", "http://192.168.1.10:8080 (default \"http://cv\")\n");
  replace("picked as targets in the UI\n", "picked as targets in the UI (default true)\n");
  EXPECT_EQ(err_.str(), want);
  // The full comparison already excludes the token; this check still holds if the expected text is
  // ever edited to include it.
  EXPECT_EQ(err_.str().find("s3cret"), std::string::npos);
}

TEST_F(Settings, EnvFileChoice) {
  // The two files give the marker different values, so the value found after a run tells which
  // file was loaded.
  write(".env", "SETTINGS_T_X=default-file\n");
  write("custom.env", "SETTINGS_T_X=custom\n");
  struct Case {
    V args;
    const char* want;  // nullptr: left unset
  };
  // An empty path, as in -env=, loads nothing and does not fall back to the .env that is present.
  const Case cases[] = {
      {{"-corvane", "http://c", "-token", "t"}, "default-file"},
      {{"--env=custom.env", "-corvane", "http://c", "-token", "t"}, "custom"},
      {{"-env", "custom.env", "-corvane", "http://c", "-token", "t"}, "custom"},
      {{"-env=", "-corvane", "http://c", "-token", "t"}, nullptr},
      // the pre-scan takes the argument after "env", here "-corvane": no such file, nothing loaded
      {{"-token", "env", "-corvane", "http://c"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ::unsetenv("SETTINGS_T_X");
    // The marker is unset before each run because the loader keeps existing variables: left over
    // from the first row, "default-file" would hide "custom" in the second.
    StartResult r = run(c.args);
    // Holds for the last row too, where the path taken is a file that does not exist.
    ASSERT_FALSE(r.exit) << err_.str();
    const char* got = std::getenv("SETTINGS_T_X");
    if (c.want) {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.want);
    } else {
      EXPECT_EQ(got, nullptr);
    }
  }
  // The pre-scan and the parser read these arguments differently. The pre-scan takes "env" for the
  // flag, while the parser takes it as the token's value and still sees -corvane as a flag of its
  // own.
  StartResult r = run({"-token", "env", "-corvane", "http://c"});
  EXPECT_EQ(r.cfg.Token, "env");
  EXPECT_EQ(r.cfg.Corvane, "http://c");
}

// A present but unreadable .env stops start-up with one log line and status 1.
TEST_F(Settings, UnreadableEnvFile) {
  // Matches the time stamp at the head of a log line; the value changes from run to run, so only
  // its shape can be checked.
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  fs::create_directory("adir");
  // A directory exists, so it is not passed over like a missing file, yet it cannot be read as
  // one. The path appears twice in the message: loadSettings adds "read adir: " in front of the
  // loader's own text.
  StartResult r = run(V{"-env", "adir"});
  EXPECT_TRUE(r.exit);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::regex_match(err_.str(), std::regex(stamp + "read adir: read adir: is a directory\n")))
      << err_.str();
  EXPECT_EQ(out_.str(), "");

  // 2 << 20 is 2097152 characters on a single line, more than the loader accepts for one line.
  write(".env", "A=" + std::string(2 << 20, 'x') + "\n");
  // No -env is given, so this shows the default path is held to the same rule: absent is fine,
  // unreadable is not.
  r = run(kRequired);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::regex_match(err_.str(), std::regex(stamp + "read .env: bufio.Scanner: token too long\n")))
      << err_.str();
}

// Without read permission (checked in a child that drops root, which could read anything).
TEST_F(Settings, EnvFileWithoutPermission) {
  write("locked.env", "SETTINGS_T_X=1\n");
  // With no permission bits at all, even the file's owner is refused, so the test also works when
  // it is not run as root.
  fs::permissions("locked.env", fs::perms::none);
  fs::permissions(dir_, fs::perms::all);  // the child must reach the file to be refused by it
  // Carries the child's result back: a failed expectation inside the child would be recorded only
  // in its own copy of the test state.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // Giving up root cannot be undone within a process, so it is done in a child, and the tests that
  // follow keep their rights.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    // The group has to be changed first, because after setuid the process no longer has the right
    // to change it. Status 3 lets the parent tell a failed drop of privileges from a wrong result.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    std::ostringstream out, err;
    StartResult r = loadSettings({"pellar", "-env", "locked.env", "-corvane", "c", "-token", "t"}, out, err);
    std::string msg = std::to_string(r.status) + " " + err.str();
    // The message is one short line, which fits in the pipe's buffer, so the child can finish even
    // before the parent starts to read.
    ssize_t ignored = ::write(pipefd[1], msg.data(), msg.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string got;
  char buf[512];
  // Reads until end of file, which arrives only once every write end is closed; that is why the
  // parent closes its own copy above. Without that, this loop would never end.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // Checked before the text, so that a child that ended early is reported as such and not as a
  // mismatch.
  ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "child could not drop privileges";
  EXPECT_TRUE(std::regex_match(
      got, std::regex(R"(1 \d{4}/\d\d/\d\d \d\d:\d\d:\d\d read locked\.env: open locked\.env: permission denied\n)")))
      << got;
}

}  // namespace
}  // namespace pellar
