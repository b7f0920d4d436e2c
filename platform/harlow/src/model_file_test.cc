/*
 * Checks the model file parser on literal JSON: one complete file whose values must arrive in the
 * right fields, then a list of files that each break one rule and must be refused with a reason.
 */
#include "model_file.h"

#include <gtest/gtest.h>

namespace harlow {
namespace {

TEST(StandInModel, ReadsEveryField) {
  StandInModel model;
  std::string error;
  ASSERT_TRUE(ParseStandInModel(R"({"harlow_standin_model": 1, "kind": "embedding", "dim": 8,
      "family": "f", "vocab": ["ab"], "metadata": {"k": "v"}, "load_steps": 2,
      "faults": {"upload": "c_string"}})",
                                model, error))
      << error;
  EXPECT_EQ(model.kind, "embedding");
  EXPECT_EQ(model.dim, 8);
  EXPECT_EQ(model.metadata.at("k"), "v");
  EXPECT_EQ(model.upload_fault, FaultKind::kCString);
  // The marker gives 256, "ab" matches the first extra piece and gives 258, and the remaining "c"
  // falls back to its byte value.
  EXPECT_EQ(model.tokenizer.Encode("abc", true), (std::vector<std::int32_t>{256, 258, 'c'}));
}

TEST(StandInModel, RefusesWhatItCannotUse) {
  // In the last case the root object opens at depth 0 and the ninth array at depth 9, past the
  // limit of 8.
  const std::vector<const char*> cases = {
      R"({"kind": "main"})",
      R"({"harlow_standin_model": 1, "kind": "other"})",
      R"({"harlow_standin_model": 1, "kind": "main", "load_steps": 0})",
      R"({"harlow_standin_model": 1, "kind": "main", "vocab": ["a"]})",
      R"({"harlow_standin_model": 1, "kind": "main", "metadata": {"k": 1}})",
      R"({"harlow_standin_model": 1, "kind": "main", "faults": {"predict": "boom"}})",
      R"({"harlow_standin_model": 1, "kind": "main", "x": [[[[[[[[[[1]]]]]]]]]]})",
  };
  for (const char* text : cases) {
    // A new model for each case, so fields left by one refusal cannot help the next text.
    StandInModel model;
    std::string error;
    EXPECT_FALSE(ParseStandInModel(text, model, error)) << text;
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace harlow
