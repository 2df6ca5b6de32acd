#include "tools/tool-support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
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

// What the guard could learn of an existing OUT.
enum class Head { kNoRegularFile, kRead, kUnreadable };

// The first bytes of `path` in `head`, when it names a regular file. Only
// such a file is read: a pipe or a FIFO would wait for the very bytes the
// tool is about to write, and a device is not a file that could be lost.
// The name is not opened at all unless it is a regular file, and then
// without waiting, in case it was swapped for a FIFO in between. A regular
// file that cannot be read (one its user may write but not read) is
// kUnreadable, the system's errno in `error`.
Head ReadHeadOfRegularFile(const std::string& path, std::string* head,
                           int* error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Head::kNoRegularFile;
  }
  const int fd =
      open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return *error == ENOENT ? Head::kNoRegularFile : Head::kUnreadable;
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Head::kNoRegularFile;
  }
  char bytes[64];
  size_t got = 0;
  *error = 0;
  while (got < sizeof(bytes)) {
    const ssize_t n = read(fd, bytes + got, sizeof(bytes) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) *error = errno;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  head->assign(bytes, got);
  return *error == 0 ? Head::kRead : Head::kUnreadable;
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

// What the handler of RemoveTempOnSignal needs, set before it is installed:
// a signal handler may reach nothing else.
char temp_folder[PATH_MAX];
char temp_name_start[NAME_MAX + 1];
size_t temp_name_length = 0;

// Only calls that are safe in a signal handler.
void RemoveTempAndEnd(int signal_number) {
  const int folder = open(temp_folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    alignas(struct dirent64) char entries[4096];
    ssize_t n;
    while ((n = getdents64(folder, entries, sizeof(entries))) > 0) {
      for (ssize_t at = 0; at < n;) {
        const struct dirent64* entry =
            reinterpret_cast<const struct dirent64*>(entries + at);
        if (strncmp(entry->d_name, temp_name_start, temp_name_length) == 0) {
          unlinkat(folder, entry->d_name, 0);
        }
        at += entry->d_reclen;
      }
    }
    close(folder);
  }
  // The action is the default again (SA_RESETHAND) and the signal blocked
  // while this runs: it ends the tool as soon as this returns.
  raise(signal_number);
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
  const KorvaleError* const error = dynamic_cast<const KorvaleError*>(&e);
  if (dynamic_cast<const ToolError*>(&e) != nullptr ||
      !IsLoggedFailure(line)) {
    std::cerr << tool << ": " << line << "\n";
  } else if (error != nullptr && error->SystemError() != 0) {
    // The library's line names what failed; the system's reason tells why.
    std::cerr << tool << ": " << std::strerror(error->SystemError())
              << (hint.empty() ? "" : "; " + hint) << "\n";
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
  if (out.empty()) return "OUT \"\" names no file";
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
  // The shell has opened standard output already, emptying a file or
  // appending to it: nothing that it held is lost.
  if (NamesStandardOutput(out)) return "";
  std::string head;
  int error = 0;
  switch (ReadHeadOfRegularFile(out, &head, &error)) {
    case Head::kNoRegularFile:
      return "";
    case Head::kUnreadable:
      return "OUT " + out + " cannot be read (" + std::strerror(error) +
             "), so what it holds cannot be told: it is left as it was";
    case Head::kRead:
      break;
  }
  if (!head.empty() && !StartsWithToken(head, token)) {
    return "OUT " + out + " is a recording or another file that is not " +
           kind + "; it is left as it was";
  }
  return "";
}

RemoveTempOnSignal::RemoveTempOnSignal(const std::string& out) {
  const std::string prefix = OutputTempPrefix(out);
  const size_t slash = prefix.rfind('/');
  const std::string folder = slash == std::string::npos
                                 ? "."
                                 : prefix.substr(0, std::max<size_t>(slash, 1));
  const std::string name =
      slash == std::string::npos ? prefix : prefix.substr(slash + 1);
  // Where the names do not fit, Output cannot write there either.
  if (folder.size() >= sizeof(temp_folder) ||
      name.size() >= sizeof(temp_name_start)) {
    return;
  }
  std::memcpy(temp_folder, folder.c_str(), folder.size() + 1);
  std::memcpy(temp_name_start, name.c_str(), name.size() + 1);
  temp_name_length = name.size();
  struct sigaction action = {};
  action.sa_handler = RemoveTempAndEnd;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : kSignals) {
    sigaddset(&action.sa_mask, signal_number);
  }
  action.sa_flags = SA_RESETHAND;
  for (size_t i = 0; i < kCount; ++i) {
    struct sigaction now;
    if (sigaction(kSignals[i], nullptr, &now) != 0 ||
        now.sa_handler == SIG_IGN) {
      continue;
    }
    installed[i] = sigaction(kSignals[i], &action, &previous[i]) == 0;
  }
}

RemoveTempOnSignal::~RemoveTempOnSignal() {
  for (size_t i = 0; i < kCount; ++i) {
    if (installed[i]) sigaction(kSignals[i], &previous[i], nullptr);
  }
}

bool IsStandardOutput(const std::string& name) {
  struct stat named;
  struct stat out;
  return stat(name.c_str(), &named) == 0 && fstat(1, &out) == 0 &&
         named.st_dev == out.st_dev && named.st_ino == out.st_ino;
}

}  // namespace korvale
