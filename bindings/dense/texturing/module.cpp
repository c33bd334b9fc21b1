// velmora.dense.texturing: photographic texture for triangle meshes. Constants are read
// when an operation runs.
#include "binding.hpp"
#include "settings_table.hpp"

namespace velmora::texturing_py {

glue::Settings<tx::Settings>& settings() { return settings_table(); }

}  // namespace velmora::texturing_py

namespace tp = velmora::texturing_py;

VELMORA_MODULE(texturing, m) {
  velmora::glue::init_module(m);
  auto& t = tp::settings();
  const velmora::texturing::Settings s = t.from_env();
  t.define(m, s);
  tp::bind_scoring(m);
  tp::bind_labels(m);
  tp::bind_layout(m);
  tp::bind_colour(m);
  tp::bind_pages(m);
  tp::bind_texture(m, s);
  tp::bind_writers(m);
}
