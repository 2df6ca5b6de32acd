#include "tools/tool-support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iostream>
#include <sstream>

#include "utils/korvale-io.h"
#include "utils/korvale-utils.h"

namespace korvale {

namespace {

std::string FullName(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "." + name;
}

// The text of an ERROR, or of a failed assertion, that the library printed
// before raising it.
bool IsLoggedFailure(const std::string& what) {
  return what.compare(0, 7, "ERROR (") == 0 ||
         what.compare(0, 16, "ASSERT_FAILURE (") == 0;
}

bool EndsWithWav(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) c = static_cast<char>(std::tolower(c));
  return tail == ".wav";
}

// The first bytes of `path` in `head`, when it names a regular file. Only
// such a file is read: a pipe or a FIFO would wait for the very bytes the
// tool is about to write, and a device is not a file that could be lost.
// The name is not opened at all unless it is a regular file, and then
// without waiting, in case it was swapped for a FIFO in between.
bool ReadHeadOfRegularFile(const std::string& path, std::string* head) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fd =
      open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char bytes[64];
  size_t got = 0;
  while (regular && got < sizeof(bytes)) {
    const ssize_t n = read(fd, bytes + got, sizeof(bytes) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  head->assign(bytes, got);
  return regular;
}

// True when `head` starts with `token` as the library's readers read a
// first token: after the binary header either scrambled or plain, and
// without the header plain.
bool StartsWithToken(std::string head, const std::string& token) {
  const std::string header("\0B", 2);
  if (head.compare(0, header.size(), header) == 0) {
    head.erase(0, header.size());
    std::ostringstream scrambled;
    WriteToken(true, token, &scrambled);
    if (head.compare(0, scrambled.str().size(), scrambled.str()) == 0) {
      return true;
    }
  }
  std::istringstream text(head);
  std::string first;
  text >> first;
  return first == token;
}

}  // namespace

std::string FirstLine(const std::exception& e) {
  const std::string what = e.what();
  return what.substr(0, what.find('\n'));
}

int ReportUsageError(const std::string& tool, const std::string& usage,
                     const std::string& problem) {
  std::cerr << tool << ": " << problem << "\n" << usage;
  return 2;
}

int ReportFailure(const std::string& tool, const std::exception& e,
                  const std::string& hint) {
  const std::string line = FirstLine(e);
  if (dynamic_cast<const ToolError*>(&e) != nullptr ||
      !IsLoggedFailure(line)) {
    std::cerr << tool << ": " << line << "\n";
  } else if (!hint.empty()) {
    std::cerr << tool << ": " << hint << "\n";
  }
  return 1;
}

template <typename T>
void OptionCatalog::Bind(const std::string& prefix, const std::string& name,
                         const std::string& doc, T* ptr) {
  if (next != nullptr) next->Register(prefix, name, doc, ptr);
  Entry entry{FullName(prefix, name), OptionInfo(ptr)};
  entry.info.doc = doc;
  entries.push_back(entry);
}

void OptionCatalog::Remove(const std::string& prefix,
                           const std::string& name) {
  if (next != nullptr) next->Remove(prefix, name);
  const std::string full = FullName(prefix, name);
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->name == full) {
      entries.erase(it);
      removed.push_back(full);
      return;
    }
  }
}

const OptionCatalog::Entry* OptionCatalog::Find(
    const std::string& name) const {
  for (const Entry& entry : entries) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

bool OptionCatalog::WasRemoved(const std::string& name) const {
  return std::find(removed.begin(), removed.end(), name) != removed.end();
}

template <typename T>
void OptionCatalog::Copier::Bind(const std::string& prefix,
                                 const std::string& name, const std::string&,
                                 T* ptr) {
  const std::string full = FullName(prefix, name);
  if (source.WasRemoved(full)) return;
  const Entry* entry = source.Find(full);
  if (entry == nullptr) {
    KORVALE_ERR << "Option \"" << full
                << "\" is not registered by the record it is copied from.";
  }
  if (entry->info.type_code != OptionInfo(ptr).type_code) {
    KORVALE_ERR << "Option \"" << full
                << "\" has another type in the record it is copied from.";
  }
  *ptr = *static_cast<const T*>(entry->info.target);
}

// The five kinds of variable that an options record binds.
#define KORVALE_TOOL_BIND(Class, T)                                      \
  template void Class::Bind<T>(const std::string&, const std::string&, \
                               const std::string&, T*);
#define KORVALE_TOOL_BIND_ALL(Class) \
  KORVALE_TOOL_BIND(Class, bool)     \
  KORVALE_TOOL_BIND(Class, int32_t)  \
  KORVALE_TOOL_BIND(Class, uint32_t) \
  KORVALE_TOOL_BIND(Class, float)    \
  KORVALE_TOOL_BIND(Class, std::string)
KORVALE_TOOL_BIND_ALL(OptionCatalog)
KORVALE_TOOL_BIND_ALL(OptionCatalog::Copier)
#undef KORVALE_TOOL_BIND_ALL
#undef KORVALE_TOOL_BIND

std::string RefusedOutType(const std::string& out, mode_t type) {
  if (OutputWayOf(type) != OutputWay::kRefuse) return "";
  std::string what;
  switch (type & S_IFMT) {
    case S_IFBLK:
      what = "a block device";
      break;
    case S_IFDIR:
      what = "a directory";
      break;
    default:
      what = "an object of an unknown type";
  }
  return "OUT " + out + " is " + what + ", not a file: it is left as it was";
}

std::string RefusedOut(const std::string& out) {
  struct stat st;
  if (stat(out.c_str(), &st) != 0) return "";
  return RefusedOutType(out, st.st_mode);
}

std::string RefusedOut(const std::string& out, const std::string& token,
                       const std::string& kind) {
  if (EndsWithWav(out)) {
    return "OUT " + out + " ends in .wav, so it looks like a recording, not " +
           kind + ": nothing written";
  }
  const std::string refused_type = RefusedOut(out);
  if (!refused_type.empty()) return refused_type;
  std::string head;
  if (ReadHeadOfRegularFile(out, &head) && !StartsWithToken(head, token)) {
    return "OUT " + out + " is a recording or another file that is not " +
           kind + "; it is left as it was";
  }
  return "";
}

bool IsStandardOutput(const std::string& name) {
  struct stat named;
  struct stat out;
  return stat(name.c_str(), &named) == 0 && fstat(1, &out) == 0 &&
         named.st_dev == out.st_dev && named.st_ino == out.st_ino;
}

}  // namespace korvale
