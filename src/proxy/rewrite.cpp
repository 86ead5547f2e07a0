/*
 * Swaps real values for placeholders in Messages API requests and back again in answers, changing
 * as few bytes as possible. MaskRequest and UnmaskResponse find the strings as views into the raw
 * JSON, collect replacements in Edits and apply them in one pass, so what is not replaced keeps
 * its exact bytes. RequestMasker walks the content blocks and counts what it masks; that count
 * helps decide whether the model is told about placeholders. SSEUnmasker does the reverse on a
 * stream: feed cuts chunks into lines, line groups them by event, and rewriteEvent passes text
 * through one unmasking stream per content block. finish must be called after the last feed.
 */
#include "proxy/rewrite.h"

#include <algorithm>

#include "base/error.h"
#include "base/json.h"
#include "base/json_raw.h"
#include "base/strings.h"

namespace kelvo::proxy {

// Reaches the model as a system block, see noteBlock. Its examples have the capitals, underscore,
// digits form that containsPlaceholder looks for, so the two have to change together.
const char* const kPlaceholderNote =
    "Some values in this conversation were replaced by Kelvorin placeholders such as {{PERSON_1}} or {{PHONE_2}}. "
    "Each placeholder stands for one real value that the user's machine restores in your answer. Copy placeholders "
    "exactly as written, keep the braces, do not inflect, translate, split or invent them, and do not ask what they "
    "contain.";

namespace {

using base::Error;
using base::ErrorKind;
constexpr std::size_t npos = std::string_view::npos;

// These look at the first byte only, which settles the type of a valid JSON value as long as no
// white space stands before it.
bool isString(std::string_view v) { return !v.empty() && v.front() == '"'; }
bool isObject(std::string_view v) { return !v.empty() && v.front() == '{'; }
bool isArray(std::string_view v) { return !v.empty() && v.front() == '['; }

// The decoded value of a member that is a string, else nullopt.
std::optional<std::string> stringMember(std::string_view object, std::string_view key) {
  const auto v = base::rawMember(object, key);
  if (!v || !isString(*v)) return std::nullopt;
  return base::decodeJSONString(*v);
}

// Throws the decoder's complaint when the text is not one JSON value.
void requireJSON(std::string_view text) {
  if (base::validJSON(text)) return;
  // A NUL byte is never valid JSON; the decoder would take it for the end.
  if (text.find('\0') != npos) throw Error("invalid character NUL in JSON text", ErrorKind::InvalidInput);
  base::parseJSON(text);  // throws with the reason
  // Reached only when the parser accepts a text that validJSON refused; without it such a text
  // would count as valid.
  throw Error("invalid JSON", ErrorKind::InvalidInput);
}

bool validObject(std::string_view text) { return base::validJSON(text) && isObject(base::trimJSONSpace(text)); }

// The result includes the surrounding quotes and the escapes, so it can take the place of a raw
// string token.
std::string quote(const std::string& s) { return base::encodeJSON(base::Json(s)); }

std::string noteBlock() {
  base::OJson note = base::OJson::object();
  note["type"] = "text";
  note["text"] = kPlaceholderNote;
  return base::encodeJSON(note);
}

// Replacements of parts of one text, given as views into it; applied
// together, so that the parts keep their offsets until then.
class Edits {
 public:
  // Keeps only a view: the text must outlive this object and stay unchanged until apply.
  explicit Edits(std::string_view text) : text_(text) {}

  void replace(std::string_view part, std::string with) {
    // The offset comes from the two pointers, so part must point into text_ itself; a copy with
    // the same characters has no valid offset.
    const std::size_t at = static_cast<std::size_t>(part.data() - text_.data());
    edits_.push_back({at, at + part.size(), std::move(with)});
  }
  // Puts text in front of the byte at (a view of the text's own bytes).
  void insertBefore(const char* at, std::string what) {
    const std::size_t pos = static_cast<std::size_t>(at - text_.data());
    edits_.push_back({pos, pos, std::move(what)});
  }
  bool empty() const { return edits_.empty(); }

  // For {"t":"Ann"} with the token at 5 to 10 replaced, it copies bytes 0 to 4, appends the new
  // token, and goes on from byte 10, the closing brace.
  std::string apply() {
    // Edits are not recorded in text order: MaskRequest edits "system" after the messages,
    // wherever it stands. The stable sort keeps insertions at one position in the order they were
    // made. Edits must not overlap, as e.begin - copied below is unsigned and would wrap.
    std::stable_sort(edits_.begin(), edits_.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(text_.size() + 256);
    std::size_t copied = 0;
    for (const Edit& e : edits_) {
      out.append(text_.substr(copied, e.begin - copied));
      out += e.with;
      copied = e.end;
    }
    out.append(text_.substr(copied));
    return out;
  }

 private:
  struct Edit {
    std::size_t begin;
    std::size_t end;
    std::string with;
  };
  std::string_view text_;
  std::vector<Edit> edits_;
};

class RequestMasker {
 public:
  RequestMasker(mask::Masker& masker, std::string_view body, MaskedRequest& out)
      : masker_(masker), edits_(body), out_(out) {}

  Edits& edits() { return edits_; }

  // The masked form of a text, counted; nullopt when nothing changed.
  std::optional<std::string> mask(const std::string& text) {
    mask::MaskResult r = masker_.Mask(text);
    // Counts add up by type over all texts of the request; MaskRequest reads the total to decide
    // on the note.
    if (r.found) {
      for (const auto& [type, n] : *r.found) out_.counter[type] += n;
    }
    // Reporting "unchanged" lets callers record no edit, so the original token keeps its own
    // escapes.
    if (r.masked == text) return std::nullopt;
    return std::move(r.masked);
  }

  // A string value, replaced by its masked form when that differs.
  void maskString(std::string_view token) {
    // Masking works on the decoded text, since a value written with JSON escapes would not look
    // like itself in the raw token.
    if (auto masked = mask(base::decodeJSONString(token))) edits_.replace(token, quote(*masked));
  }

  // Every string inside a value, member names left alone.
  void maskValue(std::string_view value) {
    std::string out =
        base::mapJSONStrings(value, [this](const std::string& s) { return mask(s); }, /*memberNames=*/false);
    if (out != value) edits_.replace(value, std::move(out));
  }

  // Text, tool inputs, tool results and plain-text documents are masked; blocks of other types
  // stay as they are. A tool result holds blocks of its own, so this and maskContent call each
  // other down the nesting.
  void maskBlocks(std::string_view blocks) {
    const auto elements = base::rawElements(blocks);
    if (!elements) return;
    for (std::string_view block : *elements) {
      if (!isObject(block)) continue;
      const std::string type = stringMember(block, "type").value_or("");
      if (type == "text") {
        if (auto text = base::rawMember(block, "text"); text && isString(*text)) maskString(*text);
      } else if (type == "tool_use" || type == "server_tool_use") {
        if (auto input = base::rawMember(block, "input")) maskValue(*input);
      } else if (type == "tool_result" || type == "web_search_tool_result") {
        maskContent(block);
      } else if (type == "document") {
        const auto source = base::rawMember(block, "source");
        // Only a document whose source calls itself "text" carries readable text in "data"; other
        // sources are skipped.
        if (!source || !isObject(*source) || stringMember(*source, "type") != "text") continue;
        if (auto data = base::rawMember(*source, "data"); data && isString(*data)) maskString(*data);
      }
    }
  }

  // "content": a string is masked, an array is a list of blocks.
  void maskContent(std::string_view object) {
    const auto content = base::rawMember(object, "content");
    if (!content) return;
    if (isString(*content)) maskString(*content);
    else if (isArray(*content)) maskBlocks(*content);
  }

 private:
  mask::Masker& masker_;
  Edits edits_;
  MaskedRequest& out_;
};

}  // namespace

// Looks for capitals, an underscore, digits and "}}" right after "{{". In "{{PHONE_2}}" the
// capitals end at 7 with '_', the digit is at 8 and "}}" at 9. "{{}}", "{{name}}" and "{{PHONE_}}"
// do not count.
bool containsPlaceholder(std::string_view text) {
  auto isUpper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  // The search moves on by one byte, not two, so that "{{{A_1}}" is still found: the try at 0
  // fails on the third brace, the one at 1 succeeds.
  for (std::size_t at = text.find("{{"); at != npos; at = text.find("{{", at + 1)) {
    std::size_t i = at + 2;
    const std::size_t letters = i;
    while (i < text.size() && isUpper(text[i])) ++i;
    if (i == letters || i >= text.size() || text[i] != '_') continue;
    const std::size_t digits = ++i;
    while (i < text.size() && isDigit(text[i])) ++i;
    if (i > digits && text.substr(i, 2) == "}}") return true;
  }
  return false;
}

// Works in two steps: mask the system prompt and messages, then settle the final form of "system".
// The order matters, as the note depends on counts that are complete only after the messages.
// Throws InvalidInput for a body that is not a JSON object.
MaskedRequest MaskRequest(mask::Masker& masker, std::string_view body) {
  requireJSON(body);
  const std::string_view object = base::trimJSONSpace(body);
  if (!isObject(object)) throw Error("request is not a JSON object", ErrorKind::InvalidInput);

  MaskedRequest out;
  RequestMasker m(masker, body, out);
  const auto system = base::rawMember(object, "system");
  // Set for a string "system" even when masking changed nothing, because the note below has to
  // carry the former text along. The edit waits until then, so that the token is replaced only
  // once.
  std::optional<std::string> systemText;  // a string "system", masked
  bool systemChanged = false;
  if (system && isString(*system)) {
    systemText = base::decodeJSONString(*system);
    if (auto masked = m.mask(*systemText)) {
      systemText = std::move(masked);
      systemChanged = true;
    }
  } else if (system && isArray(*system)) {
    m.maskBlocks(*system);
  }
  const auto messages = base::rawMember(object, "messages");
  if (messages && isArray(*messages)) {
    for (std::string_view message : base::rawElements(*messages).value_or(std::vector<std::string_view>{})) {
      if (isObject(message)) m.maskContent(message);
    }
  }
  out.model = stringMember(object, "model").value_or("");

  // The note is also needed when nothing was masked this time but the conversation already
  // contains placeholders. Only the messages are searched for them; the plain search for "{{"
  // spares most bodies the closer look.
  const bool note = !out.counter.empty() || (body.find("{{") != npos && messages && containsPlaceholder(*messages));
  Edits& edits = m.edits();
  if (note) {
    const std::string block = noteBlock();
    if (!system) {
      // An empty object must not get a leading comma: {} becomes {"system":[...]}, while
      // {"model":"m"} becomes {"model":"m","system":[...]}.
      const bool empty = base::trimJSONSpace(object.substr(1, object.size() - 2)).empty();
      // object is a trimmed view into body, so its closing brace has a valid offset in the text
      // being edited.
      edits.insertBefore(&object.back(), std::string(empty ? "" : ",") + "\"system\":[" + block + "]");
    } else if (*system == "null") {
      edits.replace(*system, "[" + block + "]");
    } else if (systemText) {
      // A string cannot hold a second block, so it turns into an array: the former text, masked
      // where needed, comes first and the note second.
      base::OJson former = base::OJson::object();
      former["type"] = "text";
      former["text"] = *systemText;
      edits.replace(*system, "[" + base::encodeJSON(former) + "," + block + "]");
    } else if (isArray(*system)) {
      const bool empty = base::rawElements(*system).value_or(std::vector<std::string_view>{}).empty();
      // Goes in before the closing bracket, after the existing blocks. Edits made inside those
      // blocks end earlier in the text, so the two do not overlap.
      edits.insertBefore(&system->back(), (empty ? "" : ",") + block);
    }
  } else if (systemChanged) {
    // Without a note the prompt stays a string; this is the case where the text changed but
    // nothing was counted.
    edits.replace(*system, quote(*systemText));
  }
  out.body = edits.empty() ? std::string(body) : edits.apply();
  return out;
}

std::string UnmaskResponse(const mask::Masker& masker, std::string_view body) {
  // An answer without "{{" has nothing to restore and is spared the parsing. One that is not a
  // JSON object is returned as it is, not refused.
  if (body.find("{{") == npos || !validObject(body)) return std::string(body);
  const auto content = base::rawMember(body, "content");
  if (!content || !isArray(*content)) return std::string(body);
  Edits edits(body);
  // Returns nullopt for an unchanged string, so its token is left alone.
  auto unmask = [&](const std::string& s) -> std::optional<std::string> {
    std::string out = masker.Unmask(s);
    if (out == s) return std::nullopt;
    return out;
  };
  for (std::string_view block : base::rawElements(*content).value_or(std::vector<std::string_view>{})) {
    if (!isObject(block)) continue;
    const std::string type = stringMember(block, "type").value_or("");
    if (type == "text") {
      const auto text = base::rawMember(block, "text");
      if (!text || !isString(*text)) continue;
      // The restored value may contain quotes or line breaks, so the token is encoded anew instead
      // of being patched in place.
      if (auto out = unmask(base::decodeJSONString(*text))) edits.replace(*text, quote(*out));
    } else if (type == "tool_use") {
      const auto input = base::rawMember(block, "input");
      if (!input) continue;
      std::string out = base::mapJSONStrings(*input, unmask, /*memberNames=*/false);
      if (out != *input) edits.replace(*input, std::move(out));
    }
  }
  return edits.empty() ? std::string(body) : edits.apply();
}

// Builds the event and data lines but not the blank line that ends an event; the caller adds that.
std::string deltaEvent(long long index, const std::string& kind, const std::string& text) {
  base::OJson delta = base::OJson::object();
  delta["type"] = kind;
  delta[kind == "input_json_delta" ? "partial_json" : "text"] = text;
  base::OJson event = base::OJson::object();
  event["type"] = "content_block_delta";
  event["index"] = index;
  event["delta"] = std::move(delta);
  return "event: content_block_delta\ndata: " + base::encodeJSON(event) + "\n";
}

// Keeps a reference to the masker, which must outlive this object.
SSEUnmasker::SSEUnmasker(const mask::Masker& masker, std::function<void(std::string_view)> write,
                         std::function<void()> flush)
    : masker_(masker), write_(std::move(write)), flush_(std::move(flush)) {}

SSEUnmasker::~SSEUnmasker() = default;

// Chunks may break anywhere, even inside a word. After "data: {\"ty" the piece waits in partial_,
// and the next chunk, up to its newline, completes it. A line that lies whole within one chunk is
// handled without a copy.
void SSEUnmasker::feed(std::string_view chunk) {
  while (!chunk.empty()) {
    const std::size_t nl = chunk.find('\n');
    if (nl == npos) {
      partial_.append(chunk);
      return;
    }
    if (partial_.empty()) {
      line(chunk.substr(0, nl + 1));
    } else {
      partial_.append(chunk.substr(0, nl + 1));
      std::string whole;
      // Empties partial_ before the line is handled, so the next line starts from nothing.
      whole.swap(partial_);
      line(whole);
    }
    chunk.remove_prefix(nl + 1);
  }
}

// Handles a last line without a newline, then an event line still held because no other line
// followed it.
void SSEUnmasker::finish() {
  if (!partial_.empty()) {
    std::string last;
    last.swap(partial_);
    line(last);
  }
  if (!held_.empty()) {
    write_(held_);
    held_.clear();
  }
  flush_();
}

// An "event:" line is held back until the next line arrives, because a stop event may need a delta
// event written in front of it. held_ and event_ carry that state from line to line.
void SSEUnmasker::line(std::string_view line) {
  std::string_view t = line;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  if (t.starts_with("event:")) {
    event_ = std::string(base::trimSpace(t.substr(6)));
    held_ = std::string(line);
    return;
  }
  if (t.starts_with("data:")) {
    // The name comes from the event line before. Data of other events passes unchanged, its held
    // event line first.
    if (event_ == "content_block_delta" || event_ == "content_block_stop") {
      write_(rewriteEvent(base::trimSpace(t.substr(5))));
    } else {
      write_(held_);
      write_(line);
    }
    // Cleared so that a second data line of the same event does not repeat the event line.
    held_.clear();
    return;
  }
  write_(held_);
  write_(line);
  held_.clear();
  // A blank line ends an event in SSE: the complete event is pushed to the client, and the name
  // must not carry over to the next one.
  if (t.empty()) {
    flush_();
    event_.clear();
  }
}

std::string SSEUnmasker::rewriteEvent(std::string_view payload) {
  // Used whenever the payload has an unexpected shape: it goes on with its content unchanged
  // instead of breaking the stream. It includes the held event line, as the other results of this
  // method do, because the caller clears held_ without writing it.
  const std::string fallback = held_ + "data: " + std::string(payload) + "\n";
  std::string type;
  long long index = 0;
  std::optional<std::string_view> rawDelta;
  try {
    const base::Json p = base::parseJSON(payload);
    if (!p.is_object()) return fallback;
    if (auto it = p.find("type"); it != p.end() && !it->is_null()) {
      if (!it->is_string()) return fallback;
      type = it->get<std::string>();
    }
    if (auto it = p.find("index"); it != p.end() && !it->is_null()) {
      if (!it->is_number_integer()) return fallback;
      index = it->get<long long>();
    }
    rawDelta = base::rawMember(payload, "delta");
  } catch (const std::exception&) {
    return fallback;
  }

  if (event_ == "content_block_stop") {
    auto it = blocks_.find(index);
    if (it == blocks_.end()) return fallback;
    Block block = std::move(it->second);
    // Dropped at the stop, so that a later block with the same index starts with a fresh stream
    // and its own kind.
    blocks_.erase(it);
    if (!block.stream->Pending()) return fallback;
    // Text still held in the stream goes out as one more delta of the block's kind, since the
    // client takes none after the stop. The added newline makes the blank line that ends this
    // extra event; the stop event follows with its own event line.
    return deltaEvent(index, block.kind, block.stream->Flush()) + "\n" + fallback;
  }

  if (!rawDelta) return fallback;
  base::OJson delta;
  try {
    delta = base::parseOrderedJSON(*rawDelta);
  } catch (const std::exception&) {
    return fallback;
  }
  if (!delta.is_object()) return fallback;
  const auto kindIt = delta.find("type");
  const std::string kind = kindIt != delta.end() && kindIt->is_string() ? kindIt->get<std::string>() : "";
  const char* member = kind == "text_delta" ? "text" : kind == "input_json_delta" ? "partial_json" : nullptr;
  // Other kinds, such as thinking_delta, are passed on unchanged and open no stream.
  if (member == nullptr) return fallback;
  const auto valueIt = delta.find(member);
  const std::string value = valueIt != delta.end() && valueIt->is_string() ? valueIt->get<std::string>() : "";

  // The state is kept by block index because a placeholder may be split over deltas: "{{PER" in
  // one and "SON_1}}" in the next are recognized only if both pass through the same stream. The
  // flag given at creation is true for input_json_delta, whose pieces are fragments of JSON text.
  auto it = blocks_.find(index);
  if (it == blocks_.end()) {
    it = blocks_
             .emplace(index, Block{std::make_unique<mask::StreamUnmasker>(masker_, kind == "input_json_delta"), kind})
             .first;
  }
  // The delta is sent with whatever Write returns, even an empty string, so each incoming delta
  // still yields one event.
  delta[member] = it->second.stream->Write(value);
  base::OJson event = base::OJson::object();
  event["type"] = type;
  event["index"] = index;
  event["delta"] = std::move(delta);
  return held_ + "data: " + base::encodeJSON(event) + "\n";
}

}  // namespace kelvo::proxy
