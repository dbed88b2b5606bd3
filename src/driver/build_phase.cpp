// The build phase: on a run whose index file did not exist before the open,
// inserts the fifteen sample keys with their numbers as record numbers.
// Reports each failed insertion at once, or one summary when none failed.
#include "driver/run_variables.h"
#include "report/show_message.h"

namespace keylab {

void RunBuildPhase(RunVariables& run) {
  run.AllInserted = -1;
  for (run.KeyNumber = 1; run.KeyNumber <= 15; ++run.KeyNumber) {
    run.RecordNumber = run.KeyNumber;
    // Only this copy reaches the library, so the table itself never changes.
    run.BuildKey.Assign(run.SampleKeys[run.KeyNumber - 1]);
    run.CallResult =
        QKBTINSERT(run.IndexHandle, run.BuildKey.Ref(), &run.RecordNumber, &run.ErrorCode);
    // The status alone decides; any nonzero value, 1 and negative included,
    // is a failure.
    if (run.ErrorCode != 0) {
      run.ReportText = JoinAll(
          {"Error", NumberText(run.ErrorCode), " inserting key #", NumberText(run.KeyNumber)});
      ShowRunMessage(run.ReportText);
      run.AllInserted = 0;
    }
  }
  if (run.AllInserted != 0) {
    // KeyNumber is 16 once the loop has ended.
    ShowRunMessage(
        Join(TrimLeft(NumberText(run.KeyNumber - 1)), " keys were succesfully inserted"));
  }
}

}  // namespace keylab
