/*
 * Checks parseAddress against a table of mailbox texts and readHeader against whole messages given
 * as string literals. A row of the table must either give exactly the listed name and address or
 * be refused. The header tests cover folding, repeated and empty fields, the offset of the body, a
 * message without a blank line, and inputs that must fail. The tests share no state and can run in
 * any order.
 */
#include "tamsel/mail/mail.h"

#include <gtest/gtest.h>

namespace {

using tamsel::mail::parseAddress;
using tamsel::mail::readHeader;

TEST(Address, Forms) {
  struct Case {
    const char* in;
    const char* name;
    const char* addr;  // nullptr: an error
  };
  const Case cases[] = {
      {"ann@example.com", "", "ann@example.com"},
      {"  ann@example.com  ", "", "ann@example.com"},
      {"Ann Lee <ann@example.com>", "Ann Lee", "ann@example.com"},
      {"\"Lee, Ann \\\"A\\\"\" <ann@example.com>", "Lee, Ann \"A\"", "ann@example.com"},
      {"ann@example.com (Ann (the first) Lee)", "Ann (the first) Lee", "ann@example.com"},
      {"(c) Ann <(x) ann.lee@sub.example.com (y)>", "Ann", "ann.lee@sub.example.com"},
      {"J. R. Doe <jrd@example.com>", "J. R. Doe", "jrd@example.com"},
      {"<ann@example.com>", "", "ann@example.com"},
      {"\"a b\"@example.com", "", "\"a b\"@example.com"},
      {"ann@[192.0.2.1]", "", "ann@[192.0.2.1]"},
      {"Jörg <jörg@exämple.de>", "Jörg", "jörg@exämple.de"},
      {"", nullptr, nullptr},
      {"ann", nullptr, nullptr},
      {"ann@", nullptr, nullptr},
      {"Ann <ann@example.com", nullptr, nullptr},
      {"ann@example.com, bob@example.com", nullptr, nullptr},
      {"Ann <ann@example.com> extra", nullptr, nullptr},
      {"ann..lee@example.com", nullptr, nullptr},
      {"(unclosed ann@example.com", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // Names the input in a failure message, as the rows run in one test and would otherwise look
    // alike.
    SCOPED_TRACE(c.in);
    auto a = parseAddress(c.in);
    if (!c.addr) {
      EXPECT_FALSE(a);
      continue;
    }
    ASSERT_TRUE(a) << a.error().msg;
    EXPECT_EQ(a->name, c.name);
    EXPECT_EQ(a->address, c.addr);
  }
}

TEST(Header, FieldsFoldingAndBody) {
  const std::string msg =
      "From: Ann <ann@example.com>\r\n"
      "Subject: a long\r\n"
      "\t subject\r\n"
      "X-Empty:\r\n"
      "subject: second\n"
      "\r\n"
      "body line\r\n";
  auto h = readHeader(msg);
  ASSERT_TRUE(h) << h.error().msg;
  // Five field lines make four fields, since the folded one joins Subject. The last field ends in
  // a bare line feed, so both kinds of line end are read in one message.
  ASSERT_EQ(h->fields.size(), 4u);
  EXPECT_EQ(h->fields[1].value, "a long subject");
  EXPECT_EQ(h->fields[1].raw, "Subject: a long\r\n\t subject\r\n");
  EXPECT_EQ(h->fields[2].value, "");
  EXPECT_EQ(h->get("SUBJECT")->value, "a long subject");  // the first of its name
  EXPECT_EQ(h->get("To"), nullptr);
  EXPECT_EQ(msg.substr(h->bodyAt), "body line\r\n");

  auto noBlank = readHeader("From: a@b.c\r\nTo: d@e.f");  // all header
  ASSERT_TRUE(noBlank);
  EXPECT_EQ(noBlank->fields.size(), 2u);
  // The second line has no line end, so this also checks that the offset stops at the size of the
  // text.
  EXPECT_EQ(noBlank->bodyAt, std::string_view("From: a@b.c\r\nTo: d@e.f").size());
}

TEST(Header, Unreadable) {
  const char* bad[] = {
      "",                                 // nothing
      "just text, no field\r\n",          // no colon, no blank line
      "\r\nbody\r\n",                     // a blank line first: no field
      " folded: first\r\nFrom: a@b\r\n\r\n",  // continuation before any field
      "From: a@b\r\nno colon here\r\n\r\n",
      ": no name\r\n\r\n",
      "Bad Name: x\r\n\r\n",
  };
  for (auto m : bad) EXPECT_FALSE(readHeader(m)) << m;
}

}  // namespace
