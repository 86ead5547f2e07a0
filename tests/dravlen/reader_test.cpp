// The network gate reader against a substitute Dravlen: a shell script that
// prints what the test put in its status file, counts its runs, and hangs
// or fails on request.
#include "dravlen/reader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <future>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "dravlen/reader_internal.h"
#include "testutil/testutil.h"

namespace kelvo::dravlen {
namespace {

using namespace std::chrono_literals;
using testutil::errorOf;

const std::string kNotVerifiedTail = "; Kelvorin does not send traffic until Dravlen confirms the exit";

// Builds the whole refusal: notVerified("open, stale") is the fixed text, then " (open, stale)",
// then the tail. The tests compare full messages, so the punctuation counts too.
std::string notVerified(const std::string& detail) {
  return std::string(kNotVerified) + " (" + detail + ")" + kNotVerifiedTail;
}

// An empty reason leaves empty brackets, "(...)" with nothing inside; the cases where the program
// answered without a mode expect exactly that.
std::string cannotRead(const std::string& why) {
  return "dravlen: cannot read status (" + why + "); outbound calls are blocked until it answers";
}

// The two states most tests switch between: one lets traffic through, the other is refused with
// the detail "connecting, timeout".
const std::string kOpen = "mode=protected\nphase=open\negress_ok=1\nstale=0\n";
const std::string kConnecting = "mode=protected\nphase=connecting\nerror=timeout\n";

// A reader's options with the program at path.
Reader::Options at(const std::string& path) {
  // The remaining options keep their defaults, so a test sets just the ones it is about.
  Reader::Options o;
  o.path = path;
  return o;
}

// The substitute program and its controls.
class FakeDravlen {
 public:
  FakeDravlen() {
    // The order of the lines matters. The run is logged first, so a query that hangs or fails is
    // still counted. The status is printed before the hang, so a killed program has already given
    // a complete answer. The exit code is 0 unless the "exit" file holds another.
    testutil::writeFile(path(), "#!/bin/sh\n"
                                "d='" + dir_.path() + "'\n"
                                "echo \"$*\" >> \"$d/runs\"\n"
                                "cat \"$d/status\" 2>/dev/null\n"
                                "[ -f \"$d/hang\" ] && exec sleep 600\n"
                                "exit $(cat \"$d/exit\" 2>/dev/null || echo 0)\n");
    ::chmod(path().c_str(), 0755);
  }

  std::string path() const { return dir_.file("dravlen"); }
  // What the next query prints; replaced whole, so a query never reads half of it.
  void say(const std::string& output) { base::writeFileAtomic(dir_.file("status"), output, 0644); }
  // Stays in force for later queries, as does hang(), since nothing here removes the files.
  void exitWith(int code) { testutil::writeFile(dir_.file("exit"), std::to_string(code)); }
  void hang() { testutil::writeFile(dir_.file("hang"), ""); }
  // The argument lists of the queries so far, one a line.
  std::vector<std::string> runs() const {
    // No file means no query yet. Trimming removes the last line feed, which would otherwise split
    // off an extra empty entry and make the count one too high.
    auto text = base::tryReadFile(dir_.file("runs"));
    if (!text || text->empty()) return {};
    return base::split(base::trimSpace(*text), '\n');
  }

  Reader::Options options() const { return at(path()); }

 private:
  testutil::TempDir dir_;
};

// A wall clock that moves only when the test moves it.
struct FakeClock {
  // Held through a shared pointer so that the functions from fn() and this object move together,
  // and atomic because queries on other threads read it. The starting value is
  // 2025-03-07T11:05:09Z.
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(1741345509000);
  Reader::Clock fn() const {
    return [ms = ms] { return base::Time::fromUnixMillis(ms->load()); };
  }
  // A negative duration sets the clock back.
  void advance(std::chrono::milliseconds d) { *ms += d.count(); }
};

// ---- the parser and the message texts ----

TEST(Porcelain, KeysValuesAndWhatIsIgnored) {
  Status s;
  // The input mixes a CRLF line end, a line without "=", a key that has no field here, and a last
  // line with no line feed, so one pass covers each of these.
  parsePorcelain("mode=protected\r\n"
                 "phase=open\n"
                 "no equals sign here\n"
                 "verdict=protected\n"
                 "error=dns: a=b\n"
                 "egress_ok=1\n"
                 "egress_ip=203.0.113.7\n"
                 "egress_country=NL\n"
                 "stale=yes",
                 s);
  EXPECT_EQ(s.Mode, "protected");
  EXPECT_EQ(s.Phase, "open");
  EXPECT_EQ(s.Error, "dns: a=b");  // split at the first "="
  EXPECT_TRUE(s.EgressOK);
  EXPECT_EQ(s.EgressIP, "203.0.113.7");
  EXPECT_EQ(s.Country, "NL");
  EXPECT_FALSE(s.Stale) << "only \"1\" is true";

  // The mirror image of the case above: "true" does not count for egress_ok, while "1" does for
  // stale.
  Status t;
  parsePorcelain("egress_ok=true\nstale=1\n", t);
  EXPECT_FALSE(t.EgressOK);
  EXPECT_TRUE(t.Stale);
}

TEST(Porcelain, ALineLongerThan64KiBEndsTheParsing) {
  struct Case {
    std::size_t length;
    bool keepsLater;
  };
  const Case cases[] = {{kMaxLine, true}, {kMaxLine + 1, false}, {70'000, false}};
  for (const auto& c : cases) {
    Status s;
    // "error=" takes 6 bytes, so the line is exactly c.length bytes long, its line feed not
    // counted.
    const std::string line = "error=" + std::string(c.length - 6, 'x');
    parsePorcelain("mode=protected\n" + line + "\nphase=open\n", s);
    EXPECT_EQ(s.Mode, "protected") << c.length;
    // A line of kMaxLine bytes is parsed and the phase after it is seen. With one byte more, that
    // line and those after it are dropped, but the mode read earlier stays.
    EXPECT_EQ(s.Phase, c.keepsLater ? "open" : "") << c.length;
    EXPECT_EQ(s.Error.size(), c.keepsLater ? c.length - 6 : 0) << c.length;
  }
}

TEST(Messages, WaitedDurationsInWholeSeconds) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // Halves round up: 1500ms gives "2s" and 2500ms gives "3s", while 400ms falls to "0s". Leading
  // units that are zero are left out and trailing ones stay, so 180s reads "3m0s".
  const Case cases[] = {
      {180s, "3m0s"}, {45s, "45s"}, {1h, "1h0m0s"}, {1s, "1s"}, {1400ms, "1s"}, {1500ms, "2s"}, {2500ms, "3s"}, {90s, "1m30s"},
      {0s, "0s"},     {400ms, "0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(waitedText(c.d), c.want) << c.d.count();
}

TEST(Messages, HowTheProgramFailed) {
  base::ProcessResult exited;
  exited.exitCode = 3;
  // A timeout adds nothing to the text; the signal decides it.
  base::ProcessResult killedAtLimit;
  killedAtLimit.timedOut = true;
  killedAtLimit.signal = SIGKILL;
  base::ProcessResult terminated;
  terminated.signal = SIGTERM;
  base::ProcessResult user;
  user.signal = SIGUSR1;
  EXPECT_EQ(exitText(exited), "exit status 3");
  EXPECT_EQ(exitText(killedAtLimit), "signal: killed");
  EXPECT_EQ(exitText(terminated), "signal: terminated");
  // A signal without a wording of its own shows its number.
  EXPECT_EQ(exitText(user), "signal: " + std::to_string(SIGUSR1));
}

TEST(Policy, EveryOtherTextActsAsWait) {
  struct Case {
    std::string text;
    GatePolicy want;
  };
  // The match is exact and minds case: "BLOCK" is not "block" and so waits, as do empty and
  // unknown texts.
  const Case cases[] = {{"wait", GatePolicy::Wait},           {"", GatePolicy::Wait},
                        {"when-protected", GatePolicy::Wait}, {"BLOCK", GatePolicy::Wait},
                        {"block", GatePolicy::Block},         {"off", GatePolicy::Off}};
  for (const auto& c : cases) {
    EXPECT_EQ(policyOf(c.text), c.want) << c.text;
    // Waits() depends on the policy alone, so the path need not lead to a program.
    Reader r(c.text, at("/nonexistent/dravlen"));
    EXPECT_EQ(r.Waits(), c.want == GatePolicy::Wait) << c.text;
  }
  EXPECT_STREQ(policyText(GatePolicy::Wait), "wait");
  EXPECT_STREQ(policyText(GatePolicy::Block), "block");
  EXPECT_STREQ(policyText(GatePolicy::Off), "off");
}

TEST(Policy, LimitIsMaxWaitOr180Seconds) {
  struct Case {
    std::chrono::nanoseconds maxWait, want;
  };
  // Zero and negative values both mean "not set" and give the default of 180 seconds.
  const Case cases[] = {{0s, 180s}, {-1s, 180s}, {1s, 1s}, {10min, 10min}};
  for (const auto& c : cases) {
    Reader::Options o = at("/nonexistent/dravlen");
    o.maxWait = c.maxWait;
    EXPECT_EQ(Reader("wait", o).Limit(), c.want);
  }
}

// ---- the status record ----

TEST(StatusJSON, KeysInOrderEmptyTextsLeftOut) {
  Status full;
  full.Installed = true;
  full.Mode = "protected";
  full.Phase = "open";
  full.EgressOK = true;
  full.EgressIP = "203.0.113.7";
  full.Country = "NL";
  full.Stale = true;
  full.Error = "e";
  // The 250,000,000 nanoseconds appear as ".25" in the record, without trailing zeros.
  full.Checked = base::Time::fromUnix(1741345509, 250'000'000);
  full.ReadError = "exit status 1";
  EXPECT_EQ(base::encodeJSON(toJSON(full)),
            R"({"installed":true,"mode":"protected","phase":"open","egress_ok":true,"egress_ip":"203.0.113.7",)"
            R"("egress_country":"NL","stale":true,"error":"e","checked":"2025-03-07T11:05:09.25Z",)"
            R"("read_error":"exit status 1"})");
  // The address, country and two error texts disappear when empty, while mode and phase are
  // written even then. A time that was never set shows as year 1.
  EXPECT_EQ(base::encodeJSON(toJSON(Status{})),
            R"({"installed":false,"mode":"","phase":"","egress_ok":false,"stale":false,)"
            R"("checked":"0001-01-01T00:00:00Z"})");
}

TEST(StatusJSON, ProtectedNeedsModePhaseVerifiedExitAndCurrentInformation) {
  Status s;
  s.Mode = "protected";
  s.Phase = "open";
  s.EgressOK = true;
  EXPECT_TRUE(s.Protected());
  // Each variant starts again from the good status and breaks a single condition, so a failure
  // points to that condition.
  Status t = s;
  t.Stale = true;
  EXPECT_FALSE(t.Protected());
  t = s;
  t.EgressOK = false;
  EXPECT_FALSE(t.Protected());
  t = s;
  t.Phase = "connecting";
  EXPECT_FALSE(t.Protected());
  t = s;
  t.Mode = "direct";
  EXPECT_FALSE(t.Protected());
}

TEST(Reader, StatusOfAMissingProgram) {
  FakeClock clock;
  Reader::Options o = at("/nonexistent/dravlen");
  o.clock = clock.fn();
  Reader r("block", o);
  // A missing program is not a read error: "installed" is false, there is no "read_error", and the
  // time of the check is still recorded.
  EXPECT_EQ(base::encodeJSON(toJSON(r.Status())),
            R"({"installed":false,"mode":"","phase":"","egress_ok":false,"stale":false,)"
            R"("checked":"2025-03-07T11:05:09Z"})");
}

TEST(Reader, StatusFromTheProgram) {
  FakeDravlen fake;
  fake.say("mode=protected\nphase=open\negress_ok=1\negress_ip=198.51.100.4\negress_country=DE\nverdict=protected\n");
  Reader r("wait", fake.options());
  Status s = r.Status();
  EXPECT_TRUE(s.Installed);
  EXPECT_TRUE(s.Protected());
  EXPECT_EQ(s.EgressIP, "198.51.100.4");
  EXPECT_EQ(s.Country, "DE");
  EXPECT_FALSE(s.Checked.isZero());
  EXPECT_EQ(s.ReadError, "");
  // Creating the reader, asking once and looking at the result cost one run, with exactly these
  // arguments.
  EXPECT_EQ(fake.runs(), (std::vector<std::string>{"status --porcelain"}));
}

TEST(Reader, TheProgramGetsTheGivenEnvironmentOnly) {
  testutil::TempDir dir;
  const std::string script = dir.file("dravlen");
  // The script prints "none" when HOME is unset or empty. It uses shell built-ins alone, so it
  // works without a PATH in its environment.
  testutil::writeFile(script, "#!/bin/sh\necho \"mode=$DRAVLEN_TEST_MODE\"\necho \"phase=${HOME:-none}\"\n");
  ::chmod(script.c_str(), 0755);
  testutil::ScopedEnv home("HOME", "/home/someone");
  Reader::Options o = at(script);
  // This list replaces the inherited environment instead of adding to it, so the HOME set above
  // must not reach the script.
  o.env = std::vector<std::string>{"DRAVLEN_TEST_MODE=direct"};
  Status s = Reader("wait", o).Status();
  EXPECT_EQ(s.Mode, "direct");
  EXPECT_EQ(s.Phase, "none");
}

TEST(Reader, FoundOnTheSearchPathElseAtItsFixedPlace) {
  testutil::TempDir withIt, without;
  testutil::writeFile(withIt.file("dravlen"), "#!/bin/sh\n");
  ::chmod(withIt.file("dravlen").c_str(), 0755);
  {
    // The directory without the program comes first, so the search has to go on past it.
    testutil::ScopedEnv path("PATH", without.path() + ":" + withIt.path());
    EXPECT_EQ(findProgram(), withIt.file("dravlen"));
    EXPECT_EQ(Reader("wait").Path(), withIt.file("dravlen"));
  }
  // With no match on the search path the fixed place is returned, though the test puts no program
  // there.
  testutil::ScopedEnv path("PATH", without.path());
  EXPECT_EQ(findProgram(), kDefaultPath);
}

// ---- Check: the table of what passes ----

TEST(Reader, CheckDecidesByTheStatus) {
  struct Case {
    const char* name;
    std::optional<std::string> output;  // nullopt: no program at all
    int exitCode;
    std::string want;  // "" when traffic passes
  };
  // 70,006 bytes with its key, which is over the parser's limit for a line.
  const std::string longLine = "error=" + std::string(70'000, 'x');
  // A program that is not installed, or is in a mode other than protected, lets traffic pass even
  // under "block". An answer with a mode is judged by its content even if the exit status is 1.
  // Without a mode the status counts as unreadable, and the reason is the exit status, or empty
  // when the program ended normally.
  const Case cases[] = {
      {"not installed", std::nullopt, 0, ""},
      {"protected and verified", kOpen, 0, ""},
      {"connecting with an error", kConnecting, 0, notVerified("connecting, timeout")},
      {"verified but stale", "mode=protected\nphase=open\negress_ok=1\nstale=1\n", 0, notVerified("open, stale")},
      {"open but not verified", "mode=protected\nphase=open\negress_ok=0\n", 0, notVerified("open")},
      {"another mode", "mode=direct\nphase=connecting\negress_ok=0\n", 0, ""},
      {"no mode", "phase=open\negress_ok=1\n", 0, cannotRead("")},
      {"fails without output", "", 3, cannotRead("exit status 3")},
      {"fails but answers", kOpen, 1, ""},
      {"a long line hides what follows", "mode=protected\nphase=open\negress_ok=1\n" + longLine + "\nstale=1\n", 0, ""},
      {"a long line hides the mode", "phase=open\n" + longLine + "\nmode=protected\n", 0, cannotRead("")},
  };
  for (const auto& c : cases) {
    FakeDravlen fake;
    Reader::Options o = fake.options();
    // The script exists under its normal name, so a path that leads nowhere stands for "not
    // installed".
    if (!c.output) o.path = fake.path() + ".missing";
    if (c.output) fake.say(*c.output);
    if (c.exitCode != 0) fake.exitWith(c.exitCode);
    for (const char* policy : {"wait", "block", "off"}) {
      Reader r(policy, o);
      // With "off" traffic passes whatever the program says.
      const std::string want = std::string(policy) == "off" ? "" : c.want;
      EXPECT_EQ(errorOf([&] { r.Check(); }), want) << c.name << " / " << policy;
      // Wait is Check when traffic passes or the policy refuses at once.
      if (want.empty() || std::string(policy) != "wait") {
        EXPECT_EQ(errorOf([&] { r.Wait(base::Context::background()); }), want) << c.name << " / " << policy;
      }
    }
  }
}

TEST(Reader, TheNotVerifiedRefusalCarriesTheFixedError) {
  FakeDravlen fake;
  fake.say(kConnecting);
  Reader r("block", fake.options());
  std::optional<base::Error> refusal = r.Refusal();
  ASSERT_TRUE(refusal);
  // The message varies with the detail in brackets, but the cause is a fixed error, so a caller
  // can recognise this refusal without parsing text.
  ASSERT_NE(refusal->cause(), nullptr);
  EXPECT_EQ(refusal->cause()->message(), kNotVerified);
}

// Even when it said all was well before it hung.
TEST(Reader, AHangingProgramIsKilledAndTrafficRefused) {
  FakeDravlen fake;
  fake.say(kOpen);
  fake.hang();
  // The clock stands still while the query hangs in real time, so the cached status does not age
  // and the second look below needs no new run.
  FakeClock clock;
  Reader::Options o = fake.options();
  o.clock = clock.fn();
  Reader r("block", o);
  // The complete "open" answer printed before the hang does not count: a killed query is a failed
  // one.
  EXPECT_EQ(errorOf([&] { r.Check(); }), cannotRead("signal: killed"));
  Status s = r.Status();  // cached: no second three-second query
  EXPECT_TRUE(s.Installed);
  EXPECT_EQ(s.ReadError, "signal: killed");
  EXPECT_EQ(fake.runs().size(), 1u);
}

TEST(Reader, AProgramThatCannotRunIsARefusal) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("dravlen"), "not a program");  // mode 0644
  Reader r("wait", at(dir.file("dravlen")));
  // The file exists, so the program counts as installed and the failure to run it becomes the read
  // error. A missing file would let traffic pass instead.
  Status s = r.Status();
  EXPECT_TRUE(s.Installed);
  EXPECT_NE(s.ReadError, "");
  EXPECT_EQ(errorOf([&] { r.Check(); }), cannotRead(s.ReadError));
}

// ---- the cache ----

TEST(Reader, AStatusIsReusedForItsTTL) {
  FakeDravlen fake;
  fake.say(kOpen);
  FakeClock clock;
  Reader::Options o = fake.options();
  o.clock = clock.fn();
  Reader r("wait", o);
  const Status first = r.Status();
  // The program's answer changes now, so whatever the reader still reports as open comes from its
  // cache.
  fake.say(kConnecting);
  clock.advance(2999ms);
  // At an age of 2999 ms the same status comes back, with its original time.
  EXPECT_EQ(r.Status().Checked, first.Checked);
  EXPECT_NO_THROW(r.Check());
  EXPECT_EQ(fake.runs().size(), 1u);

  clock.advance(1ms);  // three seconds old: asked again
  EXPECT_EQ(errorOf([&] { r.Check(); }), notVerified("connecting, timeout"));
  EXPECT_EQ(fake.runs().size(), 2u);

  // The cached status now lies an hour in the future, and its negative age must not count as
  // fresh.
  clock.advance(-1h);  // a clock set back does not keep the answer alive
  r.Status();
  EXPECT_EQ(fake.runs().size(), 3u);
}

// A slow query's answer is as fresh as when it arrived: the clock here moves
// three seconds with every run of the program.
TEST(Reader, AStatusCountsFromWhenItArrived) {
  FakeDravlen fake;
  fake.say(kConnecting);
  Reader::Options o = fake.options();
  // The time depends on the number of runs: the base before the query, 3000 ms later once it has
  // run. Stamped at the start, the answer would already be three seconds old at the second Check
  // and cause a second run; stamped on arrival, its age is 0.
  o.clock = [&fake] { return base::Time::fromUnixMillis(1741345509000 + 3000 * static_cast<std::int64_t>(fake.runs().size())); };
  Reader r("block", o);
  EXPECT_NE(errorOf([&] { r.Check(); }), "");
  EXPECT_NE(errorOf([&] { r.Check(); }), "");
  EXPECT_EQ(fake.runs().size(), 1u);
}

TEST(Reader, ConcurrentCallersShareOneQuery) {
  FakeDravlen fake;
  fake.say(kConnecting);
  FakeClock clock;
  Reader::Options o = fake.options();
  o.clock = clock.fn();
  Reader r("block", o);
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 8; ++i) {
    // Each call runs on its own thread. The references to r and fake hold because the futures are
    // declared later and are destroyed first, and a future from std::async waits for its call.
    calls.push_back(std::async(std::launch::async, [&] { return errorOf([&] { r.Check(); }); }));
  }
  for (auto& c : calls) EXPECT_EQ(c.get(), notVerified("connecting, timeout"));
  // The clock does not move, so a caller that comes after the query has ended is served from the
  // cache, and one that comes during it must wait for that answer.
  EXPECT_EQ(fake.runs().size(), 1u);
}

// ---- Wait ----

// A reader whose waits poll quickly and whose cache would outlive the test,
// so that only Wait's own re-queries see a new status.
Reader::Options waitOptions(const FakeDravlen& fake, std::chrono::nanoseconds maxWait) {
  Reader::Options o = fake.options();
  o.tick = 5ms;
  o.ttl = 1h;
  o.maxWait = maxWait;
  return o;
}

TEST(ReaderWait, SucceedsAtTheTickAfterTheExitComesUp) {
  FakeDravlen fake;
  fake.say(kConnecting);
  Reader r("wait", waitOptions(fake, 10min));
  auto waiting = std::async(std::launch::async, [&] { return errorOf([&] { r.Wait(base::Context::background()); }); });
  // The third run proves that re-queries happen: the first belongs to the initial check, the
  // others to the ticks.
  ASSERT_TRUE(testutil::waitFor([&] { return fake.runs().size() >= 3; })) << "no re-query while waiting";
  // Waiting for zero seconds just polls the state: the call must still be blocked while the exit
  // is down.
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  fake.say(kOpen);
  // Far below the reader's limit of ten minutes, so a result in this time comes from the new
  // status and not from giving up.
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "");
}

TEST(ReaderWait, GivesUpAfterItsLimitWithTheLatestRefusal) {
  FakeDravlen fake;
  fake.say(kConnecting);
  Reader r("when-protected", waitOptions(fake, 1s));
  // The limit adds "waited 1s: " in front of the last refusal. The unknown policy text also shows
  // that it waits in practice.
  EXPECT_EQ(errorOf([&] { r.Wait(base::Context::background()); }), "waited 1s: " + notVerified("connecting, timeout"));
}

TEST(ReaderWait, TheLatestRefusalIsTheOneReported) {
  FakeDravlen fake;
  fake.say(kConnecting);
  Reader r("wait", waitOptions(fake, 10min));
  auto ctx = base::Context::background().withCancel();
  auto waiting = std::async(std::launch::async, [&] { return errorOf([&] { r.Wait(ctx); }); });
  ASSERT_TRUE(testutil::waitFor([&] { return fake.runs().size() >= 2; }));
  fake.say("mode=protected\nphase=open\negress_ok=1\nstale=1\n");
  const std::size_t seen = fake.runs().size();
  // A query under way during the change may still have read the old status. The next one reads the
  // new text, and once a second one has started, the answer before it has been taken in.
  ASSERT_TRUE(testutil::waitFor([&] { return fake.runs().size() >= seen + 2; }));
  ctx.cancel();
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  // A cancelled wait returns the refusal as it is, with neither the "waited" prefix nor the
  // context's own message.
  EXPECT_EQ(waiting.get(), notVerified("open, stale"));
}

TEST(ReaderWait, EndsWithTheCallersContext) {
  FakeDravlen fake;
  fake.say(kConnecting);
  Reader r("wait", waitOptions(fake, 10min));
  auto ctx = base::Context::background().withCancel();
  auto waiting = std::async(std::launch::async, [&] { return errorOf([&] { r.Wait(ctx); }); });
  // Two runs mean that the wait is past its first check and in its polling loop when the cancel
  // comes.
  ASSERT_TRUE(testutil::waitFor([&] { return fake.runs().size() >= 2; }));
  ctx.cancel();
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), notVerified("connecting, timeout"));
}

TEST(ReaderWait, AWaitEndsWhenThePolicyIsSwitchedOff) {
  FakeDravlen fake;
  fake.say(kConnecting);
  Reader r("wait", waitOptions(fake, 10min));
  auto waiting = std::async(std::launch::async, [&] { return errorOf([&] { r.Wait(base::Context::background()); }); });
  ASSERT_TRUE(testutil::waitFor([&] { return fake.runs().size() >= 2; }));
  // The program still reports "connecting", so nothing but the new policy can end the wait, and it
  // has to be noticed by a call that is already running.
  r.SetPolicy("off");
  EXPECT_EQ(r.Policy(), GatePolicy::Off);
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "");
}

TEST(ReaderWait, BlockRefusesWithoutWaiting) {
  FakeDravlen fake;
  fake.say(kConnecting);
  Reader r("block", waitOptions(fake, 10min));
  EXPECT_EQ(errorOf([&] { r.Wait(base::Context::background()); }), notVerified("connecting, timeout"));
  // One query and no polling, although the options allow ten minutes of waiting.
  EXPECT_EQ(fake.runs().size(), 1u);
}

}  // namespace
}  // namespace kelvo::dravlen
