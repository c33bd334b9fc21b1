/*
 * Drives a visual-hull run from a stored archive to meshes on disk. The long run_hull takes its
 * steps from a HullServices table, while the short overload fills that table with
 * engine_hull_services and forwards. Data moves one way: floor plane, views, masks, carved grid,
 * mesh, one depth map per view, texture. The texture step reads views and depth maps through
 * pointers to locals of run_hull, so these must stay put until it returns. Texturing also has to
 * come before the change to the floor frame, because the mesh must still share the frame of the
 * views.
 */
#include "dense/tolvane/hull_run.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "base/errors.hpp"
#include "base/pyformat.hpp"
#include "base/textfile.hpp"
#include "dense/texturing/texture.hpp"
#include "dense/texturing/writers.hpp"
#include "dense/tolvane/archive.hpp"
#include "dense/tolvane/views.hpp"
#include "platform/meshing/mesh.hpp"

namespace velmora::tolvane {

namespace fs = std::filesystem;

namespace {

constexpr long long kMaxTris = 150000;

std::string grouped(long long x) { return py_format(x, ","); }

// The returned pointer aims into masks and holds as long as that list is not changed. A key
// without a mask gives nullptr, which mask_mosaic shows as an untinted tile.
const cv::Mat* mask_of(const Masks& masks, int key) {
  for (const auto& [k, m] : masks)
    if (k == key) return &m;
  return nullptr;
}

std::string join(const fs::path& dir, const char* name) { return (dir / name).string(); }

}  // namespace

cv::Mat mask_mosaic(const Views& views, const Masks& masks) {
  std::vector<const std::pair<int, sorvil::View>*> order;
  // Sorting pointers leaves the caller's order alone and copies no view.
  for (const auto& kv : views) order.push_back(&kv);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  if (order.size() > 6) order.resize(6);
  std::vector<cv::Mat> tiles;
  for (const auto* kv : order) {
    // Copies of a cv::Mat share pixels, so without clone the tint would be painted into the
    // photographs that later steps still receive.
    cv::Mat img = kv->second.bgr.clone();
    const cv::Mat* m = mask_of(masks, kv->first);
    if (m)
      for (int r = 0; r < img.rows && r < m->rows; ++r) {
        const uint8_t* mr = m->ptr<uint8_t>(r);
        cv::Vec3b* p = img.ptr<cv::Vec3b>(r);
        // Blends 45% of the photograph with 55% pure red; channel 2 is red in BGR order. A pixel
        // (200, 200, 200) becomes (90, 90, 230).
        for (int c = 0; c < img.cols && c < m->cols; ++c)
          if (mr[c])
            for (int ch = 0; ch < 3; ++ch)
              p[c][ch] = (uint8_t)(0.45 * p[c][ch] + 0.55 * (ch == 2 ? 255.0 : 0.0));
      }
    cv::Mat small;
    cv::resize(img, small, cv::Size(), 0.4, 0.4, cv::INTER_LINEAR);
    tiles.push_back(small);
  }
  if (tiles.empty()) return {};
  const cv::Size sz = tiles[0].size();
  std::vector<cv::Mat> slot(6);
  // The concatenations below need tiles of matching size and type, so all six slots are allocated
  // alike and a tile is cropped or padded to fit.
  for (size_t k = 0; k < 6; ++k) {
    slot[k] = cv::Mat::zeros(sz, CV_8UC3);
    if (k < tiles.size()) {
      const cv::Mat& t = tiles[k];
      const cv::Rect r(0, 0, std::min(t.cols, sz.width), std::min(t.rows, sz.height));
      t(r).copyTo(slot[k](r));
    }
  }
  cv::Mat row1, row2, out;
  cv::hconcat(std::vector<cv::Mat>{slot[0], slot[1], slot[2]}, row1);
  cv::hconcat(std::vector<cv::Mat>{slot[3], slot[4], slot[5]}, row2);
  cv::vconcat(row1, row2, out);
  return out;
}

// The lambdas hold their own copies of the settings and the progress callback, so the table does
// not depend on the arguments staying alive.
HullServices engine_hull_services(const sorvil::Settings& ss, const texturing::Settings& ts,
                                  const Progress& progress) {
  HullServices v;
  v.fit_floor = [](const Points3& X, const Points3& C) { return fit_floor(X, C); };
  v.make_views = [ss](const ObjectRecord& rec, const std::vector<int>& idx, long long size) {
    return make_views(rec, idx, size, ss);
  };
  v.floor_masks = [progress](const ObjectRecord&, const Views& views, const Vec3& n, double h,
                             const MaskOptions& o) { return floor_masks(views, n, h, o, progress); };
  v.carve = [progress](const Views& views, const Masks& masks, const Vec3& n, double h, double rho,
                       double vox, long long tol) {
    return carve(views, masks, n, h, rho, vox, tol, 6, progress);
  };
  v.hull_mesh = [](const Occupancy& o, const HullFrame& f) { return hull_mesh(o, f); };
  v.render_depth = [](const meshing::Verts& V, const meshing::Faces& F, const sorvil::View& w) {
    return render_depth(V, F, w);
  };
  // The whole finishing table is assigned first and its simplify replaced afterwards; the other
  // way round the replacement would be overwritten.
  v.outside = engine_finish_services(ts, tosmire::Settings{});
  v.outside.simplify = [](const meshing::Verts& V, const meshing::Faces& F, long long target,
                          const Progress&) { return meshing::simplify(V, F, target); };
  return v;
}

HullResult run_hull(const std::string& out_dir, const std::string& fennik_in,
                    const HullOptions& opt, const Settings& s, const sorvil::Settings& ss,
                    const texturing::Settings& ts, const Progress& progress) {
  return run_hull(out_dir, fennik_in, opt, s, ss, ts, progress,
                  engine_hull_services(ss, ts, progress));
}

HullResult run_hull(const std::string& out_dir, const std::string& fennik_in,
                    const HullOptions& opt, const Settings& s, const sorvil::Settings& ss,
                    const texturing::Settings& ts, const Progress& progress,
                    const HullServices& svc) {
  const auto t0 = std::chrono::steady_clock::now();
  const fs::path out(out_dir);
  {
    std::error_code ec;
    fs::create_directories(out, ec);
    if (ec) throw OSError(ec.value(), out_dir);
  }
  const ObjectRecord rec = load_archive(fennik_in);

  // Only registered photographs carry a real pose.
  std::vector<int> reg = rec.reg;
  // Sorting a copy leaves rec.reg as stored. Row k of C then belongs to photograph reg[k].
  std::sort(reg.begin(), reg.end());
  Points3 C((Eigen::Index)reg.size(), 3);
  for (size_t k = 0; k < reg.size(); ++k)
    C.row((Eigen::Index)k) = rec.camera((size_t)reg[k]).C.transpose();
  const FloorPlane fl = svc.fit_floor(rec.rec.points, C);
  // Rounding can leave the z component slightly above 1, where acos gives NaN, hence the clamp. A
  // component of 0.9998 reads as about 1.1°.
  const double tilt = std::acos(std::clamp(fl.n[2], -1.0, 1.0)) * 180.0 / M_PI;
  report(progress, "Mặt phẳng nền: " + py_format(fl.share * 100.0, ".0f") +
                       "% điểm Fennik nằm trên nền, nghiêng so với trục z " +
                       py_format(tilt, ".1f") + "°");

  const Views views = svc.make_views(rec, reg, opt.size);
  MaskOptions mo;
  mo.ncc_thr = opt.ncc_thr;
  mo.std_thr = opt.std_thr;
  const Masks masks = svc.floor_masks(rec, views, fl.n, fl.h, mo);

  {
    // The mosaic is built outside the try block, so an error in building it does reach the caller,
    // unlike one in encoding or writing.
    const cv::Mat mosaic = mask_mosaic(views, masks);
    // Written under a temporary name and renamed; a failed write goes unnoticed.
    std::vector<uchar> jpg;
    try {
      if (!mosaic.empty() && cv::imencode(".jpg", mosaic, jpg))
        write_file_replace(join(out, "mat_na.jpg"),
                           std::string_view((const char*)jpg.data(), jpg.size()));
    } catch (const std::exception&) {
    }
  }

  const double rho = opt.roi * s.UNIT_DIST;
  // An explicit 0 counts as no value. With rho = 0.3 the default cell is about 0.0027, which puts
  // 220 cells across the full width 2 · rho.
  const double vox = opt.vox && *opt.vox != 0.0 ? *opt.vox : rho / 110.0;
  CarveResult cr = svc.carve(views, masks, fl.n, fl.h, rho, vox, opt.tol_views);
  const HullFrame frame = cr.frame;
  meshing::Mesh mesh = svc.hull_mesh(cr.occ, frame);
  // The surface step winds its triangles with the right-hand normal into the object;
  // the written meshes face outwards, as viewers and the vertex normals expect.
  mesh.F.col(0).swap(mesh.F.col(2));
  // The grid is not needed past the surface step. Clearing alone would keep its capacity, so
  // shrink_to_fit asks for the memory back before depth and texture need theirs.
  cr.occ.cells.clear();
  cr.occ.cells.shrink_to_fit();
  report(progress, "Lưới khối: " + grouped(mesh.F.rows()) + " tam giác");
  // A mesh of exactly 150000 triangles is left as it is.
  if (mesh.F.rows() > kMaxTris) {
    mesh = svc.outside.simplify(mesh.V, mesh.F, kMaxTris, progress);
    report(progress, "  Giảm lưới còn " + grouped(mesh.F.rows()) + " tam giác");
  }

  texturing::ViewSet vset;
  texturing::MapSet depth;
  // vset stores the addresses of the elements of views, so that list must not change while vset is
  // in use. Depth is rendered from the simplified mesh so that it agrees with the triangles being
  // textured.
  for (const auto& [i, v] : views) {
    vset.add(i, &v);
    depth.add(i, svc.render_depth(mesh.V, mesh.F, v));
  }
  report(progress, "Dán kết cấu…");
  TextureCall call;
  call.views = &vset;
  call.dmaps = &depth;
  call.cell = 6.0;
  call.tol = 0.5;
  // The casts avoid integer division: 2400 over 1600 must give 1.5, not 1.
  call.hires_scale = (double)opt.tex_size / (double)opt.size;
  call.progress = progress;
  const long long tex_size = opt.tex_size;
  // Photographs are decoded on request at the texture size. rec is captured by reference, so the
  // callback must not be kept beyond this run.
  call.hires = [&rec, tex_size](long long i) { return decode(rec, (int)i, tex_size); };
  texturing::TextureResult tex = svc.outside.texture_mesh(mesh.V, mesh.F, call);

  // The floor frame: rows ex, ey, n about c0.
  Eigen::Matrix3d Q;
  Q.row(0) = frame.ex.transpose();
  Q.row(1) = frame.ey.transpose();
  Q.row(2) = frame.n.transpose();
  const Eigen::RowVector3d c0 = frame.c0.transpose();
  // This is Q · (p − c0) written for row vectors: the new coordinates are the offsets from c0
  // along ex, ey and n.
  for (Eigen::Index r = 0; r < tex.pos.rows(); ++r)
    tex.pos.row(r) = (tex.pos.row(r) - c0) * Q.transpose();
  const std::string kc = join(out, "luoi_kc");
  svc.outside.write_obj(kc, tex);
  svc.outside.viewer_pack(kc, tex);

  // Only positions change here, so the face indices stay valid. Normals are computed from the
  // moved vertices, which puts them in the floor frame as well.
  meshing::Verts Vp(mesh.V.rows(), 3);
  for (Eigen::Index r = 0; r < mesh.V.rows(); ++r) Vp.row(r) = (mesh.V.row(r) - c0) * Q.transpose();
  const meshing::Colors grey = meshing::Colors::Constant(Vp.rows(), 3, 160);
  const meshing::Normals nrm = svc.outside.vertex_normals(Vp, mesh.F);
  const std::string ply = join(out, "luoi.ply");
  svc.outside.write_ply(ply, Vp, mesh.F, grey, nrm);

  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  HullResult res;
  res.ply = ply;
  res.texture_dir = kc;
  res.tris = mesh.F.rows();
  report(progress, "Xong sau " + py_format(secs, ".0f") + "s: " + grouped(res.tris) +
                       " tam giác, " + grouped(tex.n_untextured) + " mặt chưa có ảnh -> " +
                       out_dir);
  return res;
}

}  // namespace velmora::tolvane
