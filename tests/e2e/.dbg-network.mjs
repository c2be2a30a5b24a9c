import { startCluster } from "/work/main/tests/e2e/harness.js";
import { setTimeout as sleep } from "node:timers/promises";
const cluster = await startCluster({ instances: 2, discovery: true });
const [a, b] = cluster.instances;
const cmd = (page, name, args) => page.evaluate(async ([name, args]) => {
  const r = await fetch(`/invoke/${name}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: args === undefined ? "" : JSON.stringify(args) });
  return r.json();
}, [name, args]);
try {
  for (const [i, x] of [a, b].entries()) {
    await x.page.waitForURL("**/setup");
    console.log(await cmd(x.page, "setup_identity", { username: "u" + i + Math.random(), password: "correct horse battery", displayName: "n" + i }));
  }
  const ia = (await cmd(a.page, "get_identity_info")).value, ib = (await cmd(b.page, "get_identity_info")).value;
  console.log(await cmd(a.page, "db_add_contact", { peerId: ib.public_key, displayName: "Bo", status: "accepted", direction: "outgoing" }));
  console.log(await cmd(b.page, "db_add_contact", { peerId: ia.public_key, displayName: "Ann", status: "accepted", direction: "incoming" }));
  for (const x of [a, b]) {
    await x.context.addInitScript(() => {
  const Native = window.RTCPeerConnection;
  const probe = { connections: [], ev: [] };
  window.__rtcProbe = probe;
  function ProbedPeerConnection(...args) {
    const pc = new Native(...args);
    probe.connections.push(pc);
    const t0 = performance.now();
    const ev = (s) => probe.ev.push(Math.round(performance.now()-t0) + " " + s);
    pc.addEventListener("icecandidate", (e) => ev("cand:" + (e.candidate ? e.candidate.candidate.split(" ").slice(4,5).join(" ") + " ufrag=" + e.candidate.usernameFragment : "end")));
    pc.addEventListener("icegatheringstatechange", () => ev("gather:" + pc.iceGatheringState));
    pc.addEventListener("signalingstatechange", () => ev("sig:" + pc.signalingState));
    pc.addEventListener("iceconnectionstatechange", () => ev("ice:" + pc.iceConnectionState));
    const add = pc.addIceCandidate.bind(pc);
    pc.addIceCandidate = (c) => { const tag = (c.candidate||"").split(" ").slice(4,5).join(" ") + " u=" + (c.candidate.match(/ufrag (\S+)/)||[])[1]; return add(c).then((r)=>{ev("added " + tag); return r;}, (e)=>{ev("addfail " + tag + ": "+e.message); throw e;}); };
    const sld = pc.setLocalDescription.bind(pc);
    pc.setLocalDescription = (d) => { ev("setLocal " + (d ? d.type : "implicit")); return sld(d); };
    const srd = pc.setRemoteDescription.bind(pc);
    pc.setRemoteDescription = (d) => { ev("setRemote " + d.type + " ufrag=" + (d.sdp.match(/a=ice-ufrag:(\S+)/)||[])[1]); return srd(d); };
    return pc;
  }
  ProbedPeerConnection.prototype = Native.prototype;
  window.RTCPeerConnection = ProbedPeerConnection;
});
    x.page.on("console", (m) => { const t = m.text(); if (t.includes("webrtc")) console.log(`[page${x.index}] ${t}`); });
  }
  await Promise.all([a, b].map((x) => x.page.goto(`${x.origin}/`)));
  await sleep(8000);
  for (const x of [a, b]) console.log(x.index, JSON.stringify(await x.page.evaluate(() => { const p = window.__rtcProbe; return p && { states: p.connections.map(c => [c.connectionState, c.signalingState, c.iceConnectionState]), ev: p.ev }; }), null, 1));
} finally {
  await cluster.stop();
}
