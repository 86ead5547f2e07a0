// kelvo chats: the daemon's chat archive read from a terminal.
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/cli.h"
#include "net/http_types.h"

namespace kelvo::cli {

using base::Error;
using base::Json;

namespace {

// Bytes, not characters: chatsShowText moves the cut back so as not to split a UTF-8 character.
constexpr std::size_t kShownMessageBytes = 1500;

// Answers an empty string for a missing key, a value of another type or an obj that is no object,
// so the text builders need no checks of their own.
std::string str(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Like str, with 0 for what is missing or not a number.
double num(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0;
}

// A JSON value as a line of text shows it: whole numbers without a fraction,
// maps as map[key:value ...] with sorted keys, lists in brackets.
std::string shown(const Json& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) {
    const double d = v.get<double>();
    // Below 1e15 a whole double converts to long long exactly, so 3.0 prints as 3. Larger whole
    // values and infinities go to formatFloat, because a cast out of range is undefined.
    if (std::floor(d) == d && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
    return base::formatFloat(d);
  }
  // What is left is treated as an object or a list, and nested values recurse:
  // {"a":1,"b":[2,true]} becomes map[a:1 b:[2 true]].
  std::string out = v.is_object() ? "map[" : "[";
  bool first = true;
  if (v.is_object()) {
    for (const auto& [k, x] : v.items()) {  // a Json object keeps its keys sorted
      out += (first ? "" : " ") + k + ":" + shown(x);
      first = false;
    }
  } else {
    for (const auto& x : v) {
      out += (first ? "" : " ") + shown(x);
      first = false;
    }
  }
  return out + "]";
}

// Unlike num, this keeps a missing value apart from zero: it prints the same nil mark that a null
// gets.
std::string member(const Json& obj, const char* key) {
  return obj.is_object() && obj.contains(key) ? shown(obj[key]) : "<nil>";
}

// The local calendar day of a time in milliseconds: 2025-03-07.
std::string localDay(double ms) {
  // A missing ts_ms arrives here as 0 and shows the day of the Unix epoch in local time.
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// s padded with spaces to width code points.
std::string padRight(const std::string& s, std::size_t width) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx, so counting the others counts code points: a
  // two-byte Cyrillic letter adds 1 to n. Text already wide enough is returned uncut.
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n >= width ? s : s + std::string(width - n, ' ');
}

// Runs a sync in the daemon; while it runs, its counts so far go to stderr,
// a line for each source whose count changed, so that the summary on stdout
// stays one line.
Json syncShowingProgress(const Client& c) {
  // reply and failure are written by the request thread without the mutex and read here after
  // join, which orders the two; done is what both threads share while they run.
  Json reply;
  std::exception_ptr failure;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread request([&] {
    // An exception leaving a thread's function would end the process, so it is kept here and
    // thrown again in the caller's thread after join.
    try {
      c.Do("POST", "/api/chats/sync", nullptr, &reply);
    } catch (...) {
      failure = std::current_exception();
    }
    // Setting done under the mutex means the waiting loop cannot miss it between testing the
    // predicate and going to sleep.
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  // The poll has its own client, since c is busy with the sync request until the thread ends.
  Client poll = newClient();
  std::map<std::string, std::string> shownCounts;
  std::unique_lock lock(mu);
  // Wakes after a second to poll, or as soon as done is set; a sync that ends within the first
  // second shows no progress.
  while (!cv.wait_for(lock, std::chrono::seconds(1), [&] { return done; })) {
    // The mutex is free during the HTTP call, or the request thread could not set done until the
    // poll returned.
    lock.unlock();
    try {
      Json status;
      poll.Do("GET", "/api/chats/status", nullptr, &status);
      const Json scanned = status.is_object() && status.contains("progress") ? status["progress"].value("scanned", Json::object())
                                                                            : Json::object();
      for (const auto& [source, n] : scanned.items()) {
        std::string count = shown(n);
        if (shownCounts[source] == count) continue;
        shownCounts[source] = count;
        std::fprintf(stderr, "%s: %s scanned\n", source.c_str(), count.c_str());
      }
    } catch (const std::exception&) {
      // Progress is a courtesy; the sync's own answer decides.
    }
    lock.lock();
  }
  lock.unlock();
  request.join();
  if (failure) std::rethrow_exception(failure);
  return reply;
}

}  // namespace

std::string chatsSearchText(const Json& reply) {
  std::string out;
  const Json hits = reply.is_object() && reply.contains("hits") ? reply["hits"] : Json::array();
  for (const auto& h : hits) {
    const Json& t = h.is_object() && h.contains("thread") ? h["thread"] : Json::object();
    const bool partial = h.is_object() && h.value("partial", false);
    out += "#" + member(t, "id") + "  " + str(t, "source") + " · " + str(t, "project") + " · " + str(t, "title") +
           " · " + localDay(num(h, "ts_ms")) + (partial ? "  (partial)" : "") + "\n    " + str(h, "snippet") + "\n\n";
  }
  char line[128];
  std::snprintf(line, sizeof line, "%zu results in %.1f ms. Read one: kelvo chats show ID\n", hits.size(),
                num(reply, "ms"));
  return out + line;
}

std::string chatsShowText(const Json& reply) {
  const Json& t = reply.is_object() && reply.contains("thread") ? reply["thread"] : Json::object();
  std::string out = "# " + str(t, "title") + " (" + str(t, "source") + ", " + str(t, "project") + ")\n\n";
  if (reply.is_object() && reply.contains("messages")) {
    for (const auto& m : reply["messages"]) {
      std::string text = str(m, "text");
      if (text.size() > kShownMessageBytes) {
        // Steps back while the first byte to drop is a continuation byte. If a two-byte letter
        // occupies bytes 1499 and 1500, n goes from 1500 to 1499 and the letter is dropped whole.
        std::size_t n = kShownMessageBytes;
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
        text = text.substr(0, n) + "…";
      }
      out += "[" + member(m, "seq") + "] " + str(m, "role") + ": " + text + "\n\n";
    }
  }
  // str yields an empty string when the reply has no resume command, and the line is left out.
  if (const std::string resume = str(reply, "resume"); !resume.empty()) out += "Continue: " + resume + "\n";
  return out;
}

std::string chatsProjectsText(const Json& reply) {
  std::string out;
  if (!reply.is_array()) return out;
  for (const auto& p : reply) {
    char id[32];
    std::snprintf(id, sizeof id, "%4lld", static_cast<long long>(num(p, "id")));
    out += std::string(id) + "  " + padRight(str(p, "name"), 36) + " " + member(p, "threads") + " threads\n";
  }
  return out;
}

std::string chatsSyncText(const Json& report) {
  std::string out = "scanned " + member(report, "scanned") + ", imported " + member(report, "imported") +
                    ", unchanged " + member(report, "unchanged") + ", " + member(report, "ms") + " ms\n";
  if (report.is_object() && report.contains("errors") && report["errors"].is_array() && !report["errors"].empty()) {
    out += "errors: " + shown(report["errors"]) + "\n";
  }
  return out;
}

std::string chatsStatusText(const Json& status) {
  // With the archive off the record holds nothing else to show.
  if (status.is_object() && status.value("enabled", true) == false) return "chat archive is off\n";
  char stored[64];
  // Megabytes here are decimal: 5400000 bytes print as 5.4.
  std::snprintf(stored, sizeof stored, "%.1f", num(status, "stored_bytes") / 1e6);
  return "threads " + member(status, "threads") + ", projects " + member(status, "projects") + ", by agent " +
         member(status, "by_source") + ", stored " + stored + " MB\n";
}

void chatsCommand(const Args& args) {
  if (args.empty()) throw Error("usage: kelvo chats search QUERY | sync | status | projects | show ID");
  Client c = mustClient();
  const std::string& sub = args[0];
  Json reply;
  if (sub == "search") {
    if (args.size() < 2) throw Error("usage: kelvo chats search QUERY");
    std::string query;
    // Words are joined with single spaces, so a query of several words needs no shell quotes.
    for (std::size_t i = 1; i < args.size(); ++i) query += (i > 1 ? " " : "") + args[i];
    c.Do("GET", "/api/chats/search?limit=10&q=" + net::escapeQuery(query), nullptr, &reply);
    std::fputs(chatsSearchText(reply).c_str(), stdout);
  } else if (sub == "show") {
    if (args.size() != 2) throw Error("usage: kelvo chats show ID");
    // Escaping keeps a slash or question mark in the ID from changing the path that is asked for.
    c.Do("GET", "/api/chats/threads/" + net::escapePathSegment(args[1]), nullptr, &reply);
    std::fputs(chatsShowText(reply).c_str(), stdout);
  } else if (sub == "projects") {
    c.Do("GET", "/api/chats/projects", nullptr, &reply);
    std::fputs(chatsProjectsText(reply).c_str(), stdout);
  } else if (sub == "sync") {
    reply = syncShowingProgress(c);
    std::fputs(chatsSyncText(reply).c_str(), stdout);
  } else if (sub == "status") {
    c.Do("GET", "/api/chats/status", nullptr, &reply);
    std::fputs(chatsStatusText(reply).c_str(), stdout);
  } else {
    throw Error("unknown chats command " + base::quote(sub));
  }
}

}  // namespace kelvo::cli
