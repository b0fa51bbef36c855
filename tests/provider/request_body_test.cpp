// Golden request bodies: the exact bytes every service receives.
#include <gtest/gtest.h>

#include <string>

#include "agent/provider/gemini/replay.h"
#include "agent/provider/openai_request.h"
#include "agent/provider/request_options.h"
#include "util/json_write.h"
#include "chat_builders.h"

namespace pennorak::agent {
namespace {

using nlohmann::json;
using test::msg;
using test::with_images;

// One conversation with all four roles, shared by the golden bodies so that only the model and its
// options change. The assistant turn is at index 2, which the Gemini test relies on when it
// attaches replay state.
ChatRequest sample_request(core::ModelId model, bool thinking, core::ThinkingEffort effort, std::optional<std::uint32_t> budget) {
  ChatRequest r;
  r.session_id = "s1";
  r.turn_id = "t1";
  r.model = model;
  r.thinking_enabled = thinking;
  r.thinking_effort = effort;
  r.max_output_tokens = budget;

  ChatMessage system = msg("system", "sys");
  // The blanks around the text are deliberate: they are trimmed once an image is attached, so the
  // expected body holds just "看图".
  ChatMessage user = with_images(msg("user", "  看图 \n"), {"data:image/png;base64,AAAA"});
  ChatMessage assistant = msg("assistant");
  assistant.reasoning_content = "think";
  // Arguments travel as produced, spaces and all.
  assistant.tool_calls = std::vector<ToolCall>{{"call_1", "function", "fs_list", "{\"path\": \".\"}"}};
  // Answers the assistant's call above, so both carry the id "call_1".
  ChatMessage tool = msg("tool", "[]");
  tool.tool_call_id = "call_1";
  r.messages = {system, user, assistant, tool};
  // The last field is the strict flag; one tool sets it and one does not, to cover both shapes.
  r.tools = {{"fs_list", "List", json{{"type", "object"}}, false}, {"clarify_ask", "Ask", json{{"type", "object"}}, true}};
  return r;
}

// Keys are sorted at each level. The assistant's missing content is written as null, while its
// reasoning is sent along; the Gemini body differs in that last point.
const std::string kMessages =
    R"([{"content":"sys","role":"system"},)"
    R"({"content":[{"text":"看图","type":"text"},{"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"}],"role":"user"},)"
    R"({"content":null,"reasoning_content":"think","role":"assistant","tool_calls":[{"function":{"arguments":"{\"path\": \".\"}","name":"fs_list"},"id":"call_1","type":"function"}]},)"
    R"({"content":"[]","role":"tool","tool_call_id":"call_1"}])";
// The strict key is written only for the tool that sets it; the other tool has no "strict":false.
const std::string kTools =
    R"([{"function":{"description":"List","name":"fs_list","parameters":{"type":"object"}},"type":"function"},)"
    R"({"function":{"description":"Ask","name":"clarify_ask","parameters":{"type":"object"},"strict":true},"type":"function"}])";
// Ends in a comma, so another key must follow wherever this fragment is inserted.
const std::string kStream = R"("stream":true,"stream_options":{"include_usage":true},)";

struct BodyCase {
  core::ModelId model;
  bool thinking;
  core::ThinkingEffort effort;
  std::optional<std::uint32_t> budget;
  std::string expected;
};

TEST(RequestBody, GoldenBodyForEveryOpenAiCompatibleModel) {
  using E = core::ThinkingEffort;
  // This fragment ends in a comma and the tools fragment does not, because "tools" sorts last in
  // the body. Even "tool_stream" comes before it, as an underscore sorts below the letter s.
  const std::string m = R"("messages":)" + kMessages + ",";
  const std::string t = R"("tools":)" + kTools;
  // The rows differ in more than the name. The budget goes out as max_tokens for DeepSeek and GLM
  // but as max_completion_tokens for Kimi and MiMo, and is left out when unset. Turning thinking
  // off also removes the DeepSeek effort. Kimi K3 sends its effort regardless, and GLM keeps
  // thinking enabled even when the request turns it off.
  const BodyCase cases[] = {
      {core::ModelId::DeepseekFlash, true, E::High, 1000,
       R"({"max_tokens":1000,)" + m + R"("model":"deepseek-flash","reasoning_effort":"high",)" + kStream +
           R"("thinking":{"type":"enabled"},)" + t + "}"},
      {core::ModelId::DeepseekV4Pro, false, E::Max, std::nullopt,
       "{" + m + R"("model":"deepseek-v4-pro",)" + kStream + R"("thinking":{"type":"disabled"},)" + t + "}"},
      {core::ModelId::KimiK26, true, E::High, 1000,
       R"({"max_completion_tokens":1000,)" + m + R"("model":"kimi-k2.6",)" + kStream +
           R"("thinking":{"keep":"all","type":"enabled"},)" + t + "}"},
      {core::ModelId::KimiK26, false, E::High, std::nullopt,
       "{" + m + R"("model":"kimi-k2.6",)" + kStream + R"("thinking":{"type":"disabled"},)" + t + "}"},
      {core::ModelId::KimiK3, false, E::Low, 1000,
       R"({"max_completion_tokens":1000,)" + m + R"("model":"kimi-k3","reasoning_effort":"low",)" + kStream + t + "}"},
      {core::ModelId::MimoV25, false, E::High, 1000,
       R"({"max_completion_tokens":1000,)" + m + R"("model":"mimo-v2.5",)" + kStream +
           R"("thinking":{"type":"disabled"},)" + t + "}"},
      {core::ModelId::MimoV25Pro, true, E::Max, 1000,
       R"({"max_completion_tokens":1000,)" + m + R"("model":"mimo-v2.5-pro",)" + kStream +
           R"("thinking":{"type":"enabled"},)" + t + "}"},
      {core::ModelId::MimoV25ProUltraspeed, true, E::High, std::nullopt,
       "{" + m + R"("model":"mimo-v2.5-pro-ultraspeed",)" + kStream + t + "}"},
      {core::ModelId::Glm53Flash, false, E::Medium, 1000,
       R"({"max_tokens":1000,)" + m + R"("model":"glm-5.3-flash","reasoning_effort":"medium",)" + kStream +
           R"("thinking":{"clear_thinking":false,"type":"enabled"},"tool_stream":true,)" + t + "}"},
      {core::ModelId::Mock, true, E::High, std::nullopt, "{" + m + R"("model":"mock",)" + kStream + t + "}"},
  };
  for (const auto& c : cases) {
    ChatRequest r = sample_request(c.model, c.thinking, c.effort, c.budget);
    // The options are computed separately and then merged into the body, so this covers both steps
    // together.
    auto body = build_chat_request_body(r, provider_request_options(r));
    ASSERT_TRUE(body) << core::model_id_text(c.model);
    // Compares text and not parsed JSON, so key order, spacing and the untouched argument string
    // are pinned as well.
    EXPECT_EQ(chat_request_body_text(*body), c.expected) << core::model_id_text(c.model);
  }
}

TEST(RequestBody, GoldenGeminiBodyReplaysSignaturesAndDropsReasoning) {
  ChatRequest r = sample_request(core::ModelId::Gemini38Flash, false, core::ThinkingEffort::Medium, 1000);
  r.thinking_enabled = true;
  // The replay state is created for the same model that the request names.
  GoogleReplayState state = new_google_replay_state("gemini-3.8-flash");
  state.message_extra_content = json{{"google", {{"note", 1}}}};
  // One entry for the single tool call of the assistant turn; it comes out inside that call, while
  // the message-level content above comes out beside the role.
  state.tool_extra_content = {json{{"google", {{"thought_signature", "sig"}}}}};
  // Index 2 is the assistant message. The state travels encoded in provider_state and is unpacked
  // again when the body is built.
  r.messages[2].provider_state = *encode_replay_state(state);

  auto body = build_chat_request_body(r, provider_request_options(r));
  ASSERT_TRUE(body);
  // The assistant turn has no reasoning_content here although the sample sets "think": the
  // extra_content values take its place. The thinking settings sit under extra_body, which sorts
  // first.
  const std::string expected =
      R"({"extra_body":{"google":{"thinking_config":{"include_thoughts":true,"thinking_level":"medium"}}},)"
      R"("max_tokens":1000,"messages":[{"content":"sys","role":"system"},)"
      R"({"content":[{"text":"看图","type":"text"},{"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"}],"role":"user"},)"
      R"({"content":null,"extra_content":{"google":{"note":1}},"role":"assistant","tool_calls":[{"extra_content":{"google":{"thought_signature":"sig"}},"function":{"arguments":"{\"path\": \".\"}","name":"fs_list"},"id":"call_1","type":"function"}]},)"
      R"({"content":"[]","role":"tool","tool_call_id":"call_1"}],)"
      R"("model":"gemini-3.8-flash",)" +
      kStream + R"("tools":)" + kTools + "}";
  EXPECT_EQ(chat_request_body_text(*body), expected);
}

TEST(RequestBody, MessageShapes) {
  struct Case {
    ChatMessage message;
    std::string expected;
  };
  // Values that are present but empty must stay distinct from unset ones: an empty string and an
  // empty list are still written, whereas an unset field gives no key.
  ChatMessage empty_parts = msg("assistant", "");
  empty_parts.reasoning_content = "";
  empty_parts.tool_calls = std::vector<ToolCall>{};
  ChatMessage tool = msg("tool", "ok");
  tool.tool_call_id = "";
  ChatMessage with_state = msg("assistant", "x");
  with_state.provider_state = "{}";
  // With an image, content that is blank or missing is replaced by a fixed prompt. The ideographic
  // space U+3000 counts as blank too, which a check for ASCII spaces alone would miss.
  const Case cases[] = {
      // Without images the content is kept exactly, untrimmed.
      {msg("user", " a \n"), R"({"content":" a \n","role":"user"})"},
      // Blank content beside images gets the fixed prompt.
      {with_images(msg("user", " \u3000\n"), {"data:x"}),
       R"({"content":[{"text":"请描述用户发送的图片。","type":"text"},{"image_url":{"url":"data:x"},"type":"image_url"}],"role":"user"})"},
      {with_images(msg("user"), {"data:x"}),
       R"({"content":[{"text":"请描述用户发送的图片。","type":"text"},{"image_url":{"url":"data:x"},"type":"image_url"}],"role":"user"})"},
      {empty_parts, R"({"content":"","reasoning_content":"","role":"assistant","tool_calls":[]})"},
      {tool, R"({"content":"ok","role":"tool","tool_call_id":""})"},
      // Provider state never leaves the process as a key of its own.
      {with_state, R"({"content":"x","role":"assistant"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::to_json_text(serialize_chat_message(c.message)), c.expected);
}

TEST(RequestBody, OptionsWinAndResponseFormatIsCopied) {
  ChatRequest r;
  r.model = core::ModelId::DeepseekFlash;
  r.response_format = json{{"type", "json_object"}};
  r.max_output_tokens = 5;
  // Both option values clash with what the builder would set: stream would be true and max_tokens
  // would be 5 from the request. The options are applied on top, so false and 7 come out, while
  // stream_options, which they do not mention, stays.
  auto body = build_chat_request_body(r, json{{"stream", false}, {"max_tokens", 7}});
  ASSERT_TRUE(body);
  EXPECT_EQ(chat_request_body_text(*body),
            R"({"max_tokens":7,"messages":[],"model":"deepseek-flash","response_format":{"type":"json_object"},)"
            R"("stream":false,"stream_options":{"include_usage":true},"tools":[]})");
  // An options value that is not an object adds nothing.
  auto plain = build_chat_request_body(test::request(core::ModelId::Mock), json::array({1}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(chat_request_body_text(*plain),
            R"({"messages":[],"model":"mock","stream":true,"stream_options":{"include_usage":true},"tools":[]})");
}

TEST(RequestOptions, PerServiceRows) {
  using E = core::ThinkingEffort;
  struct Case {
    core::ModelId model;
    bool thinking;
    E effort;
    std::string expected;
  };
  // Covers the options alone, including settings that a service ignores. DeepSeek with thinking
  // off drops even the Max effort, Kimi K2.6 sends no effort at all, and Gemini includes thoughts
  // although thinking is off. Models without options give an empty object, not null.
  const Case cases[] = {
      {core::ModelId::DeepseekFlash, false, E::Max, R"({"thinking":{"type":"disabled"}})"},
      {core::ModelId::DeepseekV4Pro, true, E::High, R"({"reasoning_effort":"high","thinking":{"type":"enabled"}})"},
      {core::ModelId::KimiK26, true, E::Low, R"({"thinking":{"keep":"all","type":"enabled"}})"},
      {core::ModelId::KimiK3, true, E::Max, R"({"reasoning_effort":"max"})"},
      {core::ModelId::MimoV25, true, E::Low, R"({"thinking":{"type":"enabled"}})"},
      {core::ModelId::MimoV25ProUltraspeed, true, E::Low, "{}"},
      {core::ModelId::Gemini38Flash, false, E::Medium,
       R"({"extra_body":{"google":{"thinking_config":{"include_thoughts":true,"thinking_level":"medium"}}}})"},
      {core::ModelId::Glm53Flash, false, E::Low,
       R"({"reasoning_effort":"low","thinking":{"clear_thinking":false,"type":"enabled"},"tool_stream":true})"},
      {core::ModelId::Mock, true, E::High, "{}"},
  };
  for (const auto& c : cases) {
    // Starts from a bare request, so nothing but the model, the thinking switch and the effort can
    // influence the result.
    ChatRequest r = test::request(c.model);
    r.thinking_enabled = c.thinking;
    r.thinking_effort = c.effort;
    EXPECT_EQ(util::to_json_text(provider_request_options(r)), c.expected) << core::model_id_text(c.model);
  }
}

}  // namespace
}  // namespace pennorak::agent
