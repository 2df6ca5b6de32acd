/*
 * Keeps a table from normalized option names to typed pointers into the caller's own fields, and
 * writes parsed text straight into those fields. Each Register overload funnels into
 * RegisterTemplate, which builds an OptionInfo that remembers the field's type code and its text
 * at registration as the default. ReadArguments and ReadConfigFile only check option items and
 * gather them into one whitespace-separated string. ReadConfigString then applies that string in
 * two passes: it first reads any named configuration files, then sets each remaining item through
 * OptionInfo::SetValue. Every problem is reported through KORVALE_ERR, which raises KorvaleError
 * at the end of its statement.
 */
#include "utils/korvale-options.h"

#include <cctype>
#include <istream>
#include <sstream>
#include <utility>

#include "utils/korvale-io.h"
#include "utils/korvale-utils.h"

namespace korvale {

namespace {

template <typename T>
std::string ToText(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

// This non-template overload wins over the template for bool, so booleans print as "true" or
// "false" rather than the stream's "1" or "0".
std::string ToText(const bool& value) { return value ? "true" : "false"; }

}  // namespace

// ---------------------------------------------------------------------------
// OptionInfo

OptionInfo::OptionInfo(bool* ptr)
    : default_text(ToText(*ptr)), target(ptr), type_code(kBool) {}

// Each constructor records the field's present value as default_text, so the default shown in help
// is the value held at registration, before any parsing.
OptionInfo::OptionInfo(int32_t* ptr)
    : default_text(ToText(*ptr)), target(ptr), type_code(kInt32) {}

OptionInfo::OptionInfo(uint32_t* ptr)
    : default_text(ToText(*ptr)), target(ptr), type_code(kUint32) {}

OptionInfo::OptionInfo(float* ptr)
    : default_text(ToText(*ptr)), target(ptr), type_code(kFloat) {}

OptionInfo::OptionInfo(std::string* ptr)
    : default_text(*ptr), target(ptr), type_code(kString) {}

// Dispatches on type_code to cast target back to the type it was built from. A conversion failure
// raises inside the helper before the assignment, so "12x" given to an int32 leaves the field as
// it was.
void OptionInfo::SetValue(const std::string& value) {
  switch (type_code) {
    // Besides the empty value of the bare --name form, only "true", "1", "false" and "0" are
    // accepted.
    case kBool:
      *static_cast<bool*>(target) =
          value.empty() ? true : ConvertStringToBoolean(value);
      break;
    case kInt32:
      *static_cast<int32_t*>(target) =
          ConvertStringToIntegerOrFloat<int32_t>(value);
      break;
    case kUint32:
      *static_cast<uint32_t*>(target) =
          ConvertStringToIntegerOrFloat<uint32_t>(value);
      break;
    case kFloat:
      *static_cast<float*>(target) = ConvertStringToIntegerOrFloat<float>(value);
      break;
    case kString:
      *static_cast<std::string*>(target) = value;
      break;
  }
}

std::string OptionInfo::TypeText() const {
  switch (type_code) {
    case kBool: return "bool";
    case kInt32: return "int32";
    case kUint32: return "uint32";
    case kFloat: return "float";
    case kString: return "string";
  }
  return "";
}

std::string OptionInfo::CurrentText() const {
  switch (type_code) {
    case kBool: return ToText(*static_cast<const bool*>(target));
    case kInt32: return ToText(*static_cast<const int32_t*>(target));
    case kUint32: return ToText(*static_cast<const uint32_t*>(target));
    case kFloat: return ToText(*static_cast<const float*>(target));
    case kString: return *static_cast<const std::string*>(target);
  }
  return "";
}

// Example: doc "Model dir" with current value abc gives "Model dir (string, current = "abc")".
// Only strings are quoted.
std::string OptionInfo::HelpLine(const char* label,
                                 const std::string& value) const {
  const std::string quote = type_code == kString ? "\"" : "";
  return doc + " (" + TypeText() + ", " + label + " = " + quote + value +
         quote + ")";
}

std::string OptionInfo::GetDefaultMessage() const {
  return HelpLine("default", default_text);
}

std::string OptionInfo::GetActualMessage() const {
  return HelpLine("current", CurrentText());
}

// ---------------------------------------------------------------------------
// ParseOptions

ParseOptions::ParseOptions(const std::string& usage)
    : print_usage(false), usage(usage) {
  // These three keys exist from the start, so registering config, help or verbose again without a
  // prefix raises the duplicate-option ERROR. --verbose writes the process-wide verbose level.
  RegisterTemplate("", "config", "Configuration file to be read.", &config);
  RegisterTemplate("", "help", "If true, print usage information.",
                   &print_usage);
  RegisterTemplate("", "verbose", "Verbose level.",
                   &global_korvale_verbose_level);
}

void ParseOptions::Register(const std::string& prefix, const std::string& name,
                            const std::string& doc, bool* ptr) {
  RegisterTemplate(prefix, name, doc, ptr);
}

void ParseOptions::Register(const std::string& prefix, const std::string& name,
                            const std::string& doc, int32_t* ptr) {
  RegisterTemplate(prefix, name, doc, ptr);
}

void ParseOptions::Register(const std::string& prefix, const std::string& name,
                            const std::string& doc, uint32_t* ptr) {
  RegisterTemplate(prefix, name, doc, ptr);
}

void ParseOptions::Register(const std::string& prefix, const std::string& name,
                            const std::string& doc, float* ptr) {
  RegisterTemplate(prefix, name, doc, ptr);
}

void ParseOptions::Register(const std::string& prefix, const std::string& name,
                            const std::string& doc, std::string* ptr) {
  RegisterTemplate(prefix, name, doc, ptr);
}

std::string ParseOptions::OptionKey(const std::string& prefix,
                                    const std::string& name) const {
  // Example: prefix "decoder" and name "Max_Active" give the key "decoder.max-active".
  return NormalizeOptionName(prefix.empty() ? name : prefix + "." + name);
}

template <typename T>
void ParseOptions::RegisterTemplate(const std::string& prefix,
                                    const std::string& name,
                                    const std::string& doc, T* ptr) {
  const std::string key = OptionKey(prefix, name);
  // KORVALE_ERR raises at the end of its statement, so a duplicate never reaches emplace and the
  // first registration keeps its target.
  if (options.count(key) != 0) {
    KORVALE_ERR << "Option --" << key << " has already been "
                << "registered, try to use a prefix if you have option "
                << "conflicts?";
  }
  OptionInfo info(ptr);
  info.doc = doc;
  options.emplace(key, std::move(info));
}

void ParseOptions::Remove(const std::string& prefix, const std::string& name) {
  const std::string key = OptionKey(prefix, name);
  // erase returns how many entries it removed, so 0 means the key was never registered.
  if (options.erase(key) == 0) {
    KORVALE_ERR << "Option --" << key << " has not been registered.";
  }
}

std::string ParseOptions::NormalizeOptionName(const std::string& name) const {
  std::string out(name);
  for (char& c : out) {
    // The cast to unsigned char keeps tolower defined for bytes above 127. Characters other than
    // letters and '_', such as '.', pass through unchanged.
    c = c == '_' ? '-'
                 : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

bool ParseOptions::IsValidOption(const std::string& option) const {
  if (option.compare(0, 2, "--") != 0) return false;
  if (option.find_first_of(global_korvale_whitespace_set, 2) !=
      std::string::npos) {
    return false;
  }
  // With an '=', the value must be non-empty and hold no second '='. For example, "--beam=13"
  // passes, while "--beam=" and "--a=b=c" fail.
  const size_t eq = option.find('=', 2);
  if (eq != std::string::npos) {
    return eq + 1 != option.size() &&
           option.find('=', eq + 1) == std::string::npos;
  }
  // Only a bool may stand without a value; its name must match exactly.
  const auto it = options.find(option.substr(2));
  return it != options.end() && it->second.type_code == OptionInfo::kBool;
}

void ParseOptions::ParseOneOption(const std::string& option, std::string* name,
                                  std::string* value) const {
  // Example: "--beam=13" has its '=' at index 6, giving name "beam" (substr(2, 4)) and value "13".
  const size_t eq = option.find('=', 2);
  if (eq == std::string::npos) {
    *name = option.substr(2);
    value->clear();
  } else {
    *name = option.substr(2, eq - 2);
    *value = option.substr(eq + 1);
  }
}

void ParseOptions::ReadConfigString(const std::string& config_str) {
  std::vector<std::string> items;
  SplitStringToVector(config_str, global_korvale_whitespace_set, &items);

  // Files first, so that the string's own items override what they set.
  std::string name, value;
  // This first pass checks every item and reads each named file. ReadConfigFile feeds its
  // collected lines back into this method, and because it drops --config lines, that nested call
  // never reads another file.
  for (const std::string& item : items) {
    if (!IsValidOption(item)) {
      KORVALE_ERR << "Invalid option: " << item << "; supported format "
                  << "is --option=value, or --option for boolean types.";
    }
    ParseOneOption(item, &name, &value);
    if (name == "config") ReadConfigFile(value);
  }

  for (const std::string& item : items) {
    ParseOneOption(item, &name, &value);
    // config was handled in the first pass. Both config and help are skipped here, so this pass
    // writes neither field.
    if (name == "help" || name == "config") continue;
    const auto it = options.find(name);
    if (it == options.end()) {
      KORVALE_ERR << "Undefined option: " << item;
    } else {
      it->second.SetValue(value);
    }
  }
}

void ParseOptions::ReadConfigFile(const std::string& filename) {
  Input input(filename);
  if (input.binary) {
    KORVALE_ERR << "We only support config file in text format.";
  }
  std::istream* is = input.Stream();

  // Collected first and applied at the end, so a bad line leaves every
  // option as it was.
  std::string collected;
  std::string line;
  while (std::getline(*is, line)) {
    // Everything from '#' on is dropped and the rest is trimmed. For example, "  --a=1  # note"
    // becomes "--a=1", and a line that ends up empty is skipped.
    const size_t comment = line.find('#');
    if (comment != std::string::npos) line.erase(comment);
    Trim(&line);
    if (line.empty()) continue;
    // After trimming, any inner whitespace means two items on one line, which is refused.
    if (line.find_first_of(global_korvale_whitespace_set) !=
        std::string::npos) {
      KORVALE_ERR << "Whitespace detected options, we only support one "
                  << "option per line in the config file: " << line;
    }
    if (!IsValidOption(line)) {
      KORVALE_ERR << "Invalid option: " << line << "; supported format is "
                  << "--option=value, or --option for boolean types.";
    }
    // A configuration file cannot name another one.
    if (line.compare(0, 8, "--config") == 0) continue;
    // The trailing space keeps items apart when ReadConfigString splits the string again.
    collected += line + " ";
  }
  ReadConfigString(collected);
}

void ParseOptions::ReadArguments(int argc, const char* const* argv) {
  // The list is cleared so that a second call replaces the positional list rather than extending
  // it.
  positional_args.clear();
  std::string collected;
  for (int i = 1; i < argc; ++i) {
    const std::string arg(argv[i]);
    // Anything not starting with "--" is positional, including a single-dash "-x".
    if (arg.compare(0, 2, "--") != 0) {
      positional_args.push_back(arg);
    } else if (IsValidOption(arg)) {
      collected += arg + " ";
    } else {
      KORVALE_ERR << "Invalid option: " << arg << "; supported "
                  << "format is --option=value, or --option for boolean "
                  << "types.";
    }
  }
  // Nothing is applied until every argument has been checked. Configuration files named anywhere
  // on the command line are then read before any plain option, whatever their position.
  ReadConfigString(collected);
}

std::string ParseOptions::GetArgument(int i) const {
  // i = 1 gives the first positional argument, i.e. the first entry after argv[0] that does not
  // start with "--".
  return positional_args[i - 1];
}

void ParseOptions::PrintUsage(bool /*print_command_line*/) {}

}  // namespace korvale
