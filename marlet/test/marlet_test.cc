// The vector functions loaded into a real SQLite connection through the C API.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "vec_f32.h"

namespace {

// Gives each test its own in-memory database with the built module loaded, so nothing carries over
// between tests. Run executes one statement and copies its first row into an Outcome. Tagged
// builds vector blobs in C++ with the same norm kernel, so the similarity tests need no call to
// vec_create_f32_l2_norm.
class Marlet : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    // SQLite keeps extension loading off by default, and the load below is refused unless this
    // comes first.
    sqlite3_enable_load_extension(db_, 1);
    char* error = nullptr;
    // The null entry point makes SQLite look up sqlite3_extension_init, the name the module
    // exports.
    ASSERT_EQ(sqlite3_load_extension(db_, MARLET_PATH, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
  }
  // sqlite3_close returns SQLITE_BUSY and leaves the connection open while a statement is
  // unfinalized, so this relies on Run finalizing what it prepares.
  void TearDown() override { sqlite3_close(db_); }

  // The defaults stand when a statement yields no row, so a CREATE or INSERT looks like a NULL
  // result with rc SQLITE_OK.
  struct Outcome {
    int rc = SQLITE_OK;
    std::string error;                // sqlite3_errmsg when rc is an error
    int type = SQLITE_NULL;           // column 0's type
    std::vector<unsigned char> blob;  // column 0 as bytes
    double real = 0;                  // column 0 as a double
  };

  // Runs `sql` with the blobs bound to ?1, ?2, ... without copying them (SQLITE_STATIC), so
  // the functions see exactly the buffers given, alignment included.
  Outcome Run(const std::string& sql, std::vector<std::pair<const void*, int>> blobs = {}) {
    Outcome out;
    sqlite3_stmt* stmt = nullptr;
    // A wrong argument count already fails here, so that message is SQLite's own and not one from
    // the functions' argc checks.
    out.rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
    if (out.rc != SQLITE_OK) {
      out.error = sqlite3_errmsg(db_);
      return out;
    }
    // Parameters count from 1, so blobs[0] becomes ?1. The caller's buffers must stay alive until
    // the statement is finalized below.
    for (size_t i = 0; i < blobs.size(); ++i) {
      sqlite3_bind_blob(stmt, static_cast<int>(i + 1), blobs[i].first, blobs[i].second,
                        SQLITE_STATIC);
    }
    // A single step runs a CREATE or INSERT to its end, while a SELECT stops at its first row and
    // later rows are not read.
    out.rc = sqlite3_step(stmt);
    if (out.rc == SQLITE_ROW) {
      out.rc = SQLITE_OK;
      // The type is read first because it is undefined once another column call has converted the
      // value. The bytes are then copied before sqlite3_column_double, since a conversion may
      // invalidate their pointer. A NULL column gives a null pointer and length 0, hence an empty
      // blob.
      out.type = sqlite3_column_type(stmt, 0);
      auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 0));
      out.blob.assign(bytes, bytes + sqlite3_column_bytes(stmt, 0));
      out.real = sqlite3_column_double(stmt, 0);
    } else if (out.rc == SQLITE_DONE) {
      out.rc = SQLITE_OK;
    } else {
      // The message belongs to the connection and a later call may overwrite it, so it is copied
      // before the finalize.
      out.error = sqlite3_errmsg(db_);
    }
    sqlite3_finalize(stmt);
    return out;
  }

  // Two values give 8 + 4 * 2 = 16 bytes. The vector starts zero-filled, which leaves bytes 1-3
  // zero as the format wants.
  static std::vector<unsigned char> Tagged(const std::vector<float>& values) {
    std::vector<unsigned char> blob(8 + 4 * values.size());
    blob[0] = 1;
    float norm = f32_compute_l2_norm(values.data(), static_cast<int>(values.size()));
    std::memcpy(blob.data() + 4, &norm, 4);
    std::memcpy(blob.data() + 8, values.data(), 4 * values.size());
    return blob;
  }

  sqlite3* db_ = nullptr;
};

TEST_F(Marlet, CreatesTheTaggedBlobWithItsNorm) {
  // The input is the single value 3.0, whose norm is also 3.0, so the same four bytes follow the
  // tag word twice. hex() returns text, which Run hands back as bytes.
  Outcome out = Run("SELECT hex(vec_create_f32_l2_norm(x'00004040'))");
  ASSERT_EQ(out.rc, SQLITE_OK) << out.error;
  std::string hex(out.blob.begin(), out.blob.end());
  EXPECT_EQ(hex, "010000000000404000004040");

  // 9 + 16 = 25 and its root are exact in float32, so the norm can be compared without a
  // tolerance.
  std::vector<float> v = {3.0f, 4.0f};
  out = Run("SELECT vec_create_f32_l2_norm(?1)", {{v.data(), 8}});
  ASSERT_EQ(out.blob.size(), 16u);
  float norm;
  std::memcpy(&norm, out.blob.data() + 4, 4);
  EXPECT_EQ(norm, 5.0f);
  EXPECT_EQ(0, std::memcmp(out.blob.data() + 8, v.data(), 8));
}

TEST_F(Marlet, ReportsEachMessageInItsCheckOrder) {
  struct Case {
    const char* sql;
    const char* error;
  };
  // Where both arguments are bad, the message names the first, because the function returns before
  // it parses the second. The 12-byte blob is the shortest valid one (header plus one value) and
  // lets a row reach the second argument. The 13-byte blob passes the minimum of 12 and fails only
  // on 13 % 4 = 1.
  const std::vector<Case> cases = {
      {"SELECT vec_create_f32_l2_norm(x'')",
       "vec_create_f32_l2_norm expects at least 4 bytes, but got 0"},
      {"SELECT vec_create_f32_l2_norm(x'000000000000')",
       "vec_create_f32_l2_norm expects sizes that are multiples of 4, but got 6"},
      {"SELECT vec_create_f32_l2_norm('abcd')",
       "vec_create_f32_l2_norm expects blob argument, but the argument has type TEXT"},
      {"SELECT vec_create_f32_l2_norm(NULL)",
       "vec_create_f32_l2_norm expects blob argument, but the argument has type NULL"},
      {"SELECT vec_create_f32_l2_norm(1)",
       "vec_create_f32_l2_norm expects blob argument, but the argument has type INTEGER"},
      {"SELECT vec_create_f32_l2_norm(1.5)",
       "vec_create_f32_l2_norm expects blob argument, but the argument has type FLOAT"},
      {"SELECT vec_f32_cosine_similarity(1, x'01')",
       "vec_f32_cosine_similarity expects the first argument to be a blob, but received a "
       "INTEGER"},
      {"SELECT vec_f32_cosine_similarity(x'010000000000803f0000803f', 'x')",
       "vec_f32_cosine_similarity expects the second argument to be a blob, but received a "
       "TEXT"},
      {"SELECT vec_f32_cosine_similarity(x'', x'')",
       "vec_f32_cosine_similarity expects the first argument to be non-empty."},
      // The tag is checked before the length.
      {"SELECT vec_f32_cosine_similarity(x'02', x'')",
       "vec_f32_cosine_similarity: Currently only vec with tag 0x01 is supported, but the first "
       "argument has tag 0x02"},
      {"SELECT vec_f32_cosine_similarity(x'ff00', x'')",
       "vec_f32_cosine_similarity: Currently only vec with tag 0x01 is supported, but the first "
       "argument has tag 0xff"},
      {"SELECT vec_f32_cosine_similarity(x'01', x'')",
       "vec_f32_cosine_similarity: the first argument is too small to be a vec_f32_l2_norm. "
       "Expected at least 12 bytes, but got 1"},
      {"SELECT vec_f32_cosine_similarity(x'010000000000803f0000803f00', x'')",
       "vec_f32_cosine_similarity: the first argument is not a multiple of 4 bytes long, which "
       "is required for vec_f32_l2_norm. Got 13"},
      {"SELECT vec_f32_cosine_similarity(x'010000000000803f0000803f', x'01')",
       "vec_f32_cosine_similarity: the second argument is too small to be a vec_f32_l2_norm. "
       "Expected at least 12 bytes, but got 1"},
      {"SELECT vec_f32_cosine_similarity(vec_create_f32_l2_norm(x'0000803f0000803f0000803f'), "
       "vec_create_f32_l2_norm(x'0000803f0000803f0000803f0000803f'))",
       "vec_f32_cosine_similarity expects both arguments to have the same length, but got 3 "
       "and 4"},
      {"SELECT vec_create_f32_l2_norm(x'00', x'00')",
       "wrong number of arguments to function vec_create_f32_l2_norm()"},
  };
  for (const Case& c : cases) {
    Outcome out = Run(c.sql);
    // These are EXPECT, not ASSERT, so one failing row does not hide the rows after it.
    EXPECT_NE(out.rc, SQLITE_OK) << c.sql;
    EXPECT_EQ(out.error, c.error) << c.sql;
  }
}

TEST_F(Marlet, ComparesByCosineUsingTheStoredNorms) {
  struct Case {
    const char* name;
    std::vector<float> a, b;
    std::optional<double> expected;  // nullopt: SQL NULL (NaN)
  };
  // For "opposite" the dot product is -1 - 4 = -5 and the norms multiply to about 5, giving -1.
  // Both zero rows compute 0 / 0, since one zero norm already makes the denominator 0; SQLite
  // turns the NaN into NULL.
  const std::vector<Case> cases = {
      {"self", {0.25f, -1.5f, 3.0f, 7.0f}, {0.25f, -1.5f, 3.0f, 7.0f}, 1.0},
      {"orthogonal", {1, 0, 0}, {0, 5, 0}, 0.0},
      {"opposite", {1, 2}, {-1, -2}, -1.0},
      {"both zero", {0, 0, 0}, {0, 0, 0}, std::nullopt},
      {"zero against non-zero", {0, 0}, {1, 1}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Named variables, not temporaries in the call, because Run binds their buffers without a
    // copy.
    auto a = Tagged(c.a), b = Tagged(c.b);
    Outcome out =
        Run("SELECT vec_f32_cosine_similarity(?1, ?2)",
            {{a.data(), static_cast<int>(a.size())}, {b.data(), static_cast<int>(b.size())}});
    ASSERT_EQ(out.rc, SQLITE_OK) << c.name << ": " << out.error;
    if (!c.expected) {
      // The type has to be checked here: a NULL reads as 0.0 through `real` and would look the
      // same as the orthogonal case.
      EXPECT_EQ(out.type, SQLITE_NULL) << c.name;
    } else {
      EXPECT_EQ(out.type, SQLITE_FLOAT) << c.name;
      // The stored norms are rounded square roots, so even a vector against itself may miss 1.0 by
      // a few last bits.
      EXPECT_NEAR(out.real, *c.expected, 1e-6) << c.name;
    }
  }
}

TEST_F(Marlet, TrustsTheStoredNormAndIgnoresBytesOneToThree) {
  // One value 2.0 with a stored norm of 4.0 and junk in bytes 1-3: 2*2 / (4*4).
  const unsigned char blob[12] = {1, 0xaa, 0xbb, 0xcc, 0, 0, 0x80, 0x40, 0, 0, 0, 0x40};
  Outcome out = Run("SELECT vec_f32_cosine_similarity(?1, ?1)", {{blob, 12}});
  ASSERT_EQ(out.rc, SQLITE_OK) << out.error;
  // 4 / 16 is exact in binary. A norm recomputed from the value would be 2.0 and give 1.0 instead.
  EXPECT_DOUBLE_EQ(out.real, 0.25);
}

TEST_F(Marlet, ReadsBlobsAtAnyAlignment) {
  std::vector<float> values = {1.5f, -2.0f, 0.5f, 4.0f, 3.0f};
  const int raw_bytes = static_cast<int>(4 * values.size());
  std::vector<unsigned char> expected_blob = Tagged(values);
  // Shifts 1 to 3 cover each misalignment a 4-byte float can have. The 8 spare bytes in the
  // buffers leave room for the largest shift.
  for (int shift = 1; shift < 4; ++shift) {
    // Raw input at an odd address.
    std::vector<unsigned char> buffer(raw_bytes + 8);
    std::memcpy(buffer.data() + shift, values.data(), raw_bytes);
    Outcome created =
        Run("SELECT vec_create_f32_l2_norm(?1)", {{buffer.data() + shift, raw_bytes}});
    ASSERT_EQ(created.rc, SQLITE_OK) << created.error;
    // The whole blob is compared byte for byte, so alignment may not change even the last bit of
    // the norm.
    EXPECT_EQ(created.blob, expected_blob) << "shift " << shift;

    // Tagged inputs at odd addresses.
    std::vector<unsigned char> tagged(expected_blob.size() + 8);
    std::memcpy(tagged.data() + shift, expected_blob.data(), expected_blob.size());
    Outcome similarity = Run("SELECT vec_f32_cosine_similarity(?1, ?1)",
                             {{tagged.data() + shift, static_cast<int>(expected_blob.size())}});
    ASSERT_EQ(similarity.rc, SQLITE_OK) << similarity.error;
    EXPECT_NEAR(similarity.real, 1.0, 1e-6) << "shift " << shift;
  }
}

TEST_F(Marlet, RegistersDeterministicInnocuousFunctionsUsableInSchemas) {
  // Only deterministic functions may appear in generated columns and index expressions.
  ASSERT_EQ(Run("CREATE TABLE t(raw BLOB, v BLOB AS (vec_create_f32_l2_norm(raw)))").rc, SQLITE_OK);
  ASSERT_EQ(Run("CREATE INDEX t_sim ON t(vec_f32_cosine_similarity(v, v))").rc, SQLITE_OK);
  // The insert has to fill the index, so it evaluates both functions inside SQLite's own schema
  // machinery.
  ASSERT_EQ(Run("INSERT INTO t(raw) VALUES (x'0000803f00000040')").rc, SQLITE_OK);
  // v is not declared STORED, so it is computed on this read. The values 1.0 and 2.0 give the norm
  // sqrt(5), about 2.236.
  Outcome out = Run("SELECT hex(v) FROM t");
  EXPECT_EQ(std::string(out.blob.begin(), out.blob.end()), "01000000BD1B0F400000803F00000040");

  for (const char* name : {"vec_create_f32_l2_norm", "vec_f32_cosine_similarity"}) {
    Outcome flags =
        Run(std::string("SELECT flags FROM pragma_function_list WHERE name = '") + name + "'");
    ASSERT_EQ(flags.rc, SQLITE_OK) << flags.error;
    // The mask drops unrelated flag bits, such as the text encoding. A name that is not registered
    // yields no row, leaves `real` at 0 and fails here.
    EXPECT_EQ(static_cast<int>(flags.real) & (SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS),
              SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS)
        << name;
  }
}

TEST(VecF32Kernels, FuseEachProductIntoTheRunningSum) {
  // 1 + 2^-12 squared is 1 + 2^-11 + 2^-24: a separate multiply rounds the 2^-24 away, a fused
  // multiply-add keeps it in the sum with the next term.
  const float x = 1.0f + std::ldexp(1.0f, -12);
  const float values[2] = {x, 1.0f};
  // The nesting follows the kernels' loop: the inner call adds element 0 to the starting 0, the
  // outer one adds element 1 to that result. Changing the summation order in the kernels means
  // changing it here too.
  const float fused = std::fmaf(1.0f, 1.0f, std::fmaf(x, x, 0.0f));
  EXPECT_EQ(f32_dot(values, values, 2), fused);
  EXPECT_EQ(f32_compute_l2_norm(values, 2), std::sqrt(fused));
}

}  // namespace
