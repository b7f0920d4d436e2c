#pragma once

#include <napi.h>

#include <optional>

#include "vocarin/stream_params.h"

namespace vocarin_addon {

// What a "parakeet" processor takes for a key that is not given: 10 s of left context, 2 s
// chunks with 2 s of right context, at most 10 symbols per step, no speculative settings. These
// are the add-on's defaults, not the record's: the record keeps its zero defaults, which the
// processor refuses, so whoever builds one in C++ fills it in.
inline constexpr vocarin::ParakeetProcessorParams kParakeetDefaults{
    .left_context_ms = 10000,
    .chunk_ms = 2000,
    .right_context_ms = 2000,
    .max_symbols_per_step = 10,
    .max_speculative_lookahead_ms = std::nullopt,
    .window_prefill_speculative_cadence_ms = std::nullopt,
};

// Reads params.processor_params into the processor record its `type` selects ("parakeet",
// "full_buffer", "local_agreement", "n_segment" or "native"). Keys other than the type's own are
// ignored; values are not range-checked. Throws a TypeError naming the first fault met: the
// object itself, then its `type`, then the kind's own keys in the order its reader checks them
// (required keys before the nested records they hold); a wrongly typed value throws the host's
// TypeError where it is read. JavaScript thread.
vocarin::ProcessorParams ReadProcessorParams(Napi::Env env, const Napi::Object& params);

}  // namespace vocarin_addon
