// Records the CBLAS calls made inside a test executable. Linked into the
// executable, the definitions in blas-spy.cc take the place of the shared
// library's for every caller and forward each call to the library.
#ifndef KORVALE_TESTS_MATRIX_BLAS_SPY_H_
#define KORVALE_TESTS_MATRIX_BLAS_SPY_H_

#include <ostream>
#include <string>
#include <vector>

namespace korvale {
namespace test {

struct BlasCall {
  std::string name;             // "cblas_sgemm" ...
  std::vector<int> ints;        // every integer argument in order (codes too)
  std::vector<float> scalars;   // alpha, then beta where there is one
  std::vector<const float*> ptrs;  // array arguments in order
  std::vector<int> sizes;       // the dimension arguments alone

  bool operator==(const BlasCall& other) const {
    return name == other.name && ints == other.ints && scalars == other.scalars &&
           ptrs == other.ptrs;
  }
};

void PrintTo(const BlasCall& call, std::ostream* os);

// Records while it lives; only one may live at a time.
class BlasSpy {
 public:
  BlasSpy();
  BlasSpy(const BlasSpy&) = delete;
  BlasSpy& operator=(const BlasSpy&) = delete;
  ~BlasSpy();

  const std::vector<BlasCall>& Calls() const;
  // Whether a call had a dimension of 0 (or below): ATLAS ends the process
  // on some of those.
  bool AnyEmptyOperand() const;
};

}  // namespace test
}  // namespace korvale

#endif  // KORVALE_TESTS_MATRIX_BLAS_SPY_H_
