/*
** libmarlet: SQLite vector functions over a tagged float32 blob.
**
**   vec_create_f32_l2_norm(raw)        raw float32 values -> tagged vector blob
**   vec_f32_cosine_similarity(a, b)    two tagged vector blobs -> REAL
**
** The tagged blob, native little-endian: byte 0 the tag 0x01, bytes 1-3 zero, bytes 4-7 the
** float32 L2 norm of the values, then the n float32 values (8 + 4n bytes).
*/
#include <sqlite3ext.h>
SQLITE_EXTENSION_INIT1

#include <string.h>

#include "vec_f32.h"

#define VEC_F32_L2_NORM_TAG 0x01
#define VEC_HEADER_BYTES 8

/* A tagged argument as parsed in place: its values stay in SQLite's buffer. */
typedef struct vec_f32_l2_norm_arg {
  int n;                     /* value count; 0 after a failed parse */
  const unsigned char* blob; /* the whole blob; null after a failed parse */
} vec_f32_l2_norm_arg;

static const char* get_sqlite_value_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "FLOAT";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    case SQLITE_NULL:
      return "NULL";
    default:
      return "UNKNOWN";
  }
}

/* Sets `message` (from sqlite3_mprintf) as the call's error and frees it. */
static void print_error_and_free(sqlite3_context* ctx, char* message) {
  if (message == NULL) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  sqlite3_result_error(ctx, message, -1);
  sqlite3_free(message);
}

/* The values of a parsed argument (unaligned: read them with memcpy). */
static const void* vec_f32_as_float_pointer(const vec_f32_l2_norm_arg* v) {
  return v->blob + VEC_HEADER_BYTES;
}

/* The norm stored in bytes 4-7, trusted as it is. */
static float vec_f32_l2_norm(const vec_f32_l2_norm_arg* v) {
  float norm;
  memcpy(&norm, v->blob + 4, sizeof norm);
  return norm;
}

/* Checks one tagged argument; on failure reports the error and returns n = 0, no data. */
static vec_f32_l2_norm_arg parse_sqlite3_value_to_vec(sqlite3_context* ctx, sqlite3_value* value,
                                                      const char* function_name,
                                                      const char* argument) {
  vec_f32_l2_norm_arg out = {0, NULL};
  int type = sqlite3_value_type(value);
  if (type != SQLITE_BLOB) {
    print_error_and_free(
        ctx, sqlite3_mprintf("%s expects %s to be a blob, but received a %s", function_name,
                             argument, get_sqlite_value_type_name(type)));
    return out;
  }
  const unsigned char* blob = (const unsigned char*)sqlite3_value_blob(value);
  int d = sqlite3_value_bytes(value);
  if (d < 1) {
    print_error_and_free(
        ctx, sqlite3_mprintf("%s expects %s to be non-empty.", function_name, argument));
    return out;
  }
  if (blob[0] != VEC_F32_L2_NORM_TAG) {
    print_error_and_free(
        ctx, sqlite3_mprintf("%s: Currently only vec with tag 0x%02x is supported, but %s has "
                             "tag 0x%02x",
                             function_name, VEC_F32_L2_NORM_TAG, argument, (int)blob[0]));
    return out;
  }
  if (d < 12) {
    print_error_and_free(
        ctx, sqlite3_mprintf("%s: %s is too small to be a vec_f32_l2_norm. Expected at least 12 "
                             "bytes, but got %d",
                             function_name, argument, d));
    return out;
  }
  if (d % 4 != 0) {
    print_error_and_free(
        ctx, sqlite3_mprintf("%s: %s is not a multiple of 4 bytes long, which is required for "
                             "vec_f32_l2_norm. Got %d",
                             function_name, argument, d));
    return out;
  }
  out.n = (d - VEC_HEADER_BYTES) / 4;
  out.blob = blob;
  return out;
}

static void vec_create_f32_l2_norm_func(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argv == NULL) {
    print_error_and_free(ctx, sqlite3_mprintf("vec_create_f32_l2_norm expects non-NULL argv"));
    return;
  }
  if (argc != 1) {
    print_error_and_free(
        ctx,
        sqlite3_mprintf("vec_create_f32_l2_norm expects exactly 1 argument, but got %d", argc));
    return;
  }
  int type = sqlite3_value_type(argv[0]);
  if (type != SQLITE_BLOB) {
    print_error_and_free(
        ctx, sqlite3_mprintf(
                 "vec_create_f32_l2_norm expects blob argument, but the argument has type %s",
                 get_sqlite_value_type_name(type)));
    return;
  }
  const unsigned char* raw = (const unsigned char*)sqlite3_value_blob(argv[0]);
  int length = sqlite3_value_bytes(argv[0]);
  if (length < 4) {
    print_error_and_free(
        ctx,
        sqlite3_mprintf("vec_create_f32_l2_norm expects at least 4 bytes, but got %d", length));
    return;
  }
  if (length % 4 != 0) {
    print_error_and_free(
        ctx,
        sqlite3_mprintf("vec_create_f32_l2_norm expects sizes that are multiples of 4, but got %d",
                        length));
    return;
  }
  float norm = f32_compute_l2_norm(raw, length / 4);

  /* 64-bit size: a blob near SQLite's length limit plus the header does not fit an int. */
  sqlite3_uint64 size = (sqlite3_uint64)length + VEC_HEADER_BYTES;
  unsigned char* out = (unsigned char*)sqlite3_malloc64(size);
  if (out == NULL) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  out[0] = VEC_F32_L2_NORM_TAG;
  out[1] = out[2] = out[3] = 0;
  memcpy(out + 4, &norm, sizeof norm);
  memcpy(out + VEC_HEADER_BYTES, raw, (size_t)length);
  sqlite3_result_blob64(ctx, out, size, sqlite3_free);
}

static void vec_f32_cosine_similarity_func(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  static const char kName[] = "vec_f32_cosine_similarity";
  if (argv == NULL) {
    print_error_and_free(ctx, sqlite3_mprintf("%s expects non-NULL argv", kName));
    return;
  }
  if (argc != 2) {
    print_error_and_free(
        ctx, sqlite3_mprintf("%s expects exactly 2 arguments, but got %d", kName, argc));
    return;
  }
  vec_f32_l2_norm_arg a = parse_sqlite3_value_to_vec(ctx, argv[0], kName, "the first argument");
  if (a.blob == NULL) return;
  vec_f32_l2_norm_arg b = parse_sqlite3_value_to_vec(ctx, argv[1], kName, "the second argument");
  if (b.blob == NULL) return;
  if (a.n != b.n) {
    print_error_and_free(
        ctx, sqlite3_mprintf("%s expects both arguments to have the same length, but got %d and %d",
                             kName, a.n, b.n));
    return;
  }
  float dot = f32_dot(vec_f32_as_float_pointer(&a), vec_f32_as_float_pointer(&b), a.n);
  /* No guard for a zero norm: the quotient (inf or NaN, which SQLite returns as NULL) stands. */
  float denominator = vec_f32_l2_norm(&a) * vec_f32_l2_norm(&b);
  float similarity = dot / denominator;
  sqlite3_result_double(ctx, (double)similarity);
}

/* The one symbol the module exports; SQLite finds it by its default name. */
__attribute__((visibility("default"))) int sqlite3_extension_init(sqlite3* db, char** error_message,
                                                                  const sqlite3_api_routines* api) {
  (void)error_message;
  SQLITE_EXTENSION_INIT2(api);
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  int rc = sqlite3_create_function_v2(db, "vec_create_f32_l2_norm", 1, flags, NULL,
                                      vec_create_f32_l2_norm_func, NULL, NULL, NULL);
  if (rc != SQLITE_OK) return rc;
  return sqlite3_create_function_v2(db, "vec_f32_cosine_similarity", 2, flags, NULL,
                                    vec_f32_cosine_similarity_func, NULL, NULL, NULL);
}
