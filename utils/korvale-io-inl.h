// Integer and integer-vector serialization templates; included by
// korvale-io.h only.
#ifndef KORVALE_UTILS_KORVALE_IO_INL_H_
#define KORVALE_UTILS_KORVALE_IO_INL_H_

#include <algorithm>
#include <istream>
#include <limits>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "utils/korvale-utils.h"

// Binary values are stored as the host's bytes, which the file format
// defines as little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "binary forms assume a little-endian host");

namespace korvale {

// The binary form is one byte giving the integer's width, then its bytes as the host holds them.
// The text form is the decimal value and a blank. An int32_t 5 in binary is 0x04, then 05 00 00
// 00.
template <class T>
void WriteBasicType(bool binary, T t, std::ostream* os) {
  static_assert(std::is_integral<T>::value, "integer types only");
  if (binary) {
    os->put(static_cast<char>(sizeof(T)));
    os->write(reinterpret_cast<const char*>(&t), sizeof(T));
  } else {
    *os << t << " ";
  }
  if (os->fail()) {
    KORVALE_ERR << "Fail to write integer type in WriteBasicType().";
  }
}

// The width byte is read first and must equal sizeof(T). A value written with an integer of
// another width is therefore an ERROR rather than a misread number.
template <class T>
void ReadBasicType(bool binary, T* t, std::istream* is) {
  static_assert(std::is_integral<T>::value, "integer types only");
  if (binary) {
    const int size = is->get();
    if (size == std::char_traits<char>::eof()) {
      KORVALE_ERR << "Fail to read integer type in ReadBasicType(): "
                  << "encountered end of stream.";
    }
    if (size != static_cast<int>(sizeof(T))) {
      KORVALE_ERR << "Fail to read integer type in ReadBasicType(): did not "
                  << "get expected integer type, "
                  << static_cast<int>(static_cast<signed char>(size)) << " vs. "
                  << sizeof(T);
    }
    is->read(reinterpret_cast<char*>(t), sizeof(T));
  } else {
    *is >> *t;
  }
  // A text read sets failbit for a word that is no number or that T cannot hold. A binary read
  // sets it when fewer than sizeof(T) bytes remain.
  if (is->fail()) {
    const int64_t position = static_cast<int64_t>(is->tellg());
    const char next = static_cast<char>(is->peek());
    KORVALE_ERR << "Fail to read integer type in ReadBasicType(), file "
                << "position is " << position << ", next char is "
                << CharToString(next);
  }
}

// Fills `v` with `count` raw elements and answers false on a short read. When CheckCountFitsStream
// can measure the stream, it has already raised an ERROR for a count larger than what is left, so
// the vector is sized at once. When it lost its place, it has set failbit, and the read here then
// fails.
template <class T>
bool ReadCountedElements(std::istream* is, int64_t count,
                         const std::string& what, std::vector<T>* v) {
  static_assert(std::is_trivially_copyable<T>::value, "raw elements only");
  if (CheckCountFitsStream(is, count, sizeof(T), what)) {
    v->resize(static_cast<size_t>(count));
    if (count > 0) {
      is->read(reinterpret_cast<char*>(v->data()),
               static_cast<std::streamsize>(count * sizeof(T)));
    }
    return !is->fail();
  }
  // The stream cannot tell its size: grow only as data actually arrives.
  constexpr int64_t kPiece = (1 << 20) / sizeof(T);
  v->clear();
  for (int64_t done = 0; done < count;) {
    const int64_t n = std::min(kPiece, count - done);
    v->resize(static_cast<size_t>(done + n));
    is->read(reinterpret_cast<char*>(v->data() + done),
             static_cast<std::streamsize>(n * sizeof(T)));
    if (is->fail()) return false;
    done += n;
  }
  return true;
}

// The binary form is the element width, a 32-bit count and then the elements' bytes. The text form
// is "[ 1 2 3 ]" followed by a newline.
template <class T>
void WriteIntegerVector(bool binary, const std::vector<T>& v,
                        std::ostream* os) {
  static_assert(std::is_integral<T>::value, "integer types only");
  if (binary) {
    os->put(static_cast<char>(sizeof(T)));
    const int32_t count = static_cast<int32_t>(v.size());
    os->write(reinterpret_cast<const char*>(&count), sizeof(count));
    if (!v.empty()) {
      os->write(reinterpret_cast<const char*>(v.data()),
                static_cast<std::streamsize>(v.size() * sizeof(T)));
    }
  } else {
    *os << "[ ";
    for (const T& x : v) *os << x << " ";
    *os << "]\n";
  }
  if (os->fail()) {
    KORVALE_ERR << "Fail to write integer vector in WriteIntegerVector().";
  }
}

template <class T>
void ReadIntegerVector(bool binary, std::vector<T>* v, std::istream* is) {
  static_assert(std::is_integral<T>::value, "integer types only");
  if (binary) {
    // The width byte is only peeked at until it matches, then skipped by the get below.
    const int size = is->peek();
    if (size != static_cast<int>(sizeof(T))) {
      KORVALE_ERR << "Fail to read integer type in ReadIntegerVecotr(): "
                  << "expecting type of size " << sizeof(T) << ", got instead "
                  << size;
    }
    is->get();
    int32_t count = 0;
    is->read(reinterpret_cast<char*>(&count), sizeof(count));
    // A negative count is refused here, before it can reach ReadCountedElements.
    if (is->fail() || count < 0) {
      KORVALE_ERR << "Fail to read integer type in ReadIntegerVector(): "
                  << "expecting vector size, got " << count;
    }
    if (!ReadCountedElements(is, count, "integer vector", v)) {
      KORVALE_ERR << "Fail to ReadIntegerVector.";
    }
  } else {
    // Values are gathered in a local vector and swapped in only after the closing "]", so `v` is
    // left as it was when the text form raises an ERROR.
    ExpectToken(false, "[", is);
    *is >> std::ws;
    std::vector<T> values;
    while (is->peek() != ']') {
      T value = T();
      *is >> value >> std::ws;
      // At the end of the stream with no "]", the next read fails, so a missing bracket ends in
      // this ERROR rather than an endless loop.
      if (is->fail()) KORVALE_ERR << "Fail to ReadIntegerVector.";
      values.push_back(value);
    }
    is->get();
    v->swap(values);
  }
}

}  // namespace korvale

#endif  // KORVALE_UTILS_KORVALE_IO_INL_H_
