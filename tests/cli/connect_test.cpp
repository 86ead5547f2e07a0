// What kelvo agents, connect and disconnect print for the daemon's
// integration records.
#include <gtest/gtest.h>

#include "base/json.h"
#include "cli/cli.h"

namespace kelvo::cli {
namespace {

using base::Json;

// The tests turn JSON records into base::Json with parseJSON, hand them to connectedText,
// disconnectedText or integrationsTable, and compare the complete text that comes back, so a
// changed space or dash fails them.
TEST(ConnectedText, TheNoteLineOnlyForAnAgentThatCannotMask) {
  struct Case {
    const char* record;
    std::string want;
  };
  // The last record has no "masking" key at all and still prints a dash, so an absent flag reads
  // the same as false.
  const Case cases[] = {
      {R"({"title":"Claude Code","mcp":true,"masking":true,"can_mask":true,"archive":true})",
       "Claude Code is on: MCP yes, masking yes, archive yes.\n"
       "Start a new session of the agent to pick it up.\n"},
      {R"({"title":"Cursor","mcp":true,"masking":false,"can_mask":false,"masking_note":"no base URL","archive":false})",
       "Cursor is on: MCP yes, masking —, archive —.\n"
       "Note: no base URL\n"
       "Start a new session of the agent to pick it up.\n"},
      // A note with can_mask true, or can_mask false with no note: no line.
      {R"({"title":"Codex","mcp":true,"masking":false,"can_mask":true,"masking_note":"stale","archive":true})",
       "Codex is on: MCP yes, masking —, archive yes.\n"
       "Start a new session of the agent to pick it up.\n"},
      {R"({"title":"Qwen Code","mcp":false,"can_mask":false,"archive":true})",
       "Qwen Code is on: MCP —, masking —, archive yes.\n"
       "Start a new session of the agent to pick it up.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(connectedText(base::parseJSON(c.record)), c.want) << c.record;
  EXPECT_EQ(disconnectedText(base::parseJSON(R"({"title":"Codex"})")),
            "Codex is off: Kelvorin entries removed from its config.\n");
}

TEST(IntegrationsTable, NoteIsTheErrorElseWhyItCannotMask) {
  // The qwen record omits mcp, masking and archive, and its error carries a real escape character
  // once the JSON is parsed.
  Json list = base::parseJSON(R"([
    {"name":"claude","installed":true,"enabled":true,"mcp":true,"masking":true,"can_mask":true,"archive":true,
     "masking_note":"ignored while it can mask"},
    {"name":"cursor","installed":true,"enabled":false,"mcp":false,"masking":false,"can_mask":false,"archive":false,
     "masking_note":"cannot mask"},
    {"name":"qwen","installed":false,"enabled":true,"can_mask":false,"masking_note":"hidden by the error",
     "error":"qwen is not installed\u001b[2J"}
  ])");
  // Column width is the widest cell plus two spaces: "claude" makes AGENT eight wide. A dash
  // counts as one column although it takes three bytes in UTF-8. The escape character must come
  // out as the visible text \x1b, so that a record cannot drive the terminal.
  EXPECT_EQ(integrationsTable(list),
            "AGENT   INSTALLED  ON   MCP  MASKING  ARCHIVE  NOTE\n"
            "claude  yes        yes  yes  yes      yes      \n"
            "cursor  yes        —    —    —        —        cannot mask\n"
            "qwen    —          yes  —    —        —        qwen is not installed\\x1b[2J\n");
  // Without rows the columns shrink to their headings, so ON is followed by two spaces here and
  // three above.
  EXPECT_EQ(integrationsTable(Json()), "AGENT  INSTALLED  ON  MCP  MASKING  ARCHIVE  NOTE\n");
}

}  // namespace
}  // namespace kelvo::cli
