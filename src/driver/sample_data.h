// sample_data.h - the data built into KEYLAB.
#ifndef KEYLAB_DRIVER_SAMPLE_DATA_H
#define KEYLAB_DRIVER_SAMPLE_DATA_H

#include <array>
#include <cstdint>
#include <string_view>

namespace keylab {

// The index file: a bare name, so it is the one in the current directory.
inline constexpr std::string_view kIndexFileName = "BTREE.NDX";

// The key width handed to QKBTOPEN; every built-in key is shorter.
inline constexpr std::int32_t kKeyWidth = 20;

// The keys the build phase inserts, in this order; entry i (from 0) is key
// number i + 1, stored with record number i + 1.
inline constexpr std::array<std::string_view, 15> kSampleKeys = {
    "KESTRALO MIRAN",      "DORVANTE ELISKA",   "ZANDRIKO PERLINA", "WOLBRECK TAVINIA",
    "QUELMARTH ROSALVINE", "ISTVANOR BELMIRAD", "UMBERTA ODIL",     "SOLVANI GERTRAM",
    "ELDORIS NAVETT",      "JORUNSKALL HESKA",  "ARVELTO CIRAN",    "MORGUST FENRA",
    "VANTERLOO DESMINA",   "LUMBRA KORVID",     "NESKOR ALMIR",
};

// The key the probe phase looks up, and the record number it is inserted
// with when absent. It is not one of the sample keys.
inline constexpr std::string_view kProbeKey = "FARQUIN YOSTELA";
inline constexpr std::int32_t kProbeRecordNumber = 16;

}  // namespace keylab

#endif  // KEYLAB_DRIVER_SAMPLE_DATA_H
