"""A loopback XYZ tile server for the base-map tests: ``.../MapServer/tile/{z}/{y}/{x}`` is
answered from ``folder/{z}/{y}/{x}.jpg`` (404 when the file is absent)."""

from __future__ import annotations

import re
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

_TILE = re.compile(r"^/.*/MapServer/tile/(\d+)/(\d+)/(\d+)$")


class TileServer:
    """Serves `folder` on 127.0.0.1 at an ephemeral port; `latency` seconds added per tile.
    ``url`` is the tile template to hand to the fetcher; ``hits`` counts answered requests."""

    def __init__(self, folder, latency: float = 0.0):
        self.folder = Path(folder)
        self.latency = latency
        self.hits = 0
        self._lock = threading.Lock()
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                with outer._lock:
                    outer.hits += 1
                if outer.latency:
                    time.sleep(outer.latency)
                m = _TILE.match(self.path)
                f = outer.folder.joinpath(*m.groups()).with_suffix(".jpg") if m else None
                if f is None or not f.is_file():
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                data = f.read_bytes()
                self.send_response(200)
                self.send_header("Content-Type", "image/jpeg")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/ArcGIS/rest/services/World_Imagery/MapServer/tile/{{z}}/{{y}}/{{x}}"
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
