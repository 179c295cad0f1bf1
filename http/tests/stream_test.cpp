// The stream against real servers: nginx for what a server normally answers, the scripted server for
// answers no real server gives on demand.
#include "qelhttp/http_stream.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "nginx_server.h"
#include "tinyproxy_server.h"
#include "scripted_server.h"
#include "stream_test_support.h"

namespace {

using namespace qelhttp;
using boost::system::error_code;
using qeltest::ScriptedServer;
using qeltest::TScript;
using qeltest::TScriptStep;

using streamtest::AsyncGet;
using streamtest::ReadAll;
using streamtest::TAsyncResult;

class Nginx : public ::testing::Test {
 protected:
  Nginx()
      : server("location /r0 { return 302 /r1; } location /r1 { return 302 /r2; }"
               "location /r2 { return 301 /r3; } location /r3 { return 302 /r4; }"
               "location /r4 { return 302 /r5; } location /r5 { return 302 /data.bin; }"
               "location /loop { return 302 /loop; }"
               "location /cookie { add_header Set-Cookie \"sid=42; Path=/\"; return 302 /echo; }"
               "location /echo { return 200 \"cookie=$http_cookie\"; }") {}
  void SetUp() override {
    ASSERT_TRUE(server.started());
    // 5 MiB and 7 bytes, so the size is not a whole number of any power-of-two read. Each byte is
    // i * 131 plus i >> 9, cut to a char; the i >> 9 term steps every 512 bytes, so a block
    // shifted by 256 bytes no longer matches and a dropped or doubled chunk fails the comparison.
    std::string big(5 * 1024 * 1024 + 7, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 9));
    server.AddFile("data.bin", big);
    server.AddFile("empty.txt", "");
    // Kept so each test can compare whole bodies against what nginx serves.
    data = big;
  }
  qeltest::NginxServer server;
  std::string data;
};

TEST_F(Nginx, SynchronousGetReadsBodiesOfEverySizeWhole) {
  boost::asio::io_context io;
  http_stream s(io);
  // Before any open, the status reads -1 and the length reads 0.
  EXPECT_EQ(s.status(), -1);
  EXPECT_EQ(s.content_length(), 0);
  error_code ec;
  s.open(url::from_string(server.Url("/data.bin")), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(s.status(), 200);
  EXPECT_EQ(s.content_length(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(s.response_options().find("_status_code"), "200");
  // With no request options the request goes out with Connection: close, so the answer is not kept
  // alive and its body ends with end of stream.
  EXPECT_FALSE(s.keep_alive()) << "the request said close";
  std::string body = ReadAll(s, 1000, ec);
  // On a closed connection the end of the body comes as eof, not as a clean return.
  EXPECT_EQ(ec, boost::asio::error::eof);
  EXPECT_TRUE(body == data);
  // The same stream object opens a second URL; the empty file's body reads as nothing.
  s.open(url::from_string(server.Url("/empty.txt")), ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(ReadAll(s, 10, ec), "");
  // The body ends at its length, which may be before nginx has logged the request.
  const std::string line = "/data.bin|-|qelhttp/2.9.9|200";
  EXPECT_TRUE(qeltest::WaitUntil([&] { return server.AccessLog().find(line) != std::string::npos; }))
      << server.AccessLog();
}

TEST_F(Nginx, StreamBufferReadsTheSameBytesEightAtATime) {
  boost::asio::io_context io;
  http_stream s(io);
  error_code ec;
  s.open(url::from_string(server.Url("/data.bin")), ec);
  ASSERT_FALSE(ec);
  // The stream is also a std::streambuf, so an istream reads the body through its refills.
  std::istream in(&s);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(body == data);
}

TEST_F(Nginx, AsynchronousGetReadsTheSameBytes) {
  TAsyncResult r = AsyncGet(server.Url("/data.bin"), 3001);
  EXPECT_FALSE(r.open) << r.open.message();
  EXPECT_EQ(r.read, boost::asio::error::eof);
  EXPECT_TRUE(r.body == data);
}

TEST_F(Nginx, KeptAliveConnectionStopsAtTheLengthAndTakesASecondRequest) {
  boost::asio::io_context io;
  http_stream s(io);
  request_opts options;
  // Asking for keep-alive makes the body end at its Content-Length instead of at the peer's close.
  options.insert("Connection", "keep-alive");
  s.request_options(options);
  error_code ec;
  s.open(url::from_string(server.Url("/data.bin")), ec);
  ASSERT_FALSE(ec);
  EXPECT_TRUE(s.keep_alive());
  std::string body = ReadAll(s, 65536, ec);
  EXPECT_FALSE(ec) << "the body ends by its length, not by the peer";
  EXPECT_TRUE(body == data);
  // The second answer on the connection is framed by its own head.
  options.insert("_url", server.Url("/data.bin"));
  s.request(options, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(s.sent_options().find("_path"), "/data.bin");
  EXPECT_TRUE(ReadAll(s, 100000, ec) == data);
  EXPECT_FALSE(ec);
}

// Sizes go from large to small, so a length or read position carried over from an earlier, larger
// answer would show as a wrong count.
TEST_F(Nginx, EveryAnswerOnAKeptAliveConnectionReportsItsOwnLength) {
  const size_t sizes[] = {200000, 5000, 300};
  for (size_t size : sizes) server.AddFile("len" + std::to_string(size), data.substr(0, size));
  request_opts options;
  options.insert("Connection", "keep-alive");
  // Each request is a copy of the keep-alive options with its own _url; the shared options are
  // left unchanged.
  auto ask = [&](size_t size) {
    request_opts next = options;
    next.insert("_url", server.Url("/len" + std::to_string(size)));
    return next;
  };
  // The synchronous road.
  {
    boost::asio::io_context io;
    http_stream s(io);
    s.request_options(options);
    error_code ec;
    s.open(url::from_string(server.Url("/len200000")), ec);
    ASSERT_FALSE(ec) << ec.message();
    for (size_t size : sizes) {
      SCOPED_TRACE(size);
      // The first size is fetched by open, the later ones by request on the same connection.
      if (size != sizes[0]) s.request(ask(size), ec);
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(s.content_length(), static_cast<int64_t>(size));
      EXPECT_EQ(ReadAll(s, 65536, ec).size(), size);
      EXPECT_TRUE(s.keep_alive());
    }
  }
  // The asynchronous road, each further request on the same connection.
  boost::asio::io_context io;
  http_stream s(io);
  s.request_options(options);
  std::vector<int64_t> lengths;
  std::vector<size_t> bodies;
  std::vector<char> buffer(65536);
  // Index of the next size to ask for; sizes[0] comes from async_open.
  size_t next = 1;
  std::function<void(const error_code&)> on_head;
  // Every read adds to the count of the current body. A read with no error and no bytes ends a
  // body and sends the next request; any error, or the end of the third body, ends the chain so
  // io.run returns.
  std::function<void(const error_code&, std::size_t)> on_read = [&](const error_code& ec, std::size_t n) {
    bodies.back() += n;
    if (!ec && n > 0) {
      s.async_read_some(boost::asio::buffer(buffer), on_read);
      return;
    }
    if (ec || next == 3) return;
    s.request_impl(ask(sizes[next++]), on_head);
  };
  // Each head records its own Content-Length and opens a new count before the first read of that
  // body.
  on_head = [&](const error_code& ec) {
    ASSERT_FALSE(ec) << ec.message();
    lengths.push_back(s.content_length());
    bodies.push_back(0);
    s.async_read_some(boost::asio::buffer(buffer), on_read);
  };
  s.async_open(url::from_string(server.Url("/len200000")), on_head);
  io.run();
  EXPECT_EQ(lengths, (std::vector<int64_t>{200000, 5000, 300}));
  EXPECT_EQ(bodies, (std::vector<size_t>{200000, 5000, 300}));
}

// The chain from /r1 is r1, r2, r3, r4, r5, then /data.bin: five redirects, all followed. From /r0
// it is six, and the sixth 302 is returned as the error.
TEST_F(Nginx, RedirectChainsFollowFiveAndTheSixthIsTheOutcome) {
  boost::asio::io_context io;
  http_stream s(io);
  error_code ec;
  s.open(url::from_string(server.Url("/r1")), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(s.current_url().path(), "/data.bin");
  // redirect_count reads 0 both after the followed chain and after the refused one.
  EXPECT_EQ(s.redirect_count(), 0);
  s.open(url::from_string(server.Url("/r0")), ec);
  EXPECT_EQ(ec, make_error_code(errc::found)) << "six in a row";
  EXPECT_EQ(s.redirect_count(), 0);
  // A redirect to itself ends the same way as a long chain, as the found error.
  s.open(url::from_string(server.Url("/loop")), ec);
  EXPECT_EQ(ec, make_error_code(errc::found));
  TAsyncResult r = AsyncGet(server.Url("/r1"));
  EXPECT_FALSE(r.open);
  EXPECT_TRUE(r.body == data);
  r = AsyncGet(server.Url("/loop"));
  EXPECT_EQ(r.open, make_error_code(errc::found));
}

TEST_F(Nginx, CookiesOfARedirectReachItsTarget) {
  boost::asio::io_context io;
  http_stream s(io);
  error_code ec;
  s.open(url::from_string(server.Url("/cookie")), ec);
  ASSERT_FALSE(ec);
  // The Set-Cookie header of the 302 is sent with the following request to /echo, which answers
  // with the cookie it received.
  EXPECT_EQ(ReadAll(s, 100, ec), "cookie=sid=42");
}

TEST_F(Nginx, AnAsynchronousRedirectThatIsFollowedLeavesItsCookiesBehind) {
  // The asynchronous road leaves a followed redirect's head before taking anything from it.
  TAsyncResult r = AsyncGet(server.Url("/cookie"));
  ASSERT_FALSE(r.open) << r.open.message();
  // Here /echo receives no Cookie header, so its answer is just the prefix.
  EXPECT_EQ(r.body, "cookie=");
}

TEST_F(Nginx, AnAsynchronousOpenLeavesAnUnknownProxyTypeAsItWas) {
  boost::asio::io_context io;
  http_stream s(io);
  proxy_settings odd;
  // 6 is not one of the named proxy types used elsewhere in these tests.
  odd.type = 6;
  s.set_proxy(odd);
  error_code opened = make_error_code(errc::malformed_status_line);
  s.async_open(url::from_string(server.Url("/empty.txt")), [&](const error_code& ec) { opened = ec; });
  io.run();
  // The asynchronous open connects straight to nginx and succeeds.
  EXPECT_FALSE(opened) << "this road goes direct for such a type";
  error_code ec;
  s.open(url::from_string(server.Url("/empty.txt")), ec);
  EXPECT_EQ(ec, boost::asio::error::operation_not_supported) << "and the synchronous road still refuses it";
}

TEST_F(Nginx, StatusesOtherThan200And206AreErrorsWithTheirHeaders) {
  boost::asio::io_context io;
  http_stream s(io);
  error_code ec;
  s.open(url::from_string(server.Url("/missing")), ec);
  // A 404 becomes errc::not_found, while status() and the response headers stay readable.
  EXPECT_EQ(ec, make_error_code(errc::not_found));
  EXPECT_EQ(s.status(), 404);
  EXPECT_FALSE(s.response_options().find("Server").empty());
  TAsyncResult r = AsyncGet(server.Url("/missing"));
  EXPECT_EQ(r.open, make_error_code(errc::not_found));
}

TEST(Stream, OpenFailuresCarryTheirErrors) {
  boost::asio::io_context io;
  http_stream s(io);
  error_code ec;
  // https is refused before any connection is made.
  s.open(url::from_string("https://127.0.0.1/x"), ec);
  EXPECT_EQ(ec, boost::asio::error::operation_not_supported);
  s.open(url::from_string("http://127.0.0.1:99999/x"), ec);
  // The port is checked as given; it is not wrapped into 16 bits, which would reach some other
  // port.
  EXPECT_EQ(ec.value(), EINVAL) << "a port past 65535 is not cut to 16 bits";
  qeltest::ClosedPort closed;
  s.open(url::from_string("http://127.0.0.1:" + std::to_string(closed.port()) + "/x"), ec);
  EXPECT_EQ(ec, boost::asio::error::connection_refused);
  // The .invalid top-level name never resolves. Resolvers may report either of the two not-found
  // codes.
  s.open(url::from_string("http://no-such-host.invalid/x"), ec);
  EXPECT_TRUE(ec == boost::asio::error::host_not_found || ec == boost::asio::error::host_not_found_try_again) << ec;
  proxy_settings odd;
  odd.type = 6;
  s.set_proxy(odd);
  // The unknown proxy type is refused before anything connects, so the unused port 1 is never
  // reached.
  s.open(url::from_string("http://127.0.0.1:1/x"), ec);
  EXPECT_EQ(ec, boost::asio::error::operation_not_supported);
  EXPECT_EQ(AsyncGet("https://127.0.0.1/x").open, boost::asio::error::operation_not_supported);
  error_code closed_ec;
  http_stream fresh(io);
  // Closing a stream that was never opened reports no error.
  fresh.close(closed_ec);
  EXPECT_FALSE(closed_ec);
  fresh.request(request_opts(), ec);
  // A request on a stream with no open connection fails with network_reset.
  EXPECT_EQ(ec, boost::asio::error::network_reset);
}

using streamtest::Answer;
using streamtest::SyncScripted;
using streamtest::TScripted;

TEST(Scripted, RequestHeadIsExactlyTheFixedLines) {
  TScripted r = SyncScripted(Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "ok"));
  EXPECT_FALSE(r.open);
  EXPECT_EQ(r.body, "ok");
  unsigned short port = 0;
  size_t colon = r.request.find("Host: 127.0.0.1:");
  ASSERT_NE(colon, std::string::npos) << r.request;
  port = static_cast<unsigned short>(std::stoi(r.request.substr(colon + 16)));
  // The path is sent as given, query and fragment included. The default head has Host, Accept,
  // User-Agent and Connection: close, in that order.
  EXPECT_EQ(r.request, "GET /p?q=1#f HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nAccept: text/html, application/xhtml+xml, */*\r\nUser-Agent: qelhttp/2.9.9\r\n"
                           "Connection: close\r\n\r\n");
  request_opts options;
  options.insert("host", "h2");
  options.insert("Accept", "a1");
  options.insert("Accept", "a2");
  options.insert("_custom", "x");
  options.insert("_status_code", "999");
  // The lower-case host option sets the Host line's value and also goes out as its own line. Both
  // Accept values are sent, and _custom goes out as a header. _status_code, a key seen in response
  // options, is never written.
  r = SyncScripted(Answer("HTTP/1.1 200 OK\r\n\r\n"), 100, options);
  EXPECT_NE(r.request.find("Host: h2\r\nAccept: a1\r\n"), std::string::npos) << r.request;
  EXPECT_NE(r.request.find("host: h2\r\nAccept: a2\r\n_custom: x\r\n\r\n"), std::string::npos) << r.request;
  EXPECT_EQ(r.request.find("999"), std::string::npos);
}

TEST(Scripted, HeaderInjectionIsRefusedBeforeAnythingIsWritten) {
  request_opts options;
  // A CR LF inside a header value could start a header of its own, so the open fails with EINVAL.
  options.insert("X-Evil", "a\r\nInjected: yes");
  TScripted r = SyncScripted(Answer("HTTP/1.1 200 OK\r\n\r\n"), 100, options);
  EXPECT_EQ(r.open.value(), EINVAL);
  request_opts method;
  // The method is checked the same way, so a method carrying a second request line is refused as
  // well.
  method.insert("_request_method", "GET /other HTTP/1.1\r\n");
  r = SyncScripted(Answer("HTTP/1.1 200 OK\r\n\r\n"), 100, method);
  EXPECT_EQ(r.open.value(), EINVAL);
}

TEST(Scripted, ChunkedBodiesSplitAtEveryByteDecodeWhole) {
  // "a;ext=1" is a 10-byte chunk with an extension, which is skipped. With "hello" the decoded
  // body is 15 bytes.
  std::string chunked = "5\r\nhello\r\na;ext=1\r\n0123456789\r\n0\r\n\r\n";
  TScript script = {TScriptStep::ReadHead(),
                    TScriptStep::SendBytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")};
  for (const auto& step : qeltest::SendSplitEveryByte(chunked)) script.push_back(step);
  script.push_back(TScriptStep::CloseNow());
  // The same split answer is read with 1-, 4- and 100-byte reads, so chunk boundaries land both
  // inside reads and across them.
  for (size_t piece : {1u, 4u, 100u}) {
    TScripted r = SyncScripted(script, piece);
    EXPECT_FALSE(r.open);
    EXPECT_EQ(r.body, "hello0123456789") << piece;
    EXPECT_EQ(r.read, boost::asio::error::eof) << piece;
  }
  boost::asio::io_context io;
  ScriptedServer server({script});
  TAsyncResult a = AsyncGet(server.Url("/"), 3);
  EXPECT_FALSE(a.open);
  EXPECT_EQ(a.body, "hello0123456789");
  EXPECT_EQ(a.read, boost::asio::error::eof);
}

TEST(Scripted, BrokenChunkedBodiesAreErrorsNeverACompleteBody) {
  const char* head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const char* bodies[] = {
      "zz\r\nabc\r\n0\r\n\r\n",              // no size digits
      "5\r\nhelloXX3\r\nabc\r\n0\r\n\r\n",   // no CR LF after the data
      "10000000000000000\r\n",               // does not fit 64 bits
      "a\r\nonly5",                          // cut inside a chunk
      "5\r\nhello\r\n",                      // cut before the last chunk
  };
  for (const char* body : bodies) {
    TScripted r = SyncScripted(Answer(head, body));
    EXPECT_EQ(r.read, make_error_code(errc::invalid_chunked_encoding)) << body << " " << r.read.message();
    ScriptedServer server({Answer(head, body)});
    TAsyncResult a = AsyncGet(server.Url("/"));
    EXPECT_EQ(a.read, make_error_code(errc::invalid_chunked_encoding)) << body << " " << a.read.message();
  }
  // A size line of 5000 digits fails as bad encoding; it is never taken as a number.
  std::string endless_size(5000, '1');
  TScripted r = SyncScripted(Answer(head, endless_size));
  EXPECT_EQ(r.read, make_error_code(errc::invalid_chunked_encoding));
}

TEST(Scripted, MalformedCutOffAndEndlessHeadsFail) {
  struct Case {
    std::string answer;
    errc expected;
  } cases[] = {
      {"HTTP/1.1 200\r\n\r\n", errc::malformed_status_line},
      {"ICY 200 OK\r\n\r\n", errc::malformed_status_line},
      {"HTTP/1.1 200 OK\r\nBad Header\r\n\r\n", errc::malformed_response_headers},
      {"HTTP/1.1 200 OK\r\nA: b\r\n", errc::malformed_response_headers},
      {"HTTP/1.1 200 OK" + std::string(9000, 'x'), errc::malformed_status_line},
      {"HTTP/1.1 200 OK\r\nA: " + std::string(70000, 'x'), errc::malformed_response_headers},
  };
  for (const Case& c : cases) {
    TScripted r = SyncScripted(Answer(c.answer));
    EXPECT_EQ(r.open, make_error_code(c.expected)) << c.answer.substr(0, 40) << " " << r.open.message();
    ScriptedServer server({Answer(c.answer)});
    TAsyncResult a = AsyncGet(server.Url("/"));
    // A head cut before its blank line: the synchronous road calls it malformed, while the
    // asynchronous road reports the end of stream it met.
    if (c.answer == "HTTP/1.1 200 OK\r\nA: b\r\n") {
      EXPECT_EQ(a.open, boost::asio::error::eof) << "the asynchronous road passes the end of stream on";
    } else {
      EXPECT_EQ(a.open, make_error_code(c.expected)) << c.answer.substr(0, 40) << " " << a.open.message();
    }
  }
  std::string many;
  // 20000 short header lines of about 60 bytes each make a block of over a million bytes, each
  // line well formed.
  for (int i = 0; i < 20000; ++i) many += "X-" + std::to_string(i) + ": " + std::string(50, 'v') + "\r\n";
  TScripted r = SyncScripted(Answer("HTTP/1.1 200 OK\r\n" + many + "\r\n"));
  EXPECT_EQ(r.open, make_error_code(errc::malformed_response_headers)) << "a header block past its limit";
}

TEST(Scripted, InterimContinueIsSkippedForGetAndEndsAPost) {
  // The pause splits the interim 100 answer from its closing blank line, so the skip must wait for
  // the whole interim head.
  TScript script = {TScriptStep::ReadHead(), TScriptStep::SendBytes("HTTP/1.1 100 Continue\r\n"),
                    TScriptStep::Pause(std::chrono::milliseconds(20)),
                    TScriptStep::SendBytes("\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz"),
                    TScriptStep::CloseNow()};
  TScripted r = SyncScripted(script);
  EXPECT_FALSE(r.open) << r.open.message();
  EXPECT_EQ(r.body, "z");
  request_opts post;
  post.insert("_request_method", "POST");
  r = SyncScripted(script, 100, post);
  // For a POST the 100 answer is handed to the caller as continue_request and is not skipped.
  EXPECT_EQ(r.open, make_error_code(errc::continue_request));
  std::string endless;
  // Forty interim answers in a row are taken as a malformed status line, not skipped forever.
  for (int i = 0; i < 40; ++i) endless += "HTTP/1.1 100 Continue\r\n\r\n";
  r = SyncScripted(Answer(endless));
  EXPECT_EQ(r.open, make_error_code(errc::malformed_status_line));
}

TEST(Scripted, ALocationThatDoesNotParseAndAConnectionClosedMidBody) {
  TScripted r = SyncScripted(Answer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "12345"));
  EXPECT_EQ(r.body, "12345");
  // Five of ten bytes then a close: the bytes are handed over, then truncated_body.
  EXPECT_EQ(r.read, make_error_code(errc::truncated_body)) << "a close before the length is no end of the body";
  // The Location has an unclosed IPv6 bracket and does not parse. The asynchronous road reports
  // invalid_redirect, while the synchronous one throws.
  ScriptedServer server({Answer("HTTP/1.1 302 Found\r\nLocation: http://[::1/x\r\n\r\n")});
  EXPECT_EQ(AsyncGet(server.Url("/")).open, make_error_code(errc::invalid_redirect));
  boost::asio::io_context io;
  http_stream s(io);
  error_code ec;
  EXPECT_THROW(s.open(url::from_string(server.Url("/")), ec), boost::system::system_error);
}

TEST(Scripted, ASilentServerEndsTheSynchronousRoadAtItsTimeLimit) {
  // The server reads the request and then sends nothing for 1.5 s before closing, so the open ends
  // timed_out, not at the close.
  TScript silent = {TScriptStep::ReadHead(), TScriptStep::Pause(std::chrono::milliseconds(1500)),
                    TScriptStep::CloseNow()};
  TScripted r = SyncScripted(silent, 100, request_opts(), 1);
  EXPECT_EQ(r.open, boost::asio::error::timed_out);
}

TEST(Scripted, ASynchronousBodyReadHandsOverWhatCameAndEndsAtItsTimeLimit) {
  // Part of a longer body, a pause, a little more, then nothing: what comes after the pause is handed over
  // as it is, without waiting for the rest of the body, and the read after it ends at the step's limit.
  const std::string first(20000, 'a');
  const std::string later(3000, 'b');
  ScriptedServer server([&](size_t, const std::string&) {
    // 23000 of 30000 promised bytes, then ReadHead keeps the connection open and silent.
    return TScript{TScriptStep::SendBytes("HTTP/1.1 200 OK\r\nContent-Length: 30000\r\n\r\n" + first),
                   TScriptStep::Pause(std::chrono::milliseconds(200)), TScriptStep::SendBytes(later),
                   TScriptStep::ReadHead()};
  });
  boost::asio::io_context io;
  http_stream s(io);
  // A one-second limit for each synchronous step.
  s.set_sync_timeout(1);
  error_code ec;
  s.open(url::from_string(server.Url("/")), ec);
  ASSERT_FALSE(ec) << ec.message();
  std::string body;
  std::vector<char> buffer(64 * 1024);
  // Reading stops at 23000 bytes, so each read hands over what has arrived and never waits for the
  // missing 7000.
  while (body.size() < first.size() + later.size()) {
    const size_t n = s.read_some(buffer.data(), buffer.size(), ec);
    ASSERT_GT(n, 0u) << ec.message() << " after " << body.size() << " bytes";
    body.append(buffer.data(), n);
  }
  EXPECT_TRUE(body == first + later);
  // The next read gets nothing and ends at the step's limit.
  EXPECT_EQ(s.read_some(buffer.data(), buffer.size(), ec), 0u);
  EXPECT_EQ(ec, boost::asio::error::timed_out);
}

// How often this thread has slept and woken (its voluntary context switches), and the CPU it has used.
struct TThreadCost {
  long wakeups = 0;
  std::chrono::microseconds cpu{0};
};

TThreadCost ThreadCost() {
  rusage usage{};
  // RUSAGE_THREAD counts this thread alone, so other threads of the test process, such as the
  // scripted server, do not show.
  getrusage(RUSAGE_THREAD, &usage);
  TThreadCost cost;
  cost.wakeups = usage.ru_nvcsw;
  // User and system time are added together; microsecond parts over a second carry over correctly
  // once converted.
  cost.cpu = std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  return cost;
}

TEST(Scripted, AStalledSynchronousReadSleepsUntilItsNextByte) {
  // The body's first bytes, then a stall: the read that meets it sleeps until the next byte, in a wait or
  // two, where waking every few milliseconds to look would cost dozens of wake-ups (and their CPU) over
  // the stall. Wake-ups are counted rather than time, which a loaded machine would make vary. A stall that
  // outlasts the step's limit ends the read at that limit, after as few wake-ups.
  const auto stall = std::chrono::milliseconds(300);
  const std::string first(20000, 'a');
  const std::string later(5000, 'b');
  struct TCase {
    const char* name;
    bool chunked;
    size_t piece;  // 0: through the stream buffer, 8 bytes a refill
    bool resumes;  // the sender goes on after the stall; else it stays silent past the step's limit
  } cases[] = {{"500-byte reads, as the update check makes", false, 500, true},
               {"64 KiB reads", false, 65536, true},
               {"inside a chunk", true, 65536, true},
               {"the stream buffer", false, 0, true},
               {"past the step's limit", false, 500, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // 0x61a8 is 25000, the first 20000 bytes plus the later 5000, so the stall falls inside one
    // chunk. 40000 is more than is ever sent, so a length-framed body cannot end on its own.
    const std::string head = c.chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n61a8\r\n"
                                       : "HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n";
    ScriptedServer server([&](size_t, const std::string&) {
      TScript script{TScriptStep::SendBytes(head + first), TScriptStep::Pause(stall)};
      if (c.resumes) script.push_back(TScriptStep::SendBytes(later));
      script.push_back(TScriptStep::ReadHead());
      return script;
    });
    boost::asio::io_context io;
    http_stream s(io);
    // A resuming case gets a 20-second limit, so only the stall ends the wait. The silent case's
    // limit is the stall itself, and it runs out during the silence.
    s.set_sync_timeout(c.resumes ? std::chrono::milliseconds(20000) : stall);
    error_code ec;
    s.open(url::from_string(server.Url("/")), ec);
    ASSERT_FALSE(ec) << ec.message();
    // At least one byte, so the stream-buffer case (piece 0) still has a valid buffer.
    std::vector<char> buffer(std::max<size_t>(c.piece, 1));
    // What came before the stall.
    for (size_t got = 0; got < first.size();) {
      // Through the stream buffer the bytes before the stall are taken one at a time.
      if (c.piece == 0) {
        ASSERT_EQ(s.sbumpc(), 'a');
        ++got;
        continue;
      }
      // Reads stop at the 20000th byte, so the read measured next is the one that meets the stall.
      const size_t n = s.read_some(buffer.data(), std::min(buffer.size(), first.size() - got), ec);
      ASSERT_GT(n, 0u) << ec.message();
      got += n;
    }
    // Only the single read that meets the stall is measured.
    const TThreadCost before = ThreadCost();
    size_t n = 0;
    char next = 0;
    if (c.piece == 0) {
      // sgetc peeks without consuming, so this is the refill that has to wait out the stall.
      const auto got = s.sgetc();
      n = got == std::char_traits<char>::eof() ? 0 : 1;
      next = static_cast<char>(got);
    } else {
      n = s.read_some(buffer.data(), buffer.size(), ec);
      next = buffer[0];
    }
    const TThreadCost after = ThreadCost();
    if (c.resumes) {
      ASSERT_GT(n, 0u) << ec.message();
      EXPECT_EQ(next, 'b');
    } else {
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(ec, boost::asio::error::timed_out);
    }
    // Fewer than eight voluntary switches over 300 ms; the CPU used is printed only to help read a
    // failure.
    EXPECT_LT(after.wakeups - before.wakeups, 8) << "CPU over the stall: " << (after.cpu - before.cpu).count() << " us";
  }
}

}  // namespace

namespace {

class Proxy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(origin.started());
    origin.AddFile("p.txt", "through the proxy");
  }
  // Fetches through the proxy on both roads; the body of the synchronous one.
  std::string Fetch(const proxy_settings& proxy, const std::string& address, error_code& sync_ec,
                    error_code& async_ec) {
    // The synchronous fetch runs to its end first. io.run then drives only the asynchronous open
    // on the second stream.
    boost::asio::io_context io;
    http_stream s(io);
    s.set_proxy(proxy);
    s.open(url::from_string(address), sync_ec);
    std::string body;
    if (!sync_ec) {
      error_code read_ec;
      body = ReadAll(s, 100, read_ec);
    }
    http_stream a(io);
    a.set_proxy(proxy);
    a.async_open(url::from_string(address), [&](const error_code& ec) { async_ec = ec; });
    io.run();
    return body;
  }
  qeltest::NginxServer origin;
};

TEST_F(Proxy, HttpProxyCarriesTheWholeUrlAndItsCredentials) {
  qeltest::TinyproxyServer tiny;
  ASSERT_TRUE(tiny.started());
  proxy_settings proxy;
  proxy.type = proxy_settings::http;
  proxy.host = "127.0.0.1";
  proxy.port = tiny.port();
  error_code s, a;
  EXPECT_EQ(Fetch(proxy, origin.Url("/p.txt"), s, a), "through the proxy");
  EXPECT_FALSE(s) << s.message();
  EXPECT_FALSE(a) << a.message();
  // The origin sees the stream's own User-Agent, so the proxy passed the request through.
  const std::string line = "/p.txt|-|qelhttp/2.9.9|200";
  EXPECT_TRUE(qeltest::WaitUntil([&] { return origin.AccessLog().find(line) != std::string::npos; }))
      << origin.AccessLog();
  // Through an HTTP proxy the request line carries the absolute URL.
  EXPECT_NE(tiny.Log().find("GET " + origin.Url("/p.txt")), std::string::npos) << tiny.Log();
}

TEST_F(Proxy, ProxyCredentialsPassOrTheRefusalReachesTheCaller) {
  qeltest::TinyproxyServer tiny("qel", "secret");
  ASSERT_TRUE(tiny.started());
  proxy_settings proxy;
  proxy.type = proxy_settings::http_pw;
  proxy.host = "127.0.0.1";
  proxy.port = tiny.port();
  proxy.username = "qel";
  proxy.password = "secret";
  error_code s, a;
  EXPECT_EQ(Fetch(proxy, origin.Url("/p.txt"), s, a), "through the proxy");
  EXPECT_FALSE(s) << s.message();
  EXPECT_FALSE(a) << a.message();
  // Without credentials the proxy's 407 reaches both roads as proxy_authentication_required.
  proxy.type = proxy_settings::http;
  Fetch(proxy, origin.Url("/p.txt"), s, a);
  EXPECT_EQ(s, make_error_code(errc::proxy_authentication_required)) << "no credentials";
  EXPECT_EQ(a, make_error_code(errc::proxy_authentication_required));
  proxy.type = proxy_settings::http_pw;
  proxy.password = "wrong";
  Fetch(proxy, origin.Url("/p.txt"), s, a);
  // This proxy answers wrong credentials with 401: whatever it says reaches the caller as its status.
  EXPECT_TRUE(s == make_error_code(errc::proxy_authentication_required) || s == make_error_code(errc::unauthorized))
      << s.message();
  EXPECT_EQ(a, s);
  proxy.type = proxy_settings::http;
  std::string with_user = origin.Url("/p.txt");
  with_user.insert(7, "qel:secret@");
  EXPECT_EQ(Fetch(proxy, with_user, s, a), "through the proxy") << "the URL's user-info as the credentials";
  EXPECT_FALSE(s) << s.message();
}

}  // namespace
