// Signatures checked by dkimpy (an independent verifier) for both key types, and the canonical
// forms on their own.
#include "tamsel/dkim/dkim.h"

#include <fstream>

#include <gtest/gtest.h>

#include "tamsel/testing/dkimkeys.h"

namespace {

using namespace tamsel;
namespace tt = tamsel::testing;

const std::vector<std::string> kHeaders = {"From", "To", "Cc", "Subject", "Date", "Message-ID", "MIME-Version",
                                           "Content-Type", "Content-Transfer-Encoding", "Reply-To", "In-Reply-To",
                                           "References"};

TEST(Canonical, Relaxed) {
  EXPECT_EQ(dkim::relaxedHeader("SubJect ", " a  \t b\r\n\tc  "), "subject:a b c\r\n");
  const std::pair<const char*, const char*> bodies[] = {
      {"", ""},
      {"\r\n\r\n", ""},
      {"a  b \t\r\n\r\nc\r\n\r\n\r\n", "a b\r\n\r\nc\r\n"},
      {"no end", "no end\r\n"},
      {" lead\r\n", " lead\r\n"},
  };
  for (auto [in, want] : bodies) EXPECT_EQ(dkim::relaxedBody(in), want) << in;
}

TEST(Sign, VerifiedByDkimpyAndBrokenByAChange) {
  tt::TempDir dir;
  const std::string msg =
      "From: Ann <ann@example.com>\r\n"
      "To: bob@example.net\r\n"
      "Subject:  hello\r\n\tworld\r\n"
      "Subject: second subject\r\n"
      "\r\n"
      "Hi  Bob,\r\n.dot line\r\n\r\n\r\n";
  for (const char* kind : {"rsa", "ed25519"}) {
    SCOPED_TRACE(kind);
    auto tk = tt::makeKey(kind);
    auto key = dkim::Key::fromPEM(tk.pem);
    ASSERT_TRUE(key) << key.error().msg;
    auto field = dkim::sign(msg, *key, {"example.com", "sel", kHeaders, 1700000000});
    ASSERT_TRUE(field) << field.error().msg;
    EXPECT_NE(field->find(std::string("a=") + (kind == std::string("rsa") ? "rsa-sha256" : "ed25519-sha256")), std::string::npos);
    EXPECT_NE(field->find("t=1700000000"), std::string::npos);
    EXPECT_NE(field->find("h=From:To:Cc:Subject:Date:Message-ID:MIME-Version:Content-Type:Content-Transfer-Encoding:"
                          "Reply-To:In-Reply-To:References;"),
              std::string::npos);
    const std::vector<std::pair<std::string, std::string>> zone = {{"sel._domainkey.example.com", tk.record}};
    std::ofstream(dir / "ok.eml", std::ios::binary) << *field << msg;
    EXPECT_TRUE(tt::dkimVerifies(dir / "ok.eml", zone));
    // One changed byte of the body, or a field added that h= named as absent: both fail.
    std::string changed = msg;
    changed[changed.find("Bob")] = 'R';
    std::ofstream(dir / "body.eml", std::ios::binary) << *field << changed;
    EXPECT_FALSE(tt::dkimVerifies(dir / "body.eml", zone));
    std::ofstream(dir / "cc.eml", std::ios::binary) << *field << "Cc: eve@example.org\r\n" << msg;
    EXPECT_FALSE(tt::dkimVerifies(dir / "cc.eml", zone));
  }
}

TEST(Key, Encodings) {
  auto rsa = tt::makeKey("rsa");
  EXPECT_TRUE(dkim::Key::fromPEM("junk before\n" + rsa.pem));
  auto pkcs1 = dkim::Key::fromPEM(rsa.pkcs1);
  ASSERT_FALSE(pkcs1);
  EXPECT_FALSE(dkim::Key::fromPEM("no block at all"));
  EXPECT_FALSE(dkim::Key::fromPEM("-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n"));
  auto ec = dkim::Key::fromPEM(tt::makeKey("ec").pem);
  ASSERT_TRUE(ec);  // a valid PKCS#8 key that DKIM cannot use
  auto st = dkim::sign("From: a@b.c\r\n\r\n", *ec, {"b.c", "s", kHeaders, 1});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "dkim: unsupported key type");
}

}  // namespace
