/*
 * Tests the option parser: name normalisation, item validation and splitting, registration and
 * removal of bound variables, help-line text, and the readers for configuration strings,
 * configuration files and command lines. Each case runs an operation inside ErrorLineOf, which
 * turns a thrown ERROR into its first message line. ExpectErrorLine then checks that line's
 * function, source file and text against an ExpectedError. A Record bound under the empty prefix
 * is compared with a default Record changed by the case's Edit, so each table row states only the
 * fields its input should alter. Fixture tests zero the process-wide verbosity level first and
 * restore it afterwards, because --verbose writes to it.
 */
#include "utils/korvale-options.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/korvale-utils.h"

namespace korvale {
namespace {

using namespace std::string_literals;

// Source file part of the location in messages raised by the options module itself;
// ExpectErrorLine compares it with the text between the function name and the line number.
const char kOptionsFile[] = "/korvale-options.cc";
// Tail of every Invalid option message; the tables build the expected text by appending it.
const char kSupported[] =
    "; supported format is --option=value, or --option for boolean types.";

// An ERROR expected from an operation. An empty `func` means none; an empty
// `file` accepts any source file (messages raised by other modules).
struct ExpectedError {
  std::string func;
  std::string file;
  std::string text;
};

// An empty func is read by ExpectErrorLine as no ERROR at all.
ExpectedError NoError() { return {}; }
ExpectedError OptionsError(const std::string& func, const std::string& text) {
  return {func, kOptionsFile, text};
}
// For messages from conversion or input helpers the file is left empty, so only the shape of the
// file part is checked.
ExpectedError OtherError(const std::string& func, const std::string& text) {
  return {func, "", text};
}

// The message line of the ERROR that `fn` raised, or "" when it returned.
template <typename Fn>
std::string ErrorLineOf(Fn&& fn) {
  // Only std::runtime_error is caught, so any other exception escapes and fails the test. The
  // message is cut at the first newline, and a message without one comes back whole because find
  // yields npos.
  try {
    fn();
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    return what.substr(0, what.find('\n'));
  }
  return "";
}

// Compares a message line with its expected function and text exactly; only
// the line number is matched by pattern.
void ExpectErrorLine(const std::string& line, const ExpectedError& expected) {
  if (expected.func.empty()) {
    EXPECT_EQ(line, "") << "no ERROR expected";
    return;
  }
  // A line is expected as "ERROR (func():file:number) text"; for example "ERROR
  // (Remove():/korvale-options.cc:57) Option --x has not been registered." gives file
  // "/korvale-options.cc", number "57" and the text after ") ".
  const std::string head = "ERROR (" + expected.func + "():";
  // ASSERT returns from this helper only, so a malformed line skips the later checks while the
  // calling test goes on.
  ASSERT_EQ(line.compare(0, head.size(), head), 0) << line;
  const size_t close = line.find(") ", head.size());
  ASSERT_NE(close, std::string::npos) << line;
  const std::string location = line.substr(head.size(), close - head.size());
  // rfind takes the last colon, so a file part that holds colons still leaves the number as the
  // final field.
  const size_t colon = location.rfind(':');
  ASSERT_NE(colon, std::string::npos) << location;
  const std::string file = location.substr(0, colon);
  const std::string number = location.substr(colon + 1);
  if (expected.file.empty()) {
    // With no file given, the file part must be a single slash followed by a name with no further
    // slash, the same form kOptionsFile has.
    EXPECT_TRUE(file.size() > 1 && file[0] == '/' &&
                file.find('/', 1) == std::string::npos)
        << location;
  } else {
    EXPECT_EQ(file, expected.file);
  }
  EXPECT_TRUE(!number.empty() &&
              number.find_first_not_of("0123456789") == std::string::npos)
      << location;
  // close + 2 skips the ") " separator; the rest must match the expected text exactly, spaces
  // included.
  EXPECT_EQ(line.substr(close + 2), expected.text);
}

// An options record as the stages write them: one field per type, one
// registered with "_" to exercise normalisation.
struct Record {
  // Defaults the Edit functions start from; a row changes only the fields its input should touch.
  bool flag = false;
  int32_t count = 1;
  uint32_t size = 2;
  float scale = 0.5f;
  std::string name = "x";

  // Every field goes under the same prefix; "my_Name" is stored as "my-name", and items must spell
  // it that way.
  void Register(const std::string& prefix, OptionsItf* opts) {
    opts->Register(prefix, "flag", "A flag.", &flag);
    opts->Register(prefix, "count", "A count.", &count);
    opts->Register(prefix, "size", "A size.", &size);
    opts->Register(prefix, "scale", "A scale.", &scale);
    opts->Register(prefix, "my_Name", "A name.", &name);
  }

  // Floats are compared exactly, so a parsed scale must equal the float literal, as 0.25 does.
  bool operator==(const Record& o) const {
    return flag == o.flag && count == o.count && size == o.size &&
           scale == o.scale && name == o.name;
  }
};

// Lets gtest show a Record as its fields in failure messages.
void PrintTo(const Record& r, std::ostream* os) {
  *os << "{flag=" << r.flag << " count=" << r.count << " size=" << r.size
      << " scale=" << r.scale << " name=\"" << r.name << "\"}";
}

using Edit = void (*)(Record*);
// Edit for rows whose record must keep every default.
void Unchanged(Record*) {}

// Builds the expected record: a default Record with the row's edit applied.
Record Edited(Edit edit) {
  Record r;
  edit(&r);
  return r;
}

// KORVALE_TEST_TMP chooses the directory; unset or empty falls back to /tmp, which @D in the file
// cases also expands to.
std::string TempDir() {
  const char* dir = std::getenv("KORVALE_TEST_TMP");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// A file under the test temp directory, removed again at scope exit.
class TempFile {
 public:
  explicit TempFile(const std::string& contents) {
    // Process id plus a per-process counter give each file its own name, so concurrent test
    // processes and several files in one test do not collide.
    static int counter = 0;
    path_ = TempDir() + "/korvale-options-test-" + std::to_string(getpid()) +
            "-" + std::to_string(counter++) + ".conf";
    // Binary mode writes the contents byte for byte, keeping "\r\n" and embedded NUL bytes for the
    // cases that test them.
    std::ofstream os(path_, std::ios::binary);
    os << contents;
    os.close();
    // A write failure is reported but not thrown; the test goes on.
    EXPECT_TRUE(os.good()) << path_;
  }
  // The result of std::remove is ignored, so a file that was never created raises nothing here.
  ~TempFile() { std::remove(path_.c_str()); }
  // Copying is disabled so one object alone owns and removes the path.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReplaceAll(std::string s, const std::string& from,
                       const std::string& to) {
  // After each replacement the search resumes past the inserted text, so a replacement containing
  // `from` is not replaced again; replacing "@0" in "@0x@0" touches exactly two places.
  for (size_t pos = s.find(from); pos != std::string::npos;
       pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// Keeps the process-wide verbosity level out of the other tests' way.
class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The saved level goes back in TearDown, so a case that sets --verbose does not leak into
    // later tests.
    saved_verbose_ = global_korvale_verbose_level;
    // Starting from zero lets cases expect 0 when no --verbose item was applied.
    global_korvale_verbose_level = 0;
  }
  void TearDown() override { global_korvale_verbose_level = saved_verbose_; }

 private:
  int32_t saved_verbose_ = 0;
};

// Gives each parameterized suite the verbosity fixture plus its own case type through GetParam.
template <typename Case>
class OptionsCaseTest : public OptionsTest,
                        public ::testing::WithParamInterface<Case> {};

template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.label;
}

// Case tables print as their labels, which keeps test names readable.
#define KORVALE_PRINT_LABEL(Case) \
  void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

// ---------------------------------------------------------------------------
// Names and items

TEST(NormalizeOptionNameTest, LowersAndTurnsUnderscoresIntoHyphens) {
  // An empty usage string; this test uses only the normalising helper.
  const ParseOptions po("");
  // Only ASCII letters are lowered and only '_' becomes '-'; dots, digits and hyphens pass
  // through, bytes above ASCII stay as they are, and an empty name stays empty.
  const struct {
    std::string in, out;
  } cases[] = {
      {"frame_Length", "frame-length"},
      {"Detectp.Framer.FRAME_LENGTH", "detectp.framer.frame-length"},
      {"already-normal", "already-normal"},
      {"__9x_", "--9x-"},
      {"caf\xC3\x89", "caf\xC3\x89"},  // bytes without a lower-case form
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(po.NormalizeOptionName(c.in), c.out);
}

TEST(IsValidOptionTest, FollowsTheItemRules) {
  ParseOptions po("");
  Record r;
  // Binds flag, count, size, scale and my-name under the empty prefix, so their keys hold no dot.
  r.Register("", &po);
  bool fast = false;
  // Stored as "fast-mode", which the rows below probe with three spellings.
  po.Register("", "Fast_Mode", "", &fast);
  // A bare item must name a registered bool or --help exactly; an item with a value is checked
  // only for form: a leading "--", exactly one '=', a non-empty value and no whitespace.
  const struct {
    std::string item;
    bool valid;
  } cases[] = {
      {"--flag", true},
      {"--fast-mode", true},
      {"--Fast_Mode", false},  // bare names are looked up as written
      {"--fast_mode", false},
      {"--help", true},
      {"--count", false},  // only a bool stands without a value
      {"--verbose", false},
      {"--config", false},
      {"--nosuch", false},
      {"--nosuch=1", true},  // names with a value are not looked up here
      {"--Count=1", true},
      {"--=1", true},
      {"--count=", false},
      {"--count=1=2", false},
      {"--count==", false},
      {"--my-name=a,b#c", true},
      {"--count =1", false},
      {"--my-name=a\tb", false},
      {"--my-name=a\nb", false},
      {"--my-name=a\vb", false},
      {"--flag\r", false},
      {"-count=1", false},
      {"count=1", false},
      {"--", false},
      {"-", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(po.IsValidOption(c.item), c.valid) << "item: " << c.item;
  }
}

TEST(ParseOneOptionTest, SplitsAtTheFirstEquals) {
  const ParseOptions po("");
  // The name is what lies between "--" and the first '=', the value the rest; a bare item gives an
  // empty value. The last row joins two literals before the s suffix applies, giving four bytes
  // with a NUL that must survive the split.
  const struct {
    std::string item, name, value;
  } cases[] = {
      {"--count=12", "count", "12"},
      {"--flag", "flag", ""},
      {"--my-name=a=b", "my-name", "a=b"},
      {"--=1", "", "1"},
      {"--path=a\0"s "42", "path", "a\0"s "42"},
  };
  for (const auto& c : cases) {
    // Both outputs start stale so each row shows they are overwritten, even when the value is
    // empty.
    std::string name = "stale", value = "stale";
    po.ParseOneOption(c.item, &name, &value);
    EXPECT_EQ(name, c.name) << c.item;
    EXPECT_EQ(value, c.value) << c.item;
  }
}

// ---------------------------------------------------------------------------
// Registration and removal

TEST_F(OptionsTest, RegistersUnderTheNormalisedDottedKey) {
  ParseOptions po("");
  int32_t frame_length = 400;
  int32_t other = 7;
  // The key is the prefix, a dot and the normalised name: "detectp.framer.frame-length".
  po.Register("detectp.framer", "frame_Length", "Frame length.",
              &frame_length);
  po.ReadConfigString("--detectp.framer.frame-length=512");
  EXPECT_EQ(frame_length, 512);

  // Registering the same key again raises an ERROR from RegisterTemplate, even with a different
  // variable.
  ExpectErrorLine(ErrorLineOf([&] {
                    po.Register("detectp.framer", "frame-length", "", &other);
                  }),
                  OptionsError("RegisterTemplate",
                               "Option --detectp.framer.frame-length has "
                               "already been registered, try to use a prefix "
                               "if you have option conflicts?"));

  // The first registration stays bound.
  po.ReadConfigString("--detectp.framer.frame-length=256");
  EXPECT_EQ(frame_length, 256);
  // The rejected variable keeps its value because no item reaches it.
  EXPECT_EQ(other, 7);
}

TEST_F(OptionsTest, DuplicateKeysAcrossSpellings) {
  // An empty first name: the key clashes with a built-in option.
  const struct {
    // Prefixes are lowered too, and a dot inside a name is the same as the prefix separator, so
    // each row's two spellings meet in one key.
    std::string prefix1, name1, prefix2, name2, key;
  } cases[] = {
      {"A", "b", "a", "B", "a.b"},
      {"", "x.y", "x", "y", "x.y"},
      {"p", "one_two", "P", "ONE-TWO", "p.one-two"},
      {"", "", "", "Verbose", "verbose"},
      {"", "", "", "config", "config"},
  };
  for (const auto& c : cases) {
    ParseOptions po("");
    float a = 0, b = 0;
    // Rows with an empty first name register nothing, so the second registration meets the
    // built-in verbose or config key.
    if (!c.name1.empty()) po.Register(c.prefix1, c.name1, "", &a);
    ExpectErrorLine(
        ErrorLineOf([&] { po.Register(c.prefix2, c.name2, "", &b); }),
        OptionsError("RegisterTemplate",
                     "Option --" + c.key +
                         " has already been registered, try to use a prefix "
                         "if you have option conflicts?"));
  }
}

TEST_F(OptionsTest, ItemsMustSpellTheNormalisedName) {
  // Items are matched against keys as written, not normalised: a misspelling with a value is
  // Undefined, and a bare one is Invalid because a bare item must name a bool.
  const struct {
    std::string item;
    ExpectedError error;
  } cases[] = {
      {"--detectp.framer.frame_Length=1",
       OptionsError("ReadConfigString",
                    "Undefined option: --detectp.framer.frame_Length=1")},
      {"--Detectp.framer.frame-length=1",
       OptionsError("ReadConfigString",
                    "Undefined option: --Detectp.framer.frame-length=1")},
      {"--detectp.framer.Use_Energy",
       OptionsError("ReadConfigString",
                    "Invalid option: --detectp.framer.Use_Energy" +
                        std::string(kSupported))},
      {"--detectp.framer.use-energy", NoError()},
  };
  for (const auto& c : cases) {
    ParseOptions po("");
    int32_t frame_length = 400;
    bool use_energy = false;
    po.Register("detectp.framer", "frame_Length", "", &frame_length);
    po.Register("detectp.framer", "Use_Energy", "", &use_energy);
    ExpectErrorLine(ErrorLineOf([&] { po.ReadConfigString(c.item); }),
                    c.error);
    // No row may touch frame_length, since the one item naming it is misspelt.
    EXPECT_EQ(frame_length, 400);
    // The bool is set only in the row that expects no error.
    EXPECT_EQ(use_energy, c.error.func.empty()) << c.item;
  }
}

TEST_F(OptionsTest, RemoveUnbindsTheNormalisedKey) {
  ParseOptions po("");
  int32_t opt = 5;
  po.Register("p", "my_opt", "", &opt);
  // Remove normalises prefix and name the same way, so "P" and "My_Opt" unbind "p.my-opt".
  po.Remove("P", "My_Opt");
  EXPECT_EQ(opt, 5);

  ExpectErrorLine(ErrorLineOf([&] { po.ReadConfigString("--p.my-opt=3"); }),
                  OptionsError("ReadConfigString",
                               "Undefined option: --p.my-opt=3"));
  // The variable keeps its value once its key is gone.
  EXPECT_EQ(opt, 5);

  // A second removal of the same key raises its own ERROR.
  ExpectErrorLine(
      ErrorLineOf([&] { po.Remove("p", "my-opt"); }),
      OptionsError("Remove", "Option --p.my-opt has not been registered."));
}

TEST_F(OptionsTest, RemoveOfAnUnknownNameIsAnError) {
  const struct {
    // The last row removes an empty key, so its message reads "Option -- has not been registered."
    std::string prefix, name, key;
  } cases[] = {
      {"", "nosuch", "nosuch"},
      {"Detectp", "Never_Here", "detectp.never-here"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    ParseOptions po("");
    ExpectErrorLine(ErrorLineOf([&] { po.Remove(c.prefix, c.name); }),
                    OptionsError("Remove", "Option --" + c.key +
                                               " has not been registered."));
  }
}

TEST_F(OptionsTest, RemovedBuiltInVerboseIsUndefined) {
  ParseOptions po("");
  // The built-in verbose key is removed like any registered one.
  po.Remove("", "verbose");
  ExpectErrorLine(ErrorLineOf([&] { po.ReadConfigString("--verbose=2"); }),
                  OptionsError("ReadConfigString",
                               "Undefined option: --verbose=2"));
  // The fixture set the level to 0, and the rejected item leaves it there.
  EXPECT_EQ(global_korvale_verbose_level, 0);
}

// ---------------------------------------------------------------------------
// Help lines

TEST(OptionInfoTest, HelpLinesShowTypeAndValue) {
  // Each OptionInfo reads its variable once at construction for the default text and again at each
  // GetActualMessage call for the current one.
  bool b = false;
  int32_t i = -5;
  uint32_t u = 4000000000u;
  float f1 = 0.97f, f2 = 12.0f, f3 = 1e-7f;
  std::string s = "a b";
  // Floats print without trailing zeros, as 12 and 0.97, or in exponent form such as 1e-07;
  // strings are quoted.
  const struct {
    OptionInfo info;
    std::string default_line;
  } cases[] = {
      {OptionInfo(&b), "Doc. (bool, default = false)"},
      {OptionInfo(&i), "Doc. (int32, default = -5)"},
      {OptionInfo(&u), "Doc. (uint32, default = 4000000000)"},
      {OptionInfo(&f1), "Doc. (float, default = 0.97)"},
      {OptionInfo(&f2), "Doc. (float, default = 12)"},
      {OptionInfo(&f3), "Doc. (float, default = 1e-07)"},
      {OptionInfo(&s), "Doc. (string, default = \"a b\")"},
  };
  // The present value is shown once the variables change; the default text
  // stays as it was at registration.
  b = true;
  i = 3;
  u = 0;
  f1 = 0.125f;
  f2 = -2.5f;
  f3 = 100000000.0f;
  s = "";
  // Expected current lines, in the order of cases; 1e8 prints as "1e+08" and the empty string as
  // two quotes.
  const std::string actual_lines[] = {
      "Doc. (bool, current = true)",    "Doc. (int32, current = 3)",
      "Doc. (uint32, current = 0)",     "Doc. (float, current = 0.125)",
      "Doc. (float, current = -2.5)",   "Doc. (float, current = 1e+08)",
      "Doc. (string, current = \"\")",
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    // The copy keeps the target pointer, so its current message still reads the changed variable;
    // doc is set on the copy before formatting.
    OptionInfo info = cases[k].info;
    info.doc = "Doc.";
    EXPECT_EQ(info.GetDefaultMessage(), cases[k].default_line);
    EXPECT_EQ(info.GetActualMessage(), actual_lines[k]);
  }
}

TEST(OptionInfoTest, RecordsTypeCodeAndTarget) {
  bool b = true;
  int32_t i = 0;
  uint32_t u = 0;
  float f = 0;
  std::string s;
  const struct {
    OptionInfo info;
    void* target;
    int32_t type_code;
  } cases[] = {
      {OptionInfo(&b), &b, 2},  {OptionInfo(&i), &i, 4},
      {OptionInfo(&u), &u, 8},  {OptionInfo(&f), &f, 16},
      {OptionInfo(&s), &s, 32},
  };
  // Each type has its own code, a power of two from 2 to 32, and the target is the variable's
  // address.
  for (const auto& c : cases) {
    EXPECT_EQ(c.info.target, c.target);
    EXPECT_EQ(c.info.type_code, c.type_code);
  }
  // default_text is taken from the value at construction, here true.
  EXPECT_EQ(cases[0].info.default_text, "true");
}

// ---------------------------------------------------------------------------
// Configuration strings

struct ConfigStringCase {
  const char* label;
  std::string config;
  ExpectedError error;
  Edit edit;  // what the record holds afterwards, from its defaults
  // Process-wide verbosity expected afterwards, as --verbose items set it.
  int32_t verbose;
};

// Defines PrintTo for the case type, so gtest shows a failing parameter by its label.
KORVALE_PRINT_LABEL(ConfigStringCase)

using ConfigStringTest = OptionsCaseTest<ConfigStringCase>;

TEST_P(ConfigStringTest, AppliesItems) {
  const ConfigStringCase& c = GetParam();
  ParseOptions po("");
  Record r;
  r.Register("", &po);
  // The record and the verbosity level are checked even when an ERROR is expected, showing what
  // was applied before it.
  ExpectErrorLine(ErrorLineOf([&] { po.ReadConfigString(c.config); }),
                  c.error);
  EXPECT_EQ(r, Edited(c.edit));
  EXPECT_EQ(global_korvale_verbose_level, c.verbose);
}

// Items split on any whitespace, \f and \v included; later items overwrite earlier ones, as
// BoolFalse shows by setting the flag and clearing it again, and --help with or without a value
// changes nothing.
const ConfigStringCase kConfigStringCases[] = {
    {"Empty", "", NoError(), Unchanged, 0},
    {"WhiteSpaceOnly", " \t\n\r\f\v ", NoError(), Unchanged, 0},
    {"BareBool", "--flag", NoError(), [](Record* r) { r->flag = true; }, 0},
    {"BoolTrue", "--flag=true", NoError(),
     [](Record* r) { r->flag = true; }, 0},
    {"BoolOne", "--flag=1", NoError(), [](Record* r) { r->flag = true; }, 0},
    {"BoolFalse", "--flag --flag=false", NoError(), Unchanged, 0},
    {"BoolZero", "--flag --flag=0", NoError(), Unchanged, 0},
    {"BoolYes", "--flag=yes",
     OtherError("ConvertStringToBoolean",
                "ConvertStringToBoolean: Bad value for boolean type: yes"),
     Unchanged, 0},
    {"AllTypes",
     "  --count=-12\t--size=4000000000\n--scale=0.25 --my-name=hello  ",
     NoError(),
     [](Record* r) {
       // 4000000000 fits the uint32 field but not an int32, and -12 checks the sign.
       r->count = -12;
       r->size = 4000000000u;
       r->scale = 0.25f;
       r->name = "hello";
     },
     0},
    {"StringKeepsCommasAndHash", "--my-name=a,b#c,,d", NoError(),
     [](Record* r) { r->name = "a,b#c,,d"; }, 0},
    {"LastItemWins", "--count=5 --count=7", NoError(),
     [](Record* r) { r->count = 7; }, 0},
    {"PartialNumber", "--count=12abc",
     OtherError("ConvertStringToIntegerOrFloat",
                "ConvertStringToIntegerOrFloat: only part of the string can "
                "be converted to float or integer: 12abc"),
     Unchanged, 0},
    {"HelpIgnored", "--help", NoError(), Unchanged, 0},
    {"HelpWithValueIgnored", "--help=maybe", NoError(), Unchanged, 0},
    {"VerboseSetsLevel", "--verbose=2", NoError(), Unchanged, 2},
    {"BareVerbose", "--verbose",
     OptionsError("ReadConfigString",
                  "Invalid option: --verbose" + std::string(kSupported)),
     Unchanged, 0},
    {"BareInt", "--count",
     OptionsError("ReadConfigString",
                  "Invalid option: --count" + std::string(kSupported)),
     Unchanged, 0},
    {"BareUnknown", "--nosuch",
     OptionsError("ReadConfigString",
                  "Invalid option: --nosuch" + std::string(kSupported)),
     Unchanged, 0},
    {"EndsInEquals", "--count=",
     OptionsError("ReadConfigString",
                  "Invalid option: --count=" + std::string(kSupported)),
     Unchanged, 0},
    {"TwoEquals", "--count=1=2",
     OptionsError("ReadConfigString",
                  "Invalid option: --count=1=2" + std::string(kSupported)),
     Unchanged, 0},
    {"SingleDash", "-count=3",
     OptionsError("ReadConfigString",
                  "Invalid option: -count=3" + std::string(kSupported)),
     Unchanged, 0},
    {"UndefinedWithValue", "--nosuch=1",
     OptionsError("ReadConfigString", "Undefined option: --nosuch=1"),
     Unchanged, 0},
    {"UpperCaseName", "--Count=3",
     OptionsError("ReadConfigString", "Undefined option: --Count=3"),
     Unchanged, 0},
    {"UnderscoreName", "--my_name=y",
     OptionsError("ReadConfigString", "Undefined option: --my_name=y"),
     Unchanged, 0},
    {"UpperCaseBareBool", "--Flag",
     OptionsError("ReadConfigString",
                  "Invalid option: --Flag" + std::string(kSupported)),
     Unchanged, 0},
    // Pass 1 checks every item before any is applied.
    {"InvalidLaterItemAppliesNothing", "--count=5 --verbose=3 --bad",
     OptionsError("ReadConfigString",
                  "Invalid option: --bad" + std::string(kSupported)),
     Unchanged, 0},
    // Pass 2 applies items up to the failing one.
    {"UndefinedLaterItemKeepsEarlierOnes", "--count=5 --nosuch=1 --flag",
     OptionsError("ReadConfigString", "Undefined option: --nosuch=1"),
     [](Record* r) { r->count = 5; }, 0},
};

// Runs AppliesItems once per row, named by its label.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigStringTest,
                         ::testing::ValuesIn(kConfigStringCases),
                         CaseName<ConfigStringCase>);

// ---------------------------------------------------------------------------
// Configuration files

// "@0" and "@1" in `config` and in the error text stand for the names of
// the two files, "@D" for the directory that holds them. A non-empty
// `prefix` is written before the first file's text, which is then named
// with its embedded byte offset.
struct ConfigFileCase {
  const char* label;
  std::string text0;
  std::string text1;
  std::string prefix;
  std::string config;  // empty: ReadConfigFile on the first file directly
  ExpectedError error;
  Edit edit;
  int32_t verbose;
};

KORVALE_PRINT_LABEL(ConfigFileCase)

using ConfigFileTest = OptionsCaseTest<ConfigFileCase>;

TEST_P(ConfigFileTest, AppliesFiles) {
  const ConfigFileCase& c = GetParam();
  // Both files exist for every row; text1 is empty unless a row names @1.
  const TempFile file0(c.prefix + c.text0);
  const TempFile file1(c.text1);
  std::string name0 = file0.path();
  if (!c.prefix.empty()) {
    // The path gets the delimiter and the prefix length as a byte offset; a prefix of
    // "\n--nosuch\n" gives ten, so reading starts at text0 and the prefix's lines are never seen.
    name0 += global_korvale_offset_delimiter + std::to_string(c.prefix.size());
  }
  // Expected error text goes through the same expansion, so messages that quote file paths can be
  // matched.
  const auto expand = [&](const std::string& s) {
    return ReplaceAll(
        ReplaceAll(ReplaceAll(s, "@0", name0), "@1", file1.path()), "@D",
        TempDir());
  };
  ExpectedError error = c.error;
  error.text = expand(error.text);

  ParseOptions po("");
  Record r;
  r.Register("", &po);
  ExpectErrorLine(ErrorLineOf([&] {
                    // An empty config calls ReadConfigFile on the first file itself, so errors
                    // name ReadConfigFile without passing through --config.
                    if (c.config.empty()) {
                      po.ReadConfigFile(name0);
                    } else {
                      po.ReadConfigString(expand(c.config));
                    }
                  }),
                  error);
  EXPECT_EQ(r, Edited(c.edit));
  EXPECT_EQ(global_korvale_verbose_level, c.verbose);
}

// Message prefix for a file line that still holds whitespace after trimming; the offending line
// follows it.
const char kWhitespace[] =
    "Whitespace detected options, we only support one option per line in the "
    "config file: ";

// In files a '#' starts a comment anywhere, even inside a value; blank lines, leading and trailing
// blanks and a final "\r" are dropped; lines starting "--config", "--configure" too, are skipped,
// but a bare "--config" is invalid; a NUL byte rejects the whole file.
const ConfigFileCase kConfigFileCases[] = {
    {"CommentsAndBlankLines",
     "# settings\n\n--count=3   # three\n   \n\t--flag\n#--size=9\n", "", "",
     "--config=@0", NoError(),
     [](Record* r) {
       // Line-end comments and blank or comment-only lines are skipped, and the tab before --flag
       // is not inner whitespace.
       r->count = 3;
       r->flag = true;
     },
     0},
    {"CommentsOnly", "# nothing\n\n   # here\n\n", "", "", "--config=@0",
     NoError(), Unchanged, 0},
    {"EmptyFile", "", "", "", "--config=@0", NoError(), Unchanged, 0},
    {"LastLineWithoutNewline", "--size=9\n--count=4", "", "", "--config=@0",
     NoError(),
     [](Record* r) {
       // The last line is read even without a trailing newline.
       r->size = 9;
       r->count = 4;
     },
     0},
    {"CarriageReturns", "--count=4\r\n--my-name=y\r\n", "", "", "",
     NoError(),
     [](Record* r) {
       // This row reads the file directly; the "\r" before each newline is dropped.
       r->count = 4;
       r->name = "y";
     },
     0},
    {"HashCutsValue", "--my-name=a,b#c\n", "", "", "--config=@0", NoError(),
     [](Record* r) { r->name = "a,b"; }, 0},
    {"LastLineWins", "--count=3\n--count=4\n", "", "", "", NoError(),
     [](Record* r) { r->count = 4; }, 0},
    {"VerboseFromFile", "--verbose=2\n", "", "", "--config=@0", NoError(),
     Unchanged, 2},
    {"TwoItemsOnALine", "--size=9\n--count=3 --flag\n", "", "",
     "--config=@0",
     OptionsError("ReadConfigFile",
                  std::string(kWhitespace) + "--count=3 --flag"),
     Unchanged, 0},
    {"TabInsideValue", "--my-name=a\tb\n", "", "", "",
     OptionsError("ReadConfigFile", std::string(kWhitespace) + "--my-name=a\tb"),
     Unchanged, 0},
    {"ConfigLineSkipped", "--config=/nonexistent/other.conf\n--count=3\n", "",
     "", "--config=@0", NoError(), [](Record* r) { r->count = 3; }, 0},
    {"ConfigPrefixedLineSkipped", "--configure=1\n--count=3\n", "", "",
     "--config=@0", NoError(), [](Record* r) { r->count = 3; }, 0},
    {"BareConfigLine", "--count=3\n--config\n", "", "", "--config=@0",
     OptionsError("ReadConfigFile",
                  "Invalid option: --config" + std::string(kSupported)),
     Unchanged, 0},
    {"LaterInvalidLineAppliesNothing", "--count=3\n--verbose=2\n--flag=\n",
     "", "", "--config=@0",
     OptionsError("ReadConfigFile",
                  "Invalid option: --flag=" + std::string(kSupported)),
     Unchanged, 0},
    // Every line is well formed, so the text is applied up to the unknown
    // name.
    {"LaterUndefinedNameKeepsEarlierItems", "--count=3\n--nosuch=1\n--flag\n",
     "", "", "--config=@0",
     OptionsError("ReadConfigString", "Undefined option: --nosuch=1"),
     [](Record* r) { r->count = 3; }, 0},
    {"BinaryFile", "\0B--count=3\n"s, "", "", "--config=@0",
     OptionsError("ReadConfigFile",
                  "We only support config file in text format."),
     Unchanged, 0},
    {"MissingFile", "", "", "", "--count=3 --config=@0.missing",
     OtherError("Input", "Fail to open input file \"@0.missing\""), Unchanged,
     0},
    // A directory opens like a file but reads nothing; it is no empty file.
    {"DirectoryAsFile", "", "", "", "--count=3 --config=@D",
     OtherError("Input", "Fail to open input file \"@D\""), Unchanged, 0},
    {"EmbeddedAtOffset", "--count=3\n--my-name=inner\n", "",
     "garbage that is no item\n--count=99 --flag\n", "--config=@0",
     NoError(),
     [](Record* r) {
       // Only the part after the offset is read, so neither count=99 nor the flag in the prefix
       // apply.
       r->count = 3;
       r->name = "inner";
     },
     0},
    {"EmbeddedAtOffsetDirect", "--count=3\n", "", "\n--nosuch\n", "",
     NoError(), [](Record* r) { r->count = 3; }, 0},
    {"StringItemAfterFileWins", "--count=3\n--size=9\n", "", "",
     "--config=@0 --count=5", NoError(),
     [](Record* r) {
       // String items win over the file whichever side of --config they stand on, since files are
       // applied before the string's other items.
       r->count = 5;
       r->size = 9;
     },
     0},
    {"StringItemBeforeFileWins", "--count=3\n--size=9\n", "", "",
     "--count=5 --config=@0", NoError(),
     [](Record* r) {
       // Here --count=5 comes before --config and still wins over the file's count=3.
       r->count = 5;
       r->size = 9;
     },
     0},
    {"LaterFileWins", "--count=3\n--size=9\n", "--count=4\n", "",
     "--config=@1 --config=@0 --config=@1", NoError(),
     [](Record* r) {
       // @1 is listed last, so its count of 4 stands; size 9 comes from @0.
       r->count = 4;
       r->size = 9;
     },
     0},
    {"InvalidItemAfterFileKeepsFile", "--count=3\n", "", "",
     "--config=@0 --count",
     OptionsError("ReadConfigString",
                  "Invalid option: --count" + std::string(kSupported)),
     [](Record* r) { r->count = 3; }, 0},
    {"UndefinedItemAfterFileKeepsFile", "--count=3\n", "", "",
     "--size=9 --nosuch=1 --config=@0",
     OptionsError("ReadConfigString", "Undefined option: --nosuch=1"),
     [](Record* r) {
       // The file is read before the string's own items, so its count lands though --config comes
       // after the unknown name; a well-formed file's lines go on to ReadConfigString, which is
       // why undefined names in files are reported under that function.
       r->count = 3;
       r->size = 9;
     },
     0},
};

// Each row gets fresh temp files, removed when its test body ends.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigFileTest,
                         ::testing::ValuesIn(kConfigFileCases),
                         CaseName<ConfigFileCase>);

// ---------------------------------------------------------------------------
// Command line

struct ArgumentsCase {
  const char* label;
  std::vector<std::string> args;  // args[0] is the program name
  ExpectedError error;
  Edit edit;
  // Expected positionals by 1-based index, checked only when the row expects no ERROR.
  std::vector<std::string> positional;
};

KORVALE_PRINT_LABEL(ArgumentsCase)

using ArgumentsTest = OptionsCaseTest<ArgumentsCase>;

TEST_P(ArgumentsTest, SplitsOptionsFromPositionals) {
  const ArgumentsCase& c = GetParam();
  ParseOptions po("");
  Record r;
  r.Register("", &po);
  std::vector<const char*> argv;
  // The pointers stay valid because the strings live in the static case table for the whole test.
  for (const std::string& a : c.args) argv.push_back(a.c_str());

  // Positional arguments of an earlier call are forgotten.
  const char* const earlier[] = {"prog", "stale"};
  // The earlier call leaves "stale" as argument 1; rows that list positionals must see their own
  // in its place.
  po.ReadArguments(2, earlier);
  ExpectErrorLine(ErrorLineOf([&] {
                    po.ReadArguments(static_cast<int>(argv.size()),
                                     argv.data());
                  }),
                  c.error);
  EXPECT_EQ(r, Edited(c.edit));
  if (c.error.func.empty()) {
    for (size_t i = 0; i < c.positional.size(); ++i) {
      // GetArgument is 1-based: index 1 is the first non-option argument after the program name.
      EXPECT_EQ(po.GetArgument(static_cast<int>(i) + 1), c.positional[i]);
    }
  }
}

// Arguments starting with "--" are options; the rest, single-dash "-x" included, are positionals
// in their order. Whitespace inside one argument is rejected, and an undefined name is reported by
// ReadConfigString after earlier options were applied.
const ArgumentsCase kArgumentsCases[] = {
    {"Mixed",
     {"prog", "in.wav", "--count=3", "-x", "--flag", "out.txt"},
     NoError(),
     [](Record* r) {
       r->count = 3;
       r->flag = true;
     },
     {"in.wav", "-x", "out.txt"}},
    {"ProgramNameIgnored", {"--count=9"}, NoError(), Unchanged, {}},
    {"BareInt",
     {"prog", "a", "--count"},
     OptionsError("ReadArguments",
                  "Invalid option: --count" + std::string(kSupported)),
     Unchanged,
     {}},
    {"WhiteSpaceInside",
     {"prog", "--count=3 4"},
     OptionsError("ReadArguments",
                  "Invalid option: --count=3 4" + std::string(kSupported)),
     Unchanged,
     {}},
    {"Undefined",
     {"prog", "--count=3", "--nosuch=1"},
     OptionsError("ReadConfigString", "Undefined option: --nosuch=1"),
     [](Record* r) { r->count = 3; },
     {}},
};

// Runs SplitsOptionsFromPositionals once per row, named by its label.
INSTANTIATE_TEST_SUITE_P(Cases, ArgumentsTest,
                         ::testing::ValuesIn(kArgumentsCases),
                         CaseName<ArgumentsCase>);

}  // namespace
}  // namespace korvale
