/*
 * Fixes the model catalogue's contents and the rules built on it. The first test compares each
 * entry with a literal table; the others resolve ids, choose the settings of new and existing
 * sessions, and check callability, output budgets and minimal thinking. The rules read the same
 * properties that the table lists, so a changed entry can also change what the later tests expect.
 */
#include <gtest/gtest.h>

#include "core/model_catalog.h"

using namespace pennorak::core;

TEST(Catalog, TenModelsInOrderWithTheirValues) {
  // A literal copy of the expected values, in catalogue order. Adding, moving or editing a model
  // means changing this table as well.
  struct Row {
    const char* id;
    const char* label;
    const char* provider;
    bool vision, effort, selectable, retired, toggle;
    std::vector<const char*> efforts;
    bool default_on;
    const char* default_effort;
    std::uint32_t max_context;
    // Empty means that no output limit is declared. The budget check then accepts any request, as
    // the Kimi K2.6 and Mock cases further down show.
    std::optional<std::uint32_t> max_output;
  };
  const std::vector<Row> want = {
      {"deepseek-flash", "DeepSeek Flash", "deepseek", true, true, true, false, true, {"low", "high", "max"}, true, "high", 1000000, 393216},
      {"mimo-v2.5", "MiMo v2.5", "mimo", true, false, true, false, true, {}, true, "high", 1000000, 131072},
      {"mimo-v2.5-pro", "MiMo v2.5 Pro", "mimo", false, false, true, false, true, {}, true, "high", 1000000, 131072},
      {"kimi-k3", "Kimi K3", "kimi", true, true, true, false, false, {"low", "high", "max"}, true, "max", 1000000, 1048576},
      {"gemini-3.8-flash", "Gemini 3.8 Flash", "google", true, true, true, false, false, {"low", "medium", "high"}, true, "medium", 1048576, 65536},
      {"glm-5.3-flash", "GLM-5.3-Flash", "zhipu", true, true, true, false, false, {"low", "high", "max"}, true, "max", 1000000, 131072},
      {"deepseek-v4-pro", "DeepSeek V4 Pro", "deepseek", false, true, false, false, true, {"high", "max"}, true, "high", 1000000, 393216},
      {"kimi-k2.6", "Kimi K2.6", "kimi", true, false, false, false, true, {}, true, "high", 256000, std::nullopt},
      {"mimo-v2.5-pro-ultraspeed", "MiMo v2.5 Pro Ultraspeed", "mimo", false, false, false, true, true, {}, true, "high", 1000000, 131072},
      {"mock", "Mock", "mock", false, false, false, false, false, {}, false, "high", 100000, std::nullopt},
  };
  auto cat = model_catalog();
  // Stops the test on a different size, since the loop indexes both lists with the same counter.
  ASSERT_EQ(cat.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& e = cat[i];
    const auto& w = want[i];
    SCOPED_TRACE(w.id);
    EXPECT_EQ(e.id, w.id);
    EXPECT_EQ(e.api_model, w.id);
    EXPECT_EQ(e.label, w.label);
    EXPECT_EQ(model_provider_text(e.provider), w.provider);
    EXPECT_EQ(e.supports_vision, w.vision);
    EXPECT_EQ(e.supports_effort, w.effort);
    EXPECT_EQ(e.selectable, w.selectable);
    // Retired is stricter than not selectable. DeepSeek V4 Pro and Kimi K2.6 have left the
    // selection but are not retired; only the Ultraspeed entry is both.
    EXPECT_EQ(e.availability == ModelAvailability::Retired, w.retired);
    EXPECT_EQ(e.supports_thinking_toggle, w.toggle);
    ASSERT_EQ(e.thinking_efforts.size(), w.efforts.size());
    for (std::size_t k = 0; k < w.efforts.size(); ++k) EXPECT_EQ(thinking_effort_text(e.thinking_efforts[k]), w.efforts[k]);
    EXPECT_EQ(e.default_thinking_enabled, w.default_on);
    EXPECT_EQ(thinking_effort_text(e.default_thinking_effort), w.default_effort);
    EXPECT_EQ(e.max_context, w.max_context);
    EXPECT_EQ(e.max_output_tokens, w.max_output);
    // Compares addresses, not values: the lookup must return the catalogue's own entry, and
    // model_catalog must hand out a view of that storage rather than a copy.
    EXPECT_EQ(&model_entry(e.model), &e);
  }
  // Ten entries less Mock gives nine. The list still includes models that can no longer be
  // selected, such as the Ultraspeed entry at its end.
  EXPECT_EQ(listed_models().size(), 9u);
  EXPECT_EQ(listed_models().back().id, "mimo-v2.5-pro-ultraspeed");
}

TEST(Catalog, ParsesIdsAndAlias) {
  // The alias is accepted on input only. Turning the result back into text gives "deepseek-flash",
  // so the old spelling does not survive a round trip.
  EXPECT_EQ(parse_model_id("deepseek-v4-flash"), ModelId::DeepseekFlash);
  EXPECT_EQ(model_id_text(*parse_model_id("deepseek-v4-flash")), "deepseek-flash");
  EXPECT_EQ(find_model_entry("deepseek-v4-flash")->id, "deepseek-flash");
  // Ids match exactly, with no trimming or change of case. The error repeats the input untouched,
  // which is why " mock" leaves two spaces after the colon.
  EXPECT_EQ(parse_model_id("DeepSeek-Flash").error(), "unknown model: DeepSeek-Flash");
  EXPECT_EQ(parse_model_id(" mock").error(), "unknown model:  mock");
  EXPECT_EQ(find_model_entry("nope"), nullptr);
  EXPECT_EQ(parse_thinking_effort("High").error(), "unknown thinking effort: High");
}

TEST(Catalog, NewSessionRules) {
  auto d = resolve_new_session_model(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->model, ModelId::DeepseekFlash);
  EXPECT_TRUE(d->thinking_enabled);
  EXPECT_EQ(d->thinking_effort, ThinkingEffort::High);

  // An empty field means the caller gave no value. An effort is checked even when thinking is off,
  // so "medium" is refused for DeepSeek Flash either way. MiMo v2.5 has no effort support and
  // accepts "medium" although its list is empty. A word that is no effort at all, such as "turbo",
  // fails in parsing, before the model's own list matters.
  struct Case {
    const char* model;
    std::optional<bool> on;
    std::optional<const char*> effort;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"deepseek-v4-pro", {}, {}, "DeepSeek V4 Pro 已不在新建目录中，请选择当前可选模型"},
      {"kimi-k2.6", {}, {}, "Kimi K2.6 已不在新建目录中，请选择当前可选模型"},
      {"mimo-v2.5-pro-ultraspeed", {}, {}, "MiMo v2.5 Pro Ultraspeed 已不在新建目录中，请选择当前可选模型"},
      {"mock", {}, {}, "Mock 已不在新建目录中，请选择当前可选模型"},
      {"kimi-k3", false, {}, "Kimi K3 始终启用思考，不能关闭"},
      {"deepseek-flash", false, {}, nullptr},
      {"deepseek-flash", true, "medium", "DeepSeek Flash 不支持思考强度 medium"},
      {"deepseek-flash", false, "medium", "DeepSeek Flash 不支持思考强度 medium"},
      {"mimo-v2.5", true, "medium", nullptr},
      {"gemini-3.8-flash", {}, "turbo", "unknown thinking effort: turbo"},
      {"gpt", {}, {}, "unknown model: gpt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto r = resolve_new_session_model(c.model, c.on,
                                       c.effort ? std::optional<std::string_view>(*c.effort) : std::nullopt);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
    }
  }
  // Turning thinking off still yields an effort: with none given, the model's default, High, is
  // filled in.
  auto off = resolve_new_session_model("deepseek-flash", false, std::nullopt);
  EXPECT_EQ(off->thinking_effort, ThinkingEffort::High);
}

TEST(Catalog, SessionUpdateRules) {
  // The first three arguments are the session's current settings and the last three the requested
  // changes. Changing the model without further values takes the new model's defaults, so the old
  // "max", which Gemini does not list, becomes Medium.
  auto moved = resolve_session_model_update("deepseek-flash", true, "max", "gemini-3.8-flash", std::nullopt, std::nullopt);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->model, ModelId::Gemini38Flash);
  EXPECT_TRUE(moved->thinking_enabled);
  EXPECT_EQ(moved->thinking_effort, ThinkingEffort::Medium);

  // Without a model change, whatever is not requested stays as it was: thinking remains off while
  // only the effort moves to Max.
  auto effort_only = resolve_session_model_update("deepseek-flash", false, "high", std::nullopt, std::nullopt, "max");
  ASSERT_TRUE(effort_only);
  EXPECT_FALSE(effort_only->thinking_enabled);
  EXPECT_EQ(effort_only->thinking_effort, ThinkingEffort::Max);

  // A session already on a model that left the list keeps it.
  EXPECT_TRUE(resolve_session_model_update("kimi-k2.6", true, "high", "kimi-k2.6", std::nullopt, std::nullopt));
  EXPECT_EQ(resolve_session_model_update("deepseek-flash", true, "high", "deepseek-v4-pro", std::nullopt, std::nullopt).error(),
            "DeepSeek V4 Pro 已不在新建目录中，请选择当前可选模型");
  // The stored effort is missing and none is requested. The update reports this instead of quietly
  // falling back to the model's default.
  EXPECT_EQ(resolve_session_model_update("deepseek-flash", true, std::nullopt, std::nullopt, std::nullopt, std::nullopt).error(),
            "DeepSeek Flash 缺少思考强度配置");
  EXPECT_EQ(resolve_session_model_update("x", true, "high", std::nullopt, std::nullopt, std::nullopt).error(), "unknown model: x");
}

TEST(Catalog, CallableBudgetAndMinimalThinking) {
  // Only retirement blocks calls. Existing sessions on models that merely left the selection keep
  // working, as the next line shows for DeepSeek V4 Pro.
  EXPECT_EQ(ensure_model_callable(ModelId::MimoV25ProUltraspeed).error(), "该模型已不可调用。请新建会话选择 MiMo v2.5 Pro。");
  EXPECT_TRUE(ensure_model_callable(ModelId::DeepseekV4Pro));
  EXPECT_TRUE(ensure_model_callable(ModelId::Mock));

  EXPECT_EQ(check_output_budget(ModelId::Gemini38Flash, 8192), 8192u);
  // The limit is inclusive: 65536 passes and 65537 is the first value refused.
  EXPECT_EQ(check_output_budget(ModelId::Gemini38Flash, 65536), 65536u);
  EXPECT_EQ(check_output_budget(ModelId::Gemini38Flash, 65537).error(), "Gemini 3.8 Flash 输出上限为 65536 tokens，不能申请 65537");
  // Four billion still fits in 32 bits, whose maximum is 4294967295, so the request reaches the
  // check without wrapping.
  EXPECT_TRUE(check_output_budget(ModelId::KimiK26, 4000000000u));
  EXPECT_TRUE(check_output_budget(ModelId::Mock, 4000000000u));

  // These six are the entries with a thinking toggle, so the least they can do is switch thinking
  // off; High is just the effort that goes with it.
  for (auto id : {ModelId::DeepseekFlash, ModelId::MimoV25, ModelId::MimoV25Pro, ModelId::DeepseekV4Pro, ModelId::KimiK26,
                  ModelId::MimoV25ProUltraspeed})
    EXPECT_EQ(minimal_thinking_for(id), (ThinkingChoice{false, ThinkingEffort::High}));
  // Without a toggle, thinking stays on and the least is the Low effort. Mock falls in this group
  // too, although it lists no efforts.
  for (auto id : {ModelId::KimiK3, ModelId::Gemini38Flash, ModelId::Glm53Flash, ModelId::Mock})
    EXPECT_EQ(minimal_thinking_for(id), (ThinkingChoice{true, ThinkingEffort::Low}));
}
