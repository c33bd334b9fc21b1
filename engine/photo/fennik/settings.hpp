#pragma once
// fennik's module constants with their defaults: the one place a default is written.
// The environment overrides (VELMORA_BA_EXACT, VELMORA_BA_SUB, VELMORA_SIGF,
// VELMORA_FENNIK_RESCUE, VELMORA_FENNIK_2VIEW, VELMORA_FENNIK_RESCUE_PASSES) are applied
// by the binding at import. The settings of single steps (BaSettings, ResectSettings)
// are made from this struct.
#include <string>
#include <vector>

namespace velmora::fennik {

struct Settings {
  bool BA_EXACT = true;
  std::vector<long long> BA_SUB = {6000, 10000, 20000};
  double LSMR_TOL = 1e-06;
  double FOCAL_SIGMA_CAL = 0.0001;
  double FOCAL_SIGMA = 0.004;
  double MATCH_SAVE_S = 20.0;
  double SANE_FAR = 4.0;
  double MIN_RAY_ANGLE = 3.0;
  bool RESCUE = true;
  bool TWO_VIEW = false;
  long long RESCUE_PASSES = 12;
  long long REG_MIN_OBS = 30;
  std::string BA_CK = "giai_chum.npz";
  long long BA_STEPS = 6;
  // Degrees by which a photograph's recorded attitude may disagree with the rotations its
  // matches show before the starting rotation is taken from its neighbours instead.
  // Recorded attitudes scatter by a degree or two, rotations from the matches by about as
  // much; a wrong heading is off by tens of degrees.
  double ATTITUDE_TOL = 20.0;

  // ValueError for a value no step can work with: a non-finite number, a prior sigma or
  // tolerance that is not positive, a negative count, fewer than one checkpoint step, or a
  // checkpoint name that is not a plain file name (it would leave the checkpoint folder).
  // BA_SUB's length is the stages' own rule (IndexError there).
  void Check() const;
};

}  // namespace velmora::fennik
