/*
 * Implements an engine that answers from a model file's settings: a reply is the file's fixed text
 * or the prompt itself, sent token by token, and embeddings come from HashEmbedding. Loaded models
 * are shared pointers guarded by `mu_`; long work copies the pointer and runs unlocked, so
 * unloading does not disturb it. Predictions and uploads enter `runs_`, under `runs_mu_`, where
 * stop calls reach them. The retrieval session has its own lock, `rag_mu_`, and changes to its
 * documents or name are saved to disk. No method here holds two of these locks at once.
 */
#include "harlow/standin_engine.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "base/file_reader.h"
#include "hash_embedding.h"
#include "model_file.h"
#include "record_json.h"
#include "session_store.h"
#include "text_chunker.h"

namespace harlow {

namespace {

using nlohmann::ordered_json;
using orlix::rag::Result;
namespace fs = std::filesystem;

// These texts are returned in results; the first is also the message of the exception that
// Tokenize and CountTokens throw.
constexpr const char* kNoModel = "No model loaded";
constexpr const char* kNoEmbeddingModel = "No embedding model loaded";
constexpr const char* kNoSession = "No retrieval session";
// Added to the prompt's token count for each image: two images add 32.
constexpr int kTokensPerImage = 16;

bool EndsWith(const std::string& text, const std::string& suffix) {
  // The size is tested first because the subtraction would wrap for a shorter text. An empty
  // suffix matches any text, so callers filter empty strings out.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether `text` ends inside a UTF-8 sequence.
bool EndsMidCharacter(const std::string& text) {
  std::size_t continuation = 0;
  // Walks back over continuation bytes to the byte that leads the last character. For E2 82 it
  // finds one continuation byte and a lead that announces three bytes, so 1 + 1 < 3 answers true;
  // with AC added, 2 + 1 < 3 is false.
  for (std::size_t i = text.size(); i > 0 && continuation < 4; --i) {
    const auto byte = static_cast<unsigned char>(text[i - 1]);
    if ((byte & 0xC0) == 0x80) {
      ++continuation;
      continue;
    }
    // A byte that cannot lead a character counts as a complete one, so malformed text is not held
    // back for it.
    const std::size_t length = byte < 0x80             ? 1
                               : (byte & 0xE0) == 0xC0 ? 2
                               : (byte & 0xF0) == 0xE0 ? 3
                               : (byte & 0xF8) == 0xF0 ? 4
                                                       : 1;
    return continuation + 1 < length;
  }
  // Reached for an empty text or four continuation bytes in a row; no further byte could complete
  // either.
  return false;
}

// Whether `text` ends with a proper prefix of `stop`.
bool EndsWithPartOf(const std::string& text, const std::string& stop) {
  // `stop` must not be empty, or its size minus one would wrap; the stop list holds no empty
  // strings. For a text ending in "EN" and the stop string "END", the last two characters match
  // its first two, so the answer is true.
  for (std::size_t n = std::min(text.size(), stop.size() - 1); n > 0; --n) {
    if (text.compare(text.size() - n, n, stop, 0, n) == 0) return true;
  }
  return false;
}

// The kind is checked before the model's own load fault, so a file of the wrong kind is reported
// as that. `model` may be filled in even when the answer is false, so callers read into a fresh
// object and drop it on failure.
bool ReadModelOfKind(const std::string& path, const char* kind, StandInModel& model,
                     std::string& error) {
  if (!ReadStandInModel(path, model, error)) return false;
  if (model.kind != kind) {
    error = path + " is a " + model.kind + " model, not a " + kind + " model";
    return false;
  }
  if (!model.load_fault.empty()) {
    error = model.load_fault;
    return false;
  }
  return true;
}

// One prediction's reply as the stand-in produces it: what it was asked for and what it has
// produced so far. Owned by the generating thread.
struct Generation {
  // Keeps references to the model and the parameters, which must outlive it. Without a reply in
  // the model file, the prompt's own tokens become the reply.
  Generation(const StandInModel& model, const PredictionInput& input, const InferenceParams& params,
             bool with_draft)
      : model(model),
        params(params),
        reply(model.tokenizer.Encode(model.has_reply ? model.reply : input.prompt, false)),
        n_probs(std::max(0, params.sampling.n_probs)),
        with_log_probs(params.sampling.temp > 0.0f),
        with_draft(with_draft) {
    // Both lists are matched alike, in this order. Empty strings are dropped because one would
    // match after the first token and end the reply.
    for (const auto* list : {&params.antiprompt, &params.tool_call_stop_strings}) {
      for (const std::string& stop : *list) {
        if (!stop.empty()) stops.push_back(stop);
      }
    }
  }

  const StandInModel& model;
  const InferenceParams& params;
  const std::vector<std::int32_t> reply;  // the tokens the model answers with
  const std::int32_t n_probs;
  // Log probabilities are filled in only for a temperature above zero.
  const bool with_log_probs;
  const bool with_draft;
  std::vector<std::string> stops;  // the non-empty stop strings

  // Holds all text so far and is never cut, so a stop or switch string spread over several tokens
  // is still recognised.
  std::string generated;
  std::string pending;  // generated text not yet sent to the caller
  // The id of the sampling switch in force, empty while none is.
  std::optional<std::string> active_switch;
  std::string end = "eos";  // how generation ended, as the end-of-processing event tells it
  std::int64_t count = 0;   // tokens generated
  bool finished = false;    // ended before the reply ran out
};

// Announces the prompt and its processing in batches of `n_batch`; answers the prompt's size
// in tokens.
std::int32_t ProcessPrompt(const PredictionInput& input, const InferenceParams& params,
                           const ByteTokenizer& tokenizer, std::int32_t n_batch,
                           const EventCallback& on_event) {
  // The prefix and suffix count towards the prompt's size, but a reply that echoes the prompt
  // leaves them out.
  const std::string prompt = params.input_prefix + input.prompt + params.input_suffix;
  const auto prompt_tokens = static_cast<std::int32_t>(tokenizer.Encode(prompt, true).size() +
                                                       kTokensPerImage * input.images.size());
  on_event(EventType::BeginProcessing, BeginProcessingV2Data{0, prompt_tokens, 0});
  for (std::int32_t done = 0; done < prompt_tokens;) {
    // `n_batch` must be at least 1 or the loop would not advance; Predict sees to that. 1300
    // tokens in batches of 512 are reported as 512, 1024 and 1300.
    done = std::min(prompt_tokens, done + n_batch);
    on_event(EventType::PromptProcessing, PromptProcessingV2Data{done});
  }
  return prompt_tokens;
}

// The `i`th token of the reply with its log probability, draft flag and candidates.
Token MakeToken(const Generation& g, std::size_t i) {
  // Everything here follows from the position and the token alone, so the same request gives the
  // same tokens each time.
  const ByteTokenizer& tokenizer = g.model.tokenizer;
  Token token;
  token.id = g.reply[i];
  token.text = tokenizer.Piece(token.id);
  // Repeats every eight tokens: position 3 gives -0.375, and position 8 is back at zero.
  if (g.with_log_probs) token.log_prob = -0.125 * static_cast<double>(i % 8);
  // Tokens at even positions count as drafted, which Stats relies on when it splits the totals.
  if (g.with_draft) token.fromDraft = i % 2 == 0;
  if (g.n_probs > 0) {
    // Created before the loop, so that a caller who asked for candidates can tell a list from no
    // list at all.
    token.candidates.emplace();
    for (std::int32_t k = 0; k < g.n_probs; ++k) {
      BasicToken candidate;
      // The first candidate is the token itself and the others are the ids that follow it,
      // wrapping round at the end of the vocabulary.
      candidate.id = (token.id + k) % tokenizer.VocabularySize();
      candidate.text = tokenizer.Piece(candidate.id);
      if (g.with_log_probs) candidate.log_prob = -0.5 * k;
      token.candidates->push_back(std::move(candidate));
    }
  }
  return token;
}

// A switch applies from the output after its start string to the one that ends it.
void UpdateSamplingSwitch(Generation& g) {
  if (g.active_switch) {
    // The list is looked up once, before the first pass, so clearing the active switch inside the
    // loop does not disturb it.
    for (const std::string& e : g.params.samplingSwitches.at(*g.active_switch).endStrings) {
      if (!e.empty() && EndsWith(g.generated, e)) g.active_switch.reset();
    }
  } else {
    for (const auto& [id, sw] : g.params.samplingSwitches) {
      for (const std::string& s : sw.startStrings) {
        // When several switches start on the same text, the last one in the map's order wins, as
        // the loops do not stop at a match.
        if (!s.empty() && EndsWith(g.generated, s)) g.active_switch = id;
      }
    }
  }
}

// Decides what `out` tells the caller: the text before a stop string that has just ended
// (which finishes generation), nothing while a character or a possible stop string is
// incomplete, else all text held back so far.
void Classify(Generation& g, SamplingOutput& out) {
  // Complete stop strings are tested before partial ones, and the first match in list order
  // decides.
  for (const std::string& stop : g.stops) {
    if (EndsWith(g.generated, stop)) {
      // Cuts the stop string off the unsent text: "okEND" with the stop string "END" leaves "ok".
      // Should the unsent text be shorter than the stop string, nothing of it is sent.
      g.pending.resize(g.pending.size() >= stop.size() ? g.pending.size() - stop.size() : 0);
      if (!g.pending.empty()) out.text_to_send = g.pending;
      out.stop_string = stop;
      out.type = STOP_STRING;
      g.end = "stop_string";
      g.finished = true;
      return;
    }
  }
  bool candidate_stop = false;
  for (const std::string& stop : g.stops) candidate_stop |= EndsWithPartOf(g.generated, stop);
  // If a character and a stop string are both incomplete, the character decides the type; the text
  // is held back either way.
  if (EndsMidCharacter(g.pending)) {
    out.type = MULTIBYTE_PENDING;
  } else if (candidate_stop) {
    out.type = CANDIDATE_STOP_STRING;
  } else {
    out.type = PREDICTION;
    // A moved-from string has unspecified content, so the clear is needed before more text is
    // appended.
    out.text_to_send = std::move(g.pending);
    g.pending.clear();
  }
}

// Generates the `i`th token of the reply: the output to send for it. Throws the model's
// prediction fault.
SamplingOutput Step(Generation& g, std::size_t i) {
  // The fault is thrown before any text is added, and so before the first token reaches the
  // caller.
  Token token = MakeToken(g, i);
  ++g.count;
  if (g.model.predict_fault != FaultKind::kNone) {
    ThrowFault(g.model.predict_fault, "prediction fault");
  }
  g.generated += token.text;
  g.pending += token.text;

  SamplingOutput out;
  // Noted before the switch is updated. The token that completes a start string therefore goes out
  // without the switch, and the one that completes an end string still carries it.
  out.samplingSwitchId = g.active_switch;
  out.token = token;
  out.tokens.push_back(token);
  UpdateSamplingSwitch(g);
  Classify(g, out);
  return out;
}

// Sends the reply token by token until it runs out (then an end-of-stream output with the text
// still held back), the token limit is reached, a stop string ends it, or `stop_requested`
// (asked before each token, and which may wait for the throttle) answers true.
void GenerateReply(Generation& g, const TokenCallback& on_token,
                   const std::function<bool()>& stop_requested) {
  for (std::size_t i = 0; i < g.reply.size() && !g.finished; ++i) {
    // A negative limit means none, and a limit of 0 ends the reply before its first token. A reply
    // of exactly 5 tokens under a limit of 5 leaves the loop by its own condition and ends as end
    // of stream.
    if (g.params.n_predict >= 0 && g.count >= g.params.n_predict) {
      SamplingOutput limit;
      limit.type = USER_TOKEN_LIMIT_REACHED;
      on_token(limit);
      g.end = "token_limit";
      g.finished = true;
      break;
    }
    // Asked after the limit test, so a reply that has reached its limit does not wait for the
    // throttle once more. A stop sends no output of its own; the end event tells of it.
    if (stop_requested()) {
      g.end = "stopped";
      g.finished = true;
      break;
    }
    on_token(Step(g, i));
  }
  // An end by limit, stop request or stop string gets no end-of-stream output after it, even if
  // the stop string fell on the last token.
  if (g.finished) return;
  SamplingOutput eos;
  Token token;
  token.id = ByteTokenizer::kEos;
  eos.token = token;
  eos.tokens.push_back(token);
  // Text held back for a stop string or character that never became complete is released here, or
  // the caller would lose it.
  if (!g.pending.empty()) eos.text_to_send = g.pending;
  eos.type = EOS_TOKEN;
  on_token(eos);
}

PredictionStats Stats(const Generation& g, std::int32_t prompt_tokens, std::int32_t n_ctx,
                      double seconds) {
  PredictionStats stats;
  stats.promptTokenCount = prompt_tokens;
  stats.tokenCount = g.count;
  stats.contextLength = n_ctx;
  // The guard avoids dividing by zero when the clock shows no time passed.
  stats.tokensPerSecond = seconds > 0 ? static_cast<double>(g.count) / seconds : 0.0;
  if (g.with_draft) {
    const auto total = static_cast<std::int32_t>(g.count);
    stats.totalDraftTokensCount = total;
    // Matches the draft flags of the tokens: of 5 tokens, positions 0, 2 and 4 are accepted, which
    // is (5 + 1) / 2 = 3, and 2 are ignored.
    stats.acceptedDraftTokensCount = (total + 1) / 2;
    stats.ignoredDraftTokensCount = total - (total + 1) / 2;
  }
  return stats;
}

}  // namespace

StandInEngine::StandInEngine() = default;

// Stops predictions and uploads alike, then waits until the last run has taken itself off the
// list. A run that is never ended would block here for good.
StandInEngine::~StandInEngine() {
  std::unique_lock lock(runs_mu_);
  for (Run& run : runs_) run.stop = true;
  runs_cv_.notify_all();
  runs_cv_.wait(lock, [&] { return runs_.empty(); });
}

// Keeps the latest JSON text per record name, for QueryModelMetadata to return. It takes its own
// lock, so callers record before taking theirs.
void StandInEngine::Remember(const std::string& record, std::string json) {
  std::lock_guard lock(records_mu_);
  last_records_[record] = std::move(json);
}

void StandInEngine::ReportError(const std::string& message) {
  ErrorHandler handler;
  {
    // The handler is copied so that it runs without the lock; one that calls back into the engine
    // would deadlock otherwise.
    std::lock_guard lock(mu_);
    handler = error_handler_;
  }
  if (!handler) return;
  // Reported from a thread of the engine's own, as the real engines do; the report lives only
  // for the call.
  std::thread reporter([&] {
    const Error error{message};
    handler(error);
  });
  reporter.join();
}

std::list<StandInEngine::Run>::iterator StandInEngine::BeginRun(std::string request_id,
                                                                bool is_upload) {
  std::lock_guard lock(runs_mu_);
  // A list keeps the iterators of other runs valid while runs are added and erased, and each run
  // is known to its owner by its iterator.
  runs_.push_back(Run{std::move(request_id), is_upload, false});
  return std::prev(runs_.end());
}

void StandInEngine::EndRun(std::list<Run>::iterator run) {
  std::lock_guard lock(runs_mu_);
  // The iterator is invalid from here on. The notification wakes a destructor waiting for the list
  // to become empty.
  runs_.erase(run);
  runs_cv_.notify_all();
}

bool StandInEngine::WaitOrStopped(std::list<Run>::iterator run, std::int64_t ms) {
  std::unique_lock lock(runs_mu_);
  // With no delay this is a plain poll of the stop flag.
  if (ms <= 0) return run->stop;
  // A delay the clock cannot add to now (2^62 ms overflows its nanoseconds) saturates: it
  // waits until the run is stopped.
  const auto now = std::chrono::steady_clock::now();
  // The milliseconds left before the clock's largest time point; a shorter delay can be added to
  // `now` without overflow.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::time_point::max() - now);
  if (ms >= room.count()) {
    runs_cv_.wait(lock, [&] { return run->stop; });
  } else {
    // The condition is needed because all runs share one condition variable: the end or stop of
    // another run wakes this one too, and it must then go on waiting.
    runs_cv_.wait_until(lock, now + std::chrono::milliseconds(ms), [&] { return run->stop; });
  }
  return run->stop;
}

void StandInEngine::SetErrorHandler(ErrorHandler handler) {
  std::lock_guard lock(mu_);
  error_handler_ = std::move(handler);
}

harlow::Result StandInEngine::LoadModel(const std::string& path, LoadParams params,
                                        LoadProgress progress) {
  // Recorded before the file is read, so the arguments of a load that fails can be looked up as
  // well.
  Remember("load_path", Dump(path));
  Remember("load_params", Dump(ToJson(params)));
  auto model = std::make_shared<StandInModel>();
  std::string error;
  if (!ReadModelOfKind(path, "main", *model, error)) {
    const std::string message = "Failed to load model: " + error;
    ReportError(message);
    return {1, message};
  }
  // The model is built aside and committed only after the last progress step, so a progress
  // function that throws leaves the engine as it was.
  for (int step = 1; step <= model->load_steps; ++step) {
    // With 4 steps the caller sees 0.25, 0.5, 0.75 and 1.
    if (progress) progress(static_cast<float>(step) / static_cast<float>(model->load_steps));
  }
  std::lock_guard lock(mu_);
  // A prediction still running keeps its own pointer to the model it began with.
  model_ = std::move(model);
  load_params_ = std::move(params);
  return {0, "Model loaded"};
}

harlow::Result StandInEngine::LoadModel(const std::string& path) {
  return LoadModel(path, LoadParams{}, nullptr);
}

harlow::Result StandInEngine::Unload() {
  {
    std::lock_guard lock(mu_);
    // The draft and vision models go with the main model; the embedding model stays loaded.
    if (!model_) return {1, kNoModel};
    model_.reset();
    draft_.reset();
    vision_.reset();
  }
  // Called after the lock is released. Predictions under way hold the model themselves and end
  // before their next token; uploads are not affected.
  StopGenerating();
  return {0, ""};
}

std::optional<std::int32_t> StandInEngine::GetRuntimeLoadInfo() {
  std::lock_guard lock(mu_);
  if (!model_) return std::nullopt;
  // A context length from the load parameters wins over the model's own, and without either there
  // is no answer.
  if (load_params_.n_ctx > 0) return load_params_.n_ctx;
  if (model_->context_length > 0) return model_->context_length;
  return std::nullopt;
}

harlow::Result StandInEngine::LoadVisionModel(const std::string& path, bool flag) {
  Remember("vision", Dump({{"path", path}, {"flag", flag}}));
  auto model = std::make_shared<StandInModel>();
  std::string error;
  // The file is judged before the main model is looked for, so a bad file is reported even when no
  // model is loaded. Unlike LoadModel, a failure is returned without calling the error handler.
  if (!ReadModelOfKind(path, "vision", *model, error)) {
    return {1, "Failed to load vision model: " + error};
  }
  std::lock_guard lock(mu_);
  if (!model_) return {1, kNoModel};
  vision_ = std::move(model);
  return {0, ""};
}

void StandInEngine::UnloadVisionModel() {
  std::lock_guard lock(mu_);
  vision_.reset();
}

bool StandInEngine::IsVisionModelLoaded() {
  std::lock_guard lock(mu_);
  return vision_ != nullptr;
}

harlow::Result StandInEngine::IsDraftModelCompatible(const std::string& path) {
  // Reads the draft into a local object and keeps nothing; being compatible means having the same
  // family as the loaded model.
  StandInModel draft;
  std::string error;
  if (!ReadModelOfKind(path, "draft", draft, error)) return {1, error};
  std::lock_guard lock(mu_);
  if (!model_) return {1, kNoModel};
  if (draft.family != model_->family) {
    return {1, "Draft model family '" + draft.family + "' does not match the model's family '" +
                   model_->family + "'"};
  }
  return {0, ""};
}

harlow::Result StandInEngine::LoadDraftModel(const std::string& path,
                                             std::optional<LoadParams> params) {
  Remember("draft_path", Dump(path));
  Remember("draft_load_params", params ? Dump(ToJson(*params)) : "null");
  // Reads and checks the file once; the read below then fills the object the engine keeps.
  harlow::Result compatible = IsDraftModelCompatible(path);
  if (compatible.code != 0) return {1, "Failed to load draft model: " + compatible.message};
  auto draft = std::make_shared<StandInModel>();
  std::string error;
  if (!ReadModelOfKind(path, "draft", *draft, error)) return {1, error};
  std::lock_guard lock(mu_);
  draft_ = std::move(draft);
  return {0, ""};
}

void StandInEngine::UnloadDraftModel() {
  std::lock_guard lock(mu_);
  draft_.reset();
}

std::vector<std::int32_t> StandInEngine::Tokenize(const std::string& text, bool add_bos) {
  Remember("tokenize", Dump({{"text", text}, {"flag", add_bos}}));
  std::shared_ptr<const StandInModel> model;
  {
    std::lock_guard lock(mu_);
    // Copying the pointer lets the encoding run unlocked, on a model that stays alive even if it
    // is unloaded meanwhile.
    model = model_;
  }
  // There is no result code to carry the error, so a missing model is thrown.
  if (!model) throw std::runtime_error(kNoModel);
  if (model->tokenize_fault != FaultKind::kNone) {
    ThrowFault(model->tokenize_fault, "tokenizer fault");
  }
  return model->tokenizer.Encode(text, add_bos);
}

std::int32_t StandInEngine::CountTokens(const std::string& text) {
  std::shared_ptr<const StandInModel> model;
  {
    std::lock_guard lock(mu_);
    model = model_;
  }
  if (!model) throw std::runtime_error(kNoModel);
  if (model->count_tokens_fault != FaultKind::kNone) {
    ThrowFault(model->count_tokens_fault, "token count fault");
  }
  // Counts without the start token, as add_bos is false here.
  return static_cast<std::int32_t>(model->tokenizer.Encode(text, false).size());
}

std::string StandInEngine::Detokenize(std::int32_t token) {
  Remember("detokenize", Dump(token));
  std::lock_guard lock(mu_);
  // Without a model the text is empty; nothing is thrown, unlike in Tokenize.
  return model_ ? model_->tokenizer.Piece(token) : std::string();
}

// The delay, in milliseconds, before each generated token or embedded chunk. Predictions and
// uploads read it once as they begin, so a change applies to later ones.
void StandInEngine::Throttle(std::int64_t value) {
  Remember("throttle", Dump(value));
  std::lock_guard lock(mu_);
  throttle_ms_ = value;
}

void StandInEngine::Start(bool flag) {
  Remember("start", Dump(flag));
  std::lock_guard lock(mu_);
  // The flag is recorded but has no other effect here; starting just lifts an earlier Stop.
  stopped_ = false;
}

void StandInEngine::Stop() {
  std::lock_guard lock(mu_);
  // Makes later predictions refuse to begin. Those already running go on until StopGenerating or
  // StopRequest reaches them.
  stopped_ = true;
}

void StandInEngine::StopGenerating() {
  Remember("stop", Dump({{"all", true}}));
  std::lock_guard lock(runs_mu_);
  for (Run& run : runs_) {
    // Marks the predictions listed at this moment; one that begins later starts unmarked. The
    // notification wakes those waiting out a throttle delay.
    if (!run.is_upload) run.stop = true;
  }
  runs_cv_.notify_all();
}

void StandInEngine::StopRequest(const std::string& request_id) {
  Remember("stop", Dump({{"request_id", request_id}}));
  std::lock_guard lock(runs_mu_);
  for (Run& run : runs_) {
    // Uploads carry an empty request id, so without the first test a request with an empty id
    // would stop them too.
    if (!run.is_upload && run.request_id == request_id) run.stop = true;
  }
  runs_cv_.notify_all();
}

std::optional<std::string> StandInEngine::QueryModelMetadata(const std::string& key) {
  static constexpr std::string_view kIntrospection = "standin.last.";
  // Keys with this prefix are answered from the recorded calls, even with no model loaded:
  // "standin.last.load_path" gives the latest path passed to LoadModel, as JSON text.
  if (key.compare(0, kIntrospection.size(), kIntrospection) == 0) {
    std::lock_guard lock(records_mu_);
    auto found = last_records_.find(key.substr(kIntrospection.size()));
    if (found == last_records_.end()) return std::nullopt;
    return found->second;
  }
  std::lock_guard lock(mu_);
  if (!model_) return std::nullopt;
  auto found = model_->metadata.find(key);
  if (found == model_->metadata.end()) return std::nullopt;
  return found->second;
}

// Runs one reply from prompt to statistics, and returns once it has ended. Both callbacks are
// called on the generating thread while the caller waits.
std::pair<harlow::Result, PredictionStats> StandInEngine::Predict(const PredictionInput& input,
                                                                  const PredictionConfig& config,
                                                                  TokenCallback on_token,
                                                                  EventCallback on_event) {
  Remember("prediction_input", Dump(ToJson(input)));
  Remember("prediction_config", Dump(ToJson(config)));
  std::shared_ptr<const StandInModel> model;
  bool with_draft = false;
  std::int64_t throttle_ms = 0;
  std::int32_t n_batch = 512;
  std::int32_t n_ctx = 0;
  {
    // All state is copied in one go under the lock, so the whole prediction sees one consistent
    // set even if models or settings change meanwhile.
    std::lock_guard lock(mu_);
    if (stopped_) return {{1, "Engine is stopped"}, {}};
    if (!model_) return {{1, kNoModel}, {}};
    if (!input.images.empty() && !vision_) return {{1, "Images need a vision model"}, {}};
    model = model_;
    // Speculative decoding counts as enabled when the request does not say, so a loaded draft
    // model is used unless it is refused.
    with_draft =
        draft_ != nullptr && config.inference_params.speculativeDecoding.enabled.value_or(true);
    throttle_ms = throttle_ms_;
    // ProcessPrompt would never finish with a batch size below 1.
    n_batch = std::max(1, load_params_.n_batch);
    n_ctx = load_params_.n_ctx;
  }

  auto run = BeginRun(config.request_id, false);
  PredictionStats stats;
  harlow::Result result{0, ""};
  std::exception_ptr failure;
  // Generation runs on a thread of the engine's own; the caller's thread waits for it.
  std::thread generator([&] {
    try {
      const auto started = std::chrono::steady_clock::now();
      const std::int32_t prompt_tokens =
          ProcessPrompt(input, config.inference_params, model->tokenizer, n_batch, on_event);
      Generation generation(*model, input, config.inference_params, with_draft);
      GenerateReply(generation, on_token, [&] { return WaitOrStopped(run, throttle_ms); });
      // Sent after a stop or a limit as well, with the reason as its data; an exception skips it.
      on_event(EventType::EndProcessing, generation.end);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      stats = Stats(generation, prompt_tokens, n_ctx, seconds);
      // A stopped generation is still a success with code 0, told apart by its message.
      if (generation.end == "stopped") result.message = "Generation stopped";
    } catch (...) {
      // An exception leaving the thread would end the program, so it is carried over and thrown
      // again on the caller's thread.
      failure = std::current_exception();
    }
  });
  // The run may be ended only after the join, because the generating thread still uses its
  // iterator.
  generator.join();
  EndRun(run);
  if (failure) std::rethrow_exception(failure);
  return {result, stats};
}

// Retrieval.

orlix::rag::Result StandInEngine::LoadEmbeddingModel(orlix::rag::EmbModelLoadParams params,
                                                     orlix::rag::EmbeddingLoadProgress progress) {
  Remember("emb_load_params", Dump(ToJson(params)));
  auto model = std::make_shared<StandInModel>();
  std::string error;
  if (!ReadModelOfKind(params.model_path, "embedding", *model, error)) {
    return {1, "Failed to load embedding model: " + error};
  }
  for (int step = 1; step <= model->load_steps; ++step) {
    if (progress) progress(static_cast<float>(step) / static_cast<float>(model->load_steps));
  }
  // As with the main model, nothing is replaced until the last progress call has returned. The
  // parameters are kept because new sessions store them.
  std::lock_guard lock(mu_);
  embedding_ = std::move(model);
  embedding_params_ = std::move(params);
  return {0, ""};
}

std::optional<std::string> StandInEngine::GetLoadedEmbeddingModel() {
  std::lock_guard lock(mu_);
  if (!embedding_) return std::nullopt;
  return embedding_->path;
}

orlix::rag::Result StandInEngine::UnloadEmbeddingModel() {
  std::lock_guard lock(mu_);
  if (!embedding_) return {1, kNoEmbeddingModel};
  embedding_.reset();
  return {0, ""};
}

std::pair<orlix::rag::Result, std::vector<float>> StandInEngine::EmbedString(
    const std::string& text) {
  std::shared_ptr<const StandInModel> model;
  {
    std::lock_guard lock(mu_);
    model = embedding_;
  }
  if (!model) return {{1, kNoEmbeddingModel}, {}};
  // Works on its own pointer to the model, outside the lock.
  return {{0, ""}, HashEmbedding(text, model->dim)};
}

std::vector<std::int32_t> StandInEngine::EmbeddingModelTokenize(const std::string& text,
                                                                bool add_bos) {
  Remember("embedding_tokenize", Dump({{"text", text}, {"flag", add_bos}}));
  std::lock_guard lock(mu_);
  // Without a model the list is empty, where Tokenize throws; the count below likewise answers 0.
  if (!embedding_) return {};
  return embedding_->tokenizer.Encode(text, add_bos);
}

std::int32_t StandInEngine::EmbeddingModelCountTokens(const std::string& text) {
  std::lock_guard lock(mu_);
  if (!embedding_) return 0;
  return static_cast<std::int32_t>(embedding_->tokenizer.Encode(text, false).size());
}

// The caller must hold `rag_mu_` and have checked that there is a session.
orlix::rag::Result StandInEngine::SaveSessionLocked() {
  std::string error;
  if (!SaveSession(*session_, error)) return {1, error};
  return {0, ""};
}

// Same conditions as SaveSessionLocked: the lock is held and a session exists.
orlix::rag::SessionMetaData StandInEngine::DescribeLocked() const {
  return DescribeSession(*session_);
}

std::pair<orlix::rag::Result, std::string> StandInEngine::NewRetrievalSession(
    const std::string& working_directory, std::optional<std::string> name) {
  Remember("new_session", Dump({{"working_directory", working_directory},
                                {"name", name ? ordered_json(*name) : ordered_json(nullptr)}}));
  if (working_directory.empty()) return {{1, "The working directory is empty"}, {}};
  if (base::PathHasNul(working_directory)) {
    return {{1, "The working directory " + std::string(base::kPathNulMessage)}, {}};
  }
  auto session = std::make_unique<RetrievalSession>();
  session->session_id = NewSessionId();
  session->session_name = name.value_or("");
  std::error_code ec;
  // Made absolute once, so that a later change of the process's current directory does not move
  // the session.
  session->working_directory = fs::absolute(working_directory, ec).lexically_normal().string();
  session->created_unix_seconds = static_cast<std::int64_t>(std::time(nullptr));
  {
    std::lock_guard lock(mu_);
    // Without an embedding model the session keeps the default parameters.
    if (embedding_) session->embd_model_load_params = embedding_params_;
  }
  std::string error;
  // Saved before it becomes the current session, so a directory that cannot be written leaves the
  // earlier session in place.
  if (!SaveSession(*session, error)) return {{1, error}, {}};
  std::lock_guard lock(rag_mu_);
  session_ = std::move(session);
  return {{0, ""}, session_->session_id};
}

std::pair<orlix::rag::Result, orlix::rag::SessionMetaData>
StandInEngine::GetCurrentRetrievalSession() {
  std::lock_guard lock(rag_mu_);
  if (!session_) return {{1, kNoSession}, {}};
  return {{0, ""}, DescribeLocked()};
}

std::pair<orlix::rag::Result, orlix::rag::SessionMetaData> StandInEngine::SetRetrievalSessionName(
    const std::string& name) {
  std::lock_guard lock(rag_mu_);
  if (!session_) return {{1, kNoSession}, {}};
  session_->session_name = name;
  orlix::rag::Result saved = SaveSessionLocked();
  // The metadata is returned whether or not the save succeeded; the code tells which.
  return {saved, DescribeLocked()};
}

std::pair<orlix::rag::Result, orlix::rag::SessionMetaData> StandInEngine::LoadRetrievalSession(
    const std::string& path, bool flag) {
  Remember("load_session", Dump({{"path", path}, {"flag", flag}}));
  auto session = std::make_unique<RetrievalSession>();
  std::string error;
  if (!LoadSession(path, *session, error)) return {{1, error}, {}};
  {
    std::lock_guard lock(mu_);
    // Checked only if an embedding model is loaded. Otherwise a session of any embedding length is
    // taken, and upload and retrieval compare it with the model later.
    if (embedding_) error = ForeignEmbedding(*session, static_cast<std::size_t>(embedding_->dim));
  }
  if (!error.empty()) return {{1, error}, {}};
  std::lock_guard lock(rag_mu_);
  session_ = std::move(session);
  return {{0, ""}, DescribeLocked()};
}

orlix::rag::Result StandInEngine::ClearDocsById(const std::vector<std::string>& doc_ids) {
  Remember("clear_docs_by_id", Dump(doc_ids));
  std::lock_guard lock(rag_mu_);
  if (!session_) return {1, kNoSession};
  // Ids that match no document are ignored, and the session is saved either way.
  std::erase_if(session_->docs, [&](const StoredDoc& doc) {
    return std::find(doc_ids.begin(), doc_ids.end(), doc.doc_id) != doc_ids.end();
  });
  return SaveSessionLocked();
}

orlix::rag::Result StandInEngine::ClearDocs() {
  std::lock_guard lock(rag_mu_);
  if (!session_) return {1, kNoSession};
  session_->docs.clear();
  return SaveSessionLocked();
}

std::pair<orlix::rag::Result, bool> StandInEngine::HasDoc(const std::string& doc_id) {
  std::lock_guard lock(rag_mu_);
  if (!session_) return {{1, kNoSession}, false};
  for (const StoredDoc& doc : session_->docs) {
    if (doc.doc_id == doc_id) return {{0, ""}, true};
  }
  return {{0, ""}, false};
}

orlix::rag::Result StandInEngine::StopDocUpload() {
  std::lock_guard lock(runs_mu_);
  for (Run& run : runs_) {
    // An upload notices the mark at its next check, while chunking or before the next chunk is
    // embedded.
    if (run.is_upload) run.stop = true;
  }
  runs_cv_.notify_all();
  return {0, ""};
}

// Chunks the text, embeds the chunks without holding the session lock, then takes the lock to put
// the document in and save. A document with the same id is replaced. On failure the handle carries
// a size of 0.
std::pair<orlix::rag::Result, orlix::shared::DocHandle> StandInEngine::UploadDocImpl(
    orlix::shared::StandardDoc doc, orlix::rag::DocUploadProgress progress,
    orlix::rag::DocUploadParams params) {
  Remember("doc_upload", Dump({{"doc", ToJson(doc)}, {"params", ToJson(params)}}));
  orlix::shared::DocHandle failed{doc.doc_id, 0};
  std::shared_ptr<const StandInModel> model;
  std::int64_t throttle_ms = 0;
  {
    std::lock_guard lock(mu_);
    model = embedding_;
    throttle_ms = throttle_ms_;
  }
  {
    // Tested before the model, so a missing session is the error reported when both are missing.
    std::lock_guard lock(rag_mu_);
    if (!session_) return {{1, kNoSession}, failed};
  }
  if (!model) return {{1, kNoEmbeddingModel}, failed};
  if (model->upload_fault != FaultKind::kNone) ThrowFault(model->upload_fault, "upload fault");
  // The session file must stay within what loading reads. What the other documents and this
  // one's chunks take in it at the least is known before anything is embedded (and bounds how
  // many chunks are made); the exact size is known when it is written.
  const auto dim = static_cast<std::size_t>(model->dim);
  const std::size_t per_chunk = MinChunkFileBytes(dim);
  std::size_t least = 0;  // bytes of the session file with this document, at the least
  {
    std::lock_guard lock(rag_mu_);
    // The lock was released in between, so the session has to be looked for again.
    if (!session_) return {{1, kNoSession}, failed};
    // A document of another embedding model would be lost to retrieval.
    if (std::string foreign = ForeignEmbedding(*session_, dim, &doc.doc_id); !foreign.empty()) {
      return {{1, foreign}, failed};
    }
    for (const StoredDoc& kept : session_->docs) {
      // The older version of this document will be replaced, so its chunks take no room in the new
      // file.
      if (kept.doc_id == doc.doc_id) continue;
      for (const StoredChunk& chunk : kept.chunks) least += per_chunk + chunk.text.text.size();
    }
  }
  // Without the comparison the unsigned subtraction would wrap. If 68,435,456 bytes were taken and
  // a chunk needed 1,000, the other 200,000,000 of the 268,435,456 would allow 200,000 chunks.
  const std::size_t max_chunks =
      least < kMaxSessionFileBytes ? (kMaxSessionFileBytes - least) / per_chunk : 0;
  std::vector<orlix::shared::CitedText> chunks;
  std::string error;
  // The run begins before the chunking, so that a stop request reaches the chunking too.
  auto run = BeginRun("", true);
  if (!ChunkDocument(
          doc.text, params, chunks, error, [&] { return WaitOrStopped(run, 0); }, max_chunks)) {
    // Each return after the run has begun must end it first, or the destructor would wait for it
    // for ever.
    EndRun(run);
    return {{1, error}, failed};
  }
  // Now the chunks' texts are known, so the estimate becomes tighter and a document that cannot
  // fit is refused before any embedding.
  for (const orlix::shared::CitedText& chunk : chunks) least += per_chunk + chunk.text.size();
  if (chunks.size() > max_chunks || least > kMaxSessionFileBytes) {
    EndRun(run);
    return {{1, "session file would be too large: at least " + std::to_string(least) +
                    " bytes, at most " + std::to_string(kMaxSessionFileBytes)},
            failed};
  }
  // Catches a stop that came late in the chunking, also for a document without chunks, which never
  // enters the loop below.
  if (WaitOrStopped(run, 0)) {
    EndRun(run);
    return {{1, "Upload stopped"}, failed};
  }

  StoredDoc stored{doc.doc_id, params, {}};
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (WaitOrStopped(run, throttle_ms)) {
      EndRun(run);
      return {{1, "Upload stopped"}, failed};
    }
    // The embedding is made first, because the next line moves the chunk's text away.
    std::vector<float> embedding = HashEmbedding(chunks[i].text, model->dim);
    stored.chunks.push_back({std::move(chunks[i]), std::move(embedding)});
    if (progress) {
      progress("Embedded chunk " + std::to_string(i + 1) + " of " + std::to_string(chunks.size()),
               static_cast<float>(i + 1) / static_cast<float>(chunks.size()));
    }
  }
  // The embedding is complete, so from here on a stop request no longer finds this upload and the
  // document is saved.
  EndRun(run);

  std::lock_guard lock(rag_mu_);
  // Another call may have changed the session during the embedding, so it is checked once more.
  if (!session_) return {{1, kNoSession}, failed};
  if (std::string foreign = ForeignEmbedding(*session_, dim, &doc.doc_id); !foreign.empty()) {
    return {{1, foreign}, failed};  // another embedding model's document came meanwhile
  }
  auto existing = std::find_if(session_->docs.begin(), session_->docs.end(),
                               [&](const StoredDoc& d) { return d.doc_id == doc.doc_id; });
  std::optional<StoredDoc> replaced;
  const auto at = static_cast<std::size_t>(existing - session_->docs.begin());
  if (existing != session_->docs.end()) {
    // Replacing in place keeps the document's position in the session; the old version is held
    // until the save has succeeded.
    replaced = std::exchange(*existing, std::move(stored));
  } else {
    session_->docs.push_back(std::move(stored));
  }
  orlix::rag::Result saved = SaveSessionLocked();
  if (saved.code != 0) {
    // The session keeps what its file holds: a document that could not be saved is not kept.
    if (replaced) {
      // Puts the old version back at its index; a newly added document is simply the last one and
      // is removed again.
      session_->docs[at] = std::move(*replaced);
    } else {
      session_->docs.pop_back();
    }
    return {saved, failed};
  }
  // The size reported is that of the uploaded text in bytes, not that of the stored chunks.
  return {{0, ""}, {doc.doc_id, doc.text.size()}};
}

std::pair<orlix::rag::Result, orlix::rag::RetrievalCollection> StandInEngine::Retrieve(
    const std::string& query, orlix::rag::RetrievalParams params) {
  Remember("retrieval", Dump({{"query", query}, {"params", ToJson(params)}}));
  std::shared_ptr<const StandInModel> model;
  {
    std::lock_guard lock(mu_);
    model = embedding_;
  }
  if (!model) return {{1, kNoEmbeddingModel}, {}};
  // Done before taking the session lock, since it needs only the model.
  const std::vector<float> q = HashEmbedding(query, model->dim);
  std::lock_guard lock(rag_mu_);
  if (!session_) return {{1, kNoSession}, {}};
  // A document the model cannot be compared with is reported, never left out of the hits.
  if (std::string foreign = ForeignEmbedding(*session_, q.size()); !foreign.empty()) {
    return {{1, foreign}, {}};
  }
  // Holds indices instead of references; they stay right because the session lock is held until
  // the results are built.
  struct Hit {
    double score;
    std::size_t doc;
    std::size_t chunk;
  };
  std::vector<Hit> hits;
  for (std::size_t d = 0; d < session_->docs.size(); ++d) {
    const auto& chunks = session_->docs[d].chunks;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      double score = 0.0;
      for (std::size_t k = 0; k < q.size(); ++k) {
        // For L2-normalised vectors this dot product is the cosine of their angle: (1, 0, 0, 0)
        // against (0.5, 0.5, -0.5, 0.5) gives 0.5. The index stays in range because the check
        // above made all lengths equal.
        score += static_cast<double>(q[k]) * chunks[c].embedding[k];
      }
      // A score exactly at the threshold is kept.
      if (score >= params.affinity_threshold) hits.push_back({score, d, c});
    }
  }
  // Best score first; the stable sort leaves equal scores in document and chunk order, so results
  // are repeatable.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Hit& a, const Hit& b) { return a.score > b.score; });
  // A negative limit is taken as 0, as the cast would otherwise turn it into a huge number and let
  // everything through.
  if (hits.size() > static_cast<std::size_t>(std::max(0, params.max_num_results))) {
    hits.resize(static_cast<std::size_t>(std::max(0, params.max_num_results)));
  }
  orlix::rag::RetrievalCollection collection;
  const auto k = static_cast<std::size_t>(std::max(0, params.k_nearest_neighbors));
  for (const Hit& hit : hits) {
    const StoredDoc& doc = session_->docs[hit.doc];
    orlix::rag::RetrievalObject object;
    object.doc_id = doc.doc_id;
    object.chunk_idx = static_cast<std::int32_t>(hit.chunk);
    object.affinity_score = hit.score;
    object.cited_text = doc.chunks[hit.chunk].text;
    // With 2 neighbours, chunk 5 gets chunks 3 and 4 before it and 6 and 7 after it. For chunk 1
    // the subtraction would wrap, so the range starts at 0.
    for (std::size_t n = hit.chunk >= k ? hit.chunk - k : 0; n < hit.chunk; ++n) {
      object.before_neighbors.push_back(doc.chunks[n].text);
    }
    // The neighbours after the hit end with the document's last chunk, so there may be fewer than
    // asked for.
    for (std::size_t n = hit.chunk + 1; n <= hit.chunk + k && n < doc.chunks.size(); ++n) {
      object.after_neighbors.push_back(doc.chunks[n].text);
    }
    collection.retrievals.push_back(std::move(object));
  }
  return {{0, ""}, std::move(collection)};
}

}  // namespace harlow

namespace orlix::rag {

std::pair<Result, std::vector<SessionMetaData>> ListRetrievalSessions(const std::string& path,
                                                                      diagnostics::LogLevel level) {
  namespace fs = std::filesystem;
  if (base::PathHasNul(path))
    return {{1, "Cannot list " + path + ": " + std::string(base::kPathNulMessage)}, {}};
  std::error_code ec;
  std::vector<fs::path> directories;
  // The error code form keeps the iteration from throwing; an error that ends it is reported after
  // the loop.
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) directories.push_back(it->path());
  }
  if (ec) return {{1, "Cannot list " + path + ": " + ec.message()}, {}};
  // The file system lists entries in no particular order, so they are sorted to give callers a
  // stable one.
  std::sort(directories.begin(), directories.end());
  diagnostics::Logger logger(level, "ListRetrievalSessions");
  std::vector<SessionMetaData> sessions;
  for (const fs::path& directory : directories) {
    // A directory without a session file is passed over silently.
    if (!fs::exists(directory / harlow::kSessionFileName, ec)) continue;
    harlow::RetrievalSession session;
    std::string error;
    if (!harlow::LoadSession(directory.string(), session, error)) {
      // One unreadable session is logged and left out, so it does not hide the others; the call
      // still returns code 0.
      logger.Log(3, "skipping " + directory.string() + ": " + error);
      continue;
    }
    sessions.push_back(harlow::DescribeSession(session));
  }
  return {{0, ""}, std::move(sessions)};
}

}  // namespace orlix::rag
