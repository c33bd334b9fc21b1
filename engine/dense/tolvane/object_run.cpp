/*
 * Runs the object scan from photographs, or from a reused archive, to the finished mesh. run
 * obtains a camera record, picks the region to keep, computes depth, cuts the masks to the region,
 * fuses a cloud, builds a mesh and hands everything to finish. Heavy steps go through the
 * RunServices table, which engine_run_services fills with the engine's own functions. Views, maps
 * and masks are lists of pairs keyed by photograph index and are matched by key, not by position.
 * The masks must be cut before fusion and meshing, since both take the region limit from them.
 */
#include "dense/tolvane/object_run.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "base/errors.hpp"
#include "base/pyformat.hpp"
#include "dense/sorvil/mesh_fallback.hpp"
#include "dense/tolvane/archive.hpp"
#include "dense/tolvane/photos.hpp"
#include "dense/tolvane/pyramid.hpp"
#include "platform/meshing/build.hpp"
#include "platform/vobrin/vobrin.hpp"

namespace velmora::tolvane {

namespace {

std::string join(const std::string& folder, const std::string& name) {
  return (std::filesystem::path(folder) / name).string();
}

// numpy's median: the mean of the two middle values for an even count, NaN for none.
double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  const size_t n = v.size(), h = n / 2;
  // nth_element puts the upper middle value at h with nothing larger before it, so the lower
  // middle value is the maximum of the first half. For {1, 2, 4, 8} these are 4 and 2, giving 3.
  std::nth_element(v.begin(), v.begin() + (ptrdiff_t)h, v.end());
  const double hi = v[h];
  if (n % 2) return hi;
  const double lo = *std::max_element(v.begin(), v.begin() + (ptrdiff_t)h);
  return lo + (hi - lo) / 2;
}

// Returns a reference into the list, so the list must outlive its use. A missing key throws
// KeyError instead of falling back to another view.
const sorvil::View& view_at(const std::vector<std::pair<int, sorvil::View>>& views, int i) {
  for (const auto& [k, v] : views)
    if (k == i) return v;
  throw KeyError(std::to_string(i));
}

template <class T>
const T& entry_at(const std::vector<std::pair<int, T>>& items, int i) {
  for (const auto& [k, v] : items)
    if (k == i) return v;
  throw KeyError(std::to_string(i));
}

// The record of a fresh reconstruction in the object frame.
ObjectRecord fresh_record(const ObjectReconstruction& r, const ObjectFrame& fr,
                          const std::vector<std::string>& paths) {
  // The loop below indexes all these arrays by photograph, so a length mismatch has to be caught
  // first.
  const size_t n = paths.size();
  if (r.K.size() != n || r.info.size() != n || fr.Rn.size() != n || (size_t)fr.Cn.rows() != n)
    throw ValueError("the reconstruction does not hold one camera per photograph");
  ObjectRecord rec;
  rec.rec.cameras.resize(n);
  for (size_t i = 0; i < n; ++i) {
    scene::Camera& c = rec.rec.cameras[i];
    c.path = paths[i];
    c.R = fr.Rn[i];
    c.C = fr.Cn.row((Eigen::Index)i).transpose();
    c.f = r.f;
    c.K = r.K[i];
    // The shared focal length r.f overrides both diagonal entries of K, so that K and c.f cannot
    // disagree.
    c.K(0, 0) = c.K(1, 1) = r.f;
    c.k = {r.k(0), r.k(1)};
    c.width = (int)r.info[i].w;
    c.height = (int)r.info[i].h;
    rec.wh.push_back({(double)r.info[i].w, (double)r.info[i].h});
  }
  rec.rec.points = fr.Xn;
  rec.nobs = r.nobs;
  rec.ang = r.ang;
  rec.reg = r.reg;
  return rec;
}

Points3 points_of(const scene::Points& X) { return X; }

Fact region_fact(const KeepRegion& g) {
  Fact f = Fact::object();
  f["kind"] = g.kind;
  f["c"] = Fact::array({g.c(0), g.c(1), g.c(2)});
  Fact U = Fact::array();
  for (int a = 0; a < 3; ++a) U.push_back(Fact::array({g.U(a, 0), g.U(a, 1), g.U(a, 2)}));
  f["U"] = U;
  f["half"] = Fact::array({g.half(0), g.half(1), g.half(2)});
  return f;
}

}  // namespace

// Size of one pixel at distance unit_dist in the working image, whose focal length is f0 scaled by
// size / L0. For f0 = 3000, a long side of 4000 and size 1600 the focal length is 1200, giving
// unit_dist / 1200.
double pixel_unit(double unit_dist, double f0, long long size, const std::array<double, 2>& wh0) {
  const double L0 = std::max(wh0[0], wh0[1]);
  return unit_dist / (f0 * (double)size / L0);
}

// The finer of two limits wins: px_unit = 0.002 and rho = 0.4 give min(0.0015, 0.001) = 0.001.
double fusion_voxel(double px_unit, double rho) { return std::min(0.75 * px_unit, rho / 400.0); }

// Here the coarser limit wins, which keeps the width 2 · rho to at most 600 cells. For px_unit =
// 0.002 and rho = 0.4 it is max(0.003, 0.00133) = 0.003.
double mesh_cell(double px_unit, double rho) { return std::max(1.5 * px_unit, 2 * rho / 600.0); }

// Tries the choices in order and stops at the first that yields a region. A positive roi gives a
// sphere straight away; "hop" starts with vis_region, "elip" with auto_region, and other shapes go
// directly to the sphere sized by auto_roi.
KeepRegion choose_region(const ObjectRecord& rec, std::optional<double> roi,
                         const std::string& roi_shape, const RunServices& sv, const Settings& s,
                         const Host& host) {
  if (roi && *roi > 0) return sv.sphere_region(*roi * s.UNIT_DIST);
  const Points3 X = points_of(rec.rec.points);
  std::optional<KeepRegion> region;
  const bool box = roi_shape == "hop";
  if (box) {
    // vis_region needs both per-point arrays, and an archive may lack them. The host is then told,
    // and the choice falls through to auto_region.
    if (rec.nobs && rec.ang)
      region = sv.vis_region(X, *rec.nobs, *rec.ang, host.progress);
    else
      host.say(kOldArchive);
  }
  if (!region && (box || roi_shape == "elip")) region = sv.auto_region(X, host.progress);
  if (!region) region = sv.sphere_region(sv.auto_roi(X, host.progress) * s.UNIT_DIST);
  return *region;
}

// Lifts each pixel to a world point by its depth, asks the region test about all points of a view
// at once, and keeps a mask pixel only where it was set and its point lies inside. The depth maps
// are left unchanged, so later steps must apply the masks.
void cut_to_region(sorvil::DepthResult& ds, const KeepRegion& region, const RunServices& sv) {
  for (auto& [i, m] : ds.masks) {
    const sorvil::View& v = view_at(ds.views, i);
    const cv::Mat& d = entry_at(ds.maps, i).depth;
    const int h = v.h, w = v.w;
    // The raw row pointers below assume exactly this size and float depth; anything else would
    // read outside the rows or misread the values.
    if (d.rows != h || d.cols != w || d.type() != CV_32F || m.rows != h || m.cols != w)
      throw ValueError("view " + std::to_string(i) + ": depth map and mask must have the view's size");
    const double fx = v.fx(), fy = v.fy(), cx = v.cx(), cy = v.cy();
    const Eigen::Matrix3d& R = v.Rcw();
    const Eigen::Vector3d& C = v.C();
    Points3 P((Eigen::Index)h * w, 3);
    for (int y = 0; y < h; ++y) {
      const float* dr = d.ptr<float>(y);
      for (int u = 0; u < w; ++u) {
        const double z = dr[u];
        // Back-projection at depth z. A pixel without depth (z = 0) lands on the camera centre
        // itself, so the region test alone does not exclude it.
        const Eigen::Vector3d q((u - cx) / fx * z, (y - cy) / fy * z, z);
        P.row((Eigen::Index)y * w + u) = (C + R * q).transpose();
      }
    }
    const std::vector<std::uint8_t> in = sv.in_region(P, region);
    // Answers are read back at y · w + u, the row order in which P was filled, so a short result
    // would be read past its end.
    if (in.size() != (size_t)P.rows())
      throw ValueError("the region test must give one answer per point");
    cv::Mat out(h, w, CV_8U);
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* mr = m.ptr<std::uint8_t>(y);
      std::uint8_t* o = out.ptr<std::uint8_t>(y);
      for (int u = 0; u < w; ++u) o[u] = (mr[u] != 0 && in[(size_t)y * w + u] != 0) ? 1 : 0;
    }
    // Assigning rebinds the entry in ds.masks to the new image; other cv::Mat headers that share
    // the old pixels do not see the cut.
    m = out;
  }
}

ScanResult run(const RunRequest& q, const RunServices& sv, const Settings& s, const Host& host) {
  const double t0 = wall_time();
  std::vector<std::string> files = q.folder ? sv.list_images(*q.folder) : q.files;
  // Before anything is created, also when an archive is reused.
  if (files.size() < 3) throw RuntimeError(kTooFewPhotos);

  // Folder creation and conversion also happen when an archive is reused, although the record then
  // supplies the cameras and n is replaced by its size.
  std::filesystem::create_directories(q.out_dir);
  files = sv.convert_all(files, q.convert_dir, host);
  size_t n = files.size();

  ObjectRecord rec;
  double f0 = 0;
  std::array<double, 2> wh0{0, 0};
  if (q.fennik_in) {
    rec = load_archive(*q.fennik_in);
    n = rec.size();
    // Camera 0 and its size set the pixel scale below, so an empty archive cannot go on.
    if (n == 0) throw IndexError("index 0 is out of bounds for axis 0 with size 0");
    f0 = rec.camera(0).f;
    wh0 = rec.wh[0];
    host.say("Dùng lại Fennik đã lưu: " + q.fennik_in_text + " (" + std::to_string(n) + " ảnh, " +
             std::to_string(rec.rec.points.rows()) + " điểm 3D)");
  } else {
    const ObjectReconstruction r = sv.reconstruct(files, host);
    const ObjectFrame fr = sv.normalize_frame(r, files);
    rec = fresh_record(r, fr, files);
    // Saved before the device check and the depth step, so a later failure still leaves the
    // reconstruction on disk for reuse.
    save_archive(join(q.out_dir, "fennik.npz"), rec);
    host.say("Fennik xong: " + std::to_string(r.reg.size()) + "/" + std::to_string(n) + " ảnh, " +
             std::to_string(rec.rec.points.rows()) + " điểm 3D, sai số chiếu lại trung vị " +
             py_format(median(r.err), ".2f") + "px (" + py_format(wall_time() - t0, ".0f") + "s)");
    f0 = r.f;
    if (!rec.wh.empty()) wh0 = rec.wh[0];
  }

  const KeepRegion region = choose_region(rec, q.roi, q.roi_shape, sv, s, host);
  const double rho = region.rho;

  // Region choice needs no device, and the check comes just before the first step that computes
  // depth.
  const std::vector<gpu::Device> devs = sv.available();
  if (devs.empty()) throw RuntimeError(kNoDevice);

  sorvil::DepthResult ds =
      sv.depth_pyramid(rec, rec.reg, q.size, rho, q.iters, q.multiscale, host);
  cut_to_region(ds, region, sv);

  const double px = pixel_unit(s.UNIT_DIST, f0, q.size, wh0);
  host.say("Hợp nhất thành đám mây điểm…");
  sorvil::FusedCloud cloud = sv.fuse(ds.maps, ds.masks, ds.views, fusion_voxel(px, rho));
  // xyz is a flat list of three numbers per point. Zero points stops the run here, before the
  // cloud file is written.
  const size_t np = cloud.xyz.size() / 3;
  if (np == 0) throw RuntimeError(kNoFusedPoint);
  Points3 xyz((Eigen::Index)np, 3);
  // The flat copies rely on the fused arrays and the matrices using the same memory layout.
  std::copy(cloud.xyz.begin(), cloud.xyz.end(), xyz.data());
  meshing::Colors rgb((Eigen::Index)np, 3);
  std::copy(cloud.rgb.begin(), cloud.rgb.begin() + (ptrdiff_t)(3 * np), rgb.data());
  const std::string cloud_path = join(q.out_dir, "dam_may.ply");
  sv.write_points_ply(cloud_path, xyz, rgb);
  host.say("Đám mây điểm: " + py_format((long long)np, ",") + " điểm -> " + q.cloud_text);

  const double vox = mesh_cell(px, rho);
  std::vector<std::pair<int, cv::Mat>> dmaps;
  for (const auto& [i, e] : ds.maps) {
    const cv::Mat& m = entry_at(ds.masks, i);
    // copyTo with a mask writes the selected pixels only, so the target must start at zero for the
    // rest to mean no depth. Its type matches the CV_32F that cut_to_region has checked; with
    // another type copyTo would reallocate it.
    cv::Mat d = cv::Mat::zeros(e.depth.size(), CV_32F);
    e.depth.copyTo(d, m);
    dmaps.emplace_back(i, d);
  }

  ObjectMesh mesh;
  // Only "kin" selects the closed mesher; any other value takes the grid mesher. vox and smooth do
  // not affect the closed one, yet vox is still reported in info.
  if (q.mesher == "kin") {
    host.say("Dựng lưới kín (tứ diện Delaunay + cắt đồ thị theo tầm nhìn, ROI " + sv.roi_text(region) +
             ")…");
    mesh = sv.build_closed(ds.views, dmaps, host);
  } else {
    host.say("Dựng lưới 3D (ô " + py_format(vox, ".3f") + " đơn vị, ROI " + sv.roi_text(region) +
             ")…");
    mesh = sv.mesh_with_fallback(ds.views, dmaps, xyz, rgb, vox, q.smooth, devs, host);
  }

  Fact info = Fact::object();
  info["cloud"] = q.cloud_text;
  info["points"] = (long long)np;
  info["images"] = (long long)rec.reg.size();
  info["rho"] = rho;
  info["region"] = region_fact(region);
  info["vox"] = vox;

  // The view set keeps addresses of the views in ds, so ds must stay unchanged until finish
  // returns.
  texturing::ViewSet views;
  for (const auto& [i, v] : ds.views) views.add(i, &v);
  texturing::MapSet maps;
  for (const auto& [i, d] : dmaps) maps.add(i, d);
  FinishRequest fq;
  fq.mesh = std::move(mesh);
  fq.out = q.out_dir;
  // The request borrows the views, maps, record and cloud as pointers to locals of this function,
  // while the mesh and info are moved in. finish therefore has to be done with the borrowed data
  // when it returns.
  fq.views = &views;
  fq.dmaps = &maps;
  fq.fennik = &rec;
  fq.size = (double)q.size;
  fq.tex_size = (double)q.tex_size;
  fq.texture = q.texture;
  fq.xyz = &xyz;
  fq.rgb = &rgb;
  fq.va_lo = q.va_lo;
  fq.info = std::move(info);
  fq.t0 = t0;
  return sv.finish(std::move(fq), host);
}

// Pairs each depth map with the view of the same index for the kelvash mesher and moves the result
// into an ObjectMesh. A map without a view is an error, not skipped; the name made here identifies
// the map in messages.
ObjectMesh closed_mesh(const std::vector<std::pair<int, sorvil::View>>& views,
                       const std::vector<std::pair<int, cv::Mat>>& dmaps, const kelvash::Settings& ks,
                       const Progress& progress) {
  std::vector<kelvash::DepthInput> in;
  for (const auto& [i, d] : dmaps) {
    const std::string name = "depth map " + std::to_string(i);
    const sorvil::View* v = nullptr;
    for (const auto& [k, x] : views)
      if (k == i) v = &x;
    if (!v) throw ValueError(name + " has no view");
    in.push_back({v, d, name});
  }
  kelvash::Mesh m = kelvash::build(in, ks, progress);
  ObjectMesh out;
  out.V = std::move(m.V);
  out.F = std::move(m.F);
  out.rgb = std::move(m.rgb);
  out.normals = std::move(m.normals);
  return out;
}

// Fills the table with lambdas that capture copies of the settings they need, so the table may
// outlive es and s. Callbacks reach most steps through the Host argument of the call and are not
// stored.
RunServices engine_run_services(const EngineSettings& es, const Settings& s) {
  RunServices sv;
  sv.list_images = [exts = es.exts](const std::string& folder) { return list_images(folder, exts); };
  sv.convert_all = [](const std::vector<std::string>& files, const std::string& out,
                      const Host& host) {
    return vobrin::convert_all(files, out, host.progress, host.cancel);
  };
  sv.reconstruct = [](const std::vector<std::string>& files, const Host& host) {
    return reconstruct(files, host, engine_services(host));
  };
  sv.normalize_frame = [u = s.UNIT_DIST](const ObjectReconstruction& r,
                                         const std::vector<std::string>& paths) {
    // The displayed down axis of each photograph from its EXIF orientation.
    return normalize_frame(r.reg, r.Rwc, r.C, r.X, exif_orientations(paths, r.Rwc.size()), u);
  };
  sv.sphere_region = [](double rho) { return sphere_region(rho); };
  sv.vis_region = [s](const Points3& X, const std::vector<std::int32_t>& nobs,
                      const std::vector<float>& ang, const Progress& p) {
    // vis_region takes doubles, so the integer counts and float angles are widened into temporary
    // vectors for the call.
    const std::vector<double> n(nobs.begin(), nobs.end()), a(ang.begin(), ang.end());
    return vis_region(X, n, a, s, p);
  };
  sv.auto_region = [s](const Points3& X, const Progress& p) { return auto_region(X, s, p); };
  // Without an estimate the fraction falls back to 0.3; choose_region multiplies it by UNIT_DIST
  // to get the radius.
  sv.auto_roi = [s](const Points3& X, const Progress& p) { return auto_roi(X, s, p).value_or(0.3); };
  sv.available = [] { return gpu::available(); };
  sv.depth_pyramid = [ss = es.sorvil, n_src = s.N_SRC](const ObjectRecord& rec, const std::vector<int>& reg,
                                                       long long size, double rho, long long iters,
                                                       bool multiscale, const Host& host) {
    const PyramidServices ps = engine_pyramid_services(rec, n_src, ss, host);
    return depth_pyramid(rec, reg, size, rho, iters, multiscale, host, ps);
  };
  sv.in_region = [](const Points3& P, const KeepRegion& g) { return in_region(P, g); };
  sv.fuse = [](const DepthMaps& maps, const Masks& masks,
               const std::vector<std::pair<int, sorvil::View>>& views, double voxel) {
    std::vector<sorvil::FuseInput> in;
    // The masks decide which views take part: a map without a mask is ignored, but a mask without
    // its view or map throws KeyError. f.view points into views, which outlives the fusion call.
    for (const auto& [i, m] : masks) {
      const sorvil::View& v = view_at(views, i);
      sorvil::FuseInput f;
      f.depth = entry_at(maps, i).depth;
      f.mask = m;
      f.bgr = v.bgr;
      f.view = &v;
      // The three images are combined pixel by pixel, so a size mismatch is reported here by view
      // index.
      if (f.bgr.channels() != 3 || f.bgr.size() != f.mask.size() || f.depth.size() != f.mask.size())
        throw ValueError("view " + std::to_string(i) + ": mask, depth and colour image must share one size");
      in.push_back(f);
    }
    return sorvil::fuse(in, voxel, 8);
  };
  sv.write_points_ply = [](const std::string& path, const Points3& xyz, const meshing::Colors& rgb) {
    write_points_ply(path, xyz, rgb);
  };
  sv.roi_text = [](const KeepRegion& g) { return roi_text(g); };
  sv.build_closed = [ks = es.kelvash](const std::vector<std::pair<int, sorvil::View>>& views,
                                      const std::vector<std::pair<int, cv::Mat>>& dmaps,
                                      const Host& host) { return closed_mesh(views, dmaps, ks, host.progress); };
  sv.mesh_with_fallback = [ms = es.meshing](const std::vector<std::pair<int, sorvil::View>>& views,
                                            const std::vector<std::pair<int, cv::Mat>>& dmaps,
                                            const Points3& xyz, const meshing::Colors& rgb,
                                            double vox, bool smooth,
                                            const std::vector<gpu::Device>& devs, const Host& host) {
    // Written as !(vox > 0) so that NaN is refused too; infinity needs the separate test.
    if (!(vox > 0) || !std::isfinite(vox))
      throw ValueError("vox must be a positive number of metres, not " + py_repr(vox));
    std::vector<meshing::DepthView> dv;
    for (const auto& [i, d] : dmaps) {
      dv.push_back(sorvil::depth_view(view_at(views, i), d));
    }
    ObjectMesh mesh;
    // These callbacks capture locals by reference, which works because they are used within the
    // mesh_with_fallback call below and ops does not leave this lambda.
    sorvil::MeshBuilder ops;
    ops.smooth_fits = [&] {
      std::vector<unsigned long long> mem;
      for (const gpu::Device& d : devs) mem.push_back(d.global_mem_size);
      return meshing::smooth_fits(mem, ms);
    };
    ops.smooth_gpu_bytes = [&] { return (double)ms.SMOOTH_GPU_BYTES; };
    // The second flag is ignored. mesh is assigned after build_mesh has returned, so an attempt
    // that throws there leaves the previous contents untouched.
    ops.build = [&](bool sm, bool) {
      meshing::BuiltMesh b =
          meshing::build_mesh(dv, xyz, rgb, vox, sm, std::nullopt, ms, host.progress, host.cancel);
      mesh.V = std::move(b.V);
      mesh.F = std::move(b.F);
      mesh.rgb = std::move(b.rgb);
      mesh.normals = std::move(b.normals);
    };
    // Tells failures that may lead to a fallback from those that must not. Cancelled is caught
    // first so that a user's cancel is not taken for an ordinary error; exceptions outside
    // std::exception are not ordinary either.
    ops.ordinary = [](const std::exception_ptr& e, std::string& message) {
      try {
        std::rethrow_exception(e);
      } catch (const Cancelled&) {
        return false;
      } catch (const std::exception& x) {
        message = x.what();
        return true;
      } catch (...) {
        return false;
      }
    };
    sorvil::mesh_with_fallback(smooth, ops, host.progress, host.cancel);
    return mesh;
  };
  // The request is moved on because it owns the mesh, which saves copying it.
  sv.finish = [tx = es.texturing, th = es.tosmire](FinishRequest req, const Host& host) {
    return tolvane::finish(std::move(req), engine_finish_services(tx, th), host);
  };
  return sv;
}

}  // namespace velmora::tolvane
