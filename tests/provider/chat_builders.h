/*
 * Builds ChatMessage and ChatRequest values in a single expression for the provider tests: strings
 * and vectors are taken by value and moved in, an omitted content stays nullopt rather than
 * becoming an empty string, and fields not set here keep their defaults.
 */
#pragma once
// Short builders for test messages and requests.
#include <optional>
#include <string>
#include <vector>

#include "agent/provider/chat.h"

namespace pennorak::agent::test {

inline ChatMessage msg(std::string role, std::optional<std::string> content = std::nullopt) {
  ChatMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

inline ChatMessage with_images(ChatMessage m, std::vector<std::string> urls) {
  for (auto& u : urls) m.images.push_back(make_shared_text(std::move(u)));
  return m;
}

inline ChatRequest request(core::ModelId model, std::vector<ChatMessage> messages = {}) {
  ChatRequest r;
  r.model = model;
  r.messages = std::move(messages);
  return r;
}

}  // namespace pennorak::agent::test
