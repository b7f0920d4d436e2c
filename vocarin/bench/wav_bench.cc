// Decoding one minute of mono 16 kHz audio, ours against libsndfile, from memory and from a
// file, for 16-bit PCM and 32-bit float.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio_input.h"
#include "wav_file.h"

namespace {

constexpr int kRate = 16000;
constexpr int kSamples = 60 * kRate;

// Bytes are copied in host order, which matches WAV only on a little-endian machine. Callers name
// T explicitly because it fixes the field's width: deduced from `bits / 8` it would be int, four
// bytes instead of two.
template <typename T>
void Put(std::vector<uint8_t>& out, T v) {
  uint8_t raw[sizeof(T)];
  std::memcpy(raw, &v, sizeof(T));
  out.insert(out.end(), raw, raw + sizeof(T));
}

// The array type admits only ids of four characters plus the terminator, which is not written;
// shorter names need padding, as in "fmt ".
void Tag(std::vector<uint8_t>& out, const char (&id)[5]) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(id[i]));
}

std::vector<uint8_t> MakeWav(bool float32) {
  const uint16_t bits = float32 ? 32 : 16;
  const uint32_t data_size = kSamples * (bits / 8);
  std::vector<uint8_t> w;
  w.reserve(44 + data_size);
  Tag(w, "RIFF");
  // The RIFF size leaves out the first 8 bytes: 1,920,000 bytes of 16-bit data give 1,920,036 here
  // and a file of 1,920,044.
  Put<uint32_t>(w, 36 + data_size);
  Tag(w, "WAVE");
  Tag(w, "fmt ");
  Put<uint32_t>(w, 16);
  Put<uint16_t>(w, float32 ? 3 : 1);
  Put<uint16_t>(w, 1);
  Put<uint32_t>(w, kRate);
  Put<uint32_t>(w, kRate * bits / 8);
  Put<uint16_t>(w, bits / 8);
  Put<uint16_t>(w, bits);
  Tag(w, "data");
  Put<uint32_t>(w, data_size);
  for (int i = 0; i < kSamples; ++i) {
    const float x = 0.5f * std::sin(i * 0.05f);
    if (float32) {
      Put<float>(w, x);
    } else {
      // Half amplitude keeps the product within about 16,383, so the cast cannot overflow; it cuts
      // the fraction toward zero.
      Put<int16_t>(w, static_cast<int16_t>(x * 32767));
    }
  }
  return w;
}

// Both images are built on the first call, whichever is asked for, so callers fetch theirs before
// the timed loop.
const std::vector<uint8_t>& Wav(bool float32) {
  static const std::vector<uint8_t> pcm16 = MakeWav(false);
  static const std::vector<uint8_t> f32 = MakeWav(true);
  return float32 ? f32 : pcm16;
}

const std::string& WavPath(bool float32) {
  static const auto write = [](bool f) {
    const std::string path =
        (std::filesystem::temp_directory_path() /
         ("vocarin_bench_" + std::to_string(::getpid()) + (f ? "_f32.wav" : "_pcm16.wav")))
            .string();
    const auto& bytes = Wav(f);
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is handed out.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  };
  static const std::string pcm16 = write(false);
  static const std::string f32 = write(true);
  return float32 ? f32 : pcm16;
}

// libsndfile reading from memory through its virtual I/O.
struct MemoryFile {
  const std::vector<uint8_t>* bytes;
  sf_count_t pos = 0;
};
sf_count_t VLength(void* u) { return static_cast<MemoryFile*>(u)->bytes->size(); }
sf_count_t VSeek(sf_count_t offset, int whence, void* u) {
  auto* m = static_cast<MemoryFile*>(u);
  const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : VLength(u);
  m->pos = base + offset;
  return m->pos;
}
sf_count_t VRead(void* ptr, sf_count_t count, void* u) {
  auto* m = static_cast<MemoryFile*>(u);
  // The signed cast matters: a position past the end, which VSeek permits, makes this negative and
  // the read returns 0. With 100 bytes, position 96 and count 16 it is 4, so only 4 bytes are
  // copied.
  const sf_count_t left = static_cast<sf_count_t>(m->bytes->size()) - m->pos;
  const sf_count_t n = count < left ? count : left;
  if (n > 0) std::memcpy(ptr, m->bytes->data() + m->pos, n);
  m->pos += n > 0 ? n : 0;
  return n > 0 ? n : 0;
}
sf_count_t VWrite(const void*, sf_count_t, void*) { return 0; }
sf_count_t VTell(void* u) { return static_cast<MemoryFile*>(u)->pos; }

// Takes over `f` and closes it. One float per frame is enough only because the input is mono; more
// channels would need frames times channels.
void SndfileRead(SNDFILE* f, const SF_INFO& info, std::vector<float>& out) {
  out.resize(info.frames);
  // Integer samples scaled to [-1, 1) as ours are; no normalisation surprises for floats.
  sf_command(f, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  sf_readf_float(f, out.data(), info.frames);
  sf_close(f);
}

void BM_Ours_Memory(benchmark::State& state) {
  const auto& wav = Wav(state.range(0));
  // Kept across iterations, so after the first one the buffer already has its size and allocation
  // drops out of the timing. BM_Sndfile_Memory does the same.
  std::vector<float> out;
  for (auto _ : state) {
    const auto r = vocarin::convertInternalAudioDataToExecutorchAudioData(
        vocarin::NonOwningEncodedAudioData{wav.data(), wav.size()}, out);
    if (r.code != 0) state.SkipWithError(r.message.c_str());
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_Sndfile_Memory(benchmark::State& state) {
  const auto& wav = Wav(state.range(0));
  SF_VIRTUAL_IO io{VLength, VSeek, VRead, VWrite, VTell};
  std::vector<float> out;
  for (auto _ : state) {
    // A new object per iteration puts the read position back at 0. It must outlive the handle,
    // which SndfileRead closes within the same iteration.
    MemoryFile m{&wav};
    SF_INFO info{};
    SNDFILE* f = sf_open_virtual(&io, SFM_READ, &info, &m);
    if (f == nullptr) state.SkipWithError("sf_open_virtual failed");
    SndfileRead(f, info, out);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_Ours_File(benchmark::State& state) {
  const std::string& path = WavPath(state.range(0));
  for (auto _ : state) {
    // The samples come back by value, so each iteration also pays for a new vector;
    // BM_Sndfile_File allocates one per read to match.
    auto parsed = vocarin::parseWavFile(path);
    if (parsed.code != 0) state.SkipWithError(parsed.message.c_str());
    benchmark::DoNotOptimize(parsed.samples.data());
  }
}

void BM_Sndfile_File(benchmark::State& state) {
  const std::string& path = WavPath(state.range(0));
  std::vector<float> out;
  for (auto _ : state) {
    // A fresh vector per read, as the file reader returns one.
    std::vector<float> fresh;
    // libsndfile expects the format field to be zero when a file is opened for reading, and fills
    // in the rest, including the frame count SndfileRead sizes its output by.
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) state.SkipWithError("sf_open failed");
    SndfileRead(f, info, fresh);
    benchmark::DoNotOptimize(fresh.data());
  }
}

// Argument: 0 for 16-bit PCM, 1 for 32-bit float.
BENCHMARK(BM_Ours_Memory)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sndfile_Memory)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ours_File)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sndfile_File)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
