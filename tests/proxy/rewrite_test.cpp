/*
 * Checks the rewriting of message bodies in both directions without a network: values become
 * placeholders in requests, and placeholders become values in whole answers and in event streams.
 * The fixture's table and masker work together, so a placeholder a test takes from the table is
 * the one the masker writes and restores. For streams, Stream builds the upstream's bytes,
 * unmaskSSE runs them through an SSEUnmasker and receive reads the result as a client would. Most
 * expectations compare exact text, because whatever is not masked or restored has to keep its
 * bytes.
 */
#include "proxy/rewrite.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "mask/masker.h"
#include "mask/types.h"
#include "testutil/testutil.h"

namespace kelvo::proxy {
namespace {

// Each test gets a new fixture, so numbering starts again and the first person is {{PERSON_1}};
// some tests write that out in full.
class Rewrite : public ::testing::Test {
 protected:
  // Declared before the masker, which is built from it.
  mask::Table table;
  mask::Masker masker{table, mask::Options{}};

  // The placeholder the table gives a value (made on first sight).
  std::string token(const mask::Type& type, const std::string& value) { return table.Token(type, value); }

  // The note exactly as it stands in a system array, with type before text; the tests compare it
  // as text, so this order counts.
  std::string note() { return base::encodeJSON(base::OJson{{"type", "text"}, {"text", kPlaceholderNote}}); }
};

// The system member decides where the note goes: a string becomes an array with the old text as
// first block, null is replaced in place, an array gets the note at its end, and a missing one is
// added as the last member. The note depends on a placeholder being in the body, not on a value
// having been masked in this call.
TEST_F(Rewrite, MaskRequestRewritesOnlyTheMaskedStrings) {
  // Taken before the cases run so the expected texts can contain them. The cases share one table,
  // so the same value has the same placeholder in each.
  const std::string name = token(mask::kPerson, "Иван Петров");
  const std::string email = token(mask::kEmail, "ivan.petrov@corp-mail.ru");
  struct Case {
    const char* what;
    std::string in;
    std::string out;  // empty: the input unchanged
  };
  const std::string n = note();
  // Numbers such as 0.70 and 1e3 and the spaces of the second case would change if the body were
  // decoded and encoded again. In tool input the strings are masked at any depth but member names
  // are not: the address used as a key stays, while the same address in the list below it is
  // replaced.
  const Case cases[] = {
      {"string system with a value: two blocks, the former text first",
       R"({"model":"claude-x","max_tokens":1024,"temperature":0.70,"system":"Write to ivan.petrov@corp-mail.ru","messages":[]})",
       R"({"model":"claude-x","max_tokens":1024,"temperature":0.70,"system":[{"type":"text","text":"Write to )" +
           email + R"("},)" + n + "],\"messages\":[]}"},
      {"nothing to mask, no placeholder: byte for byte", R"({ "messages" : [ {"role":"user","content":"hi there"} ], "z":1e3 })",
       ""},
      {"string content, system absent: the note goes last",
       R"({"messages":[{"role":"user","content":"I am Иван Петров"}]})",
       R"({"messages":[{"role":"user","content":"I am )" + name + R"("}],"system":[)" + n + "]}"},
      {"an earlier turn holds a placeholder: the note without new values",
       R"({"system":null,"messages":[{"role":"assistant","content":[{"type":"text","text":"Hello {{PERSON_1}}"}]}]})",
       R"({"system":[)" + n + R"(],"messages":[{"role":"assistant","content":[{"type":"text","text":"Hello {{PERSON_1}}"}]}]})"},
      {"system array: the note appended",
       R"({"system":[{"type":"text","text":"be brief","cache_control":{"type":"ephemeral"}}],"messages":[{"role":"user","content":"mail ivan.petrov@corp-mail.ru"}]})",
       R"({"system":[{"type":"text","text":"be brief","cache_control":{"type":"ephemeral"}},)" + n +
           R"(],"messages":[{"role":"user","content":"mail )" + email + R"("}]})"},
      {"empty system array",
       R"({"system":[],"messages":[{"role":"user","content":"ivan.petrov@corp-mail.ru"}]})",
       R"({"system":[)" + n + R"(],"messages":[{"role":"user","content":")" + email + R"("}]})"},
      {"tool input at any depth, member names kept",
       R"({"system":"s","messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"send","input":{"ivan.petrov@corp-mail.ru":{"to":["ivan.petrov@corp-mail.ru",7,true,null]}}}]}]})",
       R"({"system":[{"type":"text","text":"s"},)" + n +
           R"(],"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"send","input":{"ivan.petrov@corp-mail.ru":{"to":[")" +
           email + R"(",7,true,null]}}}]}]})"},
      {"tool results, documents; images and thinking untouched",
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"from ivan.petrov@corp-mail.ru"},)"
       R"({"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","text":"Иван Петров"}]},)"
       R"({"type":"document","source":{"type":"text","media_type":"text/plain","data":"Иван Петров"}},)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"ivan.petrov@corp-mail.ru"}},)"
       R"({"type":"thinking","thinking":"Иван Петров","signature":"x"}]}]})",
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"from )" + email +
           R"("},{"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","text":")" + name +
           R"("}]},{"type":"document","source":{"type":"text","media_type":"text/plain","data":")" + name +
           R"("}},)"
           R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"ivan.petrov@corp-mail.ru"}},)"
           R"({"type":"thinking","thinking":"Иван Петров","signature":"x"}]}],"system":[)" +
           n + "]}"},
      {"roles and unknown members are not masked",
       R"({"metadata":{"user_id":"ivan.petrov@corp-mail.ru"},"messages":[{"role":"ivan.petrov@corp-mail.ru","content":7}]})", ""},
  };
  for (const Case& c : cases) {
    const MaskedRequest r = MaskRequest(masker, c.in);
    EXPECT_EQ(r.body, c.out.empty() ? c.in : c.out) << c.what;
    // Guards the commas and brackets around the inserted note, also in cases that are compared
    // with their input.
    EXPECT_TRUE(base::parseJSON(r.body).is_object()) << c.what;
  }
}

TEST_F(Rewrite, MaskRequestCountsAndNamesTheModel) {
  const MaskedRequest r = MaskRequest(
      masker,
      R"({"model":"claude-sonnet","system":"Иван Петров","messages":[{"role":"user","content":"ivan.petrov@corp-mail.ru and petr@corp-mail.ru"}]})");
  EXPECT_EQ(r.model, "claude-sonnet");
  // Counts are per type: the two different addresses give EMAIL 2. The name counts too, though it
  // stands in system and not in a message.
  EXPECT_EQ(r.counter, (std::map<std::string, int>{{"EMAIL", 2}, {"PERSON", 1}}));
  EXPECT_EQ(r.body.find("petr@corp-mail.ru"), std::string::npos);
}

TEST_F(Rewrite, MaskRequestRefusesWhatIsNotAnObject) {
  // This is valid JSON with an object inside, but the top level is an array, so it is refused with
  // this exact message.
  EXPECT_EQ(testutil::errorOf([&] { MaskRequest(masker, R"([{"messages":[]}])"); }), "request is not a JSON object");
  // An object cut short, two values in a row, a raw zero byte inside a string, and 300 nested
  // arrays. The length 9 is needed because a string built from the literal alone would stop at the
  // zero byte. Only some error is required here, whatever its words.
  for (const std::string& bad : {std::string("{\"messages\":"), std::string("{} {}"), std::string("{\"a\":\"\0\"}", 9),
                                std::string(300, '[') + std::string(300, ']')}) {
    EXPECT_NE(testutil::errorOf([&] { MaskRequest(masker, bad); }), "") << bad;
  }
}

// The same conversation is sent again and again, one turn longer each time:
// its beginning must reach the model API as the same bytes, or the vendor's
// prompt cache misses on every turn.
TEST_F(Rewrite, AGrowingConversationKeepsItsPrefix) {
  const std::string turn1 = R"({"role":"user","content":"Hi, I am Иван Петров, ivan.petrov@corp-mail.ru"})";
  // The assistant's turn already holds the placeholder, while the first turn still has the real
  // name and must be masked to the same {{PERSON_1}} every time.
  const std::string turn2 = R"({"role":"assistant","content":[{"type":"text","text":"Hello {{PERSON_1}}!"}]})";
  const std::string turn3 = R"({"role":"user","content":"Please write to petr@corp-mail.ru"})";
  auto request = [](const std::string& turns) {
    return R"({"model":"m","max_tokens":4096,"system":[{"type":"text","text":"You code."}],"messages":[)" + turns + "]}";
  };
  const std::string first = MaskRequest(masker, request(turn1 + "," + turn2)).body;
  // Masking the same request twice gives the same bytes: known values keep their numbers and no
  // second note appears.
  EXPECT_EQ(MaskRequest(masker, request(turn1 + "," + turn2)).body, first);
  const std::string longer = MaskRequest(masker, request(turn1 + "," + turn2 + "," + turn3)).body;
  // The last "]}" closes the messages array and the request, so everything before it is both turns
  // and the system array with the note. In the longer request a comma and the third turn follow at
  // this point.
  const std::size_t end = first.rfind("]}");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(longer.substr(0, end), first.substr(0, end));
}

TEST_F(Rewrite, ContainsPlaceholder) {
  // The type must be in capitals, followed by an underscore, at least one digit and both closing
  // braces. Text around it does not matter, and neither do extra braces in front: in {{{{EMAIL_3}}
  // the placeholder starts at the third brace.
  const std::pair<const char*, bool> cases[] = {
      {"{{PERSON_1}}", true}, {"x{{A_12}}y", true}, {"{{person_1}}", false}, {"{{PERSON_}}", false},
      {"{{_1}}", false},      {"{{PERSON_1}", false}, {"{{{{EMAIL_3}}", true}, {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(containsPlaceholder(text), want) << text;
}

TEST_F(Rewrite, UnmaskResponseRestoresTextAndToolInput) {
  // The quotes in the value have to be escaped when it is put back into a JSON string.
  const std::string name = token(mask::kPerson, "Иван \"Ваня\" Петров");
  // The placeholder stands in four places: text, a tool input key, a tool input value and
  // thinking. Only the text and the input value are restored, and 1.50 keeps its zero.
  const std::string body = R"({"id":"msg_1","content":[{"type":"text","text":"Hi )" + name +
                           R"(!"},{"type":"tool_use","id":"t","name":"mail","input":{")" + name + R"(":[")" + name +
                           R"(",1.50]}},{"type":"thinking","thinking":")" + name + R"("}],"usage":{"output_tokens":12}})";
  const std::string out = UnmaskResponse(masker, body);
  EXPECT_EQ(out, R"({"id":"msg_1","content":[{"type":"text","text":"Hi Иван \"Ваня\" Петров!"},)"
                 R"({"type":"tool_use","id":"t","name":"mail","input":{")" +
                     name + R"(":["Иван \"Ваня\" Петров",1.50]}},{"type":"thinking","thinking":")" + name +
                     R"("}],"usage":{"output_tokens":12}})");
  EXPECT_TRUE(base::parseJSON(out).is_object());

  // Without a brace pair, or not an object: the bytes as they came.
  for (const std::string& same : {std::string(R"({ "content" : [ {"type":"text","text":"plain"} ] })"),
                                 "[\"" + name + "\"]", "{\"content\":[\"" + name + "\"", name}) {
    EXPECT_EQ(UnmaskResponse(masker, same), same);
  }
}

// An event stream as the model API writes it.
struct Stream {
  // The raw bytes so far. Tests also append to it directly for lines that event() would not write.
  std::string text;
  // The empty line after the data is what ends an event in this format.
  void event(const std::string& name, const std::string& data) { text += "event: " + name + "\ndata: " + data + "\n\n"; }
  // The type and the member must be a pair, such as text_delta with text. The value is encoded as
  // a JSON string, so a piece of tool input, itself JSON, has its quotes escaped once more.
  void delta(int index, const std::string& type, const std::string& member, const std::string& value) {
    event("content_block_delta", R"({"type":"content_block_delta","index":)" + std::to_string(index) +
                                     R"(,"delta":{"type":")" + type + R"(",")" + member + "\":" +
                                     base::encodeJSON(base::Json(value)) + "}}");
  }
  void stop(int index) {
    event("content_block_stop", R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}");
  }
};

// What a client makes of a stream: the text and partial JSON of each block.
struct Received {
  // By block index, with the pieces of a block joined in the order they came.
  std::map<long long, std::string> blocks;
  std::vector<std::string> events;  // event names in order
  int flushes = 0;
};

Received receive(const std::string& sse) {
  Received r;
  std::size_t from = 0;
  std::string name;
  while (from < sse.size()) {
    std::size_t nl = sse.find('\n', from);
    // A last line without a line end is still read; from then lies past the end and the loop
    // stops.
    if (nl == std::string::npos) nl = sse.size();
    const std::string line = sse.substr(from, nl - from);
    from = nl + 1;
    if (line.starts_with("event: ")) {
      // The name applies to the data line that follows. A carriage return stays part of it, so an
      // event with CRLF line ends does not match content_block_delta below and its data is not
      // parsed.
      name = line.substr(7);
      r.events.push_back(name);
    } else if (line.starts_with("data: ") && name == "content_block_delta") {
      const base::Json j = base::parseJSON(line.substr(6));
      const base::Json& d = j.at("delta");
      const std::string type = d.at("type");
      // Other kinds of delta, thinking among them, are left out of the blocks.
      if (type == "text_delta") r.blocks[j.at("index")] += d.at("text").get<std::string>();
      if (type == "input_json_delta") r.blocks[j.at("index")] += d.at("partial_json").get<std::string>();
    }
  }
  return r;
}

// Feeds the chunks in order and gives back all output as one string. The flush count is kept only
// if the caller passes a pointer.
std::string unmaskSSE(const mask::Masker& masker, const std::vector<std::string>& chunks, int* flushes = nullptr) {
  std::string out;
  SSEUnmasker u(masker, [&](std::string_view s) { out.append(s); }, [&] {
    if (flushes) ++*flushes;
  });
  for (const auto& c : chunks) u.feed(c);
  // Needed for what the unmasker still holds, such as a last line without a line end.
  u.finish();
  return out;
}

// A placeholder split at every byte, in text and in tool input: the client
// gets the value whole, and no delta ever shows part of a placeholder.
TEST_F(Rewrite, StreamRestoresPlaceholdersSplitAnywhere) {
  const std::string name = token(mask::kPerson, "Иван \"Ваня\" Петров");
  const std::string email = token(mask::kEmail, "ivan.petrov@corp-mail.ru");
  const std::string text = "Hello " + name + ", mail " + email + "!";
  const std::string json = R"({"to":")" + email + R"(","who":")" + name + R"("})";
  // The JSON is 41 bytes long and the text 37, so the loop covers each cut of both. For the text
  // the cut is limited to its length, since substr throws on a start past the end; from 37 on its
  // second piece is empty.
  for (std::size_t cut = 0; cut <= json.size(); ++cut) {
    Stream s;
    s.event("message_start", R"({"type":"message_start","message":{"id":"m","content":[]}})");
    s.event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
    s.delta(0, "text_delta", "text", text.substr(0, std::min(cut, text.size())));
    // An event between the two halves must not disturb the part of a placeholder held back from
    // the first.
    s.event("ping", R"({"type": "ping"})");
    s.delta(0, "text_delta", "text", text.substr(std::min(cut, text.size())));
    s.stop(0);
    s.event("content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"mail","input":{}}})");
    s.delta(1, "input_json_delta", "partial_json", json.substr(0, cut));
    s.delta(1, "input_json_delta", "partial_json", json.substr(cut));
    s.stop(1);
    s.event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})");
    s.event("message_stop", R"({"type":"message_stop"})");

    int flushes = 0;
    const std::string out = unmaskSSE(masker, {s.text}, &flushes);
    const Received r = receive(out);
    EXPECT_EQ(r.blocks.at(0), "Hello Иван \"Ваня\" Петров, mail ivan.petrov@corp-mail.ru!") << cut;
    // The two pieces parse together only if the quotes in the restored name were escaped for the
    // inner JSON.
    EXPECT_EQ(base::parseJSON(r.blocks.at(1)),
              base::parseJSON(R"({"to":"ivan.petrov@corp-mail.ru","who":"Иван \"Ваня\" Петров"})"))
        << cut;
    // No restored value or other event contains two opening braces, so finding them would mean a
    // placeholder got out whole or in part.
    EXPECT_EQ(out.find("{{"), std::string::npos) << cut;
    // The stream has twelve events: ten up to the second block's stop, then message_delta and
    // message_stop. The call to finish adds the thirteenth flush.
    EXPECT_EQ(flushes, 13) << cut;  // one per event, one at the end
    // Every event but the rewritten ones passes as it came.
    EXPECT_NE(out.find("event: ping\ndata: {\"type\": \"ping\"}\n\n"), std::string::npos);
    EXPECT_NE(out.find("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"), std::string::npos);
  }
}

// The stream arrives from the network in pieces of any size; the lines are
// put back together and the result is the same.
TEST_F(Rewrite, StreamIsTheSameInPiecesOfAnySize) {
  const std::string name = token(mask::kPerson, "Иван Петров");
  Stream s;
  // Five characters of {{PERSON_1}} are "{{PER"; the rest comes after a thinking delta of the same
  // block, which must neither complete nor release what is held.
  s.delta(0, "text_delta", "text", "a " + name.substr(0, 5));
  s.delta(0, "thinking_delta", "thinking", name);
  s.delta(0, "text_delta", "text", name.substr(5) + " b");
  // CRLF line ends, data that is not JSON and a comment line: the unmasker has to pass them on
  // without failing, although the event has the name of a delta.
  s.text += "event: content_block_delta\r\ndata: not json\r\n\r\n: a comment\n\n";
  s.stop(0);
  s.text += "event: message_stop\ndata: {}";  // no line end at the very end
  // The output for the stream in one piece is the measure for all the sizes below.
  const std::string whole = unmaskSSE(masker, {s.text});
  EXPECT_EQ(receive(whole).blocks.at(0), "a Иван Петров b") << whole;
  EXPECT_NE(whole.find("\"thinking\":\"" + name + "\""), std::string::npos);
  // The event line keeps its carriage return, while the data line is expected to end in a bare
  // line feed.
  EXPECT_NE(whole.find("event: content_block_delta\r\ndata: not json\n"), std::string::npos);
  // No line end is added to an unfinished last line.
  EXPECT_TRUE(whole.ends_with("event: message_stop\ndata: {}")) << whole;
  // With size 1 each byte comes alone, which also separates the two bytes of a CRLF.
  for (std::size_t size = 1; size < 40; ++size) {
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < s.text.size(); at += size) chunks.push_back(s.text.substr(at, size));
    EXPECT_EQ(unmaskSSE(masker, chunks), whole) << size;
  }
}

TEST_F(Rewrite, WhatABlockHoldsAtItsEndComesBeforeItsStop) {
  Stream s;
  // A single brace at the end could be the start of a placeholder, so it is held back until more
  // text or the block's stop decides.
  s.delta(3, "text_delta", "text", "ends with {");
  s.stop(3);
  // The first brace is followed by a quote and cannot start a placeholder, so {"a":" goes out at
  // once. Only {{EMA is held.
  s.delta(4, "input_json_delta", "partial_json", R"({"a":"{{EMA)");
  s.stop(4);
  s.stop(5);  // a block never seen
  const std::string out = unmaskSSE(masker, {s.text});
  // Each held rest comes as a delta of its own just before the stop, with the index and delta type
  // of its block: text_delta for 3, input_json_delta for 4. A client ignores or rejects text after
  // a stop, so the order matters. Block 5 holds nothing and gets only its stop.
  EXPECT_EQ(out,
            "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":3,\"delta\":{\"type\":\"text_delta\",\"text\":\"ends with \"}}\n\n"
            "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":3,\"delta\":{\"type\":\"text_delta\",\"text\":\"{\"}}\n\n"
            "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":3}\n\n"
            "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":4,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"a\\\":\\\"\"}}\n\n"
            "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":4,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{{EMA\"}}\n\n"
            "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":4}\n\n"
            "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":5}\n\n");
}

TEST(DeltaEvent, Format) {
  // The member name follows from the type: input_json_delta gives partial_json. The quote is
  // escaped but < stays as it is, and the result ends after the data line, without the empty line
  // that closes the event.
  EXPECT_EQ(deltaEvent(2, "input_json_delta", "\"x<"),
            "event: content_block_delta\ndata: "
            R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"\"x<"}})"
            "\n");
}

}  // namespace
}  // namespace kelvo::proxy
