/*
 * Checks the mail messages as literal JSON text: what the decoder accepts and refuses, and the
 * exact bytes the encoders produce.
 */
#include "tamsel/tunnel/mail.h"

#include <gtest/gtest.h>

namespace {

using namespace tamsel::tunnel;

TEST(MailMsg, Decoding) {
  auto m = decodeMailMsg("{\"op\":\"rcpt\",\"EGRESS\":\"p1\",\"from\":\"a@b.c\",\"to\":\"d@e.f\",\"len\":12,\"x\":[1]}\n");
  ASSERT_TRUE(m) << m.error().msg;
  EXPECT_EQ(m->op, "rcpt");
  EXPECT_EQ(m->egress, "p1");
  EXPECT_EQ(m->from, "a@b.c");
  EXPECT_EQ(m->to, "d@e.f");
  EXPECT_EQ(m->len, 12);
  auto nulls = decodeMailMsg("{\"op\":\"quit\",\"to\":null}");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->to, "");
  // Among these, "{} {}" has a second value after the first, and the last number is above the
  // int64_t maximum of 9223372036854775807.
  for (const char* bad : {"", "[]", "\"rcpt\"", "{\"op\":1}", "{\"len\":1.5}", "{\"len\":\"3\"}", "{} {}", "{\"op\":\"rcpt\"",
                          "{\"len\":99999999999999999999}"})
    EXPECT_FALSE(decodeMailMsg(bad)) << bad;
}

TEST(MailReply, Encoding) {
  EXPECT_EQ(encodeMailReply(250, "2.0.0 ok: delivered to <mx> & co"),
            "{\"code\":250,\"text\":\"2.0.0 ok: delivered to \\u003cmx\\u003e \\u0026 co\"}\n");
  // The reply is decoded with its closing line feed still attached, while the one inside the text
  // travels as an escape.
  auto r = decodeMailReply(encodeMailReply(451, "4.4.1 a\nb"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 451);
  EXPECT_EQ(r->text, "4.4.1 a\nb");
  EXPECT_EQ(encodeMailMsg({"body", "", "", "", 7}), "{\"op\":\"body\",\"len\":7}");
}

}  // namespace
