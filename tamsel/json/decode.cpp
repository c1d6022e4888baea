// Parsing into an arena-backed tree and the typed readers over it. Nothing here throws past its
// caller: parse failures and allocation failures come back as Errors.
#include "tamsel/json/decode.h"

#include <new>

#include "tamsel/json/writer.h"

namespace tamsel::json {

namespace {

// Our own limit: the first arena block; most configuration documents fit in it.
constexpr std::size_t kArenaInitial = 16 * 1024;

}  // namespace

// On success the Document owns the arena and must keep it while anything built there is in use. An
// empty text is an error, as is anything but white space after the first value, as in "{} {}".
Result<Document> parse(std::string_view text) {
  try {
    Document doc;
    doc.arena = std::make_unique<boost::json::monotonic_resource>(kArenaInitial);
    boost::json::parse_options opts;
    // Boost.JSON's own default limit is far lower (32), so this line is what lets deep documents
    // in.
    opts.max_depth = kMaxDepth;
    opts.allow_invalid_utf8 = true;
    // The parser's working memory comes from the default resource; reset() then names the arena
    // for the values it builds. A storage_ptr made from a raw pointer does not own the resource.
    boost::json::parser p(boost::json::storage_ptr(), opts);
    p.reset(boost::json::storage_ptr(doc.arena.get()));
    boost::system::error_code ec;
    const std::size_t n = p.write(text.data(), text.size(), ec);
    if (ec) return fail("json: " + ec.message() + " at offset " + std::to_string(n));
    doc.root = p.release();
    return doc;
  } catch (const std::bad_alloc&) {
    return fail("json: out of memory");
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
}

// Joins the keys with dots: "outer" and "v" give "outer.v".
std::string Path::text() const {
  std::string out;
  for (std::string_view k : keys_) {
    if (!out.empty()) out.push_back('.');
    out.append(k);
  }
  return out;
}

// The three numeric kinds share one name, so 7.5 refused by readInt is reported as "number".
std::string_view kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: return "string";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
    case boost::json::kind::null: return "null";
  }
  return "value";
}

Error typeError(const boost::json::value& v, const Path& path, std::string_view type) {
  std::string where = path.text();
  where = where.empty() ? "value" : "field " + where;
  return Error("json: cannot unmarshal " + std::string(kindName(v)) + " into " + where +
               " of type " + std::string(type));
}

// Null succeeds without writing, so the caller must set out to its default first. 1.0 is refused
// although its value is whole, because it is stored as a double.
Status readInt(const boost::json::value& v, int64_t& out, const Path& path) {
  if (v.is_null()) return {};
  if (const int64_t* i = v.if_int64()) {
    out = *i;
    return {};
  }
  // Boost.JSON keeps 2^63 .. 2^64-1 as uint64 and everything else (fractions, exponents, larger
  // magnitudes) as double: all out of reach of an int64 field.
  return fail(typeError(v, path, "int64"));
}

Status readBool(const boost::json::value& v, bool& out, const Path& path) {
  if (v.is_null()) return {};
  if (const bool* b = v.if_bool()) {
    out = *b;
    return {};
  }
  return fail(typeError(v, path, "bool"));
}

Status readString(const boost::json::value& v, std::string& out, const Path& path) {
  if (v.is_null()) return {};
  const boost::json::string* s = v.if_string();
  if (!s) return fail(typeError(v, path, "string"));
  // The length is passed explicitly, so a NUL inside the text is kept. A bad byte grows to three
  // bytes.
  out = sanitizeUTF8(std::string_view(s->data(), s->size()));
  return {};
}

// Success can carry nullptr, so callers check the Result and then the pointer. The pointer refers
// into v and is valid only while that tree lives unchanged.
Result<const boost::json::array*> readArray(const boost::json::value& v, const Path& path,
                                            std::string_view type) {
  if (v.is_null()) return nullptr;
  if (const boost::json::array* a = v.if_array()) return a;
  return fail(typeError(v, path, type));
}

Result<const boost::json::object*> readObject(const boost::json::value& v, const Path& path,
                                              std::string_view type) {
  if (v.is_null()) return nullptr;
  if (const boost::json::object* o = v.if_object()) return o;
  return fail(typeError(v, path, type));
}

// Different raw keys can become equal here: "k\xff" and "k\xfe" give the same text.
std::string readKey(std::string_view key) {
  return sanitizeUTF8(key);
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Only A to Z is shifted, by 32. Setting bit 0x20 on every byte would also make '@' (0x40)
    // equal to '`' (0x60).
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

}  // namespace tamsel::json
