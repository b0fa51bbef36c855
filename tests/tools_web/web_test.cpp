/*
 * Runs the web search and extract tools against a local fake host in place of the Tavily service.
 * The fixture stores a key, points the endpoint at the host and shortens the waits; a test then
 * sets a reply, calls a tool and looks at both the returned text and the requests the host
 * recorded. Arguments are checked first, then the key, and only then is anything sent, which is
 * why the refusal tests end by checking that no path was requested.
 */
#include <gtest/gtest.h>

#include "tools/web/web.h"
#include "tools_web/support.h"

using namespace pennorak;
using namespace pennorak::tools;
using nlohmann::json;

namespace {

struct WebFixture : ::testing::Test {
  pennorak::testing::ToolProject p;
  pennorak::testing::FakeHost service;
  TavilyEndpoint endpoint;

  WebFixture() {
    endpoint.base_url = service.url("");
    // With a unit of one millisecond and no jitter, the retry waits are short and their sum is
    // known.
    endpoint.backoff_unit = std::chrono::milliseconds(1);
    endpoint.max_jitter = std::chrono::milliseconds(0);
    endpoint.timeout = std::chrono::milliseconds(5000);
    p.with_keys({{"tavily", "tvly-key"}});
    // A default answer for searches, so tests that only look at the request need no route. Setting
    // the same path again replaces it. Extraction has no default, so a test that gets as far as
    // sending must set one.
    service.serve_bytes("/search", R"({"query":"echo","answer":"A","results":[],"images":[]})", "application/json");
  }

  std::string search(json args) {
    auto r = run_web_search(p.ctx, std::move(args), endpoint);
    return r ? r->dump() : r.error().text();
  }
  std::string extract(json args) {
    auto r = run_web_extract(p.ctx, std::move(args), endpoint);
    return r ? r->dump() : r.error().text();
  }
  json last_body() const { return json::parse(service.bodies().back()); }
};

TEST_F(WebFixture, SearchRequestFromTheArguments) {
  struct Case {
    json extra;
    int max_results;
    const char* depth;
  };
  // Only a true integer is used for max_results, and it is clamped to 1..10: -3 gives 1 and 50
  // gives 10. Anything else falls back to 5 without an error, including 3.0, the string "7" and
  // 9223372036854775808, which is one too large for a signed 64-bit integer. A search_depth that
  // is not a string falls back to basic in the same way.
  const Case cases[] = {
      {json::object(), 5, "basic"},
      {{{"max_results", "7"}}, 5, "basic"},
      {{{"max_results", 3.0}}, 5, "basic"},
      {{{"max_results", 2.5}}, 5, "basic"},
      {{{"max_results", nullptr}}, 5, "basic"},
      {{{"max_results", json::parse("9223372036854775808")}}, 5, "basic"},
      {{{"max_results", 0}}, 1, "basic"},
      {{{"max_results", -3}}, 1, "basic"},
      {{{"max_results", 7}}, 7, "basic"},
      {{{"max_results", 50}}, 10, "basic"},
      {{{"search_depth", "advanced"}}, 5, "advanced"},
      {{{"search_depth", 1}}, 5, "basic"},
      {{{"search_depth", nullptr}}, 5, "basic"},
  };
  for (const auto& c : cases) {
    json args = c.extra;
    args["query"] = "  rust async  ";
    // Success is a JSON object and error texts start with a word, so the first character tells
    // them apart.
    ASSERT_EQ(search(args).substr(0, 1), "{") << args.dump();
    // The request's fields, in the order they are written.
    std::string expected = R"({"api_key":"tvly-key","query":"rust async","search_depth":")" + std::string(c.depth) +
                           R"(","include_answer":true,"max_results":)" + std::to_string(c.max_results) + "}";
    // The raw body is compared, not parsed JSON, so a changed field order or an extra field fails
    // too.
    EXPECT_EQ(service.bodies().back(), expected) << args.dump();
  }
  EXPECT_EQ(service.paths().back(), "/search");
  EXPECT_EQ(service.headers().back().find("Content-Type")->second, "application/json");
}

TEST_F(WebFixture, ArgumentErrorsComeBeforeTheKeyAndSendNothing) {
  // Without the app state no key can be found, so each argument error below must be raised before
  // the key is looked up. The last case of each table has valid arguments and therefore gets the
  // key error.
  p.ctx.app_state.reset();
  struct Case {
    json args;
    const char* error;
  };
  // The query is trimmed before the test for emptiness, and U+3000 counts as space. search_depth
  // is neither trimmed nor matched without regard to case, and a string that is wrong is an error,
  // unlike a value of another type.
  const Case cases[] = {
      {json::object(), "invalid args: query required"},
      {{{"query", 5}}, "invalid args: query required"},
      {{{"query", " \u3000\n"}}, "invalid args: query required"},
      {{{"query", "x"}, {"search_depth", "Advanced"}}, "invalid args: search_depth must be basic or advanced, got Advanced"},
      {{{"query", "x"}, {"search_depth", " basic"}}, "invalid args: search_depth must be basic or advanced, got  basic"},
      {{{"query", "x"}}, "execution error: Tavily API key not configured"},
  };
  for (const auto& c : cases) EXPECT_EQ(search(c.args), c.error) << c.args.dump();

  // Each of the six is also a bad URL, so the message shows that the count is checked before the
  // items.
  json six = json::array();
  for (int i = 0; i < 6; ++i) six.push_back("ftp://bad");
  const Case extract_cases[] = {
      {json::object(), "invalid args: urls required"},
      {json::array(), "invalid args: urls required"},
      {{{"urls", nullptr}}, "invalid args: urls must be an array"},
      {{{"urls", "https://a.example"}}, "invalid args: urls must be an array"},
      {{{"urls", json::array()}}, "invalid args: urls must not be empty"},
      {{{"urls", six}}, "invalid args: urls must contain at most 5 items"},
      {{{"urls", {"https://a.example", 5}}}, "invalid args: each url must be a string"},
      {{{"urls", {"  "}}}, "invalid args: url must not be empty"},
      {{{"urls", {" HTTPS://a.example "}}}, "invalid args: url must start with http:// or https://, got HTTPS://a.example"},
      {{{"urls", {"ftp://a.example"}}}, "invalid args: url must start with http:// or https://, got ftp://a.example"},
      {{{"urls", {"http://"}}}, "execution error: Tavily API key not configured"},
  };
  for (const auto& c : extract_cases) EXPECT_EQ(extract(c.args), c.error) << c.args.dump();
  EXPECT_TRUE(service.paths().empty());
}

TEST_F(WebFixture, KeyProblems) {
  // An empty key is found and then refused when the client is built, which gives a different
  // message from having no key at all.
  p.with_keys({{"tavily", ""}});
  EXPECT_EQ(search({{"query", "x"}}), "execution error: failed to init Tavily client: Configuration error: API key is required");
  pennorak::testing::ToolProject none;
  none.with_keys({});
  // Uses the fixture's endpoint, so a request sent by this second project would also show in the
  // host's record.
  auto r = run_web_extract(none.ctx, {{"urls", {"https://a.example"}}}, endpoint);
  EXPECT_EQ(r.error().text(), "execution error: Tavily API key not configured");
  EXPECT_TRUE(service.paths().empty());
}

TEST_F(WebFixture, SearchResult) {
  // The reply carries more than the tool passes on: images, response_time and raw_content are
  // dropped. Scores go through a 32-bit float, so 0.85 comes back as 0.8500000238418579, and 1e50,
  // too large for one, becomes null.
  service.serve_bytes("/search", R"({"query":"q echoed","answer":"The answer","images":[],"response_time":1.2,
    "results":[{"title":"T1","url":"https://a.example","content":"c1","score":0.85,"raw_content":null},
               {"title":"T2","url":"https://b.example","content":"c2","score":1e50}],
    "follow_up_questions":["more?"]})", "application/json");
  EXPECT_EQ(search({{"query", "q"}}),
            R"({"answer":"The answer","follow_up_questions":["more?"],"query":"q echoed","results":[)"
            R"({"content":"c1","score":0.8500000238418579,"title":"T1","url":"https://a.example"},)"
            R"({"content":"c2","score":null,"title":"T2","url":"https://b.example"}]})");
  // A null answer and a missing follow_up_questions both come out as null, so the result's keys
  // stay the same.
  service.serve_bytes("/search", R"({"query":"q","answer":null,"results":[]})", "application/json");
  EXPECT_EQ(search({{"query", "q"}}), R"({"answer":null,"follow_up_questions":null,"query":"q","results":[]})");
  service.serve_bytes("/search", "not json", "application/json");
  EXPECT_EQ(search({{"query", "q"}}), "execution error: Tavily search failed: HTTP error: error decoding response body");
}

TEST_F(WebFixture, ExtractResultAndTruncation) {
  // Exactly at the limit of 8000 bytes, so it must come back whole.
  std::string exact(8000, 'a');
  std::string over = std::string(7999, 'b') + "\xe4\xb8\xad" + "tail";  // a 3-byte character at byte 8000
  json reply = {{"results",
                 {{{"url", "https://a.example"}, {"raw_content", exact}},
                  {{"url", "https://b.example"}, {"raw_content", over}},
                  {{"url", "https://c.example"}, {"raw_content", std::string(8001, 'c')}}}},
                {"failed_results", {{{"url", "https://d.example"}, {"error", "timeout"}}}},
                {"response_time", 0.5}};
  service.serve_bytes("/extract", reply.dump(), "application/json");
  auto r = run_web_extract(p.ctx, {{"urls", {" https://a.example ", "https://b.example", "https://c.example", "https://d.example"}}},
                           endpoint);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(service.bodies().back(),
            R"({"api_key":"tvly-key","urls":["https://a.example","https://b.example","https://c.example","https://d.example"]})");
  const json& pages = (*r)["results"];
  EXPECT_EQ(pages[0]["content"], exact);
  // The flag is left out for an uncut page, not set to false.
  EXPECT_FALSE(pages[0].contains("truncated"));
  // A cut at 8000 would split the 3-byte character that starts after 7999 bytes, so the whole
  // character goes and the cut moves back to 7999.
  EXPECT_EQ(pages[1]["content"], std::string(7999, 'b') + "…");
  EXPECT_EQ(pages[1]["truncated"], true);
  // The ellipsis is added after the cut and does not count toward the limit: 8000 bytes are kept
  // and its 3 come on top.
  EXPECT_EQ(pages[2]["content"], std::string(8000, 'c') + "…");
  // One failed URL does not fail the call; it is listed beside the pages that worked.
  EXPECT_EQ((*r)["failed_results"], json::parse(R"([{"error":"timeout","url":"https://d.example"}])"));
  EXPECT_EQ((*r)["response_time"], 0.5);
  std::string keys;
  for (auto& [k, v] : r->items()) keys += k + ",";
  EXPECT_EQ(keys, "failed_results,response_time,results,");
}

TEST_F(WebFixture, RateLimitRetriesThenFails) {
  // Atomic because the handler runs on a server thread while the test reads the count.
  std::atomic<int> calls{0};
  service.route("/search", [&](const httplib::Request&, httplib::Response& res) {
    int n = ++calls;
    // Three refusals are the most a call survives: the first try and two retries fail, and the
    // third retry succeeds.
    if (n <= 3) {
      res.status = 429;
      res.set_content("slow down " + std::to_string(n), "text/plain");
    } else {
      res.set_content(R"({"query":"q","results":[]})", "application/json");
    }
  });
  // The waits add up to 2 + 4 + 8 = 14 ms. Only this lower bound is checked, since a busy machine
  // may take longer.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(search({{"query", "q"}}), R"({"answer":null,"follow_up_questions":null,"query":"q","results":[]})");
  EXPECT_EQ(calls.load(), 4);
  // Waits of 2, 4 and 8 units.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(14));

  calls = 0;
  service.route("/search", [&](const httplib::Request&, httplib::Response& res) {
    ++calls;
    res.status = 429;
    res.set_content("still busy", "text/plain");
  });
  // After the fourth refusal the tool gives up and reports the status with the body of the reply.
  EXPECT_EQ(search({{"query", "q"}}),
            "execution error: Tavily search failed: Rate limit error: Rate limit exceeded: 429 Too Many Requests - still busy");
  EXPECT_EQ(calls.load(), 4);
}

TEST_F(WebFixture, OtherStatusesAndTransportFailFast) {
  std::atomic<int> calls{0};
  service.route("/extract", [&](const httplib::Request&, httplib::Response& res) {
    ++calls;
    res.status = 401;
    res.set_content(R"({"detail":"bad key"})", "application/json");
  });
  EXPECT_EQ(extract({{"urls", {"https://a.example"}}}),
            R"(execution error: Tavily extract failed: API error: API request failed: 401 Unauthorized - {"detail":"bad key"})");
  // A 401 is not retried, unlike a 429.
  EXPECT_EQ(calls.load(), 1);

  // A loopback port where no server is expected, so the connection itself fails. Only the prefix
  // is compared, as the rest depends on the transport.
  endpoint.base_url = "http://127.0.0.1:1";
  std::string r = search({{"query", "q"}});
  EXPECT_TRUE(r.starts_with("execution error: Tavily search failed: HTTP error: ")) << r;
}

}  // namespace
