// The probe phase: looks the probe key up, inserts it with record number 16
// when it is absent, and shows one message saying which happened or that a
// call failed.
#include "driver/run_variables.h"
#include "driver/sample_data.h"
#include "report/show_message.h"

namespace keylab {
namespace {

// A failed search and a failed insertion read the same; only the status
// differs.
Text ProbeErrorText(const RunVariables& run) {
  return JoinAll({"Error", NumberText(run.ErrorCode), " inserting key ", run.ProbeKeyText.View()});
}

}  // namespace

void RunProbePhase(RunVariables& run) {
  run.ProbeKeyText.Assign(kProbeKey);
  // RecordNumber goes in as the earlier steps left it.
  run.CallResult =
      QKBTSEARCH(run.IndexHandle, run.ProbeKeyText.Ref(), &run.RecordNumber, &run.ErrorCode);

  // Every message takes the key from the probe key text as the calls left it.
  if (run.ErrorCode == 0) {
    run.ReportText = Join(run.ProbeKeyText.View(), " is already in the index.");
  } else if (run.ErrorCode == 1) {
    run.RecordNumber = kProbeRecordNumber;
    // The insertion's result is not kept: CallResult stays the search's.
    QKBTINSERT(run.IndexHandle, run.ProbeKeyText.Ref(), &run.RecordNumber, &run.ErrorCode);
    if (run.ErrorCode == 0) {
      run.ReportText =
          Join(run.ProbeKeyText.View(), " was not in the index, it has been inserted.");
    } else {
      run.ReportText = ProbeErrorText(run);
    }
  } else {
    run.ReportText = ProbeErrorText(run);
  }
  ShowRunMessage(run.ReportText);
}

}  // namespace keylab
