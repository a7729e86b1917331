// The console under attack with a real page open (Debian's chromium), a line dragged during each
// case: 200 slow clients with 200 box streams, then floods of bodies, of headers and of
// addresses. Throughout, every request the page makes must be answered within 1 s (scaled), a
// refused stream must be told why, and after each case the console's threads and memory must be
// within the limits of its unit (packaging/tripline-console.service), whatever the machine.
//   node console_load_test.js BIN_DIR WORK_DIR SOURCE_DIR
const net = require("net");
const { Run, until, check, launch, openPage, usage, unitLimits, scaled, sleep } = require("./harness");

const [binDir, work, sourceDir] = process.argv.slice(2);
const PORT = 8783;
const URL = `http://127.0.0.1:${PORT}/`;
const CASE_MS = 4000;
const THREADS = 8;  // the console's threads: tools/console/main.cpp
const run = new Run(binDir, work, `load-${process.pid}`);
const refusedOnPurpose = (text, url) => /status of (503|429)/.test(text) && /\/api\/(boxes|capture)$/.test(url);

// Clients that open a connection, do their harm, and open another when the console drops them,
// after `again` ms, until stopped.
class Crowd {
  constructor(n, again, behave) {
    this.running = true;
    this.sockets = new Set();
    this.replies = {};
    this.opened = 0;
    for (let i = 0; i < n; i++) this.open(again, behave);
  }
  open(again, behave) {
    if (!this.running) return;
    const socket = net.connect(PORT, "127.0.0.1");
    this.opened++;
    this.sockets.add(socket);
    let head = "";
    socket.on("data", (d) => {
      if (head.length < 4096) {
        head += d.toString("latin1");
        const status = head.match(/^HTTP\/1\.1 (\d{3})/);
        if (status && !socket.counted) { socket.counted = true; this.replies[status[1]] = (this.replies[status[1]] || 0) + 1; this.onReply?.(status[1], head); }
      }
    });
    socket.on("error", () => {});
    socket.on("close", () => {
      this.sockets.delete(socket);
      clearInterval(socket.timer);
      setTimeout(() => this.open(again, behave), again);
    });
    socket.on("connect", () => behave(socket));
  }
  stop() {
    this.running = false;
    for (const s of this.sockets) s.destroy();
  }
}
const host = `Host: 127.0.0.1:${PORT}\r\n`;
// Writes chunks as fast as the socket takes them until it closes.
function pour(socket, chunk) {
  const more = () => { while (!socket.destroyed && socket.write(chunk)); };
  socket.on("drain", more);
  more();
}
const cases = [
  ["200 slow clients and 200 box streams", () => {
    const slow = new Crowd(200, 1000, (s) => {
      s.write("GET /api/status HTTP/1.1\r\n" + host);
      s.timer = setInterval(() => s.write(`X-Slow-${Date.now()}: 1\r\n`), 3000);
    });
    const streams = new Crowd(200, 2000, (s) => s.write("GET /api/boxes HTTP/1.1\r\n" + host + "\r\n"));
    streams.onReply = (status, head) => { if (status === "503" && !/every one is in use/.test(head)) streams.untold = (streams.untold || 0) + 1; };
    return [slow, streams];
  }],
  ["a flood of 300 MB bodies", () => [new Crowd(20, 50, (s) => {
    s.write("POST /api/line HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 300000000\r\n\r\n");
    pour(s, Buffer.alloc(65536, 0x20));
  })]],
  ["a flood of headers, 20,000 of 4 kB each", () => [new Crowd(20, 50, (s) => {
    s.write("GET /api/status HTTP/1.1\r\n" + host);
    let n = 0;
    const line = "X-Big: " + "a".repeat(4000) + "\r\n";
    const more = () => { while (!s.destroyed && n < 20000 && s.write(`X-${n++}` + line)); };
    s.on("drain", more);
    more();
  })]],
  ["a flood of 1 MB addresses", () => [new Crowd(20, 50, (s) => {
    s.write("GET /" + "a".repeat(1 << 20) + " HTTP/1.1\r\n" + host + "\r\n");
  })]],
];

async function main() {
  run.startAll(PORT);
  await until("the console to serve", () => fetch(URL + "api/status").then((r) => r.ok, () => false), 10000);
  const limits = unitLimits(sourceDir);
  const browser = await launch(work);
  const errors = [];
  try {
    // Every request of the page, from its start to its answer's headers.
    const timed = (page) => page.evaluateOnNewDocument(() => {
      const send = window.fetch;
      window.requests = [];
      window.fetch = (...args) => {
        const r = { url: String(args[0]), start: performance.now(), end: null };
        window.requests.push(r);
        return send(...args).then((res) => { r.end = performance.now(); r.status = res.status; return res; },
          (e) => { r.end = performance.now(); r.error = String(e); throw e; });
      };
    });
    const real = await openPage(browser, URL, null, errors, refusedOnPurpose, timed);
    const before = usage(run.console.pid);
    console.log(`measure: before the load, ${before.threads} threads, ${before.rssKb} kB resident (${before.anonKb} kB its own), ${before.peakKb} kB at most`);
    check(before.threads === THREADS, `the console runs ${before.threads} threads`);
    let position = 600;
    for (const [name, make] of cases) {
      const from = await real.evaluate(() => performance.now());
      const crowds = make();
      const started = Date.now();
      let drags = 0;
      // The operator drags a line meanwhile.
      while (Date.now() - started < CASE_MS) {
        const scene = await (await real.$("#scene")).boundingBox();
        const handle = await (await real.$("#left-handle")).boundingBox();
        position = position === 600 ? 700 : 600;
        await real.mouse.move(handle.x + handle.width / 2, scene.y + scene.height / 2);
        await real.mouse.down();
        await real.mouse.move(scene.x + scene.width * position / 1920, scene.y + scene.height / 2, { steps: 4 });
        await real.mouse.up();
        await until(`${name}: the dragged line applied`, () => real.$eval("#message", (e) => e.textContent.startsWith("applied ")), 3000);
        drags++;
        await sleep(500);
      }
      const to = await real.evaluate(() => performance.now());
      const seen = await real.evaluate((a, b) => window.requests.filter((r) => r.start >= a && r.start <= b - 1000)
        .map((r) => ({ url: r.url, ms: (r.end === null ? performance.now() : r.end) - r.start, status: r.status, error: r.error })), from, to);
      const pictures = await real.evaluate((a) => performance.getEntriesByType("resource")
        .filter((e) => e.initiatorType === "img" && e.startTime >= a).map((e) => e.responseStart - e.startTime), from);
      const all = seen.map((r) => r.ms).concat(pictures);
      const slowest = Math.max(...all);
      const bad = seen.filter((r) => r.error || r.status >= 500 && !r.url.endsWith("/api/capture"));
      console.log(`measure: ${name}: ${seen.length} page requests and ${pictures.length} pictures, slowest ${Math.round(slowest)} ms, ${drags} drags; replies to the crowd ${JSON.stringify(crowds.map((c) => c.replies))}`);
      check(seen.length >= 3 && slowest <= scaled(1000), `${name}: every request of the page answered within 1 s (slowest ${Math.round(slowest)} ms)`);
      check(bad.length === 0, `${name}: none failed` + (bad.length ? ": " + JSON.stringify(bad) : ""));
      for (const c of crowds) c.stop();
      if (crowds[1]) {
        check(!crowds[1].untold && crowds[1].replies["200"] >= 1 && crowds[1].replies["503"] >= 1,
          `${name}: the streams beyond the maximum are refused and told why (${JSON.stringify(crowds[1].replies)})`);
      }
      await sleep(500);
      const after = usage(run.console.pid);
      console.log(`measure: after ${name}: ${after.threads} threads, ${after.rssKb} kB resident (${after.anonKb} kB its own), ${after.peakKb} kB at most`);
      check(after.threads === THREADS && after.threads <= limits.tasks, `${name}: ${after.threads} threads (the unit allows ${limits.tasks})`);
      check(after.peakKb <= limits.memoryKb, `${name}: at most ${after.peakKb} kB resident (the unit allows ${limits.memoryKb})`);
      check(after.rssKb <= before.rssKb + 32 * 1024, `${name}: the memory is given back (${after.rssKb} kB resident)`);
    }
    check(errors.length === 0, "no errors in the browser's console" + (errors.length ? ": " + errors.join(" | ") : ""));
  } finally {
    await browser.close();
  }
}

main().then(() => { run.cleanUp(); process.exit(0); }, (e) => {
  console.error(e.message);
  run.tail(["tripline", "console", "source", "receiver"]);
  run.cleanUp();
  process.exit(1);
});
