// load_views: the photographs decoded through lumarch's image cache (reduction by the
// ground resolution, undistortion), then made working views by the engine.
#include <nanobind/stl/string.h>

#include <map>

#include "base/errors.hpp"
#include "binding.hpp"
#include "dense/sorvil/views.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/eigen.hpp"

namespace velmora::sorvil_binding {

using namespace nb::literals;

void bind_load(nb::module_& m) {
  m.def(
      "load_views",
      [](nb::object fennik, nb::handle indices, double res_m, nb::handle progress) {
        const sv::Settings s = settings().read();
        std::vector<long long> idx;
        for (nb::handle x : indices) idx.push_back(glue::py_index(x));
        nb::object L = nb::module_::import_("velmora.photo.lumarch");
        // A fixed budget: the cache does not size itself from the machine; only its
        // decoding step is used.
        nb::object cache = L.attr("ImageCache")(fennik, res_m, 2000000000LL);
        nb::object decode = cache.attr("_decode");
        nb::object sizes = idx.empty() ? nb::none() : L.attr("image_sizes")(fennik);
        std::map<int, nb::object> decoded;
        const Progress prog = glue::progress_fn(progress);
        auto dec = [&](int i) -> cv::Mat {
          nb::gil_scoped_acquire gil;
          nb::object img = decode(nb::int_(i))[0];
          if (img.is_none()) return {};
          nb::object a = glue::contiguous(img, "uint8");
          decoded[i] = a;
          return glue::mat_view(a);
        };
        auto cam = [&](int i) -> sv::ViewCamera {
          nb::gil_scoped_acquire gil;
          nb::object k = nb::int_(i);
          sv::ViewCamera c;
          c.f = glue::py_float(fennik.attr("f")[k]);
          nb::object K = fennik.attr("K")[k];
          c.cx = glue::py_float(K[nb::int_(0)][nb::int_(2)]);
          c.cy = glue::py_float(K[nb::int_(1)][nb::int_(2)]);
          c.R = glue::mat3(fennik.attr("R")[k], "R");
          c.C = glue::vec3(fennik.attr("C")[k], "C");
          c.full_width = glue::py_float(sizes[k][nb::int_(0)]);
          return c;
        };
        std::vector<std::pair<int, sv::View>> views =
            glue::nogil([&] { return sv::load_views(idx, dec, cam, s, prog); });
        nb::dict out;
        for (auto& [i, v] : views) {
          nb::object bgr = decoded.at(i);
          out[nb::int_(i)] = to_py(std::move(v), bgr);
        }
        return out;
      },
      "fennik"_a, "indices"_a, "res_m"_a = 0.2, "progress"_a.none() = nb::none(),
      "Doc anh (da bo meo), chuan hoa cuc bo thanh xam int16, tinh thong so camera o do phan "
      "giai thu nho.");
}

}  // namespace velmora::sorvil_binding
