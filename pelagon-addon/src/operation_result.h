#pragma once

#include <string>

namespace orlix {

// What every desktop operation that can fail returns; JavaScript sees it as {success, error?}.
struct [[nodiscard]] OperationResult {
  bool ok = true;
  std::string message;  // why it failed; empty on success

  static OperationResult Success() { return {}; }
  static OperationResult Failure(std::string message) { return {false, std::move(message)}; }
};

}  // namespace orlix
