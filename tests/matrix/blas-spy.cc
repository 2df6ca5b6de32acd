/*
 * Defines the CBLAS functions that the matrix code calls, so that each call is recorded and then
 * forwarded to the library's own definition. While a BlasSpy lives, every call appends a BlasCall
 * to one process-wide list. That call holds every integer argument, the alpha and beta scalars,
 * the array pointers and the dimension arguments. The constructor clears the list and turns
 * recording on, and the destructor turns it off and clears it again. Forwarding finds the real
 * function by dlsym with RTLD_NEXT, or else in the library opened from KORVALE_CBLAS_LIBRARY; it
 * aborts if neither has it.
 */
#include "blas-spy.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

extern "C" {
#include <cblas-atlas.h>
}

namespace korvale {
namespace test {

namespace {

// While false, wrappers still forward but record nothing, so BLAS calls outside a spy's life leave
// no trace.
bool recording = false;
// A function-local static is constructed on first use, so the list exists whenever the first BLAS
// call arrives.
std::vector<BlasCall>& Recorded() {
  static std::vector<BlasCall> calls;
  return calls;
}

void Record(BlasCall call) {
  if (recording) Recorded().push_back(std::move(call));
}

// The library's own definition of `name`. The linker may have dropped the
// library from the executable, as every reference resolves here: then it is
// opened by the path the build found.
template <class Fn>
Fn Next(const char* name) {
  // RTLD_NEXT searches the objects loaded after this one, which skips the wrappers below and finds
  // the library's definition.
  void* fn = dlsym(RTLD_NEXT, name);
  if (fn == nullptr) {
    // The static handle is opened at most once for each Fn type, and only when the RTLD_NEXT
    // lookup has failed.
    static void* const library = dlopen(KORVALE_CBLAS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) fn = dlsym(library, name);
  }
  if (fn == nullptr) {
    std::fprintf(stderr, "blas-spy: %s not found\n", name);
    // With no definition to forward to, the process cannot continue, so it ends here.
    std::abort();
  }
  return reinterpret_cast<Fn>(fn);
}

}  // namespace

// sizes is not printed, just as operator== ignores it.
void PrintTo(const BlasCall& call, std::ostream* os) {
  *os << call.name << "(ints";
  for (const int i : call.ints) *os << " " << i;
  *os << "; scalars";
  for (const float f : call.scalars) *os << " " << f;
  *os << "; ptrs";
  for (const float* p : call.ptrs) *os << " " << static_cast<const void*>(p);
  *os << ")";
}

BlasSpy::BlasSpy() {
  // Clears calls left by anything recorded earlier, so Calls holds only this spy's calls.
  Recorded().clear();
  recording = true;
}

BlasSpy::~BlasSpy() {
  recording = false;
  Recorded().clear();
}

const std::vector<BlasCall>& BlasSpy::Calls() const { return Recorded(); }

// Looks only at sizes: for example, cblas_sgemm with K = 0 makes this true.
bool BlasSpy::AnyEmptyOperand() const {
  for (const BlasCall& call : Recorded())
    for (const int size : call.sizes)
      if (size <= 0) return true;
  return false;
}

}  // namespace test
}  // namespace korvale

using korvale::test::BlasCall;
using korvale::test::Record;

extern "C" {

void cblas_sgemm(const enum CBLAS_ORDER Order, const enum CBLAS_TRANSPOSE TransA,
                 const enum CBLAS_TRANSPOSE TransB, const int M, const int N, const int K,
                 const float alpha, const float* A, const int lda, const float* B,
                 const int ldb, const float beta, float* C, const int ldc) {
  // The enum arguments are stored as ints, for example CblasRowMajor as 101; sizes takes only M, N
  // and K.
  Record(BlasCall{"cblas_sgemm", {Order, TransA, TransB, M, N, K, lda, ldb, ldc},
                  {alpha, beta}, {A, B, C}, {M, N, K}});
  using Fn = decltype(&cblas_sgemm);
  // The static pointer is resolved on the first call and reused after that, so the lookup happens
  // once per wrapper.
  static const Fn next = korvale::test::Next<Fn>("cblas_sgemm");
  next(Order, TransA, TransB, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

void cblas_sgemv(const enum CBLAS_ORDER Order, const enum CBLAS_TRANSPOSE TransA, const int M,
                 const int N, const float alpha, const float* A, const int lda, const float* X,
                 const int incX, const float beta, float* Y, const int incY) {
  // sizes keeps M and N but not lda or the increments, which may be nonzero whatever the operand
  // size.
  Record(BlasCall{"cblas_sgemv", {Order, TransA, M, N, lda, incX, incY}, {alpha, beta},
                  {A, X, Y}, {M, N}});
  using Fn = decltype(&cblas_sgemv);
  static const Fn next = korvale::test::Next<Fn>("cblas_sgemv");
  next(Order, TransA, M, N, alpha, A, lda, X, incX, beta, Y, incY);
}

void cblas_sger(const enum CBLAS_ORDER Order, const int M, const int N, const float alpha,
                const float* X, const int incX, const float* Y, const int incY, float* A,
                const int lda) {
  Record(BlasCall{"cblas_sger", {Order, M, N, incX, incY, lda}, {alpha}, {X, Y, A}, {M, N}});
  using Fn = decltype(&cblas_sger);
  static const Fn next = korvale::test::Next<Fn>("cblas_sger");
  next(Order, M, N, alpha, X, incX, Y, incY, A, lda);
}

void cblas_saxpy(const int N, const float alpha, const float* X, const int incX, float* Y,
                 const int incY) {
  Record(BlasCall{"cblas_saxpy", {N, incX, incY}, {alpha}, {X, Y}, {N}});
  using Fn = decltype(&cblas_saxpy);
  static const Fn next = korvale::test::Next<Fn>("cblas_saxpy");
  next(N, alpha, X, incX, Y, incY);
}

float cblas_sdot(const int N, const float* X, const int incX, const float* Y, const int incY) {
  Record(BlasCall{"cblas_sdot", {N, incX, incY}, {}, {X, Y}, {N}});
  using Fn = decltype(&cblas_sdot);
  static const Fn next = korvale::test::Next<Fn>("cblas_sdot");
  // The library's result is returned unchanged, so code under a spy computes the same value.
  return next(N, X, incX, Y, incY);
}

float cblas_snrm2(const int N, const float* X, const int incX) {
  Record(BlasCall{"cblas_snrm2", {N, incX}, {}, {X}, {N}});
  using Fn = decltype(&cblas_snrm2);
  static const Fn next = korvale::test::Next<Fn>("cblas_snrm2");
  return next(N, X, incX);
}

void cblas_sscal(const int N, const float alpha, float* X, const int incX) {
  Record(BlasCall{"cblas_sscal", {N, incX}, {alpha}, {X}, {N}});
  using Fn = decltype(&cblas_sscal);
  static const Fn next = korvale::test::Next<Fn>("cblas_sscal");
  next(N, alpha, X, incX);
}

}  // extern "C"
