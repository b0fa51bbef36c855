/*
 * Connects Gemini's request rewrite, failure texts and stream reading to the dialect interface by
 * forwarding to free functions. The object has no state, so one constant instance serves every
 * call.
 */
#include "agent/provider/gemini/dialect.h"

#include "agent/provider/gemini/failure.h"
#include "agent/provider/gemini/request.h"
#include "agent/provider/gemini/stream.h"

namespace pennorak::agent {
namespace {

class GeminiDialect final : public CompatDialect {
 public:
  std::expected<void, std::string> encode_body(nlohmann::json& body, const ChatRequest& request) const override {
    return encode_gemini_request(body, request);
  }
  ProviderFailure status_failure(std::uint16_t status) const override { return gemini_status_failure(status); }
  ProviderFailure transport_failure(const util::HttpError& error) const override {
    return gemini_transport_failure(error);
  }
  // The transport error is ignored: a broken read gets the same failure whatever its cause.
  ProviderFailure read_failure(const util::HttpError&) const override { return gemini_read_failure(); }
  StreamAccumulator new_accumulator(const ChatRequest& request) const override {
    return new_gemini_accumulator(core::model_entry(request.model).api_model);
  }
};

}  // namespace

const CompatDialect& gemini_dialect() {
  // Created on first use and kept until the program ends, so the pointer compat_dialect returns
  // stays valid between calls.
  static const GeminiDialect dialect;
  return dialect;
}

}  // namespace pennorak::agent
