// The error of the checkpoint and model-file readers: a message with the chain of contexts that
// led to it, outermost first ("failed to load NequIP package m.zip", "missing package resource
// model/config.yaml", then the ZIP reader's own text). A route that shows one line shows the
// outermost message; one that flattens the chain joins the links with ": ".
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "zephra/support/result.hpp"

namespace zephra::checkpoint {

class ContextError {
 public:
  ContextError() = default;
  explicit ContextError(std::string message) : chain_{std::move(message)} {}
  // A message over a cause that is itself a chain.
  ContextError(std::string message, ContextError cause) : chain_(std::move(cause.chain_)) {
    chain_.insert(chain_.begin(), std::move(message));
  }

  // The same error under one more context.
  ContextError context(std::string outer) && { return ContextError(std::move(outer), std::move(*this)); }

  // The outermost message.
  const std::string& display() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  // Every link, outermost first, joined by ": ".
  std::string full() const {
    std::string out;
    for (std::size_t i = 0; i < chain_.size(); ++i) out += (i ? ": " : "") + chain_[i];
    return out;
  }
  const std::vector<std::string>& chain() const { return chain_; }
  // The error below the outermost context, if there is one.
  std::optional<ContextError> cause() const {
    if (chain_.size() < 2) return std::nullopt;
    ContextError tail;
    tail.chain_.assign(chain_.begin() + 1, chain_.end());
    return tail;
  }
  friend bool operator==(const ContextError&, const ContextError&) = default;

 private:
  std::vector<std::string> chain_;
};

template <class T>
using CheckpointResult = Result<T, ContextError>;

// Wraps the error of `r`, if any, in `outer`; the value passes unchanged.
template <class T, class E, class F>
Result<T, ContextError> with_context(Result<T, E>&& r, F&& outer) {
  if (r) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(r).value();
    }
  }
  if constexpr (std::is_same_v<E, ContextError>) {
    return make_err(std::move(r).error().context(std::forward<F>(outer)()));
  } else {
    return make_err(ContextError(std::forward<F>(outer)(), ContextError(std::string(r.error().display()))));
  }
}

}  // namespace zephra::checkpoint
