/*
 * Converts the vault state to JSON text and back. encodeState builds the top level by hand and
 * uses the toJSON overloads for the nested records; decodeState parses the text and fills a
 * default State through getMap, getList and the fromJSON overloads. The token table bypasses both
 * trees: its raw text is spliced in on writing and cut out on reading. A member added to a record
 * needs a line in both its encoder and its decoder, or it is lost at the next load and save.
 */
#include "vault/state.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/json_raw.h"
#include "base/strings.h"

namespace kelvo::vault {
namespace {

using base::Error;
using base::Json;
using base::OJson;

std::string timeText(const base::Time& t) { return base::formatRFC3339(t); }

// The putIf overloads leave an empty value out of the object. The decoder then keeps the member's
// default, which is why they suit members whose default is empty.
void putIf(OJson& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
void putIf(OJson& o, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) o[key] = v;
}
void putIf(OJson& o, const char* key, const std::map<std::string, std::string>& v) {
  if (!v.empty()) o[key] = OJson(v);
}

// Scalars and text lists decode through the shared member decoder; maps and
// lists of records are filled here, where the records' decoders live.
using base::decodeMember;
using base::presentMember;
using base::wrongJSONType;

// Fills a map from an object member. An absent key leaves out as it was, null empties it, and an
// object replaces the whole content instead of merging into it. The want text names the expected
// type in errors.
template <class T>
void getMap(const Json& obj, const char* key, std::map<std::string, T>& out, const char* want) {
  const Json* v = base::findMember(obj, key);
  if (v == nullptr) return;
  out.clear();
  if (v->is_null()) return;
  if (!v->is_object()) wrongJSONType(key, *v, want);
  for (auto it = v->begin(); it != v->end(); ++it) {
    T item{};
    // The branch is chosen at compile time, so the record decoder is not instantiated for text and
    // flags, which have no fromJSON overload here.
    if constexpr (std::is_same_v<T, std::string>) {
      if (!it->is_string()) wrongJSONType(key, *it, "string");
      item = it->template get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!it->is_boolean()) wrongJSONType(key, *it, "bool");
      item = it->template get<bool>();
    } else {
      // A null entry still makes a map entry, holding a default record.
      if (!it->is_null()) {
        if (!it->is_object()) wrongJSONType(key, *it, want);
        fromJSON(*it, item);
      }
    }
    out[it.key()] = std::move(item);
  }
}

// The list counterpart of getMap, with the same handling of absent and null members. Elements keep
// their order, and a null element becomes a default record in its place.
template <class T>
void getList(const Json& obj, const char* key, std::vector<T>& out, const char* want) {
  const Json* v = base::findMember(obj, key);
  if (v == nullptr) return;
  out.clear();
  if (v->is_null()) return;
  if (!v->is_array()) wrongJSONType(key, *v, want);
  for (const auto& e : *v) {
    T item{};
    if (!e.is_null()) {
      if (!e.is_object()) wrongJSONType(key, e, want);
      fromJSON(e, item);
    }
    out.push_back(std::move(item));
  }
}

}  // namespace

// In each encoder the order of the assignments is the order of the keys in the file, so moving a
// line changes the written format.
OJson toJSON(const Secret& s) {
  OJson o = OJson::object();
  o["value"] = s.Value;
  putIf(o, "note", s.Note);
  o["created"] = timeText(s.Created);
  o["updated"] = timeText(s.Updated);
  return o;
}

OJson toJSON(const Server& s) {
  OJson o = OJson::object();
  o["name"] = s.Name;
  o["kind"] = s.Kind;
  putIf(o, "command", s.Command);
  putIf(o, "args", s.Args);
  putIf(o, "env", s.Env);
  putIf(o, "url", s.URL);
  putIf(o, "headers", s.Headers);
  o["enabled"] = s.Enabled;
  if (s.Draft) o["draft"] = true;
  putIf(o, "approval", s.Approval);
  putIf(o, "write_tools", s.WriteTools);
  putIf(o, "read_tools", s.ReadTools);
  putIf(o, "note", s.Note);
  return o;
}

OJson toJSON(const Agent& a) {
  OJson o = OJson::object();
  o["id"] = a.ID;
  o["name"] = a.Name;
  o["token_hash"] = a.TokenHash;
  // Written as [] when empty, unlike the lists that go through putIf and are left out.
  o["scopes"] = a.Scopes.empty() ? OJson::array() : OJson(a.Scopes);
  o["created"] = timeText(a.Created);
  o["expires"] = timeText(a.Expires);
  o["last_used"] = timeText(a.LastUsed);
  return o;
}

OJson toJSON(const MaskSettings& m) {
  OJson o = OJson::object();
  o["enabled"] = m.Enabled;
  putIf(o, "types", m.Types);
  o["demask_secrets"] = m.DemaskSecrets;
  return o;
}

OJson toJSON(const Settings& s) {
  OJson o = OJson::object();
  o["listen"] = s.Listen;
  o["upstream"] = s.Upstream;
  o["mask"] = toJSON(s.Mask);
  o["dravlen_gate"] = s.DravlenGate;
  // Tested here because putIf has no overload for a map of flags.
  if (!s.Integrations.empty()) o["integrations"] = OJson(s.Integrations);
  putIf(o, "fallback", s.Fallback);
  return o;
}

OJson toJSON(const ClaudeProfile& p) {
  OJson o = OJson::object();
  putIf(o, "display_name", p.DisplayName);
  o["name"] = p.Name;
  o["email"] = p.Email;
  putIf(o, "dravlen_config", p.DravlenConfig);
  putIf(o, "dravlen_config_text", p.DravlenConfigText);
  return o;
}

// Joins separately encoded parts into one object. A default state without a token table gives
// {"version":1,"secrets":{},"servers":null,"agents":null,"settings":{...}}. Every part after the
// version brings its own leading comma, so optional ones can be left out without breaking the
// syntax.
std::string encodeState(const State& s) {
  // The token table is kept verbatim, so the record is assembled as text.
  auto list = [](const auto& items) {
    if (items.empty()) return OJson(nullptr);
    OJson a = OJson::array();
    for (const auto& i : items) a.push_back(toJSON(i));
    return a;
  };
  // Starts as an object so that a vault without secrets is written as {} and not as null.
  OJson secrets = OJson::object();
  for (const auto& [name, sec] : s.Secrets) secrets[name] = toJSON(sec);
  std::string out = "{\"version\":" + std::to_string(s.Version);
  out += ",\"secrets\":" + base::encodeJSON(secrets);
  out += ",\"servers\":" + base::encodeJSON(list(s.Servers));
  out += ",\"agents\":" + base::encodeJSON(list(s.Agents));
  out += ",\"settings\":" + base::encodeJSON(toJSON(s.Settings));
  // text() is called once and its result held, since a source would build the whole table again at
  // a second call. The text goes in unchecked, so it must be one complete JSON value; anything
  // else would make the saved state unparsable.
  if (const auto mask = s.Mask.text(); !mask->empty()) out.append(",\"mask\":").append(*mask);
  if (!s.ClaudeProfiles.empty()) {
    OJson profiles = OJson::object();
    for (const auto& [name, p] : s.ClaudeProfiles) profiles[name] = toJSON(p);
    out += ",\"claude_profiles\":" + base::encodeJSON(profiles);
  }
  out += '}';
  return out;
}

// The decoders assign member by member onto the record they are given. getMap and getList pass a
// new record for each entry, so nothing carries over from one entry to the next.
void fromJSON(const Json& j, Secret& s) {
  decodeMember(j, "value", s.Value);
  decodeMember(j, "note", s.Note);
  decodeMember(j, "created", s.Created);
  decodeMember(j, "updated", s.Updated);
}

void fromJSON(const Json& j, Server& s) {
  decodeMember(j, "name", s.Name);
  decodeMember(j, "kind", s.Kind);
  decodeMember(j, "command", s.Command);
  decodeMember(j, "args", s.Args);
  getMap(j, "env", s.Env, "map[string]string");
  decodeMember(j, "url", s.URL);
  getMap(j, "headers", s.Headers, "map[string]string");
  decodeMember(j, "enabled", s.Enabled);
  decodeMember(j, "draft", s.Draft);
  decodeMember(j, "approval", s.Approval);
  decodeMember(j, "write_tools", s.WriteTools);
  decodeMember(j, "read_tools", s.ReadTools);
  decodeMember(j, "note", s.Note);
}

void fromJSON(const Json& j, Agent& a) {
  decodeMember(j, "id", a.ID);
  decodeMember(j, "name", a.Name);
  decodeMember(j, "token_hash", a.TokenHash);
  decodeMember(j, "scopes", a.Scopes);
  decodeMember(j, "created", a.Created);
  decodeMember(j, "expires", a.Expires);
  decodeMember(j, "last_used", a.LastUsed);
}

// Relies on the defaults in the struct: {"demask_secrets":true} leaves Enabled at true.
void fromJSON(const Json& j, MaskSettings& m) {
  decodeMember(j, "enabled", m.Enabled);
  decodeMember(j, "types", m.Types);
  decodeMember(j, "demask_secrets", m.DemaskSecrets);
}

void fromJSON(const Json& j, Settings& s) {
  decodeMember(j, "listen", s.Listen);
  decodeMember(j, "upstream", s.Upstream);
  if (const Json* m = presentMember(j, "mask")) {
    if (!m->is_object()) wrongJSONType("mask", *m, "MaskSettings");
    // Decodes onto the nested defaults, so a partial "mask" object changes only the members it
    // names.
    fromJSON(*m, s.Mask);
  }
  decodeMember(j, "dravlen_gate", s.DravlenGate);
  getMap(j, "integrations", s.Integrations, "map[string]bool");
  decodeMember(j, "fallback", s.Fallback);
}

void fromJSON(const Json& j, ClaudeProfile& p) {
  decodeMember(j, "display_name", p.DisplayName);
  decodeMember(j, "name", p.Name);
  decodeMember(j, "email", p.Email);
  decodeMember(j, "dravlen_config", p.DravlenConfig);
  decodeMember(j, "dravlen_config_text", p.DravlenConfigText);
}

// Turns the plaintext into a State in two passes: the first takes out the raw token table, the
// second parses what is left. A wrong type throws, so a partly filled State is not returned.
State decodeState(std::string_view text) {
  // The token table is kept verbatim, as its text: it is cut out before the
  // rest is parsed, so it is never held as a tree (it may run to megabytes).
  std::optional<std::string_view> mask = base::rawMember(text, "mask");
  std::string rest;
  if (mask && *mask != "null") {
    // Both pointers lie in the same buffer, so their difference is the offset of the value. For
    // {"version":1,"mask":{"a":1}} it is 20 and the value has 7 bytes, which leaves
    // {"version":1,"mask":null} to parse. Putting null in its place keeps the commas and the key
    // valid.
    const std::size_t at = static_cast<std::size_t>(mask->data() - text.data());
    rest.append(text.substr(0, at)).append("null").append(text.substr(at + mask->size()));
    // text now views rest, while mask still views the caller's buffer. Both must live until the
    // end of the function.
    text = rest;
  }
  Json j = base::parseJSON(text);
  // Valid JSON of another kind, such as an array, is refused here before members are looked up.
  if (!j.is_object()) throw Error("json: cannot unmarshal " + base::jsonTypeName(j) + " into the vault state");
  State s;
  decodeMember(j, "version", s.Version);
  getMap(j, "secrets", s.Secrets, "map[string]Secret");
  getList(j, "servers", s.Servers, "Server");
  getList(j, "agents", s.Agents, "Agent");
  if (const Json* v = presentMember(j, "settings")) {
    if (!v->is_object()) wrongJSONType("settings", *v, "Settings");
    fromJSON(*v, s.Settings);
  }
  getMap(j, "claude_profiles", s.ClaudeProfiles, "map[string]ClaudeProfile");
  // Copies the table, because the view would dangle once the caller frees the plaintext. An absent
  // or null table leaves Mask empty, and encodeState then omits it.
  if (mask && *mask != "null") s.Mask = std::string(*mask);
  return s;
}

}  // namespace kelvo::vault
