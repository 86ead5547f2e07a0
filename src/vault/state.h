// The persisted configuration: the State record and everything nested in it,
// with their JSON forms. Keys are written in the order listed here; members
// marked "omitted when empty" are left out for an empty text, list or map.
// Decoding works like a Go decoder onto defaults: a member that is absent
// keeps the default, keys match exactly or else ignoring ASCII case, unknown
// keys are ignored, and a value of the wrong type is an error.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace kelvo::vault {

// The model API behind the masking proxy unless the user sets another.
inline constexpr const char* kDefaultUpstream = "https://api.anthropic.com";
inline constexpr const char* kDefaultListen = "127.0.0.1:47390";

struct Secret {
  std::string Value;
  std::string Note;  // omitted when empty
  base::Time Created;
  base::Time Updated;
};

struct Server {
  std::string Name;
  std::string Kind;  // "stdio" or "http"
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string URL;
  std::map<std::string, std::string> Headers;
  bool Enabled = false;  // always written
  bool Draft = false;    // omitted when false
  std::string Approval;
  std::vector<std::string> WriteTools;
  std::vector<std::string> ReadTools;
  std::string Note;

  // Approval, or "none" when empty.
  std::string ApprovalMode() const { return Approval.empty() ? "none" : Approval; }
};

struct Agent {
  std::string ID;
  std::string Name;
  std::string TokenHash;
  std::vector<std::string> Scopes;
  base::Time Created;
  base::Time Expires;   // zero: never
  base::Time LastUsed;  // carried and preserved; nothing writes it

  // Whether a scope allows the tool of the server (or built-in provider):
  // "*", NAME, NAME:* or NAME:TOOL, compared exactly.
  bool Allows(const std::string& server, const std::string& tool) const;
};

struct MaskSettings {
  bool Enabled = true;
  std::vector<std::string> Types;  // empty: every type
  bool DemaskSecrets = false;
};

struct Settings {
  std::string Listen = kDefaultListen;
  std::string Upstream = kDefaultUpstream;
  MaskSettings Mask;
  std::string DravlenGate = "wait";
  std::map<std::string, bool> Integrations;
  std::string Fallback;
};

struct ClaudeProfile {
  std::string DisplayName;
  std::string Name;
  std::string Email;
  std::string DravlenConfig;
  std::string DravlenConfigText;
};

// Text shared by copies of a state instead of copied with them, or made
// only when it is read: the token table runs to megabytes, a snapshot is
// taken on many requests, and the table's text is needed only to save it.
class SharedText {
 public:
  using Source = std::function<std::string()>;

  SharedText() = default;
  SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}
  // Text that source makes afresh at every read.
  static SharedText madeBy(Source source) {
    SharedText t;
    t.source_ = std::make_shared<const Source>(std::move(source));
    return t;
  }

  // The text (never null): the shared copy, or what the source makes now.
  std::shared_ptr<const std::string> text() const {
    if (source_) return std::make_shared<const std::string>((*source_)());
    if (text_) return text_;
    static const auto none = std::make_shared<const std::string>();
    return none;
  }

 private:
  std::shared_ptr<const std::string> text_;
  std::shared_ptr<const Source> source_;
};

struct State {
  int Version = 1;
  std::map<std::string, Secret> Secrets;
  std::vector<Server> Servers;  // written as null when empty
  std::vector<Agent> Agents;    // written as null when empty
  vault::Settings Settings;
  SharedText Mask;  // raw JSON of the token table, omitted when empty
  std::map<std::string, ClaudeProfile> ClaudeProfiles;
};

// Encoders: records in their documented key order.
base::OJson toJSON(const Secret& s);
base::OJson toJSON(const Server& s);
base::OJson toJSON(const Agent& a);
base::OJson toJSON(const MaskSettings& m);
base::OJson toJSON(const Settings& s);
base::OJson toJSON(const ClaudeProfile& p);
// The whole state as compact JSON text (the vault plaintext).
std::string encodeState(const State& s);

// Decoders onto the given record (its current values are the defaults).
// Throw base::Error naming the member whose value has the wrong type.
void fromJSON(const base::Json& j, Secret& s);
void fromJSON(const base::Json& j, Server& s);
void fromJSON(const base::Json& j, Agent& a);
void fromJSON(const base::Json& j, MaskSettings& m);
void fromJSON(const base::Json& j, Settings& s);
void fromJSON(const base::Json& j, ClaudeProfile& p);
// Decodes vault plaintext onto a fresh default State.
State decodeState(std::string_view text);

}  // namespace kelvo::vault
