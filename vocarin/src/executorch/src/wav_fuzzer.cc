// Feeds arbitrary bytes to both WAV readers: the in-memory converter and the file reader.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio_input.h"
#include "wav_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<float> samples;
  const vocarin::Result r = vocarin::convertInternalAudioDataToExecutorchAudioData(
      vocarin::NonOwningEncodedAudioData{data, size}, samples);
  if (r.code != 0 && !samples.empty()) __builtin_trap();

  // An in-memory file, so that runs leave nothing behind.
  static const int fd = memfd_create("vocarin_wav_fuzz", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd >= 0 && ftruncate(fd, 0) == 0 && pwrite(fd, data, size, 0) == static_cast<ssize_t>(size)) {
    const vocarin::ParsedWavFile parsed = vocarin::parseWavFile(path);
    if (parsed.code != 0 && (!parsed.samples.empty() || parsed.sample_rate != 0)) {
      __builtin_trap();
    }
  }
  return 0;
}
