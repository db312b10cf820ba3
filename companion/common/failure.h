// Failure values shared by every module: a text for people, returned, never thrown.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace presence {

/// A failure with a text for people, of the form "what failed: system message". Whoever prints a
/// failure prints its text; nothing is thrown across modules.
struct Failure {
  std::string text;
};

/// A value or the failure that prevented it.
template <class T>
using Result = std::expected<T, Failure>;

/// Success or a failure, for operations that produce nothing.
using Status = std::expected<void, Failure>;

inline std::unexpected<Failure> fail(std::string text) {
  return std::unexpected(Failure{std::move(text)});
}

}  // namespace presence
