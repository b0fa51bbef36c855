#pragma once
// What a service speaking the OpenAI-compatible protocol does its own way:
// the rewrite of the finished request body, the texts of its refused and
// broken requests, and the reading of its stream. A service without a
// dialect speaks the plain protocol.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/provider/chat.h"
#include "agent/provider/failure.h"
#include "agent/provider/sse_tools.h"
#include "core/model_catalog.h"
#include "util/http_client.h"

namespace pennorak::agent {

class CompatDialect {
 public:
  virtual ~CompatDialect() = default;
  // On failure the body must not be used; the text is a Parse error's.
  virtual std::expected<void, std::string> encode_body(nlohmann::json& body, const ChatRequest& request) const = 0;
  // A refused request, decided by its status alone.
  virtual ProviderFailure status_failure(std::uint16_t status) const = 0;
  // The request could not be sent.
  virtual ProviderFailure transport_failure(const util::HttpError& error) const = 0;
  // The connection broke while the reply was read.
  virtual ProviderFailure read_failure(const util::HttpError& error) const = 0;
  // The accumulator of one call's stream.
  virtual StreamAccumulator new_accumulator(const ChatRequest& request) const = 0;
};

// The dialect of the service that serves the model; null for the plain
// protocol.
const CompatDialect* compat_dialect(core::ModelId model);

}  // namespace pennorak::agent
