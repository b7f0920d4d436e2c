/*
 * Pins the display texts of the error type and its conversions to and from the tensor library's
 * error. The conversion tests go there and back, checking both the kind and the text, since
 * wrapped I/O errors change structure on the way while other tensor errors must not.
 */
#include "error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <thread>

namespace talvo::error {
namespace {

TEST(TalvoError, DisplayTextsAreExact) {
  struct Case {
    const char* name;
    Error error;
    std::string text;
  };
  // The expected texts are spelled out in full, so a change of wording fails here. With no
  // registered voices the text keeps its trailing space.
  const std::vector<Case> cases = {
      {"unknown voice, none registered", Error::UnknownVoice{"alba", {}},
       "no voice 'alba' is registered; this model has "},
      {"unknown voice, two registered", Error::UnknownVoice{"x", {"a", "b"}},
       "no voice 'x' is registered; this model has a, b"},
      {"kv budget", Error::KvBudgetTooSmall{700, 512},
       "needs a KV budget of 700 but the session was primed with 512; build the session with a "
       "larger max_seq_len, or split the text"},
      {"voice prompt", Error::VoicePromptTooLong{300, 256},
       "the voice prompt alone is 300 frames, which does not fit a KV budget of 256; build the "
       "session with a larger max_seq_len, or use a shorter voice prompt"},
      {"invalid input", Error::InvalidInput{"same text"}, "same text"},
      {"not_found", Error::not_found("same text"), "same text"},
      {"unsupported", Error::unsupported("same text"), "same text"},
      {"invalid_data", Error::invalid_data("same text"), "same text"},
      {"io", Error::Io{tensor::IoError{tensor::IoKind::kNotFound, "gone"}}, "gone"},
      {"tensor", Error::Tensor{tensor::Error::ShapeMismatch("lhs [2, 3] rhs [3]")},
       "lhs [2, 3] rhs [3]"},
  };
  // Checks the stream operator beside to_string, as both must give the same text.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text) << c.name;
    std::ostringstream os;
    os << c.error;
    EXPECT_EQ(os.str(), c.text) << c.name;
  }
}

TEST(TalvoError, WrappedIoErrorConvertsToIoWithTheWholeTextAndBack) {
  tensor::Error io =
      tensor::Error::Io(tensor::IoError::FromErrno(EACCES, "open voice.safetensors"));
  // Wrappers go on from the inside out, so the context comes first in the text and the path
  // second; the backtrace "#0 load" doesn't show in it.
  tensor::Error wrapped = io.WithBacktrace("#0 load").WithPath("/v").Context("loading voice");
  const std::string whole = "loading voice: /v: open voice.safetensors: Permission denied";
  ASSERT_EQ(wrapped.Display(), whole);

  Error e = Error::from(wrapped);
  const auto* got = e.get_if<Error::Io>();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->error.kind, tensor::IoKind::kPermissionDenied);
  EXPECT_EQ(got->error.message, whole);
  EXPECT_EQ(e.to_string(), whole);

  // The rvalue overload moves the payload out, so e isn't read afterwards. The result is a bare
  // I/O error: the wrappers survive only as part of its message.
  tensor::Error back = std::move(e).into_tensor();
  EXPECT_EQ(back.kind(), tensor::Error::Kind::kIo);
  EXPECT_EQ(back.io().kind, tensor::IoKind::kPermissionDenied);
  EXPECT_EQ(back.Display(), whole);
}

TEST(TalvoError, OtherTensorErrorsAreKeptWholeAndReturnedUnchanged) {
  tensor::Error shape = tensor::Error::ShapeMismatch("shape mismatch in matmul, lhs: [2, 3]");
  Error e = Error::from(shape);
  ASSERT_TRUE(e.is<Error::Tensor>());
  EXPECT_EQ(e.to_string(), shape.Display());
  // An lvalue picks the copying overload, so e keeps its error.
  tensor::Error back = e.into_tensor();
  EXPECT_EQ(back.kind(), tensor::Error::Kind::kShapeMismatch);
  EXPECT_EQ(back.Display(), shape.Display());

  // Wrappers around a non-I/O error stay in place.
  tensor::Error ctx = tensor::Error::Wrapped("bad json").WithPath("/t.json").Context("tokenizer");
  Error w = Error::from(ctx);
  ASSERT_TRUE(w.is<Error::Tensor>());
  // The outermost kind is still the context wrapper, which shows that the search for an inner I/O
  // error didn't unwrap the stored error.
  EXPECT_EQ(w.get_if<Error::Tensor>()->error.kind(), tensor::Error::Kind::kContext);
  EXPECT_EQ(w.to_string(), "tokenizer: /t.json: bad json");
}

TEST(TalvoError, MessageVariantsBecomePlainTensorMessages) {
  // Holds the variants without a tensor error inside; Io and Tensor have their own conversions,
  // tested above.
  const std::vector<Error> cases = {Error::UnknownVoice{"x", {"a"}}, Error::KvBudgetTooSmall{2, 1},
                                    Error::InvalidInput{"bad"},      Error::not_found("missing"),
                                    Error::unsupported("no"),        Error::invalid_data("junk")};
  for (const Error& e : cases) {
    tensor::Error t = e.into_tensor();
    EXPECT_EQ(t.kind(), tensor::Error::Kind::kMsg) << e;
    EXPECT_EQ(t.Display(), e.to_string());
  }
}

TEST(TalvoError, MovesBetweenThreads) {
  Error e = Error::UnknownVoice{"x", {"a", "b"}};
  std::string seen;
  // The closure owns the error, while seen is shared by reference and so may be read only after
  // the join.
  std::thread t([&seen, moved = std::move(e)] { seen = moved.to_string(); });
  t.join();
  EXPECT_EQ(seen, "no voice 'x' is registered; this model has a, b");
}

}  // namespace
}  // namespace talvo::error
