// What every command-line tool shares: its own failures, the one report of
// a failure on standard error, an option registry that remembers what was
// registered, and the check of an output name before anything is written.
#ifndef KORVALE_TOOLS_TOOL_SUPPORT_H_
#define KORVALE_TOOLS_TOOL_SUPPORT_H_

#include <sys/types.h>

#include <csignal>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/korvale-options.h"

namespace korvale {

// A failure that a tool found itself; its text is the whole message.
class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The first line of an exception's text: an ERROR's exception also carries
// a stack trace, which a tool's user does not need.
std::string FirstLine(const std::exception& e);

// Reports a wrong command line: "`tool`: `problem`", then the usage, on
// standard error; answers the exit status 2.
int ReportUsageError(const std::string& tool, const std::string& usage,
                     const std::string& problem);

// Reads all of `text` as a number of type T; false for an empty text or
// one that converts only in part.
template <typename T>
bool ParseNumber(const std::string& text, T* value) {
  std::istringstream is(text);
  T v{};
  is >> v;
  if (text.empty() || is.fail() || !is.eof()) return false;
  *value = v;
  return true;
}

// Reports a failure once on standard error and answers the exit status 1.
// A library ERROR has printed its line already, so then only `hint` follows
// (when not empty); a tool's own failure, or any other exception, prints
// its text. Each printed line starts with "`tool`: ".
int ReportFailure(const std::string& tool, const std::exception& e,
                  const std::string& hint = "");

// An option registry whose five registrations all go to one member
// template of `Derived`: Bind(prefix, name, doc, ptr).
template <typename Derived>
class BindingRegistry : public OptionsItf {
 public:
  void Register(const std::string& prefix, const std::string& name,
                const std::string& doc, bool* ptr) override {
    static_cast<Derived*>(this)->Bind(prefix, name, doc, ptr);
  }
  void Register(const std::string& prefix, const std::string& name,
                const std::string& doc, int32_t* ptr) override {
    static_cast<Derived*>(this)->Bind(prefix, name, doc, ptr);
  }
  void Register(const std::string& prefix, const std::string& name,
                const std::string& doc, uint32_t* ptr) override {
    static_cast<Derived*>(this)->Bind(prefix, name, doc, ptr);
  }
  void Register(const std::string& prefix, const std::string& name,
                const std::string& doc, float* ptr) override {
    static_cast<Derived*>(this)->Bind(prefix, name, doc, ptr);
  }
  void Register(const std::string& prefix, const std::string& name,
                const std::string& doc, std::string* ptr) override {
    static_cast<Derived*>(this)->Bind(prefix, name, doc, ptr);
  }
};

// Passes every registration on to `next` (when given) and keeps, in the
// order of registration, each option's name, help text, default and bound
// variable; a removal drops the name here too.
class OptionCatalog : public BindingRegistry<OptionCatalog> {
 public:
  struct Entry {
    std::string name;
    OptionInfo info;
  };

  explicit OptionCatalog(OptionsItf* next = nullptr) : next(next) {}

  template <typename T>
  void Bind(const std::string& prefix, const std::string& name,
            const std::string& doc, T* ptr);
  void Remove(const std::string& prefix, const std::string& name) override;

  const std::vector<Entry>& Entries() const { return entries; }
  // Null when the name is not registered.
  const Entry* Find(const std::string& name) const;
  // True when the name was registered and then removed.
  bool WasRemoved(const std::string& name) const;

  // A registry that sets each variable registered with it to the present
  // value of the catalog's variable of the same name and type: so a record
  // takes its values from another record registered under the same names.
  // A name the catalog removed is one its owner sets itself, and is left
  // alone; a name it never held, or held with another type, is an ERROR,
  // so that the two records cannot drift apart unnoticed.
  class Copier : public BindingRegistry<Copier> {
   public:
    explicit Copier(const OptionCatalog& source) : source(source) {}
    template <typename T>
    void Bind(const std::string& prefix, const std::string& name,
              const std::string& doc, T* ptr);
    void Remove(const std::string&, const std::string&) override {}

   private:
    const OptionCatalog& source;
  };

 private:
  OptionsItf* next;
  std::vector<Entry> entries;
  std::vector<std::string> removed;
};

// Why no tool may write `out`, whatever it writes: the file it finally
// refers to, of type `type` (the S_IFMT bits of st_mode), is one that the
// library's Output refuses, a block device or a directory. Empty when a
// file of that type may be written.
std::string RefusedOutType(const std::string& out, mode_t type);

// Why a tool must not write `out`, where it writes a file that starts with
// `token` (`kind` names such a file in the message): a name ending in .wav
// is a recording given where OUT was forgotten, an existing file of a type
// that Output refuses (RefusedOutType) is no file to write, and an existing
// regular file of another kind would be lost. A pipe, a FIFO or a character
// device such as /dev/null is not read: the tool writes into it directly.
// Empty when `out` may be written.
std::string RefusedOut(const std::string& out, const std::string& token,
                       const std::string& kind);

// RefusedOut for a tool that writes whatever kind of file it is told to:
// only the type of what `out` refers to is checked.
std::string RefusedOut(const std::string& out);

// While it lives, SIGINT, SIGTERM and SIGHUP first remove the unfinished
// file that writing `out` has beside it (its name starts with
// OutputTempPrefix), then end the tool as they would have: the old file
// stays as it was and nothing is left behind. A signal that the tool was
// started with ignored stays ignored. One at a time in a process.
class RemoveTempOnSignal {
 public:
  explicit RemoveTempOnSignal(const std::string& out);
  RemoveTempOnSignal(const RemoveTempOnSignal&) = delete;
  RemoveTempOnSignal& operator=(const RemoveTempOnSignal&) = delete;
  ~RemoveTempOnSignal();

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  static constexpr size_t kCount = sizeof(kSignals) / sizeof(kSignals[0]);
  struct sigaction previous[kCount] = {};
  bool installed[kCount] = {};
};

// True when `name` refers to the file that standard output writes into,
// under any name (/dev/stdout, /proc/self/fd/1, the file it was redirected
// to): a tool writing its OUT there must report on standard error instead.
bool IsStandardOutput(const std::string& name);

}  // namespace korvale

#endif  // KORVALE_TOOLS_TOOL_SUPPORT_H_
