// Tests of the flag parser: argument forms, where parsing stops, error messages, the usage
// layout, and Go-style quoting of defaults and values.
#include "tamsel/flag/flag.h"

#include <gtest/gtest.h>

namespace tamsel::flag {
namespace {

using V = std::vector<std::string>;

// A fresh pair of flags for one parse. Members are initialised in declaration order, so fs has to
// stay above the two pointers that its own calls return. The pointers refer to values held by fs,
// so a copied Defined would still read the flags of the original.
struct Defined {
  FlagSet fs{"prog"};
  const std::string* name = fs.String("name", "def", "a name");
  const bool* on = fs.Bool("on", false, "switch");
};

TEST(Parse, ValueForms) {
  struct Case {
    V args;
    std::string name;
    bool on;
    V rest;
  };
  // The cases pin which argument ends parsing and what is kept: a lone "-" stays in rest, while
  // the "--" that ends the flags is dropped, so {"--", "--"} leaves one "--". A repeated flag
  // takes its last value: "-on=true" followed by "-on=0" ends as false.
  const Case cases[] = {
      {{}, "def", false, {}},
      {{"-name", "x"}, "x", false, {}},
      {{"--name", "x"}, "x", false, {}},
      {{"-name=x"}, "x", false, {}},
      {{"--name=x=y"}, "x=y", false, {}},
      {{"-name="}, "", false, {}},
      {{"-name", "-on"}, "-on", false, {}},  // a text flag takes the next argument, whatever it is
      {{"-on"}, "def", true, {}},
      {{"--on"}, "def", true, {}},
      {{"-on=true", "-on=0"}, "def", false, {}},
      {{"-on", "false"}, "def", true, {"false"}},  // a bare boolean takes no value
      {{"-name", "a", "-name", "b"}, "b", false, {}},
      {{"arg", "-on"}, "def", false, {"arg", "-on"}},
      {{"-on", "-", "-name", "x"}, "def", true, {"-", "-name", "x"}},
      {{"-on", "--", "-name", "x"}, "def", true, {"-name", "x"}},
      {{"--", "--"}, "def", false, {"--"}},
      {{""}, "def", false, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Built anew for each case, because values set by one parse would otherwise show up where the
    // next case expects the defaults.
    Defined d;
    auto r = d.fs.parse(c.args);
    // ASSERT leaves the test at the first failure, which keeps *r below from being read when it
    // holds an error.
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(*r, Outcome::parsed);
    EXPECT_EQ(*d.name, c.name);
    EXPECT_EQ(*d.on, c.on);
    EXPECT_EQ(d.fs.args(), c.rest);
  }
}

TEST(Parse, BoolTexts) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parseBool(t), true) << t;
  // An empty optional equals neither true nor false, so a rejected text cannot pass here as false.
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(parseBool(f), false) << f;
  for (const char* bad : {"", "yes", "tRUE", "2", " true"}) EXPECT_EQ(parseBool(bad), std::nullopt) << bad;
}

TEST(Parse, Errors) {
  struct Case {
    V args;
    std::string msg;
  };
  // Syntax errors repeat the argument as typed, while the other messages name the flag with a
  // single dash: "--x=1" is reported as -x. In the last case -on is accepted, -x fails, and "-name
  // never" is not reached.
  const Case cases[] = {
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-name"}, "flag needs an argument: -name"},
      {{"-on=abc"}, R"(invalid boolean value "abc" for -on: parse error)"},
      {{"-on="}, R"(invalid boolean value "" for -on: parse error)"},
      {{"-on=a\"b\n"}, R"(invalid boolean value "a\"b\n" for -on: parse error)"},
      {{"-on", "-x", "-name", "never"}, "flag provided but not defined: -x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Defined d;
    auto r = d.fs.parse(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, c.msg);
    // No case gives -name a value before its error, so the default must survive; in the last case
    // this shows that parsing stopped at -x.
    EXPECT_EQ(*d.name, "def");
  }
}

TEST(Parse, Help) {
  // Help ends parsing at once: in the last set the undefined -x after -h would otherwise be an
  // error. "-h=1" shows that an attached value makes no difference.
  for (V args : {V{"-h"}, V{"-help"}, V{"--help"}, V{"-h=1"}, V{"-on", "-h", "-x"}}) {
    Defined d;
    auto r = d.fs.parse(args);
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(*r, Outcome::help);
  }
  // A defined -h is an ordinary flag.
  FlagSet fs("prog");
  const bool* h = fs.Bool("h", false, "hosts");
  auto r = fs.parse({"-h"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Outcome::parsed);
  EXPECT_TRUE(*h);
}

TEST(Parse, IsSet) {
  Defined d;
  // The value given equals the default, so isSet has to record that the flag appeared and cannot
  // compare values.
  ASSERT_TRUE(d.fs.parse({"-name=def"}));
  EXPECT_TRUE(d.fs.isSet("name"));
  EXPECT_FALSE(d.fs.isSet("on"));
  EXPECT_FALSE(d.fs.isSet("nope"));
}

TEST(Usage, Layout) {
  // Flags are defined out of order so that the expected text proves the sorting. Empty and false
  // defaults are left out of it, and a one-letter boolean keeps its text on the flag's own line.
  FlagSet fs("/usr/bin/prog");
  fs.String("zeta", "", "text without default");
  fs.String("alpha", "a \"b\"\tc", "quoted default");
  fs.Bool("x", false, "one-letter boolean");
  fs.Bool("yes", true, "on by default");
  fs.String("s", "v", "one-letter text");
  fs.String("secret", "hunter2", "never shows its default", /*hideDefault=*/true);
  fs.Bool("multi", false, "first line\nsecond line");
  // The back-quoted word replaces "string" as the value's name, and the usage text prints it
  // without the quotes.
  fs.String("file", "", "read `path` for input");
  EXPECT_EQ(fs.usage(),
            "Usage of /usr/bin/prog:\n"
            "  -alpha string\n"
            "    \tquoted default (default \"a \\\"b\\\"\\tc\")\n"
            "  -file path\n"
            "    \tread path for input\n"
            "  -multi\n"
            "    \tfirst line\n"
            "    \tsecond line\n"
            "  -s string\n"
            "    \tone-letter text (default \"v\")\n"
            "  -secret string\n"
            "    \tnever shows its default\n"
            "  -x\tone-letter boolean\n"
            "  -yes\n"
            "    \ton by default (default true)\n"
            "  -zeta string\n"
            "    \ttext without default\n");
}

TEST(Quote, GoRules) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain :51820", R"("plain :51820")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"back\\slash \"q\"", R"("back\\slash \"q\"")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff\xc3", R"("\xff\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // an encoded surrogate is not UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},            // overlong
      {"\xc2\x85\xc2\xa0\xc2\xad", R"("\u0085\u00a0\u00ad")"},
      {"\xe2\x80\x8b\xef\xbb\xbf", R"("\u200b\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},       // a real U+FFFD is printable
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tamsel::flag
