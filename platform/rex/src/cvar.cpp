// Stand-in for the recompilation kit's configuration-key registry.
#include "rex/cvar.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>


namespace rex::cvar {
namespace {

// Keeps named settings in one registry and carries their values as text between the command line,
// key files and the variables behind them. A FlagRegistrar enters a key with its default; after
// that LoadConfig and ParseCommandLine both go through SetFlagByName, which checks, clamps, parses
// and then notifies. A key has to be registered before either reads it: LoadConfig drops unknown
// names and ParseCommandLine hands them back. ReapplyOverrides must follow LoadConfig for
// command-line values to win. No lock guards the registry, so changes must not overlap other calls
// from another thread.
std::string_view TrimView(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Command-line values, kept so they win over key files loaded later.
std::vector<std::pair<std::string, std::string>>& Overrides() {
  static std::vector<std::pair<std::string, std::string>> overrides;
  return overrides;
}

// Clamp numeric text into the key's range; NaN never reaches here.
std::string ClampText(const FlagEntry& e, std::string_view text) {
  // Text that needs no clamping, or that is no number, comes back unchanged; refusing it is left
  // to the entry's parse.
  if (e.type != FlagType::kInt32 && e.type != FlagType::kDouble) return std::string(text);
  if (!e.range_min && !e.range_max) return std::string(text);
  double v = 0;
  if (e.type == FlagType::kDouble) {
    auto d = ParseDoubleText(text);
    if (!d) return std::string(text);
    v = *d;
  } else {
    // Read as 64 bits so that a number too big for an int32 key can still be clamped: with a
    // maximum of 100, "5000000000" becomes "100" instead of being refused.
    int64_t i = 0;
    std::string_view t = text;
    auto r = std::from_chars(t.data(), t.data() + t.size(), i);
    if (r.ec != std::errc()) return std::string(text);
    v = static_cast<double>(i);
  }
  double c = v;
  if (e.range_min) c = std::max(c, *e.range_min);
  if (e.range_max) c = std::min(c, *e.range_max);
  // A value in range keeps its own text, so a double is not rounded to the six decimals of
  // FormatDouble.
  if (c == v) return std::string(text);
  if (e.type == FlagType::kDouble) return FormatDouble(c);
  return std::to_string(static_cast<int64_t>(c));
}

std::string QuoteToml(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned char>(ch));
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Reads a TOML basic or literal string at the start of `s`; nothing when it
// is not one (or is not closed).
std::optional<std::string> UnquoteToml(std::string_view s) {
  if (s.size() < 2) return std::nullopt;
  char q = s.front();
  if (q != '"' && q != '\'') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char ch = s[i];
    if (ch == q) {
      std::string_view rest = TrimView(s.substr(i + 1));
      // Only blanks or a '#' comment may follow the closing quote; anything else makes the whole
      // value invalid.
      if (!rest.empty() && rest.front() != '#') return std::nullopt;
      return out;
    }
    if (q == '"' && ch == '\\' && i + 1 < s.size()) {
      // Consumes the escaped character here, so an escaped quote does not end the string. Literal
      // strings in single quotes never reach this branch.
      char e = s[++i];
      switch (e) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'u': {
          // i stands on the 'u', so the four digits occupy i + 1 to i + 4, and the last of them
          // must still lie inside s.
          if (i + 4 >= s.size()) return std::nullopt;
          unsigned cp = 0;
          auto r = std::from_chars(s.data() + i + 1, s.data() + i + 5, cp, 16);
          // The code point is appended as one byte, which is valid UTF-8 only up to 0x7f. That
          // covers the escapes QuoteToml writes.
          if (r.ec != std::errc() || cp > 0x7f) return std::nullopt;
          out += static_cast<char>(cp);
          // Stops on the last digit; the loop's own increment steps past it.
          i += 4;
          break;
        }
        default: return std::nullopt;
      }
      continue;
    }
    out += ch;
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> ParseDoubleText(std::string_view text) {
  text = TrimView(text);
  if (text.empty()) return std::nullopt;
  // from_chars takes no leading '+'; strtod does.
  if (text.front() == '+') {
    text.remove_prefix(1);
    // Without this check "+-5" would lose its plus and be read as -5.
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  }
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole trimmed text must be the number: "1.5x" is refused, and so is "1e999", which is out
  // of range.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  // from_chars accepts "inf" and "nan"; dropping them here keeps the comparisons in ClampText
  // meaningful.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::string FormatDouble(double value) { return fmt::format("{:.6f}", value); }

// Exact, case-sensitive match. Other text, "True" and "on" included, means false and is not an
// error.
bool ParseBoolText(std::string_view text) {
  return text == "1" || text == "yes" || text == "true";
}

// Built on the first call, so a registrar that runs during static initialisation finds it ready
// whatever the order of the source files.
Registry& GetRegistry() {
  static Registry registry;
  return registry;
}

FlagRegistrar::FlagRegistrar(FlagEntry entry) : name_(entry.name) {
  // Writes the default into the variable before the entry is moved away. It bypasses
  // SetFlagByName, so the default is neither clamped nor checked against allowed values, and
  // on_change does not run.
  if (entry.parse) entry.parse(entry.default_value);
  GetRegistry().insert_or_assign(entry.name, std::move(entry));
}

FlagRegistrar& FlagRegistrar::apply_(const FlagStep& step) {
  // The entry now lives in the registry, so a step finds it again by name. If the key has been
  // unregistered, the step does nothing.
  auto it = GetRegistry().find(name_);
  if (it != GetRegistry().end() && step) step(it->second);
  return *this;
}

FlagStep FlagRegistrar::lifecycle(int value) {
  return [value](FlagEntry& e) { e.lifecycle = value; };
}

FlagStep FlagRegistrar::range(double min, double max) {
  return [min, max](FlagEntry& e) {
    e.range_min = min;
    e.range_max = max;
  };
}

FlagStep FlagRegistrar::allowed(std::vector<std::string> values) {
  return [values = std::move(values)](FlagEntry& e) { e.allowed_values = values; };
}

// The variable changes only if every check passes, and on_change runs after the new value is in
// place, even when it equals the old one. Allowed values bind string keys only; an empty list
// allows any text.
SetResult SetFlagByName(std::string_view name, std::string_view value) {
  auto& reg = GetRegistry();
  auto it = reg.find(name);
  if (it == reg.end()) return SetResult::kUnknown;
  FlagEntry& e = it->second;
  if (!e.parse) return SetResult::kRejected;
  if (e.type == FlagType::kDouble && !ParseDoubleText(value)) return SetResult::kRejected;
  if (e.type == FlagType::kString && !e.allowed_values.empty() &&
      std::find(e.allowed_values.begin(), e.allowed_values.end(), value) ==
          e.allowed_values.end()) {
    return SetResult::kRejected;
  }
  std::string text = ClampText(e, value);
  if (!e.parse(text)) return SetResult::kRejected;
  if (e.on_change) e.on_change();
  return SetResult::kOk;
}

// Nothing means an unknown key or one without a render function; a string key set to empty text
// answers an empty string.
std::optional<std::string> Query(std::string_view name) {
  auto& reg = GetRegistry();
  auto it = reg.find(name);
  if (it == reg.end() || !it->second.render) return std::nullopt;
  return it->second.render();
}

// Removes the entry only; the variable behind it keeps its last value.
bool UnregisterFlag(std::string_view name) {
  auto& reg = GetRegistry();
  auto it = reg.find(name);
  if (it == reg.end()) return false;
  reg.erase(it);
  return true;
}

bool LoadConfig(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // The file is opened in binary mode, so this trim also removes the '\r' of CRLF line ends.
    std::string_view t = TrimView(line);
    if (t.empty() || t.front() == '#' || t.front() == ';') continue;
    if (t.front() == '[') break;  // only the top-level lines are keys
    // The first '=' splits the line, so "a = b=c" gives the key a the value "b=c".
    size_t eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = TrimView(t.substr(0, eq));
    std::string_view raw = TrimView(t.substr(eq + 1));
    std::string value;
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
      auto unq = UnquoteToml(raw);
      if (!unq) continue;
      value = *unq;
    } else {
      // A '#' after a blank starts a comment, as in the sections.
      for (size_t i = 1; i < raw.size(); ++i) {
        // The blank before '#' is required: "a#b # note" yields "a#b".
        if (raw[i] == '#' && std::isspace(static_cast<unsigned char>(raw[i - 1]))) {
          raw = TrimView(raw.substr(0, i));
          break;
        }
      }
      value = std::string(raw);
    }
    // The result is ignored, so an unknown key or a refused value costs only its own line. The
    // true returned at the end says that the file opened, not that its values were accepted.
    SetFlagByName(name, value);
  }
  return true;
}

std::string SerializeToTOML() {
  std::string out;
  for (const auto& [name, e] : GetRegistry()) {
    // Keys with lifecycle 0 are not written out, though LoadConfig still accepts them from a file.
    if (e.lifecycle == 0 || !e.render) continue;
    std::string v = e.render();
    out += name;
    out += " = ";
    out += e.type == FlagType::kString ? QuoteToml(v) : v;
    out += '\n';
  }
  return out;
}

std::vector<std::string> ParseCommandLine(int argc, char** argv) {
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a.substr(0, 2) == "--") {
      size_t eq = a.find('=');
      // For "--width=640" eq is 7, so the name is the 5 characters from index 2.
      std::string_view name = a.substr(2, eq == std::string_view::npos ? a.size() - 2 : eq - 2);
      // A bare "--flag" sets a boolean key.
      std::string_view value = eq == std::string_view::npos ? "true" : a.substr(eq + 1);
      if (GetRegistry().count(name) != 0) {
        SetFlagByName(name, value);
        // Kept in argument order, so when a key is given twice the later value also wins in
        // ReapplyOverrides.
        Overrides().emplace_back(std::string(name), std::string(value));
        continue;
      }
    }
    rest.emplace_back(a);
  }
  return rest;
}

void ReapplyOverrides() {
  for (const auto& [name, value] : Overrides()) SetFlagByName(name, value);
}

namespace detail {

// The type of the accessor picks the overload. The lambdas keep the accessor function and call it
// each time, so parse and render work on the live variable, not on a copy.
FlagEntry MakeEntry(const char* name, const char* category, const char* description,
                    std::string default_text, bool& (*accessor)()) {
  FlagEntry e;
  e.name = name;
  e.type = FlagType::kBool;
  e.category = category;
  e.description = description;
  e.default_value = std::move(default_text);
  e.parse = [accessor](std::string_view t) {
    accessor() = ParseBoolText(t);
    return true;
  };
  e.render = [accessor] { return std::string(accessor() ? "true" : "false"); };
  return e;
}

FlagEntry MakeEntry(const char* name, const char* category, const char* description,
                    std::string default_text, int32_t& (*accessor)()) {
  FlagEntry e;
  e.name = name;
  e.type = FlagType::kInt32;
  e.category = category;
  e.description = description;
  e.default_value = std::move(default_text);
  e.parse = [accessor](std::string_view t) {
    // Parsed into a local first, so refused text leaves the variable as it was.
    int32_t v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec != std::errc()) return false;
    accessor() = v;
    return true;
  };
  e.render = [accessor] { return std::to_string(accessor()); };
  return e;
}

FlagEntry MakeEntry(const char* name, const char* category, const char* description,
                    std::string default_text, double& (*accessor)()) {
  FlagEntry e;
  e.name = name;
  e.type = FlagType::kDouble;
  e.category = category;
  e.description = description;
  e.default_value = std::move(default_text);
  e.parse = [accessor](std::string_view t) {
    auto v = ParseDoubleText(t);
    if (!v) return false;
    accessor() = *v;
    return true;
  };
  e.render = [accessor] { return FormatDouble(accessor()); };
  return e;
}

FlagEntry MakeEntry(const char* name, const char* category, const char* description,
                    std::string default_text, std::string& (*accessor)()) {
  FlagEntry e;
  e.name = name;
  e.type = FlagType::kString;
  e.category = category;
  e.description = description;
  e.default_value = std::move(default_text);
  e.parse = [accessor](std::string_view t) {
    // Copies the text, because the view need not outlive the call.
    accessor() = std::string(t);
    return true;
  };
  e.render = [accessor] { return accessor(); };
  return e;
}

}  // namespace detail
}  // namespace rex::cvar
