/*
 * Finds the coordinate system of a point file and moves its points into a target EPSG system,
 * through PROJ. Text or file records become a Crs, which owns one PROJ object and shares its
 * context with the components taken from it. ToEpsg then settles a height factor and a plan
 * operation once, and applies them to block after block. Heights never pass through PROJ: they are
 * only multiplied, while x and y are reprojected on their own. Objects sharing a context must stay
 * on one thread at a time.
 */
#include "geodata/lidar/crs.hpp"

#include <map>

#include <proj.h>

#include "geodata/lidar/errors.hpp"
#include "geodata/lidar/settings.hpp"

namespace velmora::lidar {

// Owns the context for as long as some Crs or ToEpsg holds a shared pointer to it; copying is
// barred because two owners would destroy it twice.
class ProjContext {
 public:
  ProjContext() : ctx_(proj_context_create()) {
    if (!ctx_) throw MemoryError("cannot create a PROJ context");
    // PROJ reports failures through its error codes; its log would go to stderr.
    proj_log_func(ctx_, nullptr, [](void*, int, const char*) {});
  }
  ~ProjContext() { proj_context_destroy(ctx_); }
  ProjContext(const ProjContext&) = delete;
  ProjContext& operator=(const ProjContext&) = delete;
  PJ_CONTEXT* get() const { return ctx_; }

  // Reads the context's current error number, so call it right after the failing PROJ call, before
  // another call on the same context can change it.
  std::string last_error() const {
    const char* e = proj_context_errno_string(ctx_, proj_context_errno(ctx_));
    return e ? e : "unknown error";
  }

 private:
  PJ_CONTEXT* ctx_;
};

namespace {

std::shared_ptr<ProjContext> new_context() { return std::make_shared<ProjContext>(); }

// PROJ returns a new object here, which has to be destroyed even when only its presence matters.
bool has_cs(PJ_CONTEXT* ctx, const PJ* pj) {
  PJ* cs = proj_crs_get_coordinate_system(ctx, pj);
  if (!cs) return false;
  proj_destroy(cs);
  return true;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// Takes ownership of `pj`, which must have been made in `ctx`. The destructor's body frees the
// object before the member ctx_ lets go of the context.
Crs::Crs(std::shared_ptr<ProjContext> ctx, PJconsts* pj) : ctx_(std::move(ctx)), pj_(pj) {}
Crs::Crs(Crs&& o) noexcept : ctx_(std::move(o.ctx_)), pj_(o.pj_) { o.pj_ = nullptr; }
Crs& Crs::operator=(Crs&& o) noexcept {
  if (this != &o) {
    // The old object goes first: replacing ctx_ may release the last hold on the context it lives
    // in.
    if (pj_) proj_destroy(pj_);
    ctx_ = std::move(o.ctx_);
    pj_ = o.pj_;
    o.pj_ = nullptr;
  }
  return *this;
}
Crs::~Crs() {
  if (pj_) proj_destroy(pj_);
}

// Without a context a fresh one is made, so systems created separately share nothing. PROJ also
// accepts descriptions of things other than a CRS, such as operations, hence the second test; the
// object is freed by hand there because no Crs owns it yet.
Crs Crs::create(std::shared_ptr<ProjContext> ctx, const std::string& text, const char* what) {
  if (!ctx) ctx = new_context();
  PJ* pj = proj_create(ctx->get(), text.c_str());
  if (!pj) throw CrsError(std::string(what) + ": " + text + ": (" + ctx->last_error() + ")");
  if (!proj_is_crs(pj)) {
    proj_destroy(pj);
    throw CrsError("Input is not a CRS: " + text);
  }
  return Crs(std::move(ctx), pj);
}

Crs Crs::from_wkt(std::string_view wkt) {
  auto ctx = new_context();
  std::string t(wkt);
  // proj_create would also take text such as "EPSG:3405", so the dialect guess is what limits this
  // entry to WKT.
  if (proj_context_guess_wkt_dialect(ctx->get(), t.c_str()) == PJ_GUESSED_NOT_WKT)
    throw CrsError("Invalid WKT string: " + t);
  return create(std::move(ctx), t, "Invalid projection");
}

Crs Crs::from_text(std::string_view text) {
  std::string t(text);
  // A bare PROJ definition names an operation unless it says it is a CRS.
  std::string_view s = text;
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  if ((starts_with(s, "+proj=") || starts_with(s, "proj=")) &&
      t.find("type=crs") == std::string::npos)
    t += " +type=crs";
  return create(nullptr, t, "Invalid projection");
}

Crs Crs::from_epsg(long long code) {
  return create(nullptr, "EPSG:" + std::to_string(code), "Invalid projection");
}

std::string Crs::name() const {
  const char* n = proj_get_name(pj_);
  return n ? n : "";
}

std::string Crs::wkt() const {
  const char* options[] = {"MULTILINE=NO", nullptr};
  const char* w = proj_as_wkt(ctx_->get(), pj_, PJ_WKT2_2019, options);
  if (!w) throw CrsError("cannot write the CRS " + name() + " as WKT");
  return w;
}

bool Crs::compound() const { return proj_get_type(pj_) == PJ_TYPE_COMPOUND_CRS; }
bool Crs::bound() const { return proj_get_type(pj_) == PJ_TYPE_BOUND_CRS; }

// A bound CRS counts as one component, its source, and a simple one as none. For a compound CRS
// the index is probed until PROJ returns null.
size_t Crs::components() const {
  if (bound()) return 1;
  if (!compound()) return 0;
  size_t k = 0;
  while (true) {
    PJ* sub = proj_crs_get_sub_crs(ctx_->get(), pj_, (int)k);
    if (!sub) return k;
    proj_destroy(sub);
    ++k;
  }
}

// The result shares the parent's context but owns its own object, so it may outlive the parent.
Crs Crs::component(int i) const {
  PJ* sub = bound() ? (i == 0 ? proj_get_source_crs(ctx_->get(), pj_) : nullptr)
                    : proj_crs_get_sub_crs(ctx_->get(), pj_, i);
  if (!sub) throw CrsError("the CRS " + name() + " has no component " + std::to_string(i));
  return Crs(ctx_, sub);
}

namespace {

// The kind of a CRS, seen through a bound CRS to its source.
PJ_TYPE kind_of(const Crs& c) {
  if (c.bound()) return proj_get_type(c.component(0).pj());
  return proj_get_type(c.pj());
}

}  // namespace

bool Crs::geographic() const {
  // A compound CRS is judged by its first component, the horizontal one.
  PJ_TYPE t = compound() ? kind_of(component(0)) : kind_of(*this);
  return t == PJ_TYPE_GEOGRAPHIC_CRS || t == PJ_TYPE_GEOGRAPHIC_2D_CRS ||
         t == PJ_TYPE_GEOGRAPHIC_3D_CRS;
}

bool Crs::projected() const {
  PJ_TYPE t = compound() ? kind_of(component(0)) : kind_of(*this);
  return t == PJ_TYPE_PROJECTED_CRS;
}

bool Crs::geocentric() const { return proj_get_type(pj_) == PJ_TYPE_GEOCENTRIC_CRS; }

std::vector<double> Crs::axis_units() const {
  std::vector<double> out;
  PJ_CONTEXT* ctx = ctx_->get();
  // A compound CRS has no coordinate system of its own and falls through to the end, where its
  // parts are joined: a plan in metres with heights in feet gives 1, 1, 0.3048.
  if (has_cs(ctx, pj_)) {
    PJ* cs = proj_crs_get_coordinate_system(ctx, pj_);
    int n = proj_cs_get_axis_count(ctx, cs);
    for (int i = 0; i < n; ++i) {
      double f = 0.0;
      proj_cs_get_axis_info(ctx, cs, i, nullptr, nullptr, nullptr, &f, nullptr, nullptr, nullptr);
      out.push_back(f);
    }
    proj_destroy(cs);
    return out;
  }
  if (bound()) return component(0).axis_units();
  const size_t k = components();
  for (size_t i = 0; i < k; ++i) {
    auto sub = component((int)i).axis_units();
    out.insert(out.end(), sub.begin(), sub.end());
  }
  return out;
}

bool Crs::equals(const Crs& other) const {
  return proj_is_equivalent_to_with_ctx(ctx_->get(), pj_, other.pj_, PJ_COMP_EQUIVALENT) != 0;
}

// ---------------------------------------------------------------- the file's CRS

std::string wkt_text(const std::string& payload) {
  // Cuts at the first NUL, or takes the whole payload when there is none.
  const size_t end = payload.find('\0');
  const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
  const size_t n = end == std::string::npos ? payload.size() : end;
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    const uint8_t b = p[i];
    if (b < 0x80) {
      out.push_back((char)b);
      ++i;
      continue;
    }
    // Sequence length and the allowed range of its second byte (UTF-8's well-formed
    // table); a sequence broken after a valid prefix is one replacement character.
    int len = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF)
      len = 2;
    else if (b == 0xE0)
      len = 3, lo = 0xA0;
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF)
      len = 3;
    else if (b == 0xED)
      len = 3, hi = 0x9F;
    else if (b == 0xF0)
      len = 4, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3)
      len = 4;
    else if (b == 0xF4)
      len = 4, hi = 0x8F;
    size_t k = 1;
    if (len > 0) {
      for (; k < (size_t)len && i + k < n; ++k) {
        const uint8_t c = p[i + k];
        const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (c < l || c > h) break;
      }
    }
    // For the bytes E2 82 41, the lead byte asks for 3 and 82 fits, but 41 does not, so k stops at
    // 2. One replacement character stands for the two bytes and 41 is then read afresh as "A". A
    // byte that cannot lead a sequence has len 0 and k 1, so the loop still advances.
    if (len > 0 && k == (size_t)len) {
      out.append(payload, i, (size_t)len);
      i += (size_t)len;
    } else {
      out += "\xEF\xBF\xBD";
      i += k;
    }
  }
  return out;
}

std::vector<std::pair<int, int>> directory_keys(const std::vector<Vlr>& vlrs) {
  const std::string* dir = nullptr;
  // The loop runs on after a match, so the last directory wins.
  for (const Vlr& v : vlrs)
    if (v.user == "LASF_Projection" && v.id == 34735) dir = &v.payload;
  if (!dir || dir->empty()) return {};
  return geokeys(*dir);
}

CrsChoice choose_crs(const std::vector<Vlr>& vlrs, const std::optional<std::string>& user) {
  // Text from the user is final: the records are not read at all, so a malformed key directory
  // cannot raise an error here, and a bad description throws rather than falling back to the file.
  if (user) return {Crs::from_text(*user), std::nullopt, "nguoi dung"};
  return crs_from_vlrs(vlrs);
}

std::vector<double> to_local(const double* xyz, size_t n, size_t stride, double ox, double oy) {
  std::vector<double> out(3 * n);
  for (size_t i = 0; i < n; ++i) {
    const double* p = xyz + i * stride;
    out[3 * i] = p[0] - ox;
    out[3 * i + 1] = p[1] - oy;
    out[3 * i + 2] = p[2];
  }
  return out;
}

CrsChoice crs_from_vlrs(const std::vector<Vlr>& vlrs) {
  for (const Vlr& v : vlrs) {
    if (v.user != "LASF_Projection" || v.id != 2112) continue;
    try {
      return {Crs::from_wkt(wkt_text(v.payload)), std::nullopt, "WKT"};
    } catch (const CrsError&) {
      // An unreadable WKT record: try the next one, then the key directory.
    }
  }
  std::map<int, int> keys;
  // A key that occurs twice keeps its last value.
  for (auto [k, val] : directory_keys(vlrs)) keys[k] = val;
  auto get = [&](int k) -> std::optional<long long> {
    auto it = keys.find(k);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  };
  std::optional<long long> h = get(3072);
  // Key 2048 is consulted only when 3072 is absent or 0. A 3072 of 32767 does not fall back to it
  // and ends below without a CRS.
  if (!h || *h == 0) h = get(2048);
  if (!h || *h == 0 || *h == 32767)
    return {std::nullopt, std::nullopt, keys.empty() ? "khong co" : "GeoKeys tu dinh nghia"};
  CrsChoice out;
  try {
    out.crs = Crs::from_epsg(*h);
    std::optional<long long> v = get(4096);
    // A usable vertical code replaces the plain CRS with a compound one, for example
    // "EPSG:3405+5703". If either lookup throws, the result has no CRS and the source text names
    // the horizontal code.
    if (v && *v != 0 && *v != 32767)
      out.crs = Crs::from_text("EPSG:" + std::to_string(*h) + "+" + std::to_string(*v));
  } catch (const CrsError&) {
    return {std::nullopt, std::nullopt, "GeoKeys EPSG:" + std::to_string(*h) + " khong nhan ra"};
  }
  // A unit code not found in UNIT_M leaves zunit empty, and ToEpsg then derives the factor from
  // the CRS axes.
  if (std::optional<long long> u = get(4099))
    for (auto f : UNIT_M)
      if (f.code == *u) out.zunit = f.metres;
  out.source = "GeoKeys";
  return out;
}

std::pair<std::string, std::string> vertical_datum(const Crs* crs) {
  if (!crs) return {"khong ro", ""};
  if (crs->compound()) return {"geoid", crs->component(1).name()};
  // Three axes are needed because a geographic CRS with only latitude and longitude says nothing
  // about heights.
  const bool geo3 = crs->geographic() && crs->axis_units().size() == 3;
  if (geo3 || crs->geocentric()) return {"elipxoit", crs->name()};
  return {"khong ro", "he toa do chi co mat bang"};
}

// ---------------------------------------------------------------- reprojection

ToEpsg::ToEpsg(const Crs* crs, std::optional<double> zunit, const std::string& source,
               long long epsg) {
  if (!crs)
    throw LasError("Tep LAS khong co he toa do (" + source +
                   "): chon he toa do cho tep (vd VN-2000 / UTM) roi chay lai.");
  const bool compound = crs->compound();
  // Crs cannot be copied, so the horizontal component is kept in `sub` and `src` refers to either
  // that or the caller's CRS.
  std::optional<Crs> sub;
  if (compound) sub = crs->component(0);
  const Crs& src = compound ? *sub : *crs;
  Crs dst = Crs::from_epsg(epsg);
  // The height factor comes from the first source that has one: the file's stated unit, the
  // vertical component or third axis, then the plan unit of a projected CRS. A projected system in
  // feet of 0.3048 m with no vertical part thus gets 0.3048, while a latitude and longitude system
  // keeps 1, as its axis factors are angular.
  if (zunit) {
    zf_ = *zunit;
  } else {
    std::vector<double> vert;
    if (compound)
      vert = crs->component(1).axis_units();
    else if (auto all = crs->axis_units(); all.size() == 3)
      vert = std::move(all);
    if (!vert.empty())
      zf_ = vert.back();
    else if (src.projected())
      zf_ = src.axis_units().at(0);
  }
  // With equal plan systems op_ stays null, which is what plan_identity reports; the height factor
  // set above still applies.
  if (src.equals(dst)) return;
  // The operation is built in the source's context, and this shared hold keeps that context alive
  // after `src` is gone.
  ctx_ = src.context();
  PJ_CONTEXT* ctx = ctx_->get();
  PJ* op = proj_create_crs_to_crs_from_pj(ctx, src.pj(), dst.pj(), nullptr, nullptr);
  if (!op)
    throw CrsError("cannot transform from " + src.name() + " to EPSG:" + std::to_string(epsg) +
                   " (" + ctx_->last_error() + ")");
  // Normalizing fixes the order to x east, y north even where the EPSG definition lists north
  // first. It returns a separate object, so the first operation is freed whether or not this
  // succeeds.
  PJ* norm = proj_normalize_for_visualization(ctx, op);
  proj_destroy(op);
  if (!norm)
    throw CrsError("cannot transform from " + src.name() + " to EPSG:" + std::to_string(epsg) +
                   " (" + ctx_->last_error() + ")");
  op_ = norm;
}

ToEpsg::ToEpsg(ToEpsg&& o) noexcept : zf_(o.zf_), ctx_(std::move(o.ctx_)), op_(o.op_) {
  // The source gives up the operation so that only one destructor frees it.
  o.op_ = nullptr;
}

ToEpsg::~ToEpsg() {
  if (op_) proj_destroy(op_);
}

void ToEpsg::transform_xy(double* x, double* y, size_t n, size_t stride) const {
  if (!op_ || n == 0) return;
  // PROJ counts strides in bytes: for packed x, y, z rows, 3 doubles make 24. The null z and time
  // arrays keep heights out of the operation.
  const size_t step = stride * sizeof(double);
  proj_trans_generic(op_, PJ_FWD, x, step, n, y, step, n, nullptr, 0, 0, nullptr, 0, 0);
}

// Expects packed rows of three and overwrites them, so a second call on the same block would scale
// and reproject it again.
void ToEpsg::apply(double* xyz, size_t n) const {
  if (zf_ != 1.0)
    for (size_t i = 0; i < n; ++i) xyz[3 * i + 2] *= zf_;
  transform_xy(xyz, xyz + 1, n, 3);
}

// The two strides cover both layouts: packed rows use row 3 and col 1, while three separate
// columns of n values use row 1 and col n. The input is left untouched.
std::vector<double> ToEpsg::map_block(const double* xyz, size_t n, size_t row,
                                      size_t col) const {
  std::vector<double> out(3 * n);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < 3; ++j) out[3 * i + j] = xyz[i * row + j * col];
  apply(out.data(), n);
  return out;
}

}  // namespace velmora::lidar
