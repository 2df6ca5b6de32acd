/*
 * Checks the korvale logging, error-raising and string helpers by capturing stderr and comparing
 * exact text. A KorvaleLogMsg writes its line once the object goes out of scope, so every message
 * here is a temporary or sits in its own block. ERROR messages print that line and then throw an
 * exception whose text starts with the same line and a stack-trace header. Most tests run case
 * tables, and every CaptureStderr is paired with a GetCapturedStderr before the next capture
 * starts.
 */
#include "utils/korvale-utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvale {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// ---------------------------------------------------------------------------
// Message lines

struct HeadCase {
  // Kept as a plain int so that out-of-range values such as 7 and -1 can be cast to
  // KorvaleLogType; those print only the bare text.
  int severity;
  // Appears in the head only for kLogVerbose, as VLOG[2].
  int verbose;
  // Only the part from the last '/' on is printed, with the slash kept: "a/b/c-file.cc" gives
  // "/c-file.cc", while "plain.cc" is printed whole.
  const char* file;
  const char* expected;
};

TEST(KorvaleLogMsgTest, LineHeadPerSeverityAndFile) {
  const HeadCase cases[] = {
      {kLogWarning, 0, "a/b/c-file.cc", "WARNING (Fn():/c-file.cc:12) text\n"},
      {kLogWarning, 0, "plain.cc", "WARNING (Fn():plain.cc:12) text\n"},
      {kLogInfo, 0, "/x.cc", "LOG (Fn():/x.cc:12) text\n"},
      {kLogVerbose, 2, "d/x.cc", "VLOG[2] (Fn():/x.cc:12) text\n"},
      {7, 0, "d/x.cc", "text\n"},
      {-1, 0, "d/x.cc", "text\n"},
  };
  for (const HeadCase& c : cases) {
    CaptureStderr();
    {
      // The enclosing block destroys the message before the capture is read, and the line is
      // written only at that point.
      const KorvaleLogType severity = static_cast<KorvaleLogType>(c.severity);
      KorvaleLogMsg(12, c.file, "Fn", severity, c.verbose).Stream() << "text";
    }
    EXPECT_EQ(GetCapturedStderr(), c.expected) << c.severity;
  }
}

// 0.5f prints as "0.5" and 'z' prints as the character itself, not its code.
TEST(KorvaleLogMsgTest, StreamTakesNumbersInDefaultFormat) {
  CaptureStderr();
  KorvaleLogMsg(1, "f.cc", "F", kLogWarning, 0).Stream()
      << "n=" << 42 << " x=" << 0.5f << " c=" << 'z';
  EXPECT_EQ(GetCapturedStderr(), "WARNING (F():f.cc:1) n=42 x=0.5 c=z\n");
}

// The stack frames after the header vary from run to run, so only the exception text's prefix is
// compared.
TEST(KorvaleLogMsgTest, ErrorPrintsThenRaisesWithStackTrace) {
  CaptureStderr();
  std::string what;
  try {
    KorvaleLogMsg(7, "dir/site.cc", "Site", kLogError, 0).Stream() << "bad";
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  EXPECT_EQ(GetCapturedStderr(), "ERROR (Site():/site.cc:7) bad\n");
  const std::string head = "ERROR (Site():/site.cc:7) bad\n\n[stack trace: ]\n";
  // Guards the substr below, so a short text fails cleanly instead of being compared against a cut
  // prefix.
  ASSERT_GE(what.size(), head.size());
  EXPECT_EQ(what.substr(0, head.size()), head);
}

TEST(KorvaleLogMsgTest, ErrorTextKeepsEveryByteOfTheMessage) {
  CaptureStderr();
  // The explicit length keeps the embedded NUL and the 0xff byte, giving a 9-byte string that a
  // C-string constructor would cut at the NUL.
  const std::string reported("0.5\0junk\xff", 9);
  std::string text;
  try {
    KorvaleLogMsg(3, "f.cc", "F", kLogError, 0).Stream() << reported;
  } catch (const KorvaleError& e) {
    text = e.Text();
  }
  // The result is dropped; the call only ends the capture so the next test starts clean.
  GetCapturedStderr();
  const std::string head =
      "ERROR (F():f.cc:3) " + reported + "\n\n[stack trace: ]\n";
  ASSERT_GE(text.size(), head.size());
  EXPECT_EQ(text.substr(0, head.size()), head);
}

TEST(KorvaleLogMsgTest, MacroNamesTheSiteFunction) {
  CaptureStderr();
  try {
    KORVALE_ERR << "boom " << 3;
  } catch (const std::runtime_error&) {
  }
  const std::string line = GetCapturedStderr();
  // rfind with a start of 0 is a prefix test. The line number is left out because it depends on
  // where the macro sits in this file.
  EXPECT_EQ(line.rfind("ERROR (TestBody():/korvale-utils-test.cc:", 0), 0u)
      << line;
  EXPECT_NE(line.find(") boom 3\n"), std::string::npos) << line;
}

struct RaisesInDestructor {
  ~RaisesInDestructor() {
    // An ERROR while another exception unwinds prints but must not raise.
    KorvaleLogMsg(1, "f.cc", "Dtor", kLogError, 0).Stream() << "during unwind";
  }
};

// If the destructor threw while the logic_error was unwinding, std::terminate would end the
// process; here the first exception must still reach its handler.
TEST(KorvaleLogMsgTest, ErrorDuringUnwindingDoesNotEndTheProcess) {
  CaptureStderr();
  bool caught = false;
  try {
    RaisesInDestructor guard;
    throw std::logic_error("first");
  } catch (const std::logic_error& e) {
    caught = std::string(e.what()) == "first";
  }
  EXPECT_TRUE(caught);
  EXPECT_EQ(GetCapturedStderr(), "ERROR (Dtor():f.cc:1) during unwind\n");
}

// Assert lines put ": " after the closing parenthesis, unlike log lines, which use a single space.
TEST(KorvaleAssertFailureTest, LineUsesColonAfterLocation) {
  CaptureStderr();
  std::string what;
  try {
    KorvaleAssertFailure(9, "src/a.cc", "Check", "x > 0");
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  EXPECT_EQ(GetCapturedStderr(), "ASSERT_FAILURE (Check():/a.cc:9): x > 0\n");
  EXPECT_EQ(what.rfind("ASSERT_FAILURE (Check():/a.cc:9): x > 0\n\n[stack "
                       "trace: ]\n",
                       0),
            0u);
}

// Builds fake frame names f1 to fn.
std::vector<std::string> Frames(int n) {
  std::vector<std::string> frames;
  for (int i = 1; i <= n; ++i) frames.push_back("f" + std::to_string(i));
  return frames;
}

// Builds the expected frame lines for f<first> through f<last>, one per line, inclusive.
std::string Lines(int first, int last) {
  std::string out;
  for (int i = first; i <= last; ++i) out += "f" + std::to_string(i) + "\n";
  return out;
}

// With a limit of 50, up to 10 frames print whole. Beyond that the output shows the first 5, three
// dot lines and the last 5; for example, 11 frames drop only f6. At exactly 50 frames, a second
// dot block follows the tail.
TEST(StackTraceTest, CutRules) {
  const std::string head = "\n[stack trace: ]\n";
  const std::string dots = ".\n.\n.\n";
  struct Case {
    int frames;
    std::string expected;
  };
  const Case cases[] = {
      {0, head},
      {10, head + Lines(1, 10)},
      {11, head + Lines(1, 5) + dots + Lines(7, 11)},
      {49, head + Lines(1, 5) + dots + Lines(45, 49)},
      {50, head + Lines(1, 5) + dots + Lines(46, 50) + dots},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatStackTrace(Frames(c.frames), 50), c.expected) << c.frames;
  }
}

// A real trace differs by build and call site, so the test only requires the header and at least
// one byte after it.
TEST(StackTraceTest, RealTraceHasHeaderAndFrames) {
  const std::string trace = GetStackTrace();
  EXPECT_EQ(trace.rfind("\n[stack trace: ]\n", 0), 0u);
  EXPECT_GT(trace.size(), std::string("\n[stack trace: ]\n").size());
}

// ---------------------------------------------------------------------------
// Constants, trimming, splitting, filtering

TEST(StringConstantsTest, Values) {
  EXPECT_EQ(global_korvale_whitespace_set, std::string(" \t\n\r\f\v"));
  EXPECT_EQ(global_korvale_string_delimiter, ",");
  ASSERT_EQ(global_korvale_offset_delimiter.size(), 1u);
  // Compared by element because the delimiter is a single NUL character.
  EXPECT_EQ(global_korvale_offset_delimiter[0], '\0');
  EXPECT_EQ(global_korvale_verbose_level, 0);
}

TEST(TrimTest, Cases) {
  struct Case {
    std::string in, left, right, both;
  };
  const std::string nul(1, '\0');
  // Only the six ASCII whitespace characters are trimmed; NUL and the byte 0xa0 stay on both
  // sides.
  const Case cases[] = {
      {" \t\n\r\f\v", "", "", ""},
      {"", "", "", ""},
      {"  a b \n", "a b \n", "  a b", "a b"},
      {nul + " x " + nul, nul + " x " + nul, nul + " x " + nul,
       nul + " x " + nul},
      {"\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0"},
  };
  for (const Case& c : cases) {
    std::string l = c.in, r = c.in, b = c.in;
    TrimLeft(&l);
    TrimRight(&r);
    Trim(&b);
    EXPECT_EQ(l, c.left);
    EXPECT_EQ(r, c.right);
    EXPECT_EQ(b, c.both);
  }
}

TEST(SplitStringToVectorTest, Cases) {
  struct Case {
    std::string text, delim;
    std::vector<std::string> fields;
  };
  // Empty fields are dropped and fields are not trimmed. Each character of the delimiter string
  // splits on its own, and an empty delimiter returns the whole text as one field.
  const Case cases[] = {
      {",a,,b,", ",", {"a", "b"}},
      {",,,", ",", {}},
      {"", ",", {}},
      {"a b\tc\nd", global_korvale_whitespace_set, {"a", "b", "c", "d"}},
      {" a , b ", ",", {" a ", " b "}},
      {"a,b", "", {"a,b"}},
      {"a;b,c", ";,", {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    // The preloaded "stale" entry shows that the output vector is replaced, not appended to.
    std::vector<std::string> out = {"stale"};
    SplitStringToVector(c.text, c.delim, &out);
    EXPECT_EQ(out, c.fields) << c.text;
    out = {"stale"};
    // The same cases run again through the const char* overload.
    SplitStringToVector(c.text, c.delim.c_str(), &out);
    EXPECT_EQ(out, c.fields) << c.text;
  }
}

TEST(SplitStringToNumbersTest, FloatsAndIntegers) {
  std::vector<float> floats;
  // The empty field between the commas is skipped, and the spaces around " 1e-3" are accepted.
  SplitStringToFloats("0.5, 1e-3,,-2", ",", &floats);
  EXPECT_EQ(floats, (std::vector<float>{0.5f, 1e-3f, -2.0f}));
  std::vector<int> ints;
  SplitStringToIntegers<int>(" 3,-4 ", ",", &ints);
  EXPECT_EQ(ints, (std::vector<int>{3, -4}));
}

TEST(SplitStringToNumbersTest, FailureKeepsLengthAndZerosAfter) {
  std::vector<float> floats;
  // The vector keeps its full length of three: "1" was parsed, and the failed field and every
  // field after it read as zero.
  EXPECT_THROW(SplitStringToFloats("1,x,3", ",", &floats), std::runtime_error);
  EXPECT_EQ(floats, (std::vector<float>{1.0f, 0.0f, 0.0f}));
}

TEST(FilterConfigStringTest, Cases) {
  struct Case {
    bool exclude;
    std::string pattern, in, out;
  };
  // Tokens are split on any whitespace, including newlines, and kept ones are rejoined, each
  // followed by one space. An empty pattern leaves the input untouched, tabs included.
  const Case cases[] = {
      {false, "--detectp", "--detectp.a=1 --vadp.b=2\n--verbose=1",
       "--detectp.a=1 "},
      {true, "--detectp", "--detectp.a=1 --vadp.b=2\n--verbose=1",
       "--vadp.b=2 --verbose=1 "},
      {false, "", "  --x=1\t --y ", "  --x=1\t --y "},
      {false, "--none", "--a=1 --b", ""},
      {false, "--a", "", ""},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    FilterConfigString(c.exclude, c.pattern, &s);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

// The slash before the name is kept, so "dir/" gives "/".
TEST(BasenameTest, Cases) {
  EXPECT_EQ(Basename("file.cc"), "file.cc");
  EXPECT_EQ(Basename("../utils/korvale-utils.h"), "/korvale-utils.h");
  EXPECT_EQ(Basename("dir/"), "/");
  EXPECT_EQ(Basename(""), "");
}

// Printable characters are quoted; others print their value as a signed char, so 255 shows as -1.
TEST(CharToStringTest, Cases) {
  EXPECT_EQ(CharToString('x'), "'x'");
  EXPECT_EQ(CharToString(' '), "' '");
  EXPECT_EQ(CharToString('\n'), "[character 10]");
  EXPECT_EQ(CharToString(static_cast<char>(255)), "[character -1]");
  EXPECT_EQ(CharToString('\0'), "[character 0]");
}

TEST(KorvaleMemalignTest, AlignmentAndFailure) {
  void* p = KorvaleMemalign(16, 100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  KorvaleMemalignFree(p);
  EXPECT_EQ(KorvaleMemalign(3, 16), nullptr);  // not a power of two
  // Freeing a null pointer must be accepted without failing.
  KorvaleMemalignFree(nullptr);
}

// ---------------------------------------------------------------------------
// Conversions

TEST(ConvertStringToBooleanTest, Cases) {
  // Surrounding whitespace is trimmed, and only "true", "1", "false" and "0" are accepted.
  EXPECT_TRUE(ConvertStringToBoolean(" true\t"));
  EXPECT_TRUE(ConvertStringToBoolean("1"));
  EXPECT_FALSE(ConvertStringToBoolean("false"));
  EXPECT_FALSE(ConvertStringToBoolean(" 0 "));
  // The match is case-sensitive, and empty text is rejected rather than read as false.
  for (const char* bad : {"True", "yes", "", " 2 "}) {
    CaptureStderr();
    std::string what;
    try {
      ConvertStringToBoolean(bad);
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    // The error message names the trimmed value, so the expected tail is built from it.
    std::string trimmed = bad;
    Trim(&trimmed);
    const std::string err = GetCapturedStderr();
    const std::string tail =
        ") ConvertStringToBoolean: Bad value for boolean type: " + trimmed +
        "\n";
    EXPECT_EQ(err.rfind("ERROR (ConvertStringToBoolean():/korvale-utils.cc:",
                        0),
              0u)
        << err;
    ASSERT_GE(err.size(), tail.size());
    EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
    EXPECT_FALSE(what.empty()) << bad;
  }
}

template <typename T>
struct NumberCase {
  const char* text;
  T value;
};

TEST(ConvertStringToIntegerOrFloatTest, Int) {
  // Empty, blank and lone-sign text give 0, not an error. Out-of-range values clamp: "2147483648"
  // gives INT_MAX.
  const NumberCase<int> cases[] = {
      {" 42 ", 42},       {"-7", -7},
      {"+5", 5},          {"", 0},
      {"  ", 0},          {"-", 0},
      {"2147483648", std::numeric_limits<int>::max()},
      {"-2147483649", std::numeric_limits<int>::min()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConvertStringToIntegerOrFloat<int>(c.text), c.value) << c.text;
  }
}

TEST(ConvertStringToIntegerOrFloatTest, Unsigned) {
  // "-1" and overflowing text both clamp to the type's maximum, 4294967295.
  EXPECT_EQ(ConvertStringToIntegerOrFloat<unsigned int>("-1"), 4294967295u);
  EXPECT_EQ(ConvertStringToIntegerOrFloat<unsigned int>("4294967296"),
            4294967295u);
  EXPECT_EQ(ConvertStringToIntegerOrFloat<unsigned long>("-1"),
            std::numeric_limits<unsigned long>::max());
  EXPECT_EQ(ConvertStringToIntegerOrFloat<unsigned long>("1024"), 1024ul);
}

TEST(ConvertStringToIntegerOrFloatTest, Float) {
  // Magnitudes beyond float's range clamp to plus or minus the float maximum rather than to
  // infinity.
  const NumberCase<float> cases[] = {
      {"1e-3", 1e-3f},
      {" -2.5 ", -2.5f},
      {"3", 3.0f},
      {".5", 0.5f},
      {"1E2", 100.0f},
      {"", 0.0f},
      {" \t", 0.0f},
      {"-", 0.0f},
      {"1e40", std::numeric_limits<float>::max()},
      {"-1e40", -std::numeric_limits<float>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConvertStringToIntegerOrFloat<float>(c.text), c.value) << c.text;
  }
}

TEST(ConvertStringToIntegerOrFloatTest, PartialTextIsAnErrorNamingTheArgument) {
  struct Case {
    const char* text;
    bool is_float;
  };
  // The last ones are read to their end but hold no number.
  const Case cases[] = {{" 42abc ", false}, {"1.5", false}, {"0x10", false},
                        {"inf", true},      {"nan", true},  {"0x10", true},
                        {"1,5", true},      {"4 2", false}, {"0.2e", true},
                        {" 1e+ ", true},    {".", true},    {"-.", true}};
  // Each case must raise and print an error from the header, naming the text exactly as given.
  for (const Case& c : cases) {
    CaptureStderr();
    bool raised = false;
    try {
      if (c.is_float) {
        ConvertStringToIntegerOrFloat<float>(c.text);
      } else {
        ConvertStringToIntegerOrFloat<int>(c.text);
      }
    } catch (const std::runtime_error&) {
      raised = true;
    }
    const std::string err = GetCapturedStderr();
    EXPECT_TRUE(raised) << c.text;
    EXPECT_EQ(err.rfind("ERROR (ConvertStringToIntegerOrFloat():/"
                        "korvale-utils.h:",
                        0),
              0u)
        << err;
    // Built from c.text untrimmed, so " 42abc " must appear with its spaces.
    const std::string tail =
        ") ConvertStringToIntegerOrFloat: only part of the string can be "
        "converted to float or integer: " +
        std::string(c.text) + "\n";
    ASSERT_GE(err.size(), tail.size());
    EXPECT_EQ(err.substr(err.size() - tail.size()), tail) << c.text;
  }
}

}  // namespace
}  // namespace korvale
