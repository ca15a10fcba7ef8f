// Errors as values: one fixed text, built where the facts are known and never reformatted
// further up, with an optional cause kept for logs that want the chain.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "common/result.h"

namespace parvelin {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Expected = Result<T, Error>;

inline Unexpected<Error> fail(std::string message) { return {Error(std::move(message))}; }

}  // namespace parvelin
