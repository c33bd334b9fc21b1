#pragma once
// Machine facts of the platform: this process's peak resident memory (the machine's
// memory figures are lumarch's total_ram).

namespace velmora::machine {

// Peak resident memory of this process (not its children) in MB of 2^20 bytes; 0 when
// the platform does not tell.
double peak_mb();

}  // namespace velmora::machine
