/*
 * Carries one chat completion from request to assembled reply. The body is built first and posted
 * under a WaitControl that also governs reading an error body and each stream chunk. Received
 * bytes go through split_sse_frames, JSON parsing and apply_stream_chunk, which fills one
 * accumulator, while emit_stream_deltas hands the new pieces to the sink. A dialect, when the
 * model has one, supplies the accumulator and replaces the default mapping of status, transport
 * and read failures.
 */
#include "agent/provider/openai_compat.h"

#include <optional>

#include "agent/provider/compat_dialect.h"
#include "agent/provider/openai_request.h"
#include "agent/provider/sse.h"
#include "agent/provider/sse_frames.h"
#include "agent/provider/sse_tools.h"
#include "util/result.h"

namespace pennorak::agent {
namespace {

// The limit is cut to whole seconds for the message: the default gives 90, and 1500 ms would give
// 1.
ProviderError idle_timeout(const StreamLimits& limits) {
  ProviderFailure f;
  f.kind = ProviderFailureKind::Timeout;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(limits.idle_limit).count();
  f.message = std::to_string(secs) + " 秒内未收到任何数据";
  return ProviderError::failure(std::move(f));
}

ProviderError read_failure(const util::HttpError& error, const CompatDialect* dialect) {
  if (dialect) return ProviderError::failure(dialect->read_failure(error));
  ProviderFailure f;
  f.kind = ProviderFailureKind::Network;
  f.message = error.message;
  return ProviderError::failure(std::move(f));
}

}  // namespace

util::HttpClientOptions openai_compat_client_options() {
  util::HttpClientOptions o;
  o.connect_timeout = std::chrono::seconds(15);
  return o;
}

ChatResult stream_openai_compat(const OpenAiCompatProvider& provider, ChatRequest request, nlohmann::json options,
                                std::string_view api_key, std::string_view session_id, std::string_view turn_id,
                                const EventSink& sink) {
  // Tested before the body is built, so a missing key is reported ahead of a request the dialect
  // refuses.
  if (api_key.empty()) return std::unexpected(ProviderError::missing_api_key());
  PNK_TRY(nlohmann::json body, build_chat_request_body(request, options));
  const CompatDialect* dialect = compat_dialect(request.model);

  util::HttpRequest http;
  http.method = "POST";
  http.url = provider.endpoint;
  http.headers.push_back({"Authorization", "Bearer " + std::string(api_key)});
  http.headers.push_back({"Content-Type", "application/json"});
  http.body = chat_request_body_text(body);
  // Only the text is needed from here on; the tree would otherwise stay in memory for the whole
  // stream.
  body.clear();

  const util::WaitControl wait{provider.limits.idle_limit, request.cancel, provider.limits.cancel_check};
  if (!provider.client) {
    return std::unexpected(read_failure(util::HttpError{util::HttpErrorKind::Transport, "no HTTP client"}, dialect));
  }
  auto sent = provider.client->send(std::move(http), wait);
  if (!sent) {
    const auto& err = sent.error();
    // Cancellation and the idle limit are sorted out before the dialect is asked, so they read the
    // same for every service.
    if (err.kind == util::HttpErrorKind::Cancelled) return std::unexpected(ProviderError::cancelled());
    if (err.kind == util::HttpErrorKind::IdleTimeout) return std::unexpected(idle_timeout(provider.limits));
    return std::unexpected(ProviderError::failure(dialect ? dialect->transport_failure(err)
                                                          : failure_from_transport_error(err)));
  }
  util::HttpResponse& response = *sent;

  const int status = response.status();
  if (status < 200 || status > 299) {
    auto code = static_cast<std::uint16_t>(status);
    // With a dialect the status alone decides the failure, and the error body is left unread.
    if (dialect) return std::unexpected(ProviderError::failure(dialect->status_failure(code)));
    auto retry_after = parse_retry_after(response.headers());
    std::string text;
    auto read = util::read_response_text(response, wait);
    if (read) {
      // If the body cannot be read for a reason other than cancellation, even an idle timeout,
      // text stays empty and the status is still reported.
      text = std::move(*read);
    } else if (read.error().kind == util::HttpErrorKind::Cancelled) {
      return std::unexpected(ProviderError::cancelled());
    }
    // Masked before the body is cut, so no piece of an echoed key is kept.
    return std::unexpected(
        ProviderError::failure(failure_from_http_error(code, mask_secret(std::move(text), api_key), retry_after)));
  }

  StreamAccumulator acc = dialect ? dialect->new_accumulator(request) : StreamAccumulator{};
  std::string frames;
  ToolProgressTracker tracker;
  StreamEventContext ctx{sink, session_id, turn_id, tracker};

  for (;;) {
    auto chunk = response.next_chunk(wait);
    if (!chunk) {
      const auto& err = chunk.error();
      if (err.kind == util::HttpErrorKind::Cancelled) return std::unexpected(ProviderError::cancelled());
      if (err.kind == util::HttpErrorKind::IdleTimeout) return std::unexpected(idle_timeout(provider.limits));
      return std::unexpected(read_failure(err, dialect));
    }
    if (!*chunk) break;
    PNK_TRY(std::vector<std::string> texts, split_sse_frames(frames, **chunk));
    for (const std::string& text : texts) {
      // The marker does not end the loop. Reading goes on until next_chunk yields an empty value,
      // so a later frame would still be applied.
      if (text == "[DONE]") continue;
      auto value = nlohmann::json::parse(text, nullptr, false);
      if (value.is_discarded()) return std::unexpected(ProviderError::parse("invalid SSE JSON"));
      PNK_TRY(StreamDeltas deltas, apply_stream_chunk(acc, value));
      // Events go out as they come, so the sink may already have shown part of a reply when a
      // later chunk turns the result into an error.
      emit_stream_deltas(ctx, deltas);
    }
  }

  // A cancel raised while the last chunk was being handled still wins over a finished reply.
  if (request.cancel && request.cancel->is_cancelled()) return std::unexpected(ProviderError::cancelled());
  if (!sse_remainder_is_blank(frames)) return std::unexpected(ProviderError::parse("SSE ended inside a frame"));
  // Must precede finish_stream: flushing adds the text a dialect still holds to acc, which is then
  // moved away.
  emit_stream_deltas(ctx, flush_stream(acc));
  return finish_stream(std::move(acc));
}

}  // namespace pennorak::agent
