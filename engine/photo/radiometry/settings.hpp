#pragma once
// Module constants of the colour balance and the record types it reads and returns.
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace velmora::radiometry {

struct Settings {
  std::vector<double> GAIN_LIM = {0.6, 1.6};
  std::vector<double> VIG_LIM = {0.8, 1.6};
  std::string PLANE_MODE = "0";
  double PLANE_AUTO_GAIN = 0.05;
  bool PLANE = false;
  double PLANE_LIM = 0.3;
  std::string _GAMMA_ENV = "1";
  bool GAMMA = true;
  bool GAMMA_LUMA = true;
  std::vector<double> GAMMA_LIM = {0.7, 1.4};
  long long SAMPLE_BUDGET = 2000000;
  long long PER_PAIR_MIN = 150;
  long long PER_PAIR_MAX = 500;

  // The switches as the environment texts decide them (exact comparisons, no trimming).
  void from_env(const std::optional<std::string>& plane_env,
                const std::optional<std::string>& gamma_env);
  // ValueError when a limit pair is not two numbers.
  void Check() const;
};

// One photograph's colour block on the caller's grid. The mats are views of the caller's
// arrays: rgb CV_32FC3, ok CV_8UC1 (non-zero = valid), rr CV_32FC1 or CV_32FC3 (rr, x, y).
struct Item {
  long long r0 = 0, c0 = 0;
  cv::Mat rgb, ok, rr;
};
// An empty slot is a photograph without data.
using Items = std::vector<std::optional<Item>>;

// Block rectangle on the common grid, ends exclusive.
struct Box {
  long long r0, c0, r1, c1;
};
using Boxes = std::vector<std::optional<Box>>;

}  // namespace velmora::radiometry
