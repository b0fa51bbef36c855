// The factory's mapping, and each service entry against a fake service.
#include <gtest/gtest.h>

#include "agent/provider/compat_service.h"
#include "agent/provider/gemini/provider.h"
#include "agent/provider/mimo.h"
#include "agent/provider/mock.h"
#include "agent/provider/openai_request.h"
#include "agent/provider/provider_factory.h"
#include "agent/provider/request_options.h"
#include "chat_builders.h"
#include "fake_service.h"

namespace pennorak::agent {
namespace {

using test::msg;

// One event carries both the text and the finish reason. No [DONE] event follows, so the reply
// also shows that a stream may simply end after its finish reason.
const std::string kReply = pennorak::testing::sse(R"({"choices":[{"delta":{"content":"ok"},"finish_reason":"stop"}]})");

// Each base address is different, so a model wired to the wrong service shows up as a wrong host
// in the endpoint and not only as a wrong path.
TEST(ProviderFactory, MapsEveryModelToItsServiceAndEndpoint) {
  ProviderEndpoints e;
  e.deepseek = "https://d.example";
  e.kimi = "https://k.example";
  e.mimo = "https://m.example";
  e.zhipu = "https://z.example";
  struct Case {
    core::ModelId model;
    std::string endpoint;  // empty: not a long-lived compat client
  };
  const Case cases[] = {
      {core::ModelId::DeepseekFlash, "https://d.example/v1/chat/completions"},
      {core::ModelId::DeepseekV4Pro, "https://d.example/v1/chat/completions"},
      {core::ModelId::KimiK26, "https://k.example/v1/chat/completions"},
      {core::ModelId::KimiK3, "https://k.example/v1/chat/completions"},
      {core::ModelId::MimoV25, "https://m.example/v1/chat/completions"},
      {core::ModelId::MimoV25Pro, "https://m.example/v1/chat/completions"},
      {core::ModelId::MimoV25ProUltraspeed, "https://m.example/v1/chat/completions"},
      {core::ModelId::Glm53Flash, "https://z.example/api/paas/v4/chat/completions"},
  };
  for (const auto& c : cases) {
    auto p = provider_for_model(c.model, e);
    // Borrowed from p, which must outlive it. A null result means the factory chose a provider
    // that is not a compat client, and the assertion stops before it is dereferenced.
    auto* compat = dynamic_cast<CompatServiceProvider*>(p.get());
    ASSERT_NE(compat, nullptr);
    EXPECT_EQ(compat->compat().endpoint, c.endpoint);
    EXPECT_NE(compat->compat().client, nullptr);
    // A MiMo provider passes both casts, since it is also a CompatServiceProvider. The comparison
    // works in both directions: MiMo models must get this type and other models must not.
    bool is_mimo = dynamic_cast<MimoProvider*>(p.get()) != nullptr;
    EXPECT_EQ(is_mimo, core::model_entry(c.model).provider == core::ModelProvider::Mimo) << core::model_id_text(c.model);
  }
  // These two are not compat clients, so only their type is checked. The temporary provider lives
  // until the end of the statement, long enough for the cast.
  EXPECT_NE(dynamic_cast<GeminiProvider*>(provider_for_model(core::ModelId::Gemini38Flash, e).get()), nullptr);
  EXPECT_NE(dynamic_cast<MockProvider*>(provider_for_model(core::ModelId::Mock, e).get()), nullptr);
}

TEST(ProviderFactory, RefusalsBeforeAnythingIsSent) {
  // No reply is scripted. The service is there to record any request that slips through, which the
  // last line of the test checks for all calls together.
  pennorak::testing::FakeService fake(true);
  ProviderEndpoints e;
  e.deepseek = e.kimi = e.mimo = e.zhipu = e.google = fake.url("");
  e.ca_bundle = fake.ca_file();
  // A refusal must come back as the return value only; any event sent to the sink fails the test.
  EventSink sink = [](StreamEvent) { ADD_FAILURE() << "no event expected"; };

  // One model for each of the five endpoints, called with no key at all.
  for (core::ModelId m : {core::ModelId::DeepseekFlash, core::ModelId::KimiK3, core::ModelId::MimoV25, core::ModelId::Glm53Flash, core::ModelId::Gemini38Flash}) {
    auto r = provider_for_model(m, e)->stream_chat(test::request(m, {msg("user", "hi")}), std::nullopt, sink);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_missing_api_key()) << core::model_id_text(m);
  }
  // Gemini refuses an empty key itself; the others leave it to the streaming call.
  auto empty = provider_for_model(core::ModelId::Gemini38Flash, e)
                   ->stream_chat(test::request(core::ModelId::Gemini38Flash, {msg("user", "hi")}), "", sink);
  ASSERT_FALSE(empty);
  // An empty key is a different input from an absent one, yet here it must lead to the same error.
  EXPECT_TRUE(empty.error().is_missing_api_key());

  // A retired model is reported as retired even without a key.
  auto retired = provider_for_model(core::ModelId::MimoV25ProUltraspeed, e)
                     ->stream_chat(test::request(core::ModelId::MimoV25ProUltraspeed), std::nullopt, sink);
  ASSERT_FALSE(retired);
  // as_failure() gives a null pointer for the other error variants, so it is checked before the
  // comparison dereferences it. The retired model's request has no messages and no key, and
  // neither may hide the refusal.
  ASSERT_NE(retired.error().as_failure(), nullptr);
  EXPECT_EQ(*retired.error().as_failure(),
            (ProviderFailure{ProviderFailureKind::BadRequest, std::nullopt, std::nullopt,
                             "该模型已不可调用。请新建会话选择 MiMo v2.5 Pro。", std::nullopt, std::nullopt}));
  EXPECT_TRUE(fake.requests().empty());
}

TEST(ProviderFactory, EachServicePostsItsBodyToItsPath) {
  pennorak::testing::FakeService fake(true);
  pennorak::testing::FakeReply reply;
  // Scripted once but used by all five cases, because the fake service keeps repeating its last
  // reply.
  reply.steps = {{std::chrono::milliseconds(0), kReply}};
  fake.script(reply);
  ProviderEndpoints e;
  // All services share one address, so only the recorded path and body tell which of them was
  // called.
  e.deepseek = e.kimi = e.mimo = e.zhipu = e.google = fake.url("");
  e.ca_bundle = fake.ca_file();

  struct Case {
    core::ModelId model;
    std::string path;
  };
  const Case cases[] = {
      {core::ModelId::DeepseekV4Pro, "/v1/chat/completions"}, {core::ModelId::KimiK26, "/v1/chat/completions"},
      {core::ModelId::MimoV25Pro, "/v1/chat/completions"},    {core::ModelId::Glm53Flash, "/api/paas/v4/chat/completions"},
      {core::ModelId::Gemini38Flash, "/v1beta/openai/chat/completions"},
  };
  for (const auto& c : cases) {
    ChatRequest r = test::request(c.model, {msg("user", "hi")});
    r.thinking_enabled = true;
    r.thinking_effort = core::ThinkingEffort::High;
    r.max_output_tokens = 100;
    // Built with the same functions that make the request body, so the later comparison checks
    // that the provider sends this body unchanged, not that its contents are right. The
    // dereference relies on these settings being valid for every model in the table.
    std::string expected_body = chat_request_body_text(*build_chat_request_body(r, provider_request_options(r)));

    std::vector<std::string> contents;
    // Collects only content tokens; other events are ignored. The single delta must arrive once as
    // an event and again as the content of the returned result.
    EventSink sink = [&](StreamEvent ev) {
      if (auto* c = std::get_if<ContentTokenEvent>(&ev)) contents.push_back(c->delta);
    };
    auto result = provider_for_model(c.model, e)->stream_chat(r, "sk-test", sink);
    ASSERT_TRUE(result) << core::model_id_text(c.model) << ": " << fmt_provider_error(result.error());
    EXPECT_EQ(result->content, "ok");
    EXPECT_EQ(contents, std::vector<std::string>{"ok"});

    auto recorded = fake.requests();
    ASSERT_FALSE(recorded.empty());
    // The record grows over the cases, so the last entry belongs to the call just made.
    EXPECT_EQ(recorded.back().path, c.path);
    EXPECT_EQ(recorded.back().body, expected_body);
    EXPECT_EQ(recorded.back().headers.find("Authorization")->second, "Bearer sk-test");
  }
}

// The address has the right form but the http scheme. The call must fail before a connection
// carries the key, so the recorded list stays empty.
TEST(ProviderFactory, GeminiRefusesPlainHttp) {
  pennorak::testing::FakeService fake(false);
  ProviderEndpoints e;
  e.google = fake.url("");
  auto r = provider_for_model(core::ModelId::Gemini38Flash, e)
               ->stream_chat(test::request(core::ModelId::Gemini38Flash, {msg("user", "hi")}), "k", [](StreamEvent) {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace pennorak::agent
