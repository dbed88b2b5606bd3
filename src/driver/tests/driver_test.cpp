// The driver's whole run against the scripted index double: exact message
// bytes and the exact sequence of index calls, for every outcome the phases
// decide on.
//
// The expected texts are the program's own, byte for byte, and their spelling
// is deliberate: "succesfully" and "16 Keys has been found" are what the
// program must show. Do not correct them here or in the program.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "driver/sample_data.h"
#include "platform/win/winapi.h"
#include "qkbtree_double.h"
#include "report/show_message.h"
#include "report/text.h"

namespace keylab {
namespace {

using qkbtree_double::Call;
using qkbtree_double::Outcome;
using qkbtree_double::Returns;
using qkbtree_double::WithHandle;
using qkbtree_double::WithKey;
using qkbtree_double::WithRecord;
using Names = std::vector<std::string>;

// One message box as the display recorder received it. The text is copied from a C string, so it
// stops at the first NUL, as a real box would.
struct Box {
  std::string text;
  std::string caption;
  UINT style;
  bool owned;
};
std::vector<Box> g_boxes;
// Counts the boxes preceded by exactly one 5 ms pause; Run compares it with the number of boxes.
int g_sleepsBeforeBoxes = 0;
// The 5 ms pauses seen since the last box.
int g_pendingSleeps = 0;

void RecordSleep(DWORD milliseconds) {
  // A pause of another length is not counted, so the box after it leaves g_sleepsBeforeBoxes short
  // and Run fails.
  if (milliseconds == 5) ++g_pendingSleeps;
}

int RecordBox(HWND owner, LPCSTR text, LPCSTR caption, UINT style) {
  // Two pauses before one box are as wrong as none. The pending count is cleared at every box, so
  // a pause is never credited to a later one.
  if (g_pendingSleeps == 1) ++g_sleepsBeforeBoxes;
  g_pendingSleeps = 0;
  g_boxes.push_back({text, caption, style, owner != nullptr});
  return IDOK;
}

// The listing's fixed opening, ending in the blank line that comes before the count.
const std::string kHeader = "     Watch the alphabetical order !\r\r";
const std::string kProbe(kProbeKey);

// The sixteen keys of a demonstration index, by key.
std::map<std::string, std::int32_t> DemoIndex() {
  std::map<std::string, std::int32_t> keys;
  for (std::size_t i = 0; i < kSampleKeys.size(); ++i) {
    keys[std::string(kSampleKeys[i])] = static_cast<std::int32_t>(i + 1);
  }
  // The probe key carries 16, the number the probe phase inserts it with, so one map describes
  // both a finished first run and an index that existed before.
  keys[kProbe] = 16;
  return keys;
}

// NumberText puts a space before a number that is not negative, so key 1 gives " 1", a tab,
// "KESTRALO MIRAN" and a carriage return. The last line of a listing ends in a carriage return
// too.
std::string Line(std::int32_t record_number, const std::string& key) {
  return NumberText(record_number) + "\t" + key + "\r";
}

// The listing message for the given entries, in the order given.
std::string Listing(const std::vector<std::pair<std::string, std::int32_t>>& entries) {
  // The count comes from the entries themselves; sixteen of them give " 16 Keys has been found"
  // with the leading space of NumberText.
  std::string text =
      kHeader + NumberText(static_cast<std::int32_t>(entries.size())) + " Keys has been found\r\r";
  for (const auto& [key, record] : entries) text += Line(record, key);
  return text;
}

// The map already holds its keys in byte order, the order the index uses. A count keeps only the
// first entries: 3 gives the keys starting with ARVELTO, DORVANTE and ELDORIS, which is what a
// pass has gathered when its third step call ends it.
std::vector<std::pair<std::string, std::int32_t>> Ascending(
    const std::map<std::string, std::int32_t>& keys, std::size_t count = SIZE_MAX) {
  std::vector<std::pair<std::string, std::int32_t>> entries(keys.begin(), keys.end());
  if (entries.size() > count) entries.resize(count);
  return entries;
}

std::vector<std::pair<std::string, std::int32_t>> Descending(
    const std::map<std::string, std::int32_t>& keys) {
  return {keys.rbegin(), keys.rend()};
}

Names Repeated(const std::string& name, std::size_t times) { return Names(times, name); }

Names Concat(std::initializer_list<Names> parts) {
  Names all;
  for (const Names& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The build phase's insertions alone; the one the probe phase may add is listed separately.
const Names kBuildCalls = Repeated("QKBTINSERT", 15);

class DriverTest : public ::testing::Test {
 protected:
  // Besides the framework, tests that loop over cases call this directly, so that each case starts
  // with an empty index, no script, call numbers back at 1 and no recorded boxes.
  void SetUp() override {
    qkbtree_double::Reset();
    g_boxes.clear();
    g_sleepsBeforeBoxes = 0;
    g_pendingSleeps = 0;
    // With the recorders in place the pauses take no time and no box waits for a user.
    SetDisplayForTesting(&RecordSleep, &RecordBox);
  }
  void TearDown() override {
    SetDisplayForTesting(nullptr, nullptr);
    // A growth gate may refer to a local of the test that set it, and that local is gone once the
    // test body ends. SetUp does not remove a gate, so it has to happen here.
    SetGrowthGateForTesting(nullptr);
  }

  // Runs the program as its entry shim would, and returns the message texts.
  std::vector<std::string> Run() {
    char tail[] = "ignored arguments";
    // EXPECT rather than ASSERT, because the fatal form can only be used in functions that return
    // void.
    EXPECT_EQ(WINMAIN(nullptr, nullptr, tail, SW_SHOWDEFAULT), 0);
    std::vector<std::string> texts;
    for (const Box& box : g_boxes) {
      EXPECT_EQ(box.caption, "KEYLAB");
      EXPECT_EQ(box.style, 0u);
      EXPECT_FALSE(box.owned);
      texts.push_back(box.text);
    }
    // Holds only if every box had its own single pause.
    EXPECT_EQ(g_sleepsBeforeBoxes, static_cast<int>(g_boxes.size()))
        << "5 ms pause before each box";
    return texts;
  }

  // Returns copies in call order, so they stay valid after the double is reset. Entry n - 1 is the
  // nth call of that function, matching the numbering that Script uses.
  static std::vector<Call> CallsOf(const std::string& function) {
    std::vector<Call> found;
    for (const Call& call : qkbtree_double::Calls()) {
      if (call.function == function) found.push_back(call);
    }
    return found;
  }

  // A second-run index: the file existed and holds the sixteen keys.
  static void PrepareExistingIndex(bool with_probe_key = true) {
    // The double answers 0 here unless scripted, even when its index holds keys, so adding keys
    // alone would not make the driver skip the build phase.
    qkbtree_double::Script("QKEXIST", 1, Returns(-1));
    for (const auto& [key, record] : DemoIndex()) {
      if (with_probe_key || key != kProbe) qkbtree_double::AddKey(key, record);
    }
  }
};

// Nothing is scripted: the double reports no file, starts empty and stores what the driver
// inserts, so the listings show the run's own insertions.
TEST_F(DriverTest, FirstRunBuildsProbesInsertsAndListsBothWays) {
  std::vector<std::string> messages = Run();
  auto keys = DemoIndex();
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "15 keys were succesfully inserted",
                          "FARQUIN YOSTELA was not in the index, it has been inserted.",
                          Listing(Ascending(keys)),
                          Listing(Descending(keys)),
                      }));
  // Sixteen step calls for sixteen entries: the first call delivers one, fifteen steps deliver the
  // rest, and the sixteenth finds nothing and ends the pass.
  EXPECT_EQ(qkbtree_double::CallNames(), Concat({{"QKEXIST", "QKBTOPEN"},
                                                 kBuildCalls,
                                                 {"QKBTSEARCH", "QKBTINSERT", "QKBTFIRST"},
                                                 Repeated("QKBTNEXT", 16),
                                                 {"QKBTLAST"},
                                                 Repeated("QKBTPREV", 16),
                                                 {"QKBTCLOSE"}}));

  const std::vector<Call>& calls = qkbtree_double::Calls();
  EXPECT_EQ(calls[0].key, "BTREE.NDX");
  EXPECT_EQ(calls[1].key, "BTREE.NDX");
  EXPECT_EQ(calls[1].key_width, 20);
  std::vector<Call> inserts = CallsOf("QKBTINSERT");
  for (int k = 1; k <= 15; ++k) {
    EXPECT_EQ(inserts[k - 1].key, kSampleKeys[k - 1]);
    EXPECT_EQ(inserts[k - 1].record_number, k);
    // 7 is the handle the double gives out on an unscripted open.
    EXPECT_EQ(inserts[k - 1].handle, 7);
  }
  Call search = CallsOf("QKBTSEARCH")[0];
  EXPECT_EQ(search.key, kProbe);
  EXPECT_EQ(search.record_number, 15);  // left by the build phase, not reset
  // The sixteenth insertion is the probe's, after the fifteen of the build phase.
  EXPECT_EQ(inserts[15].key, kProbe);
  EXPECT_EQ(inserts[15].record_number, 16);
  EXPECT_EQ(CallsOf("QKBTCLOSE")[0].handle, 7);
}

TEST_F(DriverTest, LaterRunSkipsTheBuildAndFindsTheProbeKey) {
  PrepareExistingIndex();
  std::vector<std::string> messages = Run();
  auto keys = DemoIndex();
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "FARQUIN YOSTELA is already in the index.",
                          Listing(Ascending(keys)),
                          Listing(Descending(keys)),
                      }));
  EXPECT_TRUE(CallsOf("QKBTINSERT").empty());
  EXPECT_EQ(CallsOf("QKBTSEARCH")[0].record_number, 0);  // no build phase ran
}

// The driver compares with -1 exactly, so other nonzero answers, which a plain truth test would
// accept, still lead to the build phase.
TEST_F(DriverTest, OnlyExistResultMinusOneSkipsTheBuild) {
  for (std::int32_t exist : {0, 1, -2, 2, std::numeric_limits<std::int32_t>::min()}) {
    SetUp();
    qkbtree_double::Script("QKEXIST", 1, Returns(exist));
    std::vector<std::string> messages = Run();
    // The build summary, the probe message and two listings.
    ASSERT_EQ(messages.size(), 4u) << exist;
    EXPECT_EQ(messages[0], "15 keys were succesfully inserted") << exist;
    // Fifteen sample keys and the probe key.
    EXPECT_EQ(CallsOf("QKBTINSERT").size(), 16u) << exist;
  }
  // The opposite case: -1 with an empty index. No sample key is inserted, and the probe key is
  // absent, so its insertion is the only one.
  SetUp();
  qkbtree_double::Script("QKEXIST", 1, Returns(-1));
  std::vector<std::string> messages = Run();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "FARQUIN YOSTELA was not in the index, it has been inserted.");
  std::vector<Call> inserts = CallsOf("QKBTINSERT");
  ASSERT_EQ(inserts.size(), 1u);
  EXPECT_EQ(inserts[0].record_number, 16);
}

TEST_F(DriverTest, EachFailedInsertionIsReportedAtOnceAndSuppressesTheSummary) {
  struct Case {
    // The key number also serves as the call number in the script, because the build phase makes
    // the run's first fifteen insertions in key order.
    std::map<int, std::int32_t> failures;  // key number -> status
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {{{15, 2}}, {"Error 2 inserting key # 15"}},
      {{{3, 1}, {9, -7}}, {"Error 1 inserting key # 3", "Error-7 inserting key # 9"}},
      {{{1, std::numeric_limits<std::int32_t>::min()}}, {"Error-2147483648 inserting key # 1"}},
      {{{12, 0}}, {"15 keys were succesfully inserted"}},  // 0 with any result succeeds
  };
  for (const Case& c : cases) {
    SetUp();
    for (const auto& [key, status] : c.failures) {
      // The result of 99 shows that the build phase ignores what the call returns: with status 0
      // the insertion still counts as done.
      qkbtree_double::Script("QKBTINSERT", key, Returns(99, status));
    }
    std::vector<std::string> messages = Run();
    // The three further messages are the probe's and the two listings. A scripted insertion stores
    // nothing in the double, so the listings lack those keys and are not compared here.
    ASSERT_EQ(messages.size(), c.messages.size() + 3);
    messages.resize(c.messages.size());
    EXPECT_EQ(messages, c.messages);
    // The remaining keys are still inserted, each with its own number.
    std::vector<Call> inserts = CallsOf("QKBTINSERT");
    // Sixteen with the probe's insertion, which shows that a failure does not end the loop.
    ASSERT_EQ(inserts.size(), 16u);
    for (int k = 1; k <= 15; ++k) EXPECT_EQ(inserts[k - 1].record_number, k);
  }
}

// Fifteen failures give fifteen messages and no summary; the probe message and two listings make
// eighteen.
TEST_F(DriverTest, EveryInsertionFailing) {
  for (int k = 1; k <= 15; ++k) qkbtree_double::Script("QKBTINSERT", k, Returns(5, 5));
  std::vector<std::string> messages = Run();
  ASSERT_EQ(messages.size(), 18u);
  for (int k = 1; k <= 15; ++k) {
    EXPECT_EQ(messages[k - 1], "Error 5 inserting key #" + NumberText(k));
  }
  // The scripts cover insertions 1 to 15 only, so the probe's, the sixteenth, runs normally and
  // succeeds.
  EXPECT_EQ(messages[15], "FARQUIN YOSTELA was not in the index, it has been inserted.");
}

TEST_F(DriverTest, ProbeOutcomes) {
  struct Case {
    const char* name;
    Outcome search;
    // When empty, the double handles the insertion itself; where the search ends the phase, no
    // insertion happens at all.
    std::optional<Outcome> insert;  // the probe insertion's outcome, if scripted
    bool inserts;
    std::string message;
  };
  const Case cases[] = {
      {"found",
       WithRecord(Returns(0, 0), 42),
       {},
       false,
       "FARQUIN YOSTELA is already in the index."},
      {"absent",
       Returns(1, 1),
       {},
       true,
       "FARQUIN YOSTELA was not in the index, it has been inserted."},
      {"search error", Returns(2, 2), {}, false, "Error 2 inserting key FARQUIN YOSTELA"},
      {"negative search status",
       Returns(0, -5),
       {},
       false,
       "Error-5 inserting key FARQUIN YOSTELA"},
      {"insert status 1", Returns(0, 1), Returns(1, 1), true,
       "Error 1 inserting key FARQUIN YOSTELA"},
      {"insert error", Returns(0, 1), Returns(0, 14), true,
       "Error 14 inserting key FARQUIN YOSTELA"},
      // The message shows the key text as the calls left it.
      {"key rewritten",
       WithKey(Returns(0, 0), "farquin yostela"),
       {},
       false,
       "farquin yostela is already in the index."},
      {"key rewritten then inserted", Returns(0, 1),
       WithKey(Returns(0, 0), std::string("FARQUIN\0YOSTELA", 15)), true,
       std::string("FARQUIN\0YOSTELA", 15) + " was not in the index, it has been inserted."},
  };
  for (const Case& c : cases) {
    SetUp();
    // The probe key is left out so that the unscripted insertion of the "absent" case succeeds;
    // were it present, the double would report a duplicate.
    PrepareExistingIndex(/*with_probe_key=*/false);
    qkbtree_double::Script("QKBTSEARCH", 1, c.search);
    // Call number 1 is the probe's insertion, since the build phase is skipped.
    if (c.insert) qkbtree_double::Script("QKBTINSERT", 1, *c.insert);
    std::vector<std::string> messages = Run();
    ASSERT_EQ(messages.size(), 3u) << c.name;
    // A box shows its text up to the first NUL; compare what reached it.
    EXPECT_EQ(messages[0], std::string(c.message.c_str())) << c.name;
    std::vector<Call> inserts = CallsOf("QKBTINSERT");
    // Fatal, because the checks below read the first insertion.
    ASSERT_EQ(inserts.size(), c.inserts ? 1u : 0u) << c.name;
    if (c.inserts) {
      EXPECT_EQ(inserts[0].record_number, 16) << c.name;
      // The insertion reuses the text the search was given; no search outcome among the inserting
      // cases rewrites it.
      EXPECT_EQ(inserts[0].key, CallsOf("QKBTSEARCH")[0].key) << c.name;
    }
    // QKEXIST, QKBTOPEN and QKBTSEARCH take places 0 to 2. A probe insertion takes place 3 and
    // moves the first listing call to place 4.
    EXPECT_EQ(qkbtree_double::CallNames()[c.inserts ? 4 : 3], "QKBTFIRST") << c.name;
  }
}

TEST_F(DriverTest, ListingPassEndings) {
  // Scripts on the ascending pass (FIRST, then NEXT n); the descending pass
  // then runs normally.
  auto keys = DemoIndex();
  struct Case {
    const char* name;
    const char* function;
    int nth;
    Outcome outcome;
    std::string message;
    // The QKBTNEXT calls made in the pass, counting the one that ended it.
    std::size_t next_calls;
  };
  // A status of 2 or more replaces the listing with an error message, even if lines were gathered.
  // Any other ending keeps the lines: when the third QKBTNEXT stops the pass, three are listed,
  // one from QKBTFIRST and two from the earlier steps.
  const Case cases[] = {
      {"nothing at first call", "QKBTFIRST", 1, Returns(1, 1),
       kHeader + " 0 Keys has been found\r\r", 0},
      {"read error at first call", "QKBTFIRST", 1, Returns(8, 8),
       "Error 8 occurred reading the tree.", 0},
      {"read error mid-pass", "QKBTNEXT", 3, Returns(6, 6), "Error 6 occurred reading the tree.",
       3},
      {"negative status mid-pass", "QKBTNEXT", 3, Returns(0, -3), Listing(Ascending(keys, 3)), 3},
      {"smallest status", "QKBTNEXT", 3, Returns(0, std::numeric_limits<std::int32_t>::min()),
       Listing(Ascending(keys, 3)), 3},
      {"nonzero result with status 0", "QKBTNEXT", 3, Returns(4, 0), Listing(Ascending(keys, 3)),
       3},
      {"status 1 with result 0", "QKBTNEXT", 2, Returns(0, 1), Listing(Ascending(keys, 2)), 2},
  };
  for (const Case& c : cases) {
    SetUp();
    PrepareExistingIndex();
    qkbtree_double::Script(c.function, c.nth, c.outcome);
    std::vector<std::string> messages = Run();
    ASSERT_EQ(messages.size(), 3u) << c.name;
    EXPECT_EQ(messages[1], c.message) << c.name;
    // The scripted ending leaves the double's index untouched, so the second pass still reaches
    // all sixteen keys.
    EXPECT_EQ(messages[2], Listing(Descending(keys))) << c.name;
    EXPECT_EQ(CallsOf("QKBTNEXT").size(), c.next_calls) << c.name;
    EXPECT_EQ(qkbtree_double::CallNames().back(), "QKBTCLOSE") << c.name;
  }
}

// A failed first pass does not prevent the second. The second gathers five lines before its fifth
// step fails, and they give way to the error; its result of 0 does not matter, as the status alone
// selects the message.
TEST_F(DriverTest, DescendingPassErrorAfterAscendingFailure) {
  PrepareExistingIndex();
  qkbtree_double::Script("QKBTFIRST", 1, Returns(2, 2));
  qkbtree_double::Script("QKBTPREV", 5, Returns(0, 2147483647));
  std::vector<std::string> messages = Run();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1], "Error 2 occurred reading the tree.");
  EXPECT_EQ(messages[2], "Error 2147483647 occurred reading the tree.");
  EXPECT_EQ(qkbtree_double::CallNames().back(), "QKBTCLOSE");
}

TEST_F(DriverTest, EachPassEmptiesTheKeyTextAndZeroesTheRecordNumberFirst) {
  PrepareExistingIndex();
  // The probe leaves RecordNumber at 42 for the first pass.
  qkbtree_double::Script("QKBTSEARCH", 1, WithRecord(Returns(0, 0), 42));
  Run();
  // The key text is expected null, not merely zero bytes long, and the 42 left by the search must
  // be gone.
  Call first = CallsOf("QKBTFIRST")[0];
  Call last = CallsOf("QKBTLAST")[0];
  EXPECT_TRUE(first.key_null);
  EXPECT_EQ(first.record_number, 0);
  // The first pass left the highest key and its record number behind.
  EXPECT_TRUE(last.key_null);
  EXPECT_EQ(last.record_number, 0);
  // Step calls get the key and record number the previous call left.
  Call second_step = CallsOf("QKBTNEXT")[1];
  // QKBTFIRST delivered the ARVELTO key and the first QKBTNEXT the DORVANTE key, so the second
  // QKBTNEXT starts from the latter, with its record number 2.
  EXPECT_EQ(second_step.key, "DORVANTE ELISKA");
  EXPECT_EQ(second_step.record_number, 2);
}

TEST_F(DriverTest, PassListsAtMost32767EntriesAfterOneExtraStepCall) {
  qkbtree_double::Script("QKEXIST", 1, Returns(-1));
  std::map<std::string, std::int32_t> keys;
  // With the probe key the index holds 32770 entries, three more than a pass lists, so the limit
  // ends the pass and not the end of the index.
  for (int i = 0; i < 32769; ++i) {
    char key[16];
    // Zero padding makes the byte order of the keys equal their numeric order.
    std::snprintf(key, sizeof key, "K%06d", i);
    keys[key] = i;
    qkbtree_double::AddKey(key, i);
  }
  keys[kProbe] = 16;
  qkbtree_double::AddKey(kProbe, 16);
  // The extra step call of the descending pass fails: its status decides.
  qkbtree_double::Script("QKBTPREV", 32767, Returns(6, 6));
  std::vector<std::string> messages = Run();
  ASSERT_EQ(messages.size(), 3u);
  // Compared inside EXPECT_TRUE so that a failure does not print two very long listings.
  EXPECT_TRUE(messages[1] == Listing(Ascending(keys, 32767))) << "ascending listing differs";
  EXPECT_EQ(messages[1].substr(kHeader.size(), 27), " 32767 Keys has been found\r");
  // The probe key sorts before every "K" key and takes one of the 32767 places. The other 32766 go
  // to K000000 through K032765.
  EXPECT_EQ(messages[1].substr(messages[1].size() - 15), " 32765\tK032765\r");
  EXPECT_EQ(messages[2], "Error 6 occurred reading the tree.");
  // One step follows each listed entry, the last included; what that final step delivers is not
  // listed.
  EXPECT_EQ(CallsOf("QKBTNEXT").size(), 32767u);
  EXPECT_EQ(CallsOf("QKBTPREV").size(), 32767u);
}

TEST_F(DriverTest, FailedOpenIsNotReportedAndTheIndexIsStillClosed) {
  // The open leaves handle 0, which the later calls must pass on unchanged.
  qkbtree_double::Script("QKBTOPEN", 1, WithHandle(Returns(9, 9), 0));
  for (int k = 1; k <= 15; ++k) qkbtree_double::Script("QKBTINSERT", k, Returns(2, 2));
  qkbtree_double::Script("QKBTSEARCH", 1, Returns(2, 2));
  qkbtree_double::Script("QKBTFIRST", 1, Returns(2, 2));
  qkbtree_double::Script("QKBTLAST", 1, Returns(2, 2));
  std::vector<std::string> messages = Run();
  // Fifteen failed insertions, one failed search and two failed passes. The search status is 2,
  // not 1, so no probe insertion is tried.
  ASSERT_EQ(messages.size(), 18u);
  EXPECT_EQ(messages[0], "Error 2 inserting key # 1");
  EXPECT_EQ(messages[15], "Error 2 inserting key FARQUIN YOSTELA");
  EXPECT_EQ(messages[16], "Error 2 occurred reading the tree.");
  for (const Call& call : qkbtree_double::Calls()) {
    if (call.function != "QKEXIST" && call.function != "QKBTOPEN") {
      EXPECT_EQ(call.handle, 0) << call.function;
    }
  }
  EXPECT_EQ(qkbtree_double::CallNames().back(), "QKBTCLOSE");
}

// When ReportText cannot grow, the pass stops, lists what it gathered, and
// the run goes on.
TEST_F(DriverTest, ListingStopsWhereMemoryRanOutAndShowsWhatItGathered) {
  PrepareExistingIndex();
  auto keys = DemoIndex();
  constexpr std::size_t kLimit = 200;
  bool refused = false;
  // Refusing only once lets the final message, itself longer than the limit, be composed from the
  // gathered lines.
  SetGrowthGateForTesting([&refused](std::size_t length) {
    if (length <= kLimit || refused) return true;
    refused = true;  // refuse once: the first text to pass the limit
    return false;
  });
  // The lines that fit before the limit.
  std::size_t fitting = 0;
  // Works out where the pass should stop by adding up line lengths. The header does not count, as
  // it is joined on only after the pass. Ten lines come to 188 bytes and the eleventh would make
  // 211, so ten fit.
  for (std::size_t gathered = 0; fitting < keys.size(); ++fitting) {
    auto entry = Ascending(keys)[fitting];
    gathered += Line(entry.second, entry.first).size();
    if (gathered > kLimit) break;
  }
  // Keeps the test meaningful if the sample data changes: some lines must fit and some must not.
  ASSERT_GT(fitting, 2u);
  ASSERT_LT(fitting, keys.size());

  std::vector<std::string> messages = Run();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1], Listing(Ascending(keys, fitting)));
  EXPECT_EQ(messages[2], Listing(Descending(keys)));
  // No call is made once the pass has stopped.
  EXPECT_EQ(CallsOf("QKBTNEXT").size(), fitting);
  EXPECT_EQ(qkbtree_double::CallNames().back(), "QKBTCLOSE");
}

TEST_F(DriverTest, ListingThatCannotBeComposedShowsTheEmptyText) {
  PrepareExistingIndex();
  // This gate keeps refusing, so after the lines stop growing the complete message is refused as
  // well.
  SetGrowthGateForTesting([](std::size_t length) { return length <= 200; });
  std::vector<std::string> messages = Run();
  ASSERT_EQ(messages.size(), 3u);
  // Shorter than the limit, so it is unaffected.
  EXPECT_EQ(messages[0], "FARQUIN YOSTELA is already in the index.");
  EXPECT_EQ(messages[1], "");
  EXPECT_EQ(messages[2], "");
  // The second pass was still started after the first one showed the empty text.
  EXPECT_FALSE(CallsOf("QKBTLAST").empty());
  EXPECT_EQ(qkbtree_double::CallNames().back(), "QKBTCLOSE");
}

}  // namespace
}  // namespace keylab
