/*
** Float32 kernels of the vector functions. The values live in SQLite's blob buffers, whose
** alignment is not guaranteed, so they are passed as bytes and loaded with memcpy.
**
** Both kernels accumulate in order with a fused multiply-add per element. The order is part of
** the stored format's contract: a norm written by one machine and a similarity computed on
** another come out bit for bit the same.
*/
#ifndef MARLET_VEC_F32_H
#define MARLET_VEC_F32_H

#ifdef __cplusplus
extern "C" {
#endif

/* sqrt(v[0]^2 + ... + v[n-1]^2), summed in order with fmaf. `values` holds n float32s. */
float f32_compute_l2_norm(const void* values, int n);

/* a[0]*b[0] + ... + a[n-1]*b[n-1], summed in order with fmaf. */
float f32_dot(const void* a, const void* b, int n);

#ifdef __cplusplus
}
#endif

#endif /* MARLET_VEC_F32_H */
