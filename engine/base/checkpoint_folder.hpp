#pragma once
// A checkpoint store that keeps its archives in the checkpoint's folder and makes its
// fingerprints and file keys itself, so that a run reads and writes its records without
// calling its host; only the stage marks (progress, finished stages) go to the host's own
// store. The files are those the host's checkpoint module reads and writes.
#include <string>

#include "base/host.hpp"

namespace velmora {

class FolderCheckpoint final : public CheckpointStore {
 public:
  // `marks` (not owned) receives partial and done and tells whether the checkpoint is
  // active; it is asked that once, here.
  FolderCheckpoint(std::string folder, CheckpointStore& marks);

  bool active() override { return active_; }
  // Nothing for an archive that is absent, damaged or not an archive at all.
  std::optional<NpzArchive> load(const std::string& name) override;
  // `name` may name one subfolder ("dac_trung/x.npz"), made when missing; the checkpoint
  // folder itself is never made again (a removed folder is an OSError).
  void save(const std::string& name, const NpzArchive& entries) override;
  void partial(const std::string& stage, long long done, long long total) override;
  void done(const std::string& stage, const std::optional<std::string>& key) override;
  bool is_done(const std::string& stage, const std::optional<std::string>& key) override {
    return marks_.is_done(stage, key);
  }
  std::string digest(const std::vector<FpValue>& values) override;
  FpValue file_key(const std::string& path) override;
  // The host's store removes the folder (it made it).
  void clear() override { marks_.clear(); }

  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  CheckpointStore& marks_;
  bool active_;
};

}  // namespace velmora
