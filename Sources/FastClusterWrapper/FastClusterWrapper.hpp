#pragma once

#include <stdint.h>

// Hierarchical agglomerative clustering with centroid linkage behind a C interface: pointers,
// counts and a status, nothing that can throw across it.
//
// `data` holds n rows of dim doubles, row after row. On success (status 0, n >= 2) `out` holds
// n - 1 rows of four doubles, one per merge in the order the merges were made: the smaller and
// the larger merged node number, the Euclidean distance between the two clusters' centroids,
// and the number of input rows in the new cluster. Input row i is node i; merge k makes node
// n + k. Centroid linkage is not monotone, so the distances may fall from one row to the next.
// Ties go to the lower-numbered node, so equal input always gives equal output.
//
// Statuses, the first that applies: 1 for a null pointer; 0 for n = 0; 1 for dim = 0; 2 when n
// or dim is 2^31 or more; 3 when outLength < 4 (n - 1); 0 for n = 1; then 0 on success, 4 when
// memory ran out, 5 when a distance came out NaN (a NaN anywhere in the data) or another
// standard failure occurred, 255 for anything else. `out` is written only on success with
// n >= 2. Re-entrant; memory grows linearly with n (no distance matrix).
#ifdef __cplusplus
extern "C" {
#define SONALITH_FASTCLUSTER_NOEXCEPT noexcept
#else
#define SONALITH_FASTCLUSTER_NOEXCEPT
#endif

int32_t fastcluster_compute_centroid_linkage(const double* data, uint64_t n, uint64_t dim, double* out,
                                             uint64_t outLength) SONALITH_FASTCLUSTER_NOEXCEPT;

#ifdef __cplusplus
}
#endif
