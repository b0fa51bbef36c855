/*
 * Holds the fixed table of models and settles which model and thinking options a session gets.
 * Texts from outside become ids and efforts through the parse functions, and the id then leads to
 * the table entry whose fields decide the rest. New sessions and model switches fill gaps from
 * that entry's defaults, while a change within the same model builds on the stored settings; both
 * end in resolve_thinking_options. Whether a model can be chosen and whether it can still be
 * called are separate fields, tested in separate places.
 */
#include "core/model_catalog.h"

#include <fmt/format.h>

#include <algorithm>

namespace pennorak::core {
namespace {

using E = ThinkingEffort;
// The table's spans point at these arrays, so they need static storage. An empty span, as in kAny,
// lifts the restriction on efforts.
constexpr ThinkingEffort kLowHighMax[] = {E::Low, E::High, E::Max};
constexpr ThinkingEffort kLowMediumHigh[] = {E::Low, E::Medium, E::High};
constexpr ThinkingEffort kHighMax[] = {E::High, E::Max};
constexpr std::span<const ThinkingEffort> kAny{};

using P = ModelProvider;
using A = ModelAvailability;

// clang-format off
const ModelCatalogEntry kCatalog[] = {
  // model, id, label, provider, api_model, vision, effort, selectable, availability, toggle, efforts, default on, default effort, max_context, max_output
  {ModelId::DeepseekFlash, "deepseek-flash", "DeepSeek Flash", P::Deepseek, "deepseek-flash", true, true, true, A::Available, true, kLowHighMax, true, E::High, 1000000, 393216},
  {ModelId::MimoV25, "mimo-v2.5", "MiMo v2.5", P::Mimo, "mimo-v2.5", true, false, true, A::Available, true, kAny, true, E::High, 1000000, 131072},
  {ModelId::MimoV25Pro, "mimo-v2.5-pro", "MiMo v2.5 Pro", P::Mimo, "mimo-v2.5-pro", false, false, true, A::Available, true, kAny, true, E::High, 1000000, 131072},
  {ModelId::KimiK3, "kimi-k3", "Kimi K3", P::Kimi, "kimi-k3", true, true, true, A::Available, false, kLowHighMax, true, E::Max, 1000000, 1048576},
  {ModelId::Gemini38Flash, "gemini-3.8-flash", "Gemini 3.8 Flash", P::Google, "gemini-3.8-flash", true, true, true, A::Available, false, kLowMediumHigh, true, E::Medium, 1048576, 65536},
  {ModelId::Glm53Flash, "glm-5.3-flash", "GLM-5.3-Flash", P::Zhipu, "glm-5.3-flash", true, true, true, A::Available, false, kLowHighMax, true, E::Max, 1000000, 131072},
  {ModelId::DeepseekV4Pro, "deepseek-v4-pro", "DeepSeek V4 Pro", P::Deepseek, "deepseek-v4-pro", false, true, false, A::Available, true, kHighMax, true, E::High, 1000000, 393216},
  {ModelId::KimiK26, "kimi-k2.6", "Kimi K2.6", P::Kimi, "kimi-k2.6", true, false, false, A::Available, true, kAny, true, E::High, 256000, std::nullopt},
  {ModelId::MimoV25ProUltraspeed, "mimo-v2.5-pro-ultraspeed", "MiMo v2.5 Pro Ultraspeed", P::Mimo, "mimo-v2.5-pro-ultraspeed", false, false, false, A::Retired, true, kAny, true, E::High, 1000000, 131072},
  {ModelId::Mock, "mock", "Mock", P::Mock, "mock", false, false, false, A::Available, false, kAny, false, E::High, 100000, std::nullopt},
};
// clang-format on

constexpr std::string_view kFlashAlias = "deepseek-v4-flash";

}  // namespace

std::span<const ModelCatalogEntry> model_catalog() { return kCatalog; }
// Counts on the mock being the last of ten entries. A new model goes in before it, and the 9 must
// grow with the table.
std::span<const ModelCatalogEntry> listed_models() { return std::span(kCatalog).first(9); }

// The reference points into the constant table and stays valid for the life of the program.
const ModelCatalogEntry& model_entry(ModelId id) {
  for (const auto& e : kCatalog)
    if (e.model == id) return e;
  return kCatalog[0];  // unreachable: every id has an entry
}

const ModelCatalogEntry* find_model_entry(std::string_view id) {
  // The alias leads to the ordinary entry, so model_id_text later gives "deepseek-flash" and not
  // the text that was passed in.
  if (id == kFlashAlias) id = "deepseek-flash";
  for (const auto& e : kCatalog)
    if (e.id == id) return &e;
  return nullptr;
}

std::expected<ModelId, std::string> parse_model_id(std::string_view id) {
  if (const auto* e = find_model_entry(id)) return e->model;
  return std::unexpected(fmt::format("unknown model: {}", id));
}

std::string_view model_id_text(ModelId id) { return model_entry(id).id; }

// Matches exact lower-case words: "High" or an empty text is an error, not a default.
std::expected<ThinkingEffort, std::string> parse_thinking_effort(std::string_view text) {
  if (text == "low") return E::Low;
  if (text == "medium") return E::Medium;
  if (text == "high") return E::High;
  if (text == "max") return E::Max;
  return std::unexpected(fmt::format("unknown thinking effort: {}", text));
}

std::string_view thinking_effort_text(ThinkingEffort e) {
  switch (e) {
    case E::Low: return "low";
    case E::Medium: return "medium";
    case E::High: return "high";
    case E::Max: return "max";
  }
  return "high";
}

std::string_view model_provider_text(ModelProvider p) {
  switch (p) {
    case P::Deepseek: return "deepseek";
    case P::Kimi: return "kimi";
    case P::Mimo: return "mimo";
    case P::Google: return "google";
    case P::Zhipu: return "zhipu";
    case P::Mock: return "mock";
  }
  return "mock";
}

std::string_view availability_text(ModelAvailability a) { return a == A::Available ? "available" : "retired"; }

std::string_view provider_key_of_model(ModelId id) { return model_provider_text(model_entry(id).provider); }
bool model_supports_vision(ModelId id) { return model_entry(id).supports_vision; }
std::uint32_t model_max_context(ModelId id) { return model_entry(id).max_context; }

// Combines what the caller gave with the entry's defaults, then tests the result against the
// entry. With fill_defaults off, a missing switch or effort is an error. For Kimi K3 with no
// switch and effort "low", the default turns thinking on, "low" is in its list, and the result is
// on at Low; "medium" is refused, and so is switching thinking off.
std::expected<ThinkingChoice, std::string> resolve_thinking_options(const ModelCatalogEntry& entry,
                                                                   std::optional<bool> enabled,
                                                                   std::optional<std::string_view> effort_text,
                                                                   bool fill_defaults) {
  bool on;
  ThinkingEffort effort = entry.default_thinking_effort;
  bool effort_known = false;
  if (!enabled) {
    if (!fill_defaults) return std::unexpected(fmt::format("{} 缺少思考开关配置", entry.label));
    on = entry.default_thinking_enabled;
    if (!effort_text) effort_known = true;
  } else {
    on = *enabled;
    if (!effort_text) {
      if (!fill_defaults) return std::unexpected(fmt::format("{} 缺少思考强度配置", entry.label));
      effort_known = true;
    }
  }
  // Still false only when effort_text holds a value, which is why it can be dereferenced
  // unchecked.
  if (!effort_known) {
    auto parsed = parse_thinking_effort(*effort_text);
    if (!parsed) return std::unexpected(parsed.error());
    effort = *parsed;
  }
  if (!on && !entry.supports_thinking_toggle)
    return std::unexpected(fmt::format("{} 始终启用思考，不能关闭", entry.label));
  // Applies with thinking off as well: DeepSeek Flash refuses "medium" even when the switch is
  // off.
  if (!entry.thinking_efforts.empty() &&
      std::find(entry.thinking_efforts.begin(), entry.thinking_efforts.end(), effort) == entry.thinking_efforts.end())
    return std::unexpected(fmt::format("{} 不支持思考强度 {}", entry.label, thinking_effort_text(effort)));
  return ThinkingChoice{on, effort};
}

namespace {
std::string not_selectable_text(const ModelCatalogEntry& e) {
  return fmt::format("{} 已不在新建目录中，请选择当前可选模型", e.label);
}
}  // namespace

// With nothing given, this picks DeepSeek Flash with thinking on at High, from that entry's
// defaults.
std::expected<SessionModelChoice, std::string> resolve_new_session_model(std::optional<std::string_view> model,
                                                                        std::optional<bool> enabled,
                                                                        std::optional<std::string_view> effort) {
  auto id = parse_model_id(model.value_or("deepseek-flash"));
  if (!id) return std::unexpected(id.error());
  const auto& entry = model_entry(*id);
  if (!entry.selectable) return std::unexpected(not_selectable_text(entry));
  auto choice = resolve_thinking_options(entry, enabled, effort, true);
  if (!choice) return std::unexpected(choice.error());
  return SessionModelChoice{*id, choice->enabled, choice->effort};
}

// Naming another model starts afresh: the stored switch and effort are dropped, and gaps take the
// new model's defaults. A session on Kimi K3 at "low" that moves to Gemini 3.8 Flash with no
// options gets thinking on at Medium.
std::expected<SessionModelChoice, std::string> resolve_session_model_update(
    std::string_view stored_model, bool stored_enabled, std::optional<std::string_view> stored_effort,
    std::optional<std::string_view> model, std::optional<bool> enabled, std::optional<std::string_view> effort) {
  auto current = parse_model_id(stored_model);
  if (!current) return std::unexpected(current.error());
  if (model) {
    auto next = parse_model_id(*model);
    if (!next) return std::unexpected(next.error());
    // Compares ids, not texts, so the alias of the current model does not count as a switch and
    // keeps the stored settings.
    if (*next != *current) {
      const auto& entry = model_entry(*next);
      if (!entry.selectable) return std::unexpected(not_selectable_text(entry));
      auto choice = resolve_thinking_options(entry, enabled, effort, true);
      if (!choice) return std::unexpected(choice.error());
      return SessionModelChoice{*next, choice->enabled, choice->effort};
    }
  }
  const auto& entry = model_entry(*current);
  // The selectable flag is not tested here, so a session on a model no longer offered can still
  // change its options. The switch has a value by now, but an effort neither given nor stored is
  // an error.
  auto choice = resolve_thinking_options(entry, enabled.value_or(stored_enabled), effort ? effort : stored_effort,
                                         false);
  if (!choice) return std::unexpected(choice.error());
  return SessionModelChoice{*current, choice->enabled, choice->effort};
}

// Looks at availability, not at selectable: Kimi K2.6 cannot be picked for a new session, yet
// passes here.
std::expected<ModelId, std::string> ensure_model_callable(ModelId id) {
  const auto& entry = model_entry(id);
  if (id == ModelId::Mock || entry.availability == A::Available) return id;
  if (id == ModelId::MimoV25ProUltraspeed) return std::unexpected(std::string("该模型已不可调用。请新建会话选择 MiMo v2.5 Pro。"));
  return std::unexpected(fmt::format("{} 已不可调用，请新建会话选择当前可用模型", entry.label));
}

// Turns thinking off where the model allows it, and otherwise asks for Low. In the present table
// each model without the switch accepts Low, which a new one would have to do as well.
ThinkingChoice minimal_thinking_for(ModelId id) {
  return model_entry(id).supports_thinking_toggle ? ThinkingChoice{false, E::High} : ThinkingChoice{true, E::Low};
}

// Refuses a request over the limit instead of lowering it. Gemini 3.8 Flash accepts 65536 and
// refuses 65537; an entry without a limit accepts any number.
std::expected<std::uint32_t, std::string> check_output_budget(ModelId id, std::uint32_t requested) {
  const auto& entry = model_entry(id);
  if (entry.max_output_tokens && *entry.max_output_tokens < requested)
    return std::unexpected(fmt::format("{} 输出上限为 {} tokens，不能申请 {}", entry.label, *entry.max_output_tokens, requested));
  return requested;
}

std::vector<std::string_view> pickable_vision_model_labels() {
  std::vector<std::string_view> labels;
  // Kimi K2.6 reads images but is left out, as it is not selectable.
  for (const auto& e : listed_models())
    if (e.supports_vision && e.selectable && e.availability == ModelAvailability::Available) labels.push_back(e.label);
  return labels;
}

}  // namespace pennorak::core
