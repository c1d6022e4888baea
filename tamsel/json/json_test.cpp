// Writer output byte for byte, UTF-8 classification, and the strict readers over parsed trees.
#include <gtest/gtest.h>

#include "tamsel/json/decode.h"
#include "tamsel/json/writer.h"

namespace tamsel::json {
namespace {

// Starts from an empty buffer, so the result is exactly what appendQuoted adds, both quotes
// included.
std::string quoteText(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

TEST(Quote, EscapesLikeTheControlPlane) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x1b[0m", R"("\u001b[0m")"},
      {"\x7f", "\"\x7f\""},  // DEL is not escaped
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"/", R"("/")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xaa", "\"\\u2028|\\u2029|\xe2\x80\xaa\""},
      // Each byte that starts no valid sequence becomes one \ufffd.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                       // truncated at the end
      {"\xe2\x82" "x", R"("\ufffd\ufffdx")"},          // truncated three-byte form
      {"\xc0\xaf", R"("\ufffd\ufffd")"},               // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},     // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\x80<", R"("\ufffd\u003c")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteText(c.in), c.want) << c.in;
}

// The Writer depends on this: it calls appendQuoted on the buffer that already holds the earlier
// tokens.
TEST(Quote, AppendsToExistingText) {
  std::string out = "x=";
  appendQuoted(out, "<");
  EXPECT_EQ(out, R"(x="\u003c")");
}

// Checks both sides of the limits on the second byte, which depend on the lead byte: E0 needs at
// least A0, ED at most 9F, F0 at least 90 and F4 at most 8F.
TEST(UTF8, SequenceLengthAndSanitize) {
  EXPECT_EQ(utf8SequenceLength("a", 0), 1u);
  EXPECT_EQ(utf8SequenceLength("\xc3\xa9", 0), 2u);
  EXPECT_EQ(utf8SequenceLength("\xe0\xa0\x80", 0), 3u);   // U+0800, smallest 3-byte
  EXPECT_EQ(utf8SequenceLength("\xe0\x9f\xbf", 0), 0u);   // overlong
  EXPECT_EQ(utf8SequenceLength("\xed\x9f\xbf", 0), 3u);   // U+D7FF
  EXPECT_EQ(utf8SequenceLength("\xf0\x90\x80\x80", 0), 4u);
  EXPECT_EQ(utf8SequenceLength("\xf4\x8f\xbf\xbf", 0), 4u);  // U+10FFFF
  EXPECT_EQ(utf8SequenceLength("\xf5\x80\x80\x80", 0), 0u);
  EXPECT_EQ(utf8SequenceLength("\xf0\x90\x80", 0), 0u);      // truncated

  EXPECT_EQ(sanitizeUTF8("ok \xc3\xa9"), "ok \xc3\xa9");
  // FF and FE are adjacent but give two replacements, and the final C3 lacks its second byte and
  // gives a third. The literal is split because \xfe followed by b would read as one longer hex
  // escape.
  EXPECT_EQ(sanitizeUTF8("a\xff\xfe" "b\xc3"), "a\xef\xbf\xbd\xef\xbf\xbd" "b\xef\xbf\xbd");
}

// The Writer decides on a comma from the last character of its buffer, so the calls put values
// after an opening bracket, a colon, a closed container, a literal and an empty string.
TEST(Writer, PlacesSeparators) {
  Writer w;
  w.beginObject();
  w.key("a");
  // INT64_MIN is written as a subtraction because 9223372036854775808 does not fit in int64 before
  // the minus sign is applied.
  w.integer(-9223372036854775807 - 1);
  w.key("b");
  w.beginArray();
  w.boolean(true);
  w.null();
  // An empty container ends in '}' or ']', which is not an opening character, so the next value
  // gets its comma.
  w.beginObject();
  w.endObject();
  w.beginArray();
  w.endArray();
  w.string("");
  w.integer(0);
  w.endArray();
  w.key("c");
  w.boolean(false);
  w.endObject();
  EXPECT_EQ(w.take(), R"({"a":-9223372036854775808,"b":[true,null,{},[],"",0],"c":false})");
}

TEST(Parse, RejectsMalformedDocuments) {
  // The last text has an explicit length of 5 (quote, a, NUL, b, quote); without it the string
  // would end at the NUL and test an unterminated string instead.
  const std::string cases[] = {
      "", " ", "{", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{'a':1}", "nul", "01", "1.", ".5",
      "{} {}", "[1] x", "\"abc", "\"\\x\"", "\"\\ud800\"", "// c\n{}", "NaN", "[", "{\"a\":}",
      std::string("\"a\0b\"", 5),  // raw control character inside a string
  };
  for (const auto& c : cases) {
    auto doc = parse(c);
    // ASSERT leaves the test here, since the next line reads error(), which needs a failed result.
    ASSERT_FALSE(doc.has_value()) << c;
    EXPECT_TRUE(doc.error().text().starts_with("json: ")) << doc.error().text();
  }
  EXPECT_TRUE(parse(" \n{\"a\":[1,{}]}\t ").has_value());
}

TEST(Parse, DepthLimit) {
  // nested(3) gives "[[[]]]", so n is the exact depth.
  const auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // The limit is inclusive: 10000 levels pass and 10001 fail.
  EXPECT_TRUE(parse(nested(kMaxDepth)).has_value());
  EXPECT_FALSE(parse(nested(kMaxDepth + 1)).has_value());
  // Far beyond the limit: refused without exhausting the stack.
  EXPECT_FALSE(parse(std::string(1'000'000, '[')).has_value());
}

// Reads the value of key "v" of a parsed {"v": ...} document with the given reader.
template <class T, class Read>
Status readV(std::string_view value, T& out, Read read) {
  // The value is pasted in as raw JSON, so string arguments must bring their own quotes.
  auto doc = parse("{\"v\":" + std::string(value) + "}");
  if (!doc) return fail(doc.error());
  Path p;
  // The document has no "outer" key. The Path only labels errors, and two keys show the dot
  // between them.
  p.push("outer");
  p.push("v");
  // The tree dies on return, which is fine because the readers used here copy their result into
  // out.
  return read(doc->root.as_object().at("v"), out, p);
}

TEST(Read, Integers) {
  struct Case {
    std::string json;
    bool ok;
    int64_t want;
  };
  // The accepted extremes are -2^63 and 2^63-1, and the rows one step beyond each are refused. For
  // refused rows want is not compared.
  const Case cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"42", true, 42},
      {"-17", true, -17},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"null", true, 5},  // untouched
      {"9223372036854775808", false, 0},
      {"18446744073709551616", false, 0},
      {"-9223372036854775809", false, 0},
      {"1e400", false, 0},
      {"7.5", false, 0},
      {"1e3", false, 0},
      {"1.0", false, 0},
      {"\"7\"", false, 0},
      {"true", false, 0},
      {"[1]", false, 0},
      {"{}", false, 0},
  };
  for (const auto& c : cases) {
    // Reset to 5 for every row, so the null row can show that the reader wrote nothing.
    int64_t got = 5;
    auto st = readV(c.json, got, readInt);
    EXPECT_EQ(st.has_value(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.json;
    }
  }
}

TEST(Read, TypeErrorsNameKindPathAndType) {
  int64_t i = 0;
  bool b = false;
  std::string s;
  struct Case {
    Status st;
    std::string want;
  };
  // The reads run while this array is being built; i, b and s are just destinations, and the loop
  // checks the errors alone.
  const Case cases[] = {
      {readV("\"x\"", i, readInt), "json: cannot unmarshal string into field outer.v of type int64"},
      {readV("7.5", i, readInt), "json: cannot unmarshal number into field outer.v of type int64"},
      {readV("1", b, readBool), "json: cannot unmarshal number into field outer.v of type bool"},
      {readV("[]", s, readString), "json: cannot unmarshal array into field outer.v of type string"},
      {readV("{}", s, readString), "json: cannot unmarshal object into field outer.v of type string"},
      {readV("false", s, readString), "json: cannot unmarshal bool into field outer.v of type string"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.st.has_value()) << c.want;
    EXPECT_EQ(c.st.error().text(), c.want);
  }
  auto doc = parse("[]");
  ASSERT_TRUE(doc.has_value());
  // An empty Path switches the wording from "field ..." to "value".
  EXPECT_EQ(typeError(doc->root, Path{}, "EdgeConfig").text(),
            "json: cannot unmarshal array into value of type EdgeConfig");
}

TEST(Read, StringsAndBooleans) {
  std::string s = "keep";
  ASSERT_TRUE(readV("null", s, readString));
  EXPECT_EQ(s, "keep");
  ASSERT_TRUE(readV(R"("a\u003cb\n\u00e9\ud83d\ude00")", s, readString));
  EXPECT_EQ(s, "a<b\n\xc3\xa9\xf0\x9f\x98\x80");
  // C3 opens a two-byte sequence, but y cannot continue it, so C3 alone is replaced and y
  // survives.
  ASSERT_TRUE(readV("\"x\xff\xc3y\"", s, readString));  // raw invalid UTF-8 in the input
  EXPECT_EQ(s, "x\xef\xbf\xbd\xef\xbf\xbdy");

  bool b = false;
  ASSERT_TRUE(readV("true", b, readBool));
  EXPECT_TRUE(b);
  // b is still true from the read above, so a null that reset it to false would show.
  ASSERT_TRUE(readV("null", b, readBool));
  EXPECT_TRUE(b);
}

TEST(Read, ContainersAndNull) {
  auto doc = parse(R"({"a":[1],"o":{"k":1},"n":null,"s":"x"})");
  ASSERT_TRUE(doc.has_value());
  // o, and the pointers the readers return below, refer into doc, which must stay alive to the end
  // of the test.
  const auto& o = doc->root.as_object();
  Path p;
  auto arr = readArray(o.at("a"), p, "[]int64");
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ((*arr)->size(), 1u);
  auto nullArr = readArray(o.at("n"), p, "[]int64");
  ASSERT_TRUE(nullArr.has_value());
  // Null is a successful result holding a null pointer, unlike the object two lines down the list
  // of reads, which is a type error.
  EXPECT_EQ(*nullArr, nullptr);
  EXPECT_FALSE(readArray(o.at("o"), p, "[]int64").has_value());
  EXPECT_TRUE(readObject(o.at("o"), p, "X").has_value());
  EXPECT_EQ(*readObject(o.at("n"), p, "X"), nullptr);
  auto bad = readObject(o.at("s"), p, "Mapping");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "json: cannot unmarshal string into value of type Mapping");
}

TEST(Keys, FoldASCIIAndRepair) {
  EXPECT_TRUE(equalFoldASCII("edgeId", "EDGEID"));
  EXPECT_TRUE(equalFoldASCII("port25", "Port25"));
  EXPECT_FALSE(equalFoldASCII("port", "ports"));
  // '_' (0x5F) and 0x7F differ only in bit 0x20, so a fold that merely set that bit would wrongly
  // match them.
  EXPECT_FALSE(equalFoldASCII("a_b", "a\x7f" "b"));
  EXPECT_FALSE(equalFoldASCII("@", "`"));  // neighbours of the letter ranges
  EXPECT_EQ(readKey("k\xff"), "k\xef\xbf\xbd");
}

}  // namespace
}  // namespace tamsel::json
