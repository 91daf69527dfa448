// Stand-in for the recompilation kit's key bindings.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace rex::ui {

// Registers the key `name` (a string setting holding an SDL key name, e.g.
// "Escape"), default `default_key`, and the handler run on the UI thread
// when that key goes down. A second call for the same name replaces the
// handler. UI thread.
void RegisterBind(const std::string& name, const std::string& default_key,
                  const std::string& description, std::function<void()> handler);

// The command-line arguments that named no key at parse time; a binding
// registered later takes its "--name=key" from them.
void SetUnparsedArguments(std::vector<std::string> args);

// UI thread: runs the handlers whose key is `key_name`. True when one ran.
bool DispatchKeyBinding(const std::string& key_name);

}  // namespace rex::ui
