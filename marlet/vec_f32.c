#include "vec_f32.h"

#include <math.h>
#include <string.h>

static inline float load_f32(const unsigned char* p, int i) {
  float v;
  memcpy(&v, p + (size_t)i * sizeof(float), sizeof v);
  return v;
}

/*
** On x86-64 the loops are built twice: with the FMA instruction set, where fmaf is one
** instruction, and without, where it is the C library's correctly rounded fmaf. Both give the
** same bits; the loader picks the first the processor supports. Clang before 15 emits no
** symbol under the plain name for a function built this way, so there it is built once.
*/
#if defined(__x86_64__) && defined(__GNUC__) && !(defined(__clang__) && __clang_major__ < 15)
#define MARLET_CLONES __attribute__((target_clones("fma", "default")))
#else
#define MARLET_CLONES
#endif

MARLET_CLONES
float f32_compute_l2_norm(const void* values, int n) {
  const unsigned char* v = (const unsigned char*)values;
  float s = 0.0f;
  for (int i = 0; i < n; i++) {
    float x = load_f32(v, i);
    s = fmaf(x, x, s);
  }
  return sqrtf(s);
}

MARLET_CLONES
float f32_dot(const void* a, const void* b, int n) {
  const unsigned char* pa = (const unsigned char*)a;
  const unsigned char* pb = (const unsigned char*)b;
  float dot = 0.0f;
  for (int i = 0; i < n; i++) {
    dot = fmaf(load_f32(pa, i), load_f32(pb, i), dot);
  }
  return dot;
}
