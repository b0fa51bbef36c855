#!/usr/bin/env python3
"""The window's start: from launch to its window on screen, against a
minimal WebKitGTK program that opens one window with a web view, both on one
private Xvfb display."""
import atexit
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

MINIMAL = r"""
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), "Minimal");
  gtk_window_set_default_size(GTK_WINDOW(w), 1400, 900);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(w), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<html><body>minimal</body></html>", NULL);
  g_signal_connect(w, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(w);
  gtk_main();
  return 0;
}
"""

work = tempfile.mkdtemp(prefix="pennorak-bench-window-")
atexit.register(shutil.rmtree, work, True)
src = os.path.join(work, "minimal.c")
with open(src, "w") as f:
    f.write(MINIMAL)
minimal = os.path.join(work, "minimal")
flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gtk+-3.0", "webkit2gtk-4.1"], check=True,
                       capture_output=True, text=True).stdout.split()
subprocess.run(["gcc", "-O2", src, "-o", minimal, *flags], check=True)

# One private display for every run.
rfd, wfd = os.pipe()
xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                        pass_fds=(wfd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
os.close(wfd)
display = ":" + os.read(rfd, 16).decode().strip()
atexit.register(xvfb.kill)

env = harness.private_data_env(os.path.join(work, "data"))
env["DISPLAY"] = display
env.pop("WAYLAND_DISPLAY", None)


def start(cmd, title):
    def run():
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            while True:
                found = subprocess.run(["xwininfo", "-display", display, "-name", title],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
                if found:
                    return time.perf_counter() - t0
                if p.poll() is not None:
                    sys.exit(f"bench: {cmd[0]} ended before its window appeared")
                if time.perf_counter() - t0 > 30:
                    sys.exit(f"bench: no window from {cmd[0]} within 30 s")
                time.sleep(0.005)
        finally:
            p.terminate()
            p.wait()
    return run


harness.row("window on screen vs a minimal WebKitGTK program", start([harness.PENNORAK], "Pennorak"),
            start([minimal], "Minimal"), "1 window", runs=min(harness.RUNS, 9))
