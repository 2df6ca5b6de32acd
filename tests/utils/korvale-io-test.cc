/*
 * Checks the korvale stream helpers that write and read tokens, bools, integers, floats and
 * integer vectors in text and binary form. It also covers the scrambling of binary tokens, the
 * exact ERROR line printed for each failure, the count checks that refuse impossible element
 * counts, and the Input and Output file wrappers. ErrorLine captures stderr around a call that
 * must throw std::runtime_error, and IsError matches the printed line against function, source
 * file, line number and text. Most tests run a table of cases through one loop, and the file tests
 * share a fixture that gives each test its own temporary folder, so DirEntries can show exactly
 * what Output left behind.
 */
#include "utils/korvale-io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <functional>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "test-util.h"

namespace korvale {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Builds a string from raw byte values so test vectors can hold NUL and bytes above 127; its
// length is the number of bytes given, NULs included.
std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Runs `fn`, which must end in an ERROR, and returns the line it printed.
std::string ErrorLine(const std::function<void()>& fn) {
  // Capture starts before the call so the ERROR's print, which comes before the throw, lands in
  // the buffer and not on the terminal.
  CaptureStderr();
  bool raised = false;
  try {
    fn();
  } catch (const std::runtime_error&) {
    raised = true;
  }
  // The captured text is taken whether or not the call threw, so capture always ends and the next
  // test sees stderr restored.
  std::string line = GetCapturedStderr();
  EXPECT_TRUE(raised) << "no ERROR raised";
  // Only one trailing newline is dropped, so the text can be matched at the very end; a newline
  // inside a quoted token stays.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// The whole line: "ERROR (" func "():" file ":" digits ") " text.
testing::AssertionResult IsError(const std::string& line,
                                 const std::string& func,
                                 const std::string& file,
                                 const std::string& text) {
  // The file text follows "():" directly, so the given file must be exactly what the ERROR prints
  // in that place.
  const std::string head = "ERROR (" + func + "():" + file + ":";
  const std::string tail = ") " + text;
  // The line must be at least one character longer than head plus tail, leaving room for a line
  // number of one digit or more.
  if (line.size() < head.size() + tail.size() + 1 ||
      line.compare(0, head.size(), head) != 0 ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
    return testing::AssertionFailure() << "line: " << line;
  }
  // Whatever lies between head and tail must be all decimal digits: "ERROR (f():/x.cc:12) text"
  // passes, while "ERROR (f():/x.cc:1a) text" fails.
  const std::string number =
      line.substr(head.size(), line.size() - head.size() - tail.size());
  for (const char c : number) {
    if (c < '0' || c > '9') {
      return testing::AssertionFailure() << "line: " << line;
    }
  }
  return testing::AssertionSuccess();
}

// Source names that ERROR lines carry; which one a case expects depends on the function that
// raised it.
const char kIo[] = "/korvale-io.cc";
const char kInl[] = "/korvale-io-inl.h";

// "<Nnet>" scrambled byte by byte with 0xA5.
const std::string kNnetBinary =
    Bytes({0x00, 0x45, 0x99, 0xEB, 0xCB, 0xC0, 0xD1, 0x9B, 0x20});

// A stream that cannot seek, as a pipe.
class PipeBuf : public std::streambuf {
 public:
  // The get area points into the object's own copy, so reads work while seeking keeps the
  // std::streambuf default that fails; tellg on such a stream returns -1, the case treated below
  // as unseekable.
  explicit PipeBuf(const std::string& data) : data_(data) {
    setg(&data_[0], &data_[0], &data_[0] + data_.size());
  }

 private:
  // Owns the bytes the get area points into; it is never changed after construction, so the
  // pointers set there stay valid for the buffer's life.
  std::string data_;
};

// ---------------------------------------------------------------------------
// Exact forms on the stream

struct WriteCase {
  const char* name;
  bool binary;
  // Receives the case's own binary flag and writes one value into the stream under test.
  std::function<void(bool, std::ostream*)> write;
  // Expected stream contents, compared byte for byte with separators included.
  std::string bytes;
};

// Each case writes into a fresh ostringstream and compares the whole output, so a missing or extra
// separator fails. Text values end with a space and vectors with a newline; binary integers start
// with a size byte, as when 0x0102030405060708 becomes the size 8 and then its bytes, lowest
// first.
TEST(KorvaleIoTest, WritesExactForms) {
  const std::vector<WriteCase> cases = {
      {"token text", false,
       [](bool b, std::ostream* os) { WriteToken(b, "<Nnet>", os); },
       "<Nnet> "},
      {"token binary", true,
       [](bool b, std::ostream* os) {
         // Passes a std::string instead of a literal, so that form of the argument is covered too.
         WriteToken(b, std::string("<Nnet>"), os);
       },
       kNnetBinary},
      {"bool text", false,
       [](bool b, std::ostream* os) { WriteBasicType(b, true, os); }, "T "},
      {"bool binary", true,
       [](bool b, std::ostream* os) { WriteBasicType(b, false, os); }, "F"},
      {"int text", false,
       [](bool b, std::ostream* os) { WriteBasicType<int>(b, -2, os); }, "-2 "},
      {"int binary", true,
       [](bool b, std::ostream* os) { WriteBasicType<int>(b, -2, os); },
       Bytes({0x04, 0xFE, 0xFF, 0xFF, 0xFF})},
      {"long text", false,
       [](bool b, std::ostream* os) {
         // 0x0102030405060708 is 72623859790382856 in decimal, the digits the text form must
         // print.
         WriteBasicType<long>(b, 0x0102030405060708L, os);
       },
       "72623859790382856 "},
      {"long binary", true,
       [](bool b, std::ostream* os) {
         WriteBasicType<long>(b, 0x0102030405060708L, os);
       },
       Bytes({0x08, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01})},
      {"float text, default precision", false,
       [](bool b, std::ostream* os) { WriteBasicType(b, 1.0f / 3.0f, os); },
       "0.333333 "},
      {"float text, small", false,
       [](bool b, std::ostream* os) { WriteBasicType(b, 1.5e-7f, os); },
       "1.5e-07 "},
      {"float binary", true,
       [](bool b, std::ostream* os) { WriteBasicType(b, 1.5f, os); },
       Bytes({0x04, 0x00, 0x00, 0xC0, 0x3F})},
      {"int vector text", false,
       [](bool b, std::ostream* os) {
         // Text vectors open with "[", put a space before each element and close with " ]" and a
         // newline.
         WriteIntegerVector(b, std::vector<int>{1, 2, 3}, os);
       },
       "[ 1 2 3 ]\n"},
      {"empty int vector text", false,
       [](bool b, std::ostream* os) {
         WriteIntegerVector(b, std::vector<int>{}, os);
       },
       "[ ]\n"},
      {"int vector binary", true,
       [](bool b, std::ostream* os) {
         // Binary vectors hold a size byte of 4, a four-byte count lowest byte first, then each
         // element; -1 is four bytes of 0xFF.
         WriteIntegerVector(b, std::vector<int>{1, -1}, os);
       },
       Bytes({0x04, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF,
              0xFF, 0xFF})},
      {"empty int vector binary", true,
       [](bool b, std::ostream* os) {
         // An empty vector is still the size byte and a zero count, five bytes in all.
         WriteIntegerVector(b, std::vector<int>{}, os);
       },
       Bytes({0x04, 0x00, 0x00, 0x00, 0x00})},
  };
  for (const WriteCase& c : cases) {
    std::ostringstream os;
    c.write(c.binary, &os);
    // The case name follows the failure message, so the failing row can be told apart.
    EXPECT_EQ(os.str(), c.bytes) << c.name;
  }
}

// Every primitive in sequence, as an object's Write and Read use them.
TEST(KorvaleIoTest, RecordRoundTripsInBothForms) {
  // -0.0f tests that the sign of zero survives, 1e-40f lies below the smallest normal float, and
  // the largest float probes overflow in text form.
  const float floats[] = {0.25f, -0.0f, 1e-40f,
                          std::numeric_limits<float>::max(), -3.5f};
  const std::vector<int> ints = {5, -6, std::numeric_limits<int>::min()};
  // Both forms go through one sequence of writes and reads on a single stringstream, so each
  // reader must stop exactly where its writer ended for the next read to line up.
  for (const bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "text");
    std::stringstream ss;
    WriteToken(binary, "<Rec>", &ss);
    WriteBasicType(binary, true, &ss);
    WriteBasicType(binary, false, &ss);
    WriteBasicType<int>(binary, -7, &ss);
    WriteBasicType<long>(binary, -(1L << 40), &ss);
    for (const float f : floats) WriteBasicType(binary, f, &ss);
    WriteIntegerVector(binary, ints, &ss);
    // An empty vector before the closing token checks that a zero count reads nothing and still
    // leaves the stream right at the token.
    WriteIntegerVector(binary, std::vector<int>(), &ss);
    WriteToken(binary, "</Rec>", &ss);

    ExpectToken(binary, "<Rec>", &ss);
    // The starting values are the opposite of what is written, so a reader that stores nothing is
    // caught.
    bool b1 = false, b2 = true;
    ReadBasicType(binary, &b1, &ss);
    ReadBasicType(binary, &b2, &ss);
    EXPECT_TRUE(b1);
    EXPECT_FALSE(b2);
    int i = 0;
    long l = 0;
    ReadBasicType(binary, &i, &ss);
    ReadBasicType(binary, &l, &ss);
    EXPECT_EQ(i, -7);
    EXPECT_EQ(l, -(1L << 40));
    for (const float f : floats) {
      float g = 1.0f;
      ReadBasicType(binary, &g, &ss);
      // Binary floats are compared bit for bit, because -0.0f == 0.0f would hide a lost sign.
      if (binary) {
        EXPECT_EQ(std::memcmp(&f, &g, sizeof(f)), 0) << f;
      } else {
        // Six significant digits; the largest float rounds upwards out of
        // the float range, which the extraction reports as a failure.
        if (f == std::numeric_limits<float>::max()) continue;
        // The allowed error is a millionth of |f|, matching six significant digits; for -0.0f it
        // is zero, so the value must read back exactly.
        EXPECT_NEAR(g, f, std::fabs(f) * 1e-6) << f;
      }
    }
    // The vector starts with five 9s, so a correct read must replace its contents, not append to
    // them.
    std::vector<int> v = {9, 9, 9, 9, 9};
    ReadIntegerVector(binary, &v, &ss);
    EXPECT_EQ(v, ints);
    ReadIntegerVector(binary, &v, &ss);
    EXPECT_TRUE(v.empty());
    std::string last;
    ReadToken(binary, &last, &ss);
    EXPECT_EQ(last, "</Rec>");
    // Nothing is left after the last token, so each reader consumed exactly what its writer
    // produced, separators included.
    EXPECT_EQ(ss.peek(), std::char_traits<char>::eof());
  }
}

// A stringstream's default precision of 6 prints the largest float as 3.40282e+38, which is above
// the float range; with 7 digits, 3.402823e+38 reads back as that same float.
TEST(KorvaleIoTest, TextFloatOfLargestFloatFailsAtSixDigits) {
  // 3.40282e+38 is above the largest float once rounded to six digits; a
  // precision of 7 (the one Output sets) keeps it readable.
  std::stringstream six, seven;
  seven.precision(7);
  WriteBasicType(false, std::numeric_limits<float>::max(), &six);
  WriteBasicType(false, std::numeric_limits<float>::max(), &seven);
  EXPECT_EQ(six.str(), "3.40282e+38 ");
  EXPECT_EQ(seven.str(), "3.402823e+38 ");
  float f = 0;
  ReadBasicType(false, &f, &seven);
  EXPECT_EQ(f, 3.402823e+38f);
}

// ---------------------------------------------------------------------------
// Tokens

TEST(KorvaleIoTest, ScramblerKeepsKeyAndWhiteSpaceImagesAndIsItsOwnInverse) {
  // Bytes whose image would be NUL (the key) or white space stay as they are.
  const std::string kept = Bytes({0xA5, 0x85, 0xAC, 0xAF, 0xAE, 0xA9, 0xA8});
  // A token made only of bytes whose image is NUL or white space comes back unchanged.
  std::string token = kept;
  EncryptToken(&token);
  EXPECT_EQ(token, kept);

  std::string all;
  // Every byte value except NUL and the white space a token cannot hold: space and \t through \r.
  for (int b = 1; b < 256; ++b) {
    if (b == ' ' || (b >= '\t' && b <= '\r')) continue;
    all.push_back(static_cast<char>(b));
  }
  std::string scrambled = all;
  EncryptToken(&scrambled);
  for (size_t k = 0; k < all.size(); ++k) {
    const unsigned char in = static_cast<unsigned char>(all[k]);
    const unsigned char out = static_cast<unsigned char>(scrambled[k]);
    // The rule the scrambler keeps: each byte is XORed with 0xA5 unless the result would be NUL or
    // white space, and then the byte is left as it was.
    const unsigned char image = in ^ 0xA5;
    const bool keep =
        image == 0 || image == ' ' || (image >= '\t' && image <= '\r');
    EXPECT_EQ(out, keep ? in : image) << static_cast<int>(in);
  }
  // A second pass restores the input. A changed byte XORs back to itself, which is neither NUL nor
  // white space, and a kept byte is kept again.
  EncryptToken(&scrambled);
  EXPECT_EQ(scrambled, all);
}

// A binary reader takes a scrambled token, a plain token followed by a space, or one with white
// space around it; in each case the whole input is consumed.
TEST(KorvaleIoTest, BinaryReadersAcceptBothTokenForms) {
  const std::string inputs[] = {kNnetBinary, "<Nnet> ", "  <Nnet>\n"};
  for (const std::string& input : inputs) {
    std::istringstream is(input);
    std::string token;
    ReadToken(true, &token, &is);
    EXPECT_EQ(token, "<Nnet>");
    EXPECT_EQ(is.peek(), std::char_traits<char>::eof());
  }
  std::istringstream is(kNnetBinary + kNnetBinary);
  ExpectToken(true, "<Nnet>", &is);
  // In binary form PeekToken reports 'N', the character after the "<", through the scrambling, and
  // it leaves the second token in place for ExpectToken.
  EXPECT_EQ(PeekToken(true, &is), 'N');
  ExpectToken(true, std::string("<Nnet>"), &is);
}

// ReadToken takes exactly one character after the token, so of the two spaces one is left for the
// next read.
TEST(KorvaleIoTest, ReadersLeaveTheStreamAfterWhatTheyConsumed) {
  std::istringstream is("<A>  <B>\n\nX");
  std::string token;
  ReadToken(false, &token, &is);  // takes one separating character
  EXPECT_EQ(is.peek(), ' ');
  ExpectToken(false, "<B>", &is);  // takes one character, whatever it is
  // Only the first of the two newlines was taken, so the second is still there.
  EXPECT_EQ(is.get(), '\n');
  EXPECT_EQ(is.get(), 'X');

  // A matching token at the very end of the input is fine.
  std::istringstream end("<End>");
  // Unlike ReadToken on "abc", which fails for want of a space, ExpectToken accepts end of input
  // right after a matching token.
  ExpectToken(false, "<End>", &end);
}

// ExpectOneOrTwoTokens accepts the first token followed by the second, or the second alone; in
// both forms and both layouts the stream then stands right before "next".
TEST(KorvaleIoTest, ExpectOneOrTwoTokensAcceptsBothEntries) {
  for (const bool binary : {false, true}) {
    for (const bool with_type : {false, true}) {
      std::stringstream ss;
      if (with_type) WriteToken(binary, "<Type>", &ss);
      WriteToken(binary, "<Field>", &ss);
      WriteToken(binary, "next", &ss);
      ExpectOneOrTwoTokens(binary, "<Type>", "<Field>", &ss);
      std::string token;
      ReadToken(binary, &token, &ss);
      EXPECT_EQ(token, "next") << binary << with_type;
    }
  }
}

struct PeekCase {
  std::string input;
  bool binary;
  // The value PeekToken must return: the first character of the token, or the one after a leading
  // "<". It is -1 when there is none, and a byte above 127 gives its signed value, so 0xE9 gives
  // -23.
  int expected;
};

TEST(KorvaleIoTest, PeekTokenShowsAndKeepsPosition) {
  const PeekCase cases[] = {
      {"<Nnet> x", false, 'N'}, {"FM x", false, 'F'},     {"< x", false, -1},
      {"x y", false, 'x'},      {"\xE9z y", false, -23},  {"", false, -1},
      {"   ", false, -1},       {kNnetBinary, true, 'N'}, {"FV ", true, 'F'},
  };
  for (const PeekCase& c : cases) {
    std::istringstream is(c.input);
    is.get();
    is.unget();  // a position other than the default
    const std::streampos before = is.tellg();
    EXPECT_EQ(PeekToken(c.binary, &is), c.expected) << c.input;
    // The position must be restored even where PeekToken had to look past "<" or found nothing.
    EXPECT_EQ(is.tellg(), before) << c.input;
  }
  std::istringstream is("ab ");
  std::string token;
  ReadToken(false, &token, &is);
  // After ReadToken took "ab" and its space, PeekToken returns -1; tellg still gives 3, so the
  // stream was not left in a failed state, which would make tellg return -1.
  EXPECT_EQ(PeekToken(false, &is), -1);  // at the end
  EXPECT_EQ(is.tellg(), std::streampos(3));
}

// A rejected token raises the CheckToken ERROR in both forms, and no byte of it reaches the
// stream.
TEST(KorvaleIoTest, WriteTokenChecksBeforeWriting) {
  const std::pair<const char*, const char*> bad[] = {
      {"", "Token is empty."},
      {"a b", "Token contains space: 'a b'"},
      {"a\tb", "Token contains space: 'a\tb'"},
  };
  for (const auto& c : bad) {
    for (const bool binary : {false, true}) {
      std::ostringstream os;
      EXPECT_TRUE(IsError(ErrorLine([&] { WriteToken(binary, c.first, &os); }),
                          "CheckToken", kIo, c.second));
      EXPECT_EQ(os.str(), "") << c.first;
    }
  }
}

// ---------------------------------------------------------------------------
// Basic types

TEST(KorvaleIoTest, BoolSkipsWhiteSpaceOnlyInText) {
  // In text form the spaces and newline before T are skipped.
  std::istringstream text(" \n T");
  bool b = false;
  ReadBasicType(false, &b, &text);
  EXPECT_TRUE(b);
  // In binary form the first byte must be the bool itself, so a leading space is an error at
  // position 0, and the message shows that space as the next char.
  std::istringstream binary(" T");
  EXPECT_TRUE(IsError(ErrorLine([&] { ReadBasicType(true, &b, &binary); }),
                      "ReadBasicType", kIo,
                      "Fail to read <bool> type in ReadBasicType(), file "
                      "position is 0, next char is ' '"));
}

// Each integer brings its own size byte, 4 for the int and 8 for the long, then its bytes lowest
// first; the second value is 0x7FFFFFFFFFFFFFFF, the largest eight-byte long.
TEST(KorvaleIoTest, ReadsIntegersOfTheirOwnSize) {
  std::istringstream is(Bytes({0x04, 0x2A, 0x00, 0x00, 0x00, 0x08, 0xFF, 0xFF,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}));
  int i = 0;
  long l = 0;
  ReadBasicType(true, &i, &is);
  ReadBasicType(true, &l, &is);
  EXPECT_EQ(i, 42);
  EXPECT_EQ(l, std::numeric_limits<long>::max());
}

// ---------------------------------------------------------------------------
// Error texts

struct ReadErrorCase {
  const char* name;
  std::string input;
  bool binary;
  std::function<void(bool, std::istream*)> read;
  // The function name the ERROR line must show; this may be a helper such as CheckToken or
  // ExpectToken rather than the reader called.
  const char* func;
  // kIo or kInl, the source name the ERROR line carries.
  const char* file;
  std::string text;
};

// Readers of one common signature for the table; only the ERROR they raise is checked.
void ReadInt(bool b, std::istream* is) {
  int v;
  ReadBasicType(b, &v, is);
}
void ReadLong(bool b, std::istream* is) {
  long v;
  ReadBasicType(b, &v, is);
}
void ReadFloat(bool b, std::istream* is) {
  float v;
  ReadBasicType(b, &v, is);
}
void ReadBool(bool b, std::istream* is) {
  bool v;
  ReadBasicType(b, &v, is);
}
void ReadTokenInto(bool b, std::istream* is) {
  std::string t;
  ReadToken(b, &t, is);
}
void ReadIntVector(bool b, std::istream* is) {
  std::vector<int> v;
  ReadIntegerVector(b, &v, is);
}

// Each case feeds its own input to one reader and checks the full ERROR line. "position -1" and
// "[character -1]" appear where the stream had already failed, because tellg then returns -1 and
// peek returns end of file.
TEST(KorvaleIoTest, ReadErrorTexts) {
  // ExpectToken for "<A>", wrapped to the common reader signature.
  const auto expect_a = [](bool b, std::istream* is) {
    ExpectToken(b, "<A>", is);
  };
  const std::vector<ReadErrorCase> cases = {
      {"token at end of input", "", false, ReadTokenInto, "ReadToken", kIo,
       "Fail to read token in ReadToken(), position -1"},
      {"token without space after it", "abc", false, ReadTokenInto, "ReadToken",
       kIo,
       "Fail to read token in ReadToken(): expected space after token, got "
       "instead [character -1] at position -1"},
      {"binary marker at end of input", Bytes({0x00, 0x45}), true,
       ReadTokenInto, "CheckToken", kIo, "Token is empty."},
      {"expect at end of input", " ", false, expect_a, "ExpectToken", kIo,
       "Fail to read token in ExpectToken(), expecting token <A>"},
      {"expect another token", "<B> ", false, expect_a, "ExpectToken", kIo,
       "Expected token \"<A>\", got instead \"<B>\"."},
      {"expect an empty token", "<A> ", false,
       [](bool b, std::istream* is) { ExpectToken(b, "", is); }, "CheckToken",
       kIo, "Token is empty."},
      {"one or two tokens", "<X> ", false,
       [](bool b, std::istream* is) {
         // "<X>" is neither token, so the message names both.
         ExpectOneOrTwoTokens(b, "<T>", "<F>", is);
       },
       "ExpectOneOrTwoTokens", kIo,
       "Expected token \"<T>\" or \"<F>\", got instead \"<X>\"."},
      {"one or two tokens, wrong second", "<T> <X> ", false,
       [](bool b, std::istream* is) {
         // Once the first token matched, the second must follow, and its failure is raised by
         // ExpectToken itself.
         ExpectOneOrTwoTokens(b, "<T>", "<F>", is);
       },
       "ExpectToken", kIo, "Expected token \"<F>\", got instead \"<X>\"."},
      {"bool text", "  X", false, ReadBool, "ReadBasicType", kIo,
       "Fail to read <bool> type in ReadBasicType(), file position is 2, next "
       "char is 'X'"},
      {"bool at end of input", "", false, ReadBool, "ReadBasicType", kIo,
       "Fail to read <bool> type in ReadBasicType(), file position is -1, next "
       "char is [character -1]"},
      {"int at end of input", "", true, ReadInt, "ReadBasicType", kInl,
       "Fail to read integer type in ReadBasicType(): encountered end of "
       "stream."},
      {"int given a long", Bytes({0x08, 1, 0, 0, 0, 0, 0, 0, 0}), true, ReadInt,
       "ReadBasicType", kInl,
       "Fail to read integer type in ReadBasicType(): did not get expected "
       "integer type, 8 vs. 4"},
      {"long given an int", Bytes({0x04, 1, 0, 0, 0}), true, ReadLong,
       "ReadBasicType", kInl,
       "Fail to read integer type in ReadBasicType(): did not get expected "
       "integer type, 4 vs. 8"},
      {"int size byte above 127", Bytes({0xFF, 1, 0, 0, 0}), true, ReadInt,
       "ReadBasicType", kInl,
       "Fail to read integer type in ReadBasicType(): did not get expected "
       "integer type, -1 vs. 4"},
      {"int cut short", Bytes({0x04, 1, 0}), true, ReadInt, "ReadBasicType",
       kInl,
       "Fail to read integer type in ReadBasicType(), file position is -1, "
       "next char is [character -1]"},
      {"int text not a number", "x1 ", false, ReadInt, "ReadBasicType", kInl,
       "Fail to read integer type in ReadBasicType(), file position is -1, "
       "next char is [character -1]"},
      {"int text too large", "2147483648 ", false, ReadInt, "ReadBasicType",
       kInl,
       "Fail to read integer type in ReadBasicType(), file position is -1, "
       "next char is [character -1]"},
      {"float given a double", Bytes({0x08, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}),
       true, ReadFloat, "ReadBasicType", kIo,
       "Fail to read <float> type in ReadBasicType(): expected float, got "
       "instead 8 at position 0"},
      {"float size byte above 127", Bytes({0xC8, 0, 0, 0, 0}), true, ReadFloat,
       "ReadBasicType", kIo,
       "Fail to read <float> type in ReadBasicType(): expected float, got "
       "instead 200 at position 0"},
      {"float cut short", Bytes({0x04, 0, 0}), true, ReadFloat, "ReadBasicType",
       kIo,
       "Fail to read <float> type in ReadBasicType(), file position is -1"},
      {"float text not a number", "abc ", false, ReadFloat, "ReadBasicType",
       kIo,
       "Fail to read <float> type in ReadBasicType(), file position is -1"},
      {"int vector of longs", Bytes({0x08, 0, 0, 0, 0}), true, ReadIntVector,
       "ReadIntegerVector", kInl,
       "Fail to read integer type in ReadIntegerVecotr(): expecting type of "
       "size 4, got instead 8"},
      {"int vector negative count", Bytes({0x04, 0xFF, 0xFF, 0xFF, 0xFF}), true,
       ReadIntVector, "ReadIntegerVector", kInl,
       "Fail to read integer type in ReadIntegerVector(): expecting vector "
       "size, got -1"},
      {"int vector count cut short", Bytes({0x04, 0x07}), true, ReadIntVector,
       "ReadIntegerVector", kInl,
       "Fail to read integer type in ReadIntegerVector(): expecting vector "
       "size, got 7"},
      {"int vector text bad element", "[ 1 x ]\n", false, ReadIntVector,
       "ReadIntegerVector", kInl, "Fail to ReadIntegerVector."},
      {"int vector text unclosed", "[ 1 2", false, ReadIntVector,
       "ReadIntegerVector", kInl, "Fail to ReadIntegerVector."},
      {"int vector text without bracket", "1 2 ]", false, ReadIntVector,
       "ExpectToken", kIo, "Expected token \"[\", got instead \"1\"."},
  };
  // A fresh istringstream for each case, so the failed state left by one case cannot reach the
  // next.
  for (const ReadErrorCase& c : cases) {
    std::istringstream is(c.input);
    EXPECT_TRUE(IsError(ErrorLine([&] { c.read(c.binary, &is); }), c.func,
                        c.file, c.text))
        << c.name;
  }
}

// Every writer is given a stream already in bad state and must raise its own ERROR instead of
// failing silently.
TEST(KorvaleIoTest, WriteErrorTextsOnAFailedStream) {
  struct Case {
    std::function<void(std::ostream*)> write;
    const char* func;
    const char* file;
    const char* text;
  };
  const Case cases[] = {
      {[](std::ostream* os) { WriteToken(true, "<A>", os); }, "WriteToken", kIo,
       "Fail to write token in WriteToken()."},
      {[](std::ostream* os) { WriteBasicType(false, true, os); },
       "WriteBasicType", kIo, "Fail to write <bool> type in WriteBasicType()."},
      {[](std::ostream* os) { WriteBasicType(true, 1.0f, os); },
       "WriteBasicType", kIo,
       "Fail to write <float> type in WriteBasicType()."},
      {[](std::ostream* os) { WriteBasicType<int>(true, 1, os); },
       "WriteBasicType", kInl,
       "Fail to write integer type in WriteBasicType()."},
      {[](std::ostream* os) { WriteBasicType<long>(false, 1, os); },
       "WriteBasicType", kInl,
       "Fail to write integer type in WriteBasicType()."},
      {[](std::ostream* os) {
         WriteIntegerVector(true, std::vector<int>{1}, os);
       },
       "WriteIntegerVector", kInl,
       "Fail to write integer vector in WriteIntegerVector()."},
  };
  for (const Case& c : cases) {
    std::ostringstream os;
    os.setstate(std::ios::badbit);
    EXPECT_TRUE(
        IsError(ErrorLine([&] { c.write(&os); }), c.func, c.file, c.text));
  }
}

TEST(KorvaleIoTest, CheckTokenTexts) {
  EXPECT_TRUE(IsError(ErrorLine([] { CheckToken(""); }), "CheckToken", kIo,
                      "Token is empty."));
  // A newline counts as white space just as a blank does, and the message quotes the token with
  // the newline as it stands.
  EXPECT_TRUE(IsError(ErrorLine([] { CheckToken("<A\nB>"); }), "CheckToken",
                      kIo, "Token contains space: '<A\nB>'"));
  // A well-formed token raises nothing; a throw here fails the test.
  CheckToken("<Nnet>");
}

// ---------------------------------------------------------------------------
// Counts from binary streams

TEST(KorvaleIoTest, LyingCountIsAnErrorBeforeAnyStorage) {
  struct Case {
    std::string input;
    const char* text;
  };
  // The first input claims 3 ints but holds one; the second claims 2147483647, the largest int,
  // with no bytes after it, and 2147483647 × 4 = 8589934588.
  const Case cases[] = {
      {Bytes({0x04, 0x03, 0, 0, 0, 7, 0, 0, 0}),
       "Fail to read integer vector: 3 elements of 4 bytes need 12 bytes, but "
       "only 4 bytes are left in the stream."},
      {Bytes({0x04, 0xFF, 0xFF, 0xFF, 0x7F}),
       "Fail to read integer vector: 2147483647 elements of 4 bytes need "
       "8589934588 bytes, but only 0 bytes are left in the stream."},
  };
  for (const Case& c : cases) {
    std::istringstream is(c.input);
    std::vector<int> v = {1, 2};
    // The capacity is recorded to show the check runs before the vector is resized or reserved;
    // its old contents stay as well.
    const size_t capacity = v.capacity();
    EXPECT_TRUE(IsError(ErrorLine([&] { ReadIntegerVector(true, &v, &is); }),
                        "CheckCountFitsStream", kIo, c.text));
    EXPECT_EQ(v, (std::vector<int>{1, 2}));
    EXPECT_EQ(v.capacity(), capacity);
  }
}

TEST(KorvaleIoTest, CheckCountFitsStreamLimits) {
  // 16 bytes with one consumed leave 15, and counts are measured from the current position to the
  // end.
  std::istringstream is(std::string(16, 'x'));
  is.get();
  // Zero elements always fit, 15 one-byte elements fill the 15 bytes exactly, and 3 × 5 = 15 fits
  // too.
  EXPECT_TRUE(CheckCountFitsStream(&is, 0, 4, "data"));
  EXPECT_TRUE(CheckCountFitsStream(&is, 15, 1, "data"));
  EXPECT_TRUE(CheckCountFitsStream(&is, 3, 5, "data"));
  EXPECT_EQ(is.tellg(), std::streampos(1));  // its place is kept
  // 4 × 4 = 16 is one byte more than the 15 left.
  EXPECT_TRUE(IsError(ErrorLine([&] { CheckCountFitsStream(&is, 4, 4, "x"); }),
                      "CheckCountFitsStream", kIo,
                      "Fail to read x: 4 elements of 4 bytes need 16 bytes, "
                      "but only 15 bytes are left in the stream."));
  // A negative count gets its own message, with no byte arithmetic.
  EXPECT_TRUE(
      IsError(ErrorLine([&] { CheckCountFitsStream(&is, -3, 4, "matrix"); }),
              "CheckCountFitsStream", kIo,
              "Fail to read matrix: negative element count -3."));
  // int64_t max / 2 is 4611686018427387903, and four times that exceeds int64_t, so the too-large
  // message appears instead of the bytes-left one.
  EXPECT_TRUE(IsError(
      ErrorLine([&] {
        CheckCountFitsStream(&is, std::numeric_limits<int64_t>::max() / 2, 4,
                             "matrix");
      }),
      "CheckCountFitsStream", kIo,
      "Fail to read matrix: element count 4611686018427387903 of 4-byte "
      "elements is too large."));

  // A stream that cannot tell its size is left to the caller.
  PipeBuf pipe("abcd");
  std::istream piped(&pipe);
  // On an unseekable stream the check returns false with no ERROR and reads nothing, leaving the
  // caller to read in pieces.
  EXPECT_FALSE(CheckCountFitsStream(&piped, 1000, 4, "data"));
  EXPECT_EQ(piped.get(), 'a');
}

// 300000 ints take 1,200,000 bytes, so the piecewise path runs more than once and must join the
// pieces in order.
TEST(KorvaleIoTest, UnseekableStreamReadsInBoundedPieces) {
  // Honest: more elements than one piece holds.
  std::vector<int> values(300000);
  for (size_t k = 0; k < values.size(); ++k)
    values[k] = static_cast<int>(k * 7);
  std::ostringstream os;
  WriteIntegerVector(true, values, &os);
  WriteToken(true, "<End>", &os);
  {
    PipeBuf pipe(os.str());
    std::istream is(&pipe);
    std::vector<int> v;
    ReadIntegerVector(true, &v, &is);
    EXPECT_EQ(v, values);
    // The token after the vector still reads, so the piecewise reader consumed exactly the
    // vector's bytes.
    ExpectToken(true, "<End>", &is);
  }
  // Lying: the count promises 8 GB; storage follows the bytes that exist.
  PipeBuf pipe(Bytes({0x04, 0xFF, 0xFF, 0xFF, 0x7F, 1, 0, 0, 0}));
  std::istream is(&pipe);
  std::vector<int> v;
  EXPECT_TRUE(IsError(ErrorLine([&] { ReadIntegerVector(true, &v, &is); }),
                      "ReadIntegerVector", kInl, "Fail to ReadIntegerVector."));
  // Storage stays within 4 MiB (4 << 20 bytes) though the count asks for about 8 GB: the vector
  // grows only with elements actually read.
  EXPECT_LE(v.capacity() * sizeof(int), size_t{4} << 20);
}

// The raw bytes of three floats, with no size byte or count; ReadCountedElements is given the
// count directly.
TEST(KorvaleIoTest, ReadCountedElementsGivesFloats) {
  std::ostringstream os;
  const float data[] = {1.5f, -2.0f, 3.25f};
  os.write(reinterpret_cast<const char*>(data), sizeof(data));
  std::istringstream is(os.str());
  std::vector<float> v(10, 9.0f);
  EXPECT_TRUE(ReadCountedElements(&is, 3, "floats", &v));
  // The ten 9s are replaced by exactly the three floats read, so the vector is sized to the count.
  EXPECT_EQ(v, (std::vector<float>{1.5f, -2.0f, 3.25f}));
  PipeBuf pipe(os.str());
  std::istream piped(&pipe);
  // On an unseekable stream it returns false instead of reading.
  EXPECT_FALSE(ReadCountedElements(&piped, 4, "floats", &v));
}

// ---------------------------------------------------------------------------
// Files

class KorvaleIoFileTest : public testing::Test {
 protected:
  // The folder comes from mkdtemp under KORVALE_TEST_TMP when that is set and not empty, otherwise
  // under /tmp. mkdtemp replaces the final XXXXXX in place, which is why the string's own buffer
  // is passed.
  void SetUp() override {
    const char* base = std::getenv("KORVALE_TEST_TMP");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
        "/korvale-io-XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
  }
  // remove_all deletes whatever a test left, removing links themselves and not the files they
  // point to.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Binary mode keeps NUL and high bytes as given, and the file is truncated, so an earlier case's
  // content cannot linger.
  static void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream os(path, std::ios::binary);
    os.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream is(path, std::ios::binary);
    std::ostringstream os;
    os << is.rdbuf();
    return os.str();
  }
  // Names only, sorted, so tests can compare against a fixed list whatever order the folder
  // yields.
  std::vector<std::string> DirEntries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

// An embedded-file name: the path, a NUL, then the offset text, the form that ParseFilename
// splits.
std::string WithOffset(const std::string& path, const std::string& offset) {
  return path + std::string(1, '\0') + offset;
}

struct HeaderCase {
  const char* name;
  std::string bytes;
  bool binary;
  int position;  // -1: the stream has already failed
};

// The binary header is NUL followed by 0x42. When present, the stream is left after it at 2;
// otherwise it stays at 0 with binary false, and an empty file leaves the stream failed.
TEST_F(KorvaleIoFileTest, InputDetectsTheBinaryHeader) {
  const HeaderCase cases[] = {
      {"binary", Bytes({0x00, 0x42, 'x'}), true, 2},
      {"text", "abc", false, 0},
      {"NUL not followed by B", Bytes({0x00, 0x43, 'x'}), false, 0},
      {"B alone", "Bx", false, 0},
      {"empty", "", false, -1},
  };
  for (const HeaderCase& c : cases) {
    WriteFile(Path("f"), c.bytes);
    Input input(Path("f"));
    EXPECT_EQ(input.binary, c.binary) << c.name;
    EXPECT_EQ(std::streamoff(input.Stream()->tellg()), c.position) << c.name;
  }
}

// Embedded-file names travel inside configuration items, which are split
// at white space and "=" and picked by "--" and a prefix.
TEST_F(KorvaleIoFileTest, EmbeddedNamesCarryAnyPathThroughConfigItems) {
  struct Case {
    const char* dir;
    const char* escaped;
  };
  // Each folder name holds a blank, "=", "--", a tab or a literal "%". Their escapes are percent
  // codes, and "%" itself becomes %25, so "100%20" is not read back as a blank; "--" is broken by
  // escaping its second dash.
  const Case cases[] = {
      {"with blank", "with%20blank"}, {"a=b", "a%3Db"},
      {"x--vadp", "x-%2Dvadp"},      {"100%20", "100%2520"},
      {"tab\there", "tab%09here"},   {"plain-dir", "plain-dir"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(std::filesystem::create_directory(Path(c.dir))) << c.dir;
    const std::string path = Path(c.dir) + "/res";
    WriteFile(path, "0123456789plain ");
    // The offset 10 skips the ten digits in front of "plain".
    const std::string name = EmbeddedFilename(path, 10);
    EXPECT_EQ(name, WithOffset(Path(c.escaped) + "/res", "10"));
    // The printable form shows the unescaped path with the offset in words.
    EXPECT_EQ(PrintableFilename(name), path + " at offset 10");
    // Input undoes the escaping to open the real folder.
    Input input(name);
    std::string token;
    ReadToken(input.binary, &token, input.Stream());
    EXPECT_EQ(token, "plain") << c.dir;
  }
  // A name without a NUL is printed unchanged.
  EXPECT_EQ(PrintableFilename(Path("plain")), Path("plain"));
}

// 1024 filler bytes, then a binary header and token, then a text token, so one file holds both
// forms and the offset decides where the header check starts.
TEST_F(KorvaleIoFileTest, InputOpensAnEmbeddedFileAtItsOffset) {
  std::string outer(1024, 'x');
  outer += Bytes({0x00, 0x42}) + kNnetBinary;
  const std::streamoff text_at = static_cast<std::streamoff>(outer.size());
  outer += "plain ";
  WriteFile(Path("res"), outer);

  Input binary(WithOffset(Path("res"), "1024"));
  EXPECT_TRUE(binary.binary);
  // 1024 plus the two header bytes.
  EXPECT_EQ(std::streamoff(binary.Stream()->tellg()), 1026);
  ExpectToken(binary.binary, "<Nnet>", binary.Stream());

  Input text(WithOffset(Path("res"), std::to_string(text_at)));
  EXPECT_FALSE(text.binary);
  std::string token;
  ReadToken(text.binary, &token, text.Stream());
  EXPECT_EQ(token, "plain");

  // -1 is no offset at all; the largest 32-bit offset is accepted.
  Input whole(WithOffset(Path("res"), "-1"));
  EXPECT_EQ(std::streamoff(whole.Stream()->tellg()), 0);
  // 2147483647 lies past the end of this small file; it is accepted and, as for an empty stream,
  // reported as text.
  Input far(WithOffset(Path("res"), "2147483647"));
  EXPECT_FALSE(far.binary);
}

// Offsets outside the 32-bit range, the empty name, names with two NULs and an offset with
// trailing characters fail while the name is parsed; the rest fail when opening.
TEST_F(KorvaleIoFileTest, FileNameAndOpenErrorTexts) {
  WriteFile(Path("f"), "abc");
  const std::string nul(1, '\0');
  struct Case {
    std::string filename;
    const char* func;
    const char* file;
    std::string text;
  };
  const Case cases[] = {
      {WithOffset(Path("f"), "2147483648"), "ParseFilename", kIo,
       "Offset is too large, we only support file with size less than 2GB. "
       "Likely there was a mismatch."},
      {WithOffset(Path("f"), "-2147483649"), "ParseFilename", kIo,
       "Offset is too large, we only support file with size less than 2GB. "
       "Likely there was a mismatch."},
      {"", "ParseFilename", kIo, "File name contains NULL character \"\""},
      {nul + nul, "ParseFilename", kIo,
       "File name contains NULL character \"" + nul + nul + "\""},
      {"a" + nul + "1" + nul + "2", "ParseFilename", kIo,
       "File name contains NULL character \"a" + nul + "1" + nul + "2\""},
      {WithOffset(Path("f"), "12x"), "ConvertStringToIntegerOrFloat",
       "/korvale-utils.h",
       "ConvertStringToIntegerOrFloat: only part of the string can be "
       "converted to float or integer: 12x"},
      {Path("missing"), "Input", kIo,
       "Fail to open input file \"" + Path("missing") + "\""},
      {WithOffset(Path("missing"), "10"), "Input", kIo,
       "Fail to open input file \"" + Path("missing") + "\""},
      {WithOffset(Path("f"), "-5"), "Input", kIo,
       "Fail to open input file \"" + Path("f") + "\" at offset -5"},
      // Opens, but every read fails: not to be mistaken for an empty file.
      {dir_, "Input", kIo, "Fail to open input file \"" + dir_ + "\""},
      {WithOffset(dir_, "2"), "Input", kIo,
       "Fail to open input file \"" + dir_ + "\""},
  };
  // Constructing the Input alone is enough to raise each ERROR.
  for (const Case& c : cases) {
    EXPECT_TRUE(IsError(ErrorLine([&] { Input input(c.filename); }), c.func,
                        c.file, c.text))
        << c.text;
  }
}

// Output sets precision 7 on its stream and, in binary form, writes the two header bytes first;
// the float, written in text form either way, shows seven digits, 0.3333333.
TEST_F(KorvaleIoFileTest, OutputWritesTheHeaderAndSevenDigits) {
  for (const bool binary : {false, true}) {
    {
      Output output(Path("o"), binary);
      EXPECT_EQ(output.Stream()->precision(), 7);
      WriteBasicType(false, 1.0f / 3.0f, output.Stream());
    }
    const std::string expected =
        std::string(binary ? Bytes({0x00, 0x42}) : "") + "0.3333333 ";
    EXPECT_EQ(ReadFile(Path("o")), expected);
  }
}

// Close is called explicitly before the destructor, and Input then has only the header to tell the
// form.
TEST_F(KorvaleIoFileTest, OutputThenInputRoundTrip) {
  for (const bool binary : {false, true}) {
    {
      Output output(Path("m"), binary);
      WriteToken(binary, "<Model>", output.Stream());
      WriteBasicType(binary, 0.1f, output.Stream());
      WriteIntegerVector(binary, std::vector<int>{4, 5}, output.Stream());
      output.Close();
    }
    Input input(Path("m"));
    EXPECT_EQ(input.binary, binary);
    ExpectToken(input.binary, "<Model>", input.Stream());
    float f = 0;
    ReadBasicType(input.binary, &f, input.Stream());
    // 0.1f prints as 0.1 with seven digits and reads back as the same float.
    EXPECT_EQ(f, 0.1f);
    std::vector<int> v;
    ReadIntegerVector(input.binary, &v, input.Stream());
    EXPECT_EQ(v, (std::vector<int>{4, 5}));
  }
}

// A NUL in an output name gets the NULL-character message, and a path into a folder that does not
// exist fails to open; neither leaves any file in the test folder.
TEST_F(KorvaleIoFileTest, OutputErrorTexts) {
  const std::string nul(1, '\0');
  const std::string bad_names[] = {Path("a") + nul + "0", nul};
  for (const std::string& name : bad_names) {
    EXPECT_TRUE(IsError(ErrorLine([&] { Output output(name, true); }), "Output",
                        kIo,
                        "File name contains NULL character \"" + name + "\""));
  }
  const std::string nowhere = Path("no-such-dir/out");
  EXPECT_TRUE(IsError(ErrorLine([&] { Output output(nowhere, true); }),
                      "Output", kIo,
                      "Fail to open output file \"" + nowhere + "\""));
  EXPECT_TRUE(DirEntries().empty());
}

// The old file survives until the new one is complete.
TEST_F(KorvaleIoFileTest, OutputReplacesTheFileOnlyWhenComplete) {
  // 0640 is set so the test can tell that the replacement kept the old file's permission bits.
  WriteFile(Path("model"), "old");
  chmod(Path("model").c_str(), 0640);
  {
    Output output(Path("model"), false);
    *output.Stream() << "new";
    // Even after a flush the old content is visible: the new bytes go to a temporary file that
    // takes the old one's place only when the Output ends.
    output.Stream()->flush();
    EXPECT_EQ(ReadFile(Path("model")), "old");
  }
  EXPECT_EQ(ReadFile(Path("model")), "new");
  // Only "model" remains, so the temporary file was renamed and not left behind.
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"model"});
  struct stat st;
  ASSERT_EQ(stat(Path("model").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Whether Close is called or the destructor runs, a stream in bad state makes Close raise the
// write ERROR, and the old content and the single entry remain.
TEST_F(KorvaleIoFileTest, FailedWriteLeavesTheOldFileIntact) {
  const std::string name = Path("model");
  const std::string error = "Fail to write output file \"" + name + "\"";
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"stream failed, explicit Close",
       [&] {
         Output output(name, true);
         *output.Stream() << "partial";
         output.Stream()->setstate(std::ios::badbit);
         output.Close();
       }},
      {"stream failed, end of scope",
       [&] {
         Output output(name, true);
         *output.Stream() << "partial";
         output.Stream()->setstate(std::ios::badbit);
       }},
  };
  for (const Case& c : cases) {
    WriteFile(name, "old");
    EXPECT_TRUE(IsError(ErrorLine(c.run), "Close", kIo, error)) << c.name;
    EXPECT_EQ(ReadFile(name), "old") << c.name;
    EXPECT_EQ(DirEntries(), std::vector<std::string>{"model"}) << c.name;
  }

  // An ERROR while writing unwinds through the Output, which drops its work.
  WriteFile(name, "old");
  // The ERROR from the bad token throws out of the Output's scope; afterwards the old file and its
  // single entry are still there.
  EXPECT_THROW(
      {
        Output output(name, true);
        WriteToken(true, "<Model>", output.Stream());
        WriteToken(true, "bad token", output.Stream());
      },
      std::runtime_error);
  EXPECT_EQ(ReadFile(name), "old");
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"model"});
}

// A real write failure: the file-size limit makes the flush fail.
TEST_F(KorvaleIoFileTest, FileSizeLimitFailureLeavesTheOldFileIntact) {
  // 64 KiB of text under a 4096-byte file-size limit makes writing the temporary fail, and the
  // failure surfaces from Close.
  const std::string name = Path("model");
  WriteFile(name, "old");
  std::string line;
  test::WithFileSizeLimit(4096, [&] {
    line = ErrorLine([&] {
      Output output(name, false);
      *output.Stream() << std::string(1 << 16, 'x');
    });
  });
  EXPECT_TRUE(IsError(line, "Close", kIo,
                      "Fail to write output file \"" + name + "\""));
  EXPECT_EQ(ReadFile(name), "old");
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"model"});
}

TEST_F(KorvaleIoFileTest, FullDeviceIsAnError) {
  // /dev/full opens but fails every write for lack of space, so even the two header bytes make
  // Close fail.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  EXPECT_TRUE(IsError(ErrorLine([] {
                        Output output("/dev/full", true);
                        output.Close();
                      }),
                      "Close", kIo, "Fail to write output file \"/dev/full\""));
}

// The link survives and the file it names gets the data, so the replacement lands on the target
// and not on the link.
TEST_F(KorvaleIoFileTest, OutputThroughASymlinkRewritesTheLinkedFile) {
  WriteFile(Path("real"), "old");
  ASSERT_EQ(symlink("real", Path("link").c_str()), 0);
  {
    Output output(Path("link"), false);
    *output.Stream() << "new";
  }
  EXPECT_TRUE(std::filesystem::is_symlink(Path("link")));
  EXPECT_EQ(ReadFile(Path("real")), "new");
  EXPECT_EQ(DirEntries(), (std::vector<std::string>{"link", "real"}));
}

// A link to a file that does not exist yet is followed as the shell's ">"
// follows it: the file is created where the link points and the link stays.
TEST_F(KorvaleIoFileTest, OutputThroughADanglingSymlinkCreatesItsTarget) {
  ASSERT_TRUE(std::filesystem::create_directory(Path("sub")));
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link, target
    std::string out;      // the name given to Output
    std::string created;  // the file that must hold the data
  };
  // l4 points to sub/l4b, which points to "new4" relative to sub, so the data lands in sub/new4.
  const Case cases[] = {
      {"relative", {{Path("l1"), "new1"}}, Path("l1"), Path("new1")},
      {"absolute", {{Path("l2"), Path("sub/new2")}}, Path("l2"),
       Path("sub/new2")},
      {"relative to the link's folder", {{Path("sub/l3"), "../new3"}},
       Path("sub/l3"), Path("new3")},
      {"chain of links",
       {{Path("l4"), "sub/l4b"}, {Path("sub/l4b"), "new4"}}, Path("l4"),
       Path("sub/new4")},
  };
  for (const Case& c : cases) {
    for (const auto& link : c.links) {
      ASSERT_EQ(symlink(link.second.c_str(), link.first.c_str()), 0) << c.name;
    }
    {
      Output output(c.out, false);
      *output.Stream() << "new";
    }
    EXPECT_EQ(ReadFile(c.created), "new") << c.name;
    for (const auto& link : c.links) {
      EXPECT_EQ(std::filesystem::read_symlink(link.first).string(),
                link.second)
          << c.name;
    }
  }
  // new2 and new4 sit in sub, so the top folder holds the links, new1, new3 and sub.
  EXPECT_EQ(DirEntries(), (std::vector<std::string>{"l1", "l2", "l4", "new1",
                                                     "new3", "sub"}));

  // Where the shell's ">" fails, so does Output, and nothing is created.
  ASSERT_EQ(symlink("loop", Path("loop").c_str()), 0);
  // "loop" names itself and "nowhere" points into a folder that does not exist; both must give the
  // open ERROR and stay links.
  ASSERT_EQ(symlink("no-such-dir/x", Path("nowhere").c_str()), 0);
  for (const std::string& name : {Path("loop"), Path("nowhere")}) {
    EXPECT_TRUE(IsError(ErrorLine([&] { Output output(name, true); }),
                        "Output", kIo,
                        "Fail to open output file \"" + name + "\""));
    EXPECT_TRUE(std::filesystem::is_symlink(name)) << name;
  }
  EXPECT_EQ(DirEntries(),
            (std::vector<std::string>{"l1", "l2", "l4", "loop", "new1", "new3",
                                      "nowhere", "sub"}));
}

// Anything but a regular file is written directly, under the name given:
// a FIFO, a link to one, and a pipe named through /proc/self/fd, whose link
// text ("pipe:[N]") is no path, also behind another link.
TEST_F(KorvaleIoFileTest, OutputWritesPipesAndFifosDirectly) {
  // What binary Output writes: the header, then the token.
  const std::string expected = Bytes({0x00, 0x42}) + "<Model> ";
  const auto write = [](const std::string& name) {
    Output output(name, true);
    *output.Stream() << "<Model> ";
    output.Close();
  };
  // Everything read here is written by this process: the reading ends are
  // opened first and never wait, and the bytes fit the pipe's buffer.
  const auto drain = [](int fd) {
    std::string bytes;
    char buffer[256];
    ssize_t n;
    // On the non-blocking end, read returns -1 once the pipe is empty, which ends the loop just as
    // 0 would.
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
      bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
  };
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("fifo", Path("fifo-link").c_str()), 0);
  // The FIFO's reading end is opened first, so a later open for writing finds a reader instead of
  // waiting for one.
  const int fifo = open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fifo, 0);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
  // A /proc/self/fd name for the pipe's write end; its link text is no path, so the name itself
  // must be opened.
  const std::string by_fd = "/proc/self/fd/" + std::to_string(ends[1]);
  ASSERT_EQ(symlink(by_fd.c_str(), Path("pipe-link").c_str()), 0);
  const std::pair<std::string, int> cases[] = {
      {Path("fifo"), fifo},
      {Path("fifo-link"), fifo},
      {by_fd, ends[0]},
      {Path("pipe-link"), ends[0]},
  };
  for (const auto& c : cases) {
    write(c.first);
    EXPECT_EQ(drain(c.second), expected) << c.first;
  }
  for (const int fd : {fifo, ends[0], ends[1]}) close(fd);
  struct stat st;
  // lstat shows "fifo" is still a FIFO, so it was written into and not replaced by a regular file.
  ASSERT_EQ(lstat(Path("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(DirEntries(),
            (std::vector<std::string>{"fifo", "fifo-link", "pipe-link"}));
}

// Only what holds nothing to lose is written directly; a block device (a
// filesystem) and a directory are never opened for writing.
TEST(KorvaleIoOutputWayTest, DecidedByTheTypeOfTheFile) {
  // A regular file is replaced; FIFOs, sockets and character devices are written directly; block
  // devices and directories are refused.
  const std::pair<mode_t, OutputWay> cases[] = {
      {S_IFREG, OutputWay::kReplace}, {S_IFIFO, OutputWay::kDirect},
      {S_IFSOCK, OutputWay::kDirect}, {S_IFCHR, OutputWay::kDirect},
      {S_IFBLK, OutputWay::kRefuse},  {S_IFDIR, OutputWay::kRefuse},
  };
  for (const auto& c : cases) {
    // Permission bits play no part.
    EXPECT_EQ(OutputWayOf(c.first | 0644), c.second) << std::oct << c.first;
  }
}

// Output itself refuses a directory and a block device, before it creates
// anything beside them. The block device has no driver behind it, so that
// not even a faulty Output could write to a real one.
TEST_F(KorvaleIoFileTest, OutputRefusesDirectoriesAndBlockDevices) {
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0700), 0);
  std::vector<std::string> names = {Path("dir")};
  // Where mknod is not permitted, only the directory is checked.
  if (mknod(Path("block").c_str(), S_IFBLK | 0600, makedev(0, 0)) == 0) {
    names.push_back(Path("block"));
  }
  for (const std::string& name : names) {
    EXPECT_TRUE(IsError(ErrorLine([&] { Output output(name, true); }),
                        "Output", kIo,
                        "Fail to open output file \"" + name + "\""))
        << name;
  }
  struct stat st;
  EXPECT_TRUE(stat(Path("dir").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  // Nothing was created beside them: the entries are just those the test made.
  EXPECT_EQ(DirEntries().size(), names.size());
  if (names.size() < 2) GTEST_SKIP() << "no block device node could be made";
  EXPECT_TRUE(stat(Path("block").c_str(), &st) == 0 && S_ISBLK(st.st_mode));
}

// A descriptor of a deleted file is a link whose text, "/x (deleted)", names
// no file: the data goes into the file behind the descriptor, and no file
// named after the text appears.
TEST_F(KorvaleIoFileTest, OutputThroughTheDescriptorOfADeletedFile) {
  // The file is opened and then unlinked, so only the descriptor still reaches it.
  WriteFile(Path("gone"), "old");
  const int fd = open(Path("gone").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(unlink(Path("gone").c_str()), 0);
  {
    Output output("/proc/self/fd/" + std::to_string(fd), true);
    *output.Stream() << "<Model> ";
  }
  char bytes[64];
  // pread reads from offset 0 without depending on the descriptor's own position.
  const ssize_t n = pread(fd, bytes, sizeof(bytes), 0);
  close(fd);
  EXPECT_EQ(std::string(bytes, n > 0 ? static_cast<size_t>(n) : 0),
            Bytes({0x00, 0x42}) + "<Model> ");
  EXPECT_TRUE(DirEntries().empty());
}

// A failed system call's errno travels in the ERROR's exception, so that a
// caller can tell why; the text stays the same, and an ERROR that no system
// call caused carries none.
TEST_F(KorvaleIoFileTest, FailuresCarryTheSystemsReason) {
  struct Case {
    const char* name;
    std::function<void()> run;
    std::string func;
    std::string text;
    // The errno that SystemError must return, or 0 where no system call failed.
    int system_error;
  };
  const std::string nowhere = Path("no-such-dir/out");
  const std::string model = Path("model");
  std::vector<Case> cases = {
      {"empty name", [] { Output output("", true); }, "Output",
       "Fail to open output file \"\"", ENOENT},
      {"no folder", [&] { Output output(nowhere, true); }, "Output",
       "Fail to open output file \"" + nowhere + "\"", ENOENT},
      {"full device",
       [] {
         Output output("/dev/full", true);
         output.Close();
       },
       "Close", "Fail to write output file \"/dev/full\"", ENOSPC},
      {"file-size limit",
       [&] {
         test::WithFileSizeLimit(4096, [&] {
           Output output(model, false);
           *output.Stream() << std::string(1 << 16, 'x');
           output.Close();
         });
       },
       "Close", "Fail to write output file \"" + model + "\"", EFBIG},
      {"stream failed by its writer",
       [&] {
         Output output(model, true);
         output.Stream()->setstate(std::ios::badbit);
         output.Close();
       },
       "Close", "Fail to write output file \"" + model + "\"", 0},
  };
  // Where permissions hold: a file its user may not write is kept, though
  // the folder would let a new one take its place.
  const std::string kept = Path("kept");
  // Root bypasses the file's mode bits, so the permission case runs only for other users.
  if (geteuid() != 0) {
    cases.push_back({"file not to be written",
                     [&] {
                       WriteFile(kept, "old");
                       chmod(kept.c_str(), 0444);
                       Output output(kept, true);
                     },
                     "Output", "Fail to open output file \"" + kept + "\"",
                     EACCES});
  }
  for (const Case& c : cases) {
    std::string line;
    // -1 marks that no KorvaleError was caught; no case expects it, so a missing throw fails.
    int system_error = -1;
    testing::internal::CaptureStderr();
    try {
      c.run();
    } catch (const KorvaleError& e) {
      // Only the first line of the exception's text is compared, the part IsError understands.
      line = e.Text().substr(0, e.Text().find('\n'));
      system_error = e.SystemError();
    }
    // The printed copy is discarded; here the text is taken from the exception.
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(IsError(line, c.func, kIo, c.text)) << c.name << ": " << line;
    EXPECT_EQ(system_error, c.system_error) << c.name;
  }
  if (geteuid() != 0) {
    EXPECT_EQ(ReadFile(kept), "old");
    EXPECT_EQ(DirEntries(), std::vector<std::string>{"kept"});
  } else {
    // As root no case leaves any entry, since the permission case was not run.
    EXPECT_EQ(DirEntries(), std::vector<std::string>{});
  }
}

// A name as long as the folder takes is written, new or replaced: the
// temporary name beside it, which starts with OutputTempPrefix, is cut to
// fit. While the write goes on, that file is the folder's one other entry.
TEST_F(KorvaleIoFileTest, OutputTakesEveryNameTheFolderTakes) {
  // _PC_NAME_MAX is the longest single name the folder's filesystem accepts.
  const long limit = pathconf(dir_.c_str(), _PC_NAME_MAX);
  ASSERT_GT(limit, 64);
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0700), 0);
  const std::string pid = std::to_string(getpid());
  // The temporary prefix is the target name followed by ".tmp", the process id and a dash.
  EXPECT_EQ(OutputTempPrefix(Path("m")), Path("m.tmp" + pid + "-"));
  // A name of two-byte characters is cut between them.
  std::string wide;
  while (static_cast<long>(wide.size()) + 2 <= limit) wide += "\xC3\xA9";
  // For a name made of two-byte UTF-8 characters, the cut keeps an even number of bytes, so no
  // character is split.
  const std::string cut = OutputTempPrefix(Path(wide));
  const size_t kept_bytes = cut.size() - Path("").size() -
                            (".tmp" + pid + "-").size();
  EXPECT_EQ(kept_bytes % 2, 0u) << cut;
  EXPECT_LT(kept_bytes, wide.size());
  // The lengths run up to exactly the limit, where the prefix must have been shortened to fit.
  for (const long length : {limit - 40, limit - 1, limit}) {
    const std::string name(static_cast<size_t>(length), 'n');
    // Plain, and through a link in another folder.
    const std::pair<std::string, std::string> ways[] = {
        {Path(name), Path(name)}, {Path("link"), Path("sub/" + name)}};
    ASSERT_EQ(symlink(("sub/" + name).c_str(), Path("link").c_str()), 0);
    for (const auto& way : ways) {
      const std::string prefix = OutputTempPrefix(way.first);
      const std::string folder = way.second.substr(0, way.second.rfind('/'));
      // The prefix must lie in the folder of the final target, so through the link it is in sub
      // and not beside the link.
      ASSERT_EQ(prefix.compare(0, folder.size() + 1, folder + "/"), 0)
          << prefix;
      // The prefix's own name plus 20 more characters must still fit the limit, leaving room for
      // what is added after the prefix.
      EXPECT_LE(static_cast<long>(prefix.size() - folder.size() - 1) + 20,
                limit);
      // Writing twice covers both creating the file and replacing it.
      for (const std::string content : {"first", "second"}) {
        {
          Output output(way.first, false);
          *output.Stream() << content;
          std::vector<std::string> others;
          // While the Output is open, apart from the target, the link and sub, the folder holds
          // exactly one entry, named from the prefix.
          for (const auto& e : std::filesystem::directory_iterator(folder)) {
            const std::string path = e.path().string();
            if (path != way.second && path != Path("link") &&
                path != Path("sub")) {
              others.push_back(path);
            }
          }
          ASSERT_EQ(others.size(), 1u) << length;
          EXPECT_EQ(others[0].compare(0, prefix.size(), prefix), 0)
              << others[0];
        }
        EXPECT_EQ(ReadFile(way.second), content) << length;
      }
      std::filesystem::remove(way.second);
    }
    std::filesystem::remove(Path("link"));
  }
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"sub"});
}

// Descriptor 1 counts as standard output under /dev/stdout, /dev/fd/1, /proc/self/fd/1, this
// process's /proc/<pid>/fd/1 and a link to /dev/stdout. Descriptor 2, another process's descriptor
// 1, a regular file, /dev/null and the empty name do not.
TEST(KorvaleIoStandardOutputTest, NamesThroughTheFolderOfOwnDescriptors) {
  const std::string own = "/proc/" + std::to_string(getpid()) + "/fd/1";
  const std::string link = test::UniqueTempPath("korvale-io", "stdout-link");
  const std::string file = test::UniqueTempPath("korvale-io", "1");
  ASSERT_EQ(symlink("/dev/stdout", link.c_str()), 0);
  // An empty regular file, so that case is checked against a file that exists.
  std::ofstream(file) << "";
  const std::pair<std::string, bool> cases[] = {
      {"/dev/stdout", true}, {"/dev/fd/1", true},  {"/proc/self/fd/1", true},
      {own, true},           {link, true},         {"/dev/fd/2", false},
      {"/dev/stderr", false}, {"/proc/1/fd/1", getpid() == 1},
      {file, false},         {"/dev/null", false}, {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NamesStandardOutput(c.first), c.second) << c.first;
  }
  unlink(link.c_str());
  unlink(file.c_str());
}

// Standard output as the shell opened it: a file it emptied gets exactly the
// bytes, a file it appends to keeps what it held, and what the process
// writes after them, as the rest of a grouped redirection does, follows.
TEST_F(KorvaleIoFileTest, StandardOutputIsWrittenAsTheShellOpenedIt) {
  const std::string written = Bytes({0x00, 0x42}) + "<Model> ";
  struct Case {
    std::string name;
    int flags;  // how the shell opened the file
    std::string before;
  };
  const Case cases[] = {
      {"/dev/stdout", O_WRONLY | O_TRUNC, "old "},
      {"/dev/fd/1", O_WRONLY | O_APPEND, "old "},
      {"/proc/self/fd/1", O_WRONLY | O_APPEND, ""},
  };
  for (const Case& c : cases) {
    const std::string file = Path("redirected");
    WriteFile(file, c.before);
    // Pending standard output is flushed before descriptor 1 is swapped, so none of it lands in
    // the test file.
    std::cout.flush();
    std::fflush(stdout);
    // The real descriptor 1 is saved and restored after the case, so gtest's own output goes back
    // where it was.
    const int saved = dup(1);
    const int fd = open(file.c_str(), c.flags);
    ASSERT_GE(fd, 0);
    ASSERT_GE(saved, 0);
    dup2(fd, 1);
    close(fd);
    const std::string line = test::FirstErrorLine([&] {
      Output output(c.name, true);
      *output.Stream() << "<Model> ";
      output.Close();
    });
    // "DONE" written through descriptor 1 after Close shows the descriptor is still open and
    // positioned after Output's bytes.
    const ssize_t n = write(1, "DONE", 4);
    dup2(saved, 1);
    close(saved);
    // An empty first error line means the Output raised no ERROR.
    EXPECT_EQ(line, "") << c.name;
    EXPECT_EQ(n, 4);
    // Truncation drops the old content; append keeps it in front of the new bytes.
    const std::string kept = c.flags & O_APPEND ? c.before : "";
    EXPECT_EQ(ReadFile(file), kept + written + "DONE") << c.name;
    // No temporary file or replacement appeared beside the redirected file.
    EXPECT_EQ(DirEntries(), std::vector<std::string>{"redirected"});
  }
}

// By lines, each line is kept with its surrounding blanks trimmed, the empty one included; by
// words, any white space splits and empty pieces are dropped. Both replace the vector's earlier
// content.
TEST(KorvaleIoStringVectorTest, ReadsLinesAndWords) {
  const std::string text = "a b \n\n c";
  std::istringstream by_lines(text);
  std::vector<std::string> strings = {"stale"};
  ReadStringVectorByLines(false, &strings, &by_lines);
  EXPECT_EQ(strings, (std::vector<std::string>{"a b", "", "c"}));
  std::istringstream by_words(text + "\n\td\n");
  ReadStringVector(false, &strings, &by_words);
  EXPECT_EQ(strings, (std::vector<std::string>{"a", "b", "c", "d"}));

  std::istringstream is(text);
  // Both functions refuse binary mode with the same text, though the function names in the lines
  // differ.
  EXPECT_TRUE(
      IsError(ErrorLine([&] { ReadStringVectorByLines(true, &strings, &is); }),
              "ReadStringVectorByLines", kIo,
              "ReadStringVector: binary mode has not been implemented."));
  EXPECT_TRUE(
      IsError(ErrorLine([&] { ReadStringVector(true, &strings, &is); }),
              "ReadStringVector", kIo,
              "ReadStringVector: binary mode has not been implemented."));
}

}  // namespace
}  // namespace korvale
