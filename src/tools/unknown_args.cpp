/*
 * Walks a call's arguments and the tool's parameter schema side by side and turns the first key
 * the schema does not declare into a refusal text. The recursive search yields just a path;
 * unknown_argument decides whether to search at all and builds the sentence from that path, the
 * tool's note for it and the top-level property names.
 */
#include "tools/unknown_args.h"

#include <fmt/format.h>

namespace pennorak::tools {
namespace {

using nlohmann::json;

// The path of the first key below `value` that `schema` does not name.
std::optional<std::string> first_unknown(const json& schema, const json& value, const std::string& path) {
  if (!schema.is_object()) return std::nullopt;
  if (value.is_object()) {
    const auto properties = schema.find("properties");
    // With no properties object there is nothing to compare keys with, so the whole value passes,
    // whatever additionalProperties says.
    if (properties == schema.end() || !properties->is_object()) return std::nullopt;
    // A schema that allows other keys (true, or a schema of their own) takes them.
    const auto others = schema.find("additionalProperties");
    // An absent additionalProperties counts as false here, which is stricter than JSON Schema's
    // own default.
    const bool others_allowed = others != schema.end() && !(others->is_boolean() && !others->get<bool>());
    for (const auto& [key, item] : value.items()) {
      // Key b in the first element of array a is reported as a[0].b.
      const std::string at = path.empty() ? key : fmt::format("{}.{}", path, key);
      const auto known = properties->find(key);
      if (known == properties->end()) {
        if (others_allowed) continue;
        return at;
      }
      if (auto deeper = first_unknown(*known, item, at)) return deeper;
    }
  } else if (value.is_array()) {
    const auto items = schema.find("items");
    if (items == schema.end()) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto deeper = first_unknown(*items, value[i], fmt::format("{}[{}]", path, i))) return deeper;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> unknown_argument(const ToolSpec& spec, const json& args) {
  if (!spec.changed_paths || !args.is_object()) return std::nullopt;
  auto key = first_unknown(spec.parameters, args, "");
  if (!key) return std::nullopt;
  std::string known;
  if (const auto properties = spec.parameters.find("properties"); properties != spec.parameters.end())
    for (const auto& [name, _] : properties->items()) known += (known.empty() ? "" : ", ") + name;
  std::string text = fmt::format("{} has no argument \"{}\"", spec.name, *key);
  // Looked up by the whole path, so a note for a nested key has to be stored under text like
  // a[0].b.
  if (const auto note = spec.absent_args.find(*key); note != spec.absent_args.end() && note->is_string())
    text += fmt::format(": {}", note->get<std::string>());
  return fmt::format("{}; it takes {}, and nothing was written", text, known);
}

}  // namespace pennorak::tools
