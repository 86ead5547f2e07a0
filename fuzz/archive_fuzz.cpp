// An archive file damaged anywhere: a valid archive is built once, the input
// patches bytes of it, and the store opens it and reads everything back.
// Every failure must be an error of ours or SQLite's, never a crash, a
// sanitizer report or another kind of exception.
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "chats/store.h"

namespace {

namespace kc = kelvo::chats;

const std::array<std::uint8_t, 32> kKey{};

kc::Store::Options plain() {
  kc::Store::Options o;
  o.encrypt = false;  // the page cipher has its own tests; here SQLite's pages are what vary
  return o;
}

struct Seed {
  std::string dir;
  std::string image;
  Seed() {
    char tmpl[] = "/tmp/kelvo-archive-fuzz-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto ctx = kelvo::base::Context::background();
    {
      auto s = kc::Store::Open(dir + "/seed.kel", kKey, plain());
      for (int t = 0; t < 4; ++t) {
        kc::Thread th;
        th.Source = t % 2 == 0 ? "claude" : "codex";
        th.SourceID = "t" + std::to_string(t);
        th.Title = "alpha title " + std::to_string(t);
        th.Cwd = "/p/" + std::to_string(t);
        for (int i = 1; i <= 6; ++i) {
          kc::Message m;
          m.Seq = i;
          m.Role = i % 2 == 1 ? "user" : "assistant";
          m.Kind = i == 5 ? "image" : "text";
          m.Text = i == 5 ? "data:image/png;base64,QUJD" : "alpha beta message " + std::to_string(t * 10 + i) +
                                                               std::string(static_cast<std::size_t>(i) * 300, 'x');
          th.Msgs.push_back(m);
        }
        s->Put(ctx, th, th.Cwd, "p");
      }
      s->Compact();
    }
    std::ifstream in(dir + "/seed.kel", std::ios::binary);
    image.assign(std::istreambuf_iterator<char>(in), {});
  }
};

void readAll(kc::Store& s) {
  auto ctx = kelvo::base::Context::background();
  for (const auto& ref : {"claude:t0", "codex:t1", "t2", "4"}) {
    try {
      auto t = s.FindThread(ctx, ref);
      s.Messages(ctx, t.ID, 0, 0, true, true, 0);
      s.Messages(ctx, t.ID, 2, 4, false, false, 50);
      kc::ResumeCommand(t);
    } catch (const kelvo::base::Error&) {
    }
  }
  auto guard = [](auto fn) {
    try {
      fn();
    } catch (const kelvo::base::Error&) {
    }
  };
  guard([&] {
    kc::SearchOptions o;
    o.query = "alpha message";
    s.Search(ctx, o);
  });
  guard([&] { s.Stats(); });
  guard([&] { s.ProjectsOf(ctx, ""); });
  guard([&] { s.Threads(ctx, 0, "", 0); });
  guard([&] { s.SourceIDs("claude"); });
  guard([&] { s.Prune(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Seed seed;
  std::string image = seed.image;
  // Four bytes per patch: a position in the file (24 bits) and a value.
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    std::size_t at = (std::size_t(data[i]) << 16 | std::size_t(data[i + 1]) << 8 | data[i + 2]) % image.size();
    image[at] = static_cast<char>(data[i + 3]);
  }
  std::string path = seed.dir + "/case.kel";
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  {
    std::ofstream out(path, std::ios::binary);
    out << image;
  }
  try {
    auto s = kc::Store::Open(path, kKey, plain());
    readAll(*s);
  } catch (const kelvo::base::Error&) {
  }
  return 0;
}
