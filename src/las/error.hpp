#pragma once
// The LAS layer's one error type: a message that names what is wrong.
#include <cstdint>
#include <expected>
#include <string>

namespace zavo::las {

struct LasError {
  std::string message;
};

template <class T>
using Result = std::expected<T, LasError>;

inline std::unexpected<LasError> fail(std::string message) { return std::unexpected(LasError{std::move(message)}); }

}  // namespace zavo::las
