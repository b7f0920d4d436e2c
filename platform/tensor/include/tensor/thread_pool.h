#pragma once

#include <cstddef>
#include <functional>

namespace tensor {

// The process-wide number of threads the CPU kernels use (the calling thread included).
// Defaults to the number of hardware threads, at most 8. A count of 0 is taken as 1. May be
// changed at any time; operations already running finish with the workers they started with.
void set_num_threads(std::size_t count);
std::size_t num_threads();

// Runs fn(begin, end) over consecutive ranges that cover [0, n) exactly once, on the pool's
// workers and the calling thread, and returns when all have run. Ranges hold at least
// `min_rows` rows (except the last), so tiny work stays on one thread. The split depends on
// the thread count, so fn must compute each row the same way whatever range it falls in:
// kernels partition by output row and never reduce across ranges, which keeps results
// identical for every thread count. Calls may nest and may come from several threads at once.
void parallel_for(std::size_t n, std::size_t min_rows,
                  const std::function<void(std::size_t begin, std::size_t end)>& fn);

}  // namespace tensor
