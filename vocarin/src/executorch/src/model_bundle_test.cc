/*
 * Exercises directory resolution against real files in a scratch folder, plus the small helpers
 * and the schema texts directly. Each fixture test lays out files, resolves them, and compares
 * either the resulting paths or the error, mostly as exact text through FailureOf. Those messages
 * are part of what is checked, so rewording one in the resolver or changing the JSON validator can
 * break tests here. SetUp builds a fresh folder for each test and TearDown removes it.
 */
#include "model_bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "model_bundle_schemas.h"

namespace vocarin {
namespace {

namespace fs = std::filesystem;

// root_ is the model folder and base_ its parent, so a test can put files outside the bundle, such
// as link targets, and still have them removed.
class ModelBundleTest : public ::testing::Test {
 public:  // the case table's setup functions reach these through a pointer
  void SetUp() override {
    // The process id keeps test processes running at once apart; tests within one process reuse
    // the name one after another.
    base_ = fs::temp_directory_path() / ("vocarin_bundle_" + std::to_string(::getpid()));
    fs::remove_all(base_);
    root_ = base_ / "model";
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(base_); }

  // Creates missing parent folders and replaces an existing file, which lets a test rewrite the
  // envelope and resolve again.
  void Write(const fs::path& relative, const std::string& text = "x") {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << text;
  }
  void Config(const std::string& json) { Write("et_model_config.json", json); }
  // Wraps an artifacts object in an envelope, so a case need only spell out the part it varies.
  // The argument is pasted in as raw JSON text.
  static std::string Parakeet(const std::string& artifacts) {
    return R"({"model_type":"parakeet_tdt","model_manifest":{"artifacts":)" + artifacts + "}}";
  }
  // The message resolving `root_` fails with, or "" when it succeeds.
  std::string FailureOf(const fs::path& root) {
    try {
      resolveExecuTorchBundleFromDirectory(root);
      return "";
    } catch (const std::runtime_error& e) {
      // std::filesystem::filesystem_error derives from std::runtime_error, so platform errors come
      // back as text here too; other exception types escape and fail the test.
      return e.what();
    }
  }

  fs::path base_;
  fs::path root_;
};

TEST_F(ModelBundleTest, ModelPathFailures) {
  EXPECT_EQ(FailureOf(""), "Model path is an empty string");
  EXPECT_EQ(FailureOf(base_ / "absent"),
            "Model path " + (base_ / "absent").string() + " does not exist");
  Write("file.bin");
  EXPECT_EQ(FailureOf(root_ / "file.bin"),
            "Model path " + (root_ / "file.bin").string() + " is not a directory");
}

TEST_F(ModelBundleTest, FileSystemErrorsKeepThePlatformText) {
  // A 300-byte name is longer than any file system here allows.
  const fs::path long_root = base_ / std::string(300, 'n');
  try {
    resolveExecuTorchBundleFromDirectory(long_root);
    FAIL() << "resolved";
  } catch (const fs::filesystem_error& e) {
    // The code is compared with the portable condition and the text with the platform's own
    // message for it, so neither depends on one system's wording.
    EXPECT_EQ(e.code(), std::errc::filename_too_long);
    EXPECT_NE(
        std::string(e.what()).find(std::make_error_code(std::errc::filename_too_long).message()),
        std::string::npos)
        << e.what();
  }
  Write("tokenizer.model");
  // The name passes the textual checks, being relative and without '..', and fails only when
  // fs::status asks the file system.
  EXPECT_THROW(resolveManifestArtifactPath(root_, std::string(300, 'p') + ".pte"),
               fs::filesystem_error);
}

TEST_F(ModelBundleTest, OlderParakeetFolder) {
  Write("model.pte");
  Write("tokenizer.model");
  Write("notes.txt");
  fs::create_directories(root_ / "dir.pte");  // a directory is not a program
  const auto bundle = resolveExecuTorchBundleFromDirectory(root_);
  EXPECT_EQ(bundle.model_type, ExecuTorchModelType::ParakeetTdt);
  ASSERT_EQ(bundle.manifest.index(), 0u);
  const auto& m = std::get<ParakeetTdtManifest>(bundle.manifest);
  EXPECT_EQ(m.model_pte, root_ / "model.pte");
  EXPECT_EQ(m.tokenizer, root_ / "tokenizer.model");
  EXPECT_FALSE(m.data_path.has_value());
}

// The folder is built up and taken apart in steps, and each expectation depends on the files the
// earlier steps left.
TEST_F(ModelBundleTest, OlderParakeetFolderFailures) {
  const std::string root = root_.string();
  EXPECT_EQ(FailureOf(root_), "Could not find any .pte files in: " + root);
  // The extension is compared by case, so .PTE is no program. The tokenizer is added too, which
  // shows that the failure is about the program.
  Write("model.PTE");
  Write("tokenizer.model");
  EXPECT_EQ(FailureOf(root_), "Could not find any .pte files in: " + root);
  Write("a.pte");
  Write("b.pte");
  // Directory order is unspecified, so the expected list is gathered with the same kind of
  // iteration over the unchanged folder instead of being written out.
  std::string listed;
  for (const auto& e : fs::directory_iterator(root_)) {
    if (e.path().extension() == ".pte") listed += " " + e.path().filename().string();
  }
  EXPECT_EQ(FailureOf(root_), "Could not resolve model .pte file from: " + root +
                                  " (expected exactly 1 .pte file, found 2:" + listed + ")");
  fs::remove(root_ / "b.pte");
  fs::remove(root_ / "tokenizer.model");
  EXPECT_EQ(FailureOf(root_), "Could not find tokenizer.model file in " + root);
  fs::create_directories(root_ / "tokenizer.model");
  EXPECT_EQ(FailureOf(root_), "Could not find tokenizer.model file in " + root);
}

TEST_F(ModelBundleTest, OlderFolderFollowsLinksToPrograms) {
  fs::create_directories(base_ / "elsewhere");
  std::ofstream(base_ / "elsewhere" / "real.pte") << "x";
  fs::create_symlink(base_ / "elsewhere" / "real.pte", root_ / "model.pte");
  // Both links end in .pte, but the dangling one is not a regular file once followed, so one
  // program is counted rather than two.
  fs::create_symlink(base_ / "elsewhere" / "gone.pte", root_ / "dangling.pte");
  Write("tokenizer.model");
  const auto bundle = resolveExecuTorchBundleFromDirectory(root_);
  EXPECT_EQ(std::get<0>(bundle.manifest).model_pte, root_ / "model.pte");
}

TEST_F(ModelBundleTest, EnvelopeMessages) {
  struct Case {
    const char* name;
    std::string config;
    std::function<void(ModelBundleTest*)> setup;
    std::string message;  // exact; "" for success
  };
  const std::string r = root_.string();
  // Builds a setup step that creates the named files. The names are captured by copy because the
  // returned lambda outlives the parameter.
  const auto files = [](std::vector<std::string> names) {
    return [names](ModelBundleTest* t) {
      for (const auto& n : names) t->Write(n);
    };
  };
  const auto none = [](ModelBundleTest*) {};
  // Artifacts resolve in the order model_pte, tokenizer, data_path and stop at the first failure,
  // so a case about a later path must supply the earlier files. The two NUL cases supply m.pte and
  // t.model, the names that would be left if the path were cut at the NUL: without the check they
  // would resolve. Schema failures come before any artifact lookup and so need no files.
  const std::vector<Case> cases = {
      {"model_type a number", R"({"model_type":5,"model_manifest":{}})", none,
       "Invalid et_model_config envelope: At /model_type of 5 - unexpected instance type "
       "integer, expected string\n"},
      {"no model_manifest", R"({"model_type":"parakeet_tdt"})", none,
       "Invalid et_model_config envelope: At  of {\"model_type\":\"parakeet_tdt\"} - required "
       "property 'model_manifest' not found\n"},
      {"manifest not an object", R"({"model_type":"parakeet_tdt","model_manifest":[]})", none,
       "Invalid et_model_config envelope: At /model_manifest of [] - unexpected instance type "
       "array, expected object\n"},
      {"other letter case", R"({"model_type":"Parakeet_TDT","model_manifest":{}})", none,
       "Unsupported ExecuTorch model_type for this engine build: Parakeet_TDT"},
      {"surrounding space", R"({"model_type":" parakeet_tdt","model_manifest":{}})", none,
       "Unsupported ExecuTorch model_type for this engine build:  parakeet_tdt"},
      {"parakeet without tokenizer", Parakeet(R"({"model_pte":"m.pte"})"), none,
       "Invalid parakeet_tdt model_manifest: At /artifacts of {\"model_pte\":\"m.pte\"} - "
       "required property 'tokenizer' not found\n"},
      {"parakeet data_path a number",
       Parakeet(R"({"model_pte":"m.pte","tokenizer":"t.model","data_path":3})"), none,
       "Invalid parakeet_tdt model_manifest: At /artifacts/data_path of 3 - no subschema of "
       "anyOf accepts the instance\n"},
      {"voxtral without preprocessor",
       R"({"model_type":"voxtral_realtime","model_manifest":{"artifacts":{"model_pte":"m.pte","tokenizer":"tekken.json"}}})",
       none,
       "Invalid voxtral_realtime model_manifest: At /artifacts of "
       "{\"model_pte\":\"m.pte\",\"tokenizer\":\"tekken.json\"} - required property "
       "'preprocessor_pte' not found\n"},
      {"empty data_path", Parakeet(R"({"model_pte":"m.pte","tokenizer":"t.model","data_path":""})"),
       files({"m.pte", "t.model"}), "Artifact path is empty"},
      {"absolute path", Parakeet(R"({"model_pte":"/models/x.pte","tokenizer":"t.model"})"), none,
       "Artifact paths must be relative to bundle root"},
      {"parent path", Parakeet(R"({"model_pte":"../x.pte","tokenizer":"t.model"})"), none,
       "Artifact path escapes bundle root: ../x.pte"},
      {"parent after a folder", Parakeet(R"({"model_pte":"a/../../x.pte","tokenizer":"t"})"), none,
       "Artifact path escapes bundle root: a/../../x.pte"},
      {"missing program", Parakeet(R"({"model_pte":"m.pte","tokenizer":"t.model"})"), none,
       "Artifact path does not exist: " + r + "/m.pte"},
      {"tokenizer a directory", Parakeet(R"({"model_pte":"m.pte","tokenizer":"sub"})"),
       [](ModelBundleTest* t) {
         t->Write("m.pte");
         fs::create_directories(t->root_ / "sub");
       },
       "Artifact path is not a regular file: " + r + "/sub"},
      {"missing data file",
       Parakeet(R"({"model_pte":"m.pte","tokenizer":"t.model","data_path":"./w/d.ptd"})"),
       files({"m.pte", "t.model"}), "Artifact path does not exist: " + r + "/w/d.ptd"},
      {"program path holding a NUL",
       Parakeet(R"({"model_pte":"m.pte\u0000.txt","tokenizer":"t.model"})"),
       files({"m.pte", "t.model"}), "Artifact path contains a NUL character"},
      {"tokenizer path holding a NUL",
       Parakeet(R"({"model_pte":"m.pte","tokenizer":"t.model\u0000x"})"),
       files({"m.pte", "t.model"}), "Artifact path contains a NUL character"},
      {"not JSON with trailing text accepted",
       Parakeet(R"({"model_pte":"m.pte","tokenizer":"t.model"})") + " trailing words",
       files({"m.pte", "t.model"}), ""},
  };
  for (const auto& c : cases) {
    // Starting from an empty folder keeps one case's files from satisfying the next.
    fs::remove_all(root_);
    fs::create_directories(root_);
    Config(c.config);
    c.setup(this);
    EXPECT_EQ(FailureOf(root_), c.message) << c.name;
  }
}

// The envelope is read through the reader of outside files: what is not a small regular file
// fails inside the parse message, and nothing blocks (a FIFO has no writer).
TEST_F(ModelBundleTest, EnvelopeThatIsNotARegularFile) {
  const fs::path envelope = root_ / "et_model_config.json";
  const std::string prefix = "Failed to parse JSON file " + envelope.string() + ": ";
  struct Case {
    const char* name;
    // Returns void because the ASSERT in the FIFO case needs that; its failure leaves only the
    // lambda, and the loop carries on.
    std::function<void()> make;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"directory", [&] { fs::create_directories(envelope); },
       prefix + "is a directory, not a regular file"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(envelope.c_str(), 0600), 0); },
       prefix + "is a FIFO, not a regular file"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", envelope); },
       prefix + "is a character device, not a regular file"},
      {"600 MB sparse file",
       [&] {
         // 600 << 20 is 629145600 bytes, far above the 4194304 byte limit. Growing an empty file
         // makes it sparse where the file system allows, so little disk is used.
         std::ofstream(envelope).close();
         fs::resize_file(envelope, std::uintmax_t{600} << 20);
       },
       prefix + "is larger than 4194304 bytes"},
  };
  for (const Case& c : cases) {
    fs::remove_all(root_);
    fs::create_directories(root_);
    c.make();
    EXPECT_EQ(FailureOf(root_), c.message) << c.name;
  }
}

TEST_F(ModelBundleTest, ModelPathHoldingANulIsRefused) {
  Config(Parakeet(R"({"model_pte":"m.pte","tokenizer":"t.model"})"));
  // The length 11 is explicit because a plain string literal would end at its leading NUL. The
  // part before the NUL is the existing model folder, so a cut path would pass the directory
  // checks.
  EXPECT_EQ(FailureOf(root_.string() + std::string("\0/elsewhere", 11)),
            "Model path contains a NUL character");
}

TEST_F(ModelBundleTest, EnvelopeThatIsNotJson) {
  Config("{\"model_type\": ");
  const std::string message = FailureOf(root_);
  const std::string prefix =
      "Failed to parse JSON file " + (root_ / "et_model_config.json").string() + ": ";
  ASSERT_EQ(message.substr(0, prefix.size()), prefix) << message;
  EXPECT_NE(message.find("parse error"), std::string::npos) << message;
  // Comments are not JSON here.
  Config("// comment\n{}");
  EXPECT_EQ(FailureOf(root_).substr(0, prefix.size()), prefix);
  // Needed besides the try below, which checks the text but would pass if nothing were thrown.
  EXPECT_THROW(loadJsonFileOrThrow(root_ / "absent.json"), std::runtime_error);
  try {
    loadJsonFileOrThrow(root_ / "absent.json");
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to open JSON file: " + (root_ / "absent.json").string());
  }
}

// Deep nesting is refused before anything copies or prints the document recursively.
TEST_F(ModelBundleTest, EnvelopeNestedTooDeeplyIsRefused) {
  constexpr size_t kDepth = 1000000;
  // Two million brackets stay under the 4194304 byte file limit, so it is the depth check that
  // refuses. The manifest is an array here, which the envelope schema would reject, but that step
  // is not reached.
  Config(R"({"model_type":"parakeet_tdt","model_manifest":)" + std::string(kDepth, '[') +
         std::string(kDepth, ']') + "}");
  EXPECT_EQ(FailureOf(root_), "Failed to parse JSON file " +
                                  (root_ / "et_model_config.json").string() +
                                  ": nesting deeper than 512 levels");
  // Two objects and 510 arrays give exactly 512 levels, the deepest accepted, so resolution goes
  // on to the unknown kind.
  Config(R"({"model_type":"x","model_manifest":{"a":)" + std::string(510, '[') +
         std::string(510, ']') + "}}");
  EXPECT_EQ(FailureOf(root_), "Unsupported ExecuTorch model_type for this engine build: x");
}

TEST_F(ModelBundleTest, ParakeetEnvelopeWinsOverLooseFiles) {
  // These two files alone would make a usable older folder; the envelope has to take precedence
  // and point elsewhere.
  Write("loose.pte");
  Write("tokenizer.model");
  Write("weights/model.pte");
  Write("sp.model");
  Write("d.ptd");
  // Covers unknown keys at three levels and paths needing normalisation: sub does not exist, yet
  // sub/../sp.model resolves because '..' is removed as text.
  Config(R"({"model_type":"parakeet_tdt","extra":1,"model_manifest":{"version":2,
    "artifacts":{"model_pte":"weights/./model.pte","tokenizer":"sub/../sp.model",
                 "data_path":"d.ptd","note":"ignored"}}})");
  const auto bundle = resolveExecuTorchBundleFromDirectory(root_);
  EXPECT_EQ(bundle.model_type, ExecuTorchModelType::ParakeetTdt);
  const auto& m = std::get<ParakeetTdtManifest>(bundle.manifest);
  EXPECT_EQ(m.model_pte, root_ / "weights/model.pte");
  EXPECT_EQ(m.tokenizer, root_ / "sp.model");
  EXPECT_EQ(m.data_path, root_ / "d.ptd");

  Config(Parakeet(R"({"model_pte":"loose.pte","tokenizer":"sp.model","data_path":null})"));
  const auto no_data = resolveExecuTorchBundleFromDirectory(root_);
  EXPECT_FALSE(std::get<ParakeetTdtManifest>(no_data.manifest).data_path.has_value());
}

TEST_F(ModelBundleTest, VoxtralEnvelope) {
  Write("model.pte");
  Write("preprocessor.pte");
  Write("tekken.json");
  Config(R"({"model_type":"voxtral_realtime","model_manifest":{"artifacts":{
    "model_pte":"model.pte","preprocessor_pte":"preprocessor.pte","tokenizer":"tekken.json"}}})");
  const auto bundle = resolveExecuTorchBundleFromDirectory(root_);
  EXPECT_EQ(bundle.model_type, ExecuTorchModelType::VoxtralRealtime);
  // Index 1 is the Voxtral manifest; changing the order of the variant's alternatives breaks this.
  ASSERT_EQ(bundle.manifest.index(), 1u);
  const auto& m = std::get<VoxtralRealtimeManifest>(bundle.manifest);
  EXPECT_EQ(m.model_pte, root_ / "model.pte");
  EXPECT_EQ(m.preprocessor_pte, root_ / "preprocessor.pte");
  EXPECT_EQ(m.tokenizer, root_ / "tekken.json");
  EXPECT_FALSE(m.data_path.has_value());
}

// Paths are confined lexically; a link inside the folder may point anywhere and is followed.
TEST_F(ModelBundleTest, ArtifactLinksAreFollowedNotCanonicalised) {
  fs::create_directories(base_ / "shared");
  std::ofstream(base_ / "shared" / "weights.pte") << "x";
  fs::create_symlink(base_ / "shared" / "weights.pte", root_ / "model.pte");
  EXPECT_EQ(resolveManifestArtifactPath(root_, "model.pte"), root_ / "model.pte");
  EXPECT_EQ(resolveManifestArtifactPath(root_, "sub/.././model.pte"), root_ / "model.pte");
  // The root itself may contain '..' here. That is allowed, as only the artifact is searched for
  // it, and the result stays relative.
  const fs::path relative_root = fs::relative(root_, fs::current_path());
  const fs::path resolved = resolveManifestArtifactPath(relative_root, "model.pte");
  EXPECT_FALSE(resolved.is_absolute()) << resolved;
}

TEST(ModelType, OnlyExactNamesAreKnown) {
  EXPECT_EQ(parseModelType("parakeet_tdt"), ExecuTorchModelType::ParakeetTdt);
  EXPECT_EQ(parseModelType("voxtral_realtime"), ExecuTorchModelType::VoxtralRealtime);
  for (const char* other : {"", "parakeet_tdt ", "PARAKEET_TDT", "voxtral", "parakeet"}) {
    EXPECT_EQ(parseModelType(other), ExecuTorchModelType::Unknown) << other;
  }
  EXPECT_EQ(joinMessage("context", "detail"), "context: detail");
}

TEST(ModelBundleSchemas, ParseAndAreUsableByTheValidator) {
  // An empty object breaks each schema, since all three require at least one top-level property.
  for (const char* text : {kEtModelConfigEnvelopeSchemaJson, kEtModelConfigParakeetTdtSchemaJson,
                           kEtModelConfigVoxtralRealtimeSchemaJson}) {
    try {
      validateJsonAgainstSchemaOrThrow(nlohmann::json::parse(text), nlohmann::json::object(),
                                       "ctx");
      ADD_FAILURE() << "accepted {} under " << text;
    } catch (const std::runtime_error& e) {
      // The doubled space is where the validator prints the location, which is empty for the
      // document's root. The missing property's name differs between schemas, so only the text up
      // to it is compared.
      EXPECT_EQ(std::string(e.what()).rfind("ctx: At  of {} - required property '", 0), 0u)
          << e.what();
    }
  }
  // Equal addresses show that the parsed schema is kept, not rebuilt for each call.
  EXPECT_EQ(&etModelConfigEnvelopeSchema(), &etModelConfigEnvelopeSchema());
}

}  // namespace
}  // namespace vocarin
