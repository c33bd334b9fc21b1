// Private test module for the solver functions until they join fennik's own binding.
#include "photo/fennik_solver.inc"

NB_MODULE(_fennik_solver, m) {
  velmora::glue::init_module(m);
  bind_solver(m);
}
