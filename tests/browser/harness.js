// What the console's browser tests share: the programs of a run (source, tripline, receiver,
// console) in the test's own namespace, Debian's chromium through puppeteer-core, waits scaled by
// the build's time factor, and the console's resource figures from /proc.
const { spawn, execFileSync } = require("child_process");
const fs = require("fs");
const path = require("path");
const puppeteer = require("puppeteer-core");

const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
// Every wait is native time times the build's time factor (10 under emulation), as in the C++
// tests (tests/support/test_time.h).
const FACTOR = Number(process.env.TRIPLINE_TEST_TIME_FACTOR) || 1;
const scaled = (ms) => ms * FACTOR;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

class Run {
  constructor(binDir, work, tag) {
    this.binDir = binDir;
    this.work = work;
    this.children = [];
    this.shm = `/tripline-frames-${tag}`;
    this.boxes = `/tripline-boxes-${tag}`;
    this.trip = { TRIPLINE_SHM_NAME: this.shm, TRIPLINE_BOXES_SHM: this.boxes, TRIPLINE_CAPTURE_DIR: path.join(work, "captures") };
  }
  start(name, argv, env = {}) {
    const out = fs.openSync(path.join(this.work, name + ".log"), "a");
    // A program of the build, or one of the system's by its absolute path.
    const program = path.isAbsolute(argv[0]) ? argv[0] : path.join(this.binDir, argv[0]);
    const child = spawn(program, argv.slice(1), {
      cwd: this.work, env: { ...process.env, ...env }, stdio: ["ignore", out, out],
    });
    child.label = name;
    this.children.push(child);
    return child;
  }
  static stop(child) {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
  }
  read(name) {
    try { return fs.readFileSync(path.join(this.work, name), "utf8"); } catch { return ""; }
  }
  // Receiver, tripline and a synthetic scene of two people-sized objects walking in opposite
  // directions through both lines, for ever; then the console on port. With chart: the console's
  // record seeded with a crowd (a suggestion at once) and the live audit beside it.
  startAll(port, chart = false) {
    this.start("receiver", ["tripline-receiver", "--jsonl", path.join(this.work, "reports.jsonl")]);
    this.tripline = this.startTripline("tripline");
    fs.writeFileSync(path.join(this.work, "scene.txt"), "background 16\nwrap on\n" +
      "object 100 540 12 0 80 200 220\nobject 1800 300 -12 0 80 200 220\n");
    this.start("source", ["tripline-source", "--shm", this.shm, "--fps", "25", "--quiet", "--scene", "scene.txt"]);
    const extra = [];
    if (chart) {
      execFileSync(path.join(this.binDir, "seed_box_record"), [path.join(this.work, "console-boxes.record")]);
      this.start("audit", ["tripline-audit", "--shm", this.boxes, "--state", path.join(this.work, "lines.json"),
        "--window", "2", "--jsonl", path.join(this.work, "audit.jsonl")]);
      extra.push("--audit", path.join(this.work, "audit.jsonl"), "--chart-every", "1");
    }
    this.console = this.start("console", ["tripline-console", "--port", String(port), "--boxes", this.boxes,
      "--captures", path.join(this.work, "captures"), "--reports", path.join(this.work, "reports.jsonl"),
      "--state", path.join(this.work, "lines.json"), ...extra]);
  }
  startTripline(name) { return this.start(name, ["tripline"], this.trip); }
  cleanUp() {
    this.children.forEach(Run.stop);
    for (const name of [this.shm, this.boxes]) fs.rmSync("/dev/shm" + name, { force: true });
  }
  tail(names) {
    for (const name of names) {
      const log = this.read(name + ".log").split("\n").filter((l) => !l.includes("dec[")).slice(-8).join("\n");
      if (log) console.error(`--- ${name}.log (last lines)\n${log}`);
    }
  }
}

async function until(what, pred, ms) {
  const end = Date.now() + scaled(ms);
  for (;;) {
    const value = await pred();
    if (value) return value;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await sleep(100);
  }
}
function check(ok, what) {
  if (!ok) throw new Error("failed: " + what);
  console.log("ok: " + what);
}

async function launch(work) {
  const root = process.getuid && process.getuid() === 0;
  return puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    userDataDir: fs.mkdtempSync(path.join(work, "chromium-")),
    args: [...(root ? ["--no-sandbox"] : []), "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run"],
    defaultViewport: { width: 1200, height: 760 },
    timeout: scaled(30000),
    protocolTimeout: scaled(180000),
  });
}

// A page of the console with its browser-side errors collected; `expected` tells the loads that
// are refused on purpose (a stream while the console serves its maximum, a capture within the
// second), which the browser reports as errors too; `prepare` runs before the page loads.
async function openPage(browser, url, viewport, errors, expected = () => false, prepare = async () => {}) {
  const page = await browser.newPage();
  page.setDefaultTimeout(scaled(30000));
  if (viewport) await page.setViewport(viewport);
  await prepare(page);
  page.on("console", (m) => {
    if (m.type() === "error" && !expected(m.text(), m.location().url || "")) errors.push(m.text() + " " + (m.location().url || ""));
  });
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(url);
  await page.waitForFunction(() => {
    const img = document.getElementById("picture");
    return img.complete && img.naturalWidth > 0 && window.tripline.drawn > 0;
  }, { timeout: scaled(15000) });
  return page;
}

// The console's threads and memory now (all of it, and what is its own rather than mapped
// files), and the most it ever held (kB), from /proc.
function usage(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  const field = (name) => Number((status.match(new RegExp(`^${name}:\\s+(\\d+)`, "m")) || [])[1]);
  return { threads: field("Threads"), rssKb: field("VmRSS"), anonKb: field("RssAnon"), peakKb: field("VmHWM") };
}
// The limits that the console's unit sets (packaging/tripline-console.service).
function unitLimits(sourceDir) {
  const unit = fs.readFileSync(path.join(sourceDir, "packaging/tripline-console.service"), "utf8");
  const memory = unit.match(/^MemoryMax=(\d+)M$/m), tasks = unit.match(/^TasksMax=(\d+)$/m);
  if (!memory || !tasks) throw new Error("the console's unit states no MemoryMax=NM or TasksMax=N");
  return { memoryKb: Number(memory[1]) * 1024, tasks: Number(tasks[1]) };
}

module.exports = { Run, until, check, launch, openPage, usage, unitLimits, scaled, sleep };
