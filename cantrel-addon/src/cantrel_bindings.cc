#include "cantrel_bindings.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "addon_support/call_into_js.h"
#include "addon_support/own_property.h"
#include "bundle.h"
#include "failure.h"
#include "inspect.h"
#include "json/value.h"
#include "preprocess/lang.h"
#include "stream_control.h"

namespace cantrel_addon {
namespace {

// Marks the JavaScript objects this add-on's constructor made.
constexpr napi_type_tag kCantrelTag = {0x6c8f'0b7e'2a41'4d93ULL, 0xb1e4'57c2'09da'3f16ULL};

// Our own texts for what the host, not an operation, refused.
constexpr std::string_view kNotCantrel = "Expected `this` to be a Cantrel object";
constexpr std::string_view kPoolRefused = "blocking task could not be started";

struct AddonData {
  std::shared_ptr<Runtime> runtime;
};

// ---- Errors ---------------------------------------------------------------------------------

Napi::Error MakeError(Napi::Env env, const ErrorRecord& record) {
  Napi::Error error = Napi::Error::New(env, record.message);
  addon_support::SetOwn(error.Value(), "code", record.code);
  return error;
}

[[noreturn]] void Throw(Napi::Env env, const ErrorRecord& record) { throw MakeError(env, record); }

const char* TypeName(const Napi::Value& value) {
  switch (value.Type()) {
    case napi_undefined:
      return "undefined";
    case napi_null:
      return "null";
    case napi_boolean:
      return "a boolean";
    case napi_number:
      return "a number";
    case napi_string:
      return "a string";
    case napi_symbol:
      return "a symbol";
    case napi_object:
      return "an object";
    case napi_function:
      return "a function";
    case napi_external:
      return "an external";
    case napi_bigint:
      return "a bigint";
  }
  return "an unknown value";
}

// The binding layer's conversion failure: what was expected, what came, and where.
[[noreturn]] void ThrowExpected(Napi::Env env, const char* expected, std::string_view code,
                                const Napi::Value& got, std::string_view where) {
  Throw(env, ErrorRecord{std::string("Expected ") + expected + ", received " + TypeName(got) +
                             std::string(where),
                         std::string(code)});
}

std::string ToString(Napi::Env env, const Napi::Value& value, std::string_view where) {
  if (!value.IsString()) ThrowExpected(env, "a string", "StringExpected", value, where);
  return value.As<Napi::String>().Utf8Value();
}

// As Node-API's unsigned conversion: ToUint32 of the number (NaN and infinities give 0).
std::uint32_t ToU32(Napi::Env env, const Napi::Value& value, std::string_view where) {
  if (!value.IsNumber()) ThrowExpected(env, "a number", "NumberExpected", value, where);
  return value.As<Napi::Number>().Uint32Value();
}

// ---- Results --------------------------------------------------------------------------------

json::Value Number(std::uint64_t n) {
  json::Value v;
  v.kind = json::Value::Kind::kNumber;
  v.text = std::to_string(n);
  return v;
}

json::Value String(std::string s) {
  json::Value v;
  v.kind = json::Value::Kind::kString;
  v.text = std::move(s);
  return v;
}

json::Value Boolean(bool b) {
  json::Value v;
  v.kind = json::Value::Kind::kBool;
  v.boolean = b;
  return v;
}

json::Value Array(std::vector<json::Value> items) {
  json::Value v;
  v.kind = json::Value::Kind::kArray;
  v.items = std::move(items);
  return v;
}

json::Value Object(std::vector<std::pair<std::string, json::Value>> members) {
  json::Value v;
  v.kind = json::Value::Kind::kObject;
  for (auto& [key, value] : members) v.members.push_back({std::move(key), {}, std::move(value)});
  return v;
}

json::Value LoadResultValue(const LoadResult& r) {
  std::vector<json::Value> voices;
  for (const auto& v : r.voices)
    voices.push_back(Object({{"id", String(v.id)}, {"name", String(v.name)}}));
  return Object({{"sampleRate", Number(r.sample_rate)},
                 {"channels", Number(r.channels)},
                 {"checkpointId", String(r.checkpoint_id)},
                 {"defaultVoice", String(r.default_voice)},
                 {"voices", Array(std::move(voices))}});
}

json::Value AddonInfoValue(const AddonInfo& info) {
  std::vector<json::Value> schemas, devices, tokenizers;
  for (std::uint32_t s : info.bundle_schema_versions) schemas.push_back(Number(s));
  for (const auto& d : info.devices) devices.push_back(String(d));
  for (const auto& t : info.tokenizers) tokenizers.push_back(String(t));
  return Object({{"apiVersion", Number(info.api_version)},
                 {"engineVersion", String(info.engine_version)},
                 {"sourceRevision", String(info.source_revision)},
                 {"bundleSchemaVersions", Array(std::move(schemas))},
                 {"devices", Array(std::move(devices))},
                 {"tokenizers", Array(std::move(tokenizers))}});
}

json::Value CompletionValue(const Completion& c) {
  return Object(
      {{"cancelled", Boolean(c.cancelled)}, {"producedSamples", Number(c.produced_samples)}});
}

constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

// An integer literal (optional minus, digits) of any size as a BigInt.
Napi::Value BigIntFromDecimal(Napi::Env env, std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  std::vector<std::uint64_t> words{0};  // little-endian
  for (char c : text) {
    unsigned __int128 carry = static_cast<unsigned>(c - '0');
    for (std::uint64_t& w : words) {
      const unsigned __int128 x = static_cast<unsigned __int128>(w) * 10 + carry;
      w = static_cast<std::uint64_t>(x);
      carry = x >> 64;
    }
    if (carry != 0) words.push_back(static_cast<std::uint64_t>(carry));
  }
  return Napi::BigInt::New(env, negative ? 1 : 0, words.size(), words.data());
}

// Integers within ±(2^53 − 1) become numbers, larger ones BigInts; other literals numbers.
Napi::Value NumberToJs(Napi::Env env, const std::string& text) {
  const bool integer =
      !text.empty() &&
      text.find_first_not_of("0123456789", text[0] == '-' ? 1 : 0) == std::string::npos &&
      text != "-";
  if (!integer) return Napi::Number::New(env, std::strtod(text.c_str(), nullptr));
  const bool negative = text[0] == '-';
  std::uint64_t magnitude = 0;
  const char* first = text.data() + (negative ? 1 : 0);
  const auto [end, ec] = std::from_chars(first, text.data() + text.size(), magnitude);
  if (ec == std::errc() && end == text.data() + text.size() && magnitude <= kMaxSafeInteger) {
    const double d = static_cast<double>(magnitude);
    return Napi::Number::New(env, negative ? -d : d);
  }
  return BigIntFromDecimal(env, text);
}

// A JSON-like value as the host sees it: object keys in ascending byte order, each member and
// element the value's own property whatever the host's prototypes hold (a key "__proto__"
// included, as JSON.parse makes it).
Napi::Value JsonToJs(Napi::Env env, const json::Value& v) {
  switch (v.kind) {
    case json::Value::Kind::kNull:
      return env.Null();
    case json::Value::Kind::kBool:
      return Napi::Boolean::New(env, v.boolean);
    case json::Value::Kind::kNumber:
      return NumberToJs(env, v.text);
    case json::Value::Kind::kString:
      return Napi::String::New(env, v.text);
    case json::Value::Kind::kArray: {
      Napi::Array array = Napi::Array::New(env, v.items.size());
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        addon_support::SetOwn(array, static_cast<std::uint32_t>(i), JsonToJs(env, v.items[i]));
      }
      return array;
    }
    case json::Value::Kind::kObject: {
      std::vector<const json::Member*> members;
      for (const json::Member& m : v.members) members.push_back(&m);
      // std::string compares as unsigned bytes.
      std::stable_sort(
          members.begin(), members.end(),
          [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
      Napi::Object object = Napi::Object::New(env);
      for (const json::Member* m : members) {
        addon_support::SetOwn(object, Napi::String::New(env, m->key), JsonToJs(env, m->value));
      }
      return object;
    }
  }
  return env.Undefined();
}

// Copied into a Float32Array whose memory V8 allocated: hosts may refuse external buffers.
Napi::Value PcmToJs(Napi::Env env, const talvo::stream_control::Pcm& pcm) {
  Napi::Float32Array array = Napi::Float32Array::New(env, pcm.size());
  std::copy(pcm.begin(), pcm.end(), array.Data());
  return array;
}

// ---- Operations -----------------------------------------------------------------------------

// Resolves a promise with undefined.
struct Undefined {};

// How an operation ends: rejected, or resolved with a JSON-like value, PCM or undefined.
using Outcome = std::variant<ErrorRecord, json::Value, talvo::stream_control::Pcm, Undefined>;

Outcome Rejected(const Failure& f) { return failure(f); }

// What the pool hands to the JavaScript thread: the promise to settle and how.
struct Settlement {
  napi_deferred deferred;
  Outcome outcome;
};

}  // namespace

// The settler's context: its function and the promises pending on it.
struct Runtime::Settler {
  napi_threadsafe_function function = nullptr;
  std::size_t pending = 0;  // JavaScript thread only

  // Runs on the JavaScript thread, or with a null `env` when the host empties the queue of the
  // function it is tearing down (the promise is then never settled).
  static void Settle(napi_env env, napi_value, void* context, void* data);
  static void Finalize(napi_env, void* data, void*) { delete static_cast<Settler*>(data); }
};

namespace {

Napi::Value OutcomeToJs(Napi::Env env, const Outcome& outcome) {
  return std::visit(
      [&](const auto& o) -> Napi::Value {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, ErrorRecord>) {
          return MakeError(env, o).Value();
        } else if constexpr (std::is_same_v<T, json::Value>) {
          return JsonToJs(env, o);
        } else if constexpr (std::is_same_v<T, Undefined>) {
          return env.Undefined();
        } else {
          return PcmToJs(env, o);
        }
      },
      outcome);
}

}  // namespace

void Runtime::Settler::Settle(napi_env env, napi_value, void* context, void* data) {
  std::unique_ptr<Settlement> s(static_cast<Settlement*>(data));
  if (env == nullptr || s == nullptr) return;
  auto* settler = static_cast<Settler*>(context);
  if (--settler->pending == 0) napi_unref_threadsafe_function(env, settler->function);
  // Nothing thrown here leaves through Node's frames, and an environment that is ending is
  // handed nothing.
  addon_support::CallIntoJs(env, [&] {
    try {
      Napi::Value value = OutcomeToJs(Napi::Env(env), s->outcome);
      if (std::holds_alternative<ErrorRecord>(s->outcome)) {
        napi_reject_deferred(env, s->deferred, value);
      } else {
        napi_resolve_deferred(env, s->deferred, value);
      }
    } catch (const Napi::Error& error) {
      // A result that cannot be converted rejects with the conversion's error.
      napi_reject_deferred(env, s->deferred, error.Value());
    }
  });
}

namespace {

// One asynchronous operation after its front. `check` is the async body's quick check of the
// engine's flags: it runs on the JavaScript thread as the method is called, so that two calls
// meet the flags in the order they were made, and a refusal rejects the promise. `run` is the
// blocking body, on the pool; `finish` gives back the flag `check` took and runs after `run`
// however it ended. A task is destroyed on the pool (it may hold the last reference to a
// segment, whose end is waited for), except one the pool never ran: the destructor of a task
// that took a flag gives it back when `finish` never ran.
class Task {
 public:
  virtual ~Task() = default;
  virtual base::Expected<void, Failure> check() { return {}; }
  virtual Outcome run() = 0;
  virtual void finish() {}

  bool checked = false;   // `check` passed (set before the task reaches the pool)
  bool finished = false;  // `finish` ran
};

// Any thread: hands `outcome` to the settler for `deferred`. Refused only while the host tears
// the environment down: nothing to settle then.
void PostSettlement(napi_threadsafe_function settler, napi_deferred deferred, Outcome outcome) {
  auto s = std::make_unique<Settlement>(Settlement{deferred, std::move(outcome)});
  if (napi_call_threadsafe_function(settler, s.get(), napi_tsfn_nonblocking) == napi_ok) {
    s.release();
  }
}

// Rejects `deferred` with `outcome` (an ErrorRecord) now.
Napi::Value RejectNow(Napi::Env env, napi_deferred deferred, napi_value promise,
                      const ErrorRecord& record) {
  napi_reject_deferred(env, deferred, MakeError(env, record).Value());
  return Napi::Value(env, promise);
}

// Checks `task`, queues its blocking body on the environment's pool and returns its promise.
Napi::Value Launch(Napi::Env env, Runtime& runtime, std::shared_ptr<Task> task) {
  napi_deferred deferred = nullptr;
  napi_value promise_value = nullptr;
  NAPI_THROW_IF_FAILED(env, napi_create_promise(env, &deferred, &promise_value), Napi::Value());
  try {
    if (auto ok = task->check(); !ok) {
      return RejectNow(env, deferred, promise_value, failure(ok.error()));
    }
  } catch (const std::exception& e) {
    return RejectNow(env, deferred, promise_value, {e.what(), std::string(kGenericFailure)});
  } catch (...) {
    return RejectNow(env, deferred, promise_value,
                     {std::string(msg::kAsyncPanic), std::string(kGenericFailure)});
  }
  task->checked = true;
  const ErrorRecord refused{std::string(kPoolRefused), std::string(kGenericFailure)};
  BlockingPool* pool = runtime.pool();
  const napi_threadsafe_function settler = pool != nullptr ? runtime.begin_pending() : nullptr;
  if (settler == nullptr) return RejectNow(env, deferred, promise_value, refused);
  std::function<Outcome()> body = [task]() -> Outcome { return task->run(); };
  // The last reference moves to the pool: none stays on this thread.
  std::function<void(base::Expected<Outcome, std::string>)> done =
      [task, settler, deferred](base::Expected<Outcome, std::string> ended) {
        task->finish();
        task->finished = true;
        PostSettlement(settler, deferred,
                       ended ? std::move(*ended) : Rejected(TaskFailure{std::move(ended).error()}));
      };
  task.reset();
  if (!pool->spawn_blocking<Outcome>(std::move(body), std::move(done))) {
    // Both closures were dropped unrun, and the task with them: its destructor gave back the
    // flag its check took.
    runtime.abandon_pending();
    return RejectNow(env, deferred, promise_value, refused);
  }
  return Napi::Value(env, promise_value);
}

class LoadTask : public Task {
 public:
  LoadTask(std::shared_ptr<EngineState> state, std::string manifest, std::string device,
           std::uint32_t threads)
      : state_(std::move(state)),
        manifest_(std::move(manifest)),
        device_(std::move(device)),
        threads_(threads) {}
  ~LoadTask() override {
    if (checked && !finished) finish();
  }
  base::Expected<void, Failure> check() override { return state_->begin_load(); }
  Outcome run() override {
    auto r = state_->load(manifest_, device_, threads_);
    if (!r) return Rejected(r.error());
    return LoadResultValue(*r);
  }
  void finish() override { state_->end_busy(); }

 private:
  std::shared_ptr<EngineState> state_;
  std::string manifest_, device_;
  std::uint32_t threads_;
};

class StartSegmentTask : public Task {
 public:
  StartSegmentTask(std::shared_ptr<EngineState> state, StartSegmentOpts opts)
      : state_(std::move(state)), opts_(std::move(opts)) {}
  Outcome run() override {
    auto r = state_->start_segment(std::move(opts_));
    if (!r) return Rejected(r.error());
    return Boolean(*r);
  }
  // `busy` was taken by the front.
  ~StartSegmentTask() override {
    if (!finished) finish();
  }
  void finish() override { state_->end_busy(); }

 private:
  std::shared_ptr<EngineState> state_;
  StartSegmentOpts opts_;
};

class ReadTask : public Task {
 public:
  explicit ReadTask(std::shared_ptr<EngineState> state) : state_(std::move(state)) {}
  ~ReadTask() override {
    if (checked && !finished) finish();
  }
  base::Expected<void, Failure> check() override {
    auto g = state_->begin_read();
    if (!g) return base::Unexpected(std::move(g).error());
    generation_ = std::move(*g);
    return {};
  }
  Outcome run() override {
    auto r = EngineState::read_next_audio(*generation_);
    if (!r) return Rejected(r.error());
    if (!*r) return json::Value{};  // null: the end of the segment
    return std::move(**r);
  }
  void finish() override { EngineState::end_read(*generation_); }

 private:
  std::shared_ptr<EngineState> state_;
  std::shared_ptr<Generation> generation_;
};

// waitForCompletion holds no thread of its own: it is registered on the segment, and one
// thread per segment (its watcher, on the pool) blocks until the segment has ended and settles
// every wait registered by then. Any number of waits may be pending beside the reads.
Napi::Value LaunchWait(Napi::Env env, Runtime& runtime, const std::shared_ptr<EngineState>& state) {
  napi_deferred deferred = nullptr;
  napi_value promise_value = nullptr;
  NAPI_THROW_IF_FAILED(env, napi_create_promise(env, &deferred, &promise_value), Napi::Value());
  auto generation = state->current_generation();
  if (!generation) return RejectNow(env, deferred, promise_value, failure(generation.error()));
  const ErrorRecord refused{std::string(kPoolRefused), std::string(kGenericFailure)};
  BlockingPool* pool = runtime.pool();
  const napi_threadsafe_function settler = pool != nullptr ? runtime.begin_pending() : nullptr;
  if (settler == nullptr) return RejectNow(env, deferred, promise_value, refused);
  CompletionWait wait = [settler, deferred](base::Expected<Completion, Failure> ended) {
    PostSettlement(settler, deferred,
                   ended ? Outcome(CompletionValue(*ended)) : Rejected(ended.error()));
  };
  std::shared_ptr<Generation> watched = std::move(*generation);
  if (!EngineState::add_completion_wait(*watched, std::move(wait))) {
    return Napi::Value(env, promise_value);
  }
  // The watcher holds the segment until its last wait is told; the segment may be released on
  // the pool then, as a task's segment is.
  if (!pool->submit([watched] { EngineState::watch_completion(*watched); })) {
    for (CompletionWait& w : EngineState::abandon_completion_waits(*watched)) {
      w(base::Unexpected(Failure{TaskFailure{std::string(kPoolRefused)}}));
    }
  }
  return Napi::Value(env, promise_value);
}

class DisposeTask : public Task {
 public:
  explicit DisposeTask(std::shared_ptr<EngineState> state) : state_(std::move(state)) {}
  base::Expected<void, Failure> check() override {
    state_->begin_dispose();
    return {};
  }
  Outcome run() override {
    if (auto r = state_->dispose(); !r) return Rejected(r.error());
    return Undefined{};
  }

 private:
  std::shared_ptr<EngineState> state_;
};

// ---- Methods --------------------------------------------------------------------------------

Napi::Value Load(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  CantrelWrapper& self = CantrelWrapper::From(info);
  std::string manifest = ToString(env, info[0], " on argument 1");
  std::string device = ToString(env, info[1], " on argument 2");
  const std::uint32_t threads = ToU32(env, info[2], " on argument 3");
  return Launch(
      env, self.runtime(),
      std::make_shared<LoadTask>(self.state(), std::move(manifest), std::move(device), threads));
}

// Reads `key` of the options object; absent and undefined are the same.
Napi::Value Field(Napi::Env env, const Napi::Object& options, const char* key) {
  Napi::Value value = options.Get(key);
  if (value.IsUndefined()) Throw(env, missing_field(key));
  return value;
}

Napi::Value StartSegment(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  CantrelWrapper& self = CantrelWrapper::From(info);
  if (!info[0].IsObject()) {
    ThrowExpected(env, "an object", "ObjectExpected", info[0], " on StartSegmentOpts");
  }
  const Napi::Object options = info[0].As<Napi::Object>();
  StartSegmentOpts opts;
  opts.text = ToString(env, Field(env, options, "text"), " on StartSegmentOpts.text");
  opts.voice = ToString(env, Field(env, options, "voice"), " on StartSegmentOpts.voice");
  opts.seed = ToU32(env, Field(env, options, "seed"), " on StartSegmentOpts.seed");
  const Napi::Value language = Field(env, options, "language");
  if (!language.IsNull()) {
    if (!language.IsString()) {
      ThrowExpected(env, "a string or null", "StringExpected", language,
                    " on StartSegmentOpts.language");
    }
    auto lang = talvo::preprocess::Lang::from_str(language.As<Napi::String>().Utf8Value());
    if (!lang) Throw(env, failure(lang.error()));
    opts.language = *lang;
  }
  if (auto ok = self.state()->begin_start_segment(); !ok) Throw(env, failure(ok.error()));
  return Launch(env, self.runtime(),
                std::make_shared<StartSegmentTask>(self.state(), std::move(opts)));
}

Napi::Value ReadNextAudio(const Napi::CallbackInfo& info) {
  CantrelWrapper& self = CantrelWrapper::From(info);
  return Launch(info.Env(), self.runtime(), std::make_shared<ReadTask>(self.state()));
}

Napi::Value WaitForCompletion(const Napi::CallbackInfo& info) {
  CantrelWrapper& self = CantrelWrapper::From(info);
  return LaunchWait(info.Env(), self.runtime(), self.state());
}

Napi::Value Cancel(const Napi::CallbackInfo& info) {
  CantrelWrapper::From(info).state()->cancel();
  return info.Env().Undefined();
}

Napi::Value Dispose(const Napi::CallbackInfo& info) {
  CantrelWrapper& self = CantrelWrapper::From(info);
  return Launch(info.Env(), self.runtime(), std::make_shared<DisposeTask>(self.state()));
}

napi_value InspectAddon(napi_env env, napi_callback_info) {
  try {
    return JsonToJs(Napi::Env(env), AddonInfoValue(inspect_addon()));
  } catch (const Napi::Error& error) {
    error.ThrowAsJavaScriptException();
    return nullptr;
  }
}

#ifdef CANTREL_ADDON_TESTING
// Test builds only: a JSON text converted as results are, so that values no operation produces
// in practice (integers past 2^53 - 1) can be checked.
Napi::Value JsonToJsForTesting(const Napi::CallbackInfo& info) {
  auto parsed = json::Parse(ToString(info.Env(), info[0], " on argument 1"));
  if (!parsed) Throw(info.Env(), failure(parsed.error()));
  return JsonToJs(info.Env(), *parsed);
}

// Test builds only, for the benchmark: reads the current segment of a Cantrel to its end on the
// calling thread, as a native caller would, and answers the number of chunks. Blocks.
Napi::Value ReadSegmentNatively(const Napi::CallbackInfo& info) {
  CantrelWrapper& self = CantrelWrapper::From(info.Env(), info[0]);
  auto generation = self.state()->begin_read();
  if (!generation) Throw(info.Env(), failure(generation.error()));
  double chunks = 0;
  for (;;) {
    auto next = EngineState::read_next_audio(**generation);
    if (!next || !*next) break;
    ++chunks;
  }
  EngineState::end_read(**generation);
  return Napi::Number::New(info.Env(), chunks);
}

// Test builds only: the next load or segment start of a Cantrel fails inside, as a model that
// runs out of memory does.
Napi::Value FailNextTask(const Napi::CallbackInfo& info) {
  CantrelWrapper::From(info.Env(), info[0]).state()->fail_next_task_for_testing();
  return info.Env().Undefined();
}
#endif

}  // namespace

// ---- Runtime --------------------------------------------------------------------------------

Runtime::Runtime(napi_env env) : env_(env), teardown_(env) {
  hooked_ = napi_add_env_cleanup_hook(env_, &Runtime::OnCleanup, this) == napi_ok;
  stop_at_exit_ = teardown_.pool_work().Add([this] { shutdown(); });
}

Runtime::~Runtime() {
  if (!hooked_) return;  // torn down: the pool is joined and the host frees the settler
  napi_remove_env_cleanup_hook(env_, &Runtime::OnCleanup, this);
  pool_.reset();  // joined: nothing posts to the settler any more
  if (settler_ != nullptr) napi_release_threadsafe_function(settler_->function, napi_tsfn_release);
}

BlockingPool* Runtime::pool() {
  if (stopped_) return nullptr;
  if (!pool_) pool_ = std::make_unique<BlockingPool>();
  return pool_.get();
}

napi_threadsafe_function Runtime::begin_pending() {
  if (stopped_) return nullptr;
  if (settler_ == nullptr) {
    auto settler = std::make_unique<Settler>();
    napi_value name = nullptr;
    if (napi_create_string_utf8(env_, "cantrel", NAPI_AUTO_LENGTH, &name) != napi_ok ||
        napi_create_threadsafe_function(env_, nullptr, nullptr, name, 0, 1, settler.get(),
                                        &Settler::Finalize, settler.get(), &Settler::Settle,
                                        &settler->function) != napi_ok) {
      return nullptr;
    }
    napi_unref_threadsafe_function(env_, settler->function);
    settler_ = settler.release();
  }
  if (settler_->pending++ == 0) napi_ref_threadsafe_function(env_, settler_->function);
  return settler_->function;
}

void Runtime::abandon_pending() {
  if (--settler_->pending == 0) napi_unref_threadsafe_function(env_, settler_->function);
}

void Runtime::track(const std::shared_ptr<EngineState>& state) {
  // Forget collected engines now and then, so the list stays as long as the live ones.
  if (engines_.size() >= 16 && engines_.size() == engines_.capacity()) {
    std::erase_if(engines_, [](const std::weak_ptr<EngineState>& e) { return e.expired(); });
  }
  engines_.push_back(state);
}

void Runtime::release(std::shared_ptr<EngineState> state) {
  if (pool_ != nullptr && !stopped_) {
    // A refused body is destroyed unrun, which releases the state here after all.
    (void)pool_->submit([state = std::move(state)]() mutable { state.reset(); });
  }
}

void Runtime::OnCleanup(void* runtime) {
  auto* self = static_cast<Runtime*>(runtime);
  self->hooked_ = false;
  self->shutdown();
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  std::vector<std::shared_ptr<EngineState>> live;
  for (const auto& weak : engines_) {
    if (auto state = weak.lock()) {
      state->cancel();
      live.push_back(std::move(state));
    }
  }
  engines_.clear();
  if (pool_) pool_->shutdown();
  // A cancelled segment's threads end within a step of the model; none may outlive this.
  for (const auto& state : live) {
    if (auto generation = state->current_generation()) {
      (void)EngineState::wait_for_completion(**generation);
    }
  }
  settler_ = nullptr;  // the host closes and frees it after the cleanup hooks
}

// ---- Wrapper --------------------------------------------------------------------------------

Napi::Function CantrelWrapper::Define(Napi::Env env) {
  Napi::Function cls = DefineClass(env, "Cantrel", {});
  Napi::Object prototype = cls.Get("prototype").As<Napi::Object>();
  constexpr auto kAttributes =
      static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  const std::pair<const char*, Napi::Value (*)(const Napi::CallbackInfo&)> methods[] = {
      {"load", &Load},
      {"startSegment", &StartSegment},
      {"readNextAudio", &ReadNextAudio},
      {"waitForCompletion", &WaitForCompletion},
      {"cancel", &Cancel},
      {"dispose", &Dispose}};
  for (const auto& [name, method] : methods) {
    prototype.DefineProperty(
        Napi::PropertyDescriptor::Value(name, Napi::Function::New(env, method, name), kAttributes));
  }
  return cls;
}

CantrelWrapper::CantrelWrapper(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<CantrelWrapper>(info),
      runtime_(info.Env().GetInstanceData<AddonData>()->runtime),
      state_(std::make_shared<EngineState>()) {
  runtime_->track(state_);
  info.This().As<Napi::Object>().TypeTag(&kCantrelTag);
}

CantrelWrapper::~CantrelWrapper() {
  state_->cancel();
  runtime_->release(std::move(state_));
}

CantrelWrapper& CantrelWrapper::From(Napi::Env env, const Napi::Value& self) {
  CantrelWrapper* wrapper = nullptr;
  if (self.IsObject() && self.As<Napi::Object>().CheckTypeTag(&kCantrelTag)) {
    wrapper = Unwrap(self.As<Napi::Object>());
  }
  if (wrapper == nullptr) {
    Throw(env, ErrorRecord{std::string(kNotCantrel), std::string(kInvalidArg)});
  }
  return *wrapper;
}

namespace {

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  auto* data = new AddonData{std::make_shared<Runtime>(env)};
  env.SetInstanceData<AddonData>(data);
  exports.Set("Cantrel", CantrelWrapper::Define(env));
  napi_value inspect = nullptr;
  if (napi_create_function(env, "inspectAddon", NAPI_AUTO_LENGTH, &InspectAddon, nullptr,
                           &inspect) != napi_ok) {
    throw Napi::Error::New(env, std::string(msg::kRegisterInspect));
  }
  exports.Set("inspectAddon", inspect);
#ifdef CANTREL_ADDON_TESTING
  exports.Set("jsonToJsForTesting", Napi::Function::New(env, &JsonToJsForTesting));
  exports.Set("readSegmentNativelyForTesting", Napi::Function::New(env, &ReadSegmentNatively));
  exports.Set("failNextTaskForTesting", Napi::Function::New(env, &FailNextTask));
#endif
  return exports;
}

}  // namespace
}  // namespace cantrel_addon

using cantrel_addon::Init;
NODE_API_MODULE(cantrel, Init)
