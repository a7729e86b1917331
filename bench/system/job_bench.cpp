// job_bench: the whole job on the sample video against the detector alone, in the same run and
// interleaved: tripline with the nn detector, fed by tripline-source from vtest.avi lossless as
// fast as it takes the frames, its frames per second counted at the frame exchange's releases;
// the detector alone (snpe_run's work) on frames of the same video in this process. Then
// tripline's CPU per frame at the camera's 25 frames a second (live), the source's excluded.
// Everything runs on the cores this program may run on, the source too unless --source-cores
// puts it elsewhere (a board's camera costs the board no CPU; the emulation's source costs about
// 5 ms of a core per frame). Needs the cache of scripts/prepare-model.sh and fetch-samples.sh.
// Run it in a private network and shared-memory namespace (tripline's fixed ports):
//   unshare -rnm sh -c 'mount -t tmpfs tmpfs /dev/shm && ip link set lo up &&
//     taskset -c 12,13 build/bin/job_bench --source-cores 9,10,11'
#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "detector.h"
#include "exchange_layout.h"
#include "frame_format.h"
#include "proc_sample.h"
#include "settings.h"
#include "shared_memory.h"

namespace {

using Clock = std::chrono::steady_clock;

// Nanoseconds on a CPU of all the process's threads (schedstat), -1 when it is gone.
double cpu_seconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return -1;
  double total = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
    double ns = 0;
    if (in >> ns) total += ns;
  }
  closedir(dir);
  return total * 1e-9;
}

struct Settings {
  std::string video, cache;
  int threads = 2, frames = 600, skip = 40, seconds = 8;
  std::string source_cores;
};

// The frames tripline has released so far, read from the exchange's header.
class Releases {
 public:
  explicit Releases(const std::string& name) : name_(name) {}
  uint64_t count() {
    if (!view_.attached()) {
      bool missing = false;
      if (!mapping_.open_existing(name_, &missing, protocol::SharedMapping::Access::kReadOnly)
               .empty() ||
          !view_.attach(mapping_.base(), mapping_.size()).empty())
        return 0;
    }
    const protocol::ExchangeHeader& h = view_.header();
    return protocol::mark_sequence(h.released.load(), h.generation.load());
  }

 private:
  std::string name_;
  protocol::SharedMapping mapping_;
  protocol::ExchangeView view_;
};

struct Window {
  double seconds = 0, cpu = 0;
  uint64_t frames = 0;
};

// tripline and the source until `last` frames are released; the window from `first` on.
bool run_job(const Settings& s, bool read_ahead, bool beside, bool live, uint64_t first,
             uint64_t last, Window* w) {
  static int runs = 0;
  const std::string tag = std::to_string(getpid()) + "-" + std::to_string(++runs);
  const std::string shm = "/tripline-job-bench-" + tag, dir = "/tmp/job-bench-" + tag;
  const std::map<std::string, std::string> env{{"TRIPLINE_DETECTOR", "nn"},
                                               {"TRIPLINE_NN_THREADS", std::to_string(s.threads)},
                                               {"TRIPLINE_NN_READ_AHEAD", read_ahead ? "1" : "0"},
                                               {"TRIPLINE_SHM_NAME", shm},
                                               {"TRIPLINE_BOXES_SHM", "off"},
                                               {"TRIPLINE_CAPTURE_DIR", dir}};
  const std::string bin = plumbing::program_dir();
  plumbing::Child tripline("tripline", {bin + "/tripline"}, env, "/dev/null");
  std::vector<std::string> source;
  if (!beside && !s.source_cores.empty()) source = {"/usr/bin/taskset", "-c", s.source_cores};
  for (const std::string& a :
       {bin + "/tripline-source", std::string("--video"), s.video, std::string("--frames"),
        std::to_string(last + 8), std::string("--fps"), std::string(live ? "25" : "0"),
        std::string("--quiet"), std::string("--shm"), shm})
    source.push_back(a);
  if (!live) source.push_back("--lossless");
  plumbing::Child feed("tripline-source", source, {}, "");
  // The object outlives the source; a run leaves none behind.
  struct Unlink {
    std::string name;
    ~Unlink() { shm_unlink(name.c_str()); }
  } unlink{shm};
  Releases releases(shm);
  const auto deadline = Clock::now() + std::chrono::seconds(60 + 2 * (last / 20));
  Clock::time_point start;
  double cpu_start = 0;
  for (bool counting = false; Clock::now() < deadline;) {
    const uint64_t n = releases.count();
    if (!counting && n >= first) {
      counting = true;
      start = Clock::now();
      cpu_start = cpu_seconds(tripline.pid());
      w->frames = n;
    }
    if (counting && n >= last) {
      w->seconds = std::chrono::duration<double>(Clock::now() - start).count();
      w->cpu = cpu_seconds(tripline.pid()) - cpu_start;
      w->frames = n - w->frames;
      return true;
    }
    if (!tripline.running() || (!feed.running() && n < last)) break;
    // This program shares tripline's cores: a look every 2 ms (a 2 ms window edge in some 5 s)
    // takes next to nothing from the network's threads.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::fprintf(stderr, "job_bench: the job did not get through %llu frames%s\n",
               static_cast<unsigned long long>(last),
               tripline.running() ? "" : " (tripline ended)");
  return false;
}

// snpe_run's work on frames of the video, in this process, for about two seconds.
double detector_alone(const Settings& s, const std::vector<cv::Mat>& frames) {
  setenv("TRIPLINE_NN_THREADS", std::to_string(s.threads).c_str(), 1);
  auto detector = board::make_nn_detector();
  if (!detector) return 0;
  for (const cv::Mat& f : frames) detector->detect(f);
  const auto start = Clock::now();
  size_t n = 0;
  while (Clock::now() - start < std::chrono::seconds(2))
    detector->detect(frames[n++ % frames.size()]);
  return double(n) / std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<cv::Mat> video_frames(const std::string& path, int count) {
  cv::VideoCapture video(path);
  std::vector<cv::Mat> frames;
  cv::Mat picture, big;
  while (int(frames.size()) < count && video.read(picture)) {
    cv::resize(picture, big, cv::Size(protocol::kFrameWidth, protocol::kFrameHeight), 0, 0,
               cv::INTER_AREA);
    frames.emplace_back();
    cv::cvtColor(big, frames.back(), cv::COLOR_BGR2YUV_I420);
  }
  return frames;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The whole job on vtest.avi against the detector alone, and its CPU at 25 fps.",
               "job_bench"};
  Settings s;
  int rounds = 3;
  app.add_option("--rounds", rounds, "interleaved rounds")
      ->capture_default_str()
      ->check(CLI::Range(1, 50));
  app.add_option("--threads", s.threads, "TRIPLINE_NN_THREADS")
      ->capture_default_str()
      ->check(CLI::Range(1, 64));
  app.add_option("--frames", s.frames, "frames of the video each job run takes")
      ->capture_default_str()
      ->check(CLI::Range(100, 795));
  app.add_option("--seconds", s.seconds, "how long the 25 fps run is measured")
      ->capture_default_str()
      ->check(CLI::Range(2, 600));
  app.add_option("--source-cores", s.source_cores,
                 "also run the job with the source on these cores (taskset's list)");
  CLI11_PARSE(app, argc, argv);
  s.video = board::cache_dir() + "/samples/vtest.avi";
  const std::vector<cv::Mat> frames = video_frames(s.video, 24);
  if (frames.size() < 24) {
    std::fprintf(stderr, "job_bench: cannot read %s; run scripts/fetch-samples.sh\n",
                 s.video.c_str());
    return 1;
  }
  // The job with the source beside tripline (on these cores) or apart, with the read-ahead and
  // without; each against the detector alone of its round.
  struct Variant {
    const char* name;
    bool beside, read_ahead;
    std::vector<double> fps, ratio;
  };
  std::vector<Variant> variants{{"whole job", true, true, {}, {}},
                                {"without read-ahead", true, false, {}, {}}};
  if (!s.source_cores.empty()) {
    variants.push_back({"source apart", false, true, {}, {}});
    variants.push_back({"source apart, without read-ahead", false, false, {}, {}});
  }
  std::vector<double> alone;
  const uint64_t first = uint64_t(s.skip), last = uint64_t(s.frames);
  for (int r = 1; r <= rounds; ++r) {
    // The detector alone before and after the round's jobs: the machine's speed drifts.
    const double before = detector_alone(s, frames);
    if (before == 0) {
      std::fprintf(stderr,
                   "job_bench: the nn detector did not load; run scripts/prepare-model.sh\n");
      return 1;
    }
    for (Variant& v : variants) {
      Window w;
      if (!run_job(s, v.read_ahead, v.beside, false, first, last, &w)) return 1;
      v.fps.push_back(double(w.frames) / w.seconds);
    }
    const double a = (before + detector_alone(s, frames)) / 2;
    alone.push_back(a);
    std::printf("round %d: detector alone %.1f fps", r, a);
    for (Variant& v : variants) {
      v.ratio.push_back(v.fps.back() / a);
      std::printf("; %s %.1f fps (%.2fx)", v.name, v.fps.back(), v.ratio.back());
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  std::printf("median of %d rounds: detector alone %.1f fps", rounds, median(alone));
  for (const Variant& v : variants)
    std::printf("; %s %.1f fps (%.2fx)", v.name, median(v.fps), median(v.ratio));
  std::printf("%s\n",
              s.source_cores.empty() ? "" : (" (apart: source on " + s.source_cores + ")").c_str());
  Window live;
  const uint64_t live_first = 25, live_last = live_first + 25 * uint64_t(s.seconds);
  if (!run_job(s, true, false, true, live_first, live_last, &live)) return 1;
  std::printf("at 25 fps: tripline %.2f ms of CPU a frame, %.2f of a core (the source excluded)\n",
              1e3 * live.cpu / double(live.frames), live.cpu / live.seconds);
  return 0;
}
