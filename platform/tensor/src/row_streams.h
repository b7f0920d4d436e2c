#pragma once

// Reading a range of weight rows from memory as a few concurrent streams. Not part of the
// public interface.

#include <cstddef>

namespace tensor {

// `count` consecutive rows, `stride` elements apart, from `rows` read as S sequential streams
// side by side: the range is cut into S equal parts of count / S rows, the k-th rows of all parts
// go together to rows_of.template operator()<S>(row, dst), and the count % S rows left over
// follow the last part one by one (as <1>). One core reads memory faster from a few concurrent
// streams than from one. row[s] is a row and dst[s] where its results go: out + its index in the
// range. A caller with `flatten` gets the rows kernel inlined under its own target.
template <int S, typename T, typename RowsOf>
inline void ForStreams(const T* rows, std::size_t stride, std::size_t count, float* out,
                       RowsOf rows_of) {
  const std::size_t part = count / S;
  for (std::size_t k = 0; k < part; ++k) {
    const T* row[S];
    float* dst[S];
    for (int s = 0; s < S; ++s) {
      row[s] = rows + (s * part + k) * stride;
      dst[s] = out + s * part + k;
    }
    rows_of.template operator()<S>(row, dst);
  }
  for (std::size_t k = S * part; k < count; ++k) {
    const T* row[1] = {rows + k * stride};
    float* dst[1] = {out + k};
    rows_of.template operator()<1>(row, dst);
  }
}

}  // namespace tensor
