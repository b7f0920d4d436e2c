/*
 * Runs the loaders on a tiny checkpoint with stored expected values and on small files written to
 * the temporary directory. The tests follow the loading path: key renaming, choice of format, the
 * report of unread tensors, then voices from files and from the checkpoint, and last the voice
 * list and the encoder's need of a projection. Many compare complete error texts, so rewording a
 * message in the loaders means changing it here as well. Tests that write files use a directory of
 * their own and remove it when they reach the end.
 */
#include "loader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "mimi.h"
#include "model_test_util.h"
#include "transformer.h"
#include "tts_model.h"

namespace talvo::loader {
namespace {

using tensor::Tensor;
using testing::ExpectClose;
using testing::Goldens;
using testing::kModelData;
using testing::TinyConfig;
using testing::TinyRoot;

// An empty expectation means the tensor is dropped. Two names must come back unchanged: one
// already in the model's form, and `learnt_padding`, which no rule matches. The last case shows
// that every occurrence is replaced while the text this produces is not searched again.
TEST(RemapKey, DropsTrainingTensorsAndRenamesTheRest) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"mimi.model.quantizer.vq.layers.0.codebook.embed", std::nullopt},
      {"flow_lm.flow.w_s_t.weight", std::nullopt},
      {"mimi.quantizer.logvar_proj.weight", std::nullopt},
      {"flow_lm.backbone.layers.3.linear1.weight", "flow_lm.transformer.layers.3.linear1.weight"},
      {"flow_lm.flow.input_proj.weight", "flow_lm.flow_net.input_proj.weight"},
      {"flow_lm.flow_net.input_proj.weight", "flow_lm.flow_net.input_proj.weight"},
      {"speaker_mimi.model.encoder.model.0.conv.weight",
       "speaker_mimi.encoder.model.0.conv.weight"},
      {"flow_lm.condition_provider.conditioners.speaker_wavs.output_proj.weight",
       "flow_lm.speaker_proj_weight"},
      {"flow_lm.condition_provider.conditioners.speaker_wavs.learnt_padding",
       "flow_lm.condition_provider.conditioners.speaker_wavs.learnt_padding"},
      {"flow_lm.condition_provider.conditioners.transcript_in_segment.embed.weight",
       "flow_lm.conditioner.embed.weight"},
      {"mimi.model.mimi.model.x", "mimi.mimi.x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(remap_key(in), want) << in;
}

TEST(IsUnusedByTtsModel, AllowsTheVoiceEncoderAndCodebooks) {
  // `mimi.quantizer_x` and `speaker_miminy` show that these entries are plain prefixes that need
  // no dot after them.
  for (const char* name :
       {"flow_lm.condition_provider.conditioners.speaker_wavs.learnt_padding", "mimi.quantizer_x",
        "mimi.encoder.model.0.conv.weight", "speaker_miminy", "mimi.downsample.conv.conv.weight"}) {
    EXPECT_TRUE(is_unused_by_tts_model(name)) << name;
  }
  // Near misses: `mimi.downsample` lacks the dot its prefix ends in, and `learnt_paddingx` is one
  // letter longer than the name that must match in full.
  for (const char* name :
       {"mimi.downsample", "flow_lm.transformer.layers.0.norm1.weight",
        "flow_lm.condition_provider.conditioners.speaker_wavs.learnt_paddingx"}) {
    EXPECT_FALSE(is_unused_by_tts_model(name)) << name;
  }
}

// Reads what a synthesiser build reads of the tiny checkpoint: the speech model (flow model,
// codec decoder, speaker projection, sinks) and the baked-in voices.
void LoadAll(const std::shared_ptr<tensor::WeightStore>& store, const TTSConfig& cfg) {
  const tensor::WeightView root(store);
  auto model = TTSModel::load(root, nullptr, cfg, {});
  // A failed assertion leaves only this helper, and the calling test carries on after it.
  ASSERT_TRUE(model.has_value()) << model.error().Display();
  ASSERT_TRUE(load_config_voices(root, cfg, model->speaker_proj).has_value());
}

TEST(LoadWeights, ReadsTheCheckpointAndNamesEveryUnreadTensor) {
  const TTSConfig cfg = TinyConfig();
  auto store = load_weights(kModelData + "tiny.safetensors");
  ASSERT_TRUE(store.has_value()) << store.error().to_string();
  // remap_key drops names containing `quantizer.vq`, so the store does not list this one even
  // before anything is read.
  EXPECT_FALSE((*store)->contains("mimi.quantizer.vq.layers.0.codebook.embed"));
  EXPECT_TRUE((*store)->contains("mimi.decoder.model.0.conv.weight"));
  LoadAll(*store, cfg);
  // Has to follow LoadAll, because the reads leave the marks that this check goes by. Tensors
  // still unread must satisfy the predicate.
  EXPECT_TRUE((*store)->check_unread(is_unused_by_tts_model).has_value());

  auto extra = load_weights(kModelData + "tiny_extra.safetensors");
  ASSERT_TRUE(extra.has_value());
  LoadAll(*extra, cfg);
  auto check = (*extra)->check_unread(is_unused_by_tts_model);
  ASSERT_FALSE(check.has_value());
  // The list holds the extra tensor alone, so the unread encoder and codebook names the predicate
  // accepts are not reported with it.
  EXPECT_EQ(check.error().Display(), "1 unused tensors [\"flow_lm.extra_bias\"]");
}

TEST(LoadWeights, ChoosesTheFormatByTheExactExtension) {
  const auto dir = std::filesystem::temp_directory_path() / "talvo_loader_test";
  std::filesystem::create_directories(dir);
  // Both copies hold real GGUF content, so their failure shows that the name picks the format, not
  // the content.
  for (const char* name : {"model.GGUF", ".gguf"}) {
    std::filesystem::copy_file(kModelData + "tiny.gguf", dir / name,
                               std::filesystem::copy_options::overwrite_existing);
    auto s = load_weights((dir / name).string());
    ASSERT_FALSE(s.has_value()) << name;  // read as safetensors, which it is not
  }
  // The reverse case: safetensors content opens under the name `.gguf`, as a leading dot does not
  // begin an extension.
  std::filesystem::copy_file(kModelData + "tiny.safetensors", dir / ".gguf",
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_TRUE(load_weights((dir / ".gguf").string()).has_value());
  std::filesystem::remove_all(dir);

  auto missing = load_weights(kModelData + "missing.safetensors");
  ASSERT_FALSE(missing.has_value());
  // A file that is not there must surface as an I/O error, not as invalid data.
  EXPECT_TRUE(missing.error().is<error::Error::Io>());
}

TEST(LoadWeights, GgufHoldsTheSameCodecWeightsAndQuantizedLinears) {
  auto gguf = load_weights(kModelData + "tiny.gguf");
  ASSERT_TRUE(gguf.has_value()) << gguf.error().to_string();
  auto st = load_weights(kModelData + "tiny.safetensors");
  EXPECT_FALSE((*gguf)->contains("mimi.quantizer.vq.layers.0.codebook.embed"));
  for (const char* name :
       {"mimi.decoder.model.0.conv.weight", "mimi.upsample.convtr.convtr.weight"}) {
    // The shape from the safetensors store is used to read both files, so the two value lists line
    // up element by element.
    const auto shape = (*st)->shape(name);
    ASSERT_EQ((*gguf)->shape(name), shape) << name;
    // Compared exactly, so the GGUF file must hold these codec weights without any rounding.
    EXPECT_EQ(*(*gguf)->get(name, *shape)->to_vec(), *(*st)->get(name, *shape)->to_vec()) << name;
  }
  // Only the stored type is checked for the linear weight, since its quantized values need not
  // equal the floats.
  EXPECT_EQ((*gguf)->stored_type("flow_lm.transformer.layers.1.linear2.weight"),
            tensor::GgmlType::kQ8_0);
}

TEST(Voices, BakedInVoicesAreProjectedLatents) {
  const Goldens g;
  TTSConfig cfg = TinyConfig();
  const tensor::WeightView root(*load_weights(kModelData + "tiny.safetensors"));
  auto proj = load_speaker_proj(root, cfg);
  // Two separate conditions: the load succeeded, and the checkpoint really has a projection.
  ASSERT_TRUE(proj.has_value() && proj->has_value());
  auto voices = load_config_voices(root, cfg, *proj);
  ASSERT_TRUE(voices.has_value()) << voices.error().to_string();
  ASSERT_EQ(voices->size(), 1u);
  EXPECT_EQ((*voices)[0].first, "alice");
  // Checked against a stored result within a small tolerance, as the projection is floating-point
  // arithmetic.
  ExpectClose((*voices)[0].second, g.get("voice_alice_emb"), 1e-5f, 1e-5f);

  // Replaces the configured voices with one whose tensor does not exist; the error must give both
  // the voice and the tensor name.
  cfg.voices = {{"bob", {}, "voices.bob"}};
  EXPECT_EQ(load_config_voices(root, cfg, *proj).error().to_string(),
            "baked-in voice \"bob\": tensor `voices.bob` not found in the weights");
  // This tensor exists and has three axes, but its first is 16 and not 1, so it cannot be [1, C,
  // T].
  cfg.voices = {{"x", {}, "mimi.decoder.model.0.conv.weight"}};
  EXPECT_EQ(
      load_config_voices(root, cfg, *proj).error().to_string(),
      "baked-in voice \"x\": tensor `mimi.decoder.model.0.conv.weight` has shape [16, 16, 7], "
      "expected [C, T] or [1, C, T]");
}

TEST(Voices, VoiceFilesGiveEmbeddingsOrProjectedLatents) {
  const TTSConfig cfg = TinyConfig();
  const tensor::WeightView root(*load_weights(kModelData + "tiny.safetensors"));
  // The dereference removes only the result, so `proj` is still an optional, as the voice loaders
  // take it.
  const auto proj = *load_speaker_proj(root, cfg);
  const std::string emb_file = kModelData + "voice_emb.safetensors";
  const std::string lat_file = kModelData + "voice_latents.safetensors";

  // "emb" wins over "speaker_wavs"; [T, D] comes back as [1, T, D].
  auto emb = load_voice_emb(emb_file, cfg.embeddings_ext, proj);
  ASSERT_TRUE(emb.has_value()) << emb.error().to_string();
  EXPECT_EQ(emb->dims(), (tensor::Dims{1, 3, 32}));

  // Passing no list leaves the tag unchecked, so the file that is refused further down loads here.
  auto lat = load_voice_emb(lat_file, std::nullopt, proj);
  ASSERT_TRUE(lat.has_value()) << lat.error().to_string();
  // The expected embedding comes from a file of its own: four frames of 32 values.
  const Tensor want =
      *(*tensor::WeightStore::OpenSafetensors(
            std::vector<std::string>{kModelData + "voice_latents_emb.safetensors"}, nullptr))
           ->get("emb", {1, 4, 32});
  ExpectClose(*lat, want, 1e-5f, 1e-5f);

  // Its tag "other" is refused where the config names the accepted tags.
  EXPECT_EQ(load_voice_emb(lat_file, std::vector<std::string>{"tiny"}, proj).error().to_string(),
            "voice embedding model_ext 'other' is not one of config embeddings_ext [\"tiny\"]");
  // An empty list still turns the check on and accepts no tag, unlike passing no list.
  EXPECT_EQ(load_voice_emb(lat_file, std::vector<std::string>{}, proj).error().to_string(),
            "voice embedding model_ext 'other' is not one of config embeddings_ext []");
  // Searching backwards from position 0 can match only at the start, so this tests how the message
  // begins and leaves the rest of its wording open.
  EXPECT_NE(
      load_voice_emb(lat_file, std::nullopt, std::nullopt)
          .error()
          .to_string()
          .rfind("voice file " + lat_file + " holds `speaker_wavs` latents, but this checkpoint",
                 0),
      std::string::npos);
  // The rank is checked before the tag.
  EXPECT_EQ(load_voice_emb(kModelData + "voice_rank4.safetensors", std::vector<std::string>{}, proj)
                .error()
                .to_string(),
            "voice tensor `v` in voice file " + kModelData +
                "voice_rank4.safetensors has shape [1, 1, 2, 3], expected two or three dimensions");
}

// A voice longer than a voice prompt may be (4096 frames) is refused where it is loaded, naming
// the file or the baked-in voice, before its tensor is read: as an embedding ([T, D] or
// [1, T, D], and any other single tensor) or as latents ([ch, T] or [1, ch, T]). The longest
// voice a prompt may hold loads.
TEST(Voices, AVoiceLongerThanAPromptMayBeIsRefusedAtLoad) {
  const TTSConfig cfg = TinyConfig();
  const tensor::WeightView root(*load_weights(kModelData + "tiny.safetensors"));
  const auto proj = *load_speaker_proj(root, cfg);
  const auto dir = std::filesystem::temp_directory_path() / "talvo_long_voice_test";
  std::filesystem::create_directories(dir);
  struct Case {
    std::string name;
    std::string tensor;
    tensor::Dims dims;
    std::size_t frames;  // over the bound: the refusal names these; else the voice loads
  };
  // The cases sit on both sides of the bound: 4096 frames load and 4097 do not. The large one is
  // 200000 × 32 floats of 4 bytes, or 25.6 MB, and its name `v` makes load_voice_emb fall back to
  // the first listed tensor. Latents have 16 channels because those that load must fit the
  // projection.
  const std::vector<Case> cases = {
      {"embedding of 4096 frames", "emb", {4096, 32}, 0},
      {"embedding of 4097 frames", "emb", {4097, 32}, 4097},
      {"rank-3 embedding of 4097 frames", "emb", {1, 4097, 32}, 4097},
      {"a 25.6 MB embedding of 200000 frames", "v", {200000, 32}, 200000},
      {"latents of 4096 frames", "speaker_wavs", {16, 4096}, 0},
      {"latents of 4097 frames", "speaker_wavs", {16, 4097}, 4097},
      {"rank-3 latents of 4097 frames", "speaker_wavs", {1, 16, 4097}, 4097},
  };
  for (const Case& c : cases) {
    const std::string path = (dir / "voice.safetensors").string();
    // Every case overwrites the same path, so a case must finish with the file before the next one
    // starts.
    testing::WriteF32Safetensors(path, {{c.tensor, c.dims}});
    const auto start = std::chrono::steady_clock::now();
    auto r = load_voice_emb(path, std::nullopt, proj);
    // The clock starts after the file is written, so the limit covers the load or refusal alone.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
    if (c.frames == 0) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
      // Both kinds of voice end in the same shape: the embedding gains a leading 1, and latents
      // [16, 4096] are transposed and projected to 32 values a frame.
      EXPECT_EQ(r->dims(), (tensor::Dims{1, 4096, 32})) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().to_string(), "voice tensor `" + c.tensor + "` in voice file " + path +
                                           " has " + std::to_string(c.frames) +
                                           " frames, more than the 4096 a voice prompt may hold")
          << c.name;
    }
  }
  // Baked-in voices: latents in the checkpoint under the configuration's prefix.
  for (const Case& c : std::vector<Case>{{"baked-in latents of 4096 frames", "", {16, 4096}, 0},
                                         {"baked-in latents of 4097 frames", "", {16, 4097}, 4097},
                                         {"rank-3 baked-in latents", "", {1, 16, 4097}, 4097}}) {
    const std::string path = (dir / "voices.safetensors").string();
    // The tiny configuration has one voice, alice, stored under this name, so a file with this
    // single tensor is enough. The projection still comes from the tiny checkpoint loaded above.
    testing::WriteF32Safetensors(path, {{"voices.alice", c.dims}});
    auto store = tensor::WeightStore::OpenSafetensors(std::vector<std::string>{path}, nullptr);
    ASSERT_TRUE(store.has_value()) << store.error().Display();
    auto r = load_config_voices(tensor::WeightView(*store), cfg, proj);
    if (c.frames == 0) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
      // The accepted latents come back projected, with frames on the middle axis.
      EXPECT_EQ(r->at(0).second.dims(), (tensor::Dims{1, 4096, 32})) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().to_string(),
                "baked-in voice \"alice\": tensor `voices.alice` has 4097 frames, more than the "
                "4096 a voice prompt may hold")
          << c.name;
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(Voices, ProjectionRefusesLatentsOfAnotherWidth) {
  const TTSConfig cfg = TinyConfig();
  const auto proj =
      *load_speaker_proj(tensor::WeightView(*load_weights(kModelData + "tiny.safetensors")), cfg);
  // Five channels over two frames. After the transpose the 5 is on the last axis, where it is
  // compared with the 16 that the projection takes.
  auto r = project_latents(*Tensor::zeros({1, 5, 2}), "voice x", proj);
  EXPECT_EQ(r.error().to_string(),
            "`speaker_wavs` in voice x has 5 channels but the speaker projection takes 16");
}

TEST(Voices, SafetensorsHeadersAreBoundedAndChecked) {
  const auto dir = std::filesystem::temp_directory_path() / "talvo_header_test";
  std::filesystem::create_directories(dir);
  const std::string huge = (dir / "huge.safetensors").string();
  {
    std::ofstream f(huge, std::ios::binary);
    const unsigned char len[8] = {0, 0, 0, 0, 1, 0, 0, 0};  // 2^32 bytes of header
    f.write(reinterpret_cast<const char*>(len), 8);
  }
  // The file ends right after the length, so getting this message and not an end-of-file error
  // shows that the length is refused before the header is read.
  EXPECT_EQ(read_safetensors_header(huge).error().to_string(),
            huge + " does not look like a safetensors file");
  const std::string shorter = (dir / "short.safetensors").string();
  {
    std::ofstream f(shorter, std::ios::binary);
    // The length says 16 bytes but only two follow. The count of 10 is passed explicitly because
    // the literal contains zero bytes, at which a plain string would end.
    f.write("\x10\0\0\0\0\0\0\0{}", 10);
  }
  EXPECT_TRUE(read_safetensors_header(shorter).error().is<error::Error::Io>());
  std::filesystem::remove_all(dir);

  // A tag that is not a string counts as no tag, so even an empty list of accepted tags lets it
  // pass.
  EXPECT_TRUE(check_model_ext(R"({"__metadata__": {"model_ext": 3}})", "v", {}).has_value());
  EXPECT_TRUE(check_model_ext(R"({"a": {}})", "v", {}).has_value());
  // Text that does not parse is an error even so. Only the start of the message is compared, which
  // leaves the parser's own detail free to change.
  EXPECT_EQ(check_model_ext("{", "voice v", {})
                .error()
                .to_string()
                .rfind("cannot parse safetensors header of voice v: ", 0),
            0u);
}

TEST(VoiceCatalog, ReadsLinesAndNamesTheBadOne) {
  const auto dir = std::filesystem::temp_directory_path() / "talvo_catalog_test";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "catalogue.jsonl").string();
  {
    std::ofstream f(path, std::ios::binary);
    // One line of each accepted kind: an object with a key the reader does not ask for, a blank
    // line, and an array. The first two end in a carriage return, which must not upset the
    // parsing.
    f << "{\"name\": \"a\", \"path\": \"voices/a.safetensors\", \"note\": 1}\r\n"
         "   \r\n"
         "[\"b\", \"/abs/b.safetensors\"]\n";
  }
  auto ok = read_voice_catalog(path);
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  ASSERT_EQ(ok->size(), 2u);
  // The relative path is joined to the catalogue's directory, while the absolute one below stays
  // as it is.
  EXPECT_EQ((*ok)[0],
            (std::pair<std::string, std::string>{"a", (dir / "voices/a.safetensors").string()}));
  EXPECT_EQ((*ok)[1].second, "/abs/b.safetensors");
  {
    std::ofstream f(path, std::ios::binary);
    f << "{\"name\": \"a\", \"path\": \"a\"}\n\n{\"name\": \"c\"}\n";
  }
  EXPECT_EQ(read_voice_catalog(path).error().to_string(),
            path + ":3: missing field `path` at line 1 column 13");
  EXPECT_TRUE(read_voice_catalog((dir / "none.jsonl").string()).error().is<error::Error::Io>());
  std::filesystem::remove_all(dir);
}

TEST(MimiEnc, NeedsTheSpeakerProjectionBesideAnEncoder) {
  TTSConfig cfg = TinyConfig();
  cfg.flow_lm.d_model = 8;  // the stored projection is [32, 16]
  const tensor::WeightView root(*load_weights(kModelData + "tiny.safetensors"));
  auto enc = MimiEnc::load(root, cfg);
  ASSERT_FALSE(enc.has_value());
  auto no_proj = load_weights(kModelData + "encoder_no_proj.safetensors");
  // Restores the matching width, so that the next failure comes from the missing projection and
  // not from its shape.
  cfg = TinyConfig();
  // The encoder counts as present even without a projection, so the lack shows up as an error from
  // load.
  EXPECT_TRUE(MimiEnc::present(tensor::WeightView(*no_proj), cfg));
  auto missing = MimiEnc::load(tensor::WeightView(*no_proj), cfg);
  ASSERT_FALSE(missing.has_value());
  // Only the opening of the message is fixed here; any advice after it may change freely.
  EXPECT_EQ(missing.error().Display().rfind(
                "checkpoint has a speaker encoder under `mimi` but no speaker projection "
                "(`flow_lm.speaker_proj_weight`), which voice cloning needs.",
                0),
            0u)
      << missing.error().Display();
}

}  // namespace
}  // namespace talvo::loader
