/*
 * Exercises HttpClient against a FakeService, which plays back a scripted reply (timed body
 * pieces, a delayed head, a connection held open or dropped) and records the requests that reach
 * it. The usual path is to script a reply, send a request, then drain the response with next_chunk
 * or read_all, handing a WaitControl to each of these waits. The last tests read a response text
 * in its declared charset and call the charset functions directly, without a service.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "provider/fake_service.h"
#include "util/charset.h"
#include "util/http_client.h"

using namespace pennorak::util;
using pennorak::testing::FakeReply;
using pennorak::testing::FakeService;
using namespace std::chrono_literals;

namespace {

// Builds a new client on each call, so a test about shared connections has to keep one pointer and
// send through it repeatedly.
std::shared_ptr<HttpClient> client(HttpClientOptions o = {}) {
  auto c = HttpClient::create(std::move(o));
  EXPECT_TRUE(c.has_value());
  return *c;
}

// The limit is on idle time for the wait it is passed to; a null cancel flag leaves that wait with
// no canceller.
WaitControl within(std::chrono::milliseconds idle, CancelFlag cancel = nullptr) {
  WaitControl w;
  w.idle_limit = idle;
  w.cancel = std::move(cancel);
  return w;
}

HttpRequest post(const std::string& url, std::string body = "{}") {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Authorization", "Bearer sk-test"}, {"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

}  // namespace

TEST(HttpClient, StreamsTheBodyAndRecordsTheRequest) {
  FakeService svc;
  FakeReply reply;
  reply.headers = {{"Retry-After", "3"}, {"X-Two", "a"}};
  // The 30 ms gaps keep the pieces apart on the wire, which the count of pieces below depends on.
  reply.steps = {{0ms, "one,"}, {30ms, "two,"}, {30ms, "three"}};
  svc.script(reply);

  auto c = client();
  auto resp = c->send(post(svc.url(), R"({"k":"中"})"), within(5s));
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  EXPECT_EQ(resp->status(), 200);
  // The service sends "Retry-After" and "X-Two"; lookup by lower-case name has to find them.
  EXPECT_EQ(resp->header("retry-after"), "3");
  EXPECT_EQ(resp->header("x-two"), "a");
  std::string body;
  int pieces = 0;
  // Two layers come back: the outer one holds an error, the inner one is empty at the regular end
  // of the body.
  for (;;) {
    auto chunk = resp->next_chunk(within(5s));
    ASSERT_TRUE(chunk.has_value()) << chunk.error().message;
    if (!*chunk) break;
    body += **chunk;
    ++pieces;
  }
  EXPECT_EQ(body, "one,two,three");
  EXPECT_GE(pieces, 2);  // delivered as it arrived, not at the end

  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"k":"中"})");
  EXPECT_EQ(reqs[0].headers.find("Authorization")->second, "Bearer sk-test");
  EXPECT_EQ(reqs[0].headers.find("Content-Type")->second, "application/json");
  // An Expect header would announce a pause for an interim answer before the body is sent, so none
  // may appear.
  EXPECT_EQ(reqs[0].headers.count("Expect"), 0u);
}

TEST(HttpClient, HttpsTrustsOnlyTheGivenAuthority) {
  FakeService svc(true);
  FakeReply reply;
  reply.steps = {{0ms, "secure"}};
  svc.script(reply);

  HttpClientOptions trusted;
  trusted.ca_bundle = svc.ca_file();
  // Also shows that https_only lets an https address through.
  trusted.https_only = true;
  auto resp = client(trusted)->send(post(svc.url()), within(5s));
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  EXPECT_EQ(resp->read_all(within(5s)).value_or(""), "secure");

  // The throw-away certificate is not trusted by default.
  auto refused = client()->send(post(svc.url()), within(5s));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Transport);
}

TEST(HttpClient, HttpsOnlyRefusesPlainHttp) {
  FakeService svc;
  HttpClientOptions o;
  o.https_only = true;
  auto resp = client(o)->send(post(svc.url()), within(5s));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().kind, HttpErrorKind::Transport);
  // The refusal has to come before any request reaches the service, because the headers carry a
  // bearer token.
  EXPECT_TRUE(svc.requests().empty());
}

TEST(HttpClient, IdleLimitCoversTheWaitForTheHead) {
  FakeService svc;
  FakeReply reply;
  reply.head_delay = 5s;
  svc.script(reply);
  // The head is held back for 5 s, so send itself must give up after 200 ms without a response
  // object.
  auto resp = client()->send(post(svc.url()), within(200ms));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().kind, HttpErrorKind::IdleTimeout);
}

TEST(HttpClient, IdleLimitBetweenChunksAndReadyChunkWins) {
  FakeService svc;
  FakeReply reply;
  reply.steps = {{0ms, "first"}};
  // Without this the body would end after "first", and the second wait would see a regular end
  // instead of a timeout.
  reply.hold_open = 5s;
  svc.script(reply);
  auto resp = client()->send(post(svc.url()), within(2s));
  ASSERT_TRUE(resp.has_value());
  std::this_thread::sleep_for(100ms);  // the chunk is waiting when the zero-length limit is looked at
  auto first = resp->next_chunk(within(1ms));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->value_or(""), "first");
  auto next = resp->next_chunk(within(200ms));
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().kind, HttpErrorKind::IdleTimeout);
}

TEST(HttpClient, CancelEndsAnyWait) {
  FakeService svc;
  FakeReply reply;
  reply.head_delay = 10s;
  svc.script(reply);
  auto flag = new_cancel_flag();
  // The flag is captured by reference; it is declared before the thread, so it outlives the join
  // in the jthread destructor.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    flag->cancel();
  });
  // The reply would come after 10 s: a cancelled answer means the wait ended early.
  auto resp = client()->send(post(svc.url()), within(30s, flag));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().kind, HttpErrorKind::Cancelled);

  // Already set: nothing is sent.
  FakeService quiet;
  // The flag stays set after the first cancel, so it is reused here as one that was set before the
  // send.
  auto again = client()->send(post(quiet.url()), within(30s, flag));
  EXPECT_EQ(again.error().kind, HttpErrorKind::Cancelled);
  EXPECT_TRUE(quiet.requests().empty());
}

TEST(HttpClient, DropMidBodyIsATransportError) {
  FakeService svc;
  FakeReply reply;
  reply.steps = {{0ms, "partial"}};
  reply.drop = true;
  svc.script(reply);
  auto resp = client()->send(post(svc.url()), within(5s));
  ASSERT_TRUE(resp.has_value());
  // Bytes that arrived before the drop are still delivered; the error shows up on the following
  // read.
  auto first = resp->next_chunk(within(5s));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->value_or(""), "partial");
  auto next = resp->next_chunk(within(5s));
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().kind, HttpErrorKind::Transport);
  EXPECT_FALSE(next.error().message.empty());
}

TEST(HttpClient, ConnectionRefused) {
  int port;
  {
    // The port is taken from a live service that is destroyed at the end of this block, so nothing
    // should be listening there afterwards.
    FakeService gone;
    port = gone.port();
  }
  auto resp = client()->send(post("http://127.0.0.1:" + std::to_string(port) + "/"), within(5s));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().kind, HttpErrorKind::Transport);
  // Leaving out the first letter matches both "Connect" and "connect".
  EXPECT_NE(resp.error().message.find("onnect"), std::string::npos) << resp.error().message;
}

TEST(HttpClient, ReusesConnections) {
  FakeService svc;
  FakeReply reply;
  reply.steps = {{0ms, "x"}};
  svc.script(reply);
  auto c = client();
  for (int i = 0; i < 3; ++i) {
    auto resp = c->send(post(svc.url()), within(5s));
    ASSERT_TRUE(resp.has_value());
    // Each body is read to its end before the next send, so the connection is free to carry
    // another request.
    EXPECT_EQ(resp->read_all(within(5s)).value_or(""), "x");
  }
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The client's port identifies the TCP connection: equal ports mean that no new one was opened.
  EXPECT_EQ(reqs[1].remote_port, reqs[0].remote_port);
  EXPECT_EQ(reqs[2].remote_port, reqs[0].remote_port);
}

TEST(ResponseText, DecodedByItsCharset) {
  FakeService svc;
  FakeReply reply;
  // An error status still arrives as a response, with a body to read, and not as a client error.
  reply.status = 500;
  reply.content_type = "text/plain; charset=GBK";
  reply.steps = {{0ms, "\xD6\xD0\xCE\xC4"}};  // 中文
  svc.script(reply);
  auto resp = client()->send(post(svc.url()), within(5s));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status(), 500);
  EXPECT_EQ(read_response_text(*resp, within(5s)).value_or("?"), "中文");
}

TEST(Charset, Decoding) {
  EXPECT_EQ(charset_of_content_type("text/html; charset=\"ISO-8859-1\""), "ISO-8859-1");
  // The parameter name matches in any case and may follow other parameters; the value is returned
  // as written.
  EXPECT_EQ(charset_of_content_type("application/json;foo=1; Charset=utf-8"), "utf-8");
  EXPECT_EQ(charset_of_content_type("application/json"), std::nullopt);
  EXPECT_EQ(decode_to_utf8("caf\xE9", "iso-8859-1"), "café");
  EXPECT_EQ(decode_to_utf8("ok\xFF", ""), "ok\xEF\xBF\xBD");
  // With an unknown charset the valid bytes are kept and the bad one becomes U+FFFD, whose UTF-8
  // form is EF BF BD.
  EXPECT_EQ(decode_to_utf8("ok\xFF", "no-such-charset"), "ok\xEF\xBF\xBD");
  EXPECT_EQ(decode_to_utf8("\xD6\xD0\xFF", "gbk"), "中\xEF\xBF\xBD");
  EXPECT_TRUE(is_valid_utf8("中文"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
}
