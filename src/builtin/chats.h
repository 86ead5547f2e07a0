// The "chats" provider: agents search and read the user's archived
// conversations with every agent. A thin, read-only layer over the archive
// store; every passage and message text it returns goes through Redact first.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "chats/store.h"
#include "chats/sync.h"
#include "hub/hub.h"

namespace kelvo::builtin {

class Chats : public hub::Builtin {
 public:
  explicit Chats(chats::Store& store, chats::Syncer* sync = nullptr,
                 std::function<std::string(std::string_view)> redact = {})
      : Store(store), Sync(sync), Redact(std::move(redact)) {}

  std::string Name() const override { return "chats"; }
  // search, get_thread, list_projects, list_threads, resume, status; all
  // read-only.
  std::vector<mcp::Tool> Tools() const override;
  // Throws base::Error for bad arguments, an unknown project or tool, and
  // the store's own failures (thread not found, database errors).
  mcp::Json Call(const base::Context& ctx, const vault::Agent& agent, const std::string& tool,
                 const mcp::Json& arguments) override;

  chats::Store& Store;
  chats::Syncer* Sync;  // for the last sync's report; may be null
  // Applied to passages and message texts; empty for none.
  std::function<std::string(std::string_view)> Redact;

 private:
  std::string redact(std::string_view text) const;
};

// A time in ms as local "YYYY-MM-DD HH:MM"; 0 gives "".
std::string dateOf(std::int64_t ms);
// A local calendar date "YYYY-MM-DD" as ms at 00:00:00.000 of that day, or
// at 23:59:59.999 when endOfDay; 0 for empty text or anything that is not a
// real date.
std::int64_t day(std::string_view text, bool endOfDay);

}  // namespace kelvo::builtin
