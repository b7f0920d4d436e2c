/*
 * Turns the text of a speech bundle's manifest into a `Bundle` and checks it against the requested
 * device, the thread count and the file system. `check_bundle` drives the work: it finds and reads
 * the manifest, has `ParseBundle` read it as a closed JSON record, then follows the configuration
 * and voice paths through `contained_file`, which keeps them inside the bundle directory.
 * `load_result` later builds the answer to a load from the checked bundle and the output rate.
 * Failures travel back as values, the first one ending the work, and the functions keep no state
 * between calls.
 */
#include "bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <unordered_set>

#include "base/file_reader.h"
#include "json/record.h"

namespace cantrel_addon {
namespace {

using base::Unexpected;
namespace fs = std::filesystem;

// The keys the manifest may hold, in the order the "unknown field" message lists them. The list
// must agree with the reader in `ParseBundle`: a key required there but absent here would be
// refused as unknown.
constexpr std::string_view kBundleKeys[] = {
    "schemaVersion", "checkpointId",     "config",      "weights", "tokenizer",      "defaultVoice",
    "voices",        "supportedDevices", "temperature", "cfgCoef", "cpuQuantization"};
// Must agree with the fields `ReadVoice` requires, for the same reason.
constexpr std::string_view kVoiceKeys[] = {"id", "name", "path", "format"};

// Reads a record that refuses keys it does not know. The members before the first unknown key
// are read first, so that a fault earlier in the file (a duplicate, a wrong type) is the one
// reported; the unknown key comes next, and a missing key only when every key is known.
json::Result<void> ReadClosedRecord(
    const json::Value& v, std::span<const std::string_view> keys,
    const std::function<json::Result<void>(const json::Value&)>& run) {
  // Any other kind of value goes straight to `run`, whose reader deals with it.
  if (v.kind == json::Value::Kind::kObject) {
    for (std::size_t i = 0; i < v.members.size(); ++i) {
      const json::Member& m = v.members[i];
      bool known = false;
      for (std::string_view k : keys) known = known || k == m.key;
      if (known) continue;
      // A copy of the object cut off before the unknown key. With the unknown key at index 3, it
      // holds members 0 to 2. It keeps the original end, so that a key missing from the head
      // itself is placed at the object's real closing brace and can be told from one missing
      // deeper down.
      json::Value head;
      head.kind = v.kind;
      head.pos = v.pos;
      head.end = v.end;
      head.members.assign(v.members.begin(), v.members.begin() + i);
      // The head's own missing keys (reported at its closing brace) are not faults yet; a
      // missing key inside an earlier member is.
      if (auto r = run(head);
          !r && !(r.error().message.starts_with("missing field `") &&
                  r.error().pos.line == v.end.line && r.error().pos.column == v.end.column)) {
        // This fault comes earlier in the file than the unknown key, so it wins. Whatever `run`
        // has stored by then is dropped by the callers, which return no record on an error.
        return r;
      }
      // Builds, for a voice, "`id`, `name`, `path`, `format`".
      std::string expected;
      for (std::size_t k = 0; k < keys.size(); ++k) {
        expected += (k == 0 ? "" : ", ") + ("`" + std::string(keys[k]) + "`");
      }
      return json::Fail(m.key_pos, "unknown field `" + m.key + "`, expected one of " + expected);
    }
  }
  return run(v);
}

json::Result<std::uint32_t> ReadU32(const json::Value& v) {
  // Read wide first, so that a number beyond 32 bits is noticed instead of cut.
  auto n = json::ReadU64(v);
  if (!n) {
    // The reader names the type it read; this field is narrower.
    json::Error e = std::move(n).error();
    constexpr std::string_view kWide = "u64";
    if (e.message.ends_with(kWide)) e.message.replace(e.message.size() - kWide.size(), 3, "u32");
    return Unexpected(std::move(e));
  }
  // Without this test 4294967297, which is 2^32 + 1, would be cast to 1 and pass for schema
  // version 1.
  if (*n > std::numeric_limits<std::uint32_t>::max()) {
    return json::Fail(v.pos, "invalid value: integer `" + v.text + "`, expected u32");
  }
  return static_cast<std::uint32_t>(*n);
}

// Checks shape and types alone; `check_bundle` judges the id, the path and the format.
json::Result<Voice> ReadVoice(const json::Value& v) {
  Voice out;
  auto r = ReadClosedRecord(v, kVoiceKeys, [&out](const json::Value& record) {
    return json::RecordReader(record, "struct Voice")
        .Required<std::string>("id", &out.id, json::ReadString)
        .Required<std::string>("name", &out.name, json::ReadString)
        .Required<std::string>("path", &out.path, json::ReadString)
        .Required<std::string>("format", &out.format, json::ReadString)
        .Run();
  });
  if (!r) return Unexpected(std::move(r).error());
  return out;
}

// Unicode's White_Space property.
bool IsWhiteSpace(char32_t c) {
  // The range from U+2000 stops at U+200A, which leaves out the zero-width space U+200B.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The canonical form of `p` (absolute, symbolic links resolved), or the system's error.
base::Expected<fs::path, Failure> Canonical(const fs::path& p) {
  // Given a null buffer, `realpath` allocates the result with `malloc`, hence `free` as the
  // deleter. The path must exist, or the call fails.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p.c_str(), nullptr), &std::free);
  if (!resolved) return Unexpected(Failure(IoFailure::FromErrno(errno)));
  return fs::path(resolved.get());
}

// The text of a bundle file (manifest or configuration): a regular file of at most
// base::kConfigFileLimit bytes. A refusal the system would also give keeps its error number.
base::Expected<std::string, Failure> ReadBundleFile(const fs::path& p) {
  auto text = base::ReadRegularFile(p, base::kConfigFileLimit);
  if (text) return std::move(*text);
  const base::FileError& e = text.error();
  // `check_bundle` thus reports a directory as "Is a directory (os error 21)", while a refusal
  // without a system error gets number 0 and a text naming the path.
  if (e.os_error != 0) return Unexpected(Failure(IoFailure::FromErrno(e.os_error)));
  return Unexpected(Failure(IoFailure{0, p.string() + " " + e.message}));
}

// Whether `dir` is a component-wise prefix of `p` (both canonical).
bool IsInside(const fs::path& dir, const fs::path& p) {
  // Comparing whole components keeps `/a/bundle2/x` out of `/a/bundle`, which a comparison of
  // characters would let in. `dir` counts as inside itself.
  auto d = dir.begin();
  auto q = p.begin();
  for (; d != dir.end(); ++d, ++q) {
    if (q == p.end() || *d != *q) return false;
  }
  return true;
}

}  // namespace

json::Result<Bundle> ParseBundle(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Unexpected(std::move(v).error());
  Bundle b;
  // The callback runs once, either on the whole record or on the part before an unknown key. In
  // the second case an error always follows, so a half-filled `b` is not returned.
  auto r = ReadClosedRecord(*v, kBundleKeys, [&b](const json::Value& record) {
    return json::RecordReader(record, "struct Bundle")
        .Required<std::uint32_t>("schemaVersion", &b.schema_version, ReadU32)
        .Required<std::string>("checkpointId", &b.checkpoint_id, json::ReadString)
        .Required<std::string>("config", &b.config, json::ReadString)
        .Required<std::string>("weights", &b.weights, json::ReadString)
        .Required<std::string>("tokenizer", &b.tokenizer, json::ReadString)
        .Required<std::string>("defaultVoice", &b.default_voice, json::ReadString)
        .Required<std::vector<Voice>>(
            "voices", &b.voices,
            [](const json::Value& list) { return json::ReadList<Voice>(list, ReadVoice); })
        .Required<std::vector<std::string>>("supportedDevices", &b.supported_devices,
                                            [](const json::Value& list) {
                                              return json::ReadList<std::string>(list,
                                                                                 json::ReadString);
                                            })
        .Required<float>("temperature", &b.temperature, json::ReadF32)
        .Required<float>("cfgCoef", &b.cfg_coef, json::ReadF32)
        .Required<std::string>("cpuQuantization", &b.cpu_quantization, json::ReadString)
        .Run();
  });
  if (!r) return Unexpected(std::move(r).error());
  return b;
}

bool IsBlank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence's length; 0 marks a continuation byte standing where a lead
    // byte should be.
    std::size_t len = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    // A sequence cut short by the end of the text, such as a lone C2, stops here, before the loop
    // below could read past the end.
    if (len == 0 || i + len > text.size()) return false;
    // The mask keeps the lead byte's payload, for instance 0x0F for three bytes. E3 80 80 starts
    // as 3, becomes 0xC0 and then 0x3000, the ideographic space.
    char32_t c = len == 1 ? b0 : b0 & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      c = (c << 6) | (b & 0x3F);
    }
    if (!IsWhiteSpace(c)) return false;
    i += len;
  }
  return true;
}

base::Expected<fs::path, Failure> contained_file(const fs::path& bundle_dir,
                                                 std::string_view relative) {
  // `realpath` takes a C string and would stop at a NUL, resolving a shorter path than the one
  // given.
  if (base::PathHasNul(relative)) return Fixed(msg::kPathNul);
  const fs::path rel(relative);
  // Joining an absolute path with `/` below would discard `bundle_dir` altogether.
  if (rel.is_absolute()) return Fixed(msg::kPathNotRelative);
  for (const fs::path& part : rel) {
    // Refused even where the path would stay inside, as in `voices/../config.json`.
    if (part == "..") return Fixed(msg::kPathNotRelative);
  }
  auto canonical = Canonical(bundle_dir / rel);
  if (!canonical) return canonical;
  struct stat st;
  // Tested on the resolved path, so a link is judged by its target. `st` is filled before its mode
  // is looked at, as the conditions run from left to right.
  if (!IsInside(bundle_dir, *canonical) || ::stat(canonical->c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    return Fixed(msg::kAssetEscapes);
  }
  return canonical;
}

base::Expected<CheckedBundle, Failure> check_bundle(const fs::path& manifest_path,
                                                    std::string_view device,
                                                    std::uint32_t cpu_threads) {
  if (base::PathHasNul(manifest_path.native())) return Fixed(msg::kPathNul);
  // A manifest reached through a link makes its target's directory the bundle directory.
  auto manifest = Canonical(manifest_path);
  if (!manifest) return Unexpected(std::move(manifest).error());
  CheckedBundle out;
  out.dir = manifest->parent_path();
  // For "/" the parent is "/" again, so the root has to be recognised separately.
  if (out.dir.empty() || *manifest == manifest->root_path()) {
    return Fixed(msg::kMissingBundleDirectory);
  }
  auto text = ReadBundleFile(*manifest);
  if (!text) return Unexpected(std::move(text).error());
  auto parsed = ParseBundle(*text);
  if (!parsed) return Unexpected(Failure(std::move(parsed).error()));
  out.bundle = std::move(*parsed);
  // `b` refers into `out`, so `out.bundle` must not be replaced from here on.
  const Bundle& b = out.bundle;

  if (b.schema_version != 1 || IsBlank(b.checkpoint_id) || b.voices.empty()) {
    return Fixed(msg::kIncompleteBundle);
  }
  bool listed = false;
  for (const std::string& d : b.supported_devices) listed = listed || d == device;
  // Names are compared exactly, and being listed is not enough: "gpu" is refused even when the
  // bundle lists it.
  if ((device != "cpu" && device != "metal") || !listed) return Fixed(msg::kUnsupportedDevice);
  // A temperature of -0.0 passes, since it is not less than 0, but a `cfgCoef` of 0.0 or -0.0
  // fails, since it is not greater.
  if (!std::isfinite(b.temperature) || b.temperature < 0 || !std::isfinite(b.cfg_coef) ||
      !(b.cfg_coef > 0)) {
    return Fixed(msg::kInvalidDefaults);
  }
  // Checked whatever the device, as is the quantization.
  if (cpu_threads < 1 || cpu_threads > 256) return Fixed(msg::kCpuThreads);
  if (b.cpu_quantization == "f32") {
    out.quant = CpuQuant::kF32;
  } else if (b.cpu_quantization == "q8_0") {
    out.quant = CpuQuant::kQ8_0;
  } else {
    return Fixed(msg::kCpuQuantization);
  }

  auto config_path = contained_file(out.dir, b.config);
  if (!config_path) return Unexpected(std::move(config_path).error());
  auto config_text = ReadBundleFile(*config_path);
  if (!config_text) return Unexpected(std::move(config_text).error());
  auto config = talvo::ParseTTSConfig(*config_text);
  if (!config) return Unexpected(Failure(std::move(config).error()));
  out.config = std::move(*config);

  // The views point into the voices of `out.bundle`, which stay untouched while the set is in use.
  std::unordered_set<std::string_view> ids;
  for (const Voice& voice : b.voices) {
    // `insert` reports false for an id already seen. Ids are compared byte by byte, so "alba" and
    // "alba " are two voices.
    if (IsBlank(voice.id) || !ids.insert(voice.id).second || voice.format != "embedding") {
      return Fixed(msg::kInvalidVoice);
    }
    // The resolved path is used for the check and then dropped; `out` keeps the relative one.
    auto path = contained_file(out.dir, voice.path);
    if (!path) return Unexpected(std::move(path).error());
    // A coefficient of exactly 1.0 skips this demand. The test depends on no particular voice, but
    // standing here it comes after the first voice's own checks, so a fault in that voice is
    // reported first.
    if (b.cfg_coef != 1.0f && !out.config.cfg_null_audio_empty) return Fixed(msg::kCfgVoices);
  }
  if (!ids.contains(b.default_voice)) return Fixed(msg::kDefaultVoiceMissing);
  return out;
}

base::Expected<LoadResult, Failure> load_result(const Bundle& bundle, std::uint64_t sample_rate) {
  // Both limits are accepted.
  if (sample_rate < 8000 || sample_rate > 96000) return Fixed(msg::kSampleRate);
  LoadResult out;
  out.sample_rate = sample_rate;
  out.checkpoint_id = bundle.checkpoint_id;
  out.default_voice = bundle.default_voice;
  // Paths and formats are left out, and `channels` keeps its default of 1.
  for (const Voice& v : bundle.voices) out.voices.push_back({v.id, v.name});
  return out;
}

}  // namespace cantrel_addon
