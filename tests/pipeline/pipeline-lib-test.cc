/*
 * Tests the packing and unpacking of pipeline resource files. PackPipelineResource writes a header
 * of embedded-file offsets and configuration items, followed by the bytes of every embedded file.
 * UnpackPipelineResource turns the stored items back into a configuration string whose file values
 * point into the resource itself. Tok, Int and Head rebuild the expected header byte by byte in
 * binary or text form, so whole files can be compared. LayOutPipelineResource computes the data
 * start and the offsets, and it refuses any position past 2^31 - 1. The fixture removes every path
 * handed out by Temp when each test ends.
 */
#include "pipeline/pipeline-lib.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "test-util.h"
#include "utils/korvale-io.h"
#include "utils/korvale-utils.h"

namespace korvale {
namespace {

using test::FirstErrorLine;
using test::IsErrorLine;
using test::UniqueTempPath;

// Source file name that IsErrorLine expects inside the ERROR prefix of every packing and unpacking
// failure.
const char kFile[] = "pipeline-lib.cc";
// Tail appended after the quoted offending item in a bad-option message.
const char kBadOption[] =
    "; supported format is --option=value, or --option for boolean types.";
// Whole message for any file or position past the 2 GB limit, used both when packing and when
// unpacking.
const char kTooLarge[] =
    "Resource file is too large, we only support file with size less than "
    "2GB.";

// Reads the file in binary mode; a file that cannot be opened yields an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream is(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(is),
                     std::istreambuf_iterator<char>());
}

// Truncates any existing file first, so only `bytes` remain.
void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream os(path, std::ios::binary | std::ios::trunc);
  os.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Distinct bytes per file, never starting with the binary header.
std::string Content(char tag, size_t size) {
  std::string s;
  // Index 3 and every seventh index after it hold a NUL byte; the others hold tag + i % 13, so tag
  // 'A' gives "ABC\0EFG...". The first byte is the tag itself, never the binary header "\0B".
  for (size_t i = 0; i < size; ++i) {
    s.push_back(i % 7 == 3 ? '\0' : static_cast<char>(tag + i % 13));
  }
  return s;
}

// The stored forms, built byte by byte.
std::string Tok(bool binary, const std::string& token) {
  // Text form: the token and one blank.
  if (!binary) return token + " ";
  std::string scrambled(token);
  EncryptToken(&scrambled);
  // Binary form: the two bytes "\0E", the token after EncryptToken, then one blank.
  return std::string("\0E", 2) + scrambled + " ";
}

std::string Int(bool binary, int32_t v) {
  // Text form is decimal plus a blank. Binary form is a byte of value 4 followed by the four bytes
  // of v, low byte first and with no blank, so 100 becomes \4 0x64 0 0 0.
  if (!binary) return std::to_string(v) + " ";
  const uint32_t u = static_cast<uint32_t>(v);
  std::string s(1, '\4');
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(u >> (8 * i)));
  return s;
}

// Everything before the embedded data.
std::string Head(bool binary, const std::vector<int32_t>& offsets,
                 const std::vector<std::string>& items) {
  // Only the binary form opens with the two-byte "\0B" header; text starts directly with the first
  // token.
  std::string s = binary ? std::string("\0B", 2) : std::string();
  s += Tok(binary, "<ResourceFileOffsets>") + Tok(binary, "<NumOffsets>") +
       Int(binary, static_cast<int32_t>(offsets.size()));
  for (int32_t o : offsets) s += Int(binary, o);
  s += Tok(binary, "</ResourceFileOffsets>") + Tok(binary, "<Configuration>") +
       Tok(binary, "<NumConfigs>") +
       Int(binary, static_cast<int32_t>(items.size()));
  // Items are stored as tokens, one per configuration item, after the item count.
  for (const std::string& item : items) s += Tok(binary, item);
  return s + Tok(binary, "</Configuration>");
}

class PipelineLibTest : public ::testing::Test {
 protected:
  // Registers each path so the destructor removes it, whether or not the test ever wrote it.
  std::string Temp(const std::string& name) {
    const std::string path = UniqueTempPath("pipeline-lib", name);
    created.push_back(path);
    return path;
  }
  ~PipelineLibTest() override {
    for (const std::string& p : created) std::remove(p.c_str());
  }
  std::vector<std::string> created;
};

// One packing case: the files to create (name, size), the configuration
// with "@name" standing for a file's path, and what must be stored.
struct PackCase {
  // Shown in SCOPED_TRACE together with the form under test.
  const char* label;
  // Each file is created with Content of this size before packing.
  std::vector<std::pair<std::string, size_t>> files;
  std::vector<std::string> config;        // "@x" = path of file x
  // Expected offset of each embedded file from the data start, the running sum of the sizes before
  // it.
  std::vector<int32_t> offsets;
  std::vector<std::string> stored;        // items as stored
  std::vector<std::string> embedded;      // file per offsets entry
  std::vector<int> item_file;             // per item: index or -1
};

// worked-example: fileA (100 bytes) is named twice but stored once as index 0, and fileB follows
// at offset 100; items without a file value pass unchanged. three-files shows that keys ending in
// "filename" are embedded even without ".model-". items-without-files shows that empty values stay
// as they are and that a zero-size file still takes an index, at offset 0.
const PackCase kPackCases[] = {
    {"worked-example",
     {{"fileA", 100}, {"fileB", 50}},
     {"--a=1", "--x.model-filename=@fileA", "--flag",
      "--y.model-filename=@fileB", "--z.model-filename=@fileA"},
     {0, 100},
     {"--a=1", "--x.model-filename=0", "--flag", "--y.model-filename=1",
      "--z.model-filename=0"},
     {"fileA", "fileB"},
     {-1, 0, -1, 1, 0}},
    {"three-files",
     {{"f10", 10}, {"f20", 20}, {"f30", 30}},
     {"--p.filename=@f10", "--config-filename=@f20", "--q-filename=@f30"},
     {0, 10, 30},
     {"--p.filename=0", "--config-filename=1", "--q-filename=2"},
     {"f10", "f20", "f30"},
     {0, 1, 2}},
    {"items-without-files",
     {{"empty", 0}},
     {"--x.model-filename=", "--k=", "--name=v", "--b.filename=@empty",
      "-v"},
     {0},
     {"--x.model-filename=", "--k=", "--name=v", "--b.filename=0", "-v"},
     {"empty"},
     {-1, -1, -1, 0, -1}},
    {"empty", {}, {}, {}, {}, {}, {}},
};

TEST_F(PipelineLibTest, PackThenUnpackBothForms) {
  for (const PackCase& c : kPackCases) {
    for (bool binary : {true, false}) {
      SCOPED_TRACE(std::string(c.label) + (binary ? " binary" : " text"));
      // Path and written bytes of each case file, looked up by name.
      std::map<std::string, std::string> path, bytes;
      for (size_t i = 0; i < c.files.size(); ++i) {
        const std::string& name = c.files[i].first;
        path[name] = Temp(name);
        // Tag 'A' + i gives each file different bytes, so a swapped copy is detected.
        bytes[name] = Content(static_cast<char>('A' + i), c.files[i].second);
        WriteAll(path[name], bytes[name]);
      }
      // Blanks, tabs and newlines around and between items check that packing splits the
      // configuration at any whitespace.
      std::string config = "  \t";
      for (const std::string& item : c.config) {
        const size_t at = item.find('@');
        // An item with "@name" has that marker replaced by the file's temporary path.
        config += at == std::string::npos
                      ? item
                      : item.substr(0, at) + path[item.substr(at + 1)];
        config += " \n ";
      }
      const std::string res = Temp("res");
      if (binary) {
        PackPipelineResource(res, config);  // binary is the default
      } else {
        PackPipelineResource(false, res, config);
      }

      const std::string head = Head(binary, c.offsets, c.stored);
      std::string expected = head;
      for (const std::string& name : c.embedded) expected += bytes[name];
      // The resource must be exactly the header followed by the embedded files in offsets order.
      EXPECT_EQ(ReadAll(res), expected);

      // The exact comparison below proves that the old contents are replaced, not appended to.
      std::string unpacked = "old contents";
      UnpackPipelineResource(res, &unpacked);
      // Positions in unpacked items are absolute: the header size plus the file's offset.
      const int64_t start = static_cast<int64_t>(head.size());
      std::string want;
      for (size_t i = 0; i < c.stored.size(); ++i) {
        const int f = c.item_file[i];
        if (f < 0) {
          want += c.stored[i] + " ";
        } else {
          const std::string& s = c.stored[i];
          // A file item unpacks to its key and "=", then the resource path, a NUL and the absolute
          // position; with a 200-byte header, fileB's item ends in the path, "\0" and "300".
          want += s.substr(0, s.find('=') + 1) + res + std::string(1, '\0') +
                  std::to_string(start + c.offsets[f]) + " ";
        }
      }
      EXPECT_EQ(unpacked, want);

      // Every embedded name opens at its copy.
      std::vector<std::string> items;
      // Split the unpacked string back into items at blanks, in stored order.
      SplitStringToVector(unpacked, " ", &items);
      for (size_t i = 0; i < items.size(); ++i) {
        if (c.item_file[i] < 0) continue;
        const std::string& content = bytes[c.embedded[c.item_file[i]]];
        // Input opened on "path\0position" must start reading at the embedded copy, and in text
        // mode.
        Input input(items[i].substr(items[i].find('=') + 1));
        EXPECT_FALSE(input.binary);
        // Prefilled with 'x', so a short read shows up as a mismatch.
        std::string got(content.size(), 'x');
        input.Stream()->read(&got[0],
                             static_cast<std::streamsize>(got.size()));
        EXPECT_EQ(got, content);
      }
    }
  }
}

TEST_F(PipelineLibTest, PackErrors) {
  const std::string present = Temp("present");
  WriteAll(present, "data");
  const std::string missing = Temp("missing");
  struct Case {
    std::string config;
    std::string text;
  };
  // A lone "=" and an item with two "=" are bad options. A missing file is reported even when it
  // follows a present one.
  const Case cases[] = {
      {"--a=1 =", "Bad option in configuration string: \"=\"" +
                      std::string(kBadOption)},
      {"--a=b=c", "Bad option in configuration string: \"--a=b=c\"" +
                      std::string(kBadOption)},
      {"--m.filename=" + present + " --n.filename=" + missing,
       "Fail to open resource file \"" + missing + "\""},
      {"--n.filename=" + missing,
       "Fail to open resource file \"" + missing + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    const std::string res = Temp("res");
    // Only the first ERROR line printed by PackPipelineResource is checked.
    const std::string line =
        FirstErrorLine([&] { PackPipelineResource(res, c.config); });
    EXPECT_TRUE(IsErrorLine(line, "PackPipelineResource", kFile, c.text))
        << line;
  }
}

TEST_F(PipelineLibTest, PackRefusesOffsetsOf2GB) {
  // A sparse file: measuring it costs nothing, and the error comes before
  // any copying.
  const std::string big = Temp("big");
  WriteAll(big, "");
  // A sparse file of exactly 2^31 bytes; the small file after it would start at offset 2^31.
  ASSERT_EQ(truncate(big.c_str(), int64_t{1} << 31), 0);
  const std::string small = Temp("small");
  WriteAll(small, "x");
  const std::string res = Temp("res");
  const std::string line = FirstErrorLine([&] {
    PackPipelineResource(res, "--a.filename=" + big + " --b.filename=" + small);
  });
  EXPECT_TRUE(IsErrorLine(line, "PackPipelineResource", kFile, kTooLarge))
      << line;
}

// 2^31 - 1, the last position the unpacker can reach.
constexpr int64_t kMaxPosition = 2147483647;

// The data start of a two-file resource whose second file begins at an
// offset of ten digits (the width of the offsets near the limit).
int64_t TwoFileDataStart(bool binary, const std::vector<std::string>& items) {
  // The second offset has ten digits, the width of offsets near the limit, because in text form
  // the digit count changes the header length; in binary form each Int takes five bytes whatever
  // its value.
  return static_cast<int64_t>(Head(binary, {0, 1000000000}, items).size());
}

// The unpacker reaches a file only below 2 GB from the start of the file;
// the last file may start at 2^31 - 1 exactly, one byte later is refused.
TEST_F(PipelineLibTest, LayoutAtTheLimitOfTheUnpacker) {
  const std::vector<std::string> items = {"--a.filename=0", "--b.filename=1"};
  for (const bool binary : {true, false}) {
    SCOPED_TRACE(binary ? "binary" : "text");
    const int64_t start = TwoFileDataStart(binary, items);
    // The first file is sized so that the second one starts exactly at kMaxPosition; the second
    // file's size is 0.
    const PipelineResourceLayout layout =
        LayOutPipelineResource(binary, items, {kMaxPosition - start, 0});
    EXPECT_EQ(layout.data_start, start);
    EXPECT_EQ(layout.offsets, (std::vector<int64_t>{0, kMaxPosition - start}));
    const std::string line = FirstErrorLine([&] {
      // One more byte in the first file pushes the second file's position past the limit.
      LayOutPipelineResource(binary, items, {kMaxPosition - start + 1, 0});
    });
    EXPECT_TRUE(IsErrorLine(line, "PackPipelineResource", kFile, kTooLarge))
        << line;
  }
}

// A file whose offset fits in 32 bits but whose position does not is
// refused before anything is written: the old resource stays as it was.
TEST_F(PipelineLibTest, PackRefusesAFileTheUnpackerCannotReach) {
  const std::string big = Temp("big");
  const std::string small = Temp("small");
  WriteAll(small, "x");
  const std::string res = Temp("res");
  // Existing contents, which must survive the refused packing unchanged.
  WriteAll(res, "the old resource");
  const int64_t start =
      TwoFileDataStart(true, {"--a.filename=0", "--b.filename=1"});
  // Sparse: measuring it costs nothing.
  WriteAll(big, "");
  // The big file is sized so that the one-byte small file after it would start one byte past
  // kMaxPosition.
  ASSERT_EQ(truncate(big.c_str(), kMaxPosition - start + 1), 0);
  // The layout step alone throws for these sizes, so the packer can refuse before copying 2 GB.
  ASSERT_THROW(LayOutPipelineResource(
                   true, {"--a.filename=0", "--b.filename=1"},
                   {kMaxPosition - start + 1, 1}),
               std::runtime_error)
      << "packing would copy 2 GB";
  const std::string line = FirstErrorLine([&] {
    PackPipelineResource(res, "--a.filename=" + big + " --b.filename=" + small);
  });
  EXPECT_TRUE(IsErrorLine(line, "PackPipelineResource", kFile, kTooLarge))
      << line;
  EXPECT_EQ(ReadAll(res), "the old resource");
}

// Items that name no file are returned unchanged, each followed by a blank, even "=" and "--k=".
TEST_F(PipelineLibTest, UnpackPassesOddItemsThrough) {
  for (bool binary : {true, false}) {
    const std::string res = Temp("res");
    WriteAll(res, Head(binary, {}, {"=", "--k=", "--flag", "--x=1"}));
    std::string config;
    UnpackPipelineResource(res, &config);
    EXPECT_EQ(config, "= --k= --flag --x=1 ");
  }
}

// Damaged or hostile resource files: each must end in a clear ERROR.
TEST_F(PipelineLibTest, UnpackDamagedFiles) {
  const std::string kUnpack = "UnpackPipelineResource";
  struct Case {
    const char* label;
    std::string bytes;
    std::string func;  // expected function; empty: any ERROR line
    std::string text;  // the whole message, when known; else a part of it
  };
  // Every hand-built case below uses the binary form unless it says otherwise.
  const bool b = true;
  const std::string end_offsets = Tok(b, "</ResourceFileOffsets>");
  const std::string config_head =
      Tok(b, "<Configuration>") + Tok(b, "<NumConfigs>");
  // The start of a binary file up to the offset count, so counts can be written by hand.
  const std::string offsets_head = std::string("\0B", 2) +
                                   Tok(b, "<ResourceFileOffsets>") +
                                   Tok(b, "<NumOffsets>");
  // Each case breaks one rule. An index past the table or a negative index is refused. The
  // 2147483600 offset plus the header passes kMaxPosition. The counts are negative, or 0x7fffffff
  // with almost no bytes behind them. One file is cut at 40 bytes, and "wrong-token" turns the
  // text header's "Resource" into "Resourze".
  const Case cases[] = {
      {"three-pieces", Head(b, {}, {"--a=b=c"}) , kUnpack,
       "Bad option in configuration string: \"--a=b=c\"" +
           std::string(kBadOption)},
      {"index-past-table", Head(b, {0}, {"--x.filename=1"}) + "data", kUnpack,
       "embeds 1 files."},
      {"negative-index", Head(b, {0}, {"--x.filename=-1"}) + "data", kUnpack,
       "embeds 1 files."},
      {"index-not-a-number", Head(b, {0}, {"--x.filename=1a"}), "",
       "only part of the string can be converted"},
      {"position-past-2GB", Head(b, {2147483600}, {"--x.filename=0"}),
       kUnpack, kTooLarge},
      {"negative-offset", Head(b, {-5}, {"--x.filename=0"}), kUnpack,
       "Bad offset -5 of embedded file 0"},
      {"negative-num-offsets", offsets_head + Int(b, -1) + end_offsets, "",
       "negative element count -1."},
      {"lying-num-offsets", offsets_head + Int(b, 0x7fffffff) + Int(b, 0),
       "", "bytes are left in the stream."},
      {"negative-num-configs",
       offsets_head + Int(b, 0) + end_offsets + config_head + Int(b, -3), "",
       "negative element count -3."},
      {"lying-num-configs",
       offsets_head + Int(b, 0) + end_offsets + config_head +
           Int(b, 0x7fffffff) + Tok(b, "--a"),
       "", "bytes are left in the stream."},
      {"truncated", Head(b, {0}, {"--a"}).substr(0, 40), "", ""},
      {"wrong-token", Head(false, {}, {}).replace(1, 8, "Resourze"), "", ""},
      {"text-negative-count",
       "<ResourceFileOffsets> <NumOffsets> -2 </ResourceFileOffsets> ", "",
       "negative element count -2."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string res = Temp("res");
    WriteAll(res, c.bytes);
    std::string config = "kept";
    const std::string line =
        FirstErrorLine([&] { UnpackPipelineResource(res, &config); });
    // Every case must print an ERROR line first.
    EXPECT_EQ(line.compare(0, 7, "ERROR ("), 0) << line;
    // Only the 2 GB and bad-option messages are compared whole; the others are matched as a
    // substring, with the function name checked when one is given.
    const bool whole = c.text == kTooLarge || c.text.find("Bad option") == 0;
    if (whole) {
      EXPECT_TRUE(IsErrorLine(line, c.func, kFile, c.text)) << line;
    } else {
      if (!c.func.empty()) {
        // The function name appears in the ERROR prefix as "(func():".
        EXPECT_NE(line.find("(" + c.func + "():"), std::string::npos) << line;
      }
      EXPECT_NE(line.find(c.text), std::string::npos) << line;
    }
  }
}

TEST_F(PipelineLibTest, UnpackMissingFile) {
  // A registered path that is never written, so no file exists there.
  const std::string res = Temp("absent");
  std::string config;
  const std::string line =
      FirstErrorLine([&] { UnpackPipelineResource(res, &config); });
  // A missing resource is reported by the input layer, not by a PackPipelineResource message.
  EXPECT_NE(line.find("Fail to open input file \"" + res + "\""),
            std::string::npos)
      << line;
}

}  // namespace
}  // namespace korvale
