// The ordered listings: one pass in ascending key order (QKBTFIRST, then
// QKBTNEXT), one in descending order (QKBTLAST, then QKBTPREV), each ending in
// one message listing the entries it reached, or the read error.
//
// When ReportText cannot grow to take the next line (memory has run out),
// the pass stops there: it makes no further call, and its message is the
// listing of the lines gathered so far, with their count. Should even that
// message not fit in memory, the gathered lines are released and the box
// shows the empty text. Either way the pass shows exactly one message, and
// the run goes on to the next pass and to closing the index.
#include "driver/run_variables.h"
#include "report/show_message.h"

namespace keylab {
namespace {

// A pass stops once EntryCount exceeds this, so it lists at most 32767
// entries.
constexpr std::int32_t kListingLimit = 32766;

constexpr std::string_view kListingHeader = "     Watch the alphabetical order !";

// QKBTFIRST, QKBTNEXT, QKBTLAST and QKBTPREV share one signature.
using TraversalCall = decltype(&QKBTFIRST);

void RunListingPass(RunVariables& run, TraversalCall first_call, TraversalCall step_call) {
  run.ReportText = Text();  // releases the previous message's bytes
  run.EntryCount = 0;
  run.ListingKeyText.Clear();
  run.RecordNumber = 0;

  run.CallResult =
      first_call(run.IndexHandle, run.ListingKeyText.Ref(), &run.RecordNumber, &run.ErrorCode);
  while (run.ErrorCode == 0 && run.CallResult == 0) {
    // Appending in place keeps the pass linear in the length of its listing.
    if (!AppendAll(run.ReportText,
                   {NumberText(run.RecordNumber), kTab, run.ListingKeyText.View(), kCr})) {
      break;  // out of memory: list what has been gathered (see above)
    }
    ++run.EntryCount;
    run.CallResult =
        step_call(run.IndexHandle, run.ListingKeyText.Ref(), &run.RecordNumber, &run.ErrorCode);
    // Tested after the step call: the call that follows the last listed line
    // is made, and its status still decides the message below.
    if (run.EntryCount > kListingLimit) break;
  }

  if (run.ErrorCode >= 2) {
    run.ReportText = JoinAll({"Error", NumberText(run.ErrorCode), " occurred reading the tree."});
  } else {
    // Empty when memory is short; the assignment then frees the lines too.
    run.ReportText = JoinAll({kListingHeader, kCrCr, NumberText(run.EntryCount),
                              " Keys has been found", kCrCr, run.ReportText});
  }
  ShowRunMessage(run.ReportText);
}

}  // namespace

void RunListings(RunVariables& run) {
  RunListingPass(run, &QKBTFIRST, &QKBTNEXT);
  RunListingPass(run, &QKBTLAST, &QKBTPREV);
}

}  // namespace keylab
