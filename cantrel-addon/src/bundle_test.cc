/*
 * Checks bundles on the real file system: a test builds a good bundle in a temporary directory,
 * spoils it in one respect and compares the exact message that comes back. `Manifest` holds the
 * manifest's text in an editable form, `BundleDir` owns the files around it, and `Outcome` reduces
 * a result to a string. A large table drives `check_bundle` through these; smaller tests cover
 * manifest paths, `load_result`, `contained_file` and `IsBlank` directly.
 */
#include "bundle.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace cantrel_addon {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the missing parent directories first. The temporary stream is destroyed at the end of
// its statement, so the text has been written out when the function returns.
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A manifest as an ordered list of keys and raw JSON values, written one key per line so that
// the key at index i sits on line i + 2, column 3.
struct Manifest {
  // A list and not a map, because the cases need repeated keys and a chosen order. Values are raw
  // JSON, so a string carries its own quotes. The voices are two adjacent literals without a line
  // break between them, which keeps the value on one line as the expected positions require.
  std::vector<std::pair<std::string, std::string>> keys = {
      {"schemaVersion", "1"},
      {"checkpointId", "\"tiny-1\""},
      {"config", "\"config.json\""},
      {"weights", "\"model.safetensors\""},
      {"tokenizer", "\"tokenizer.json\""},
      {"defaultVoice", "\"alba\""},
      {"voices",
       R"([{"id": "alba", "name": "Alba", "path": "voices/alba.safetensors", "format": "embedding"},)"
       R"( {"id": "bram", "name": "Bram", "path": "voices/bram.safetensors", "format": "embedding"}])"},
      {"supportedDevices", R"(["cpu", "metal"])"},
      {"temperature", "0.7"},
      {"cfgCoef", "1.5"},
      {"cpuQuantization", "\"f32\""},
  };

  // Replaces the value of a key that is already there; an unknown key changes nothing. The key
  // should occur once, since the value is moved into the match.
  void Set(const std::string& key, std::string value) {
    for (auto& [k, v] : keys) {
      if (k == key) v = std::move(value);
    }
  }
  void Erase(const std::string& key) {
    std::erase_if(keys, [&](const auto& kv) { return kv.first == key; });
  }
  std::string Text() const {
    std::string out = "{\n";
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // Two spaces put the key's opening quote in column 3. For `schemaVersion` the quoted key
      // takes 15 characters and the colon and space two more, so its value starts in column 20, as
      // the expected messages say. The last key gets no comma.
      out += "  \"" + keys[i].first + "\": " + keys[i].second + (i + 1 < keys.size() ? "," : "") +
             "\n";
    }
    return out + "}\n";
  }
};

// A bundle in a fresh temporary directory (canonical), with a sibling file outside it for the
// escape cases. Removed at the end of the test.
class BundleDir {
 public:
  BundleDir() {
    // `mkdtemp` writes the final name over the X's, so it needs a string it may change.
    std::string tmpl = (fs::temp_directory_path() / "cantrel_bundle_XXXXXX").string();
    // Made canonical because the temporary directory may itself be reached through a link, while
    // the tests compare against paths that `check_bundle` has resolved.
    root_ = fs::canonical(::mkdtemp(tmpl.data()));
    dir_ = root_ / "bundle";
    // Sits beside the bundle directory, so `../outside.json` names a file that exists. The escape
    // cases therefore fail for leaving the bundle and not for a missing file.
    WriteFile(root_ / "outside.json", "{}");
    WriteFile(dir_ / "config.json", TinyConfig());
    // Empty files will do for the weights and the voices: `check_bundle` does not open the
    // weights, and of a voice file it asks just that it be a regular file inside the bundle.
    WriteFile(dir_ / "model.safetensors", "");
    WriteFile(dir_ / "tokenizer.json", "{}");
    WriteFile(dir_ / "voices/alba.safetensors", "");
    WriteFile(dir_ / "voices/bram.safetensors", "");
  }
  // Removes links themselves and not what they point to.
  ~BundleDir() { fs::remove_all(root_); }

  static std::string TinyConfig() {
    // The path is relative to the working directory, so the tests have to be started from a
    // directory that has `talvo` beside it.
    return ReadFile("../talvo/src/testdata/model/tiny_config.json");
  }

  const fs::path& root() const { return root_; }
  const fs::path& dir() const { return dir_; }
  // Writes over any earlier manifest and returns the path to hand to `check_bundle`.
  fs::path Write(const Manifest& m) const {
    WriteFile(dir_ / "manifest.json", m.Text());
    return dir_ / "manifest.json";
  }

 private:
  fs::path root_;
  fs::path dir_;
};

// "ok" or the message of the failure, so that a table row can name either outcome as plain text.
std::string Outcome(const base::Expected<CheckedBundle, Failure>& r) {
  return r ? "ok" : failure(r.error()).message;
}

TEST(CheckBundle, AcceptsAGoodBundleAndKeepsItsVoicesInOrder) {
  BundleDir b;
  auto r = check_bundle(b.Write(Manifest{}), "cpu", 4);
  ASSERT_TRUE(r.has_value()) << Outcome(r);
  // Holds because the fixture's own path is canonical too.
  EXPECT_EQ(r->dir, b.dir());
  EXPECT_EQ(r->bundle.checkpoint_id, "tiny-1");
  ASSERT_EQ(r->bundle.voices.size(), 2u);
  EXPECT_EQ(r->bundle.voices[0].id, "alba");
  EXPECT_EQ(r->bundle.voices[1].name, "Bram");
  // The manifest's 0.7 is read as a `float`, so it is compared with the `float` literal and not
  // with the `double`.
  EXPECT_EQ(r->bundle.temperature, 0.7f);
  EXPECT_EQ(r->quant, CpuQuant::kF32);
  // The default manifest has a `cfgCoef` of 1.5, which is accepted only because this flag is set
  // in the tiny configuration.
  EXPECT_TRUE(r->config.cfg_null_audio_empty);
}

// Each row changes the good bundle in one way and names the exact outcome.
TEST(CheckBundle, ReportsEveryFaultWithItsMessage) {
  // `change` may edit the manifest, the files on disk or both. `device` and `threads` are the
  // arguments passed to `check_bundle`, and `expected` is compared with `Outcome`.
  struct Case {
    std::string name;
    std::function<void(Manifest&, const BundleDir&)> change;
    std::string device = "cpu";
    std::uint32_t threads = 4;
    std::string expected;
  };
  const auto set = [](std::string key, std::string value) {
    // Captures by copy, since `key` and `value` are gone by the time the row is run.
    return [=](Manifest& m, const BundleDir&) { m.Set(key, value); };
  };
  const auto none = [](Manifest&, const BundleDir&) {};
  const std::string voice_keys = "expected one of `id`, `name`, `path`, `format`";
  const std::vector<Case> cases = {
      {"extra key",
       [](Manifest& m, const BundleDir&) {
         m.keys.insert(m.keys.begin() + 3, {"extra", "1"});
       },
       "cpu", 4,
       "unknown field `extra`, expected one of `schemaVersion`, `checkpointId`, `config`, "
       "`weights`, `tokenizer`, `defaultVoice`, `voices`, `supportedDevices`, `temperature`, "
       "`cfgCoef`, `cpuQuantization` at line 5 column 3"},
      {"duplicate key before an extra key",
       [](Manifest& m, const BundleDir&) {
         m.keys.insert(m.keys.begin() + 1, {"schemaVersion", "1"});
         m.keys.push_back({"extra", "1"});
       },
       "cpu", 4, "duplicate field `schemaVersion` at line 3 column 3"},
      {"voice without a format before an extra key",
       [](Manifest& m, const BundleDir&) {
         // The value starts in column 13 and the voice's closing brace is its 63rd character,
         // which gives column 75. A key missing from the bundle itself would be placed at the
         // bundle's own closing brace, so this one is recognised as a real earlier fault and wins
         // over `extra`.
         m.Set("voices", R"([{"id": "alba", "name": "A", "path": "voices/alba.safetensors"}])");
         m.keys.push_back({"extra", "1"});
       },
       "cpu", 4, "missing field `format` at line 8 column 75"},
      {"voice with an extra key",
       set("voices", R"([{"id": "alba", "name": "A", "path": "voices/alba.safetensors",)"
                     R"( "format": "embedding", "lang": "en"}])"),
       "cpu", 4, "unknown field `lang`, " + voice_keys + " at line 8 column 100"},
      {"missing voices", [](Manifest& m, const BundleDir&) { m.Erase("voices"); }, "cpu", 4,
       "missing field `voices` at line 12 column 1"},
      {"schema version as text", set("schemaVersion", "\"1\""), "cpu", 4,
       "invalid type: string \"1\", expected u32 at line 2 column 20"},
      {"negative schema version", set("schemaVersion", "-1"), "cpu", 4,
       "invalid value: integer `-1`, expected u32 at line 2 column 20"},
      {"schema version beyond 32 bits", set("schemaVersion", "4294967297"), "cpu", 4,
       "invalid value: integer `4294967297`, expected u32 at line 2 column 20"},
      {"schema version 2", set("schemaVersion", "2"), "cpu", 4,
       "Unsupported or incomplete TTS bundle"},
      {"blank checkpoint", set("checkpointId", "\" \\t\\u3000\""), "cpu", 4,
       "Unsupported or incomplete TTS bundle"},
      {"no voices", set("voices", "[]"), "cpu", 4, "Unsupported or incomplete TTS bundle"},
      {"device in upper case", set("supportedDevices", R"(["CPU", "cpu"])"), "CPU", 4,
       "Device is unsupported by this model bundle"},
      {"device not listed", set("supportedDevices", R"(["cpu"])"), "metal", 4,
       "Device is unsupported by this model bundle"},
      {"unknown device listed", set("supportedDevices", R"(["gpu"])"), "gpu", 4,
       "Device is unsupported by this model bundle"},
      {"metal listed", none, "metal", 4, "ok"},
      {"device checked before defaults",
       [](Manifest& m, const BundleDir&) {
         // Two faults at once: the device message shows which check comes first.
         m.Set("supportedDevices", R"(["metal"])");
         m.Set("temperature", "-1");
       },
       "cpu", 4, "Device is unsupported by this model bundle"},
      {"temperature negative zero", set("temperature", "-0.0"), "cpu", 4, "ok"},
      {"temperature negative", set("temperature", "-0.5"), "cpu", 4, "Invalid generation defaults"},
      {"cfgCoef zero", set("cfgCoef", "0.0"), "cpu", 4, "Invalid generation defaults"},
      {"cfgCoef negative zero", set("cfgCoef", "-0.0"), "cpu", 4, "Invalid generation defaults"},
      {"one CPU thread", none, "cpu", 1, "ok"},
      {"256 CPU threads", none, "cpu", 256, "ok"},
      {"no CPU thread", none, "cpu", 0, "CPU thread count must be between 1 and 256"},
      {"257 CPU threads", none, "cpu", 257, "CPU thread count must be between 1 and 256"},
      {"q8_0", set("cpuQuantization", "\"q8_0\""), "cpu", 4, "ok"},
      {"q4_0", set("cpuQuantization", "\"q4_0\""), "cpu", 4,
       "Unsupported CPU quantization; expected f32 or q8_0"},
      {"config above the bundle", set("config", "\"../outside.json\""), "cpu", 4,
       "Bundle paths must be relative and contained"},
      {"config through a parent component", set("config", "\"voices/../config.json\""), "cpu", 4,
       "Bundle paths must be relative and contained"},
      {"absolute config",
       [](Manifest& m, const BundleDir& b) {
         // The file exists and lies inside the bundle; being absolute is enough to refuse it.
         m.Set("config", "\"" + (b.dir() / "config.json").string() + "\"");
       },
       "cpu", 4, "Bundle paths must be relative and contained"},
      {"config is a directory", set("config", "\"voices\""), "cpu", 4,
       "Bundle asset escapes its directory or is not a file"},
      {"config missing", set("config", "\"nope.json\""), "cpu", 4,
       "No such file or directory (os error 2)"},
      {"config through a symbolic link out of the bundle",
       [](Manifest& m, const BundleDir& b) {
         // The path itself is relative and has no "..", so the escape shows only once the link is
         // resolved.
         fs::create_symlink(b.root() / "outside.json", b.dir() / "link.json");
         m.Set("config", "\"link.json\"");
       },
       "cpu", 4, "Bundle asset escapes its directory or is not a file"},
      {"config through a symbolic link inside the bundle",
       [](Manifest& m, const BundleDir& b) {
         // The link's target is inside the bundle, so being a link is no reason to refuse it.
         fs::create_symlink(b.dir() / "config.json", b.dir() / "voices/link.json");
         m.Set("config", "\"voices/link.json\"");
       },
       "cpu", 4, "ok"},
      {"config is not a model configuration",
       [](Manifest&, const BundleDir& b) { WriteFile(b.dir() / "config.json", "{\n  \"x\": 1}"); },
       "cpu", 4, "missing field `flow_lm` at line 2 column 9"},
      {"blank voice id",
       set("voices",
           R"([{"id": "  ", "name": "A", "path": "voices/alba.safetensors", "format": "embedding"}])"),
       "cpu", 4, "Invalid or duplicate voice"},
      {"repeated voice id",
       set("voices",
           R"([{"id": "a", "name": "A", "path": "voices/alba.safetensors", "format": "embedding"}, {"id": "a", "name": "B", "path": "voices/bram.safetensors", "format": "embedding"}])"),
       "cpu", 4, "Invalid or duplicate voice"},
      {"ids differing by trailing white space",
       [](Manifest& m, const BundleDir&) {
         // `IsBlank` rejects ids made of white space alone, but ids are not trimmed before they
         // are compared.
         m.Set(
             "voices",
             R"([{"id": "alba", "name": "A", "path": "voices/alba.safetensors", "format": "embedding"}, {"id": "alba ", "name": "B", "path": "voices/bram.safetensors", "format": "embedding"}])");
       },
       "cpu", 4, "ok"},
      {"voice format",
       set("voices",
           R"([{"id": "alba", "name": "A", "path": "voices/alba.safetensors", "format": "wav"}])"),
       "cpu", 4, "Invalid or duplicate voice"},
      {"voice path above the bundle",
       set("voices",
           R"([{"id": "alba", "name": "A", "path": "../outside.json", "format": "embedding"}])"),
       "cpu", 4, "Bundle paths must be relative and contained"},
      {"absolute voice path",
       set("voices",
           R"([{"id": "alba", "name": "A", "path": "/etc/hostname", "format": "embedding"}])"),
       "cpu", 4, "Bundle paths must be relative and contained"},
      {"voice path is a directory",
       set("voices", R"([{"id": "alba", "name": "A", "path": "voices", "format": "embedding"}])"),
       "cpu", 4, "Bundle asset escapes its directory or is not a file"},
      {"voice file missing",
       set("voices",
           R"([{"id": "alba", "name": "A", "path": "voices/none.safetensors", "format": "embedding"}])"),
       "cpu", 4, "No such file or directory (os error 2)"},
      {"guidance without null audio",
       [](Manifest&, const BundleDir& b) {
         std::string c = BundleDir::TinyConfig();
         const std::string key = "\"cfg_null_audio_empty\": true";
         // The text must occur in the tiny configuration exactly as spelled. Otherwise `find`
         // returns `npos` and `replace` throws, so a reformatted file cannot go unnoticed.
         c.replace(c.find(key), key.size(), "\"cfg_null_audio_empty\": false");
         WriteFile(b.dir() / "config.json", c);
       },
       "cpu", 4, "This CFG configuration does not support preset voice embeddings"},
      {"no guidance without null audio",
       [](Manifest& m, const BundleDir& b) {
         std::string c = BundleDir::TinyConfig();
         // Includes the comma, so that the JSON stays valid once the key is cut out.
         const std::string key = "\"cfg_null_audio_empty\": true,";
         c.replace(c.find(key), key.size(), "");
         WriteFile(b.dir() / "config.json", c);
         // At 1.0 the demand for null audio does not apply, so the configuration passes without
         // the key.
         m.Set("cfgCoef", "1.0");
       },
       "cpu", 4, "ok"},
      {"default voice not among them", set("defaultVoice", "\"carl\""), "cpu", 4,
       "Default voice is not present"},
  };
  for (const Case& c : cases) {
    // A new directory for each row, so that links and rewritten files from one case cannot affect
    // the next.
    BundleDir b;
    Manifest m;
    // Must come before `Write`, which puts the changed manifest on disk.
    c.change(m, b);
    const auto r = check_bundle(b.Write(m), c.device, c.threads);
    // `EXPECT` and not `ASSERT`, so one failing row does not hide the rest; the name tells which
    // row it was.
    EXPECT_EQ(Outcome(r), c.expected) << c.name;
  }
}

TEST(CheckBundle, ReportsTheSystemErrorForAManifestPath) {
  BundleDir b;
  EXPECT_EQ(Outcome(check_bundle(b.dir() / "none.json", "cpu", 4)),
            "No such file or directory (os error 2)");
  // A directory resolves without trouble and is refused when its content is to be read.
  EXPECT_EQ(Outcome(check_bundle(b.dir(), "cpu", 4)), "Is a directory (os error 21)");
  // The root has no parent directory to serve as the bundle, so it is refused before anything is
  // read.
  EXPECT_EQ(Outcome(check_bundle("/", "cpu", 4)), "Missing bundle directory");
}

TEST(CheckBundle, ReadsTheManifestThroughALinkFromTheLinksTarget) {
  BundleDir b;
  const fs::path manifest = b.Write(Manifest{});
  // The link lies outside the bundle, in a directory without a `config.json`. Taking the link's
  // own directory for the bundle would fail to find the configuration.
  fs::create_symlink(manifest, b.root() / "elsewhere.json");
  auto r = check_bundle(b.root() / "elsewhere.json", "cpu", 4);
  ASSERT_TRUE(r.has_value()) << Outcome(r);
  EXPECT_EQ(r->dir, b.dir());
}

TEST(LoadResult, ListsTheVoicesInOrderForAnOutputRateInRange) {
  Bundle bundle;
  bundle.checkpoint_id = "tiny-1";
  bundle.default_voice = "bram";
  // The fields are id, name, path and format. The paths name no real files, which does not matter
  // because `load_result` does not touch the file system. "bram" stands before "alba" so that a
  // sorted result would be caught.
  bundle.voices = {{"bram", "Bram", "b", "embedding"}, {"alba", "Alba", "a", "embedding"}};
  // The two limits themselves and a rate between them.
  for (std::uint64_t rate : {8000u, 24000u, 96000u}) {
    auto r = load_result(bundle, rate);
    ASSERT_TRUE(r.has_value()) << rate;
    EXPECT_EQ(r->sample_rate, rate);
    EXPECT_EQ(r->channels, 1u);
    EXPECT_EQ(r->checkpoint_id, "tiny-1");
    EXPECT_EQ(r->default_voice, "bram");
    ASSERT_EQ(r->voices.size(), 2u);
    EXPECT_EQ(r->voices[0].id, "bram");
    EXPECT_EQ(r->voices[1].name, "Alba");
  }
  // Zero, then one below the lower limit and one above the upper limit.
  for (std::uint64_t rate : {0u, 7999u, 96001u}) {
    auto r = load_result(bundle, rate);
    ASSERT_FALSE(r.has_value()) << rate;
    EXPECT_EQ(failure(r.error()).message, "Unsupported output sample rate") << rate;
  }
}

TEST(ContainedFile, ReturnsTheCanonicalPathOfAFileInside) {
  BundleDir b;
  // The "." component is allowed, unlike "..", and disappears from the canonical path.
  auto r = contained_file(b.dir(), "voices/./alba.safetensors");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, b.dir() / "voices/alba.safetensors");
  // A directory whose name merely starts like the bundle's is not inside it.
  WriteFile(b.root() / "bundle2/x.json", "{}");
  // The link resolves to a path beginning with the same characters as the bundle's, so this fails
  // if `IsInside` ever compares strings instead of components.
  fs::create_symlink(b.root() / "bundle2/x.json", b.dir() / "x.json");
  EXPECT_EQ(failure(contained_file(b.dir(), "x.json").error()).message,
            "Bundle asset escapes its directory or is not a file");
}

TEST(IsBlank, TakesOnlyUnicodeWhiteSpace) {
  // The last two rows are broken UTF-8: FF is taken as the start of four bytes and C2 as the start
  // of two, but the text ends after one.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {" \t\n\r\v\f", true},
      {"\xc2\xa0", true},      // no-break space
      {"\xe3\x80\x80", true},  // ideographic space
      {"\xe2\x80\xa8", true},  // line separator
      {"a", false},
      {" a ", false},
      {"\xe2\x80\x8b", false},  // zero-width space is not white space
      {"\xff", false},
      {"\xc2", false},
  };
  for (const auto& [text, blank] : cases) EXPECT_EQ(IsBlank(text), blank) << text;
}

}  // namespace
}  // namespace cantrel_addon
