// The console in a real browser: source, tripline, receiver and console on a synthetic scene;
// the page must show the picture and moving boxes, a dragged handle must place tripline's line,
// a report must reach the chart, and a restarted tripline must get the lines again.
//   node console_test.js BIN_DIR WORK_DIR SCREENSHOT
"use strict";
const { spawn } = require("child_process");
const fs = require("fs");
const path = require("path");
const puppeteer = require("puppeteer-core");

const [binDir, work, screenshot] = process.argv.slice(2);
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
const PORT = 8781;  // not the console's default, so a run by hand on this machine is not met
const URL = `http://127.0.0.1:${PORT}/`;
const tag = `browser-${process.pid}`;
const shm = `/tripline-frames-${tag}`, boxes = `/tripline-boxes-${tag}`;
const children = [];
// Every wait below is native time times the build's time factor (10 under emulation), as in the
// C++ tests (tests/support/test_time.h).
const FACTOR = Number(process.env.TRIPLINE_TEST_TIME_FACTOR) || 1;
const scaled = (ms) => ms * FACTOR;

function start(name, argv, env = {}) {
  const out = fs.openSync(path.join(work, name + ".log"), "a");
  const child = spawn(path.join(binDir, argv[0]), argv.slice(1), {
    cwd: work, env: { ...process.env, ...env }, stdio: ["ignore", out, out],
  });
  child.label = name;
  children.push(child);
  return child;
}
function stop(child) {
  if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, pred, ms) {
  const end = Date.now() + scaled(ms);
  for (;;) {
    const value = await pred();
    if (value) return value;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await sleep(100);
  }
}
const read = (name) => { try { return fs.readFileSync(path.join(work, name), "utf8"); } catch { return ""; } };
function check(ok, what) {
  if (!ok) throw new Error("failed: " + what);
  console.log("ok: " + what);
}

const trip = { TRIPLINE_SHM_NAME: shm, TRIPLINE_BOXES_SHM: boxes, TRIPLINE_CAPTURE_DIR: path.join(work, "captures") };
const startTripline = (name) => start(name, ["tripline"], trip);

async function main() {
  start("receiver", ["tripline-receiver", "--jsonl", path.join(work, "reports.jsonl")]);
  let tripline = startTripline("tripline");
  // Two people-sized objects walking in opposite directions through both lines, for ever.
  fs.writeFileSync(path.join(work, "scene.txt"), "background 16\nwrap on\n" +
    "object 100 540 12 0 80 200 220\nobject 1800 300 -12 0 80 200 220\n");
  start("source", ["tripline-source", "--shm", shm, "--fps", "25", "--quiet", "--scene", "scene.txt"]);
  start("console", ["tripline-console", "--port", String(PORT), "--boxes", boxes,
    "--captures", path.join(work, "captures"), "--reports", path.join(work, "reports.jsonl"),
    "--state", path.join(work, "lines.json")]);
  await until("the console to serve", () => fetch(URL + "api/status").then((r) => r.ok, () => false), 10000);

  const root = process.getuid && process.getuid() === 0;
  const browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    userDataDir: fs.mkdtempSync(path.join(work, "chromium-")),
    args: [...(root ? ["--no-sandbox"] : []), "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run", "--window-size=1200,760"],
    defaultViewport: { width: 1200, height: 760 },
    timeout: scaled(30000),
    protocolTimeout: scaled(180000),
  });
  const errors = [];
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(scaled(30000));
    page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
    page.on("pageerror", (e) => errors.push(String(e)));

    const loaded = Date.now();
    await page.goto(URL);
    await page.waitForFunction(() => {
      const img = document.getElementById("picture");
      return img.complete && img.naturalWidth > 0 && window.tripline.drawn > 0;
    }, { timeout: scaled(15000) });
    console.log(`measure: page ready (picture and boxes drawn) ${Date.now() - loaded} ms after load`);
    check(true, "the picture and the boxes are drawn");

    const boxesNow = () => page.evaluate(() => ({ seq: window.tripline.seq, boxes: JSON.stringify(window.tripline.boxes) }));
    const first = await boxesNow();
    const later = await until("the boxes to move", async () => {
      const now = await boxesNow();
      return now.seq > first.seq && now.boxes !== first.boxes && now.boxes !== "[]" && now;
    }, 5000);
    check(true, `the boxes move (frame ${first.seq} to ${later.seq})`);

    // Drag each handle to a position; releasing it sends exactly one command.
    const scene = await (await page.$("#scene")).boundingBox();
    const placed = {};
    for (const [line, target] of [["left", 500], ["right", 1400]]) {
      const handle = await (await page.$(`#${line}-handle`)).boundingBox();
      const grabX = Math.min(scene.x + scene.width - 1, Math.max(scene.x + 1, handle.x + handle.width / 2));
      await page.mouse.move(grabX, scene.y + scene.height / 2);
      await page.mouse.down();
      await page.mouse.move(scene.x + scene.width * target / 1920, scene.y + scene.height / 2, { steps: 8 });
      await page.mouse.up();
      const pattern = new RegExp(`^sent (\\d+line${line})$`);
      const sent = await until(`the page to send the ${line} line`,
        () => page.$eval("#message", (e, p) => (e.textContent.match(new RegExp(p)) || [])[1], pattern.source), 3000);
      const position = parseInt(sent, 10);
      check(Math.abs(position - target) <= 2, `the dragged ${line} handle sends ${sent}`);
      placed[line] = `Socket server got message: ${sent}.`;
      await until(`tripline to log the ${line} line`, () => read("tripline.log").includes(placed[line]), 3000);
      check(true, `tripline logs "${placed[line]}"`);
      const label = await page.$eval(`#${line}-handle b`, (e) => e.textContent);
      const direction = line === "left" ? "\u2190" : "\u2192";
      check(label.includes(String(position)) && label.includes(direction), `the ${line} handle says "${label}"`);
    }
    const logged = placed.left;

    // A report: the total in large type and a chart drawn from it.
    await until("a report in the page", () => page.evaluate(() => window.tripline.reports > 0), 30000);
    const shown = await page.$eval("#total", (e) => e.textContent);
    const lines = read("reports.jsonl").trim().split("\n");
    const newest = JSON.parse(lines[lines.length - 1]);
    check(shown === String(newest.total), `the total shows ${shown}, the receiver's latest`);
    // The running total's series is drawn in its own blue (#3fb6ff), unlike the axis labels.
    const inked = await page.$eval("#chart-total", (c) => {
      const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i] < 100 && d[i + 1] > 150 && d[i + 2] > 200 && d[i + 3] > 200) n++;
      return n;
    });
    check(inked >= 6, `the running total is charted (${inked} pixels of its colour)`);

    // tripline restarts: the console places the operator's line again.
    stop(tripline);
    await until("tripline to end", () => tripline.exitCode !== null || tripline.signalCode !== null, 3000);
    await until("the page to warn", () => page.$eval("#warnings", (e) => e.textContent.includes("No frames")), 8000);
    check(true, "the page warns while tripline is gone");
    tripline = startTripline("tripline-again");
    await until("the lines placed again", () => read("tripline-again.log").includes(placed.left) &&
      read("tripline-again.log").includes(placed.right), 15000);
    check(true, "the restarted tripline gets both lines again");
    // The report gap of the restart may still be shown; frames and the control port are back.
    await until("the frame and control warnings to clear", () => page.$eval("#warnings",
      (e) => !e.textContent.includes("No frames") && !e.textContent.includes("control port")), 8000)
      .catch(async (e) => { throw new Error(e.message + ": " + await page.$eval("#warnings", (w) => w.textContent)); });

    await page.screenshot({ path: screenshot });
    check(errors.length === 0, "no errors in the browser's console" + (errors.length ? ": " + errors.join(" | ") : ""));
  } finally {
    await browser.close();
  }
}

function cleanUp() {
  children.forEach(stop);
  for (const name of [shm, boxes]) fs.rmSync("/dev/shm" + name, { force: true });
}

main().then(() => { cleanUp(); process.exit(0); }, (e) => {
  console.error(e.message);
  for (const name of ["tripline", "tripline-again", "console", "source", "receiver"]) {
    const log = read(name + ".log").split("\n").filter((l) => !l.includes("dec[")).slice(-8).join("\n");
    if (log) console.error(`--- ${name}.log (last lines)\n${log}`);
  }
  cleanUp();
  process.exit(1);
});
