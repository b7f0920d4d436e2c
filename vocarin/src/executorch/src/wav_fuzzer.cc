// Feeds arbitrary bytes to both WAV readers: the in-memory converter and the file reader.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "audio_input.h"
#include "wav_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<float> samples;
  const vocarin::Result r = vocarin::convertInternalAudioDataToExecutorchAudioData(
      vocarin::NonOwningEncodedAudioData{data, size}, samples);
  if (r.code != 0 && !samples.empty()) __builtin_trap();

  static const std::string path = "/tmp/vocarin_wav_fuzz_" + std::to_string(::getpid()) + ".wav";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    const vocarin::ParsedWavFile parsed = vocarin::parseWavFile(path);
    if (parsed.code != 0 && (!parsed.samples.empty() || parsed.sample_rate != 0)) {
      __builtin_trap();
    }
  }
  return 0;
}
