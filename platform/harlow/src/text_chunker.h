#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "orlix/rag/records.h"
#include "orlix/shared/doc.h"

namespace harlow {

// Answers true when the work in progress is to stop.
using StopCheck = std::function<bool()>;

// Cuts a document into chunks as `params` asks:
//   line: each line that is not blank;
//   num_words: runs of max_words words (max_words must be positive);
//   regex: the text between matches of a POSIX extended pattern (leftmost-longest; \w \s \d
//     \b allowed; back-references and GNU's \< \> \` \' refused, so matching time stays
//     linear and no escape means what it does not say), blank pieces dropped; matches are
//     searched over each whole line, a separator being at most 1024 bytes long, so a line is
//     cut only where a match begins and ends, never inside a character;
//   text_between_whitespace: paragraphs, the text between blank lines.
// Except for num_words, a positive max_words splits each chunk further into runs of at most
// that many words. Positions are byte offsets and line indices from 0, ends exclusive.
// Answers false with the reason in `error` for parameters it cannot use. `stopped`, when given,
// is asked between lines; once it answers true the chunks found so far are returned. Chunking
// also ends once more than `max_chunks` chunks are made (max_chunks + 1 are returned), so that
// a caller with a bound learns that it is passed without making the rest.
bool ChunkDocument(std::string_view text, const orlix::rag::DocUploadParams& params,
                   std::vector<orlix::shared::CitedText>& chunks, std::string& error,
                   const StopCheck& stopped = {},
                   std::size_t max_chunks = static_cast<std::size_t>(-1));

// The name of a chunking kind as hosts write it; unknown numbers read as "num_words".
const char* ParseByName(int parse_by);

}  // namespace harlow
