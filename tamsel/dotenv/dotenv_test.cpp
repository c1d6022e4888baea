// Tests of the .env reader: the line grammar, the argument pre-scan and loading into the
// process environment (precedence, skipped files, read failures).
#include "tamsel/dotenv/dotenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace tamsel::dotenv {
namespace {

namespace fs = std::filesystem;

struct LineCase {
  std::string line;
  bool ok;
  std::string key;
  std::string value;
};

TEST(ParseLine, Grammar) {
  const LineCase cases[] = {
      {"", false, "", ""},
      {"   \t ", false, "", ""},
      {"# comment", false, "", ""},
      {"  # indented comment", false, "", ""},
      {"A=1", true, "A", "1"},
      {"  A = 1  ", true, "A", "1"},
      {"A=", true, "A", ""},
      {"A=   ", true, "A", ""},
      {"noequals", false, "", ""},
      {"=value", false, "", ""},
      {" = value", false, "", ""},
      {"A B=1", false, "", ""},
      {"A\tB=1", false, "", ""},
      {"A=b=c", true, "A", "b=c"},
      {"export A=1", true, "A", "1"},
      {"export  A=1", true, "A", "1"},
      {"export\tA=1", false, "", ""},
      {"exportA=1", true, "exportA", "1"},
      {"export =1", false, "", ""},
      {"export", false, "", ""},
      {"export=1", true, "export", "1"},
      // double quotes: escapes in one pass, whatever follows the closing quote is dropped
      {R"(A="a\tb" # note)", true, "A", "a\tb"},
      {R"(A="x\ny\rz")", true, "A", "x\ny\rz"},
      {R"(A="say \"hi\"")", true, "A", "say \"hi\""},
      {R"(A="a\\nb")", true, "A", "a\\nb"},
      {R"(A="a\qb\")", true, "A", "a\\qb\\"},
      {R"(A="a"b"c")", true, "A", "a\"b\"c"},
      {R"(A="")", true, "A", ""},
      {R"(A="open)", true, "A", "\"open"},
      {R"(A=")", true, "A", "\""},
      {R"(A= "  spaced  " )", true, "A", "  spaced  "},
      // single quotes: literal
      {R"(A='a\tb' # note)", true, "A", "a\\tb"},
      {R"(A='it''s')", true, "A", "it''s"},
      {R"(A='open)", true, "A", "'open"},
      {R"(A='')", true, "A", ""},
      // unquoted: " #" starts a comment, a bare '#' is data
      {"A=value # note", true, "A", "value"},
      {"A=value   # note", true, "A", "value"},
      {"A=val#ue", true, "A", "val#ue"},
      {"A=a #b #c", true, "A", "a"},
      {"A=a\t#b", true, "A", "a\t#b"},
      {"A=#x", true, "A", "#x"},
      {"A= #x", true, "A", "#x"},
      {"A=x y", true, "A", "x y"},
      // white space beyond ASCII is trimmed too (U+00A0, U+3000)
      {"\xc2\xa0" "A=1" "\xe3\x80\x80", true, "A", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = detail::parseLine(c.line);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->first, c.key);
      EXPECT_EQ(got->second, c.value);
    }
  }
}

// Random bytes, biased towards the grammar's special characters, never crash the parser, and
// every accepted key obeys the key rules.
TEST(ParseLine, RandomBytes) {
  std::mt19937 rng(12345);
  const std::string special = "=#\"'\\ \t\r\nexport\xc2\xa0";
  for (int i = 0; i < 20000; ++i) {
    std::string line(rng() % 40, '\0');
    for (auto& ch : line)
      ch = rng() % 2 ? special[rng() % special.size()] : static_cast<char>(rng() % 256);
    auto got = detail::parseLine(line);
    if (!got) continue;
    const std::string& key = got->first;
    ASSERT_FALSE(key.empty()) << line;
    ASSERT_EQ(key.find_first_of(" \t="), std::string::npos) << line;
    ASSERT_LE(got->second.size(), line.size()) << line;
  }
}

TEST(ArgPath, Scan) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    std::string want;
  };
  const Case cases[] = {
      {{}, ".env"},
      {{"-env", "custom.env"}, "custom.env"},
      {{"--env=custom.env"}, "custom.env"},
      {{"env", "x"}, "x"},
      {{"---env=y"}, "y"},
      {{"-env="}, ""},
      {{"-env"}, ".env"},
      {{"-token", "env", "-corvane", "u"}, "-corvane"},
      {{"--", "stop", "-env", "late"}, "late"},
      {{"-env=first", "-env", "second"}, "first"},
      {{"-environment", "z"}, ".env"},
      {{"-e", "z"}, ".env"},
  };
  for (const auto& c : cases) EXPECT_EQ(ArgPath(c.args, ".env"), c.want);
}

// Each test works in its own directory and with its own variable names, removed afterwards.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("dotenv_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const char* v : kVars) ::unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : kVars) ::unsetenv(v);
    fs::remove_all(dir_);
  }
  std::string write(const std::string& name, const std::string& body) {
    std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << body;
    return p;
  }
  static std::string get(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "<unset>";
  }
  static constexpr const char* kVars[] = {"DOTENV_T_A", "DOTENV_T_B", "DOTENV_T_C", "DOTENV_T_D"};
  fs::path dir_;
};

TEST_F(LoadTest, SetsVariablesButKeepsPresentOnes) {
  ::setenv("DOTENV_T_B", "", 1);  // present though empty
  ::setenv("DOTENV_T_C", "from-env", 1);
  std::string p = write("a.env",
                        "# settings\r\n"
                        "DOTENV_T_A=one\r\n"
                        "DOTENV_T_B=x\n"
                        "DOTENV_T_C=file\n"
                        "garbage line\n"
                        "DOTENV_T_D=\"last\"");  // no final line feed
  auto r = Load({p});
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, p);
  EXPECT_EQ(get("DOTENV_T_A"), "one");  // the carriage return is gone
  EXPECT_EQ(get("DOTENV_T_B"), "");
  EXPECT_EQ(get("DOTENV_T_C"), "from-env");
  EXPECT_EQ(get("DOTENV_T_D"), "last");
}

TEST_F(LoadTest, FirstLaterLineDoesNotOverrideEarlier) {
  std::string p = write("a.env", "DOTENV_T_A=first\nDOTENV_T_A=second\n");
  ASSERT_TRUE(Load({p}));
  EXPECT_EQ(get("DOTENV_T_A"), "first");
}

TEST_F(LoadTest, SkipsEmptyAndMissingPathsAndReadsOnlyFirstExisting) {
  std::string second = write("second.env", "DOTENV_T_A=2\n");
  std::string third = write("third.env", "DOTENV_T_B=3\n");
  auto r = Load({"", (dir_ / "missing.env").string(), second, third});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, second);
  EXPECT_EQ(get("DOTENV_T_A"), "2");
  EXPECT_EQ(get("DOTENV_T_B"), "<unset>");

  auto none = Load({"", (dir_ / "missing.env").string()});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

TEST_F(LoadTest, DirectoryIsAnError) {
  std::string d = (dir_ / "sub").string();
  fs::create_directories(d);
  std::string later = write("later.env", "DOTENV_T_A=1\n");
  auto r = Load({d, later});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "read " + d + ": is a directory");
  EXPECT_EQ(get("DOTENV_T_A"), "<unset>");
}

// A FIFO would block start-up waiting for a writer, a device might never end: both are refused
// at once, and no later path is tried.
TEST_F(LoadTest, OnlyARegularFileIsRead) {
  std::string fifo = (dir_ / "fifo.env").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string later = write("later.env", "DOTENV_T_A=1\n");
  for (const std::string& p : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(p);
    auto r = Load({p, later});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "read " + p + ": not a regular file");
  }
  EXPECT_EQ(get("DOTENV_T_A"), "<unset>");
}

TEST_F(LoadTest, PathThroughFileIsAnError) {
  std::string f = write("plain", "");
  auto r = Load({f + "/x.env"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "open " + f + "/x.env: not a directory");
}

TEST_F(LoadTest, LineLimit) {
  // A line of exactly the limit is accepted, even split across reads.
  std::string atLimit = "DOTENV_T_A=" + std::string(kMaxLine - 11, 'v');
  std::string p = write("ok.env", atLimit + "\nDOTENV_T_B=after\n");
  ASSERT_TRUE(Load({p}));
  EXPECT_EQ(get("DOTENV_T_A").size(), kMaxLine - 11);
  EXPECT_EQ(get("DOTENV_T_B"), "after");

  // One byte more fails; lines before it have already been applied, lines after are not.
  for (const char* v : kVars) ::unsetenv(v);
  std::string tooLong = "DOTENV_T_D=" + std::string(kMaxLine - 10, 'v');
  std::string q = write("long.env", "DOTENV_T_C=before\n" + tooLong + "\nDOTENV_T_B=after\n");
  auto r = Load({q});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "bufio.Scanner: token too long");
  EXPECT_EQ(get("DOTENV_T_C"), "before");
  EXPECT_EQ(get("DOTENV_T_D"), "<unset>");
  EXPECT_EQ(get("DOTENV_T_B"), "<unset>");

  // The same over-long text as the last, unterminated line fails too.
  std::string r2 = write("long2.env", tooLong);
  EXPECT_FALSE(Load({r2}));
}

TEST_F(LoadTest, NulBytesAreSkipped) {
  using namespace std::string_literals;
  std::string p = write("nul.env", "DOTENV_T_A=a\0b\nDOTENV_T_\0B=x\nDOTENV_T_C=ok\n"s);
  ASSERT_TRUE(Load({p}));
  EXPECT_EQ(get("DOTENV_T_A"), "<unset>");
  EXPECT_EQ(get("DOTENV_T_C"), "ok");
}

// Random file contents never crash the loader or fail the read.
TEST_F(LoadTest, RandomFiles) {
  std::mt19937 rng(777);
  const std::string pieces[] = {"DOTENV_T_A", "=", "\n", "\r\n", "\"", "'", " #", "export ", "\\", "x"};
  for (int i = 0; i < 300; ++i) {
    std::string body;
    for (int n = rng() % 30; n > 0; --n)
      body += rng() % 4 ? pieces[rng() % std::size(pieces)] : std::string(1, static_cast<char>(rng()));
    ::unsetenv("DOTENV_T_A");
    auto r = Load({write("rand.env", body)});
    ASSERT_TRUE(r) << body;
  }
}

}  // namespace
}  // namespace tamsel::dotenv
