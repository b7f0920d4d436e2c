/*
 * Checks the conversion of request audio into float samples: the message of each refusal, the
 * scale of each sample format, the walk over WAV chunks, payloads at odd addresses, and real files
 * against what sox decodes. Most inputs are built in memory with WavBytes, chunk by chunk, and go
 * through Convert; raw PCM views are passed to the converter directly. Where a refusal is
 * expected, the output vector usually starts with old samples, so finding it empty shows that the
 * converter cleared it.
 */
#include "audio_input.h"

#include <gtest/gtest.h>

#include "wav_test_util.h"

namespace vocarin {
namespace {

using testing::readFileBytes;
using testing::readFloatFile;
using testing::WavBytes;

const std::string kData = VOCARIN_TESTDATA;

// The view only borrows `bytes`, so a temporary built in the call expression is enough: it lives
// until the call has returned.
Result Convert(const std::vector<uint8_t>& bytes, std::vector<float>& out) {
  return convertInternalAudioDataToExecutorchAudioData(
      NonOwningEncodedAudioData{bytes.data(), bytes.size()}, out);
}

TEST(AudioConverter, ReportsEachFaultWithItsMessage) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  // Each call returns a new builder that already holds a valid fmt chunk, so a row adds only the
  // chunk it wants to get wrong.
  const auto mono16 = [] { return WavBytes().fmt(1, 1, 16000, 16); };
  // A builder without chunks yields the bare 12-byte RIFF/WAVE header. Dropping one byte gives the
  // longest buffer refused as too small, while the full 12 bytes pass that check and fail later
  // for want of a fmt chunk.
  std::vector<uint8_t> riff_only = WavBytes().bytes();
  std::vector<uint8_t> eleven = riff_only;
  eleven.pop_back();
  // Rows with more than one fault also fix the order of the checks. The bare header lacks both fmt
  // and data and reports fmt; the stereo 44.1 kHz row reports its channels, not its rate; the
  // A-law row has 8-bit samples but reports its format. Reordering the checks in the converter
  // changes these messages.
  const std::vector<Case> cases = {
      {"11 bytes", eleven, "Invalid WAV buffer: too small"},
      {"RIFF header only", riff_only, "Invalid WAV buffer: missing fmt chunk"},
      {"not RIFF", WavBytes("RIFX").fmt(1, 1, 16000, 16).pcm16({1}).bytes(),
       "Unsupported encoded audio: expected WAV (RIFF/WAVE)"},
      {"not WAVE", WavBytes("RIFF", "AVI ").fmt(1, 1, 16000, 16).pcm16({1}).bytes(),
       "Unsupported encoded audio: expected WAV (RIFF/WAVE)"},
      {"chunk past the end", mono16().chunkWithSize("data", 100, {1, 2, 3, 4}).bytes(),
       "Invalid WAV buffer: chunk exceeds buffer size"},
      {"fmt of 14 bytes", WavBytes().fmt(1, 1, 16000, 16, 14).pcm16({1}).bytes(),
       "Invalid WAV buffer: fmt chunk too small"},
      {"no data chunk", mono16().chunk("LIST", {1, 2}).bytes(),
       "Invalid WAV buffer: missing data chunk"},
      {"data before no fmt", WavBytes().pcm16({1, 2}).bytes(),
       "Invalid WAV buffer: missing fmt chunk"},
      // The odd final chunk has no pad byte: the walk ends without reading past the buffer.
      {"odd last chunk without pad", mono16().chunk("LIST", {1, 2, 3}, false).bytes(),
       "Invalid WAV buffer: missing data chunk"},
      {"stereo at 44.1 kHz", WavBytes().fmt(1, 2, 44100, 16).pcm16({1, 2}).bytes(),
       "Unsupported WAV: expected mono (1 channel), got 2"},
      {"8 kHz", WavBytes().fmt(1, 1, 8000, 16).pcm16({1}).bytes(),
       "Unsupported WAV: expected 16000 Hz, got 8000"},
      {"rate past int32", WavBytes().fmt(1, 1, 4294967295u, 16).pcm16({1}).bytes(),
       "Unsupported WAV: expected 16000 Hz, got 4294967295"},
      {"A-law", WavBytes().fmt(6, 1, 16000, 8).chunk("data", {1, 2}).bytes(),
       "Unsupported WAV: audio format must be PCM (1) or IEEE float (3), got 6"},
      {"extensible", WavBytes().fmt(65534, 1, 16000, 16, 40).pcm16({1}).bytes(),
       "Unsupported WAV: audio format must be PCM (1) or IEEE float (3), got 65534"},
      {"64-bit float", WavBytes().fmt(3, 1, 16000, 64).chunk("data", {}).bytes(),
       "Unsupported WAV: IEEE float requires 32-bit samples, got 64"},
      {"24-bit PCM", WavBytes().fmt(1, 1, 16000, 24).chunk("data", {1, 2, 3}).bytes(),
       "Unsupported WAV: PCM requires 16- or 32-bit samples, got 24"},
      {"8-bit PCM", WavBytes().fmt(1, 1, 16000, 8).chunk("data", {1}).bytes(),
       "Unsupported WAV: PCM requires 16- or 32-bit samples, got 8"},
      {"3-byte 16-bit data", mono16().chunk("data", {1, 2, 3}).bytes(),
       "Invalid WAV buffer: data chunk size is misaligned"},
      {"6-byte float data",
       WavBytes().fmt(3, 1, 16000, 32).chunk("data", {1, 2, 3, 4, 5, 6}).bytes(),
       "Invalid WAV buffer: data chunk size is misaligned"},
  };
  for (const auto& c : cases) {
    // Two leftover samples, so that the emptiness check below fails if a refusal leaves the vector
    // alone.
    std::vector<float> out = {1.f, 2.f};
    const Result r = Convert(c.bytes, out);
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }

  // Emptiness is tried in two forms: a default view with a null pointer, then a real address with
  // size 0. Both give the same message, before anything is said about WAV structure.
  std::vector<float> out = {1.f};
  Result r = convertInternalAudioDataToExecutorchAudioData(NonOwningEncodedAudioData{}, out);
  EXPECT_EQ(r.message, "Empty encoded audio buffer");
  const uint8_t byte = 0;
  r = convertInternalAudioDataToExecutorchAudioData(NonOwningEncodedAudioData{&byte, 0}, out);
  EXPECT_EQ(r.message, "Empty encoded audio buffer");
  EXPECT_TRUE(out.empty());
}

TEST(AudioConverter, RefusesBadPcmBuffers) {
  const std::vector<float> samples(160, 0.25f);
  struct Case {
    const char* name;
    NonOwningPCMAudioData pcm;
    std::string message;
  };
  // Each row breaks one field and keeps the other two valid, so the message can only come from
  // that field.
  const std::vector<Case> cases = {
      {"null data", {nullptr, 160, 16000}, "Invalid PCM audio buffer"},
      {"no samples", {samples.data(), 0, 16000}, "Invalid PCM audio buffer"},
      {"48 kHz", {samples.data(), 160, 48000}, "PCM sample rate must be 16000 Hz"},
  };
  for (const auto& c : cases) {
    std::vector<float> out = {1.f};
    const Result r = convertInternalAudioDataToExecutorchAudioData(c.pcm, out);
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
  // Three old values must be replaced, not extended: the result has to be exactly the 160 input
  // samples.
  std::vector<float> out = {9.f, 9.f, 9.f};
  const Result r = convertInternalAudioDataToExecutorchAudioData(
      NonOwningPCMAudioData{samples.data(), samples.size(), 16000}, out);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(out, samples);
}

// Float samples no recording holds are refused from WAV bytes and from samples alike, and
// nothing is handed on; the bound itself and over-range audio below it pass unchanged.
TEST(AudioConverter, RefusesSamplesNoRecordingHolds) {
  // Each row brings its samples and the expected reason. Both paths must give the same reason and
  // differ only in the prefix that names the kind of buffer.
  for (const testing::HostileSamples& row : testing::hostileSampleRows()) {
    std::vector<float> out = {1.f};
    Result r = Convert(WavBytes().fmt(3, 1, 16000, 32).float32(row.samples).bytes(), out);
    EXPECT_EQ(r.code, 1) << row.name;
    EXPECT_EQ(r.message, "Invalid WAV buffer: " + row.reason) << row.name;
    EXPECT_TRUE(out.empty()) << row.name;
    // Refilled because the WAV call has just emptied it; otherwise the second emptiness check
    // would prove nothing.
    out = {1.f};
    r = convertInternalAudioDataToExecutorchAudioData(
        NonOwningPCMAudioData{row.samples.data(), row.samples.size(), 16000}, out);
    EXPECT_EQ(r.code, 1) << row.name;
    EXPECT_EQ(r.message, "Invalid PCM audio buffer: " + row.reason) << row.name;
    EXPECT_TRUE(out.empty()) << row.name;
  }
  // 2147483648 is 2^31, which a float holds exactly, so these values can be compared for equality
  // after the trip through WAV bytes.
  const std::vector<float> loud = {2147483648.0f, -2147483648.0f, 1.5f, -32768.0f};
  std::vector<float> out;
  // Comparing the message instead of the code makes a failing run print the reason for the
  // refusal.
  ASSERT_EQ(Convert(WavBytes().fmt(3, 1, 16000, 32).float32(loud).bytes(), out).message, "");
  EXPECT_EQ(out, loud);
  ASSERT_EQ(convertInternalAudioDataToExecutorchAudioData(
                NonOwningPCMAudioData{loud.data(), loud.size(), 16000}, out)
                .message,
            "");
  EXPECT_EQ(out, loud);
}

TEST(AudioConverter, ScalesSixteenBitByOneOver32767AndThirtyTwoBitByPowerOfTwo) {
  std::vector<float> out;
  // With the divisor 32767 the most negative sample lands just below -1 (-32768 / 32767 =
  // -1.0000305) and is not clamped. Likewise 16384 gives 0.5000153, not 0.5.
  auto bytes = WavBytes().fmt(1, 1, 16000, 16).pcm16({32767, -32768, 16384, 0, -1}).bytes();
  ASSERT_EQ(Convert(bytes, out).code, 0);
  EXPECT_EQ(out, (std::vector<float>{1.0f, -1.000030517578125f, 0.5000152587890625f, 0.0f,
                                     -3.0518509475997192e-05f}));
  // 2147483647 times 2^-31 is just under 1, closer than a float can show, so it rounds to 1.0; 1
  // << 30 gives exactly 0.5. The minimum is written as a subtraction because 2147483648 does not
  // fit in an int.
  bytes = WavBytes().fmt(1, 1, 16000, 32).pcm32({2147483647, -2147483647 - 1, 1 << 30}).bytes();
  ASSERT_EQ(Convert(bytes, out).code, 0);
  EXPECT_EQ(out, (std::vector<float>{1.0f, -1.0f, 0.5f}));
  // Float data is neither scaled nor clamped: -2.5 stays out of range and 1e-30 is not flushed to
  // zero.
  bytes = WavBytes().fmt(3, 1, 16000, 32).float32({0.125f, -2.5f, 1e-30f}).bytes();
  ASSERT_EQ(Convert(bytes, out).code, 0);
  EXPECT_EQ(out, (std::vector<float>{0.125f, -2.5f, 1e-30f}));
}

TEST(AudioConverter, WalksOddChunksAndKeepsTheFirstDataChunk) {
  std::vector<float> out;
  // An odd LIST chunk (with its pad byte) before fmt, then two data chunks: the first counts.
  auto bytes = WavBytes()
                   .chunk("LIST", {'I', 'N', 'F'})
                   .fmt(1, 1, 16000, 16)
                   .pcm16({16384})
                   .pcm16({-16384, 0})
                   .bytes();
  ASSERT_EQ(Convert(bytes, out).message, "");
  // One sample, 16384 / 32767, shows that the first data chunk was used: the second would give two
  // samples, and both joined would give three.
  EXPECT_EQ(out, std::vector<float>{0.5000152587890625f});
  // Two data chunks before fmt: still the first.
  bytes = WavBytes().pcm16({32767}).pcm16({0, 0}).fmt(1, 1, 16000, 16).bytes();
  ASSERT_EQ(Convert(bytes, out).code, 0);
  EXPECT_EQ(out, std::vector<float>{1.0f});
  // A later fmt chunk replaces an earlier one as long as data has not been seen.
  bytes = WavBytes().fmt(1, 2, 8000, 8).fmt(3, 1, 16000, 32).float32({0.75f}).bytes();
  // The first fmt chunk (stereo, 8 kHz, 8-bit) would be refused on its own, so success also shows
  // that a format is judged after the walk has settled on one, not as each chunk is read.
  ASSERT_EQ(Convert(bytes, out).code, 0);
  EXPECT_EQ(out, std::vector<float>{0.75f});
}

// A data chunk that is present but holds no bytes is a success with no samples, unlike a missing
// data chunk or a buffer of size 0, which are both refused.
TEST(AudioConverter, EmptyDataChunkGivesNoSamples) {
  std::vector<float> out = {1.f};
  const auto bytes = WavBytes().fmt(1, 1, 16000, 16).chunk("data", {}).bytes();
  const Result r = Convert(bytes, out);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.message, "");
  EXPECT_TRUE(out.empty());
}

// Samples are read wherever the payload lies, whatever its alignment.
TEST(AudioConverter, ReadsPayloadsAtAnyAlignment) {
  const auto wav = WavBytes().fmt(3, 1, 16000, 32).float32({0.5f, -0.25f, 0.125f}).bytes();
  // Four consecutive shifts put the 4-byte samples at each possible offset from a float boundary,
  // wherever the vector's storage begins. A converter that read through a cast float pointer would
  // depend on that offset.
  for (size_t shift = 0; shift < 4; ++shift) {
    std::vector<uint8_t> storage(shift + wav.size());
    std::memcpy(storage.data() + shift, wav.data(), wav.size());
    std::vector<float> out;
    const Result r = convertInternalAudioDataToExecutorchAudioData(
        NonOwningEncodedAudioData{storage.data() + shift, wav.size()}, out);
    ASSERT_EQ(r.code, 0) << shift;
    EXPECT_EQ(out, (std::vector<float>{0.5f, -0.25f, 0.125f})) << "shift " << shift;
  }
}

// Files made by sox and Python's wave decode as sox decodes them; 16-bit ones differ only by
// the 32768/32767 ratio of the two scales.
TEST(AudioConverter, DecodesRealFilesAsSoxDoes) {
  struct Case {
    const char* name;
    // For the 16-bit files sox divides by 32768 and this converter by 32767: a sample of 16384 is
    // 0.5 in the reference and 0.5 * 32768 / 32767 = 0.5000153 here.
    double ratio;      // ours / sox's
    double tolerance;  // absolute
  };
  const std::vector<Case> cases = {
      {"sox_pcm16", 32768.0 / 32767.0, 1e-7},
      {"py_pcm16", 32768.0 / 32767.0, 1e-7},
      {"sox_float32", 1.0, 1e-9},  // sox goes through 32-bit integers internally
      {"py_pcm32", 1.0, 6e-8},     // sox rounds 32-bit samples to within a float step of 1.0
  };
  for (const auto& c : cases) {
    const auto bytes = readFileBytes(kData + "/" + c.name + ".wav");
    const auto want = readFloatFile(kData + "/" + c.name + ".f32");
    // An empty reference would match an empty output in size, and the loop would then compare
    // nothing.
    ASSERT_FALSE(want.empty()) << c.name;
    std::vector<float> out;
    const Result r = Convert(bytes, out);
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.message;
    // Must stop the test on a mismatch, since the loop below indexes `want` by the size of `out`.
    ASSERT_EQ(out.size(), want.size()) << c.name;
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_NEAR(out[i], want[i] * c.ratio, c.tolerance) << c.name << " sample " << i;
    }
  }
  // Files written by a real tool get the same refusals as the built ones above.
  std::vector<float> out;
  EXPECT_EQ(Convert(readFileBytes(kData + "/sox_extensible.wav"), out).message,
            "Unsupported WAV: audio format must be PCM (1) or IEEE float (3), got 65534");
  EXPECT_EQ(Convert(readFileBytes(kData + "/sox_stereo_44k.wav"), out).message,
            "Unsupported WAV: expected mono (1 channel), got 2");
}

}  // namespace
}  // namespace vocarin
