// Stand-in for the recompilation kit's key bindings.
#include "rex/ui/keybinds.h"

#include <map>
#include <memory>
#include <vector>

#include "rex/cvar.h"

namespace rex::ui {
namespace {
// Ties named string settings to handlers and runs those whose key matches. RegisterBind creates
// the setting and then looks for its value among the arguments kept by SetUnparsedArguments, so
// these have to be stored first.
struct Binding {
  std::string key;  // storage of the setting
  std::function<void()> handler;
  std::unique_ptr<cvar::FlagRegistrar> registrar;
};
std::map<std::string, std::unique_ptr<Binding>>& Bindings() {
  static std::map<std::string, std::unique_ptr<Binding>> b;
  return b;
}
std::vector<std::string>& PendingArguments() {
  static std::vector<std::string> args;
  return args;
}
}  // namespace

void RegisterBind(const std::string& name, const std::string& default_key,
                  const std::string& description, std::function<void()> handler) {
  auto& slot = Bindings()[name];
  if (slot) {
    // Registering a name again swaps the handler only; the key in use stays.
    slot->handler = std::move(handler);
    return;
  }
  slot = std::make_unique<Binding>();
  Binding* b = slot.get();
  b->handler = std::move(handler);
  cvar::FlagEntry e;
  e.name = name;
  e.type = cvar::FlagType::kString;
  e.category = "Kit/Bindings";
  e.description = description;
  e.default_value = default_key;
  // The raw pointer holds because the map owns each Binding through a unique_ptr, so its address
  // doesn't move.
  e.parse = [b](std::string_view text) {
    b->key = std::string(text);
    return true;
  };
  e.render = [b] { return b->key; };
  b->registrar = std::make_unique<cvar::FlagRegistrar>(std::move(e));
  // A value given on the command line before the binding existed.
  const std::string prefix = "--" + name + "=";
  for (const std::string& arg : PendingArguments()) {
    // Runs after the registrar, so the argument wins over the default; of repeated arguments, the
    // last one counts.
    if (arg.compare(0, prefix.size(), prefix) == 0) b->key = arg.substr(prefix.size());
  }
}

void SetUnparsedArguments(std::vector<std::string> args) { PendingArguments() = std::move(args); }

bool DispatchKeyBinding(const std::string& key_name) {
  bool ran = false;
  for (auto& [name, b] : Bindings()) {
    // An empty key means unbound. Several bindings may share a key, and all of them run.
    if (!b->key.empty() && b->key == key_name && b->handler) {
      b->handler();
      ran = true;
    }
  }
  return ran;
}

}  // namespace rex::ui
