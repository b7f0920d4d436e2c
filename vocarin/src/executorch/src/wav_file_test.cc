/*
 * Checks the WAV file reader end to end by writing small byte images to a scratch directory,
 * parsing them and comparing code, message, samples and rate. Most images come from the WavBytes
 * builder, which can also produce broken chunks, while the last test reads prepared files from the
 * test data directory. Messages are compared in full, so changing any wording in the reader, or
 * the order of its checks, shows up here.
 */
#include "wav_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "wav_test_util.h"

namespace vocarin {
namespace {

using testing::WavBytes;
namespace fs = std::filesystem;

const std::string kData = VOCARIN_TESTDATA;

class WavFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time from sharing, and deleting,
    // each other's directory.
    dir_ = fs::temp_directory_path() / ("vocarin_wav_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  // Runs even after a failed ASSERT, so FIFOs and large sparse files do not stay behind.
  void TearDown() override { fs::remove_all(dir_); }

  ParsedWavFile Parse(const std::vector<uint8_t>& bytes) {
    const auto path = dir_ / "in.wav";
    // The stream is a temporary destroyed at the end of this statement, which flushes and closes
    // the file before it is parsed. Each call overwrites the same file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return parseWavFile(path.string());
  }

  fs::path dir_;
};

// Each row breaks one rule, or several where the order of checks matters: stereo at 44.1 kHz must
// be reported for its rate, not its channels.
TEST_F(WavFileTest, ReportsEachFaultWithItsMessage) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  // Returns a builder by value, so each case extends its own copy and no chunks leak from one row
  // to the next.
  const auto mono16 = [] { return WavBytes().fmt(1, 1, 16000, 16); };
  const std::vector<uint8_t> riff_only = WavBytes().bytes();
  // One byte short of the 12-byte minimum, while `riff_only` sits exactly on it and fails later,
  // in the chunk walk.
  const std::vector<uint8_t> eleven(riff_only.begin(), riff_only.end() - 1);
  const std::vector<Case> cases = {
      {"empty file", {}, "Invalid WAV file: too small"},
      {"11 bytes", eleven, "Invalid WAV file: too small"},
      {"not RIFF", WavBytes("RIFX").fmt(1, 1, 16000, 16).pcm16({1}).bytes(),
       "Invalid WAV file: missing RIFF header"},
      {"not WAVE", WavBytes("RIFF", "AVI ").fmt(1, 1, 16000, 16).pcm16({1}).bytes(),
       "Invalid WAV file: missing WAVE header"},
      {"RIFF header only", riff_only, "Invalid WAV file: missing fmt chunk"},
      {"data only", WavBytes().pcm16({1, 2}).bytes(), "Invalid WAV file: missing fmt chunk"},
      {"fmt only", mono16().bytes(), "Invalid WAV file: missing data chunk"},
      {"truncated chunk header",
       [&] {
         // The image is 36 bytes (12 header, 8 chunk header, 16 fmt) and grows to 41. A full chunk
         // header would need 44, so the reader sees the end of the file and not a data chunk.
         auto b = mono16().bytes();
         b.insert(b.end(), {'d', 'a', 't', 'a', 2});
         return b;
       }(),
       "Invalid WAV file: missing data chunk"},
      {"chunk past the end", mono16().chunkWithSize("data", 100, {1, 2, 3, 4}).bytes(),
       "Invalid WAV file: chunk exceeds file length (chunk data)"},
      {"LIST past the end", WavBytes().chunkWithSize("LIST", 9, {1}).bytes(),
       "Invalid WAV file: chunk exceeds file length (chunk LIST)"},
      {"fmt of 14 bytes", WavBytes().fmt(1, 1, 16000, 16, 14).pcm16({1}).bytes(),
       "Invalid WAV file: fmt chunk too small"},
      // The pad byte is checked before the walk ends, even with both chunks seen.
      {"odd data without pad", mono16().chunk("data", {1, 2, 3}, false).bytes(),
       "Invalid WAV file: chunk padding exceeds file length"},
      {"stereo at 44.1 kHz", WavBytes().fmt(1, 2, 44100, 16).pcm16({1, 2}).bytes(),
       "Invalid sample rate: expected 16000 Hz, got 44100"},
      {"rate past int32", WavBytes().fmt(1, 1, 4294967295u, 16).pcm16({1}).bytes(),
       "Invalid sample rate: expected 16000 Hz, got 4294967295"},
      {"stereo at 16 kHz", WavBytes().fmt(1, 2, 16000, 16).pcm16({1, 2}).bytes(),
       "Invalid channel count: expected 1 (mono), got 2"},
      {"64-bit float", WavBytes().fmt(3, 1, 16000, 64).chunk("data", {}).bytes(),
       "Invalid bit depth for IEEE float: expected 32-bit, got 64"},
      {"32-bit PCM", WavBytes().fmt(1, 1, 16000, 32).pcm32({1}).bytes(),
       "Invalid bit depth for PCM: expected 16-bit, got 32"},
      {"24-bit PCM", WavBytes().fmt(1, 1, 16000, 24).chunk("data", {1, 2, 3}).bytes(),
       "Invalid bit depth for PCM: expected 16-bit, got 24"},
      {"extensible", WavBytes().fmt(65534, 1, 16000, 16, 40).pcm16({1}).bytes(),
       "Unsupported audio format: expected PCM (1) or IEEE float (3), got 65534"},
      {"3-byte 16-bit data", mono16().chunk("data", {1, 2, 3}).bytes(),
       "Invalid PCM data size: expected multiple of 2 bytes, got 3"},
      {"6-byte float data",
       WavBytes().fmt(3, 1, 16000, 32).chunk("data", {1, 2, 3, 4, 5, 6}).bytes(),
       "Invalid PCM data size: expected multiple of 4 bytes, got 6"},
      {"empty 16-bit data", mono16().chunk("data", {}).bytes(),
       "Invalid WAV file: no PCM samples in data chunk"},
      {"empty float data", WavBytes().fmt(3, 1, 16000, 32).chunk("data", {}).bytes(),
       "Invalid WAV file: no PCM samples in data chunk"},
  };
  // Besides the message, every failure must leave no samples and a zero rate, so a caller cannot
  // mistake partial output for audio.
  for (const auto& c : cases) {
    const ParsedWavFile r = Parse(c.bytes);
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    EXPECT_TRUE(r.samples.empty()) << c.name;
    EXPECT_EQ(r.sample_rate, 0) << c.name;
  }
}

// Paths that are not regular files are refused before anything can block (a FIFO has no
// writer), naming the file; a path holding a NUL is not cut short to another file.
TEST_F(WavFileTest, RefusesWhatIsNotARegularFile) {
  const std::string fifo = (dir_ / "fifo.wav").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A valid file whose name is the prefix of the NUL case below: a reader that cut the path at the
  // NUL would open it and succeed.
  const std::string good = (dir_ / "good.wav").string();
  const auto bytes = WavBytes().fmt(1, 1, 16000, 16).pcm16({1, 2}).bytes();
  std::ofstream(good, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::string sparse = (dir_ / "sparse.wav").string();
  std::ofstream(sparse).close();
  // One byte over the 1 GiB limit. Extending by resize writes no data, so on file systems with
  // sparse files this costs almost no disk space.
  fs::resize_file(sparse, (std::uintmax_t{1} << 30) + 1);
  struct Case {
    std::string path;
    std::string message;
  };
  // The explicit length 5 keeps the leading NUL in the suffix; built from a plain C string, it
  // would be empty and the row would name the good file.
  const std::vector<Case> cases = {
      {fifo, "Invalid WAV file: " + fifo + " is a FIFO, not a regular file"},
      {"/dev/zero", "Invalid WAV file: /dev/zero is a character device, not a regular file"},
      {dir_.string(), "Invalid WAV file: " + dir_.string() + " is a directory, not a regular file"},
      {sparse, "Invalid WAV file: " + sparse + " is larger than 1073741824 bytes"},
      {good + std::string("\0.txt", 5),
       "Invalid WAV file: " + good + std::string("\0.txt", 5) + " path contains a NUL character"},
  };
  for (const Case& c : cases) {
    // Calls the reader directly, because Parse would write a regular file of its own.
    const ParsedWavFile r = parseWavFile(c.path);
    EXPECT_EQ(r.code, 1) << c.path;
    EXPECT_EQ(r.message, c.message) << c.path;
  }
  // Shows that the good file itself parses, so the NUL row was refused for its path and not for
  // its content.
  EXPECT_EQ(parseWavFile(good).code, 0);
}

// Absence is a system error, so it takes the "Failed to open" message, unlike the refused file
// types above.
TEST_F(WavFileTest, MissingFileIsNamed) {
  const std::string path = (dir_ / "absent.wav").string();
  const ParsedWavFile r = parseWavFile(path);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.message, "Failed to open WAV file: " + path);
}

// Covers both ends of the range, zero and the smallest step: 32767 / 32768 is 0.999969482421875
// and -1 / 32768 is -3.0517578125e-05. Exact equality is right because scaling by a power of two
// does not round.
TEST_F(WavFileTest, ScalesSixteenBitSamplesByPowerOfTwo) {
  const ParsedWavFile r =
      Parse(WavBytes().fmt(1, 1, 16000, 16).pcm16({32767, -32768, 16384, 0, -1}).bytes());
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(r.sample_rate, 16000);
  EXPECT_EQ(r.samples,
            (std::vector<float>{0.999969482421875f, -1.0f, 0.5f, 0.0f, -3.0517578125e-05f}));
}

// The rows include one with usable samples before a NaN, so checking just the first sample would
// not pass.
TEST_F(WavFileTest, RefusesSamplesNoRecordingHolds) {
  for (const testing::HostileSamples& row : testing::hostileSampleRows()) {
    const ParsedWavFile r = Parse(WavBytes().fmt(3, 1, 16000, 32).float32(row.samples).bytes());
    EXPECT_EQ(r.code, 1) << row.name;
    EXPECT_EQ(r.message, "Invalid WAV file: " + row.reason) << row.name;
    EXPECT_TRUE(r.samples.empty()) << row.name;
    EXPECT_EQ(r.sample_rate, 0) << row.name;
  }
  // The magnitude limit is inclusive: 2147483648 is accepted, and values beyond 1.0 come back
  // unscaled and unclipped.
  const std::vector<float> loud = {2147483648.0f, -1.5f};
  const ParsedWavFile r = Parse(WavBytes().fmt(3, 1, 16000, 32).float32(loud).bytes());
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(r.samples, loud);
}

TEST_F(WavFileTest, KeepsTheLastDataChunkAndSkipsPadBytes) {
  // Two data chunks before fmt: the second one counts. The odd LIST chunk keeps its pad byte.
  const ParsedWavFile r = Parse(WavBytes()
                                    .chunk("LIST", {'a', 'b', 'c'})
                                    .pcm16({32767})
                                    .pcm16({16384, -16384})
                                    .fmt(1, 1, 16000, 16)
                                    .bytes());
  ASSERT_EQ(r.code, 0) << r.message;
  // 16384 / 32768 gives 0.5. A sample near 1.0 here would mean the first data chunk was used or
  // joined to the second.
  EXPECT_EQ(r.samples, (std::vector<float>{0.5f, -0.5f}));
  // An 18-byte fmt chunk and a fact chunk, as float files carry them.
  const ParsedWavFile f = Parse(
      WavBytes().fmt(3, 1, 16000, 32, 18).chunk("fact", {1, 0, 0, 0}).float32({-0.75f}).bytes());
  ASSERT_EQ(f.code, 0) << f.message;
  EXPECT_EQ(f.samples, std::vector<float>{-0.75f});
}

TEST_F(WavFileTest, DecodesRealFilesExactlyAsSoxDoes) {
  for (const char* name : {"sox_pcm16", "py_pcm16", "sox_float32"}) {
    const std::vector<float> want = testing::readFloatFile(kData + "/" + name + ".f32");
    // readFloatFile yields an empty vector for a file it cannot open, so a missing reference fails
    // here with its name.
    ASSERT_FALSE(want.empty()) << name;
    const ParsedWavFile r = parseWavFile(kData + "/" + name + ".wav");
    ASSERT_EQ(r.code, 0) << name << ": " << r.message;
    // Must stop the test on a mismatch, since the loop indexes both vectors by the reference's
    // length.
    ASSERT_EQ(r.samples.size(), want.size()) << name;
    for (size_t i = 0; i < want.size(); ++i) {
      // Exact for 16-bit; sox's float path goes through 32-bit integers.
      ASSERT_NEAR(r.samples[i], want[i], 1e-9) << name << " sample " << i;
    }
  }
  struct Case {
    const char* file;
    std::string message;
  };
  // Well-formed files the reader still refuses, confirming that the messages from the built images
  // also hold for files written by other tools.
  const std::vector<Case> refused = {
      {"sox_extensible", "Unsupported audio format: expected PCM (1) or IEEE float (3), got 65534"},
      {"sox_stereo_44k", "Invalid sample rate: expected 16000 Hz, got 44100"},
      {"py_pcm32", "Invalid bit depth for PCM: expected 16-bit, got 32"},
  };
  for (const auto& c : refused) {
    const ParsedWavFile r = parseWavFile(kData + "/" + c.file + ".wav");
    EXPECT_EQ(r.code, 1) << c.file;
    EXPECT_EQ(r.message, c.message) << c.file;
  }
}

}  // namespace
}  // namespace vocarin
