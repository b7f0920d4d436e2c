/*
 * Turns checkpoints, voice files and voice lists into tensors and names for the rest of the
 * program. A checkpoint is opened under renamed keys and yields the speaker projection, which must
 * be loaded before the voices, because latents from a file or from the checkpoint pass through it
 * to become embeddings. A voice's shape and frame count are checked before its data is asked for.
 * Failures travel as results, with tensor errors converted to the shared error type on the way
 * out.
 */
#include "loader.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <istream>

#include "base/file_reader.h"
#include "base/utf8.h"
#include "json/record.h"
#include "json/value.h"
#include "log.h"
#include "tensor/shape.h"
#include "try.h"

namespace talvo::loader {
namespace {

using error::Error;

// Returns the bare Unexpected instead of a Result, so the same helper can end functions of
// different result types.
base::Unexpected<Error> Convert(tensor::Error e) {
  return base::Unexpected(Error::from(std::move(e)));
}

// Moves out whichever side the result holds, so only the error type changes.
template <typename T>
Result<T> Converted(tensor::Result<T> r) {
  if (!r) return Convert(std::move(r).error());
  return std::move(*r);
}

base::Unexpected<Error> Invalid(std::string m) {
  return base::Unexpected(Error::invalid_data(std::move(m)));
}

base::Unexpected<Error> IoFromErrno(int err, const std::string& what) {
  return base::Unexpected(Error(Error::Io{tensor::IoError::FromErrno(err, what)}));
}

// The error of an outside file the reader refused: the system's error when it could not be
// opened, otherwise what is wrong with it (a FIFO, a device, a directory, too large).
base::Unexpected<Error> FileFailure(const std::string& path, const base::FileError& e) {
  // A directory counts as the wrong kind of file, so EISDIR gets the reader's own message and not
  // the system's.
  if (e.os_error != 0 && e.os_error != EISDIR) return IoFromErrno(e.os_error, path);
  return base::Unexpected(Error(Error::Io{{tensor::IoKind::kInvalidData, path + " " + e.message}}));
}

// Copies untouched stretches and replacements into a new string and resumes after each match, so
// replaced text is not searched again: with "mimi.model." to "mimi.", "mimi.model.mimi.model.x"
// gives "mimi.mimi.x". `from` must not be empty, or the search would not advance.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  // A match moves pos past `from`, so 0 means nothing was found and the string stays as it was.
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

std::string QuotedList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + items[i] + "\"";
  }
  return out + "]";
}

// A separate speaker codec, when configured, sets the channel count of the latents; otherwise the
// main codec does.
std::size_t SpeakerChannels(const TTSConfig& config) {
  return config.speaker_mimi ? config.speaker_mimi->mimi.dimension : config.mimi.dimension;
}

// The name as remap_key leaves it, not the longer one under the condition provider.
constexpr std::string_view kSpeakerProj = "flow_lm.speaker_proj_weight";

}  // namespace

std::optional<std::string> too_many_voice_frames(std::size_t frames) {
  if (frames <= kMaxVoiceFrames) return std::nullopt;
  return " " + std::to_string(frames) + " frames, more than the " +
         std::to_string(kMaxVoiceFrames) + " a voice prompt may hold";
}

std::optional<std::string> remap_key(std::string_view name) {
  // Tested on the name before any renaming and anywhere within it, so a `mimi.model.quantizer.vq`
  // key is dropped as well.
  for (std::string_view drop : {"flow.w_s_t", "quantizer.vq", "quantizer.logvar_proj"}) {
    if (name.find(drop) != std::string_view::npos) return std::nullopt;
  }
  std::string out(name);
  ReplaceAll(out, "flow_lm.condition_provider.conditioners.speaker_wavs.output_proj.weight",
             "flow_lm.speaker_proj_weight");
  ReplaceAll(out, "flow_lm.condition_provider.conditioners.transcript_in_segment.",
             "flow_lm.conditioner.");
  ReplaceAll(out, "flow_lm.backbone.", "flow_lm.transformer.");
  // The final dot keeps a name that already reads `flow_lm.flow_net.` from matching, so it passes
  // through unchanged.
  ReplaceAll(out, "flow_lm.flow.", "flow_lm.flow_net.");
  // This also matches inside `speaker_mimi.model.`, so the speaker codec's names lose the same
  // segment.
  ReplaceAll(out, "mimi.model.", "mimi.");
  return out;
}

// Expects names that remap_key has already changed. The first is compared in full and the others
// as prefixes, so `mimi.quantizer_x` is accepted while `mimi.downsample` without its dot is not.
bool is_unused_by_tts_model(std::string_view name) {
  if (name == "flow_lm.condition_provider.conditioners.speaker_wavs.learnt_padding") return true;
  for (std::string_view p :
       {"mimi.quantizer", "mimi.encoder", "speaker_mimi", "mimi.downsample."}) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

Result<std::shared_ptr<tensor::WeightStore>> load_weights(const std::string& path) {
  // Only the last path component is searched, so a dot in a directory name is not taken for an
  // extension.
  const std::string file = std::filesystem::path(path).filename().string();
  const std::size_t dot = file.rfind('.');
  // A leading dot alone does not start an extension, so `.gguf` opens as safetensors, and so does
  // `model.GGUF`, as the comparison minds case.
  const bool gguf = dot != std::string::npos && dot != 0 && file.substr(dot + 1) == "gguf";
  const tensor::WeightStore::NameMap map = remap_key;
  if (gguf) return Converted(tensor::WeightStore::OpenGguf(path, map));
  const std::string paths[] = {path};
  return Converted(tensor::WeightStore::OpenSafetensors(paths, map));
}

// Fills the layer by hand because this key does not end in the ".weight" that Linear::load asks
// for. The weight is requested as [d_model, channels], and the bias stays empty.
Result<std::optional<SpeakerProj>> load_speaker_proj(const tensor::WeightView& view,
                                                     const TTSConfig& config) {
  // Absence is a success here; project_latents makes it an error once there are latents to
  // project.
  if (!view.contains(kSpeakerProj)) return std::optional<SpeakerProj>();
  SpeakerProj p;
  p.in = SpeakerChannels(config);
  p.out = config.flow_lm.d_model;
  auto w = view.get({p.out, p.in}, kSpeakerProj);
  if (!w) return Convert(std::move(w).error());
  p.weight = std::move(*w);
  return std::optional<SpeakerProj>(std::move(p));
}

Result<std::string> read_safetensors_header(const std::string& path) {
  auto file = base::RegularFile::Open(path);
  if (!file) return FileFailure(path, file.error());
  // The stream reads the descriptor that was checked, and closes it.
  __gnu_cxx::stdio_filebuf<char> buffer(file->Release(), std::ios::in | std::ios::binary);
  std::istream in(&buffer);
  unsigned char len_bytes[8];
  if (!in.read(reinterpret_cast<char*>(len_bytes), 8)) {
    return base::Unexpected(
        Error(Error::Io{{tensor::IoKind::kUnexpectedEof, "failed to fill whole buffer"}}));
  }
  std::uint64_t n = 0;
  // The length is little-endian, so folding from the last byte down gives the same number on any
  // host: 0x10 followed by seven zeros is 16.
  for (int i = 7; i >= 0; --i) n = (n << 8) | len_bytes[i];
  // Must stay ahead of the allocation, since the length comes straight from the file and would
  // otherwise size the string. Exactly 100 MiB still passes.
  if (n > 104857600) return Invalid(path + " does not look like a safetensors file");
  std::string header(n, '\0');
  // A file that ends before its stated length fails here; a length of zero gives an empty header.
  if (!in.read(header.data(), static_cast<std::streamsize>(n))) {
    return base::Unexpected(
        Error(Error::Io{{tensor::IoKind::kUnexpectedEof, "failed to fill whole buffer"}}));
  }
  return header;
}

// Fails on a header that does not parse or on a tag outside `allowed`. A header with no metadata
// object or no string tag passes, whereas an empty `allowed` refuses any tag that is present.
Result<void> check_model_ext(std::string_view header, std::string_view what,
                             const std::vector<std::string>& allowed) {
  auto v = json::Parse(header);
  if (!v) {
    return Invalid("cannot parse safetensors header of " + std::string(what) + ": " +
                   v.error().Display());
  }
  if (v->kind != json::Value::Kind::kObject) return {};
  const json::Value* meta = nullptr;
  // Runs to the end without a break, so among repeated keys the last one counts.
  for (const auto& m : v->members) {
    if (m.key == "__metadata__") meta = &m.value;
  }
  if (!meta || meta->kind != json::Value::Kind::kObject) return {};
  const json::Value* ext = nullptr;
  for (const auto& m : meta->members) {
    if (m.key == "model_ext") ext = &m.value;
  }
  if (!ext || ext->kind != json::Value::Kind::kString) return {};
  const log::Field fields[] = {{"model_ext", ext->text}};
  // Emitted before the comparison, so the log shows a refused tag too.
  log::emit(log::Level::kInfo, "talvo::loader", "voice embedding model_ext from metadata", fields);
  for (const auto& a : allowed) {
    if (a == ext->text) return {};
  }
  return Invalid("voice embedding model_ext '" + ext->text +
                 "' is not one of config embeddings_ext " + QuotedList(allowed));
}

Result<tensor::Tensor> project_latents(const tensor::Tensor& latents, std::string_view what,
                                       const std::optional<SpeakerProj>& projection) {
  // Brings the channels to the last axis, which the linear layer works on: [1, 16, 4] becomes [1,
  // 4, 16], and a [32, 16] projection makes it [1, 4, 32]. The input must have three axes, so
  // callers add the leading 1 first.
  auto t = latents.transpose(1, 2);
  if (!t) return Convert(std::move(t).error());
  auto x = t->contiguous();
  if (!x) return Convert(std::move(x).error());
  if (!projection) {
    return Invalid(std::string(what) +
                   " holds `speaker_wavs` latents, but this checkpoint has no speaker projection "
                   "(`flow_lm.speaker_proj_weight`) to turn them into a voice embedding. A GGUF "
                   "written by an older `quantize --no-mimi-encoder` dropped it: regenerate the "
                   "GGUF from the safetensors checkpoint, or use a precomputed `emb` voice.");
  }
  const std::size_t ch = x->dims()[2];
  // Compared before the product so that the error can name the voice and both widths.
  if (ch != projection->in) {
    return Invalid("`speaker_wavs` in " + std::string(what) + " has " + std::to_string(ch) +
                   " channels but the speaker projection takes " + std::to_string(projection->in));
  }
  return Converted(projection->forward(*x));
}

// The order decides which error is seen: rank, then frame count, then projection, then tag. A file
// that is wrong in several ways reports the earliest of these.
Result<tensor::Tensor> load_voice_emb(const std::string& path,
                                      const std::optional<std::vector<std::string>>& allowed,
                                      const std::optional<SpeakerProj>& projection) {
  const std::string paths[] = {path};
  // No name map is passed, so tensors are looked up under the names stored in the voice file.
  TALVO_TRY(auto store, Converted(tensor::WeightStore::OpenSafetensors(paths, nullptr)));
  const std::string what = "voice file " + path;
  const std::vector<std::string> names = store->names();
  if (names.empty()) return Invalid("no tensors found in " + what);
  std::string name;
  bool latents = false;
  if (store->contains("emb")) {
    name = "emb";
  } else if (store->contains("speaker_wavs")) {
    name = "speaker_wavs";
    latents = true;
  } else {
    // The list is not empty at this point; if it holds several other tensors, the first one listed
    // is used.
    name = names[0];
  }
  const auto shape = store->shape(name);
  if (!shape) return Convert(tensor::Error::NotFound(name).Context("voice tensor not found"));
  const std::size_t rank = shape->size();
  if (rank != 2 && rank != 3) {
    return Invalid("voice tensor `" + name + "` in " + what + " has shape " +
                   tensor::DimsString(*shape) + ", expected two or three dimensions");
  }
  // Frames run along [T, D] and [1, T, D] of an embedding, along [ch, T] and [1, ch, T] of latents.
  if (auto over = too_many_voice_frames((*shape)[latents ? rank - 1 : rank - 2])) {
    return Invalid("voice tensor `" + name + "` in " + what + " has" + *over);
  }
  TALVO_TRY(auto t, Converted(store->get(name, *shape)));
  // Gives both ranks three axes: an embedding [3, 32] becomes [1, 3, 32] and latents [16, 4]
  // become [1, 16, 4], the form project_latents needs.
  if (rank == 2) {
    TALVO_TRY(t, Converted(t.reshape({1, (*shape)[0], (*shape)[1]})));
  }
  if (latents) {
    TALVO_TRY(t, project_latents(t, what, projection));
  }
  // Opens the path a second time for the raw header text. Without a list the tag goes unchecked,
  // which differs from an empty list.
  if (allowed) {
    TALVO_TRY(auto header, read_safetensors_header(path));
    TALVO_CHECK(check_model_ext(header, what, *allowed));
  }
  return t;
}

// The first bad voice ends the whole load, so no partial list is returned. With no voices
// configured, a missing projection does no harm.
Result<std::vector<std::pair<std::string, tensor::Tensor>>> load_config_voices(
    const tensor::WeightView& view, const TTSConfig& config,
    const std::optional<SpeakerProj>& projection) {
  std::vector<std::pair<std::string, tensor::Tensor>> out;
  for (const VoiceConfig& voice : config.voices) {
    const std::string what = "baked-in voice " + json::Quote(voice.name);
    const auto shape = view.shape(voice.prefix);
    if (!shape) return Invalid(what + ": tensor `" + voice.prefix + "` not found in the weights");
    if (!(shape->size() == 2 || (shape->size() == 3 && (*shape)[0] == 1))) {
      return Invalid(what + ": tensor `" + voice.prefix + "` has shape " +
                     tensor::DimsString(*shape) + ", expected [C, T] or [1, C, T]");
    }
    // Frames run along the last axis in both accepted shapes, so back() serves [C, T] and [1, C,
    // T] alike.
    if (auto over = too_many_voice_frames(shape->back())) {
      return Invalid(what + ": tensor `" + voice.prefix + "` has" + *over);
    }
    TALVO_TRY(auto t, Converted(view.get(*shape, voice.prefix)));
    if (shape->size() == 2) {
      TALVO_TRY(t, Converted(t.reshape({1, (*shape)[0], (*shape)[1]})));
    }
    TALVO_TRY(auto emb, project_latents(t, what, projection));
    out.emplace_back(voice.name, std::move(emb));
  }
  return out;
}

// Each line that is not blank is a JSON value of its own: an object, or an array of name and path
// in that order. Reading stops at the first bad line.
Result<std::vector<std::pair<std::string, std::string>>> read_voice_catalog(
    const std::string& path) {
  auto read = base::ReadRegularFile(path, base::kConfigFileLimit);
  if (!read) return FileFailure(path, read.error());
  const std::string& text = *read;
  if (!base::IsValidUtf8(text)) {
    return base::Unexpected(
        Error(Error::Io{{tensor::IoKind::kInvalidData, "stream did not contain valid UTF-8"}}));
  }
  const std::filesystem::path base = std::filesystem::path(path).parent_path();
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0, line_no = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    // The view points into `text`, which outlives the loop. A last line without a newline runs to
    // the end of the text.
    std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    // Counted before blank lines are skipped, so reported numbers match the file.
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) continue;
    auto v = json::Parse(line);
    std::string name, rel;
    // Gathers the failure of whichever form the line takes, so that one check below adds the path
    // and line number to it.
    json::Result<void> ok;
    if (!v) {
      ok = base::Unexpected(v.error());
    } else if (v->kind == json::Value::Kind::kArray && v->items.size() == 2) {
      auto n = json::ReadString(v->items[0]);
      // When the name fails, its error is carried in `p`, so testing `p` covers both elements.
      auto p = n ? json::ReadString(v->items[1])
                 : json::Result<std::string>(base::Unexpected(n.error()));
      if (!p) {
        ok = base::Unexpected(p.error());
      } else {
        name = *n;
        rel = *p;
      }
    } else if (v->kind == json::Value::Kind::kArray) {
      ok = json::Fail(v->pos, "invalid length " + std::to_string(v->items.size()) +
                                  ", expected struct Entry with 2 elements");
    } else {
      json::RecordReader r(*v, "struct Entry");
      r.Required<std::string>("name", &name, json::ReadString)
          .Required<std::string>("path", &rel, json::ReadString);
      ok = r.Run();
    }
    if (!ok) return Invalid(path + ":" + std::to_string(line_no) + ": " + ok.error().Display());
    std::filesystem::path p(rel);
    // A catalogue path without a directory part leaves `base` empty, and the entry's path then
    // stays as written.
    if (!p.is_absolute() && !base.empty()) p = base / p;
    out.emplace_back(std::move(name), p.string());
  }
  return out;
}

}  // namespace talvo::loader
