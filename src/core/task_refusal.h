#pragma once
// Why a session's task was refused by the task tables: busy while the
// session or every slot is taken (trying again later may work), failed
// otherwise. The text is what the page shows; callers that only pass the
// failure on take it as that text.
#include <expected>
#include <string>

namespace pennorak::core {

struct TaskRefusal {
  enum class Kind { Busy, Failed };
  Kind kind = Kind::Failed;
  std::string text;

  static TaskRefusal busy_with(std::string text) { return {Kind::Busy, std::move(text)}; }
  static TaskRefusal failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  bool busy() const { return kind == Kind::Busy; }
  operator std::string() const& { return text; }
  operator std::string() && { return std::move(text); }
};

template <class T>
using TaskResult = std::expected<T, TaskRefusal>;

}  // namespace pennorak::core
