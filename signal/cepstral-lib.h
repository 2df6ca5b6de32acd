// The per-frame steps between a packed real spectrum and cepstra.
#ifndef KORVALE_SIGNAL_CEPSTRAL_LIB_H_
#define KORVALE_SIGNAL_CEPSTRAL_LIB_H_

#include "matrix/matrix-wrapper.h"
#include "matrix/vector-wrapper.h"

namespace korvale {

// Turns a packed real spectrum of N values into its N/2 powers |X[k]|^2,
// k = 0 .. N/2-1, in place; the Nyquist value is dropped.
void ComputePowerSpectrumReal(Vector* data);
// The same powers of the N values of `spectrum` written to the first N/2
// elements of `power`, which must not overlap it; the loop then vectorises
// and no storage is reallocated.
void ComputePowerSpectrumReal(const VectorBase& spectrum, VectorBase* power);

// Fills the square K x K matrix (K = its row count) with the orthonormal
// type-III DCT; applied to a vector it gives the DCT of its K values.
void ComputeDctMatrixTypeIII(Matrix* m);

// v[i] = 1 + 0.5 q sin(pi i / q) for every element of v.
void ComputeCepstralLifterCoeffs(float q, Vector* v);

}  // namespace korvale

#endif  // KORVALE_SIGNAL_CEPSTRAL_LIB_H_
