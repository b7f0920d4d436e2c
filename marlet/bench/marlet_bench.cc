// Full-scan ranking and single-call costs of the vector functions, against the same queries
// over the sqlite-vec extension (path in SQLITE_VEC_PATH; its cases are skipped without it).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vec_f32.h"

namespace {

// Null when the variable is unset, which GetCorpus takes as a sign to leave the second extension
// out.
const char* SqliteVecPath() { return std::getenv("SQLITE_VEC_PATH"); }

std::vector<float> RandomVector(std::mt19937& rng, int dims) {
  std::normal_distribution<float> normal;
  std::vector<float> v(dims);
  for (float& x : v) x = normal(rng);
  return v;
}

// Lays out the blob the marlet functions are given here: byte 0 is 1, bytes 1 to 3 stay zero,
// bytes 4 to 7 hold the vector's L2 norm as a float, and the components start at byte 8. A
// 384-dimension vector takes 8 + 4 * 384 = 1544 bytes, against 1536 raw.
std::vector<unsigned char> Tagged(const std::vector<float>& v) {
  std::vector<unsigned char> blob(8 + 4 * v.size());
  blob[0] = 1;
  float norm = f32_compute_l2_norm(v.data(), static_cast<int>(v.size()));
  std::memcpy(blob.data() + 4, &norm, 4);
  std::memcpy(blob.data() + 8, v.data(), 4 * v.size());
  return blob;
}

// An in-memory database with both extensions loaded and two tables of the same vectors:
// `ours` holds tagged blobs, `theirs` raw float32 blobs. Only the latest one is kept alive.
struct Corpus {
  int rows = 0, dims = 0;
  sqlite3* db = nullptr;
  bool has_sqlite_vec = false;
  std::vector<float> query;
  // sqlite3_close refuses while a prepared statement is still open, so the functions below
  // finalize theirs before the corpus can be replaced. Closing a null handle does nothing.
  ~Corpus() { sqlite3_close(db); }
};

// Reuses the last corpus when the size matches, because the library may call a benchmark function
// several times per case. Asking for another size destroys the old corpus, so a reference from an
// earlier call must not be used after that. At 100000 rows of 1536 dimensions each table holds
// about 614 MB of vectors.
Corpus& GetCorpus(int rows, int dims) {
  static std::unique_ptr<Corpus> corpus;
  if (corpus && corpus->rows == rows && corpus->dims == dims) return *corpus;
  corpus.reset();
  corpus = std::make_unique<Corpus>();
  Corpus& c = *corpus;
  c.rows = rows;
  c.dims = dims;
  sqlite3_open(":memory:", &c.db);
  // Extension loading is off by default in SQLite, so this has to precede both loads.
  sqlite3_enable_load_extension(c.db, 1);
  sqlite3_load_extension(c.db, MARLET_PATH, nullptr, nullptr);
  if (const char* path = SqliteVecPath()) {
    c.has_sqlite_vec = sqlite3_load_extension(c.db, path, nullptr, nullptr) == SQLITE_OK;
  }
  sqlite3_exec(c.db,
               "CREATE TABLE ours(id INTEGER PRIMARY KEY, v BLOB);"
               "CREATE TABLE theirs(id INTEGER PRIMARY KEY, v BLOB);",
               nullptr, nullptr, nullptr);
  sqlite3_exec(c.db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt *ours, *theirs;
  sqlite3_prepare_v2(c.db, "INSERT INTO ours(id, v) VALUES (?1, ?2)", -1, &ours, nullptr);
  sqlite3_prepare_v2(c.db, "INSERT INTO theirs(id, v) VALUES (?1, ?2)", -1, &theirs, nullptr);
  // The fixed seed gives the same vectors on every run of a given size, which keeps timings
  // comparable.
  std::mt19937 rng(42);
  for (int i = 0; i < rows; ++i) {
    std::vector<float> v = RandomVector(rng, dims);
    std::vector<unsigned char> tagged = Tagged(v);
    sqlite3_bind_int(ours, 1, i);
    // SQLITE_STATIC makes SQLite use the caller's memory without copying it, so tagged and v must
    // live until the step is done. The next pass binds fresh blobs before it steps again.
    sqlite3_bind_blob(ours, 2, tagged.data(), static_cast<int>(tagged.size()), SQLITE_STATIC);
    sqlite3_step(ours);
    sqlite3_reset(ours);
    sqlite3_bind_int(theirs, 1, i);
    sqlite3_bind_blob(theirs, 2, v.data(), 4 * dims, SQLITE_STATIC);
    sqlite3_step(theirs);
    sqlite3_reset(theirs);
  }
  sqlite3_finalize(ours);
  sqlite3_finalize(theirs);
  sqlite3_exec(c.db, "COMMIT", nullptr, nullptr, nullptr);
  c.query = RandomVector(rng, dims);
  return c;
}

void RunScan(benchmark::State& state, bool sqlite_vec) {
  // Fetched before the timed loop, so building the tables does not count towards the result.
  Corpus& c = GetCorpus(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  if (sqlite_vec && !c.has_sqlite_vec) {
    state.SkipWithError("sqlite-vec not available (set SQLITE_VEC_PATH)");
    return;
  }
  // Distance ascending and similarity descending both put the closest vectors first, so the two
  // queries do the same ranking work.
  const char* sql =
      sqlite_vec ? "SELECT id FROM theirs ORDER BY vec_distance_cosine(v, ?1) ASC LIMIT 10"
                 : "SELECT id FROM ours ORDER BY vec_f32_cosine_similarity(v, ?1) DESC LIMIT 10";
  // Each function gets the query in the same form as its table's blobs: raw floats for sqlite-vec,
  // tagged for ours.
  std::vector<unsigned char> query =
      sqlite_vec ? std::vector<unsigned char>(
                       reinterpret_cast<unsigned char*>(c.query.data()),
                       reinterpret_cast<unsigned char*>(c.query.data()) + 4 * c.query.size())
                 : Tagged(c.query);
  sqlite3_stmt* stmt;
  sqlite3_prepare_v2(c.db, sql, -1, &stmt, nullptr);
  sqlite3_bind_blob(stmt, 1, query.data(), static_cast<int>(query.size()), SQLITE_STATIC);
  for (auto _ : state) {
    int found = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) ++found;
    // Rewinds the statement for the next iteration and keeps the query bound.
    sqlite3_reset(stmt);
    // The smallest corpus has 20000 rows, so LIMIT 10 must yield ten; any other count means the
    // scan ended early and its time is meaningless.
    if (found != 10) state.SkipWithError(sqlite3_errmsg(c.db));
  }
  sqlite3_finalize(stmt);
  // This flag multiplies the row count by the iterations and divides by the elapsed time: 20000
  // rows scanned in 10 ms show as 2 million rows/s.
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(c.rows),
                                                benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ScanMarlet(benchmark::State& state) { RunScan(state, false); }
void BM_ScanSqliteVec(benchmark::State& state) { RunScan(state, true); }

void ScanArgs(benchmark::internal::Benchmark* b) {
  for (int rows : {20000, 100000})
    for (int dims : {384, 768, 1536}) b->Args({rows, dims});
  b->Unit(benchmark::kMillisecond)->ArgNames({"rows", "dims"});
}
BENCHMARK(BM_ScanMarlet)->Apply(ScanArgs);
BENCHMARK(BM_ScanSqliteVec)->Apply(ScanArgs);

// One SQL call of each function on two vectors: the kernel plus the call overhead.
void RunCall(benchmark::State& state, bool sqlite_vec) {
  const int dims = static_cast<int>(state.range(0));
  // Only the connection and its loaded extensions are needed here, so the smallest corpus will do;
  // the vectors under test are made below with their own dimension.
  Corpus& c = GetCorpus(1, 4);
  if (sqlite_vec && !c.has_sqlite_vec) {
    state.SkipWithError("sqlite-vec not available (set SQLITE_VEC_PATH)");
    return;
  }
  std::mt19937 rng(7);
  std::vector<float> a = RandomVector(rng, dims), b = RandomVector(rng, dims);
  std::vector<unsigned char> ta = Tagged(a), tb = Tagged(b);
  sqlite3_stmt* stmt;
  sqlite3_prepare_v2(c.db,
                     sqlite_vec ? "SELECT vec_distance_cosine(?1, ?2)"
                                : "SELECT vec_f32_cosine_similarity(?1, ?2)",
                     -1, &stmt, nullptr);
  if (sqlite_vec) {
    sqlite3_bind_blob(stmt, 1, a.data(), 4 * dims, SQLITE_STATIC);
    sqlite3_bind_blob(stmt, 2, b.data(), 4 * dims, SQLITE_STATIC);
  } else {
    sqlite3_bind_blob(stmt, 1, ta.data(), static_cast<int>(ta.size()), SQLITE_STATIC);
    sqlite3_bind_blob(stmt, 2, tb.data(), static_cast<int>(tb.size()), SQLITE_STATIC);
  }
  for (auto _ : state) {
    sqlite3_step(stmt);
    // Read before the reset, which discards the row; DoNotOptimize stops the compiler from
    // dropping the unused value.
    benchmark::DoNotOptimize(sqlite3_column_double(stmt, 0));
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
}
void BM_CallMarletCosine(benchmark::State& state) { RunCall(state, false); }
void BM_CallSqliteVecCosine(benchmark::State& state) { RunCall(state, true); }
BENCHMARK(BM_CallMarletCosine)->Arg(384)->Arg(768)->Arg(1536)->ArgName("dims");
BENCHMARK(BM_CallSqliteVecCosine)->Arg(384)->Arg(768)->Arg(1536)->ArgName("dims");

// The kernels alone.
void BM_KernelDot(benchmark::State& state) {
  const int dims = static_cast<int>(state.range(0));
  std::mt19937 rng(3);
  std::vector<float> a = RandomVector(rng, dims), b = RandomVector(rng, dims);
  for (auto _ : state) benchmark::DoNotOptimize(f32_dot(a.data(), b.data(), dims));
  // Each dimension reads one 4-byte float from both vectors, so 384 dimensions count as 3072 bytes
  // per iteration.
  state.SetBytesProcessed(state.iterations() * 8 * dims);
}
void BM_KernelNorm(benchmark::State& state) {
  const int dims = static_cast<int>(state.range(0));
  std::mt19937 rng(5);
  std::vector<float> a = RandomVector(rng, dims);
  for (auto _ : state) benchmark::DoNotOptimize(f32_compute_l2_norm(a.data(), dims));
  // Only one vector is read, hence 4 bytes per dimension where the dot product counts 8.
  state.SetBytesProcessed(state.iterations() * 4 * dims);
}
BENCHMARK(BM_KernelDot)->Arg(384)->Arg(768)->Arg(1536)->ArgName("dims");
BENCHMARK(BM_KernelNorm)->Arg(384)->Arg(768)->Arg(1536)->ArgName("dims");

}  // namespace

BENCHMARK_MAIN();
