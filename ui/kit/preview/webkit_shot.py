#!/usr/bin/python3
"""Screenshots of the kit preview in WebKitGTK 4.1, the engine of the
program's window, to compare with chromium's.

    xvfb-run -a -s "-screen 0 1400x1000x24" ui/kit/preview/webkit_shot.py OUT_DIR [SITUATION:WxH ...]

Needs python3-gi, python3-gi-cairo and gir1.2-webkit2-4.1. Serves ui/ on a loopback port.
"""

import functools
import http.server
import sys
import threading
from pathlib import Path

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
gi.require_foreign("cairo")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

UI = Path(__file__).resolve().parent.parent.parent


def serve():
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(UI))
    handler.log_message = lambda *args: None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    jobs = [arg.split(":") for arg in sys.argv[2:]] or [["kit", "1200x800"], ["ready", "960x720"]]
    server = serve()
    base = f"http://127.0.0.1:{server.server_address[1]}/kit/preview/index.html"
    window = Gtk.OffscreenWindow()
    view = WebKit2.WebView()
    window.add(view)
    queue = list(jobs)

    def next_job():
        if not queue:
            Gtk.main_quit()
            return
        situation, size = queue[0]
        width, height = (int(n) for n in size.split("x"))
        window.set_size_request(width, height)
        window.resize(width, height)
        window.show_all()
        view.load_uri(f"{base}?s={situation}")

    def on_load(_view, event):
        if event != WebKit2.LoadEvent.FINISHED:
            return
        # give fonts and images a moment to settle before the snapshot
        GLib.timeout_add(1200, snapshot)

    def snapshot():
        view.get_snapshot(WebKit2.SnapshotRegion.VISIBLE, WebKit2.SnapshotOptions.NONE, None, on_snapshot)
        return False

    def on_snapshot(_view, result):
        situation, size = queue.pop(0)
        try:
            surface = view.get_snapshot_finish(result)
            path = out / f"webkit-{situation}-{size}.png"
            surface.write_to_png(str(path))
            print(path)
        except Exception as error:  # report and go on with the next one
            print(f"{situation} {size}: {error}", file=sys.stderr)
        next_job()

    view.connect("load-changed", on_load)
    next_job()
    Gtk.main()
    server.shutdown()


if __name__ == "__main__":
    main()
