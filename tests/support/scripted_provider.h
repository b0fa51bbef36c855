#pragma once
// A model provider whose answers a test scripts. It records every request
// it answers (and the key it was given); requests it does not take go to a
// fallback, the mock by default.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/provider/chat.h"
#include "agent/provider/mock.h"

namespace pennorak::testing {

struct ProviderScript {
  std::mutex m;
  std::vector<agent::ChatRequest> requests;
  std::vector<std::optional<std::string>> keys;
  std::function<bool(const agent::ChatRequest&)> takes = [](const agent::ChatRequest&) { return true; };
  std::function<agent::ChatResult(const agent::ChatRequest&)> answer;

  std::vector<agent::ChatRequest> seen() {
    std::lock_guard<std::mutex> l(m);
    return requests;
  }
};

class ScriptedProvider : public agent::ChatProvider {
 public:
  explicit ScriptedProvider(std::shared_ptr<ProviderScript> s) : s_(std::move(s)) {}
  agent::ChatResult stream_chat(agent::ChatRequest request, std::optional<std::string> key,
                                const agent::EventSink& sink) const override {
    if (!s_->takes(request)) return agent::mock_stream_chat(std::move(request), sink, std::chrono::milliseconds(1));
    {
      std::lock_guard<std::mutex> l(s_->m);
      s_->requests.push_back(request);
      s_->keys.push_back(key);
    }
    return s_->answer(request);
  }

 private:
  std::shared_ptr<ProviderScript> s_;
};

}  // namespace pennorak::testing
