#pragma once
// The error of every store operation: the engine's own message, or one of
// the store's two fixed texts. Callers answer the page with text().
#include <string>
#include <utility>

namespace pennorak::core {

inline constexpr const char* kSessionNotFoundText = "session not found";
inline constexpr const char* kSessionModelLockedText = "session model is locked";

class [[nodiscard]] StoreError {
 public:
  enum class Kind { Database, SessionNotFound, SessionModelLocked };

  static StoreError database(std::string message) { return StoreError(Kind::Database, std::move(message)); }
  static StoreError session_not_found() { return StoreError(Kind::SessionNotFound, kSessionNotFoundText); }
  static StoreError session_model_locked() { return StoreError(Kind::SessionModelLocked, kSessionModelLockedText); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  StoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace pennorak::core
