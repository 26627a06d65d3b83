"""A WebDriver client (standard library HTTP only) and the page's call of the bridge."""

import base64
import json
import urllib.error
import urllib.request


class WebDriver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def _call(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read() or b"{}").get("value")
        except urllib.error.HTTPError as error:
            raise RuntimeError(f"{method} {path}: {error.code} {error.read()[:400]!r}") from None

    def start(self, binary):
        value = self._call("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": ["--e2e-ignored-arg"]}}}},
            timeout=180)  # a loaded machine may take long to start the web processes
        self.session = value["sessionId"]

    def get(self, what):
        return self._call("GET", f"/session/{self.session}/{what}")

    def run(self, script, *args):
        """Runs an async script; its last argument is the completion callback."""
        return self._call("POST", f"/session/{self.session}/execute/async",
                          {"script": script, "args": list(args)})

    def screenshot(self, path):
        # The program renders without GPU compositing, and then WebKitGTK 2.50 answers a
        # screenshot only once the page paints again, which an idle page never does: a fully
        # transparent pixel changing colour keeps it painting, without changing the picture.
        self.run(REPAINT_START)
        try:
            data = self.get("screenshot")
        finally:
            self.run(REPAINT_STOP)
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))

    def stop(self):
        if self.session:
            try:
                self._call("DELETE", f"/session/{self.session}", timeout=10)
            except Exception:  # noqa: BLE001 - the program may already have ended
                pass
            self.session = None


REPAINT_START = """
const done = arguments[arguments.length - 1];
const pixel = document.createElement("div");
pixel.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none";
document.documentElement.appendChild(pixel);
let turn = 0;
const timer = setInterval(() => {
  pixel.style.background = turn++ % 2 ? "rgba(255,255,255,0)" : "rgba(0,0,0,0)";
}, 30);
window.__e2eRepaint = () => { clearInterval(timer); pixel.remove(); };
done(true);
"""

REPAINT_STOP = """
const done = arguments[arguments.length - 1];
if (window.__e2eRepaint) { window.__e2eRepaint(); delete window.__e2eRepaint; }
done(true);
"""

INVOKE = """
const done = arguments[arguments.length - 1];
window.webkit.messageHandlers.vantorel.postMessage({cmd: arguments[0], args: arguments[1]})
  .then((reply) => {
    try { done(JSON.parse(reply)); } catch (e) { done({notText: reply}); }
  }, (error) => done({rejected: String(error && error.message || error)}));
"""
