// The run sequence and the entry.
#include "driver/run_variables.h"
#include "driver/sample_data.h"
#include "platform/win/winapi.h"
#include "report/show_message.h"

namespace keylab {

void ShowRunMessage(const Text& text) { ShowMessage(text, Text(kCaption), MB_OK); }

void RunSequence() {
  RunVariables run;  // every variable starts at 0 or empty

  run.IndexFileName = MakeText(kIndexFileName);
  run.KeyWidth = kKeyWidth;
  for (std::size_t i = 0; i < kSampleKeys.size(); ++i) run.SampleKeys[i] = MakeText(kSampleKeys[i]);

  // Asked before the open, which creates the file: FileExisted tells whether
  // it existed before this run. Each call gets a fresh copy of the name and
  // keeps it.
  run.FileExisted = QKEXIST(FreshCopy(run.IndexFileName));
  // A failed open is not reported as such; it shows in the statuses of the
  // later calls.
  run.CallResult =
      QKBTOPEN(FreshCopy(run.IndexFileName), run.KeyWidth, &run.IndexHandle, &run.ErrorCode);

  if (run.FileExisted != -1) RunBuildPhase(run);
  RunProbePhase(run);
  RunListings(run);

  QKBTCLOSE(&run.IndexHandle);
  // The texts, the key texts included, are released as `run` goes out of
  // scope.
}

}  // namespace keylab

int WINAPI WINMAIN(HINSTANCE /*instance*/, HINSTANCE /*previous_instance*/, LPSTR /*command_tail*/,
                   int /*show_code*/) {
  // Every text operation of the run turns a memory shortage into an empty
  // text, so nothing is expected here; should anything be thrown all the
  // same, it must not cross the entry.
  try {
    keylab::RunSequence();
  } catch (...) {
  }
  return 0;
}
