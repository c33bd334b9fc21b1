"""The demo's dense step, on an OpenCL device: the depth maps of the photographs (kept in
demo-out, so that the next run with the same reconstruction loads them), the dense cloud with
its mesh and texture, and the true orthophoto made again with valtor's DSM from the depth maps
over the swept DSM and with the maps' occluders. Its surveyor's figures are printed beside
those of the orthophoto step's sweep-only run, with their aims."""
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
sys.path.insert(0, str(HERE.parent / "tests" / "photo"))
import _simflight  # noqa: E402
from _surveyor import depth_road, figures  # noqa: E402

# Ground resolution of the depth maps, metres.
DEPTH_RES = 0.2
# (figure, label, aim, lower is better); None: shown without an aim.
FIGURES = [("nmad", "DSM NMAD (m)", 0.15, True),
           ("roof_2gsd", "roof sides within 2 GSD", 0.85, False),
           ("beside_walls", "ground beside walls departing from the truth", 0.06, True),
           ("within_05", "DSM within 0.5 m", None, False),
           ("median", "DSM median (m)", None, None)]


def _size(p):
    n = p.stat().st_size
    return f"{n / 1e6:.1f} MB" if n >= 1e5 else f"{n / 1e3:.1f} kB"


def _depth(S, F, cache):
    """The depth set of the record: from the cache when its key matches, else computed and
    stored there."""
    key = S.depth_key(F, DEPTH_RES)
    t0 = time.time()
    got = S.load_depth(F, str(cache), key) if cache.exists() else None
    if got is not None:
        ds = got[0]
        print(f"Depth maps loaded from {cache} in {time.time() - t0:.1f} s: {len(ds.refs)} maps at {ds.res_m:g} m")
        return ds
    ds = S.compute_depth(F, res_m=DEPTH_RES, progress=lambda line: None)
    print(f"Depth maps in {time.time() - t0:.1f} s: {len(ds.refs)} maps at {ds.res_m:g} m on "
          f"{len(ds.devices)} device(s)")
    S.save_depth(ds, str(cache), key)
    print(f"  kept for the next run: {cache} ({_size(cache)})")
    return ds


def dense(lumarch, archive, flight, out, res=0.1):
    from velmora.core import gpu

    if not gpu.available():
        print("No OpenCL device: the dense step (depth maps, cloud, mesh, depth orthophoto) is skipped")
        return
    from velmora.dense import sorvil as S

    t_all = time.time()
    F = lumarch.load_fennik(str(archive))
    ds = _depth(S, F, out / "depth.npz")

    las, mesh, tex = out / "dense.las", out / "mesh.ply", out / "texture"
    tex.mkdir(exist_ok=True)
    t0 = time.time()
    info = S.dense_cloud(F, str(las), depth=ds, mesh_path=str(mesh), texture_dir=str(tex),
                         progress=lambda line: None)
    print(f"Dense cloud in {time.time() - t0:.1f} s: {info['points']:,} points at {info['voxel']:g} m, "
          f"{las} ({_size(las)})")
    print(f"  mesh: {info['mesh_tris']:,} triangles, {mesh} ({_size(mesh)}); texture: "
          f"{info['texture_pages']} page(s) at {100 * info['texture_res']:.1f} cm/px in {tex}")
    for p in sorted(tex.iterdir()):
        if p.suffix.lower() == ".obj":
            print(f"  textured mesh: {p} ({_size(p)})")

    overlay, occluders, ds = depth_road(F, ds=ds)
    ortho, dsm = out / "ortho-depth.tif", out / "dsm-depth.tif"
    t0 = time.time()
    lumarch.orthorectify(F, str(ortho), res, progress=lambda line: None, dsm_path=str(dsm),
                         dsm_overlay=overlay, occluders=occluders)
    print(f"True orthophoto on the depth maps' DSM in {time.time() - t0:.1f} s: {ortho} (DSM {dsm})")

    fl = _simflight.Flight(flight)
    figs = {"sweep": figures(out / "ortho.tif", out / "dsm.tif", fl), "depth": figures(ortho, dsm, fl)}
    print("Surveyor's figures against the truth, sweep-only run / depth maps' run:")
    for k, label, aim, lower in FIGURES:
        a, b = figs["sweep"][k], figs["depth"][k]
        fmt = "+.3f" if lower is None else ".3f"
        line = f"  {label}: sweep {a:{fmt}}, depth {b:{fmt}}"
        if aim is not None:
            met = b <= aim if lower else b >= aim
            beats = b < a if lower else b > a
            line += (f" (aim {'<=' if lower else '>='} {aim:g}: {'met' if met else 'MISSED'}; "
                     f"{'beats' if beats else 'does NOT beat'} the sweep)")
        print(line)
    print(f"Dense step in {time.time() - t_all:.1f} s")
