// Serialization primitives (tokens and basic types, each in a binary and a
// text form) and the files they are read from and written to.
#ifndef KORVALE_UTILS_KORVALE_IO_H_
#define KORVALE_UTILS_KORVALE_IO_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "utils/korvale-utils.h"

namespace korvale {

// The byte that binary tokens are scrambled with. Binary files carry their
// tokens in this form, so changing it makes every binary file written before
// unreadable.
constexpr unsigned char kTokenScrambleByte = 0xA5;

// ---------------------------------------------------------------------------
// Tokens

void CheckToken(const char* token);

// Scrambles a token in place; applied twice it gives the token back.
void EncryptToken(std::string* token);

void WriteToken(bool binary, const char* token, std::ostream* os);
void WriteToken(bool binary, const std::string& token, std::ostream* os);

void ReadToken(bool binary, std::string* token, std::istream* is);

void ExpectToken(bool binary, const char* token, std::istream* is);
void ExpectToken(bool binary, const std::string& token, std::istream* is);

// For readers that may be entered before or after their type token `first`
// was consumed: accepts "first second" as well as "second" alone.
void ExpectOneOrTwoTokens(bool binary, const std::string& first,
                          const std::string& second, std::istream* is);

// A character identifying the next token (the one after a leading '<'),
// or -1; the stream is left where it was.
int PeekToken(bool binary, std::istream* is);

// ---------------------------------------------------------------------------
// Basic types: bool, int (32-bit), long (64-bit) and float. The integer
// forms are templates in korvale-io-inl.h; bool and float are below.

template <class T>
void WriteBasicType(bool binary, T t, std::ostream* os);

template <class T>
void ReadBasicType(bool binary, T* t, std::istream* is);

template <>
void WriteBasicType<bool>(bool binary, bool b, std::ostream* os);
template <>
void ReadBasicType<bool>(bool binary, bool* b, std::istream* is);
template <>
void WriteBasicType<float>(bool binary, float f, std::ostream* os);
template <>
void ReadBasicType<float>(bool binary, float* f, std::istream* is);

template <class T>
void WriteIntegerVector(bool binary, const std::vector<T>& v, std::ostream* os);

template <class T>
void ReadIntegerVector(bool binary, std::vector<T>* v, std::istream* is);

// ---------------------------------------------------------------------------
// Counts read from binary streams are not trusted.

// ERRORs, before the caller reserves any storage, when `count` elements of
// `element_size` bytes cannot still be read from `is`: a negative count, a
// byte size that overflows, or more bytes than a seekable stream holds after
// its current position. `what` names the data in the message. Returns true
// when the stream confirmed that the data fits, false when it cannot tell
// (a pipe); the caller then reads in bounded pieces (ReadCountedElements)
// rather than reserving `count` elements up front.
bool CheckCountFitsStream(std::istream* is, int64_t count, size_t element_size,
                          const std::string& what);

// Reads `count` raw elements into `v`, which ends up `count` long (the count
// is checked with CheckCountFitsStream first). From a stream that cannot
// tell its size the elements arrive in pieces, so a lying count fails at the
// end of the data instead of reserving memory for it. Returns false when the
// stream ended early; the caller reports that with its own text.
template <class T>
bool ReadCountedElements(std::istream* is, int64_t count,
                         const std::string& what, std::vector<T>* v);

// ---------------------------------------------------------------------------
// Files

// The name of a file embedded in `path` at byte `offset`, as Input opens
// it. Such names travel inside configuration strings, whose items are split
// at white space and "=" and picked by "--" followed by a prefix, so the
// path part carries those characters (the second of two dashes, and "%"
// itself) as "%" and two hex digits; Input turns them back.
std::string EmbeddedFilename(const std::string& path, int64_t offset);

// `filename` for messages: an embedded file's name as its path and offset,
// without the NUL that separates them.
std::string PrintableFilename(const std::string& filename);

// A file opened for one read operation. The name may be a path followed by
// global_korvale_offset_delimiter and a decimal byte offset, which names a
// file embedded inside another; `binary` tells whether the file (at that
// offset) starts with the binary header.
class Input {
 public:
  explicit Input(const std::string& filename);
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input();

  std::istream* Stream() { return &stream; }

  // Splits an embedded-file name, restoring the characters its path part
  // carries escaped; `offset` is -1 for a plain path.
  void ParseFilename(const std::string& filename, std::string* path,
                     std::streampos* offset) const;

 private:
  std::ifstream stream;

 public:
  bool binary = false;
};

// How a name is written, decided from the type (the S_IFMT bits of
// st_mode) of the file it finally refers to. A regular file is replaced
// whole. What holds nothing to lose and cannot be replaced (a pipe, a FIFO,
// a terminal or another character device such as /dev/null; a socket too,
// though it cannot be opened by name) is written directly. Anything else is
// refused: a block device holds a filesystem that a write destroys, and a
// directory is no file.
enum class OutputWay { kReplace, kDirect, kRefuse };
OutputWay OutputWayOf(mode_t type);

// True when `filename` reaches this process's standard output through the
// folder of its open descriptors (/dev/stdout, /dev/fd/1, /proc/self/fd/1),
// whatever descriptor 1 is.
bool NamesStandardOutput(const std::string& filename);

// A file opened for one write operation, with the binary header written
// first in binary form. A regular file is written under a temporary name
// beside it (OutputTempPrefix) and renamed into place only once everything
// has reached the disk, so a failed write leaves the old file as it was. A
// symbolic link is followed as the shell's ">" follows it: the file it
// names is written (and created if missing) and the link stays; as with
// ">", a file its user may not write is not replaced. A link
// whose text names no file holding what the name reaches (/proc/self/fd/N
// of a deleted file) is written through the name given. A name of the
// process's standard output is written through descriptor 1 as it stands,
// so that the shell's redirection decides where the bytes go (after what a
// file held when it appends). What exists and is no regular file is written
// directly or refused, as OutputWayOf says. Close() (or the destructor,
// when no exception is in flight) completes the write and ERRORs if any
// part of it failed, the system call's errno in the exception
// (KorvaleError::SystemError); an Output destroyed while an exception
// unwinds discards what it wrote.
class Output {
 public:
  Output(const std::string& filename, bool binary);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() noexcept(false);

  std::ostream* Stream() { return &stream; }

  void Close();

 private:
  class Buffer;

  // Drops the temporary file, if any, leaving the target untouched.
  void Discard();

  std::unique_ptr<Buffer> buffer;
  std::ostream stream;
  std::string filename;   // as given, for messages
  std::string target;     // the file that is replaced
  std::string temp_path;  // empty when writing to the target directly
  int uncaught_at_open;
  bool closed = false;
};

// How the name of every temporary file that an Output of `filename`
// creates in this process starts: the path of the file it replaces, its
// last part cut to leave room within the folder's limit on names, ".tmp",
// the process id and "-". A tool that is ended by a signal finds its
// unfinished file by it.
std::string OutputTempPrefix(const std::string& filename);

// `filename` made absolute against the present working directory, so that
// the same file is meant after a change of directory; an absolute name (or
// one that cannot be completed) is kept as given. Symbolic links are left
// for the writer to resolve.
std::string AbsoluteFilename(const std::string& filename);

// One trimmed string per line, empty lines included.
void ReadStringVectorByLines(bool binary, std::vector<std::string>* strings,
                             std::istream* is);

// Every white-space-separated word of the stream.
void ReadStringVector(bool binary, std::vector<std::string>* strings,
                      std::istream* is);

}  // namespace korvale

#include "utils/korvale-io-inl.h"

#endif  // KORVALE_UTILS_KORVALE_IO_H_
