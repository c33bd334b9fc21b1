#pragma once
// lidar's module constants with their defaults: the one place a default is written.
#include <array>
#include <cstdint>

namespace velmora::lidar {

struct Settings {
  // Point records per block of a chunk sequence.
  long long CHUNK = 4000000;
  // Cells the survey's density grid is sized against.
  long long GRID_CELLS = 16000000;

  // ValueError naming the first constant out of its range.
  void Check() const;
};

// The US survey foot in metres (1200/3937).
inline constexpr double US_FT = 0.3048006096012192;

// Point data record formats 0 to 10: minimum record length in bytes.
inline constexpr int kFormats = 11;
inline constexpr std::array<int, kFormats> BASE_LEN = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};
// Byte offset of the red channel (green and blue follow), -1 for formats without colour.
inline constexpr std::array<int, kFormats> RGB_AT = {-1, -1, 20, 28, -1, 28, -1, 30, 30, -1, 30};

inline bool format_known(long long fmt) { return fmt >= 0 && fmt < kFormats; }
inline int rgb_offset(int fmt) { return format_known(fmt) ? RGB_AT[fmt] : -1; }

// EPSG linear unit codes to metres per unit: metre, foot, US survey foot.
struct UnitFactor {
  int code;
  double metres;
};
inline constexpr std::array<UnitFactor, 3> UNIT_M = {{{9001, 1.0}, {9002, 0.3048}, {9003, US_FT}}};

}  // namespace velmora::lidar
