/*
 * Packs a configuration and the files it names into one resource file, and unpacks it again.
 * Packing turns each file-naming item's value into a file index, with repeated paths sharing one
 * index, then measures the files and lays out their offsets. It writes the head, meaning the
 * offsets table and the items, and then appends the files in index order. Unpacking reads the same
 * head and turns each index back into an embedded filename at the data start plus that file's
 * offset. Because offsets and positions are stored as int32, both directions refuse any position
 * above 2147483647.
 */
#include "pipeline/pipeline-lib.h"

#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <vector>

#include "utils/korvale-io.h"
#include "utils/korvale-utils.h"

namespace korvale {

namespace {

constexpr int64_t kMaxResourcePosition = std::numeric_limits<int32_t>::max();
const char kTooLargeText[] =
    "Resource file is too large, we only support file with size less than "
    "2GB.";

void SplitItem(const std::string& item, std::vector<std::string>* pieces) {
  SplitStringToVector(item, "=", pieces);
}

// Only key=value items whose key contains "filename" qualify. "--vadr2.model-filename=a.nnet"
// qualifies, while "--vadr2.model-filename" alone does not.
bool NamesFile(const std::vector<std::string>& pieces) {
  return pieces.size() == 2 && pieces[0].find("filename") != std::string::npos;
}

// Size in bytes of the file at `path`.
int64_t MeasureFile(const std::string& path) {
  // The size is the position of the end of the stream after a seek.
  std::ifstream is(path, std::ios::in | std::ios::binary);
  if (!is.is_open()) {
    KorvaleLogMsg(__LINE__, __FILE__, "PackPipelineResource", kLogError, 0)
            .Stream()
        << "Fail to open resource file \"" << path << "\"";
  }
  is.seekg(0, std::ios::end);
  const std::streamoff size = is.tellg();
  if (!is.good() || size < 0) {
    KorvaleLogMsg(__LINE__, __FILE__, "PackPipelineResource", kLogError, 0)
            .Stream()
        << "Fail to open resource file \"" << path << "\"";
  }
  return static_cast<int64_t>(size);
}

// Appends the whole file at `path` to `os`; the offsets were computed
// from `expected` bytes, so a file that changed since must not go in.
void CopyFile(const std::string& path, int64_t expected, std::ostream* os) {
  std::ifstream is(path, std::ios::in | std::ios::binary);
  if (!is.is_open()) {
    KorvaleLogMsg(__LINE__, __FILE__, "PackPipelineResource", kLogError, 0)
            .Stream()
        << "Fail to open resource file \"" << path << "\"";
  }
  // Reads in 64 KiB blocks. The final short read ends the loop, but gcount still counts its bytes.
  // bad() then tells a read error apart from the ordinary end of file.
  char buffer[1 << 16];
  int64_t copied = 0;
  while (is) {
    is.read(buffer, sizeof(buffer));
    const std::streamsize n = is.gcount();
    if (n > 0) {
      os->write(buffer, n);
      copied += n;
    }
  }
  if (is.bad()) {
    KorvaleLogMsg(__LINE__, __FILE__, "PackPipelineResource", kLogError, 0)
            .Stream()
        << "Fail to open resource file \"" << path << "\"";
  }
  if (copied != expected) {
    KorvaleLogMsg(__LINE__, __FILE__, "PackPipelineResource", kLogError, 0)
            .Stream()
        << "Resource file \"" << path << "\" changed while packing: "
        << expected << " bytes measured, " << copied << " bytes copied.";
  }
}

void RefuseTooLarge() {
  KorvaleLogMsg(__LINE__, __FILE__, "PackPipelineResource", kLogError, 0)
          .Stream()
      << kTooLargeText;
}

// Everything that precedes the embedded data, the binary-file header
// excluded: the offsets table and the configuration items.
std::string ResourceHead(bool binary, const std::vector<std::string>& items,
                         const std::vector<int64_t>& offsets) {
  // Built twice, once by the layout to measure its size and once for writing. Both calls get the
  // same items and offsets, so the bytes match and the data start stays exact.
  std::ostringstream os;
  WriteToken(binary, kResourceFileToken, &os);
  WriteToken(binary, "<NumOffsets>", &os);
  WriteBasicType<int32_t>(binary, static_cast<int32_t>(offsets.size()), &os);
  for (const int64_t offset : offsets) {
    WriteBasicType<int32_t>(binary, static_cast<int32_t>(offset), &os);
  }
  WriteToken(binary, "</ResourceFileOffsets>", &os);
  WriteToken(binary, "<Configuration>", &os);
  WriteToken(binary, "<NumConfigs>", &os);
  WriteBasicType<int32_t>(binary, static_cast<int32_t>(items.size()), &os);
  for (const std::string& item : items) WriteToken(binary, item, &os);
  WriteToken(binary, "</Configuration>", &os);
  return os.str();
}

// The bytes of the binary-file header that Output writes first.
constexpr int64_t kBinaryHeaderSize = 2;

}  // namespace

PipelineResourceLayout LayOutPipelineResource(
    bool binary, const std::vector<std::string>& items,
    const std::vector<int64_t>& file_sizes) {
  PipelineResourceLayout layout;
  int64_t offset = 0;
  // Offsets accumulate: sizes 100, 250 and 40 give offsets 0, 100 and 350. Each offset is checked
  // before it is stored, so the int32 casts in ResourceHead keep the value.
  for (const int64_t size : file_sizes) {
    if (offset > kMaxResourcePosition) RefuseTooLarge();
    layout.offsets.push_back(offset);
    offset += size;
  }
  // For example, a binary head of 500 bytes gives data start 502, so the files above would begin
  // at 502, 602 and 852.
  layout.data_start =
      (binary ? kBinaryHeaderSize : 0) +
      static_cast<int64_t>(ResourceHead(binary, items, layout.offsets).size());
  // The unpacker addresses every embedded file from the data start, in 32
  // bits; a layout it would refuse is never written.
  if (layout.data_start > kMaxResourcePosition) RefuseTooLarge();
  for (const int64_t file_offset : layout.offsets) {
    if (layout.data_start + file_offset > kMaxResourcePosition) {
      RefuseTooLarge();
    }
  }
  return layout;
}

void PackPipelineResource(bool binary, const std::string& resource_filename,
                          const std::string& config_str) {
  std::vector<std::string> items;
  // Items are split on whitespace, so no single item may contain a space.
  SplitStringToVector(config_str, global_korvale_whitespace_set, &items);

  std::map<std::string, int32_t> path_index;
  std::vector<std::string> paths;
  for (std::string& item : items) {
    std::vector<std::string> pieces;
    SplitItem(item, &pieces);
    // An item with two "=" signs, such as "--a=b=c", is refused.
    if (pieces.empty() || pieces.size() >= 3) {
      KORVALE_ERR << "Bad option in configuration string: \"" << item
                  << "\"; supported format is --option=value, or --option "
                  << "for boolean types.";
    }
    if (!NamesFile(pieces)) continue;
    // Repeated paths reuse their first index: two items naming "x.nnet" both become "...=0", and
    // the file is embedded once.
    auto found = path_index.find(pieces[1]);
    if (found == path_index.end()) {
      found = path_index
                  .emplace(pieces[1], static_cast<int32_t>(paths.size()))
                  .first;
      paths.push_back(pieces[1]);
    }
    item = pieces[0] + "=" + std::to_string(found->second);
  }

  std::vector<int64_t> sizes;
  // Sizes are measured before the layout is made. CopyFile later compares what it actually copies
  // against these same sizes.
  for (const std::string& path : paths) sizes.push_back(MeasureFile(path));
  const PipelineResourceLayout layout =
      LayOutPipelineResource(binary, items, sizes);

  Output output(resource_filename, binary);
  std::ostream* os = output.Stream();
  const std::string head = ResourceHead(binary, items, layout.offsets);
  os->write(head.data(), static_cast<std::streamsize>(head.size()));
  // Copied in index order, the same order the offsets were summed in.
  for (size_t k = 0; k < paths.size(); ++k) CopyFile(paths[k], sizes[k], os);
  output.Close();
}

void PackPipelineResource(const std::string& resource_filename,
                          const std::string& config_str) {
  PackPipelineResource(true, resource_filename, config_str);
}

void UnpackPipelineResource(const std::string& resource_filename,
                            std::string* config_str) {
  Input input(resource_filename);
  const bool binary = input.binary;
  std::istream* is = input.Stream();

  ExpectToken(binary, kResourceFileToken, is);
  ExpectToken(binary, "<NumOffsets>", is);
  int32_t num_offsets = 0;
  ReadBasicType<int32_t>(binary, &num_offsets, is);
  // Counts come from outside: check them against what the file holds
  // (every stored value takes at least one byte) before growing anything.
  CheckCountFitsStream(is, num_offsets, 1, "resource file offsets");
  std::vector<int32_t> offsets;
  for (int32_t k = 0; k < num_offsets; ++k) {
    int32_t value = 0;
    ReadBasicType<int32_t>(binary, &value, is);
    if (value < 0) {
      KORVALE_ERR << "Bad offset " << value << " of embedded file " << k
                  << " in resource file \"" << resource_filename << "\"";
    }
    offsets.push_back(value);
  }
  ExpectToken(binary, "</ResourceFileOffsets>", is);

  ExpectToken(binary, "<Configuration>", is);
  ExpectToken(binary, "<NumConfigs>", is);
  int32_t num_configs = 0;
  ReadBasicType<int32_t>(binary, &num_configs, is);
  CheckCountFitsStream(is, num_configs, 1, "resource file configuration");
  std::vector<std::string> items;
  for (int32_t k = 0; k < num_configs; ++k) {
    std::string item;
    ReadToken(binary, &item, is);
    items.push_back(item);
  }
  ExpectToken(binary, "</Configuration>", is);

  // The stream position after the head, which packing computed as the data start.
  const int64_t data_start = static_cast<int64_t>(is->tellg());
  if (data_start < 0 || data_start > kMaxResourcePosition) {
    KORVALE_ERR << kTooLargeText;
  }

  config_str->clear();
  for (std::string& item : items) {
    std::vector<std::string> pieces;
    SplitItem(item, &pieces);
    if (pieces.size() >= 3) {
      KORVALE_ERR << "Bad option in configuration string: \"" << item
                  << "\"; supported format is --option=value, or --option "
                  << "for boolean types.";
    }
    if (NamesFile(pieces)) {
      // Indices must fall within the offsets table: with 3 embedded files, only 0 to 2 are
      // accepted.
      const int index = ConvertStringToIntegerOrFloat<int>(pieces[1]);
      if (index < 0 || index >= num_offsets) {
        KORVALE_ERR << "Bad embedded file index in configuration item \""
                    << item << "\": resource file \"" << resource_filename
                    << "\" embeds " << num_offsets << " files.";
      }
      // For example, data start 502 plus offset 100 gives position 602.
      const int64_t position = data_start + offsets[index];
      if (position > kMaxResourcePosition) {
        KORVALE_ERR << kTooLargeText;
      }
      item = pieces[0] + "=" + EmbeddedFilename(resource_filename, position);
    }
    // Items are rejoined with a space after each one, including the last.
    config_str->append(item);
    config_str->append(" ");
  }
}

}  // namespace korvale
