// velmora.core.adaptive: thresholds taken from the photo set itself (Otsu's split and the
// image noise). The settings are module attributes, read at every call.
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include "base/errors.hpp"
#include "core/adaptive/adaptive.hpp"
#include "glue/glue.hpp"

namespace nb = nanobind;
namespace glue = velmora::glue;
namespace ad = velmora::adaptive;
using namespace nb::literals;

namespace {

// Binds Otsu's threshold and the noise estimates, with their tunable values kept as module
// attributes. At load the struct defaults and two environment switches are written to the module,
// along with the kernel _LAPLACE. image_noise and dataset_noise collect these into a new Settings
// struct at the start of a call, while otsu works from its arguments alone. Python values are
// converted first, and the noise work then runs inside glue::nogil.
glue::Settings<ad::Settings> kSettings = {
    {"ADAPTIVE", &ad::Settings::ADAPTIVE},
    {"ADAPTIVE_LOWTEX", &ad::Settings::ADAPTIVE_LOWTEX},
    {"NOISE_BLOCK", &ad::Settings::NOISE_BLOCK},
    {"NOISE_PCT", &ad::Settings::NOISE_PCT},
};

// A handle holds no reference of its own. It is set at module load, before any function that needs
// it can be called.
nb::handle g_module;

nb::object np() { return nb::module_::import_("numpy"); }

// A flat contiguous float64 copy of any array-like (numpy's own conversion errors).
std::vector<double> flat64(nb::handle a) {
  // ravel turns a 3x3 kernel into 9 values row by row and a single number into an array of one.
  // The contiguous call meets the layout the cast below asks for.
  nb::object arr = np().attr("ascontiguousarray")(
      np().attr("ravel")(np().attr("asarray")(a, "dtype"_a = "float64")));
  auto v = nb::cast<nb::ndarray<const double, nb::ndim<1>, nb::c_contig>>(arr);
  // The data pointer belongs to the numpy array, which is released on return, so the values are
  // copied out.
  return std::vector<double>(v.data(), v.data() + v.shape(0));
}

// Adds the kernel to the table's values by hand, row by row and narrowed to float. The check
// counts entries, so anything that does not flatten to 9 raises ValueError. It reads Python
// attributes and therefore has to run before a nogil block.
ad::Settings settings() {
  ad::Settings s = kSettings.read();
  std::vector<double> k = flat64(g_module.attr("_LAPLACE"));
  if (k.size() != 9) throw velmora::ValueError("_LAPLACE must be a 3x3 kernel");
  for (size_t i = 0; i < 9; ++i) s.LAPLACE[i] = (float)k[i];
  return s;
}

// The documentation string alone, without the signature line nanobind puts first.
void exact_doc(nb::module_& m, const char* name) {
  nb::object fn = glue::attr_function(m, name);
  nb::object native = fn.attr("__wrapped__");
  std::string doc = nb::cast<std::string>(native.attr("__doc__"));
  // The first blank line ends the signature, and adding 2 skips its two newlines. Later blank
  // lines stay in the text, and a string without one is kept whole.
  const size_t cut = doc.find("\n\n");
  fn.attr("__doc__") = cut == std::string::npos ? doc : doc.substr(cut + 2);
}

}  // namespace

VELMORA_MODULE(adaptive, m) {
  glue::init_module(m);
  g_module = m;
  m.attr("__doc__") =
      "Nguong thich nghi theo thong ke cua chinh bo anh.\n\n"
      "Thay cho cac hang so mau, do sang va chi tiet dat tay (chinh tren mot bo anh), vi nguong\n"
      "tuyet doi phu thuoc phoi sang, can bang trang, may anh va mua. Cac quy tac con lai chi giu\n"
      "he so khong thu nguyen (boi so cua nhieu anh, ti le voi do sang canh). Nguong theo phuong\n"
      "phap Otsu; nhieu anh lay tu dap ung bo loc Laplace 3x3 voi phan vi thap theo khoi (vung\n"
      "phang nhat) de chi tiet canh khong lan at.\n"
      "Tat bang bien moi truong VELMORA_ADAPTIVE=0 (quay ve hang so cu de so sanh).";
  ad::Settings s;
  // The environment is read once, at load. Changing the variable afterwards has no effect, but the
  // module attribute can still be set.
  s.ADAPTIVE = glue::env_switch("VELMORA_ADAPTIVE", true);
  s.ADAPTIVE_LOWTEX = glue::env_switch("VELMORA_ADAPTIVE_LOWTEX", false);
  // Defines the first two table entries, ADAPTIVE and ADAPTIVE_LOWTEX; the last two follow after
  // the kernel. These bounds are positions in kSettings, so adding or moving an entry there means
  // changing them too.
  kSettings.define(m, s, 0, 2);
  {
    // Every row and column sums to zero, so flat areas and even slopes give no response: 10, 20,
    // 30 under 1, -2, 1 is 10 - 40 + 30 = 0. The squares sum to 36, so independent pixel noise
    // comes out 6 times as large.
    nb::object lap =
        np().attr("array")(nb::make_tuple(nb::make_tuple(1, -2, 1), nb::make_tuple(-2, 4, -2),
                                          nb::make_tuple(1, -2, 1)),
                           "dtype"_a = "float32");
    m.attr("_LAPLACE") = lap;
  }
  kSettings.define(m, s, 2, 4);

  m.def(
      "otsu",
      [](nb::handle values, nb::handle bins, nb::handle weights) {
        std::vector<double> v = flat64(values), w;
        // The flag lets otsu tell weights left out from weights given as an empty array, since w
        // is empty in both cases.
        const bool weighted = !weights.is_none();
        if (weighted) w = flat64(weights);
        // Accepts Python and numpy integers but refuses a float such as 256.0. It returns a new
        // reference, which steal takes over, or null with a Python error pending, which the next
        // line throws.
        nb::object b = nb::steal(PyNumber_Index(bins.ptr()));
        if (!b.is_valid()) throw nb::python_error();
        const long long nbins = nb::cast<long long>(b);
        ad::Split r = ad::otsu(v, nbins, w, weighted);
        return nb::make_tuple(r.threshold, r.eta);
      },
      "values"_a, "bins"_a = 256, "weights"_a = nb::none(),
      "Nguong Otsu cua mot tap gia tri. Tra ve (nguong, eta): eta = phuong sai giua hai lop / "
      "phuong sai tong (0..1), do tach hai dinh\n"
      "    (gan 1: hai nhom tach ro; gan 0: mot dinh, nguong khong co y nghia). (nan, 0) neu "
      "khong du gia tri.");

  m.def(
      "image_noise",
      [](nb::handle gray) {
        nb::object a = np().attr("ascontiguousarray")(gray, "dtype"_a = "float32");
        // Checked after the conversion, so nested lists work as well, while a colour array of
        // three dimensions is refused.
        if (nb::cast<int>(a.attr("ndim")) != 2)
          throw velmora::ValueError("image_noise expects a 2-D greyscale image");
        ad::Settings s = settings();
        cv::Mat view = glue::mat_view(a);
        return glue::nogil([&] { return ad::image_noise(view, s); });
      },
      "gray"_a,
      "Do lech chuan nhieu (0..255) cua mot anh xam o do phan giai GOC: phan vi NOISE_PCT cua "
      "nhieu theo khoi NOISE_BLOCK x NOISE_BLOCK.");

  m.def(
      "dataset_noise",
      [](nb::handle paths, nb::handle n) {
        std::vector<std::string> p;
        // Going through str lets path objects be passed as well as plain strings.
        for (nb::handle x : paths) p.push_back(nb::cast<std::string>(nb::str(x)));
        nb::object ni = nb::steal(PyNumber_Index(n.ptr()));
        if (!ni.is_valid()) throw nb::python_error();
        const long long count = nb::cast<long long>(ni);
        ad::Settings s = settings();
        return glue::nogil([&] { return ad::dataset_noise(p, count, s); });
      },
      "paths"_a, "n"_a = 5,
      "Nhieu anh dien hinh cua bo anh: trung vi image_noise tren n anh trai deu (doc anh goc; "
      "~1 s moi anh). nan neu khong doc duoc anh nao.");
  // Runs after the defs because exact_doc finds the functions by name. A new function needs its
  // name in this list to get the same treatment.
  for (const char* name : {"otsu", "image_noise", "dataset_noise"}) exact_doc(m, name);
}
