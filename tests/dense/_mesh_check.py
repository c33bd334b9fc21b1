"""What a user sees of a textured mesh: the TextureResult rendered from straight above
onto a north-up grid (a z-buffer raster of its triangles, texture coordinates by
barycentric interpolation, each page sampled bilinearly), the grid mesh of a DSM, and a closed
sphere."""
from pathlib import Path

import numpy as np


def grid_mesh(x0, y1, Z, cell, step):
    """Vertices every `step` metres over the DSM (x0, y1 its west and north edges, Z rows
    from the north, square cells `cell`), heights sampled at the nearest cell; two
    counter-clockwise triangles per square."""
    h, w = Z.shape
    xs = np.arange(x0 + step / 2, x0 + w * cell - step / 2 + 1e-9, step)
    ys = np.arange(y1 - step / 2, y1 - h * cell + step / 2 - 1e-9, -step)
    X, Y = np.meshgrid(xs, ys)
    c = np.clip(((X - x0) / cell).astype(int), 0, w - 1)
    r = np.clip(((y1 - Y) / cell).astype(int), 0, h - 1)
    V = np.column_stack([X.ravel(), Y.ravel(), Z[r, c].astype(float).ravel()])
    ny, nx = X.shape
    a = (np.arange(ny - 1)[:, None] * nx + np.arange(nx - 1)[None, :]).ravel()
    # Rows run south: (a, a + nx, a + 1) is counter-clockwise seen from above.
    F = np.concatenate([np.column_stack([a, a + nx, a + 1]), np.column_stack([a + 1, a + nx, a + nx + 1])])
    return V, F


def _bilinear(page, u, v):
    """Page colour at (u x width, v x height) in pixel-index units (pixel centres at
    whole numbers), as the texture coordinates are defined."""
    H, W = page.shape[:2]
    x = np.clip(u * W, 0, W - 1)
    y = np.clip(v * H, 0, H - 1)
    x0, y0 = np.minimum(x.astype(int), W - 2), np.minimum(y.astype(int), H - 2)
    ax, ay = (x - x0)[:, None], (y - y0)[:, None]
    p = page.astype(np.float64)
    top = p[y0, x0] * (1 - ax) + p[y0, x0 + 1] * ax
    bot = p[y0 + 1, x0] * (1 - ax) + p[y0 + 1, x0 + 1] * ax
    return top * (1 - ay) + bot * ay


def _box(px, py, H, W):
    """Each face's first and last cell columns and rows, clipped to the grid (a face off the
    grid has its last before its first)."""
    with np.errstate(invalid="ignore"):  # faces a camera leaves out hold NaN corners
        c0 = np.clip(np.floor(px.min(1)), 0, W - 1).astype(int)
        c1 = np.clip(np.ceil(px.max(1)), -1, W - 1).astype(int)
        r0 = np.clip(np.floor(py.min(1)), 0, H - 1).astype(int)
        r1 = np.clip(np.ceil(py.max(1)), -1, H - 1).astype(int)
    return c0, c1, r0, r1


def _zbuffer(px, py, key, H, W, groups):
    """Face and barycentric coordinates at every cell centre (whole (column, row) positions)
    of an H x W grid covered by a triangle with corners (px, py) (m, 3): the face of the
    largest `key` (m, 3) wins, ties to the one met first; -1 where none covers. `groups`
    are the face index arrays taken together, in order."""
    zbuf = np.full(H * W, -np.inf)
    face = np.full(H * W, -1, np.int64)
    bary = np.zeros((H * W, 3))
    c0, c1, r0, r1 = _box(px, py, H, W)
    for chunk in groups:
        if len(chunk) == 0:
            continue
        span = int(max((c1[chunk] - c0[chunk]).max(), (r1[chunk] - r0[chunk]).max())) + 1
        dc, dr = np.meshgrid(np.arange(span + 1), np.arange(span + 1))
        cc = c0[chunk, None] + dc.ravel()[None, :]
        rr = r0[chunk, None] + dr.ravel()[None, :]
        ax, ay = px[chunk, 0, None], py[chunk, 0, None]
        bx, by = px[chunk, 1, None], py[chunk, 1, None]
        qx, qy = px[chunk, 2, None], py[chunk, 2, None]
        den = (by - qy) * (ax - qx) + (qx - bx) * (ay - qy)
        with np.errstate(divide="ignore", invalid="ignore"):
            l0 = ((by - qy) * (cc - qx) + (qx - bx) * (rr - qy)) / den
            l1 = ((qy - ay) * (cc - qx) + (ax - qx) * (rr - qy)) / den
        l2 = 1 - l0 - l1
        inside = (l0 >= -1e-9) & (l1 >= -1e-9) & (l2 >= -1e-9) & (cc >= 0) & (rr >= 0) & (cc < W) & (rr < H)
        fi, k = np.nonzero(inside)
        f = chunk[fi]
        cell = rr[fi, k] * W + cc[fi, k]
        lam = np.stack([l0[fi, k], l1[fi, k], l2[fi, k]], 1)
        z = (lam * key[f]).sum(1)
        # Sort by key and keep the last write per cell.
        o = np.argsort(z, kind="stable")
        cell, f, lam, z = cell[o], f[o], lam[o], z[o]
        better = z > zbuf[cell]
        cell, f, lam, z = cell[better], f[better], lam[better], z[better]
        zbuf[cell] = z
        face[cell] = f
        bary[cell] = lam
    return face, bary


def _shade(tex, face, bary, H, W):
    """(4, H, W) uint8 image of the faces' texture at the cells: R, G, B and alpha."""
    uv = tex["uv"].reshape(-1, 3, 2).astype(np.float64)
    page_of = tex["page_of_face"]
    out = np.zeros((4, H * W), np.uint8)
    hit = face >= 0
    fh = face[hit]
    u = (bary[hit] * uv[fh, :, 0]).sum(1)
    v = (bary[hit] * uv[fh, :, 1]).sum(1)
    col = np.zeros((len(fh), 3))
    for p in np.unique(page_of[fh]):
        s = page_of[fh] == p
        col[s] = _bilinear(tex["pages"][p], u[s], v[s])
    out[:3, hit] = np.clip(np.round(col[:, ::-1].T), 0, 255).astype(np.uint8)
    out[3, hit] = 255
    return out.reshape(4, H, W)


def render_top(tex, x0, y1, res, shape):
    """(4, rows, cols) uint8: R, G, B and alpha (255 where a triangle covers the cell centre)
    of the result seen from above on the grid (x0, y1 its west and north edges in the mesh's
    frame, square cells `res`)."""
    H, W = shape
    pos = tex["pos"].reshape(-1, 3, 3)
    # Triangles in pixel coordinates (column, row) of cell centres; the highest surface wins.
    px = (pos[:, :, 0] - x0) / res - 0.5
    py = (y1 - pos[:, :, 1]) / res - 0.5
    face, bary = _zbuffer(px, py, pos[:, :, 2], H, W,
                          np.array_split(np.arange(len(pos)), max(1, len(pos) // 20000)))
    return _shade(tex, face, bary, H, W)


def _by_span(px, py, H, W, cells=4000000):
    """Groups of the faces on the grid, of similar bounding-box size within it, each small enough
    for one pass."""
    c0, c1, r0, r1 = _box(px, py, H, W)
    ok = np.isfinite(px).all(1) & np.isfinite(py).all(1) & (c1 >= c0) & (r1 >= r0)
    span = np.maximum(c1 - c0, r1 - r0)
    level = np.ceil(np.log2(np.maximum(span[ok], 1) + 2)).astype(int)
    idx = np.nonzero(ok)[0]
    out = []
    for lv in np.unique(level):
        members = idx[level == lv]
        per = max(1, cells // (2**lv + 1) ** 2)
        out += np.array_split(members, max(1, -(-len(members) // per)))
    return out


def render_camera(tex, project, shape, near=1e-6):
    """What a camera sees of the result: (4, rows, cols) uint8 as `render_top` and the depth
    (rows, cols), inf where no face is seen. `project(P)` gives the pixel positions (n, 2),
    pixel centres at whole numbers, and the depths (n,) along the optical axis of points P
    (n, 3) in the mesh's frame. The nearest face wins; faces with a corner closer than `near`
    are left out; texture coordinates are interpolated with perspective."""
    H, W = shape
    pos = tex["pos"].reshape(-1, 3, 3)
    uvp, d = project(pos.reshape(-1, 3))
    px, py = uvp[:, 0].reshape(-1, 3), uvp[:, 1].reshape(-1, 3)
    d = np.asarray(d, float).reshape(-1, 3)
    front = (d > near).all(1) & np.isfinite(px).all(1) & np.isfinite(py).all(1)
    px, py = np.where(front[:, None], px, np.nan), np.where(front[:, None], py, np.nan)
    face, bary = _zbuffer(px, py, -d, H, W, _by_span(px, py, H, W))
    hit = face >= 0
    depth = np.full(H * W, np.inf)
    # Screen barycentrics to the surface's: weights over the corners' depths.
    w = bary[hit] / d[face[hit]]
    depth[hit] = 1.0 / w.sum(1)
    bary[hit] = w * depth[hit, None]
    return _shade(tex, face, bary, H, W), depth.reshape(H, W)


def uv_sphere(nseg, nring, r=10.0, dtype=np.int32):
    """A closed sphere of radius `r` about the origin: fans of `nseg` triangles at the poles,
    `nring` rings from pole to pole, faces turned outward."""
    th = np.linspace(0, np.pi, nring + 1)[1:-1]
    T, P = np.meshgrid(th, np.arange(nseg) * 2 * np.pi / nseg, indexing="ij")
    V = np.concatenate([[[0, 0, r]], np.stack([r * np.sin(T) * np.cos(P), r * np.sin(T) * np.sin(P),
                                               r * np.cos(T)], -1).reshape(-1, 3), [[0, 0, -r]]])
    idx = lambda i, j: 1 + i * nseg + j % nseg
    F = [[0, idx(0, j), idx(0, j + 1)] for j in range(nseg)]
    for i in range(nring - 2):
        for j in range(nseg):
            a, b, c, d = idx(i, j), idx(i, j + 1), idx(i + 1, j), idx(i + 1, j + 1)
            F += [[a, c, b], [b, c, d]]
    F += [[len(V) - 1, idx(nring - 2, j + 1), idx(nring - 2, j)] for j in range(nseg)]
    return V, np.array(F, dtype)


def read_textured_obj(folder, name="luoi"):
    """A textured OBJ as the texturing writes it (``name``.obj and its pages ``name``_kcK.jpg):
    corner positions (m, 3, 3), OBJ texture coordinates (m, 3, 2) with v up from the page's
    bottom row, the page of every face (m,) and the pages (BGR)."""
    import _simflight

    V, T, F, page = [], [], [], []
    cur = 0
    for line in (Path(folder) / f"{name}.obj").read_text().splitlines():
        w = line.split()
        if not w:
            continue
        if w[0] == "v":
            V.append([float(x) for x in w[1:4]])
        elif w[0] == "vt":
            T.append([float(x) for x in w[1:3]])
        elif w[0] == "usemtl":
            cur = int(w[1][2:])
        elif w[0] == "f":
            F.append([[int(x) - 1 for x in c.split("/")[:2]] for c in w[1:4]])
            page.append(cur)
    V, T, F = np.array(V), np.array(T), np.array(F)
    pages = [_simflight.decode_photo(Path(folder) / f"{name}_kc{k}.jpg")[..., ::-1].copy()
             for k in range(max(page) + 1)]
    return V[F[:, :, 0]], T[F[:, :, 1]], np.array(page), pages
