// _boxes, auto_per_pair and the lazy _pair_samples sequence (drawing through the
// caller's numpy Generator).
#include <memory>

#include "common.hpp"
#include "photo/radiometry/sampling.hpp"

namespace velmora::radiometry_py {

namespace {

// Binds the box list, the per-pair sample count and a lazy iterator over image pairs.
// _pair_samples only stores its arguments; the first __next__ converts them and builds the
// sampler, and each successful request returns one pair's samples. Indices are drawn with the
// caller's generator during iteration, so its state depends on how far the sequence has been
// consumed.
nb::object box_list(const Boxes& bx) {
  nb::list out;
  for (const auto& b : bx) {
    if (!b)
      out.append(nb::none());
    else
      out.append(nb::make_tuple(b->r0, b->c0, b->r1, b->c1));
  }
  return out;
}

// The sequence: nothing is read or converted until the first request.
class PairSamples {
 public:
  PairSamples(nb::object items, nb::object boxes, long long n_img, long long per_pair,
              nb::object rng)
      : items_obj_(std::move(items)),
        boxes_obj_(std::move(boxes)),
        rng_(std::move(rng)),
        n_img_(n_img),
        per_pair_(per_pair) {}

  nb::object next() {
    if (done_) throw nb::stop_iteration();
    // If a conversion below throws, sampler_ stays empty and the next request tries again.
    if (!sampler_) {
      items_ = to_items(items_obj_, keep_);
      boxes_ = to_boxes(boxes_obj_);
      nb::object choice = rng_.attr("choice");
      sampler_ = std::make_unique<PairSampler>(
          items_, boxes_, n_img_, per_pair_, [choice](long long n, long long k) {
            // Without replacement the indices are distinct: n = 1000, k = 200 gives 200 different
            // values below 1000. numpy raises when k exceeds n.
            nb::object idx = choice(n, k, nb::arg("replace") = false);
            return to_int64s(idx);
          });
    }
    std::optional<PairSet> s;
    try {
      // Runs with the interpreter lock held, since the sampler calls back into the generator.
      s = sampler_->next();
    } catch (...) {
      // After an error the sequence is over; later requests stop instead of resuming a
      // half-advanced sampler.
      done_ = true;
      throw;
    }
    if (!s) {
      // Without this flag the emptied sampler_ would make the next request build a new one and
      // start over.
      done_ = true;
      sampler_.reset();
      throw nb::stop_iteration();
    }
    const size_t k = s->k;
    auto layer = [k](std::vector<float>&& v, int l) {
      // One layer gives shape (k,), several give (k, l): with k = 200 and l = 3 it is (200, 3).
      return l == 1 ? glue::vec_to_numpy(std::move(v), {k})
                    : glue::vec_to_numpy(std::move(v), {k, (size_t)l});
    };
    return nb::make_tuple(s->i, s->j, glue::vec_to_numpy(std::move(s->ca), {k, 3}),
                          glue::vec_to_numpy(std::move(s->cb), {k, 3}),
                          layer(std::move(s->ra), s->la), layer(std::move(s->rb), s->lb));
  }

 private:
  nb::object items_obj_, boxes_obj_, rng_;
  long long n_img_, per_pair_;
  std::vector<nb::object> keep_;
  Items items_;
  Boxes boxes_;
  // Declared after keep_, items_ and boxes_, so it is destroyed before the data it was built from.
  std::unique_ptr<PairSampler> sampler_;
  bool done_ = false;
};

}  // namespace

void bind_sampling(nb::module_& m) {
  m.def(
      "_boxes", [](nb::handle items) { return box_list(to_boxes_of_items(items)); },
      nb::arg("items"));
  m.def(
      "auto_per_pair",
      [](nb::handle items, nb::handle n_img, nb::handle budget) {
        const Settings s = settings();
        std::optional<long long> b;
        // None and 0 both mean that no budget is given.
        if (glue::py_truth(budget)) b = glue::py_index(budget);
        return auto_per_pair(to_boxes_of_items(items), glue::py_index(n_img), b, s);
      },
      nb::arg("items"), nb::arg("n_img"), nb::arg("budget").none() = nb::none());

  // __iter__ returns the object itself, so it can be walked once only.
  nb::class_<PairSamples>(m, "_PairSamples")
      .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__next__", &PairSamples::next);
  m.def(
      "_pair_samples",
      [](nb::object items, nb::object boxes, nb::handle n_img, nb::handle per_pair,
         nb::object rng) {
        // The two counts are converted right here, so a bad one fails at the call, whereas bad
        // items or boxes surface at the first request. Python takes ownership of the new object.
        return new PairSamples(std::move(items), std::move(boxes), glue::py_index(n_img),
                               glue::py_index(per_pair), std::move(rng));
      },
      nb::arg("items"), nb::arg("boxes"), nb::arg("n_img"), nb::arg("per_pair"), nb::arg("rng"),
      nb::rv_policy::take_ownership);
}

}  // namespace velmora::radiometry_py
