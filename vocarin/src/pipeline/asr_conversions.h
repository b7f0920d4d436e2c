#pragma once

// Conversions between the public records of AsrEngine and the model runtime's internal ones.
// The internal audio records are views into the public record they came from and are valid
// only while it lives.

#include "engine_records.h"
#include "stream_audio.h"
#include "vocarin/asr_records.h"

namespace vocarin {

NonOwningEncodedAudioData convertEncodedAudioData(const EncodedAudioData& audio);
NonOwningPCMAudioData convertPCMAudioData(const PCMAudioData& audio);
InternalAudioData convertAudioData(const AudioData& audio);
// Every member at its default; `vad_model_path` moved into the optional string.
InternalTranscribeParams convertTranscribeParams(TranscribeParams params);
// Text moved, times copied, tokens dropped.
TranscribedSegment convertToTranscribedSegment(InternalTranscribedSegment segment);
InternalStreamAudioChunk convertStreamAudioChunk(const StreamAudioChunk& chunk);
// An empty callback stays empty.
InternalSegmentCallback wrapTranscriptionCallback(SegmentCallback callback);

}  // namespace vocarin
