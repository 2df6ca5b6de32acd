#include "matrix/vector-wrapper.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "utils/korvale-io.h"
#include "utils/korvale-utils.h"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

extern "C" {
#include <cblas-atlas.h>
}

namespace korvale {

namespace {

void CopyFloats(float* dst, const float* src, int64_t n) {
  if (n > 0 && dst != src) std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(float));
}

// One output of an MT19937 as a float in [0, 1].
float ToUnit(uint32_t u) { return static_cast<float>(u) * (1.0f / 4294967296.0f); }

// Sum of |x_i|^p in single precision; *overflow tells whether a term exceeded
// the float range.
float PowerSum(const float* x, int32_t n, float p, bool* overflow) {
  float sum = 0.0f;
  *overflow = false;
  for (int32_t i = 0; i < n; ++i) {
    const float term = std::pow(std::fabs(x[i]), p);
    if (term > std::numeric_limits<float>::max()) *overflow = true;
    sum += term;
  }
  return sum;
}

// The helpers below report on behalf of the public Read.
#define KORVALE_READ_ERR \
  ::korvale::KorvaleLogMsg(__LINE__, __FILE__, "Read", ::korvale::kLogError, 0).Stream()

void CheckReadState(std::istream* is) {
  if (is->fail()) KORVALE_READ_ERR << "Fail to read Vector.";
}

// The text form: numbers on one line between "[" and "]".
std::vector<float> ReadVectorText(std::istream* is) {
  ExpectToken(false, "[", is);
  std::vector<float> values;
  for (;;) {
    const int c = is->peek();
    if (c == ' ' || c == '\t') {
      is->get();
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      float value = 0.0f;
      *is >> value;
      // A failed extraction shows end of input here, so it is reported as a
      // number without the space after it.
      const int next = is->peek();
      if (!(next != std::char_traits<char>::eof() && std::isspace(next)) && next != ']')
        KORVALE_READ_ERR << "Fail to read Vector: expecting space after number.";
      values.push_back(value);
    } else if (c == '\n' || c == '\r') {
      KORVALE_READ_ERR << "Fail to read Vector: newline found while reading (maybe it is a matrix?)";
    } else if (c == ']') {
      is->get();
      const int after = is->peek();  // a second peek at the end would fail the stream
      if (after == '\r') {
        is->get();
        is->get();
      } else if (after == '\n') {
        is->get();
      }
      CheckReadState(is);
      return values;
    } else if (c == std::char_traits<char>::eof()) {
      KORVALE_READ_ERR << "Fail to read Vector: EOF detected while reading.";
    } else {
      std::string word;
      *is >> word;
      KORVALE_READ_ERR << "Fail to read Vector: expecting numeric data, got " << word;
    }
    CheckReadState(is);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Process-wide generators

namespace {

// The Gaussian refill is written once and compiled twice: for the baseline
// and for AVX2, which does the twist, the tempering and the candidate pairs
// eight at a time and packs the accepted pairs with a shuffle. Both give the
// same bits: the steps are integer operations and single IEEE roundings,
// FMA is not enabled for either (so no multiply is fused with an add), and
// the logarithm is the same library call.
#if defined(__GNUC__) && defined(__x86_64__)
#define KORVALE_WIDE_RANDOM 1
#define KORVALE_TARGET_AVX2 __attribute__((target("avx2,popcnt")))
#else
#define KORVALE_WIDE_RANDOM 0
#endif
#define KORVALE_ALWAYS_INLINE inline __attribute__((always_inline))

bool CpuHasAvx2() {
#if KORVALE_WIDE_RANDOM
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#else
  return false;
#endif
}

// MT19937 that twists its whole state at once and tempers each new word in
// the same pass, so that the loops vectorise; the outputs are those of
// std::mt19937.
class BlockMt19937 {
 public:
  static constexpr int kSize = 624;

  explicit BlockMt19937(uint32_t seed) {
    state[0] = seed;
    for (int i = 1; i < kSize; ++i) {
      state[i] = 1812433253u * (state[i - 1] ^ (state[i - 1] >> 30)) +
                 static_cast<uint32_t>(i);
    }
  }

  // The next kSize outputs.
  KORVALE_ALWAYS_INLINE void NextBlock(uint32_t* out) {
    // Split where the far index wraps, so that each loop reads a fixed
    // distance away.
    int i = 0;
    for (; i < kSize - kShift; ++i) {
      out[i] = Temper(state[i] = Mix(state[i], state[i + 1], state[i + kShift]));
    }
    for (; i < kSize - 1; ++i) {
      out[i] = Temper(state[i] = Mix(state[i], state[i + 1], state[i + kShift - kSize]));
    }
    out[i] = Temper(state[i] = Mix(state[i], state[0], state[kShift - 1]));
  }

 private:
  static constexpr int kShift = 397;

  KORVALE_ALWAYS_INLINE static uint32_t Mix(uint32_t upper, uint32_t lower, uint32_t far) {
    const uint32_t y = (upper & 0x80000000u) | (lower & 0x7fffffffu);
    return far ^ (y >> 1) ^ ((0u - (y & 1u)) & 0x9908b0dfu);
  }

  KORVALE_ALWAYS_INLINE static uint32_t Temper(uint32_t y) {
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    return y ^ (y >> 18);
  }

  uint32_t state[kSize];
};

#if KORVALE_WIDE_RANDOM
// For each 8-bit mask, the indices of its set bits in order, one per byte
// from the lowest.
struct PackOrder {
  uint64_t lanes[256];
};

constexpr PackOrder MakePackOrder() {
  PackOrder order{};
  for (int mask = 0; mask < 256; ++mask) {
    int n = 0;
    for (int lane = 0; lane < 8; ++lane) {
      if ((mask >> lane) & 1) order.lanes[mask] |= static_cast<uint64_t>(lane) << (8 * n++);
    }
  }
  return order;
}

constexpr PackOrder kPackOrder = MakePackOrder();
#endif

// The polar method over blocks of generator outputs: all candidate pairs of
// a block are formed at once and the accepted ones packed to the front, so
// the only per-draw work left is the logarithm. Every attempt takes two
// outputs, so pairs never straddle a block and the values are the same as
// drawing attempt by attempt.
class GaussianSource {
 public:
  // `wide`: use the AVX2 refill where the CPU has it.
  explicit GaussianSource(bool wide) : use_avx2(wide && CpuHasAvx2()) {}

  bool UsesAvx2() const { return use_avx2; }

  float Next() {
    while (next == count) Refill();
    return values[next++];
  }

  void Fill(float* out, int64_t n) {
    while (n > 0) {
      while (next == count) Refill();
      const int64_t take = std::min<int64_t>(n, count - next);
      std::copy(values + next, values + next + take, out);
      next += static_cast<int>(take);
      out += take;
      n -= take;
    }
  }

 private:
  static constexpr int kPairs = BlockMt19937::kSize / 2;

  void Refill() {
#if KORVALE_WIDE_RANDOM
    if (use_avx2) {
      RefillAvx2();
      return;
    }
#endif
    NextCandidates();
    count = PackAccepted();
    Transform();
  }

#if KORVALE_WIDE_RANDOM
  KORVALE_TARGET_AVX2 void RefillAvx2() {
    NextCandidates();
    count = PackAcceptedAvx2();
    Transform();
  }
#endif

  // Both coordinates and the squared radius of every pair of the next block.
  KORVALE_ALWAYS_INLINE void NextCandidates() {
    generator.NextBlock(raw);
    for (int k = 0; k < kPairs; ++k) {
      const float x = 2.0f * ToUnit(raw[2 * k]) - 1.0f;
      const float y = 2.0f * ToUnit(raw[2 * k + 1]) - 1.0f;
      ys[k] = y;
      ss[k] = x * x + y * y;
    }
  }

  // Moves the accepted pairs' y to `values` and s to `accepted_s`, in
  // order, and returns their number. No branch: a rejection is too random
  // to predict. Separate arrays keep stores from waiting on loads of the
  // same array.
  int PackAccepted() {
    int32_t accept[kPairs];
    for (int k = 0; k < kPairs; ++k) {
      accept[k] = static_cast<int32_t>(ss[k] <= 1.0f) & static_cast<int32_t>(ss[k] != 0.0f);
    }
    int n = 0;
    for (int k = 0; k < kPairs; ++k) {
      values[n] = ys[k];
      accepted_s[n] = ss[k];
      n += accept[k];
    }
    return n;
  }

#if KORVALE_WIDE_RANDOM
  // PackAccepted eight pairs at a time: the acceptance mask picks a
  // permutation that moves the kept lanes to the front, and the next store
  // starts right after them (the lanes beyond are overwritten or unused).
  KORVALE_TARGET_AVX2 int PackAcceptedAvx2() {
    static_assert(kPairs % 8 == 0, "pairs come in whole vectors");
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 zero = _mm256_setzero_ps();
    int n = 0;
    for (int k = 0; k < kPairs; k += 8) {
      const __m256 s = _mm256_loadu_ps(ss + k);
      const __m256 keep = _mm256_and_ps(_mm256_cmp_ps(s, one, _CMP_LE_OQ),
                                        _mm256_cmp_ps(s, zero, _CMP_NEQ_UQ));
      const int mask = _mm256_movemask_ps(keep);
      const __m256i order = _mm256_cvtepu8_epi32(
          _mm_cvtsi64_si128(static_cast<int64_t>(kPackOrder.lanes[mask])));
      _mm256_storeu_ps(values + n, _mm256_permutevar8x32_ps(_mm256_loadu_ps(ys + k), order));
      _mm256_storeu_ps(accepted_s + n, _mm256_permutevar8x32_ps(s, order));
      n += _mm_popcnt_u32(static_cast<unsigned>(mask));
    }
    return n;
  }
#endif

  // Turns the accepted pairs into draws: y * sqrt(-2 ln s / s).
  KORVALE_ALWAYS_INLINE void Transform() {
    // The logarithms first, in a loop of their own, so that the rest
    // vectorises.
    for (int k = 0; k < count; ++k) logs[k] = std::log(accepted_s[k]);
    for (int k = 0; k < count; ++k) {
      values[k] = values[k] * std::sqrt(-2.0f * logs[k] / accepted_s[k]);
    }
    next = 0;
  }

  const bool use_avx2;
  BlockMt19937 generator{5489u};
  uint32_t raw[BlockMt19937::kSize];
  float ys[kPairs];
  float ss[kPairs];
  float accepted_s[kPairs];
  float logs[kPairs];
  float values[kPairs];
  int count = 0;
  int next = 0;
};

GaussianSource& GaussianGenerator() {
  static GaussianSource source(true);
  return source;
}

}  // namespace

float RandomUniform() {
  static std::mt19937 generator(5489u);
  return ToUnit(generator());
}

float RandomGaussian() { return GaussianGenerator().Next(); }

namespace internal {

bool DrawFreshGaussianSequence(bool wide, float* out, int64_t n) {
  const auto source = std::make_unique<GaussianSource>(wide);
  source->Fill(out, n);
  return source->UsesAvx2();
}

}  // namespace internal

// ---------------------------------------------------------------------------
// VectorBase: element-wise operations

void VectorBase::Set(float value) { std::fill(data, data + dim, value); }

void VectorBase::SetRandomUniform() {
  for (int32_t i = 0; i < dim; ++i) data[i] = RandomUniform();
}

void VectorBase::SetRandomGaussian() { GaussianGenerator().Fill(data, dim); }

bool VectorBase::IsZero(float tol) const {
  float bad = 0.0f;
  for (int32_t i = 0; i < dim; ++i) bad = std::max(bad, std::fabs(data[i]));
  return bad <= tol;
}

bool IsEqual(float tol, const VectorBase& a, const VectorBase& b) {
  if (a.Dim() != b.Dim()) return false;
  for (int32_t i = 0; i < a.Dim(); ++i)
    if (std::fabs(a(i) - b(i)) > tol) return false;
  return true;
}

void VectorBase::CopyFromVec(const VectorBase& v) {
  if (v.data == data) return;
  CopyFloats(data, v.data, dim);
}

void VectorBase::CopyRowsFromMat(const MatrixBase& M) {
  const int32_t rows = M.NumRows(), cols = M.NumCols();
  if (cols == M.Stride()) {
    CopyFloats(data, M.Data(), static_cast<int64_t>(rows) * cols);
  } else {
    for (int32_t i = 0; i < rows; ++i)
      CopyFloats(data + static_cast<int64_t>(i) * cols,
                 M.Data() + static_cast<int64_t>(i) * M.Stride(), cols);
  }
}

void VectorBase::CopyColsFromMat(const MatrixBase& M) {
  const int32_t rows = M.NumRows(), cols = M.NumCols();
  for (int32_t i = 0; i < rows; ++i)
    for (int32_t j = 0; j < cols; ++j) data[static_cast<int64_t>(j) * rows + i] = M(i, j);
}

float VectorBase::Sum() const {
  float sum = 0.0f;
  for (int32_t i = 0; i < dim; ++i) sum += data[i];
  return sum;
}

void VectorBase::Add(float c) {
  for (int32_t i = 0; i < dim; ++i) data[i] += c;
}

// Empty operands never reach BLAS: ATLAS aborts the process on some of them.

void VectorBase::AddVec(float alpha, const VectorBase& v) {
  if (dim == 0) return;
  cblas_saxpy(dim, alpha, v.data, 1, data, 1);
}

void VectorBase::AddVec2(float alpha, const VectorBase& v) {
  for (int32_t i = 0; i < dim; ++i) data[i] += alpha * v.data[i] * v.data[i];
}

void VectorBase::AddDiagMat2(float alpha, const MatrixBase& M, MatrixTransposeType type,
                             float beta) {
  for (int32_t i = 0; i < dim; ++i) {
    float dot = 0.0f;
    if (type == kNoTranspose) {
      const float* row = M.Data() + static_cast<int64_t>(i) * M.Stride();
      if (M.NumCols() > 0) dot = cblas_sdot(M.NumCols(), row, 1, row, 1);
    } else {
      if (M.NumRows() > 0)
        dot = cblas_sdot(M.NumRows(), M.Data() + i, M.Stride(), M.Data() + i, M.Stride());
    }
    data[i] = alpha * dot + beta * data[i];
  }
}

void VectorBase::AddMatVec(float alpha, const MatrixBase& M, MatrixTransposeType type,
                           const VectorBase& v, float beta) {
  if (dim == 0) return;
  const int32_t inner = (type == kNoTranspose) ? M.NumCols() : M.NumRows();
  if (inner == 0) {
    // An empty sum: only the beta term remains.
    if (beta == 0.0f)
      Set(0.0f);
    else if (beta != 1.0f)
      Scale(beta);
    return;
  }
  cblas_sgemv(CblasRowMajor, type == kNoTranspose ? CblasNoTrans : CblasTrans, M.NumRows(),
              M.NumCols(), alpha, M.Data(), M.Stride(), v.data, 1, beta, data, 1);
}

void VectorBase::Scale(float alpha) {
  if (dim == 0) return;
  cblas_sscal(dim, alpha, data, 1);
}

void VectorBase::MulElements(const VectorBase& v) {
  for (int32_t i = 0; i < dim; ++i) data[i] *= v.data[i];
}

float VectorBase::DotVec(const VectorBase& v) const {
  if (dim == 0) return 0.0f;
  return cblas_sdot(dim, data, 1, v.data, 1);
}

void VectorBase::ApplyFloor(float floor) {
  for (int32_t i = 0; i < dim; ++i) data[i] = floor > data[i] ? floor : data[i];
}

void VectorBase::ApplyLog() {
  for (int32_t i = 0; i < dim; ++i) data[i] = std::log(data[i]);
}

void VectorBase::ApplyPow(float p) {
  if (p == 1.0f) return;
  if (p == 2.0f) {
    for (int32_t i = 0; i < dim; ++i) data[i] = data[i] * data[i];
  } else if (p == 0.5f) {
    for (int32_t i = 0; i < dim; ++i) {
      if (!(data[i] >= 0.0f))
        KORVALE_ERR << "Cannot take square root of negative value " << data[i];
      data[i] = std::sqrt(data[i]);
    }
  } else {
    for (int32_t i = 0; i < dim; ++i) {
      data[i] = static_cast<float>(std::pow(static_cast<double>(data[i]), static_cast<double>(p)));
      if (data[i] > std::numeric_limits<float>::max())
        KORVALE_ERR << "Could not raise element " << i << " to power " << p
                    << ": returned value = " << data[i];
    }
  }
}

float VectorBase::ApplySoftmax() {
  const float max = Max();
  float sum = 0.0f;
  for (int32_t i = 0; i < dim; ++i) {
    data[i] = std::exp(data[i] - max);
    sum += data[i];
  }
  Scale(1.0f / sum);
  return max + std::log(sum);
}

float VectorBase::Max() const {
  float ans = -std::numeric_limits<float>::infinity();
  for (int32_t i = 0; i < dim; ++i) ans = std::max(ans, data[i]);
  return ans;
}

float VectorBase::Min() const {
  float ans = std::numeric_limits<float>::infinity();
  for (int32_t i = 0; i < dim; ++i) ans = std::min(ans, data[i]);
  return ans;
}

float VectorBase::Max(int32_t* index) const {
  float ans = -std::numeric_limits<float>::infinity();
  *index = -1;
  for (int32_t i = 0; i < dim; ++i)
    if (data[i] > ans) {
      ans = data[i];
      *index = i;
    }
  return ans;
}

float VectorBase::Min(int32_t* index) const {
  float ans = std::numeric_limits<float>::infinity();
  *index = -1;
  for (int32_t i = 0; i < dim; ++i)
    if (data[i] < ans) {
      ans = data[i];
      *index = i;
    }
  return ans;
}

float VectorBase::Norm(float p) const {
  if (p == 0.0f) {
    float count = 0.0f;
    for (int32_t i = 0; i < dim; ++i)
      if (data[i] != 0.0f) count += 1.0f;
    return count;
  }
  if (p == 1.0f) {
    float sum = 0.0f;
    for (int32_t i = 0; i < dim; ++i) sum += std::fabs(data[i]);
    return sum;
  }
  if (p == 2.0f) return dim == 0 ? 0.0f : cblas_snrm2(dim, data, 1);
  bool overflow = false;
  const float r = std::pow(PowerSum(data, dim, p, &overflow), 1.0f / p);
  if (!overflow) return r;
  // Rescale once so that no term overflows; a second overflow (only possible
  // for p < 0 with zero elements) keeps the plain result instead of recursing.
  const float a = std::max(Max(), -Min());
  Vector scaled(*this);
  scaled.Scale(1.0f / a);
  const float rescaled = std::pow(PowerSum(scaled.Data(), dim, p, &overflow), 1.0f / p);
  return overflow ? r : a * rescaled;
}

float VectorBase::EuclideanDistance(const VectorBase& v) const {
  float sum = 0.0f;
  for (int32_t i = 0; i < dim; ++i) {
    const float d = data[i] - v.data[i];
    sum += d * d;
  }
  return std::sqrt(sum);
}

float VectorBase::CosineDistance(const VectorBase& v) const {
  const float c = DotVec(v) / Norm(2.0f) / v.Norm(2.0f);
  return (1.0f - c) * 0.5f;
}

SubVector VectorBase::Range(int32_t offset, int32_t length) {
  return SubVector(*this, offset, length);
}

const SubVector VectorBase::Range(int32_t offset, int32_t length) const {
  return SubVector(*this, offset, length);
}

void SubVector::RefuseRange(int32_t offset, int32_t length, int32_t dim) {
  KorvaleLogMsg(__LINE__, __FILE__, "SubVector", kLogError, 0).Stream()
      << "SubVector: " << length << " elements from element " << offset
      << " lie outside the vector of dimension " << dim << ".";
}

void SubVector::RefuseRow(int32_t row, int32_t rows) {
  KorvaleLogMsg(__LINE__, __FILE__, "SubVector", kLogError, 0).Stream()
      << "SubVector: row " << row << " lies outside the matrix of " << rows
      << " rows.";
}

// ---------------------------------------------------------------------------
// Vector: storage

Vector::Vector(int32_t n, MatrixResizeType type) : VectorBase() { Resize(n, type); }

Vector::Vector(const Vector& other) : VectorBase() {
  Resize(other.dim, kResizeUndefined);
  CopyFromVec(other);
}

Vector::Vector(const VectorBase& other) : VectorBase() {
  Resize(other.Dim(), kResizeUndefined);
  CopyFromVec(other);
}

Vector::~Vector() { ReleaseVectorMemory(); }

Vector& Vector::operator=(const Vector& other) {
  AssignFrom(other);
  return *this;
}

Vector& Vector::operator=(const VectorBase& other) {
  AssignFrom(other);
  return *this;
}

void Vector::AssignFrom(const VectorBase& other) {
  if (&other == this) return;
  if (other.Dim() != dim) {
    const auto begin = reinterpret_cast<uintptr_t>(data);
    const auto start = reinterpret_cast<uintptr_t>(other.Data());
    if (data != nullptr && start >= begin && start < begin + sizeof(float) * dim) {
      // The source lives in the block a resize would free.
      Vector copy(other);
      Swap(&copy);
      return;
    }
    Resize(other.Dim(), kResizeUndefined);
  }
  CopyFromVec(other);
}

void Vector::AllocateVectorMemory(int32_t n) {
  if (n <= 0) {
    dim = 0;
    data = nullptr;
    return;
  }
  void* block = KorvaleMemalign(16, static_cast<uint64_t>(n) * sizeof(float));
  if (block == nullptr) throw std::bad_alloc();
  data = static_cast<float*>(block);
  dim = n;
}

void Vector::ReleaseVectorMemory() {
  KorvaleMemalignFree(data);
  dim = 0;
  data = nullptr;
}

void Vector::Resize(int32_t n, MatrixResizeType type) {
  if (n == dim) {
    if (type == kResizeZero) Set(0.0f);
    return;
  }
  if (type == kResizeKeepData) {
    if (data != nullptr && dim != 0) {
      Vector kept(n, n <= dim ? kResizeUndefined : kResizeZero);
      CopyFloats(kept.data, data, std::min(dim, n));
      Swap(&kept);
      return;
    }
    type = kResizeZero;
  }
  ReleaseVectorMemory();
  AllocateVectorMemory(n);
  if (type == kResizeZero) Set(0.0f);
}

void Vector::Swap(Vector* other) {
  std::swap(dim, other->dim);
  std::swap(data, other->data);
}

void Vector::RemoveElement(int32_t i) {
  if (i + 1 < dim)
    std::memmove(data + i, data + i + 1, static_cast<size_t>(dim - i - 1) * sizeof(float));
  --dim;
}

// ---------------------------------------------------------------------------
// Serialization

void VectorBase::Write(bool binary, std::ostream* os) const {
  if (!os->good()) KORVALE_ERR << "Fail to write Vector to stream.";
  if (binary) {
    WriteToken(true, "FV", os);
    WriteBasicType<int>(true, dim, os);
    if (dim > 0)
      os->write(reinterpret_cast<const char*>(data),
                static_cast<std::streamsize>(static_cast<int64_t>(dim) * sizeof(float)));
  } else {
    *os << " [ ";
    for (int32_t i = 0; i < dim; ++i) *os << static_cast<double>(data[i]) << " ";
    *os << "]\n";
  }
  if (!os->good()) KORVALE_ERR << "Fail to write Vector to stream.";
}

void VectorBase::Read(bool binary, bool add, std::istream* is) {
  Vector stored(dim, kResizeZero);
  stored.Read(binary, false, is);
  if (stored.Dim() != dim)
    KORVALE_ERR << "Fail to read Vector: size mismatch " << dim << " vs. " << stored.Dim();
  if (add)
    AddVec(1.0f, stored);
  else
    CopyFromVec(stored);
}

void Vector::Read(bool binary, bool add, std::istream* is) {
  if (!add) {
    ReadReshaping(binary, is);
    return;
  }
  Vector stored;
  stored.ReadReshaping(binary, is);
  if (dim == 0)
    Resize(stored.dim, kResizeZero);
  else if (stored.dim != dim)
    KORVALE_ERR << "Fail to read Vector: size mismatch " << dim << " vs. " << stored.dim;
  AddVec(1.0f, stored);
}

void Vector::ReadReshaping(bool binary, std::istream* is) {
  if (!binary) {
    const std::vector<float> values = ReadVectorText(is);
    Resize(static_cast<int32_t>(values.size()), kResizeZero);
    CopyFloats(data, values.data(), dim);
    return;
  }
  ExpectToken(true, "FV", is);
  int32_t size = 0;
  ReadBasicType<int>(true, &size, is);
  // The stored size is not trusted: it must fit what the stream still holds
  // before any storage is reserved for it.
  if (!CheckCountFitsStream(is, size, sizeof(float), "Vector")) {
    // The stream cannot tell its size: collect the elements as they arrive.
    std::vector<float> values;
    if (!ReadCountedElements(is, size, "Vector", &values))
      KORVALE_READ_ERR << "Fail to read Vector.";
    if (size != dim) Resize(size, kResizeZero);
    CopyFloats(data, values.data(), dim);
    return;
  }
  if (size != dim) Resize(size, kResizeZero);
  if (size > 0) {
    is->read(reinterpret_cast<char*>(data),
             static_cast<std::streamsize>(static_cast<int64_t>(size) * sizeof(float)));
    CheckReadState(is);
  }
}

}  // namespace korvale
