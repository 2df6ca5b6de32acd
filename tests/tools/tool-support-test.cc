#include "tools/tool-support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "test-util.h"

namespace korvale {
namespace {

// The record values are copied from: "s.count" an int32 of 7, "s.gain" a
// float of 2.5, and "s.rate" registered and then removed.
struct SourceRecord {
  int32_t count = 7;
  float gain = 2.5f;
  int32_t rate = 8000;
  void Register(OptionsItf* opts) {
    opts->Register("s", "count", "", &count);
    opts->Register("s", "gain", "", &gain);
    opts->Register("s", "rate", "", &rate);
    opts->Remove("s", "rate");
  }
};

TEST(OptionCatalogTest, CopierTakesMatchingNamesAndRefusesDrift) {
  SourceRecord source;
  OptionCatalog catalog;
  source.Register(&catalog);
  OptionCatalog::Copier copier(catalog);

  // Same name and type: copied; a removed name: left alone.
  int32_t count = 0;
  float gain = 0.0f;
  int32_t rate = 16000;
  copier.Register("s", "count", "", &count);
  copier.Register("s", "gain", "", &gain);
  copier.Register("s", "rate", "", &rate);
  EXPECT_EQ(count, 7);
  EXPECT_EQ(gain, 2.5f);
  EXPECT_EQ(rate, 16000);

  // A name the source never registered, and one of another type.
  struct Case {
    std::string name;
    bool as_float;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"cuont", false,
       "Option \"s.cuont\" is not registered by the record it is copied "
       "from."},
      {"count", true,
       "Option \"s.count\" has another type in the record it is copied "
       "from."},
      {"gain", false,
       "Option \"s.gain\" has another type in the record it is copied "
       "from."},
  };
  for (const Case& c : cases) {
    int32_t as_int = -1;
    float as_float = -1.0f;
    const std::string line = test::FirstErrorLine([&] {
      if (c.as_float) {
        copier.Register("s", c.name, "", &as_float);
      } else {
        copier.Register("s", c.name, "", &as_int);
      }
    });
    EXPECT_TRUE(test::IsErrorLine(line, "Bind", "tool-support.cc", c.error))
        << line;
    EXPECT_EQ(as_int, -1) << c.name;
    EXPECT_EQ(as_float, -1.0f) << c.name;
  }
}

// What a tool refuses as OUT from the type of the file alone, so that no
// test has to offer a real device: a block device and a directory, by name.
TEST(RefusedOutTest, RefusesBlockDevicesAndDirectoriesByTheirType) {
  const std::pair<mode_t, std::string> cases[] = {
      {S_IFBLK,
       "OUT /dev/loop0 is a block device, not a file: it is left as it was"},
      {S_IFDIR,
       "OUT /dev/loop0 is a directory, not a file: it is left as it was"},
      {S_IFREG, ""},
      {S_IFIFO, ""},
      {S_IFCHR, ""},
      {S_IFSOCK, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RefusedOutType("/dev/loop0", c.first | 0600), c.second)
        << std::oct << c.first;
  }
}

}  // namespace
}  // namespace korvale
