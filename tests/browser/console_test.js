// The console in a real browser, at a desktop and a phone viewport: source, tripline, receiver
// and console on a synthetic scene. The page must show the picture with its frame and age and the
// moving boxes; a handle dragged by mouse or by touch, or a position typed, must place tripline's
// line and say "applied" once tripline took it; a left line right of the right one must ask
// first; the layout must hold on both screens (checked on the screenshots); a refused box stream
// must say so and be retried; when tripline stops, boxes and figures must turn stale; a restarted
// tripline must get the lines again; under the picture the live audit's counts and the line chart
// must show, and Apply must send both suggested lines to tripline.
//   node console_test.js BIN_DIR WORK_DIR SCREENSHOT   (also SCREENSHOT's -phone and -stale)
const http = require("http");
const { Run, until, check, launch, openPage, scaled } = require("./harness");

const [binDir, work, screenshot] = process.argv.slice(2);
const PORT = 8781;  // not the console's default, so a run by hand on this machine is not met
const URL = `http://127.0.0.1:${PORT}/`;
const MAX_STREAMS = 16;  // the console's stream maximum (tools/console/event_streams.h)
const run = new Run(binDir, work, `browser-${process.pid}`);
const shot = (suffix) => screenshot.replace(/\.png$/, suffix + ".png");
// Loads the browser reports as errors although they are refused on purpose.
const refusedOnPurpose = (text, url) => /status of (503|429)/.test(text) && /\/api\/(boxes|capture)$/.test(url);

// Where the page's pieces are, and whether the screenshot shows them there: each label's own
// colour at its left edge, which a label covered by the cards or off the screen would not have.
async function layout(page, browser) {
  const geometry = await page.evaluate(() => {
    const rect = (e) => { const b = e.getBoundingClientRect(); return { left: b.left, right: b.right, top: b.top, bottom: b.bottom, width: b.width, height: b.height }; };
    return {
      viewport: innerWidth, scrollWidth: document.documentElement.scrollWidth,
      scene: rect(document.getElementById("scene")), aside: rect(document.querySelector("aside")),
      labels: [...document.querySelectorAll(".label")].map(rect), handles: [...document.querySelectorAll(".handle")].map(rect),
      scale: devicePixelRatio,
    };
  });
  const png = await page.screenshot({ encoding: "base64" });
  const probe = await browser.newPage();
  geometry.labelPixels = await probe.evaluate(async (data, points) => {
    const img = new Image();
    img.src = "data:image/png;base64," + data;
    await img.decode();
    const canvas = Object.assign(document.createElement("canvas"), { width: img.width, height: img.height });
    const g = canvas.getContext("2d");
    g.drawImage(img, 0, 0);
    return points.map(([x, y]) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3)));
  }, png, geometry.labels.map((l) => [Math.round((l.left + 2) * geometry.scale), Math.round((l.top + l.height / 2) * geometry.scale)]));
  await probe.close();
  return { geometry, png };
}
function checkLabels(g, what) {
  const inside = g.labels.every((l) => l.left >= g.scene.left - 0.5 && l.right <= g.scene.right + 0.5 && l.top >= g.scene.top && l.bottom <= g.scene.bottom);
  check(inside, `${what}: both line labels lie inside the picture`);
  const near = (p, hex) => [0, 1, 2].every((i) => Math.abs(p[i] - parseInt(hex.slice(2 * i, 2 * i + 2), 16)) < 40);
  check(near(g.labelPixels[0], "3fb6ff") && near(g.labelPixels[1], "ffb23f"),
    `${what}: the screenshot shows both labels where they are (${JSON.stringify(g.labelPixels)})`);
  check(g.scrollWidth <= g.viewport, `${what}: nothing runs off the screen (${g.scrollWidth} of ${g.viewport} px)`);
}

async function labelOf(page, line) {
  return page.$eval(`#${line}-handle`, (h) => ({ title: h.querySelector("b").textContent, value: h.querySelector("input").value, state: h.querySelector("em").textContent }));
}
async function applied(page, line) {
  const pattern = new RegExp(`^applied (\\d+line${line})$`);
  return until(`the page to apply the ${line} line`,
    () => page.$eval("#message", (e, p) => (e.textContent.match(new RegExp(p)) || [])[1], pattern.source), 5000);
}
async function tripLogs(name, command) {
  const line = `Socket server got message: ${command}.`;
  await until(`tripline to log ${command}`, () => run.read(name + ".log").includes(line), 3000);
  return line;
}

async function main() {
  run.startAll(PORT, true);
  await until("the console to serve", () => fetch(URL + "api/status").then((r) => r.ok, () => false), 10000);
  const browser = await launch(work);
  const errors = [];
  const placed = {};
  try {
    const loaded = Date.now();
    const page = await openPage(browser, URL, null, errors, refusedOnPurpose);
    console.log(`measure: page ready (picture and boxes drawn) ${Date.now() - loaded} ms after load`);
    check(true, "the picture and the boxes are drawn");
    const caption = await until("the picture's frame and age", () => page.$eval("#caption", (e) => /^picture of frame \d+, \d+ s old$/.test(e.textContent) && e.textContent), 5000);
    check(true, `the picture says which frame and how old: "${caption}"`);

    const boxesNow = () => page.evaluate(() => ({ seq: window.tripline.seq, boxes: JSON.stringify(window.tripline.boxes) }));
    const first = await boxesNow();
    const later = await until("the boxes to move", async () => {
      const now = await boxesNow();
      return now.seq > first.seq && now.boxes !== first.boxes && now.boxes !== "[]" && now;
    }, 5000);
    check(true, `the boxes move (frame ${first.seq} to ${later.seq})`);

    // Drag each handle by mouse; releasing it sends exactly one command, applied once taken.
    const scene = await (await page.$("#scene")).boundingBox();
    for (const [line, target] of [["left", 500], ["right", 1400]]) {
      const handle = await (await page.$(`#${line}-handle`)).boundingBox();
      const grabX = Math.min(scene.x + scene.width - 1, Math.max(scene.x + 1, handle.x + handle.width / 2));
      await page.mouse.move(grabX, scene.y + scene.height / 2);
      await page.mouse.down();
      await page.mouse.move(scene.x + scene.width * target / 1920, scene.y + scene.height / 2, { steps: 8 });
      await page.mouse.up();
      const sent = await applied(page, line);
      check(Math.abs(parseInt(sent, 10) - target) <= 2, `the dragged ${line} handle is applied: ${sent}`);
      placed[line] = await tripLogs("tripline", sent);
      const label = await until(`the ${line} label to say applied`, async () => { const l = await labelOf(page, line); return l.state === "applied" && l; }, 3000);
      const direction = line === "left" ? "\u2190" : "\u2192";
      check(label.value === String(parseInt(sent, 10)) && label.title.includes(direction), `the ${line} handle shows "${label.title}" ${label.value} ${label.state}`);
    }

    // A typed position; a left line right of the right one asks first.
    // Focused first: the page's refresh leaves a field alone only while it has the focus.
    const type = async (line, value) => {
      await page.focus(`#${line}-handle input`);
      await page.$eval(`#${line}-handle input`, (e) => { e.value = ""; });
      await page.type(`#${line}-handle input`, String(value));
      await page.keyboard.press("Enter");
    };
    await type("right", 1350);
    placed.right = await tripLogs("tripline", await applied(page, "right"));
    check(true, "a typed position is applied: 1350lineright");
    await type("left", 1500);
    await until("the page to ask", () => page.$eval("#confirm", (e) => !e.hidden), 3000);
    const question = await page.$eval("#confirm-text", (e) => e.textContent);
    check(question.includes("(1500)") && question.includes("(1350)"), `a crossing asks first: "${question}"`);
    await page.click("#confirm-no");
    await until("the handle to go back", async () => (await labelOf(page, "left")).value === "500", 3000);
    check(!run.read("tripline.log").includes("1500lineleft"), "cancelled, nothing is sent");
    await type("left", 1500);
    await until("the page to ask again", () => page.$eval("#confirm", (e) => !e.hidden), 3000);
    await page.click("#confirm-yes");
    await tripLogs("tripline", await applied(page, "left"));
    check(true, "confirmed, it is applied");
    await type("left", 500);
    placed.left = await tripLogs("tripline", await applied(page, "left"));

    // A report: the total in large type and a chart drawn from it.
    await until("a report in the page", () => page.evaluate(() => window.tripline.reports > 0), 30000);
    const shown = await page.$eval("#total", (e) => e.textContent);
    const lines = run.read("reports.jsonl").trim().split("\n");
    check(shown === String(JSON.parse(lines[lines.length - 1]).total), `the total shows ${shown}, the receiver's latest`);
    // The running total's series is drawn in its own blue (#3fb6ff), unlike the axis labels.
    const inked = await page.$eval("#chart-total", (c) => {
      const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i] < 100 && d[i + 1] > 150 && d[i + 2] > 200 && d[i + 3] > 200) n++;
      return n;
    });
    check(inked >= 6, `the running total is charted (${inked} pixels of its colour)`);

    // The live audit beside the counter: its last window's two counts and ratio.
    const audit = await until("the audit's window in the page", () => page.evaluate(() => window.tripline.audit &&
      document.getElementById("audit-counter").textContent !== "–" && {
      counter: document.getElementById("audit-counter").textContent, reference: document.getElementById("audit-reference").textContent,
      note: document.getElementById("audit-note").textContent }).then((a) => a && /^window \d+ at 500 \/ 1350/.test(a.note) && a), 15000);
    check(true, `the audit shows counter ${audit.counter}, reference ${audit.reference}: "${audit.note}"`);

    // The line chart under the picture: all four curves drawn, the positions now and the
    // suggestion marked; Apply sends both suggested lines as a drag does. The page reads the chart
    // every 5 s, so the one that knows the lines just placed may be the next one.
    const chart = await until("the line chart's suggestion at the lines placed", () => page.evaluate(() => window.tripline.chart &&
      window.tripline.chart.at && window.tripline.chart.at.left === 500 && window.tripline.chart.at.right === 1350 &&
      window.tripline.chart.suggested && window.tripline.chart.suggested.left !== null && window.tripline.chart.suggested.right !== null &&
      !document.getElementById("apply").disabled && { suggested: window.tripline.chart.suggested, at: window.tripline.chart.at,
        summary: document.getElementById("chart-summary").textContent }), 15000);
    check(chart.at.left === 500 && chart.at.right === 1350 && /capture rate/.test(chart.summary), `the chart says "${chart.summary}"`);
    await page.$eval("#line-chart-panel", (e) => e.scrollIntoView());
    const ink = await page.$eval("#line-chart", (c) => {
      const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      const count = (r, g, b) => { let n = 0; for (let i = 0; i < d.length; i += 4) if (Math.abs(d[i] - r) < 30 && Math.abs(d[i + 1] - g) < 30 && Math.abs(d[i + 2] - b) < 30 && d[i + 3] > 200) n++; return n; };
      return { left: count(0x3f, 0xb6, 0xff), right: count(0xff, 0xb2, 0x3f), suggested: count(0x4c, 0xff, 0x7a) };
    });
    check(ink.left > 50 && ink.right > 50 && ink.suggested > 10, `the chart draws both lines' curves and the suggestion (${JSON.stringify(ink)})`);
    require("fs").writeFileSync(shot("-chart"), await page.screenshot({ fullPage: true }));
    await page.click("#apply");
    const want = { left: chart.suggested.left + "lineleft", right: chart.suggested.right + "lineright" };
    for (const line of ["left", "right"]) placed[line] = await tripLogs("tripline", want[line]);
    check(true, `Apply sends both: ${want.left} and ${want.right}`);
    await until("both labels to say applied at the suggestion", async () => {
      const l = await labelOf(page, "left"), r = await labelOf(page, "right");
      return l.state === "applied" && r.state === "applied" && l.value === String(chart.suggested.left) && r.value === String(chart.suggested.right);
    }, 5000);
    check(true, "both handles stand at the suggestion, applied");
    // Back where the rest of the test expects them, in the order that crosses nothing.
    for (const [line, value] of chart.suggested.right < 500 ? [["right", 1350], ["left", 500]] : [["left", 500], ["right", 1350]]) {
      await type(line, value);
      placed[line] = await tripLogs("tripline", await applied(page, line));
    }
    await page.evaluate(() => window.scrollTo(0, 0));

    // The desktop layout: the scene and the figures side by side.
    const desktop = await layout(page, browser);
    require("fs").writeFileSync(screenshot, Buffer.from(desktop.png, "base64"));
    check(desktop.geometry.aside.left >= desktop.geometry.scene.right, "desktop: the figures stand beside the scene");
    checkLabels(desktop.geometry, "desktop");

    // A phone: one column, the scene the screen's width, handles a finger can take, a touch drag.
    const phone = await openPage(browser, URL, { width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 2 }, errors, refusedOnPurpose);
    await until("the phone's handles to be placed", async () => (await labelOf(phone, "right")).value === "1350", 3000);
    const small = await layout(phone, browser);
    require("fs").writeFileSync(shot("-phone"), Buffer.from(small.png, "base64"));
    const g = small.geometry;
    check(g.scene.width >= 0.9 * g.viewport, `phone: the scene is ${Math.round(100 * g.scene.width / g.viewport)} % of the screen's width`);
    check(g.aside.top >= g.scene.bottom, "phone: one column, the figures below the scene");
    check(g.handles.every((h) => h.width >= 44), `phone: handles ${g.handles.map((h) => h.width).join(", ")} CSS px wide`);
    checkLabels(g, "phone");
    const right = await (await phone.$("#right-handle")).boundingBox();
    const phoneScene = await (await phone.$("#scene")).boundingBox();
    const y = phoneScene.y + phoneScene.height * 0.7;
    await phone.touchscreen.touchStart(right.x + right.width / 2, y);
    for (let i = 1; i <= 8; i++) await phone.touchscreen.touchMove(right.x + right.width / 2 + i * 4, y);
    await phone.touchscreen.touchEnd();
    const touched = await applied(phone, "right");
    check(parseInt(touched, 10) > 1350, `a drag by touch places the right line: ${touched}`);
    placed.right = await tripLogs("tripline", touched);

    // The stream maximum held by other clients: a new page is refused, says so, and gets in once
    // there is room.
    const held = [];
    for (let i = 0; i < MAX_STREAMS - 2; i++) {
      held.push(new Promise((resolve) => {
        const req = http.get({ host: "127.0.0.1", port: PORT, path: "/api/boxes", agent: false }, (res) => { res.on("data", () => {}); resolve({ req, status: res.statusCode }); });
        req.on("error", () => resolve({ req, status: 0 }));
      }));
    }
    const holders = await Promise.all(held);
    check(holders.every((h) => h.status === 200), `${holders.length} other clients hold the remaining streams`);
    const third = await browser.newPage();
    third.on("console", (m) => { if (m.type() === "error" && !refusedOnPurpose(m.text(), m.location().url || "")) errors.push(m.text()); });
    await third.goto(URL);
    const refusal = await until("the third page to be refused", () => third.$eval("#stream-state", (e) => e.textContent.includes("refused") && e.textContent), 5000);
    check(refusal.includes("at most 16 box streams"), `the page says why: "${refusal}"`);
    holders.forEach((h) => h.req.destroy());
    await until("the third page's stream to open", () => third.evaluate(() => window.tripline.stream.state === "open" && window.tripline.seq > 0), 8000);
    check(await third.$eval("#stream-state", (e) => e.textContent === ""), "retried, it streams and says nothing more");
    await third.close();

    // tripline stops: the boxes and the large figures turn stale and say since when; the lines
    // are no longer known to be applied.
    Run.stop(run.tripline);
    await until("tripline to end", () => run.tripline.exitCode !== null || run.tripline.signalCode !== null, 3000);
    const stale = await until("the stale states", () => page.evaluate(() => window.tripline.boxesStale && window.tripline.figuresStale && {
      boxes: document.getElementById("boxes-stale").textContent, figures: document.getElementById("figures-stale").textContent,
      grey: getComputedStyle(document.getElementById("fps")).color,
    }), 8000);
    check(/^boxes stale since \d\d:\d\d:\d\d$/.test(stale.boxes) && /^stale since \d\d:\d\d:\d\d$/.test(stale.figures),
      `the page says "${stale.boxes}" and "${stale.figures}"`);
    check(stale.grey === "rgb(107, 113, 120)", `the figures are greyed (${stale.grey})`);
    await until("the labels to say waiting", async () => (await labelOf(page, "left")).state === "waiting", 8000);
    await until("the page to warn", () => page.$eval("#warnings", (e) => e.textContent.includes("No frames")), 8000);
    check(true, "the page warns, and the lines wait for tripline");
    require("fs").writeFileSync(shot("-stale"), await page.screenshot());

    // tripline comes back: the console places the operator's lines again.
    run.tripline = run.startTripline("tripline-again");
    await until("the lines placed again", () => run.read("tripline-again.log").includes(placed.left) &&
      run.read("tripline-again.log").includes(placed.right), 15000);
    check(true, "the restarted tripline gets both lines again");
    await until("the page to be live again", async () => {
      const s = await page.evaluate(() => ({ stale: window.tripline.boxesStale }));
      const l = await labelOf(page, "left");
      return !s.stale && l.state === "applied";
    }, 8000);
    check(true, "the boxes are live and the lines applied again");
    await until("the frame and control warnings to clear", () => page.$eval("#warnings",
      (e) => !e.textContent.includes("No frames") && !e.textContent.includes("control port")), 8000)
      .catch(async (e) => { throw new Error(e.message + ": " + await page.$eval("#warnings", (w) => w.textContent)); });
    check(errors.length === 0, "no errors in the browser's console" + (errors.length ? ": " + errors.join(" | ") : ""));
  } finally {
    await browser.close();
  }
}

main().then(() => { run.cleanUp(); process.exit(0); }, (e) => {
  console.error(e.message);
  run.tail(["tripline", "tripline-again", "console", "source", "receiver"]);
  run.cleanUp();
  process.exit(1);
});
