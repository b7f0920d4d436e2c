// Loads a speech-recognition model directory and transcribes a WAV file into timed segments,
// one line per segment with its tokens below it:
//   vocarin_transcribe <model directory> <file.wav>
#include <cstdio>
#include <string>
#include <vector>

#include "base/file_reader.h"
#include "executorch_engine.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <model directory> <file.wav>\n", argv[0]);
    return 2;
  }
  // A regular file of bounded size only: a directory, a FIFO or a device is refused up front.
  const auto text = base::ReadRegularFile(argv[2], base::kWavFileLimit);
  if (!text) {
    std::fprintf(stderr, "cannot read %s: %s\n", argv[2], text.error().message.c_str());
    return 1;
  }

  vocarin::ExecuTorchEngine engine;
  const vocarin::Result loaded = engine.load({argv[1], ""});
  if (loaded.code != 0) {
    std::fprintf(stderr, "load: %s\n", loaded.message.c_str());
    return 1;
  }
  const auto [status, meta] = engine.getParakeetModelMetadata();
  if (status.code == 0) {
    std::printf("model: vocabulary %lld, %.0f ms per encoder frame\n",
                static_cast<long long>(meta.vocab_size),
                meta.window_stride * static_cast<double>(meta.encoder_subsampling_factor) * 1000.0);
  }

  vocarin::InternalTranscribeParams params;
  params.include_tokens = true;
  const vocarin::Result result = engine.transcribe(
      vocarin::NonOwningEncodedAudioData{reinterpret_cast<const uint8_t*>(text->data()),
                                         text->size()},
      params,
      [](vocarin::InternalTranscribedSegment segment) {
        std::printf("[%6lld ms - %6lld ms] %s\n", static_cast<long long>(segment.start_time_ms),
                    static_cast<long long>(segment.end_time_ms), segment.text.c_str());
        for (const vocarin::TranscribedToken& token :
             segment.tokens.value_or(std::vector<vocarin::TranscribedToken>{})) {
          std::printf("      token %4d %6lld-%-6lld \"%s\"\n", token.token_id,
                      static_cast<long long>(token.start_time_ms),
                      static_cast<long long>(token.end_time_ms), token.text.c_str());
        }
      },
      [](const vocarin::TranscriptionProgress& p) { std::printf("progress %.1f\n", p.progress); });
  if (result.code != 0) {
    std::fprintf(stderr, "transcribe: %s\n", result.message.c_str());
    return 1;
  }
  return 0;
}
