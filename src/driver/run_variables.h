// run_variables.h - the values of one KEYLAB run and its phases.
//
// Every variable lives from the start of the run to its end and starts at 0
// or empty. Truth values are -1 (true) and 0 (false). Texts are released when
// next assigned and when the run ends.
#ifndef KEYLAB_DRIVER_RUN_VARIABLES_H
#define KEYLAB_DRIVER_RUN_VARIABLES_H

#include <array>
#include <cstdint>

#include "index/owned_text.h"
#include "report/text.h"

namespace keylab {

struct RunVariables {
  // Built-in data, set up at the start of the run.
  Text IndexFileName;
  std::int32_t KeyWidth = 0;
  std::array<Text, 15> SampleKeys;

  // Shared by the phases.
  std::int32_t FileExisted = 0;
  std::int32_t IndexHandle = 0;
  std::int32_t ErrorCode = 0;
  std::int32_t RecordNumber = 0;
  std::int32_t CallResult = 0;
  Text ReportText;

  // The build phase.
  std::int32_t KeyNumber = 0;
  OwnedText BuildKey;
  std::int32_t AllInserted = 0;

  // The probe phase.
  OwnedText ProbeKeyText;

  // The listings.
  std::int32_t EntryCount = 0;
  OwnedText ListingKeyText;
};

// The phases, in the order a run takes them.
void RunBuildPhase(RunVariables& run);
void RunProbePhase(RunVariables& run);
void RunListings(RunVariables& run);

// The whole run: set-up, existence check, open, the phases, close, release.
void RunSequence();

// Shows one message with the run's caption and style 0.
void ShowRunMessage(const Text& text);

}  // namespace keylab

#endif  // KEYLAB_DRIVER_RUN_VARIABLES_H
