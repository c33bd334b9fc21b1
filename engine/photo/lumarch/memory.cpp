/*
 * Derives a working memory budget from the machine's total and deletes output files that another
 * program may still hold open. Deletion retries only after a permission refusal, pausing between
 * attempts, and the last refusal is raised as the message that names the file.
 */
#include "photo/lumarch/memory.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "base/errors.hpp"

namespace velmora::lumarch {

long long ram_budget(std::optional<double> total) {
  if (!total) return kUnknownTotalBudget;
  double b = 0.3 * *total;
  // With 8e9 bytes the share is 2.4e9 and stands; 1e9 gives 3e8, raised to 6e8, and 16e9 gives
  // 4.8e9, cut to 3e9.
  b = std::max(b, 6e8);
  b = std::min(b, 3e9);
  return (long long)b;
}

std::string locked_output_message(const std::string& path) {
  const size_t cut = path.find_last_of('/');
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  return "Không ghi đè được '" + name +
         "' vì file đang được chương trình khác mở (QGIS, ArcGIS, trình xem ảnh, Explorer "
         "xem trước...). Hãy đóng nó rồi chạy lại, hoặc đổi tên kết quả.";
}

void remove_output(const std::string& path, long long tries, const std::function<void()>& pause,
                   const Unlink& unlink) {
  for (long long k = 0; k < tries; ++k) {
    const int err = unlink ? unlink() : (::unlink(path.c_str()) == 0 ? 0 : errno);
    if (err == 0) return;
    if (err == ENOENT) return;
    if (err != EACCES && err != EPERM) throw OSError(err, path);
    if (k == tries - 1) throw PermissionError(locked_output_message(path));
    if (pause) pause();
  }
}

}  // namespace velmora::lumarch
