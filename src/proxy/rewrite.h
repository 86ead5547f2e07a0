// Rewriting Anthropic Messages API traffic: masking the text that users and
// tools contribute to a request, and restoring placeholders in a whole JSON
// answer and in an event stream whose deltas may split a placeholder.
//
// Bodies are changed in place: only the strings that change are written
// anew, and every other byte (member order, numbers, spacing) stays as the
// client or the model API wrote it, so that a conversation sent again
// reaches the model API as the same bytes and its prompt cache keeps
// hitting.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "mask/masker.h"

namespace kelvo::proxy {

// The note that tells the model how to treat placeholders; added to
// "system" when a request holds any.
extern const char* const kPlaceholderNote;

struct MaskedRequest {
  std::string body;
  std::map<std::string, int> counter;  // replaced values by type, over the whole request
  std::string model;                   // the request's "model", when a string
};

// Masks system, message contents, tool inputs and results and text
// documents. Throws base::Error (InvalidInput) when the body is not JSON
// ("request is not a JSON object" for another JSON value).
MaskedRequest MaskRequest(mask::Masker& masker, std::string_view body);

// Whether a text holds something shaped like a placeholder: {{TYPE_N}}.
bool containsPlaceholder(std::string_view text);

// Restores placeholders in the text blocks and tool inputs of a whole
// answer; anything that is not a JSON object comes back unchanged.
std::string UnmaskResponse(const mask::Masker& masker, std::string_view body);

// Restores placeholders in an event stream fed to it in pieces of any size.
// Text and tool-input deltas are rewritten with one stream unmasker per
// content block; what a block still holds back at its end goes out in a
// delta of its own just before its stop event. Every other line passes
// unchanged.
class SSEUnmasker {
 public:
  // write receives the rewritten stream; flush is called at the end of each
  // event.
  SSEUnmasker(const mask::Masker& masker, std::function<void(std::string_view)> write, std::function<void()> flush);
  ~SSEUnmasker();
  void feed(std::string_view chunk);
  // The end of the stream: a last line without its line feed is handled,
  // a held event line is written, and the writer is flushed.
  void finish();

 private:
  struct Block {
    std::unique_ptr<mask::StreamUnmasker> stream;
    std::string kind;  // "text_delta" or "input_json_delta"
  };
  void line(std::string_view line);
  std::string rewriteEvent(std::string_view payload);

  const mask::Masker& masker_;
  std::function<void(std::string_view)> write_;
  std::function<void()> flush_;
  std::string partial_;  // a line still missing its end
  std::string event_;    // the current event's name
  std::string held_;     // the event line, written with the data line after it
  std::map<long long, Block> blocks_;
};

// The synthetic delta event that carries what a block held back.
std::string deltaEvent(long long index, const std::string& kind, const std::string& text);

}  // namespace kelvo::proxy
