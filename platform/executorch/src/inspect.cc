// The inspection records of etref/inspect.h. Linked by tests only: installing the inspector
// makes the runtime report every program load and method call here.
#include "etref/inspect.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "inspector.h"

namespace etref {
namespace {

class Records final : public internal::Inspector {
 public:
  void OnLoad(LoadRecord record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    loads_.push_back(std::move(record));
  }

  std::atomic<int64_t>* CallCounter(const std::string& canonical_path,
                                    const std::string& method) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& counter = calls_[{canonical_path, method}];
    if (!counter) counter = std::make_unique<std::atomic<int64_t>>(0);
    return counter.get();
  }

  std::vector<LoadRecord> loads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return loads_;
  }

  int64_t calls(const std::string& canonical_path, std::string_view method) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = calls_.find({canonical_path, std::string(method)});
    return it == calls_.end() ? 0 : it->second->load(std::memory_order_relaxed);
  }

  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    loads_.clear();
    for (auto& [key, counter] : calls_) counter->store(0, std::memory_order_relaxed);
  }

 private:
  std::mutex mutex_;
  std::vector<LoadRecord> loads_;
  // Never erased (a reset zeroes them): modules keep pointers to their counters.
  std::map<std::pair<std::string, std::string>, std::unique_ptr<std::atomic<int64_t>>> calls_;
};

Records& GetRecords() {
  static Records records;
  return records;
}

[[maybe_unused]] const bool installed = (internal::InstallInspector(&GetRecords()), true);

}  // namespace

std::vector<LoadRecord> load_records() { return GetRecords().loads(); }

int64_t call_count(std::string_view program_path, std::string_view method) {
  return GetRecords().calls(internal::CanonicalPath(program_path), method);
}

void reset_records() { GetRecords().Reset(); }

}  // namespace etref
