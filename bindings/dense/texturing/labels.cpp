// adjacency, smooth_labels.
#include "dense/texturing/labels.hpp"

#include "binding.hpp"

namespace velmora::texturing_py {

namespace {

using namespace nb::literals;

nb::object adjacency_py(nb::handle F) {
  // An owned copy of the faces, so the engine can work on it with the interpreter lock released.
  const tx::Faces f = faces(F);
  std::vector<int32_t> nb_ = glue::nogil([&] { return tx::adjacency(f); });
  // The engine's flat list is given three columns: the neighbours of face i are entries 3i to 3i +
  // 2.
  return glue::vec_to_numpy(std::move(nb_), {(size_t)f.rows(), 3});
}

// Asks the original argument for its shape, since float32s and int32s have already flattened the
// values; numpy's shape function also accepts nested lists.
long long columns(nb::handle a) {
  nb::tuple shape = nb::cast<nb::tuple>(nb::module_::import_("numpy").attr("shape")(a));
  if (shape.size() != 2) throw ValueError("the candidate tables must be 2-D");
  return nb::cast<long long>(shape[1]);
}

nb::object smooth_labels_py(nb::handle top_s, nb::handle top_l, nb::handle nbh, long long iters,
                            double lam) {
  const tx::Settings s = settings().read();
  tx::Candidates c;
  c.s = float32s(top_s, "top_s");
  c.l = int32s(top_l, "top_l");
  // The flat tables are cut into rows of K_TOP. Without this test, six rows of four would be read
  // as eight rows of three when K_TOP is 3.
  if (columns(top_s) != s.K_TOP || columns(top_l) != s.K_TOP)
    throw ValueError("the candidate tables must have K_TOP = " + std::to_string(s.K_TOP) +
                     " columns");
  c.k = (int)s.K_TOP;
  // The number of faces follows from the total: 24 scores with k = 3 give m = 8. As the columns
  // already agree, the next test compares the numbers of rows.
  c.m = (long long)c.s.size() / c.k;
  if ((long long)c.l.size() != c.m * c.k)
    throw ValueError("top_s and top_l must have the same shape");
  const std::vector<int32_t> n = int32s(nbh, "nb");
  std::vector<int32_t> lab = glue::nogil([&] { return tx::smooth_labels(c, n, iters, lam); });
  const size_t m = lab.size();
  return glue::vec_to_numpy(std::move(lab), {m});
}

}  // namespace

void bind_labels(nb::module_& m) {
  // The defaults for iters and lam come from a default-built Settings and are fixed at binding,
  // while smooth_labels reads K_TOP at each call.
  const tx::Settings d;
  m.def("adjacency", &adjacency_py, "F"_a,
        "Ba lang gieng (theo canh chung) cua moi mat, -1 neu khong co. Tra ve (nf, 3) int32.");
  m.def("smooth_labels", &smooth_labels_py, "top_s"_a, "top_l"_a, "nb"_a,
        "iters"_a = d.LABEL_ITERS, "lam"_a = d.LABEL_LAM,
        "Chon nhan (ma anh) cho moi mat: can bang giua diem so (anh tot) va giong lang gieng "
        "(it duong noi). ICM xen ke chan/le.");
}

}  // namespace velmora::texturing_py
