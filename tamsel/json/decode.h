// Strict reading of JSON documents: parse a text into a tree (Boost.JSON), then read typed values
// out of it. Readers check the kind of each value and report a mismatch as an Error naming the
// field path ("json: cannot unmarshal string into field mappings.port of type int64"); a JSON
// null leaves the destination as it was. Texts come out as valid UTF-8 (bad bytes become U+FFFD).
#pragma once
#include <boost/json.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tamsel/result.h"

namespace tamsel::json {

// Our own limit: the deepest nesting of arrays and objects accepted in a document.
inline constexpr std::size_t kMaxDepth = 10000;

// A parsed document. Its values live in one arena that is released at once with the document, so
// even a deeply nested tree is freed without recursion.
struct Document {
  std::unique_ptr<boost::json::monotonic_resource> arena;
  boost::json::value root;
};

// Parses exactly one JSON value (surrounding white space allowed). Invalid UTF-8 inside strings is
// accepted here and repaired by readString / readKey; a lone surrogate escape (\ud800) is a syntax
// error.
Result<Document> parse(std::string_view text);

// The chain of object keys from the root to the value being read, for error texts. Keys must
// outlive the Path (they are the declared keys of the records).
class Path {
 public:
  void push(std::string_view key) { keys_.push_back(key); }
  void pop() { keys_.pop_back(); }
  std::string text() const;  // "mappings.port"; empty at the root

 private:
  std::vector<std::string_view> keys_;
};

// "string", "number", "bool", "array", "object" or "null".
std::string_view kindName(const boost::json::value& v);

// "json: cannot unmarshal <kind> into field <path> of type <type>" (at the root: "into value of
// type <type>").
Error typeError(const boost::json::value& v, const Path& path, std::string_view type);

// An integer in the int64 range; a fraction, an exponent form or a larger number is a type error.
Status readInt(const boost::json::value& v, int64_t& out, const Path& path);
Status readBool(const boost::json::value& v, bool& out, const Path& path);
Status readString(const boost::json::value& v, std::string& out, const Path& path);

// The array or object inside v; nullptr for null; a type error for any other kind.
Result<const boost::json::array*> readArray(const boost::json::value& v, const Path& path,
                                            std::string_view type);
Result<const boost::json::object*> readObject(const boost::json::value& v, const Path& path,
                                              std::string_view type);

// An object key as valid UTF-8.
std::string readKey(std::string_view key);

// Key matching of the decoder: equal ignoring ASCII case.
bool equalFoldASCII(std::string_view a, std::string_view b);

}  // namespace tamsel::json
