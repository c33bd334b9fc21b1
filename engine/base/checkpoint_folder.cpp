/*
 * Reads and writes NPZ archives under one folder and computes digests and file keys locally, while
 * stage marks, is_done and clear are passed on to the store given at construction. That store is
 * held by reference, so it must outlive this object.
 */
#include "base/checkpoint_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <new>

#include "base/errors.hpp"
#include "base/fingerprint.hpp"

namespace velmora {

FolderCheckpoint::FolderCheckpoint(std::string folder, CheckpointStore& marks)
    : folder_(std::move(folder)), marks_(marks), active_(marks.active()) {}

// Running out of memory is rethrown first, since the last handler would otherwise report it as an
// absent archive and the work would look undone.
std::optional<NpzArchive> FolderCheckpoint::load(const std::string& name) {
  try {
    return read_npz(folder_ + "/" + name);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const MemoryError&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void FolderCheckpoint::save(const std::string& name, const NpzArchive& entries) {
  const auto slash = name.rfind('/');
  if (slash != std::string::npos) {
    // For "a/x.npz" this is folder_ + "/a"; mkdir makes one level only.
    const std::string sub = folder_ + "/" + name.substr(0, slash);
    if (::mkdir(sub.c_str(), 0777) != 0 && errno != EEXIST) throw OSError(errno, sub);
  }
  write_npz(folder_ + "/" + name, entries);
}

void FolderCheckpoint::partial(const std::string& stage, long long done, long long total) {
  marks_.partial(stage, done, total);
}

void FolderCheckpoint::done(const std::string& stage, const std::optional<std::string>& key) {
  marks_.done(stage, key);
}

std::string FolderCheckpoint::digest(const std::vector<FpValue>& values) {
  return fingerprint(values);
}

FpValue FolderCheckpoint::file_key(const std::string& path) { return file_fingerprint(path); }

}  // namespace velmora
