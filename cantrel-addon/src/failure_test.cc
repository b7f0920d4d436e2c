/*
 * Pins the exact text and code that callers see for each failure kind, by running one table of
 * cases through failure(), and checks missing_field() separately because its code differs.
 */
#include "failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace cantrel_addon {
namespace {

TEST(Failure, GivesEachKindItsTextWithTheGenericCode) {
  struct Case {
    std::string name;
    Failure failure;
    std::string message;
  };
  // The errno rows depend on the C library's English wording and on ENOENT being 2 and EACCES 13.
  // The row with os_error 0 shows that the message then passes through with no suffix.
  const std::vector<Case> cases = {
      {"fixed text", FixedFailure{msg::kEngineBusy}, "Engine is busy"},
      {"broken lock", PoisonedLock{}, "poisoned lock: another task failed inside"},
      {"missing file", IoFailure::FromErrno(ENOENT), "No such file or directory (os error 2)"},
      {"denied", IoFailure::FromErrno(EACCES), "Permission denied (os error 13)"},
      {"non-system I/O", IoFailure{0, "stream did not contain valid UTF-8"},
       "stream did not contain valid UTF-8"},
      {"JSON", json::Error{"missing field `voices`", {12, 1}},
       "missing field `voices` at line 12 column 1"},
      {"synthesiser", talvo::error::Error::unsupported("no such voice"), "no such voice"},
      {"tensor library", tensor::Error::Msg("tokenizer.json: bad model"),
       "tokenizer.json: bad model"},
      {"task", TaskFailure{"blocking task panicked: boom"}, "blocking task panicked: boom"},
  };
  for (const Case& c : cases) {
    // The whole record is compared, so a wrong code fails as well as a wrong message; the name
    // identifies the row.
    EXPECT_EQ(failure(c.failure), (ErrorRecord{c.message, "GenericFailure"})) << c.name;
  }
}

TEST(Failure, NamesAMissingOptionWithTheInvalidArgCode) {
  EXPECT_EQ(missing_field("text"), (ErrorRecord{"Missing field `text`", "InvalidArg"}));
}

}  // namespace
}  // namespace cantrel_addon
