// DKIM signing of a site's message with the policy's key for the sender's domain. Signing never
// stops a delivery: on any problem the site's bytes go out unchanged and the result text says
// why.
#include <regex>

#include "pellar/agent.h"
#include "pellar/mail.h"
#include "tamsel/dkim/dkim.h"
#include "tamsel/mail/mail.h"

namespace pellar {

const std::vector<std::string> kDKIMHeaders = {"From", "To", "Cc", "Subject", "Date", "Message-ID", "MIME-Version",
                                               "Content-Type", "Content-Transfer-Encoding", "Reply-To", "In-Reply-To",
                                               "References"};

namespace {

// The signing domain (d=) of an existing signature field: at the start of the value or after
// ";" or white space.
const std::regex& signedDomain() {
  static const std::regex re(R"((?:^|[;\s])d=\s*([^;\s]+))", std::regex::icase | std::regex::ECMAScript);
  return re;
}

bool foldEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

std::string toCRLF(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 32 + 2);
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r' && i + 1 < in.size() && in[i + 1] == '\n') continue;  // CRLF -> LF first
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

const model::DKIMSigner* pickSigner(const model::List<model::DKIMSigner>& signers, std::string_view domain) {
  const model::DKIMSigner* best = nullptr;
  for (auto& s : signers) {
    std::string d(s.Domain);
    for (auto& c : d) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool fits = domain == d || (domain.size() > d.size() + 1 && domain.ends_with(d) && domain[domain.size() - d.size() - 1] == '.');
    if (fits && (!best || s.Domain.size() > best->Domain.size())) best = &s;
  }
  return best;
}

// Every LF after a CR: toCRLF would give the same bytes.
bool linesEndInCRLF(std::string_view in) {
  for (size_t lf = in.find('\n'); lf != std::string_view::npos; lf = in.find('\n', lf + 1))
    if (lf == 0 || in[lf - 1] != '\r') return false;
  return true;
}

std::pair<std::string, std::string> mailSession::sign(std::string msg) {
  auto [field, res] = signature(msg);
  if (field.empty()) return {std::move(msg), std::move(res)};
  field.reserve(field.size() + msg.size());
  field.append(msg);
  return {std::move(field), std::move(res)};
}

// A message whose lines already end in CRLF is signed without a copy.
std::pair<std::string, std::string> mailSession::signature(std::string& msg) {
  if (policy.DKIM.empty()) return {"", ""};
  std::string converted;
  const bool crlf = linesEndInCRLF(msg);
  if (!crlf) converted = toCRLF(msg);
  const std::string& m = crlf ? msg : converted;
  auto hdr = tamsel::mail::readHeader(m);
  if (!hdr) return {"", "unsigned: unreadable headers"};
  std::string d;
  if (auto* f = hdr->get("From"))
    if (auto a = tamsel::mail::parseAddress(f->value)) d = domainOf(a->address);
  if (d.empty()) d = domainOf(from);
  const model::DKIMSigner* s = pickSigner(policy.DKIM, d);
  if (!s) return {"", ""};
  for (auto& f : hdr->fields) {
    if (!foldEq(f.name, "DKIM-Signature")) continue;
    std::smatch match;
    if (std::regex_search(f.value, match, signedDomain()) && foldEq(match[1].str(), s->Domain)) return {"", "already signed"};
  }
  const tamsel::dkim::Key* key = nullptr;
  Result<tamsel::dkim::Key> own = tamsel::fail("");
  if (keys)
    if (auto it = keys->find(s->PrivateKey); it != keys->end()) key = &it->second;
  if (!key) {
    own = tamsel::dkim::Key::fromPEM(s->PrivateKey);
    if (!own) return {"", "unsigned: bad key"};
    key = &*own;
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto field = tamsel::dkim::sign(m, *key, {s->Domain, s->Selector, kDKIMHeaders, now});
  if (!field) return {"", "unsigned: " + field.error().msg};
  if (!crlf) msg = std::move(converted);
  return {std::move(*field), "dkim " + s->Selector + "._domainkey." + s->Domain};
}

}  // namespace pellar
