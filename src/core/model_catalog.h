#pragma once
// The built-in model catalogue and the thinking-option rules. Pure
// functions over constant data; callable from any thread.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pennorak::core {

enum class ModelId : std::uint8_t {
  DeepseekFlash,
  DeepseekV4Pro,
  KimiK26,
  KimiK3,
  MimoV25,
  MimoV25Pro,
  MimoV25ProUltraspeed,
  Gemini38Flash,
  Glm53Flash,
  Mock,
};

enum class ThinkingEffort : std::uint8_t { Low, Medium, High, Max };
enum class ModelProvider : std::uint8_t { Deepseek, Kimi, Mimo, Google, Zhipu, Mock };
enum class ModelAvailability : std::uint8_t { Available, Retired };

struct ModelCatalogEntry {
  ModelId model;
  std::string_view id;
  std::string_view label;
  ModelProvider provider;
  std::string_view api_model;
  bool supports_vision;
  bool supports_effort;
  bool selectable;
  ModelAvailability availability;
  bool supports_thinking_toggle;
  std::span<const ThinkingEffort> thinking_efforts;  // empty: any effort
  bool default_thinking_enabled;
  ThinkingEffort default_thinking_effort;
  std::uint32_t max_context;
  std::optional<std::uint32_t> max_output_tokens;
};

// All ten entries in catalogue order: the nine that list_models returns,
// then the mock.
std::span<const ModelCatalogEntry> model_catalog();
// The nine entries the page may see (never the mock).
std::span<const ModelCatalogEntry> listed_models();

const ModelCatalogEntry& model_entry(ModelId id);
const ModelCatalogEntry* find_model_entry(std::string_view id);
std::expected<ModelId, std::string> parse_model_id(std::string_view id);
std::string_view model_id_text(ModelId id);

std::expected<ThinkingEffort, std::string> parse_thinking_effort(std::string_view text);
std::string_view thinking_effort_text(ThinkingEffort e);
std::string_view model_provider_text(ModelProvider p);
std::string_view availability_text(ModelAvailability a);

// The labels of the models a user can pick that read images, in
// catalogue order (what a refusal for want of vision may suggest).
std::vector<std::string_view> pickable_vision_model_labels();

// The API-key service id of a real model ("deepseek", "kimi", ...).
std::string_view provider_key_of_model(ModelId id);
bool model_supports_vision(ModelId id);
std::uint32_t model_max_context(ModelId id);

struct ThinkingChoice {
  bool enabled;
  ThinkingEffort effort;
  bool operator==(const ThinkingChoice&) const = default;
};

struct SessionModelChoice {
  ModelId model;
  bool thinking_enabled;
  ThinkingEffort thinking_effort;
};

std::expected<ThinkingChoice, std::string> resolve_thinking_options(const ModelCatalogEntry& entry,
                                                                   std::optional<bool> enabled,
                                                                   std::optional<std::string_view> effort,
                                                                   bool fill_defaults);
std::expected<SessionModelChoice, std::string> resolve_new_session_model(std::optional<std::string_view> model,
                                                                        std::optional<bool> enabled,
                                                                        std::optional<std::string_view> effort);
std::expected<SessionModelChoice, std::string> resolve_session_model_update(
    std::string_view stored_model, bool stored_enabled, std::optional<std::string_view> stored_effort,
    std::optional<std::string_view> model, std::optional<bool> enabled, std::optional<std::string_view> effort);

std::expected<ModelId, std::string> ensure_model_callable(ModelId id);
// Settings of one-shot auxiliary calls (titles, vision sub-calls).
ThinkingChoice minimal_thinking_for(ModelId id);
std::expected<std::uint32_t, std::string> check_output_budget(ModelId id, std::uint32_t requested);

}  // namespace pennorak::core
