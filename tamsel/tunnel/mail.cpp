// Encoding and strict decoding of the mail egress messages.
#include "tamsel/tunnel/mail.h"

#include "tamsel/json/decode.h"
#include "tamsel/json/writer.h"

namespace tamsel::tunnel {

namespace {

// Reads the members of an object into fields by name (ASCII case folded).
template <class Set>
Status readMembers(std::string_view line, std::string_view type, Set set) {
  auto doc = json::parse(line);
  if (!doc) return fail(doc.error());
  json::Path path;
  auto obj = json::readObject(doc->root, path, type);
  if (!obj) return fail(obj.error());
  // Reading can succeed without yielding an object; the fields then keep their defaults and the
  // decode counts as a success.
  if (!*obj) return {};
  for (auto& kv : **obj) {
    path.push(kv.key());
    auto st = set(kv.key(), kv.value(), path);
    // Popped before the status is looked at, so the path is balanced whether or not `set` failed.
    path.pop();
    // The first bad member ends the read. Fields filled before it are lost with the decoder's
    // local message, so callers get a whole message or an error.
    if (!st) return st;
  }
  return {};
}

}  // namespace

Result<MailMsg> decodeMailMsg(std::string_view line) {
  MailMsg m;
  auto st = readMembers(line, "tunnel.MailMsg", [&](std::string_view k, const boost::json::value& v, json::Path& p) -> Status {
    using json::equalFoldASCII;
    // Folding means "op" and "OP" in one object are both read into m.op, in the object's order.
    if (equalFoldASCII(k, "op")) return json::readString(v, m.op, p);
    if (equalFoldASCII(k, "egress")) return json::readString(v, m.egress, p);
    if (equalFoldASCII(k, "from")) return json::readString(v, m.from, p);
    if (equalFoldASCII(k, "to")) return json::readString(v, m.to, p);
    if (equalFoldASCII(k, "len")) return json::readInt(v, m.len, p);
    return {};
  });
  if (!st) return fail(st.error());
  return m;
}

std::string encodeMailMsg(const MailMsg& m) {
  json::Writer w;
  w.beginObject();
  w.key("op");
  // Written even when empty, unlike the fields below.
  w.string(m.op);
  // Only the first entry spells out the pair type; the others take it from there. Pointers spare
  // copies of the strings.
  for (auto [k, v] : {std::pair<const char*, const std::string*>{"egress", &m.egress}, {"from", &m.from}, {"to", &m.to}}) {
    if (v->empty()) continue;
    w.key(k);
    w.string(*v);
  }
  // A missing len decodes to the default 0, so leaving it out loses nothing.
  if (m.len != 0) {
    w.key("len");
    w.integer(m.len);
  }
  w.endObject();
  return w.take();
}

std::string encodeMailReply(int64_t code, std::string_view text) {
  json::Writer w(32 + text.size());
  w.beginObject();
  w.key("code");
  w.integer(code);
  w.key("text");
  w.string(text);
  w.endObject();
  std::string out = w.take();
  // Line feeds inside `text` have been escaped by the writer, so this is the only raw one and
  // marks the end of the reply.
  out.push_back('\n');
  return out;
}

Result<MailReply> decodeMailReply(std::string_view line) {
  MailReply r;
  auto st = readMembers(line, "tunnel.MailReply", [&](std::string_view k, const boost::json::value& v, json::Path& p) -> Status {
    if (json::equalFoldASCII(k, "code")) return json::readInt(v, r.code, p);
    if (json::equalFoldASCII(k, "text")) return json::readString(v, r.text, p);
    return {};
  });
  if (!st) return fail(st.error());
  return r;
}

}  // namespace tamsel::tunnel
