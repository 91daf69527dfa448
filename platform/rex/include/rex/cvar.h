// Stand-in for the recompilation kit's configuration-key registry.
//
// Keys register during static initialisation (the registry is a
// function-local static, so order between units does not matter). Each key
// owns its storage; the registry only parses into it and renders from it
// through the entry's functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rex::cvar {

enum class FlagType { kBool, kInt32, kDouble, kString };

struct FlagEntry {
  std::string name;
  FlagType type = FlagType::kString;
  std::string category;
  std::string description;
  std::string default_value;
  // Parses a text into the storage; false when the text is rejected (the
  // value then stays as it was).
  std::function<bool(std::string_view)> parse;
  // Renders the stored value as text.
  std::function<std::string()> render;
  // Called after every accepted change.
  std::function<void()> on_change;
  // 0: never written back to the settings file. 1 (default): saved.
  int lifecycle = 1;
  // Numeric keys only. Out-of-range values are clamped into [min, max]
  // before they are stored (NaN is refused).
  std::optional<double> range_min;
  std::optional<double> range_max;
  // String keys only: when not empty, any other text is refused.
  std::vector<std::string> allowed_values;
};

using FlagStep = std::function<void(FlagEntry&)>;

// Registers the entry on construction (its default applied through `parse`).
// A second key of the same name replaces the first.
class FlagRegistrar {
 public:
  explicit FlagRegistrar(FlagEntry entry);
  FlagRegistrar(const FlagRegistrar&) = delete;
  FlagRegistrar& operator=(const FlagRegistrar&) = delete;

  FlagRegistrar& apply_(const FlagStep& step);

  static FlagStep lifecycle(int value);
  static FlagStep range(double min, double max);
  static FlagStep allowed(std::vector<std::string> values);

  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

using Registry = std::map<std::string, FlagEntry, std::less<>>;

// All registered keys, by name. Not thread-safe against concurrent
// registration; keys register before main.
Registry& GetRegistry();

enum class SetResult { kOk, kUnknown, kRejected };

// Sets a key from text, through its parse function and range.
SetResult SetFlagByName(std::string_view name, std::string_view value);
// The key's rendered value, or nothing when no such key exists.
std::optional<std::string> Query(std::string_view name);
bool UnregisterFlag(std::string_view name);

// Applies a key file: its top-level "name = value" lines (those before the
// first "[section]" header). Strings may be TOML-quoted. Unknown names and
// rejected values are skipped. False when the file can't be read.
bool LoadConfig(const std::filesystem::path& path);

// Every key whose lifecycle is not 0, one "name = value" line each, sorted
// by name. String values are quoted and escaped, so no value can start a
// line of its own.
std::string SerializeToTOML();

// Parses "--name=value" arguments into keys. Arguments that aren't keys
// are returned in order.
// The overrides are remembered: ReapplyOverrides sets them again after a
// key file was loaded.
std::vector<std::string> ParseCommandLine(int argc, char** argv);
void ReapplyOverrides();

// Text helpers shared by the parse functions, locale-independent.
std::optional<double> ParseDoubleText(std::string_view text);  // whole text, finite
std::string FormatDouble(double value);                        // six decimals
bool ParseBoolText(std::string_view text);                     // "1", "yes", "true"

}  // namespace rex::cvar

// Key definitions with one accessor each: `NAME()` returns the storage.
// Extra registrar steps follow the description.
#define REX_DETAIL_FLAG(ctype, kind, name, def_text, init, cat, desc, ...)       \
  ctype& name() {                                                               \
    static ctype storage_ = init;                                               \
    return storage_;                                                            \
  }                                                                             \
  namespace {                                                                   \
  [[maybe_unused]] const ::rex::cvar::FlagRegistrar& rex_flag_reg_##name =      \
      []() -> const ::rex::cvar::FlagRegistrar& {                               \
    static ::rex::cvar::FlagRegistrar r(                                         \
        ::rex::cvar::detail::MakeEntry(#name, cat, desc, def_text, &name));     \
    for (const auto& step : std::vector<::rex::cvar::FlagStep>{__VA_ARGS__})     \
      r.apply_(step);                                                           \
    return r;                                                                   \
  }();                                                                          \
  }

#define REX_FLAG_BOOL(name, def, cat, desc, ...) \
  REX_DETAIL_FLAG(bool, kBool, name, (def) ? "true" : "false", def, cat, desc, __VA_ARGS__)
#define REX_FLAG_INT32(name, def, cat, desc, ...) \
  REX_DETAIL_FLAG(int32_t, kInt32, name, std::to_string(def), def, cat, desc, __VA_ARGS__)
#define REX_FLAG_DOUBLE(name, def, cat, desc, ...)                                \
  REX_DETAIL_FLAG(double, kDouble, name, ::rex::cvar::FormatDouble(def), def, cat, \
                  desc, __VA_ARGS__)
#define REX_FLAG_STRING(name, def, cat, desc, ...) \
  REX_DETAIL_FLAG(std::string, kString, name, def, def, cat, desc, __VA_ARGS__)

#define REX_DECLARE_FLAG_BOOL(name) bool& name()
#define REX_DECLARE_FLAG_INT32(name) int32_t& name()
#define REX_DECLARE_FLAG_DOUBLE(name) double& name()
#define REX_DECLARE_FLAG_STRING(name) std::string& name()

namespace rex::cvar::detail {
// Builds an entry whose parse/render functions follow the key rules:
// bool takes "1"/"yes"/"true" as true and anything else as false; int32
// takes the base-10 integer at the start of the text; double the whole text.
FlagEntry MakeEntry(const char* name, const char* category, const char* description,
                    std::string default_text, bool& (*accessor)());
FlagEntry MakeEntry(const char* name, const char* category, const char* description,
                    std::string default_text, int32_t& (*accessor)());
FlagEntry MakeEntry(const char* name, const char* category, const char* description,
                    std::string default_text, double& (*accessor)());
FlagEntry MakeEntry(const char* name, const char* category, const char* description,
                    std::string default_text, std::string& (*accessor)());
}  // namespace rex::cvar::detail
