// A stand-in for the web interface: asks the native side for the version and
// the session through the bridge and shows what came back.
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vantorel;
window.__vantorelBridge = {
  events: [],
  event(name, payload) { this.events.push({ name, payload }); },
  channel() {},
};
async function call(cmd, args = {}) {
  const reply = JSON.parse(await handler.postMessage({ cmd, args }));
  if ("err" in reply) throw reply.err;
  return reply.ok;
}
const root = document.getElementById("root");
(async () => {
  try {
    const version = await call("app.version");
    const session = await call("get_session").catch((e) => ({ error: String(e) }));
    root.dataset.version = version;
    root.dataset.session = JSON.stringify(session);
    root.textContent = `Vantorel Drive ${version}`;
  } catch (e) {
    root.textContent = `échec : ${e}`;
  }
})();
