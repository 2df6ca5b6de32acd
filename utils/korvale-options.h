// The option registry: options records bind their fields to option names,
// and the parser sets those fields from configuration strings, configuration
// files and command-line arguments.
#ifndef KORVALE_UTILS_KORVALE_OPTIONS_H_
#define KORVALE_UTILS_KORVALE_OPTIONS_H_

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvale {

// What an options record sees of the registry. The slot order of the
// virtual operations is part of the library's binary interface.
class OptionsItf {
 public:
  virtual void Register(const std::string& prefix, const std::string& name,
                        const std::string& doc, bool* ptr) = 0;
  virtual void Register(const std::string& prefix, const std::string& name,
                        const std::string& doc, int32_t* ptr) = 0;
  virtual void Register(const std::string& prefix, const std::string& name,
                        const std::string& doc, uint32_t* ptr) = 0;
  virtual void Register(const std::string& prefix, const std::string& name,
                        const std::string& doc, float* ptr) = 0;
  virtual void Register(const std::string& prefix, const std::string& name,
                        const std::string& doc, std::string* ptr) = 0;
  virtual void Remove(const std::string& prefix, const std::string& name) = 0;
  virtual ~OptionsItf() {}
};

// One registered option. The registry never owns `target`; the record that
// registered it must outlive every read operation.
struct OptionInfo {
  static constexpr int32_t kBool = 2;
  static constexpr int32_t kInt32 = 4;
  static constexpr int32_t kUint32 = 8;
  static constexpr int32_t kFloat = 16;
  static constexpr int32_t kString = 32;

  explicit OptionInfo(bool* ptr);
  explicit OptionInfo(int32_t* ptr);
  explicit OptionInfo(uint32_t* ptr);
  explicit OptionInfo(float* ptr);
  explicit OptionInfo(std::string* ptr);

  // Converts `value` by the option's type and stores it in the target; an
  // empty value sets a bool to true (the bare form --name).
  void SetValue(const std::string& value);

  // Help lines: the doc followed by the type and the default or the
  // present value.
  std::string GetDefaultMessage() const;
  std::string GetActualMessage() const;

  std::string default_text;
  std::string doc;
  void* target;
  int32_t type_code;

 private:
  std::string TypeText() const;
  std::string CurrentText() const;
  std::string HelpLine(const char* label, const std::string& value) const;
};

class ParseOptions : public OptionsItf {
 public:
  explicit ParseOptions(const std::string& usage);

  void Register(const std::string& prefix, const std::string& name,
                const std::string& doc, bool* ptr) override;
  void Register(const std::string& prefix, const std::string& name,
                const std::string& doc, int32_t* ptr) override;
  void Register(const std::string& prefix, const std::string& name,
                const std::string& doc, uint32_t* ptr) override;
  void Register(const std::string& prefix, const std::string& name,
                const std::string& doc, float* ptr) override;
  void Register(const std::string& prefix, const std::string& name,
                const std::string& doc, std::string* ptr) override;
  void Remove(const std::string& prefix, const std::string& name) override;

  // Items of the form --name=value (or --name for a bool) separated by
  // white space. Files named by --config=file are applied first, in order;
  // the string's own items then override them.
  void ReadConfigString(const std::string& config_str);

  // One item per line, "#" starts a comment. Nothing of the file is applied
  // unless every line is well formed. The name may carry an embedded offset.
  void ReadConfigFile(const std::string& filename);

  // Command-line form: options and positional arguments in any order;
  // argv[0] is the program name.
  void ReadArguments(int argc, const char* const* argv);

  // 1-based; the caller keeps `i` within the positional arguments.
  std::string GetArgument(int i) const;

  void PrintUsage(bool print_command_line);

  // Lower case, "_" turned into "-".
  std::string NormalizeOptionName(const std::string& name) const;

  bool IsValidOption(const std::string& option) const;

  // Splits a valid item into its name and its value (empty without "=").
  void ParseOneOption(const std::string& option, std::string* name,
                      std::string* value) const;

 private:
  template <typename T>
  void RegisterTemplate(const std::string& prefix, const std::string& name,
                        const std::string& doc, T* ptr);

  std::string OptionKey(const std::string& prefix,
                        const std::string& name) const;

  bool print_usage;
  std::string config;
  std::string usage;
  std::vector<std::string> positional_args;
  std::unordered_map<std::string, OptionInfo> options;
};

}  // namespace korvale

#endif  // KORVALE_UTILS_KORVALE_OPTIONS_H_
