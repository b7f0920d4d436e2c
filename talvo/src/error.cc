/*
 * Converts between the tensor library's error and this module's variant type, and renders each
 * variant as text. Conversion in either direction falls back on display text where the structure
 * can't be carried across, so to_string also decides what into_tensor reports for message-like
 * variants.
 */
#include "error.h"

namespace talvo::error {
namespace {

// Joins several lambdas into one callable, chosen by argument type; std::visit then won't compile
// if an alternative has no lambda.
template <typename... F>
struct Overload : F... {
  using F::operator()...;
};
template <typename... F>
Overload(F...) -> Overload<F...>;

bool IsWrapper(tensor::Error::Kind k) {
  using K = tensor::Error::Kind;
  return k == K::kContext || k == K::kWithPath || k == K::kWithBacktrace;
}

}  // namespace

Error Error::from(tensor::Error e) {
  // Points into e, so e may be moved only after the last use of inner.
  const tensor::Error* inner = &e;
  while (IsWrapper(inner->kind()) && inner->is_wrapper()) inner = &inner->inner();
  if (inner->kind() == tensor::Error::Kind::kIo) {
    return Io{tensor::IoError{inner->io().kind, e.Display()}};
  }
  return Tensor{std::move(e)};
}

tensor::Error Error::into_tensor() && {
  if (auto* io = std::get_if<Io>(&v_)) return tensor::Error::Io(std::move(io->error));
  if (auto* t = std::get_if<Tensor>(&v_)) return std::move(t->error);
  return tensor::Error::Msg(to_string());
}

// Converts a copy, which leaves this error's payload intact.
tensor::Error Error::into_tensor() const& { return Error(*this).into_tensor(); }

std::string Error::to_string() const {
  return std::visit(
      Overload{
          [](const UnknownVoice& v) {
            std::string s = "no voice '" + v.name + "' is registered; this model has ";
            for (std::size_t i = 0; i < v.available.size(); ++i) {
              // Separates all names but the first: {"a", "b"} gives "a, b", and an empty list
              // leaves the text ending in "has ".
              if (i) s += ", ";
              s += v.available[i];
            }
            return s;
          },
          [](const KvBudgetTooSmall& v) {
            return "needs a KV budget of " + std::to_string(v.needed) +
                   " but the session was primed with " + std::to_string(v.budget) +
                   "; build the session with a larger max_seq_len, or split the text";
          },
          [](const VoicePromptTooLong& v) {
            return "the voice prompt alone is " + std::to_string(v.frames) +
                   " frames, which does not fit a KV budget of " + std::to_string(v.budget) +
                   "; build the session with a larger max_seq_len, or use a shorter voice prompt";
          },
          [](const InvalidInput& v) { return v.message; },
          [](const NotFound& v) { return v.message; },
          [](const Unsupported& v) { return v.message; },
          [](const InvalidData& v) { return v.message; },
          [](const Io& v) { return v.error.message; },
          [](const Tensor& v) { return v.error.Display(); },
      },
      v_);
}

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.to_string(); }

}  // namespace talvo::error
