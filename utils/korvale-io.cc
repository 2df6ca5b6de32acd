#include "utils/korvale-io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>

// An explicit specialisation's __func__ carries its template arguments;
// messages name the function without them.
#define KORVALE_ERR_IN(func)                                                  \
  ::korvale::KorvaleLogMsg(__LINE__, __FILE__, func, ::korvale::kLogError, 0) \
      .Stream()

namespace korvale {

namespace {

// The six white-space characters of the standard classification, fixed
// here so that no locale can change what separates tokens.
bool IsSpaceChar(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int64_t PositionOf(std::istream* is) {
  return static_cast<int64_t>(std::streamoff(is->tellg()));
}

// The reading step shared by ReadToken, ExpectToken and PeekToken. A binary
// token starts with the marker 0x00 'E'; anything else is a plain token,
// which binary readers accept as well.
void ReadTokenWord(bool binary, std::string* token, std::istream* is) {
  std::string word;
  if (binary) {
    const std::streampos start = is->tellg();
    if (is->get() == 0 && is->get() == 'E') {
      *is >> word;
      EncryptToken(&word);
      CheckToken(word.c_str());
      *token = word;
      return;
    }
    is->seekg(start);
  }
  *is >> word;
  *token = word;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tokens

void CheckToken(const char* token) {
  if (*token == '\0') KORVALE_ERR << "Token is empty.";
  for (const char* p = token; *p != '\0'; ++p) {
    if (IsSpaceChar(static_cast<unsigned char>(*p))) {
      KORVALE_ERR << "Token contains space: '" << token << "'";
    }
  }
}

void EncryptToken(std::string* token) {
  for (char& c : *token) {
    const unsigned char scrambled =
        static_cast<unsigned char>(c) ^ kTokenScrambleByte;
    // Keeping such bytes makes the scrambled token one word again, and the
    // rule holds both ways, so scrambling twice restores every byte.
    if (scrambled != 0 && !IsSpaceChar(scrambled)) {
      c = static_cast<char>(scrambled);
    }
  }
}

void WriteToken(bool binary, const char* token, std::ostream* os) {
  CheckToken(token);
  if (binary) {
    std::string scrambled(token);
    EncryptToken(&scrambled);
    os->put('\0');
    os->put('E');
    os->write(scrambled.data(), static_cast<std::streamsize>(scrambled.size()));
    os->put(' ');
  } else {
    *os << token << " ";
  }
  if (os->fail()) KORVALE_ERR << "Fail to write token in WriteToken().";
}

void WriteToken(bool binary, const std::string& token, std::ostream* os) {
  WriteToken(binary, token.c_str(), os);
}

void ReadToken(bool binary, std::string* token, std::istream* is) {
  ReadTokenWord(binary, token, is);
  if (is->fail()) {
    KORVALE_ERR << "Fail to read token in ReadToken(), position "
                << PositionOf(is);
  }
  const int next = is->peek();
  if (!IsSpaceChar(next)) {
    const int64_t position = PositionOf(is);
    KORVALE_ERR << "Fail to read token in ReadToken(): expected space after "
                << "token, got instead "
                << CharToString(static_cast<char>(next)) << " at position "
                << position;
  }
  is->get();
}

void ExpectToken(bool binary, const char* token, std::istream* is) {
  CheckToken(token);
  std::string read;
  ReadTokenWord(binary, &read, is);
  if (is->fail()) {
    KORVALE_ERR << "Fail to read token in ExpectToken(), expecting token "
                << token;
  }
  if (read != token) {
    KORVALE_ERR << "Expected token \"" << token << "\", got instead \"" << read
                << "\".";
  }
  is->get();
}

void ExpectToken(bool binary, const std::string& token, std::istream* is) {
  ExpectToken(binary, token.c_str(), is);
}

void ExpectOneOrTwoTokens(bool binary, const std::string& first,
                          const std::string& second, std::istream* is) {
  std::string token;
  ReadToken(binary, &token, is);
  if (token == first) {
    ExpectToken(binary, second, is);
  } else if (token != second) {
    KORVALE_ERR << "Expected token \"" << first << "\" or \"" << second
                << "\", got instead \"" << token << "\".";
  }
}

int PeekToken(bool binary, std::istream* is) {
  const std::streampos start = is->tellg();
  std::string token;
  ReadTokenWord(binary, &token, is);
  int result = -1;
  if (token.size() >= 2) {
    result = token[0] == '<' ? token[1] : token[0];
  } else if (token.size() == 1 && token[0] != '<') {
    result = token[0];
  }
  is->clear();
  is->seekg(start);
  return result == -1 ? -1 : static_cast<signed char>(result);
}

// ---------------------------------------------------------------------------
// Booleans and floats

template <>
void WriteBasicType<bool>(bool binary, bool b, std::ostream* os) {
  os->put(b ? 'T' : 'F');
  if (!binary) os->put(' ');
  if (os->fail()) {
    KORVALE_ERR_IN("WriteBasicType")
        << "Fail to write <bool> type in WriteBasicType().";
  }
}

template <>
void ReadBasicType<bool>(bool binary, bool* b, std::istream* is) {
  if (!binary) *is >> std::ws;
  const int next = is->peek();
  if (next == 'T') {
    *b = true;
  } else if (next == 'F') {
    *b = false;
  } else {
    const int64_t position = PositionOf(is);
    KORVALE_ERR_IN("ReadBasicType")
        << "Fail to read <bool> type in ReadBasicType(), file "
        << "position is " << position << ", next char is "
        << CharToString(static_cast<char>(next));
  }
  is->get();
}

template <>
void WriteBasicType<float>(bool binary, float f, std::ostream* os) {
  if (binary) {
    os->put(static_cast<char>(sizeof(f)));
    os->write(reinterpret_cast<const char*>(&f), sizeof(f));
  } else {
    *os << static_cast<double>(f) << " ";
  }
  if (os->fail()) {
    KORVALE_ERR_IN("WriteBasicType")
        << "Fail to write <float> type in WriteBasicType().";
  }
}

template <>
void ReadBasicType<float>(bool binary, float* f, std::istream* is) {
  if (binary) {
    const int size = is->peek();
    if (size != static_cast<int>(sizeof(*f))) {
      const int64_t position = PositionOf(is);
      KORVALE_ERR_IN("ReadBasicType")
          << "Fail to read <float> type in ReadBasicType(): expected "
          << "float, got instead " << size << " at position " << position;
    }
    is->get();
    is->read(reinterpret_cast<char*>(f), sizeof(*f));
  } else {
    *is >> *f;
  }
  if (is->fail()) {
    KORVALE_ERR_IN("ReadBasicType")
        << "Fail to read <float> type in ReadBasicType(), file "
        << "position is " << PositionOf(is);
  }
}

// ---------------------------------------------------------------------------
// Counts

bool CheckCountFitsStream(std::istream* is, int64_t count, size_t element_size,
                          const std::string& what) {
  if (count < 0) {
    KORVALE_ERR << "Fail to read " << what << ": negative element count "
                << count << ".";
  }
  if (element_size == 0 || count == 0) return true;
  const uint64_t max_bytes = std::numeric_limits<std::streamsize>::max();
  if (static_cast<uint64_t>(count) > max_bytes / element_size) {
    KORVALE_ERR << "Fail to read " << what << ": element count " << count
                << " of " << element_size << "-byte elements is too large.";
  }
  const uint64_t bytes = static_cast<uint64_t>(count) * element_size;

  std::streambuf* buf = is->rdbuf();
  if (buf == nullptr) return false;
  const std::streampos here = buf->pubseekoff(0, std::ios::cur, std::ios::in);
  if (here == std::streampos(-1)) return false;
  const std::streampos end = buf->pubseekoff(0, std::ios::end, std::ios::in);
  if (buf->pubseekpos(here, std::ios::in) != here) {
    // Lost our place: let the caller's read fail with its own message.
    is->setstate(std::ios::failbit);
    return true;
  }
  if (end == std::streampos(-1)) return false;
  const std::streamoff diff = end - here;
  const uint64_t left = diff > 0 ? static_cast<uint64_t>(diff) : 0;
  if (bytes > left) {
    KORVALE_ERR << "Fail to read " << what << ": " << count << " elements of "
                << element_size << " bytes need " << bytes
                << " bytes, but only " << left
                << " bytes are left in the stream.";
  }
  return true;
}

// ---------------------------------------------------------------------------
// Input

Input::Input(const std::string& filename) {
  std::string path;
  std::streampos offset;
  ParseFilename(filename, &path, &offset);
  stream.open(path, std::ios::in | std::ios::binary);
  if (!stream.is_open()) {
    KORVALE_ERR << "Fail to open input file \"" << path << "\"";
  }
  if (offset != std::streampos(-1)) {
    stream.seekg(offset);
    if (!stream.good()) {
      KORVALE_ERR << "Fail to open input file \"" << path << "\" at offset "
                  << static_cast<int64_t>(std::streamoff(offset));
    }
  }
  const std::streampos start = stream.tellg();
  if (stream.get() == 0 && stream.get() == 'B') {
    binary = true;
  } else {
    stream.seekg(start);
  }
  // A directory opens but cannot be read; only a read error sets badbit
  // (the end of the data sets eofbit and failbit), and a reader that takes
  // the end of data as a normal end must not see an empty file instead.
  if (stream.bad()) {
    KORVALE_ERR << "Fail to open input file \"" << path << "\"";
  }
}

Input::~Input() {}

namespace {

bool EscapedInEmbeddedName(const std::string& path, size_t i) {
  const char c = path[i];
  return c == '%' || c == '=' ||
         global_korvale_whitespace_set.find(c) != std::string::npos ||
         (c == '-' && i > 0 && path[i - 1] == '-');
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A "%" not followed by two hex digits stays as it is.
std::string UnescapeEmbeddedPath(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() &&
        HexDigitValue(path[i + 1]) >= 0 && HexDigitValue(path[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigitValue(path[i + 1]) * 16 +
                                      HexDigitValue(path[i + 2])));
      i += 2;
    } else {
      out.push_back(path[i]);
    }
  }
  return out;
}

}  // namespace

std::string EmbeddedFilename(const std::string& path, int64_t offset) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string name;
  name.reserve(path.size() + 24);
  for (size_t i = 0; i < path.size(); ++i) {
    if (EscapedInEmbeddedName(path, i)) {
      const unsigned char c = static_cast<unsigned char>(path[i]);
      name.push_back('%');
      name.push_back(kHex[c >> 4]);
      name.push_back(kHex[c & 0xF]);
    } else {
      name.push_back(path[i]);
    }
  }
  return name + global_korvale_offset_delimiter + std::to_string(offset);
}

std::string PrintableFilename(const std::string& filename) {
  const size_t nul = filename.find(global_korvale_offset_delimiter);
  if (nul == std::string::npos) return filename;
  return UnescapeEmbeddedPath(filename.substr(0, nul)) + " at offset " +
         filename.substr(nul + global_korvale_offset_delimiter.size());
}

void Input::ParseFilename(const std::string& filename, std::string* path,
                          std::streampos* offset) const {
  std::vector<std::string> fields;
  SplitStringToVector(filename, global_korvale_offset_delimiter, &fields);
  if (fields.size() == 1) {
    *path = filename;
    *offset = -1;
    return;
  }
  if (fields.size() == 2) {
    const int32_t narrow = ConvertStringToIntegerOrFloat<int32_t>(fields[1]);
    const uint64_t wide = ConvertStringToIntegerOrFloat<uint64_t>(fields[1]);
    if (static_cast<uint64_t>(static_cast<int64_t>(narrow)) != wide) {
      KORVALE_ERR << "Offset is too large, we only support file with size "
                  << "less than 2GB. Likely there was a mismatch.";
    }
    *path = UnescapeEmbeddedPath(fields[0]);
    *offset = narrow;
    return;
  }
  KORVALE_ERR << "File name contains NULL character \"" << filename << "\"";
}

// ---------------------------------------------------------------------------
// Output

namespace {

// Links followed before a chain counts as a loop, as the kernel counts them.
constexpr int kMaxLinkHops = 40;

// What a temporary name holds after the target's own name: ".tmp", the
// process id, a stamp and an attempt number, with room to spare.
constexpr size_t kTempSuffixRoom = 40;

enum class LinkStep { kNotALink, kFollowed, kFailed };

// One step along a chain of symbolic links: a link's `path` becomes the
// name its text gives, relative to the folder that holds the link.
// kFailed leaves errno set.
LinkStep FollowLink(std::string* path) {
  struct stat st;
  if (lstat(path->c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    return LinkStep::kNotALink;
  }
  std::vector<char> buffer(PATH_MAX + 1);
  const ssize_t n = readlink(path->c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) {
    if (n >= 0) errno = ENAMETOOLONG;
    return LinkStep::kFailed;
  }
  const std::string link(buffer.data(), static_cast<size_t>(n));
  const size_t slash = path->rfind('/');
  *path = link[0] == '/' || slash == std::string::npos
              ? link
              : path->substr(0, slash + 1) + link;
  return LinkStep::kFollowed;
}

// The file that writing `filename` replaces, in `target`. A symbolic link is
// followed as the shell's ">" follows it: the linked file is rewritten, or
// created when it does not exist yet, and the link stays. False, with
// errno set, for a chain of links that never ends or cannot be read.
bool ResolveTarget(const std::string& filename, std::string* target) {
  std::string path = filename;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    switch (FollowLink(&path)) {
      case LinkStep::kNotALink:
        *target = path;
        return true;
      case LinkStep::kFailed:
        return false;
      case LinkStep::kFollowed:
        break;
    }
  }
  errno = ELOOP;
  return false;
}

// The folder part of `path` ("." for a bare name) and the length of the
// folder part as written, the slash included.
std::string FolderOf(const std::string& path, size_t* folder_length) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *folder_length = 0;
    return ".";
  }
  *folder_length = slash + 1;
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string RealPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::string();
  std::string result(real);
  free(real);
  return result;
}

// True when `path` exists and is the file that `st` describes.
bool IsSameFile(const std::string& path, const struct stat& st) {
  struct stat path_st;
  return stat(path.c_str(), &path_st) == 0 && path_st.st_dev == st.st_dev &&
         path_st.st_ino == st.st_ino;
}

std::string TempPrefixBeside(const std::string& target) {
  size_t folder_length = 0;
  const std::string folder = FolderOf(target, &folder_length);
  long limit = pathconf(folder.c_str(), _PC_NAME_MAX);
  if (limit <= 0) limit = NAME_MAX;
  // A name the folder takes must leave room for the ending.
  size_t keep = static_cast<size_t>(limit) > kTempSuffixRoom
                    ? static_cast<size_t>(limit) - kTempSuffixRoom
                    : 0;
  std::string name = target.substr(folder_length);
  if (name.size() > keep) {
    // Not inside a character of UTF-8, which some filesystems insist on.
    const auto continues = [&name](size_t i) {
      return (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80;
    };
    while (keep > 0 && continues(keep)) --keep;
    name.resize(keep);
  }
  return target.substr(0, folder_length) + name + ".tmp" +
         std::to_string(getpid()) + "-";
}

// Creates an empty file with a fresh name beside `target`, with the
// permissions of the file it replaces (or the usual ones for a new file),
// and answers a descriptor open for writing to it, its name in `name`; -1
// with errno set when it cannot be created.
int CreateTempBeside(const std::string& target, const mode_t* mode,
                     std::string* name) {
  const std::string prefix = TempPrefixBeside(target);
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const unsigned long stamp = static_cast<unsigned long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[64];
    snprintf(suffix, sizeof(suffix), "%lx-%d", stamp, attempt);
    *name = prefix + suffix;
    const int fd =
        open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      if (mode != nullptr) fchmod(fd, *mode);
      return fd;
    }
    if (errno != EEXIST) break;
  }
  const int error = errno;
  name->clear();
  errno = error;
  return -1;
}

}  // namespace

// Writes through a buffer of its own to a descriptor it owns. A failed
// write is kept, not passed to the stream, and what follows it is dropped:
// Close reports it once, with the system's reason.
class Output::Buffer : public std::streambuf {
 public:
  Buffer() : space(kSize) { setp(space.data(), space.data() + space.size()); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() override { Abandon(); }

  void Attach(int descriptor) {
    fd = descriptor;
    struct stat st;
    regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  }

  // Writes what is held, pushes a regular file's data to the disk (where
  // some filesystems report a failed write only) and closes the
  // descriptor; the errno of the first failure, or 0.
  int Finish() {
    Drain();
    if (regular && error == 0 && fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && error == 0) error = errno;
    fd = -1;
    return error;
  }

  // Closes the descriptor without writing what is held.
  void Abandon() {
    if (fd >= 0) close(fd);
    fd = -1;
  }

 protected:
  int_type overflow(int_type c) override {
    Drain();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  int sync() override {
    Drain();
    return 0;
  }

 private:
  static constexpr size_t kSize = 1 << 16;

  void Drain() {
    const char* next = pbase();
    size_t left = static_cast<size_t>(pptr() - pbase());
    while (left > 0 && error == 0) {
      const ssize_t n = write(fd, next, left);
      if (n < 0 && errno == EINTR) continue;
      // A descriptor shared with whoever opened it (standard output) may
      // not block: wait until it takes more.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd ready = {fd, POLLOUT, 0};
        if (poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
        error = errno;
        break;
      }
      if (n <= 0) {
        error = n < 0 ? errno : EIO;
        break;
      }
      next += n;
      left -= static_cast<size_t>(n);
    }
    setp(space.data(), space.data() + space.size());
  }

  std::vector<char> space;
  int fd = -1;
  bool regular = false;
  int error = 0;
};

OutputWay OutputWayOf(mode_t type) {
  switch (type & S_IFMT) {
    case S_IFREG:
      return OutputWay::kReplace;
    case S_IFIFO:
    case S_IFSOCK:
    case S_IFCHR:
      return OutputWay::kDirect;
    default:
      return OutputWay::kRefuse;
  }
}

bool NamesStandardOutput(const std::string& filename) {
  const std::string descriptors = RealPath("/proc/self/fd");
  if (descriptors.empty()) return false;
  std::string path = filename;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    size_t folder_length = 0;
    const std::string folder = FolderOf(path, &folder_length);
    if (path.compare(folder_length, std::string::npos, "1") == 0 &&
        RealPath(folder) == descriptors) {
      return true;
    }
    if (FollowLink(&path) != LinkStep::kFollowed) return false;
  }
  return false;
}

std::string OutputTempPrefix(const std::string& filename) {
  std::string target;
  if (!ResolveTarget(filename, &target)) target = filename;
  return TempPrefixBeside(target);
}

Output::Output(const std::string& filename, bool binary)
    : buffer(new Buffer()),
      stream(nullptr),
      filename(filename),
      uncaught_at_open(std::uncaught_exceptions()) {
  if (filename.find(global_korvale_offset_delimiter) != std::string::npos) {
    KORVALE_ERR << "File name contains NULL character \"" << filename << "\"";
  }
  if (filename.empty()) {
    KORVALE_SYSTEM_ERR(ENOENT) << "Fail to open output file \"\"";
  }
  // What the name finally refers to decides. What is written directly is
  // opened by the name given, so that the kernel follows its links, whose
  // text may be no path ("pipe:[N]" for /proc/self/fd/1).
  const bool standard = NamesStandardOutput(filename);
  struct stat st {};
  const bool exists =
      standard ? fstat(1, &st) == 0 : stat(filename.c_str(), &st) == 0;
  const OutputWay way = exists ? OutputWayOf(st.st_mode) : OutputWay::kReplace;
  if (way == OutputWay::kRefuse) {
    KORVALE_ERR << "Fail to open output file \"" << filename << "\"";
  }
  int fd = -1;
  if (standard) {
    // Opened anew, a file would be written from its start, over what the
    // shell appends to or what follows in the same redirection.
    fd = fcntl(1, F_DUPFD_CLOEXEC, 0);
  } else {
    bool direct = way == OutputWay::kDirect;
    if (!direct && ResolveTarget(filename, &target)) {
      // Link text that names no file holding what the name reaches ("/x
      // (deleted)" for a descriptor of a deleted file) is no place to
      // write: the file is written through the name given instead.
      direct = exists && target != filename && !IsSameFile(target, st);
      // A file its user may not write is kept, as the shell's ">" keeps it,
      // though the folder would let a new one take its place.
      if (!direct && exists &&
          faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
        const int error = errno;
        KORVALE_SYSTEM_ERR(error)
            << "Fail to open output file \"" << filename << "\"";
      }
      if (!direct) {
        const mode_t mode = st.st_mode & 07777;
        fd = CreateTempBeside(target, exists ? &mode : nullptr, &temp_path);
      }
    }
    if (direct) {
      fd = open(filename.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
    }
  }
  if (fd < 0) {
    const int error = errno;
    KORVALE_SYSTEM_ERR(error)
        << "Fail to open output file \"" << filename << "\"";
  }
  buffer->Attach(fd);
  stream.rdbuf(buffer.get());
  if (binary) stream.write("\0B", 2);
  if (stream.precision() <= 6) stream.precision(7);
}

Output::~Output() noexcept(false) {
  if (closed) return;
  if (std::uncaught_exceptions() > uncaught_at_open) {
    Discard();
    return;
  }
  Close();
}

void Output::Close() {
  if (closed) return;
  closed = true;
  const bool stream_ok = !stream.fail();
  int error = buffer->Finish();
  if (stream_ok && error == 0 && !temp_path.empty() &&
      rename(temp_path.c_str(), target.c_str()) != 0) {
    error = errno;
  }
  if (!stream_ok || error != 0) {
    if (!temp_path.empty()) unlink(temp_path.c_str());
    KORVALE_SYSTEM_ERR(error)
        << "Fail to write output file \"" << filename << "\"";
  }
}

void Output::Discard() {
  closed = true;
  buffer->Abandon();
  if (!temp_path.empty()) unlink(temp_path.c_str());
}

std::string AbsoluteFilename(const std::string& filename) {
  if (filename.empty() || filename[0] == '/') return filename;
  char* cwd = getcwd(nullptr, 0);
  if (cwd == nullptr) return filename;
  std::string absolute(cwd);
  free(cwd);
  if (absolute.empty() || absolute.back() != '/') absolute += '/';
  return absolute + filename;
}

// ---------------------------------------------------------------------------
// String lists

void ReadStringVectorByLines(bool binary, std::vector<std::string>* strings,
                             std::istream* is) {
  if (binary) {
    KORVALE_ERR << "ReadStringVector: binary mode has not been implemented.";
  }
  strings->clear();
  std::string line;
  while (std::getline(*is, line)) {
    Trim(&line);
    strings->push_back(line);
  }
}

void ReadStringVector(bool binary, std::vector<std::string>* strings,
                      std::istream* is) {
  if (binary) {
    KORVALE_ERR << "ReadStringVector: binary mode has not been implemented.";
  }
  strings->clear();
  std::string line;
  std::vector<std::string> words;
  while (std::getline(*is, line)) {
    SplitStringToVector(line, global_korvale_whitespace_set, &words);
    strings->insert(strings->end(), words.begin(), words.end());
  }
}

}  // namespace korvale
