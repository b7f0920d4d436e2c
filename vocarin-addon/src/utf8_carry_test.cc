// Text cut into pieces anywhere reaches JavaScript as if it had come whole: each delivered
// piece, converted on its own as the host converts strings (an invalid sequence becomes
// U+FFFD), reads the same as the whole text converted at once.
#include "utf8_carry.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <variant>
#include <vector>

#include "base/utf8.h"

namespace vocarin_addon {
namespace {

using vocarin::FullStreamResult;
using vocarin::IncrementalStreamResult;
using vocarin::StreamError;
using vocarin::StreamResult;
using vocarin::TranscribedSegment;

TEST(UnfinishedUtf8Tail, CountsOnlyBytesThatCanStillBecomeACharacter) {
  struct Case {
    std::string text;
    size_t tail;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"abc", 0},
      {"caf\xc3", 1},
      {"caf\xc3\xa9", 0},
      {"\xe6", 1},
      {"\xe6\x97", 2},
      {"\xe6\x97\xa5", 0},
      {"\xf0\x9f\x8e", 3},
      {"\xf0\x9f\x8e\xa4", 0},
      {"\xc3\xa9\xe2\x80", 2},
      {"\xe0\x80", 0},      // an overlong form can never finish
      {"\xe0\xa0", 2},      // the shortest three-byte form
      {"\xed\xa0", 0},      // a surrogate
      {"\xf4\x90", 0},      // past U+10FFFF
      {"\xf4\x8f\xbf", 3},  // U+10FFFF, unfinished
      {"\xc0", 0},
      {"\xf5", 0},
      {"a\x80", 0},
      {"\xbf\xbf\xbf", 0},
      {"\xc3\xa9\xa9", 0},  // one continuation too many
  };
  for (const Case& c : cases) EXPECT_EQ(UnfinishedUtf8Tail(c.text), c.tail) << c.text;
}

// Texts of characters of one to four bytes, with and without invalid bytes, one ending on an
// unfinished character.
const std::vector<std::string> kTexts = {
    "caf\xc3\xa9 \xc3\xbc"
    "ber na\xc3\xafve \xe2\x80\x93 \xe6\x97\xa5\xe6\x9c\xac. \xf0\x9f\x8e\xa4",
    "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xf0\x9f\x98\x80\xf0\x9f\x98\x81",
    "bad \xc3 then \xe2\x80 and \xff, \xed\xa0\x80 and \xe0\x80\x80 ok \xc3\xa9",
    "ends unfinished \xe6\x97",
};

// Cuts of `text`: every single byte, and seeded random piece lengths of 1 to 5 bytes.
std::vector<std::vector<std::string>> Cuts(const std::string& text) {
  std::vector<std::vector<std::string>> cuts(1);
  for (char c : text) cuts[0].push_back(std::string(1, c));
  std::mt19937 random(static_cast<uint32_t>(text.size()));
  std::uniform_int_distribution<size_t> length(1, 5);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string>& pieces = cuts.emplace_back();
    for (size_t at = 0; at < text.size();) {
      const size_t n = std::min(length(random), text.size() - at);
      pieces.push_back(text.substr(at, n));
      at += n;
    }
  }
  return cuts;
}

TEST(StreamTextCarry, IncrementalPiecesReadLikeTheWholeText) {
  for (const std::string& text : kTexts) {
    for (const std::vector<std::string>& pieces : Cuts(text)) {
      StreamTextCarry carry;
      std::string committed_bytes, shown, so_far;
      std::vector<StreamResult> delivered;
      for (const std::string& piece : pieces) {
        // The speculative text is the rest of the text: it follows what was committed.
        so_far += piece;
        const std::string rest = text.substr(so_far.size());
        for (StreamResult& r : carry.Pass(IncrementalStreamResult{piece, rest, {}})) {
          delivered.push_back(std::move(r));
        }
        const auto& last = std::get<IncrementalStreamResult>(delivered.back());
        shown += base::Utf8Lossy(last.incremental_transcript);
        committed_bytes += last.incremental_transcript;
        // What the host shows now, committed text and guess, is the whole text (less an
        // unfinished last character).
        EXPECT_EQ(shown + base::Utf8Lossy(last.speculative_transcript),
                  base::Utf8Lossy(text.substr(0, text.size() - UnfinishedUtf8Tail(text))));
      }
      for (StreamResult& r : carry.Finish()) {
        const auto& rest = std::get<IncrementalStreamResult>(r);
        EXPECT_EQ(rest.speculative_transcript, "");
        EXPECT_FALSE(rest.live_metrics.last_processed_timestamp_ms.has_value());
        shown += base::Utf8Lossy(rest.incremental_transcript);
        committed_bytes += rest.incremental_transcript;
      }
      EXPECT_EQ(committed_bytes, text);
      EXPECT_EQ(shown, base::Utf8Lossy(text)) << text;
      EXPECT_TRUE(carry.Finish().empty());
    }
  }
}

// While committed bytes wait for the rest of their character, the speculative text shows them
// in front of its own; its own unfinished end is left out, as the next guess brings it again.
TEST(StreamTextCarry, SpeculativeTextFollowsTheHeldBytesAndDropsItsUnfinishedEnd) {
  StreamTextCarry carry;
  auto pass = [&](std::string committed, std::string speculative) {
    std::vector<StreamResult> out =
        carry.Pass(IncrementalStreamResult{std::move(committed), std::move(speculative), {}});
    EXPECT_EQ(out.size(), 1u);
    return std::get<IncrementalStreamResult>(out.front());
  };
  IncrementalStreamResult r = pass("caf\xc3", "\xa9 \xe6\x97");
  EXPECT_EQ(r.incremental_transcript, "caf");
  EXPECT_EQ(r.speculative_transcript, "\xc3\xa9 ");
  r = pass("\xa9 \xe6", "");
  EXPECT_EQ(r.incremental_transcript, "\xc3\xa9 ");
  EXPECT_EQ(r.speculative_transcript, "");  // a lone lead byte is nothing to show yet
  r = pass("\x97\xa5", "\xe6\x9c");
  EXPECT_EQ(r.incremental_transcript, "\xe6\x97\xa5");
  EXPECT_EQ(r.speculative_transcript, "");
  EXPECT_TRUE(carry.Finish().empty());
}

// Full transcripts replace each other: each goes without an unfinished end, and at the end of
// the stream the last one is repeated whole if its end was held back.
TEST(StreamTextCarry, FullTranscriptsGoWithoutAnUnfinishedEnd) {
  for (const std::string& text : kTexts) {
    for (const std::vector<std::string>& pieces : Cuts(text)) {
      StreamTextCarry carry;
      std::string so_far, last_shown;
      for (const std::string& piece : pieces) {
        so_far += piece;
        std::vector<StreamResult> out = carry.Pass(FullStreamResult{so_far, {}});
        ASSERT_EQ(out.size(), 1u);
        const std::string& shown = std::get<FullStreamResult>(out.front()).full_transcript;
        EXPECT_EQ(so_far.compare(0, shown.size(), shown), 0);
        EXPECT_EQ(so_far.size() - shown.size(), UnfinishedUtf8Tail(so_far));
        last_shown = shown;
      }
      for (StreamResult& r : carry.Finish()) {
        last_shown = std::get<FullStreamResult>(r).full_transcript;
      }
      EXPECT_EQ(last_shown, text);
    }
  }
}

// The error ends the stream's text: what was held goes out before it.
TEST(StreamTextCarry, AnErrorComesAfterTheHeldBytes) {
  StreamTextCarry carry;
  ASSERT_EQ(carry.Pass(IncrementalStreamResult{"na\xc3", "", {}}).size(), 1u);
  std::vector<StreamResult> out = carry.Pass(StreamError{"model failed"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::get<IncrementalStreamResult>(out[0]).incremental_transcript, "\xc3");
  EXPECT_EQ(std::get<StreamError>(out[1]).error_message, "model failed");
  EXPECT_TRUE(carry.Finish().empty());
}

TEST(SegmentTextCarry, SegmentsReadLikeTheWholeText) {
  for (const std::string& text : kTexts) {
    for (const std::vector<std::string>& pieces : Cuts(text)) {
      SegmentTextCarry carry;
      std::vector<TranscribedSegment> delivered;
      int64_t start = 0;
      for (const std::string& piece : pieces) {
        const std::vector<TranscribedSegment> now = carry.Pass({piece, start, start + 80});
        delivered.insert(delivered.end(), now.begin(), now.end());
        start += 80;
      }
      if (auto s = carry.Finish()) delivered.push_back(*s);
      ASSERT_EQ(delivered.size(), pieces.size());
      std::string bytes, shown;
      for (size_t i = 0; i < delivered.size(); ++i) {
        EXPECT_EQ(delivered[i].start_time_ms, static_cast<int64_t>(i) * 80);
        bytes += delivered[i].text;
        shown += base::Utf8Lossy(delivered[i].text);
      }
      EXPECT_EQ(bytes, text);
      EXPECT_EQ(shown, base::Utf8Lossy(text)) << text;
    }
  }
}

// A segment goes out as it comes unless its last character is cut; then it waits for the next,
// which takes the cut character's bytes.
TEST(SegmentTextCarry, OnlyASegmentEndingInACutCharacterWaits) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::vector<std::string>> delivered_at_each_pass;  // and at the finish, last
  };
  const std::vector<Case> cases = {
      {"whole characters",
       {"caf\xc3\xa9", " \xe6\x97\xa5", "!"},
       {{"caf\xc3\xa9"}, {" \xe6\x97\xa5"}, {"!"}, {}}},
      {"a cut character", {"caf\xc3", "\xa9 x", "y"}, {{}, {"caf", "\xc3\xa9 x"}, {"y"}, {}}},
      {"cut twice running", {"\xe6", "\x97", "\xa5."}, {{}, {""}, {"", "\xe6\x97\xa5."}, {}}},
      {"cut at the end", {"a", "b\xf0\x9f"}, {{"a"}, {}, {"b\xf0\x9f"}}},
  };
  for (const Case& c : cases) {
    SegmentTextCarry carry;
    std::vector<std::vector<std::string>> delivered;
    for (const std::string& piece : c.pieces) {
      std::vector<std::string>& now = delivered.emplace_back();
      for (const TranscribedSegment& s : carry.Pass({piece, 0, 0})) now.push_back(s.text);
    }
    std::vector<std::string>& last = delivered.emplace_back();
    if (auto s = carry.Finish()) last.push_back(s->text);
    EXPECT_EQ(delivered, c.delivered_at_each_pass) << c.name;
  }
}

}  // namespace
}  // namespace vocarin_addon
