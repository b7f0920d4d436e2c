/*
 * Pins what callers take for granted about the records and engine interfaces: default option
 * values, enumerator numbers, and finding streaming support by a run-time cast. The stub engines
 * do no work; only their inheritance matters.
 */
#include "engine_records.h"

#include <gtest/gtest.h>

#include "non_streaming_asr_engine.h"
#include "streaming_transcription_engine.h"

namespace vocarin {
namespace {

TEST(EngineRecords, DefaultsAreThoseCallersRelyOn) {
  const InternalTranscribeParams p;
  EXPECT_EQ(p.extra_int_1, 1);
  EXPECT_EQ(p.extra_int_2, 1);
  EXPECT_FALSE(p.extra_optional_int.has_value());
  EXPECT_FALSE(p.init_prompt.has_value());
  EXPECT_FALSE(p.extra_flag_1);
  EXPECT_FALSE(p.include_tokens);
  EXPECT_FALSE(p.extra_flag_2);
  EXPECT_FALSE(p.vad_option.has_value());
  EXPECT_FALSE(InternalTranscribedSegment{}.tokens.has_value());
  // The numbers themselves are fixed here, so reordering the enumerators fails the test.
  EXPECT_EQ(static_cast<int32_t>(FinishMode::HardStop), 0);
  EXPECT_EQ(static_cast<int32_t>(FinishMode::Flush), 1);

  const std::string message = "failure text";
  const Result r(-1, message);
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.message, message);

  // The byte C3 opens a two-byte UTF-8 sequence, so this piece ends in the middle of a character
  // and must still come back byte for byte.
  const StreamingTranscriptionCallbackData piece{std::string("h\xC3")};
  EXPECT_EQ(piece.data.index(), 0u);
  EXPECT_EQ(std::get<0>(piece.data), "h\xC3");
}

class OfflineOnly : public NonStreamingAsrEngine {
 public:
  Result load(const LoadParams&) override { return Result(0, ""); }
  Result transcribe(const InternalAudioData&, const InternalTranscribeParams&,
                    InternalSegmentCallback, TranscriptionProgressCallback) override {
    return Result(0, "");
  }
  void cancelTranscription() override {}
};

// One engine object is reached through both interfaces by a run-time cast, as the pipeline
// finds native streaming.
class BothEngines final : public OfflineOnly, public StreamingTranscriptionEngine {
 public:
  std::unique_ptr<StreamingTranscriptionSession> createStreamingTranscriptionSession(
      StreamingTranscriptionSessionConfig, StreamingTranscriptionCallback) override {
    return nullptr;
  }
};

TEST(EngineInterfaces, StreamingIsFoundByCrossCast) {
  // Both pointers have the offline interface as static type, so the cast must find the sibling
  // base from the object itself. For an engine without that base, a pointer cast gives null and
  // does not throw.
  std::unique_ptr<NonStreamingAsrEngine> both = std::make_unique<BothEngines>();
  std::unique_ptr<NonStreamingAsrEngine> offline = std::make_unique<OfflineOnly>();
  EXPECT_NE(dynamic_cast<StreamingTranscriptionEngine*>(both.get()), nullptr);
  EXPECT_EQ(dynamic_cast<StreamingTranscriptionEngine*>(offline.get()), nullptr);
}

}  // namespace
}  // namespace vocarin
