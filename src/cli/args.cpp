/*
 * Takes flags out of argument lists, parses KEY=VALUE items and reads secrets from a terminal or a
 * pipe. flagValues returns the arguments it did not use, so a caller can feed them into the next
 * lookup. The functions share no state.
 */
#include "base/error.h"
#include "base/process.h"
#include "base/strings.h"
#include "cli/cli.h"

namespace kelvo::cli {

std::pair<std::vector<std::string>, Args> flagValues(const Args& args, const std::string& name) {
  std::vector<std::string> values;
  Args rest;
  const std::string withEq = name + "=";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The next argument is taken even if it looks like a flag; a name standing last has no value
    // and stays in rest.
    if (a == name && i + 1 < args.size()) {
      values.push_back(args[++i]);
    } else if (a.rfind(withEq, 0) == 0) {
      values.push_back(a.substr(withEq.size()));
    } else {
      rest.push_back(a);
    }
  }
  return {values, rest};
}

std::pair<std::string, Args> flagValue(const Args& args, const std::string& name, const std::string& def) {
  // Of repeated values the last one wins.
  auto [values, rest] = flagValues(args, name);
  return {values.empty() ? def : values.back(), rest};
}

std::optional<std::map<std::string, std::string>> kv(const std::vector<std::string>& list) {
  if (list.empty()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& item : list) {
    auto at = item.find('=');
    // An equals sign wins even after a colon: a:b=c gives key a:b and value c.
    if (at == std::string::npos) at = item.find(':');
    std::string key = at == std::string::npos ? "" : std::string(base::trimSpace(item.substr(0, at)));
    if (key.empty()) throw base::Error("expected KEY=VALUE, got " + base::quote(item));
    out[key] = std::string(base::trimSpace(item.substr(at + 1)));
  }
  return out;
}

std::string readSecretValue(const std::string& label) {
  if (stdinIsTerminal()) {
    std::string line = readHiddenLine("Value for " + label + " (hidden): ");
    std::fputc('\n', stderr);
    return std::string(base::trimSpace(line));
  }
  // Piped input loses just its trailing line ends; spaces stay, since they may belong to the
  // secret.
  std::string all = readAllStdin();
  while (!all.empty() && (all.back() == '\n' || all.back() == '\r')) all.pop_back();
  return all;
}

std::string lookPath(const std::string& command) {
  if (!command.empty() && command[0] == '/') return command;
  return base::lookPath(command);
}

}  // namespace kelvo::cli
