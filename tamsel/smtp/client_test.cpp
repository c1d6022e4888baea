// The SMTP client against a scripted server on loopback (exact bytes on the wire) and against
// aiosmtpd with STARTTLS (a real peer).
#include "tamsel/smtp/client.h"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "tamsel/testing/child.h"
#include "tamsel/testing/ports.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tamsel::Status;
using tamsel::smtp::Client;
using tamsel::smtp::parseReply;
using tcp = asio::ip::tcp;

// Checks reply parsing and dot stuffing on tables of strings, then the client as a whole against
// two kinds of server. Scripted runs its server coroutine and the client steps on one io_context
// in one thread, so both sides advance only inside run; results are gathered in locals captured by
// reference and checked after it returns. The longer tests push one entry per outcome into errs,
// an empty string for success, so one vector comparison covers both order and results. The last
// test starts a server process and reads the files it leaves.
TEST(Reply, Parsing) {
  struct Case {
    const char* in;
    int code;        // 0: incomplete; -1: an error
    const char* text;
  };
  const Case cases[] = {
      {"250 ok\r\n", 250, "ok"},
      {"250\r\n", 250, ""},
      {"250-mx.example.com hi\r\n250-8BITMIME\r\n250 SMTPUTF8\r\n", 250, "mx.example.com hi\n8BITMIME\nSMTPUTF8"},
      {"550-5.7.1 no\n550 5.7.1 really\n", 550, "5.7.1 no\n5.7.1 really"},
      {"250-first\r\n", 0, ""},
      {"25", 0, ""},
      {"250-a\r\n251 b\r\n", -1, ""},
      {"hello\r\n", -1, ""},
      {"600 x\r\n", -1, ""},
      {"250x\r\n", -1, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parseReply(c.in);
    if (c.code < 0) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().msg;
    if (c.code == 0) {
      // Incomplete input is a success with a count of 0, which tells the caller to read more; only
      // malformed input is an error.
      EXPECT_EQ(r->second, 0u);
      continue;
    }
    EXPECT_EQ(r->first.code, c.code);
    EXPECT_EQ(r->first.text, c.text);
    // The count includes the line ends: "250 ok\r\n" takes 8 bytes.
    EXPECT_EQ(r->second, std::string_view(c.in).size());
  }
  // 5000 characters exceed kMaxReplyLine, 4096, so the parser gives up instead of asking for more.
  EXPECT_FALSE(parseReply(std::string(5000, '2')));  // no line end within the bound
}

// Runs each input through append one byte at a time and then through passes and append in two
// pieces; both must give the same output. In ".\n..x\r\n." each of the three lines starts with a
// dot and gets one more, the lone LF gains a CR, and finish ends the last line before adding its
// own dot line.
TEST(Data, DotsAndLineEnds) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ".\r\n"},
      {"a\nb\n", "a\r\nb\r\n.\r\n"},
      {"a\r\nb", "a\r\nb\r\n.\r\n"},
      {".\n..x\r\n.", "..\r\n...x\r\n..\r\n.\r\n"},
      {"x.\r\n y", "x.\r\n y\r\n.\r\n"},
      {"a\rb\r\n", "a\rb\r\n.\r\n"},        // a lone CR stays
      {"a\r", "a\r\n.\r\n"},
      {"a\r.b\n", "a\r.b\r\n.\r\n"},          // a dot after a lone CR is not at a line start
      {"ab\r\ncd\r\n", "ab\r\ncd\r\n.\r\n"},      // nothing to change
      {"a\r\n.b\r\n", "a\r\n..b\r\n.\r\n"},
  };
  for (auto [in, want] : cases) {
    tamsel::smtp::DotStuffer d;
    std::string out;
    // Byte by byte: the state carries across writes.
    for (char ch : std::string_view(in)) d.append(std::string_view(&ch, 1), out);
    d.finish(out);
    EXPECT_EQ(out, want) << in;
    // In pieces, each passed through as it is where it needs no change.
    for (size_t cut = 0; cut <= std::string_view(in).size(); ++cut) {
      // A fresh stuffer for each cut, so no state leaks from one split into the next. The first
      // and last cuts leave one piece empty, which passes accepts without changing its state.
      tamsel::smtp::DotStuffer p;
      std::string got;
      // With "a\r\nb" cut after the CR, the second piece begins with an LF that may pass only
      // because the CR was remembered from the first.
      for (std::string_view piece : {std::string_view(in).substr(0, cut), std::string_view(in).substr(cut)})
        if (p.passes(piece)) got.append(piece); else p.append(piece, got);
      p.finish(got);
      EXPECT_EQ(got, want) << in << " cut at " << cut;
    }
  }
}

// Answers each command by its verb from the script, records every byte it got, and in DATA mode
// reads to the final "." line.
struct Scripted {
  // Must stay ahead of acc, which is built from it: members are initialised in the order of their
  // declaration.
  asio::io_context io;
  // Port 0 lets the system pick a free one, which run reads back from the acceptor. It listens
  // from construction on, so the client may connect before serve has begun to accept.
  tcp::acceptor acc{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::map<std::string, std::string> replies;  // verb -> reply lines (CRLF included)
  // Two lines, so open is tested on a multi-line reply as well.
  std::string greeting = "220-mx.test ready\r\n220 go ahead\r\n";
  std::string got;
  bool silent = false;

  // Serves a single connection, ending after QUIT, on a read error such as the client's close, or
  // after a second when silent. A verb without an entry in replies is answered with "250 ok".
  asio::awaitable<void> serve() {
    auto s = co_await acc.async_accept(asio::use_awaitable);
    if (silent) {
      // Holds the accepted socket open without a word, so that the client runs into its deadline
      // and not into an end of file.
      asio::steady_timer t(io, 1s);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    co_await asio::async_write(s, asio::buffer(greeting), asio::use_awaitable);
    std::string buf;
    bool data = false;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\n", asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // The read may have brought in more than one line; n ends just after the first LF, and the
      // rest stays in buf for the next round.
      std::string line = buf.substr(0, n);
      buf.erase(0, n);
      got += line;
      std::string reply;
      if (data) {
        // Message lines get no reply. A stuffed line such as "..hidden" differs from the lone dot
        // and so cannot end the message.
        if (line != ".\r\n") continue;
        data = false;
        reply = replies.count(".") ? replies["."] : "250 2.0.0 queued\r\n";
      } else {
        // Cutting at a space or CR gives MAIL for "MAIL FROM:<...>" and QUIT for "QUIT\r\n".
        std::string verb = line.substr(0, line.find_first_of(" \r"));
        reply = replies.count(verb) ? replies[verb] : "250 ok\r\n";
        // A script that refuses DATA leaves the server reading commands.
        if (verb == "DATA" && reply.starts_with("354")) data = true;
      }
      co_await asio::async_write(s, asio::buffer(reply), asio::use_awaitable);
      if (line.starts_with("QUIT")) co_return;
    }
  }

  // Runs the server and the client steps to their end.
  void run(std::function<asio::awaitable<void>(tamsel::net::ConnPtr)> client) {
    asio::co_spawn(io, serve(), asio::detached);
    // An exception from the connect or the client steps is rethrown by the completion handler and
    // comes out of run_for, failing the test instead of being lost.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      tcp::socket s(io);
      co_await s.async_connect(acc.local_endpoint(), asio::use_awaitable);
      co_await client(tamsel::net::makeTCPConn(std::move(s)));
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    // Returns as soon as both coroutines are done; the ten seconds are only an upper bound.
    io.run_for(10s);
  }
};

std::string errOf(const Status& st) { return st ? "" : st.error().msg; }

TEST(Client, WholeTransactionOnTheWire) {
  Scripted srv;
  // One keyword is in lower case: hello stores it in upper case, so mail still finds SMTPUTF8 and
  // adds its parameter.
  srv.replies["EHLO"] = "250-mx.test\r\n250-8BITMIME\r\n250-smtputf8\r\n250 STARTTLS\r\n";
  srv.replies["DATA"] = "354 go\r\n";
  srv.replies["QUIT"] = "221 bye\r\n";
  std::vector<std::string> errs;
  bool sawExt = false;
  srv.run([&](tamsel::net::ConnPtr c) -> asio::awaitable<void> {
    Client cl(std::move(c), Client::Clock::now() + 10s);
    errs.push_back(errOf(co_await cl.open()));
    errs.push_back(errOf(co_await cl.hello("edge.example.com")));
    sawExt = cl.extension("8bitmime") && cl.extension("STARTTLS") && !cl.extension("PIPELINING");
    errs.push_back(errOf(co_await cl.mail("a@example.com")));
    errs.push_back(errOf(co_await cl.rcpt("b@example.net")));
    auto w = co_await cl.data();
    errs.push_back(w ? "" : w.error().msg);
    if (!w) co_return;
    // Another command while the message is open: refused here, nothing sent.
    errs.push_back(errOf(co_await cl.rcpt("c@example.net")));
    // The writer has to supply every CR and double the dot before "hidden"; the last line has no
    // end of its own, so close adds one ahead of the final dot.
    errs.push_back(errOf(co_await (*w)->write("Subject: x\n\n.hidden\nend")));
    errs.push_back(errOf(co_await (*w)->close()));
    errs.push_back(errOf(co_await cl.quit()));
  });
  EXPECT_TRUE(sawExt);
  // The sixth entry is the rcpt tried while the message was open; its address must also be missing
  // from the bytes in srv.got.
  EXPECT_EQ(errs, (std::vector<std::string>{"", "", "", "", "", "smtp: message data is open", "", "", ""}));
  EXPECT_EQ(srv.got,
            "EHLO edge.example.com\r\n"
            "MAIL FROM:<a@example.com> BODY=8BITMIME SMTPUTF8\r\n"
            "RCPT TO:<b@example.net>\r\n"
            "DATA\r\n"
            "Subject: x\r\n\r\n..hidden\r\nend\r\n.\r\n"
            "QUIT\r\n");
}

TEST(Client, HeloFallbackRefusalsAndLineBreaks) {
  Scripted srv;
  // Any EHLO reply other than 250 makes hello try HELO, which has no entry here and so gets "250
  // ok".
  srv.replies["EHLO"] = "502 5.5.1 what\r\n";
  srv.replies["RCPT"] = "550-5.1.1 no such user\r\n550 5.1.1 really\r\n";
  std::optional<tamsel::smtp::Reply> refused;
  std::vector<std::string> errs;
  srv.run([&](tamsel::net::ConnPtr c) -> asio::awaitable<void> {
    Client cl(std::move(c), Client::Clock::now() + 10s);
    errs.push_back(errOf(co_await cl.open()));
    errs.push_back(errOf(co_await cl.hello("edge.example.com")));
    // Refused before anything is sent, which leaves the session in step: the plain address on the
    // next line still succeeds.
    errs.push_back(errOf(co_await cl.mail("a@example.com\r\nRCPT TO:<x@evil>")));
    errs.push_back(errOf(co_await cl.mail("a@example.com")));
    auto st = co_await cl.rcpt("b@example.net");
    // Both lines of the refusal come back as one text joined with a line feed, without their
    // codes.
    if (!st) refused = tamsel::smtp::replyOf(st.error());
    errs.push_back(errOf(co_await cl.rcpt("b@example.net\n")));
    // Closing without QUIT ends the server's pending read with an error, so serve returns and run
    // need not wait out its limit.
    cl.close();
  });
  EXPECT_EQ(errs, (std::vector<std::string>{"", "", "smtp: a line must not contain CR or LF", "",
                                            "smtp: a line must not contain CR or LF"}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, 550);
  EXPECT_EQ(refused->text, "5.1.1 no such user\n5.1.1 really");
  // No extensions after HELO: MAIL without parameters; nothing of the refused arguments sent.
  EXPECT_EQ(srv.got, "EHLO edge.example.com\r\nHELO edge.example.com\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.net>\r\n");
}

TEST(Client, GreetingRefusedAndDeadline) {
  {
    Scripted srv;
    srv.greeting = "554 5.7.1 go away\r\n";
    std::string err;
    int code = 0;
    srv.run([&](tamsel::net::ConnPtr c) -> asio::awaitable<void> {
      Client cl(std::move(c), Client::Clock::now() + 10s);
      auto st = co_await cl.open();
      err = errOf(st);
      if (!st)
        if (auto r = tamsel::smtp::replyOf(st.error())) code = r->code;
    });
    EXPECT_EQ(code, 554);
    EXPECT_EQ(err, "5.7.1 go away");
  }
  {
    Scripted srv;
    srv.silent = true;
    std::string err;
    srv.run([&](tamsel::net::ConnPtr c) -> asio::awaitable<void> {
      // 200 ms is well below the second for which the silent server holds the socket, so the timer
      // is what ends open.
      Client cl(std::move(c), Client::Clock::now() + 200ms);
      err = errOf(co_await cl.open());
    });
    EXPECT_EQ(err, "smtp: i/o timeout");
  }
}

// STARTTLS with aiosmtpd: verified against the test CA for the right name; the wrong name fails
// verification, and passes when verification is off. The server saw the message under TLS.
TEST(Client, StartTLSWithARealServer) {
  // Declared before the sink, so it is destroyed after it and the server's files and certificates
  // are there for as long as the server is.
  tamsel::testing::TempDir dir;
  ASSERT_TRUE(tamsel::testing::makeCerts(dir.path(), {"mx.example.test"}));
  const int port = tamsel::testing::reservePorts(1);
  ASSERT_GT(port, 0);
  tamsel::testing::Child sink({"/usr/bin/python3", tamsel::testing::sourceDir() + "/tests/fixtures/mailsink.py", "--port",
                               std::to_string(port), "--out", dir / "out", "--cert", dir / "mx.example.test.pem", "--key",
                               dir / "mx.example.test.key", "--require-tls"},
                              "ready");
  ASSERT_TRUE(sink.ready());
  struct Case {
    std::string name;
    bool verify;
    bool ok;
  };
  // The certificate is made for the first name only. The other name is tried with and without
  // verification, to show that the check alone causes the failure.
  const Case cases[] = {{"mx.example.test", true, true}, {"other.example.test", true, false}, {"other.example.test", false, true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name + (c.verify ? " verified" : " unverified"));
    asio::io_context io;
    std::vector<std::string> errs;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto conn = co_await tamsel::net::dialTCP("127.0.0.1", port, 5s);
      if (!conn) {
        errs.push_back(conn.error().msg);
        co_return;
      }
      Client cl(std::move(*conn), Client::Clock::now() + 10s);
      errs.push_back(errOf(co_await cl.open()));
      errs.push_back(errOf(co_await cl.hello("edge.example.com")));
      // Pushes an entry only on failure, which makes the vector too long for the comparison below.
      if (!cl.extension("STARTTLS")) errs.push_back("no STARTTLS");
      tamsel::net::TLSOptions opts{c.name, c.verify, dir / "ca.pem"};
      auto st = co_await cl.startTLS(opts);
      errs.push_back(errOf(st));
      if (!st) co_return;
      errs.push_back(errOf(co_await cl.mail("a@example.com")));
      errs.push_back(errOf(co_await cl.rcpt("b@example.net")));
      auto w = co_await cl.data();
      if (!w) co_return;
      errs.push_back(errOf(co_await (*w)->write("Subject: tls\r\n\r\nhello\r\n")));
      errs.push_back(errOf(co_await (*w)->close()));
      errs.push_back(errOf(co_await cl.quit()));
    }, asio::detached);
    io.run_for(20s);
    if (c.ok) {
      // One empty entry each for open, hello, startTLS, mail, rcpt, write, close and quit. A
      // refused DATA returns early and leaves fewer than 8.
      EXPECT_EQ(errs, std::vector<std::string>(8, ""));
    } else {
      // The steps stop at the failed handshake, so only open, hello and startTLS have left an
      // entry.
      ASSERT_EQ(errs.size(), 3u);
      EXPECT_TRUE(errs[2].starts_with("tls: certificate verify failed: ")) << errs[2];
    }
  }
  // One server handles all three cases and its output adds up: the first and third deliver a
  // message, the second none, hence two files and no third.
  auto meta = tamsel::testing::readFile(dir / "out/msg-1.json");
  EXPECT_NE(meta.find("\"tls\": true"), std::string::npos) << meta;
  EXPECT_TRUE(tamsel::testing::fileExists(dir / "out/msg-2.json"));
  EXPECT_FALSE(tamsel::testing::fileExists(dir / "out/msg-3.json"));
}

}  // namespace
